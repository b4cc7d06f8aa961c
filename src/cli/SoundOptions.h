// The sound options play and render share, and the settings file that gives their defaults.
#pragma once

#include "app/SettingsFile.h"
#include "app/SongSession.h"

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tarnwick::cli {

struct SoundOptions {
    std::string interpolation = "linear";
    int stereoSeparation = 100;
    double gainDb = 0.0;

    [[nodiscard]] SoundSettings settings() const;
};

// The words of --interpolation, in the order of MixInterpolation.
[[nodiscard]] std::optional<MixInterpolation> interpolationNamed(const std::string& word);

// Adds --interpolation, --stereo-separation and --gain to a command.
void addSoundOptions(CLI::App& command, SoundOptions& options);

// One `key = value` line of the settings file.
struct Setting {
    std::string key;
    std::string value;
    int line = 0;
};

// Reads the settings file: nullopt with the reason in `error` when it exists but cannot be read, an empty
// list when there is none. Blank lines and lines starting with # or ; are skipped; a line without '=' is
// an error naming its number.
[[nodiscard]] std::optional<std::vector<Setting>> readSettingsFile(const std::string& path,
                                                                   std::string& error);

} // namespace tarnwick::cli

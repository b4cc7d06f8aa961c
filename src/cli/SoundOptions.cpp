// The shared sound options of play and render, and the settings file reader.
#include "cli/SoundOptions.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tarnwick::cli {

namespace {

// Each word's index is its MixInterpolation value, so this order must follow the enum's order.
constexpr std::array<const char*, 4> kInterpolationWords = {"nearest", "linear", "cubic", "sinc"};

} // namespace

// Needs an exact, case-sensitive match. An unknown word gives nullopt.
std::optional<MixInterpolation> interpolationNamed(const std::string& word) {
    for (std::size_t i = 0; i < kInterpolationWords.size(); ++i)
        if (word == kInterpolationWords[i]) return static_cast<MixInterpolation>(i);
    return std::nullopt;
}

SoundSettings SoundOptions::settings() const {
    SoundSettings sound;
    // A word that interpolationNamed does not know falls back to Linear, not to an error.
    sound.interpolation = interpolationNamed(interpolation).value_or(MixInterpolation::Linear);
    sound.stereoSeparation = stereoSeparation;
    sound.gainDb = gainDb;
    return sound;
}

// Each option writes into the given SoundOptions, and its check refuses values outside the word
// list or the SoundSettings limits.
void addSoundOptions(CLI::App& command, SoundOptions& options) {
    command
        .add_option("--interpolation", options.interpolation,
                    "How notes are resampled: nearest, linear (default, the classic sound), cubic, or sinc "
                    "(cleanest, band-limited)")
        ->check(CLI::IsMember({"nearest", "linear", "cubic", "sinc"}, CLI::ignore_case));
    command
        .add_option("--stereo-separation", options.stereoSeparation,
                    "Stereo width in percent: 0 is mono, 100 the song's panning (default), 200 twice as wide")
        ->check(CLI::Range(0, SoundSettings::kMaxSeparation));
    command.add_option("--gain", options.gainDb, "Gain in dB, -24 to +24 (default 0)")
        ->check(CLI::Range(-SoundSettings::kMaxGainDb, SoundSettings::kMaxGainDb));
}

std::optional<std::vector<Setting>> readSettingsFile(const std::string& path, std::string& error) {
    std::vector<Setting> settings;
    // An empty path means no settings file is used, which gives an empty list rather than an
    // error.
    if (path.empty()) return settings;
    std::ifstream in(path);
    if (!in) {
        // A file that does not exist is not an error. Any other failure to open reports strerror's
        // reason.
        if (errno == ENOENT) return settings;
        error = std::string("cannot read the settings file: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        // Every line is counted, blank and skipped ones included, so error messages and
        // Setting::line match the file's own numbering.
        ++number;
        std::string key;
        std::string value;
        const SettingsLine kind = readSettingsLine(text, key, value);
        if (kind == SettingsLine::Malformed) {
            error = "line " + std::to_string(number) + ": expected key = value, found \"" + trimBlanks(text) +
                    "\"";
            return std::nullopt;
        }
        // Lines that readSettingsLine classes as neither an entry nor malformed are dropped.
        if (kind == SettingsLine::Entry) settings.push_back({key, value, number});
    }
    // getline stops both at the end of the file and on a read error; bad() tells the read error
    // apart.
    if (in.bad()) {
        error = "cannot read the settings file";
        return std::nullopt;
    }
    return settings;
}

} // namespace tarnwick::cli

// The options and entry points of the tarnwick subcommands; each returns the process exit status.
#pragma once

#include "cli/SoundOptions.h"

#include <string>
#include <vector>

namespace tarnwick::cli {

struct PlayOptions {
    std::vector<std::string> files;
    bool loop = false;
    std::string device;
    int subsong = 0; // 1-based; 0 plays the song from its start
    int volume = -1; // -1 keeps the default
    SoundOptions sound;
    std::string view; // the view shown from the start: pattern, meters, instruments, samples or message
    std::vector<std::string> playlists; // M3U lists whose files follow those of the command line
    bool shuffle = false;               // each file once per pass, in a random order
    bool loopAll = false;               // the whole list again and again
};

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

struct RenderOptions {
    std::string file;
    std::string output;
    double seconds = 0.0; // 0: no limit
    int subsong = 0;
    int rate = 44100;
    bool quiet = false; // no line about the finished file
    SoundOptions sound;
    bool normalize = false;  // scale the whole song to peak at -1 dBFS
    std::string bits = "16"; // 16, 24 or 32f
};

struct ConvertOptions {
    std::vector<std::string> files;
    std::string output; // -o: one input to one named file
    std::string to;     // --to xm|mod
    std::string outDir; // --out-dir, with --to; beside each input when empty
    unsigned jobs = 0;  // 0: one per core
    bool force = false;
};

struct ProbeOptions {
    std::vector<std::string> files;
};

[[nodiscard]] int runPlay(const PlayOptions& options);
[[nodiscard]] int runInfo(const InfoOptions& options);
[[nodiscard]] int runRender(const RenderOptions& options);
[[nodiscard]] int runConvert(const ConvertOptions& options);
[[nodiscard]] int runProbe(const ProbeOptions& options);

} // namespace tarnwick::cli

// Why a file could not be opened as a song, in words shared by the command line and the window.
#pragma once

#include <string>

namespace tarnwick {

class CPlayerApp;
class SongSession;

// Why a path cannot be read as an input file ("no such file", "is a folder, not a file", "is empty", "is too
// large"...), or "" when it is a readable, non-empty file of a size a module can have. Reads nothing.
[[nodiscard]] std::string inputProblem(const std::string& path);

// Checks the input, loads it into `song` (or `app`) and answers "" on success, else the reason in words.
[[nodiscard]] std::string loadSong(SongSession& song, const std::string& path);
[[nodiscard]] std::string loadSong(CPlayerApp& app, const std::string& path);

// After a load of `path`: "" when it loaded, else why not.
[[nodiscard]] std::string failedLoadReason(const SongSession& song, const std::string& path);
[[nodiscard]] std::string failedLoadReason(const CPlayerApp& app, const std::string& path);

// The sentence for a failed load with the loader's code, naming the format (and its ModuleType) when one
// was recognised.
[[nodiscard]] std::string loadFailureReason(const std::string& format, int type, int code);

} // namespace tarnwick

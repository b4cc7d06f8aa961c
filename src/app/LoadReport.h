// Why a file could not be opened as a song, in words shared by the command line and the window.
#pragma once

#include <cstdint>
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
// was recognised. A file whose layout reached past its end (bytesNeeded > fileBytes) is said to be cut
// short.
[[nodiscard]] std::string loadFailureReason(const std::string& format, int type, int code,
                                            std::uint64_t fileBytes = 0, std::uint64_t bytesNeeded = 0);

// A count with thousands separators: 1234567 gives "1,234,567".
[[nodiscard]] std::string groupedNumber(std::uint64_t value);
// The warning for a song that loaded from a file shorter than its layout: "cut short: 102 of 1,234 bytes;
// parts are missing".
[[nodiscard]] std::string cutShortWarning(std::uint64_t fileBytes, std::uint64_t bytesNeeded);

} // namespace tarnwick

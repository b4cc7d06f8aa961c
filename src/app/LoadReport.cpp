// Reasons for files that cannot be opened as songs: checked on the file system first, then from the loader.
#include "app/LoadReport.h"

#include "app/CPlayerApp.h"
#include "app/FormatProbe.h"
#include "core/BinaryFile.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {
// strerror's text with its first letter lowered, so that it reads on after "cannot be read: ". For
// example, "Permission denied" becomes "permission denied".
std::string systemReason(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}
} // namespace

std::string inputProblem(const std::string& path) {
    if (path.empty()) return "an empty name is not a file";
    struct stat info {};
    // stat follows symbolic links, so a link whose target is missing also gets "no such file".
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return "no such file";
        return "cannot be read: " + systemReason(errno);
    }
    if (S_ISDIR(info.st_mode)) return "is a folder, not a module file";
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    // Opening and then closing at once tests read permission, which stat does not check. Nothing
    // is read from the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot be read: " + systemReason(errno);
    ::close(fd);
    // The size checks come after the open test, so an unreadable empty file reports the permission
    // problem and not its size.
    if (info.st_size == 0) return "is empty (0 bytes), not a module file";
    if (static_cast<std::uint64_t>(info.st_size) > kMaxModuleFileSize)
        return "is too large to be a module file (" + std::to_string(info.st_size) +
               " bytes; the limit is 1 GiB)";
    return {};
}

std::string groupedNumber(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Puts a comma before every third digit counted from the right, working leftwards so that
    // earlier positions stay valid. "1234567" gets a comma at index 4 and then at index 1. A
    // number of three or fewer digits gets none.
    for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

namespace {
// A need beyond any module file's size comes from an offset or length the damage made up, so it is not
// quoted as the size the file should have.
bool needIsCredible(std::uint64_t bytesNeeded) {
    return bytesNeeded <= kMaxModuleFileSize;
}
} // namespace

std::string cutShortWarning(std::uint64_t fileBytes, std::uint64_t bytesNeeded) {
    // When the need exceeds kMaxModuleFileSize, only the file's own size is quoted.
    if (!needIsCredible(bytesNeeded))
        return "damaged: it points past the end of its " + groupedNumber(fileBytes) +
               " bytes; parts are missing";
    return "cut short: " + groupedNumber(fileBytes) + " of " + groupedNumber(bytesNeeded) +
           " bytes; parts are missing";
}

std::string loadFailureReason(const std::string& format, int type, int code, std::uint64_t fileBytes,
                              std::uint64_t bytesNeeded) {
    // An empty format means no loader recognised the bytes. The code and the sizes are then not
    // consulted.
    if (format.empty()) return "not a module file of any supported format";
    const std::string what = format + " (" + moduleTypeDescription(type) + ")";
    // The memory code is checked before the sizes, so it wins even when bytesNeeded exceeds
    // fileBytes.
    if (code == kErrMemory)
        return "out of memory or the file is damaged: its " + what +
               " data is incomplete or larger than the file";
    // A shortfall is described only when the layout needs more than the file has. A need within
    // the file falls through to the general damaged-contents sentence.
    if (bytesNeeded > fileBytes) {
        const std::string shortfall =
            needIsCredible(bytesNeeded) ? "is cut short (" + groupedNumber(fileBytes) + " of " +
                                              groupedNumber(bytesNeeded) + " bytes)"
                                        : "points past the end of its " + groupedNumber(fileBytes) + " bytes";
        return "file is damaged: it looks like " + what + ", but it " + shortfall +
               " and what is left holds no song";
    }
    return "file is damaged: it looks like " + what +
           ", but its contents are damaged or an unsupported variant";
}

std::string loadSong(SongSession& song, const std::string& path) {
    if (std::string problem = inputProblem(path); !problem.empty()) return problem;
    (void)song.loadFile(path);
    return failedLoadReason(song, path);
}

std::string loadSong(CPlayerApp& app, const std::string& path) {
    if (std::string problem = inputProblem(path); !problem.empty()) return problem;
    // The app loads into its own session, and the reason is read from app.song().
    app.loadFile(path);
    return failedLoadReason(app.song(), path);
}

std::string failedLoadReason(const SongSession& song, const std::string& path) {
    if (song.isLoaded()) return {};
    // The file may have changed since it was checked (grown past the limit, gone).
    if (std::string problem = inputProblem(path); !problem.empty()) return problem;
    // These are the format, type, code and both sizes that the session recorded during its last
    // load.
    return loadFailureReason(song.recognisedFormat(), song.recognisedType(), song.loadResult(),
                             song.loadedFileBytes(), song.loadBytesNeeded());
}

std::string failedLoadReason(const CPlayerApp& app, const std::string& path) {
    return failedLoadReason(app.song(), path);
}

} // namespace tarnwick

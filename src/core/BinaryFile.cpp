// BinaryFile over POSIX files: whole-file reads, writes that replace their target only when complete.
#include "core/BinaryFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {
// Largest buffer held (in memory or written): sizes travel as signed 32-bit values.
constexpr std::size_t kMaxFileSize = 0x7FFFFFFF;

// describe reads errno when it is called, so it must run before any other call that may change
// errno. Example output: "cannot open 'x.mod': " followed by the system's text.
std::string describe(const char* what, const std::string& path) {
    return std::string(what) + " '" + path + "': " + std::strerror(errno);
}

// The system's reason for `error` as part of a sentence ("permission denied").
std::string reasonText(int error) {
    std::string text = std::strerror(error);
    // Only the first letter is lowered, so "Permission denied" becomes "permission denied" and the
    // rest stays as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string folderOf(const std::string& path) {
    // Examples: "a/b.xm" gives "a", "b.xm" gives ".", and "/b.xm" gives "/".
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The hidden name of a pending file beside `target`, without the random part.
std::string hiddenPrefix(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Long names would push the hidden name past the file system's limit.
    return folder + (name.size() <= 200 ? "." + name : std::string(".tarnwick")) + ".partial-";
}

// The process's file creation mask, read once: umask can only be read by setting it, and convert writes
// from several threads at a time.
mode_t creationMask() {
    // A function-local static is initialized exactly once, even with several threads. So umask is
    // set to 0 and put back only on the first call, and later calls only read the stored value.
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

std::string procPath(int fd) {
    // This path names an open descriptor. Linking it with AT_SYMLINK_FOLLOW gives an unnamed
    // O_TMPFILE file its name in commit.
    return "/proc/self/fd/" + std::to_string(fd);
}

// Six letters and digits that differ between calls, processes and runs.
std::string uniqueSuffix() {
    // The counter makes calls in one process differ, the process id makes processes differ, and
    // the clock makes runs differ. All three are mixed into x.
    static std::atomic<unsigned long> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long x = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
                           (static_cast<unsigned long long>(::getpid()) << 40) ^
                           (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (int i = 0; i < 6; ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        // Each round mixes x again and picks one of the 62 letters and digits. The string's
        // terminating zero is never chosen.
        text += kChars[x % 62];
    }
    return text;
}
// Why an existing `path` may not be replaced: only a regular file is. A device node or a FIFO given as the
// output would otherwise be swapped for a plain file (or, as root, /dev/null replaced). Empty when the
// name is free or holds a regular file (a symbolic link is judged by what it points to).
std::string replaceProblem(const std::string& path) {
    struct stat info {};
    // When stat fails, for example because nothing has that name, the target counts as free.
    if (::stat(path.c_str(), &info) != 0) return {};
    const char* kind = S_ISREG(info.st_mode)    ? nullptr
                       : S_ISCHR(info.st_mode)  ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                       : S_ISDIR(info.st_mode)  ? "a folder"
                                                : "not a regular file";
    if (kind == nullptr) return {};
    return "cannot write " + path + ": it is " + std::string(kind) +
           ", not a regular file, and only regular files are replaced";
}
} // namespace

bool PendingFile::create(const std::string& target, std::string& error, bool allowUnnamed) {
    // create starts with discard, so a PendingFile that is used again drops its earlier descriptor
    // and removes any hidden file left from before.
    discard();
    target_ = target;
    // The target is checked before anything is created, so a refused target leaves no stray file
    // behind.
    if (std::string problem = replaceProblem(target); !problem.empty()) {
        error = std::move(problem);
        return false;
    }
    const std::string folder = folderOf(target);
#ifdef O_TMPFILE
    if (allowUnnamed) {
        // O_TMPFILE creates a file in the folder that has no name until it is linked. The kernel
        // applies the umask to 0666.
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        // Naming the file later goes through /proc; without it the hidden name is used.
        if (fd >= 0 && ::access(procPath(fd).c_str(), F_OK) == 0) {
            fd_ = fd;
            unnamed_ = true;
            return true;
        }
        // Without a usable /proc path, the unnamed file is closed and the code falls back to a
        // hidden name.
        if (fd >= 0) ::close(fd);
    }
#else
    (void)allowUnnamed;
#endif
    // The file system cannot hold an unnamed file: write under a hidden name instead.
    std::string name = hiddenPrefix(target) + "XXXXXX";
    // mkostemp creates the file exclusively and replaces the six X characters in name with its own
    // suffix, writing directly into the string's buffer.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + folder + ": " + reasonText(errno);
        return false;
    }
    // mkstemp makes the file private; give it the permissions a new document normally gets.
    (void)::fchmod(fd, 0666 & ~creationMask());
    fd_ = fd;
    // tempPath_ keeps the hidden name so that discard can unlink it if commit never succeeds.
    tempPath_ = name;
    unnamed_ = false;
    return true;
}

bool PendingFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + target_ + ": the file is not open";
        return false;
    }
    // The data is flushed to disk before any name points at it, so the target never names a file
    // whose contents were not yet flushed.
    if (::fsync(fd_) != 0) {
        error = "cannot write " + target_ + ": " + reasonText(errno);
        discard();
        return false;
    }
    // Something else may have taken the name while the file was written.
    if (std::string problem = replaceProblem(target_); !problem.empty()) {
        error = std::move(problem);
        discard();
        return false;
    }
    // In the hidden-name path, closing first catches write errors that are only reported at close.
    // rename then swaps the target in one step, whether or not it already existed.
    if (!unnamed_) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            error = "cannot write " + target_ + ": " + reasonText(errno);
            discard();
            return false;
        }
        if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
            error = "cannot replace " + target_ + ": " + reasonText(errno);
            discard();
            return false;
        }
        // The hidden name no longer exists after the rename, so clearing it leaves discard nothing
        // to remove.
        tempPath_.clear();
        return true;
    }
    const std::string source = procPath(fd_);
    auto link = [&source](const std::string& name) {
        return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    // A new target gets its name in one step; an existing one is replaced by renaming a hidden link over it.
    bool ok = link(target_);
    // Only EEXIST, meaning the target already exists, takes the link-and-rename route. Any other
    // failure goes straight to the error below.
    if (!ok && errno == EEXIST) {
        // Up to 100 hidden names are tried. A name that is already taken moves on to a new suffix,
        // and any other link error stops the loop.
        for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
            const std::string hidden = hiddenPrefix(target_) + uniqueSuffix();
            if (!link(hidden)) {
                if (errno == EEXIST) continue;
                break;
            }
            // rename replaces the existing target in one step, so readers see either the old file
            // or the complete new one.
            ok = ::rename(hidden.c_str(), target_.c_str()) == 0;
            if (!ok) {
                // errno is saved because unlink may change it, and the message must give the
                // rename's reason.
                const int saved = errno;
                ::unlink(hidden.c_str());
                errno = saved;
                break;
            }
        }
    }
    if (!ok) error = "cannot replace " + target_ + ": " + reasonText(errno);
    ::close(fd_);
    fd_ = -1;
    return ok;
}

// discard can be called any number of times. It closes the descriptor, removes a hidden file if
// there is one, and resets the unnamed flag.
void PendingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
    unnamed_ = false;
}

bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error,
                         int permissions) {
    std::string reason;
    PendingFile out;
    bool ok = out.create(path, reason);
    // A negative permissions value keeps the mode create gave the file. Any other value is applied
    // to the open descriptor before writing starts.
    if (ok && permissions >= 0 && ::fchmod(out.fd(), static_cast<mode_t>(permissions)) != 0) {
        reason = "cannot write " + path + ": " + reasonText(errno);
        ok = false;
    }
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(out.fd(), bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is tried again. Each pass writes what is left starting
        // at done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero bytes sets no errno, so it is reported as ENOSPC.
            reason = "cannot write " + path + ": " + reasonText(n < 0 ? errno : ENOSPC);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // commit is skipped once any step has failed, and reason keeps the first failure.
    ok = ok && out.commit(reason);
    // error may be null, in which case only the return value reports the outcome.
    if (!ok && error) *error = reason;
    return ok;
}

BinaryFile::BinaryFile(const std::string& path, bool forWriting) : path_(path), forWriting_(forWriting) {
    if (forWriting_) {
        // Nothing touches the disk until close: the target is replaced only by a complete file.
        open_ = true;
        return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = describe("cannot open", path);
        return;
    }
    struct stat st {};
    // Only regular files are read. A folder gets the EISDIR text in its message.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : errno;
        error_ = describe("cannot read", path);
        ::close(fd);
        return;
    }
    // Files over kMaxModuleFileSize are refused before anything is read. tooLarge_ records this
    // cause separately from other failures.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxModuleFileSize) {
        error_ = "cannot read '" + path + "': it is too large to be a module file";
        tooLarge_ = true;
        ::close(fd);
        return;
    }
    // The buffer is sized from fstat. A short read, for example from a file that shrank, ends the
    // loop, and the buffer is then trimmed to the bytes actually read.
    data_.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data_.size()) {
        ssize_t n = ::read(fd, data_.data() + done, data_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    data_.resize(done);
    ::close(fd);
    open_ = true;
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept
    : bytesTransferred(other.bytesTransferred), path_(std::move(other.path_)),
      error_(std::move(other.error_)), forWriting_(other.forWriting_), open_(other.open_),
      tooLarge_(other.tooLarge_), data_(std::move(other.data_)), position_(other.position_) {
    // The moved-from object is marked closed, so its destructor and close do nothing.
    other.open_ = false;
}

BinaryFile BinaryFile::fromMemory(std::vector<std::uint8_t> bytes) {
    BinaryFile file;
    file.data_ = std::move(bytes);
    // The buffer is cut to kMaxFileSize, so that size() fits in a signed 32-bit value.
    if (file.data_.size() > kMaxFileSize) file.data_.resize(kMaxFileSize);
    file.open_ = true;
    return file;
}

BinaryFile::~BinaryFile() {
    // A writer destroyed without close only drops its buffer. The target file is never touched.
    if (forWriting_ && open_) abandon();
}

bool BinaryFile::close() {
    if (!open_) return false;
    open_ = false;
    if (!forWriting_) {
        // Swapping with an empty vector frees the memory, which clear alone would keep.
        std::vector<std::uint8_t>().swap(data_);
        return true;
    }
    return flushPending();
}

bool BinaryFile::flushPending() {
    // writeFileAtomically puts its reason in error_. The buffer is freed whether or not the write
    // succeeded.
    const bool ok = writeFileAtomically(path_, data_, &error_);
    std::vector<std::uint8_t>().swap(data_);
    return ok;
}

int BinaryFile::readHead(const std::string& path, std::uint8_t* buffer, std::size_t count) {
    // The buffer is zero-filled first, so bytes past the end of a short file read as zero. The
    // function returns the number of bytes read, or -1 when the file cannot be opened or is not a
    // regular file.
    std::memset(buffer, 0, count);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return static_cast<int>(done);
}

void BinaryFile::abandon() {
    open_ = false;
    std::vector<std::uint8_t>().swap(data_);
}

int BinaryFile::read(void* buffer, std::size_t elementSize, std::size_t count) {
    std::size_t want = elementSize * count;
    // If elementSize times count overflowed, the division does not give elementSize back, and want
    // is set to 0 so nothing is copied.
    if (count != 0 && want / count != elementSize) want = 0;
    if (!open_ || forWriting_) {
        if (buffer && want) std::memset(buffer, 0, want);
        return -1;
    }
    // position_ may lie past the end after seek, and then nothing is available.
    std::size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    std::size_t n = std::min(want, available);
    if (n) std::memcpy(buffer, data_.data() + position_, n);
    // The part that could not be read is zero-filled. For example, wanting 4 bytes with 1 left
    // copies 1, zeroes 3 and returns 1.
    if (want > n) std::memset(static_cast<std::uint8_t*>(buffer) + n, 0, want - n);
    position_ += static_cast<std::uint32_t>(n);
    bytesTransferred += static_cast<std::int32_t>(n);
    return static_cast<int>(n);
}

int BinaryFile::write(const void* buffer, std::size_t elementSize, std::size_t count) {
    if (!open_ || !forWriting_) return -1;
    std::size_t n = elementSize * count;
    if (count != 0 && n / count != elementSize) return -1;
    // Writing past the current end grows the buffer. After a seek beyond the end, the gap is
    // filled with zero bytes by resize.
    std::size_t end = static_cast<std::size_t>(position_) + n;
    if (end > kMaxFileSize) return -1;
    if (end > data_.size()) data_.resize(end);
    if (n) std::memcpy(data_.data() + position_, buffer, n);
    position_ = static_cast<std::uint32_t>(end);
    bytesTransferred += static_cast<std::int32_t>(n);
    return static_cast<int>(n);
}

std::uint32_t BinaryFile::seek(std::uint32_t position) {
    // seek does not check bounds. Later reads past the end give zeros, and a closed file keeps its
    // old position.
    if (open_) position_ = position;
    return position_;
}

std::int32_t BinaryFile::size() const {
    return static_cast<std::int32_t>(data_.size());
}

std::uint32_t BinaryFile::remaining() const {
    return position_ < data_.size() ? static_cast<std::uint32_t>(data_.size() - position_) : 0;
}

std::uint8_t BinaryFile::readU8() {
    std::uint8_t b = 0;
    read(&b, 1, 1);
    return b;
}

std::uint16_t BinaryFile::readU16() {
    std::uint8_t b[2];
    read(b, 1, 2);
    // The bytes are read low byte first. At the end of the data the missing bytes are zero, so the
    // result is 0 or a partial value.
    return getU16LE(b);
}

std::uint32_t BinaryFile::readU32() {
    std::uint8_t b[4];
    read(b, 1, 4);
    return getU32LE(b);
}

std::uint16_t BinaryFile::readU16Array(std::uint16_t* destination, std::size_t count) {
    std::uint16_t last = 0;
    // Returns the last value read, or 0 when count is zero.
    for (std::size_t i = 0; i < count; ++i) destination[i] = last = readU16();
    return last;
}

std::uint32_t BinaryFile::readU32Array(std::uint32_t* destination, std::size_t count) {
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < count; ++i) destination[i] = last = readU32();
    return last;
}

int BinaryFile::writeU8(std::uint8_t value) {
    return write(&value, 1, 1);
}

int BinaryFile::writeU16(std::uint16_t value) {
    // The low byte is stored first, which matches what readU16 expects.
    std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return write(b, 1, 2);
}

int BinaryFile::writeU32(std::uint32_t value) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return write(b, 1, 4);
}

int BinaryFile::writeU16Array(const std::uint16_t* values, std::size_t count) {
    int last = 0;
    // Returns the result of the last write only, or 0 when count is zero.
    for (std::size_t i = 0; i < count; ++i) last = writeU16(values[i]);
    return last;
}

ByteReader BinaryFile::reader() const {
    // A closed file or a writer gives an empty ByteReader.
    if (!open_ || forWriting_) return ByteReader();
    // The span views data_ without copying it. It stops being valid once data_ changes or is freed
    // by close.
    return ByteReader(std::span<const std::uint8_t>(data_.data(), data_.size()));
}

} // namespace tarnwick

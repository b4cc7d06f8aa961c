// File access for loaders and writers: whole-file reads from memory, atomic replace on write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/ByteReader.h"

namespace tarnwick {

// Largest file read as a module. The whole file is held in memory, and no song of any supported format
// comes near this size, so anything larger is refused before a byte of it is read.
constexpr std::uint64_t kMaxModuleFileSize = std::uint64_t{1} << 30;

// A new file that appears under its target's name only once it is complete. Where the file system allows,
// the file has no name at all while it is written (so a killed process leaves nothing behind); elsewhere it
// is a hidden ".NAME.partial-XXXXXX" file beside the target that `discard` removes. `commit` replaces an
// existing target in one step.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the file in the target's folder; false with the reason in `error`. `allowUnnamed` false
    // forces the hidden temporary name (for tests of that way).
    [[nodiscard]] bool create(const std::string& target, std::string& error, bool allowUnnamed = true);
    // Open for reading and writing while pending; -1 otherwise.
    [[nodiscard]] int fd() const { return fd_; }
    // True when the pending file has no name in the folder.
    [[nodiscard]] bool unnamed() const { return unnamed_; }
    // Flushes the file to disk and gives it the target's name; false with the reason in `error`, the
    // target then left as it was.
    [[nodiscard]] bool commit(std::string& error);
    // Drops the pending file; the target stays as it was.
    void discard();

  private:
    std::string target_;
    std::string tempPath_; // the hidden name, when the file has one
    int fd_ = -1;
    bool unnamed_ = false;
};

// Writes `bytes` as the file at `path` through a PendingFile: the target is replaced only once the whole
// file is on disk. The file gets `permissions` (mode bits) when given, else what a new document normally
// gets. False with the reason in `error` (when given), the target then left as it was.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                       std::string* error, int permissions = -1);

// Reading: the whole file is read into memory when it is opened and every read is served from there;
// bytes past the end of the file read as 0. Writing: bytes are gathered in memory, and `close` writes them
// to a PendingFile that then replaces the target, so the target is only ever replaced by a complete
// file. A writer that gives up calls `abandon` (or is destroyed without `close`) and the target stays
// untouched.
class BinaryFile {
  public:
    BinaryFile(const std::string& path, bool forWriting);
    ~BinaryFile();
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;

    // A reader over bytes already in memory (probe buffers, fuzzing, tests).
    static BinaryFile fromMemory(std::vector<std::uint8_t> bytes);
    // Reads at most `count` bytes from the start of the file at `path` into `buffer` without reading the
    // rest; the part of `buffer` the file does not fill is set to 0. Returns the bytes read, or -1 when the
    // file cannot be read.
    static int readHead(const std::string& path, std::uint8_t* buffer, std::size_t count);
    BinaryFile(BinaryFile&&) noexcept;

    [[nodiscard]] bool isOpen() const { return open_; }
    // True when opening for reading failed because the file is larger than kMaxModuleFileSize.
    [[nodiscard]] bool tooLarge() const { return tooLarge_; }
    // The reason the last open, write or close failed ("" when none), for messages to the user.
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Reading: releases the buffer. Writing: completes the file and renames it over the target;
    // returns false (and leaves the target as it was) when anything failed.
    bool close();
    // Writing: discards everything written; the target stays as it was.
    void abandon();

    // Returns the bytes transferred, or -1 when the file is not open (or not open for this direction).
    // Bytes of `buffer` that a short read did not fill are set to 0.
    int read(void* buffer, std::size_t elementSize, std::size_t count);
    int write(const void* buffer, std::size_t elementSize, std::size_t count);
    std::uint32_t seek(std::uint32_t position);
    [[nodiscard]] std::uint32_t tell() const { return position_; }
    [[nodiscard]] std::int32_t size() const;
    // Bytes between the position and the end of the file (0 at or past the end).
    [[nodiscard]] std::uint32_t remaining() const;
    // A cursor over the whole file read into memory (empty when not open for reading). It stays valid
    // while this object lives and is not closed.
    [[nodiscard]] ByteReader reader() const;

    std::uint8_t readU8();
    std::uint16_t readU16();
    std::uint32_t readU32();
    std::uint16_t readU16Array(std::uint16_t* destination, std::size_t count);
    std::uint32_t readU32Array(std::uint32_t* destination, std::size_t count);

    int writeU8(std::uint8_t value);
    int writeU16(std::uint16_t value);
    int writeU32(std::uint32_t value);
    int writeU16Array(const std::uint16_t* values, std::size_t count);

    std::int32_t bytesTransferred = 0;

  private:
    BinaryFile() = default;
    bool flushPending();

    std::string path_;
    std::string error_;
    bool forWriting_ = false;
    bool open_ = false;
    bool tooLarge_ = false;
    std::vector<std::uint8_t> data_; // reading: the file; writing: the whole output
    std::uint32_t position_ = 0;
};

[[nodiscard]] inline std::uint16_t getU16LE(const std::uint8_t* b) {
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
[[nodiscard]] inline std::uint16_t getU16BE(const std::uint8_t* b) {
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
[[nodiscard]] inline std::uint32_t getU32LE(const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
[[nodiscard]] inline std::uint32_t getU32BE(const std::uint8_t* b) {
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}

} // namespace tarnwick

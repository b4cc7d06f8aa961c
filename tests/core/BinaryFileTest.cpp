// File access: reads past the end, byte order, and writes that replace a file only when complete and leave
// nothing behind when they do not complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/BinaryFile.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::readFileBytes;
using tarnwick::test::TempDir;
using tarnwick::test::TempFile;

// A failed open leaves the object usable: reads report failure or zero and clear the destination
// instead of leaving its old bytes.
TEST(BinaryFile, MissingFileReadsNothingAndZeroes) {
    BinaryFile file("/nonexistent/dir/file.mod", false);
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.error().empty());
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    // Reading from an unopened file returns -1 and still zeroes the buffer, so buffer[0] goes from
    // 9 to 0.
    EXPECT_EQ(file.read(buffer, 1, 4), -1);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(file.size(), 0);
    EXPECT_EQ(file.readU32(), 0u);
}

// Bytes 34 12 read little-endian as 0x1234, and the next four as 0x12345678.
TEST(BinaryFile, TypedReadersAndShortReads) {
    TempFile f({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA});
    BinaryFile file(f.path(), false);
    EXPECT_EQ(file.readU16(), 0x1234);
    EXPECT_EQ(file.tell(), 2u);
    EXPECT_EQ(file.size(), 7);
    EXPECT_EQ(file.tell(), 2u) << "size leaves the position where it was";
    EXPECT_EQ(file.readU32(), 0x12345678u);
    // One byte left: the rest of the value reads as 0.
    EXPECT_EQ(file.readU32(), 0xAAu);
    std::uint8_t buffer[3] = {1, 2, 3};
    // Nothing is left, so zero items are read and all three bytes are cleared.
    EXPECT_EQ(file.read(buffer, 1, 3), 0);
    EXPECT_EQ(buffer[2], 0);
    file.seek(6);
    EXPECT_EQ(file.remaining(), 1u);
    // bytesTransferred counts only bytes actually read: 2 for the U16, 4 for the full U32 and 1
    // for the short one, giving 7; the empty read adds none.
    EXPECT_EQ(file.bytesTransferred, 7);
    EXPECT_TRUE(file.close());
}

TEST(BinaryFile, HeadReadsAndFilesTooLargeForAModule) {
    TempFile f({1, 2, 3, 4, 5, 6, 7});
    std::uint8_t head[10];
    EXPECT_EQ(BinaryFile::readHead(f.path(), head, 4), 4);
    EXPECT_EQ(head[3], 4);
    std::fill(std::begin(head), std::end(head), 9);
    // Asking for 10 bytes of a 7-byte file returns 7 and zeroes head[7] to head[9]; a missing file
    // returns -1 and zeroes as well.
    EXPECT_EQ(BinaryFile::readHead(f.path(), head, 10), 7);
    EXPECT_EQ(head[6], 7);
    EXPECT_EQ(head[7], 0) << "bytes past the end are zeroed";
    EXPECT_EQ(BinaryFile::readHead("/nonexistent/file.mod", head, 10), -1);
    EXPECT_EQ(head[0], 0);

    TempDir dir;
    const auto huge = dir.path() / "huge.mod";
    { std::ofstream(huge) << "M.K."; }
    // resize_file makes the file one byte over kMaxModuleFileSize without writing that data; the
    // open refuses it, and tooLarge() tells this apart from a missing file.
    std::filesystem::resize_file(huge, kMaxModuleFileSize + 1);
    BinaryFile file(huge.string(), false);
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.tooLarge());
    EXPECT_EQ(file.size(), 0);
    EXPECT_EQ(BinaryFile::readHead(huge.string(), head, 4), 4) << "the head of any file can be read";
    BinaryFile missing("/nonexistent/file.mod", false);
    EXPECT_FALSE(missing.tooLarge());
}

TEST(BinaryFile, BufferReaders) {
    const std::uint8_t a[] = {1, 2}, b[] = {0, 0, 1, 0}, c[] = {0x78, 0x56, 0x34, 0x12};
    // {1,2} is 1*256+2 = 258 big-endian and 2*256+1 = 513 little-endian; {0,0,1,0} big-endian is
    // 256.
    EXPECT_EQ(getU16BE(a), 258);
    EXPECT_EQ(getU16LE(a), 513);
    EXPECT_EQ(getU32BE(b), 256u);
    EXPECT_EQ(getU32LE(c), 0x12345678u);
}

// Writes go elsewhere until close(), so the 12-byte "old contents" stays readable at the target
// meanwhile; writeU32 returns the 4 bytes it wrote.
TEST(BinaryFile, WriteReplacesTargetOnlyOnClose) {
    TempDir dir;
    const auto target = (dir.path() / "out.xm").string();
    { std::ofstream(target) << "old contents"; }
    {
        BinaryFile file(target, true);
        EXPECT_EQ(file.writeU32(0x04030201), 4);
        file.writeU16(0x0605);
        file.writeU8(7);
        // seek(0) and then writeU8 overwrite the first byte, so the file ends as FF 02 03 04 05 06
        // 07.
        file.seek(0);
        file.writeU8(0xFF);
        // Not closed yet: the old file is still there.
        EXPECT_EQ(readFileBytes(target).size(), 12u);
        EXPECT_TRUE(file.close());
    }
    EXPECT_EQ(readFileBytes(target), (std::vector<std::uint8_t>{0xFF, 2, 3, 4, 5, 6, 7}));

    {
        BinaryFile file(target, true);
        file.writeU8(1);
        // abandon() and destruction without close() both discard the write, so the target keeps
        // its 7 bytes.
        file.abandon();
    }
    {
        BinaryFile file(target, true);
        file.writeU8(2); // destroyed without close: gives up too
    }
    EXPECT_EQ(readFileBytes(target).size(), 7u);
    // Nothing but the target is left in the folder.
    int entries = 0;
    // Counting entries checks that none of the three writes left a temporary file in the folder.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(BinaryFile, EmptyWriteTruncatesAndUnwritableFolderFails) {
    TempDir dir;
    const auto target = (dir.path() / "empty.mod").string();
    { std::ofstream(target) << "something"; }
    // Closing with nothing written still replaces the target, leaving an empty file.
    BinaryFile file(target, true);
    EXPECT_TRUE(file.close());
    EXPECT_TRUE(readFileBytes(target).empty());

    // Writing into a missing folder reports its failure at close(), with the error text set.
    BinaryFile bad("/nonexistent/dir/out.mod", true);
    bad.writeU8(1);
    EXPECT_FALSE(bad.close());
    EXPECT_FALSE(bad.error().empty());
}

namespace {
// Sorted so the comparisons do not depend on directory iteration order.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A single write call; a short write counts as failure.
bool writeAll(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}
} // namespace

TEST(PendingFile, ReplacesOrCreatesTheTargetOnlyOnCommitEitherWay) {
    // Fixing the umask at 022 keeps the 0644 check below predictable; the old mask is restored
    // after the loop. Each mode is tried on an existing target and on a free name.
    const mode_t mask = ::umask(022);
    for (const bool unnamed : {true, false}) {
        TempDir dir;
        const auto old = (dir.path() / "old.xm").string();
        const auto fresh = (dir.path() / "new.xm").string();
        { std::ofstream(old) << "old"; }
        for (const std::string& target : {old, fresh}) {
            PendingFile pending;
            std::string error;
            ASSERT_TRUE(pending.create(target, error, unnamed)) << error;
            ASSERT_TRUE(writeAll(pending.fd(), "complete"));
            // unnamed() may be false even when requested, as on file systems that cannot hold
            // unnamed files, so the no-name check runs only when it is true.
            if (pending.unnamed()) {
                EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"old.xm"}) << "no name while pending";
            }
            ASSERT_TRUE(pending.commit(error)) << error;
            // commit() closes the descriptor and leaves fd() at -1.
            EXPECT_EQ(pending.fd(), -1);
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0644u) << unnamed;
        }
        EXPECT_EQ(readFileBytes(old).size(), 8u);
        EXPECT_EQ(readFileBytes(fresh).size(), 8u);
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"new.xm", "old.xm"})) << unnamed;

        // Discarded or dropped: the target stays, and nothing else is left.
        {
            // Dropped without commit: in both modes the old target keeps its 8 bytes and no extra
            // name appears.
            PendingFile pending;
            std::string error;
            ASSERT_TRUE(pending.create(old, error, unnamed));
            ASSERT_TRUE(writeAll(pending.fd(), "partial"));
        }
        EXPECT_EQ(readFileBytes(old).size(), 8u);
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"new.xm", "old.xm"})) << unnamed;
    }
    ::umask(mask);

    PendingFile nowhere;
    std::string error;
    // The error names the folder and the cause.
    EXPECT_FALSE(nowhere.create("/nonexistent/dir/out.xm", error));
    EXPECT_NE(error.find("cannot create a file in /nonexistent/dir: no such file"), std::string::npos)
        << error;
}

TEST(WriteFileAtomically, ReplacesTheTargetWithAllTheBytesOrLeavesItAlone) {
    TempDir dir;
    const auto target = (dir.path() / "song.xm").string();
    { std::ofstream(target) << "old contents"; }
    // 200000 bytes of i*7 truncated to a byte, compared in full to catch any missing or reordered
    // part.
    std::vector<std::uint8_t> bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(writeFileAtomically(target, bytes, nullptr));
    EXPECT_EQ(readFileBytes(target), bytes);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"song.xm"}));

    std::string error;
    EXPECT_FALSE(writeFileAtomically("/nonexistent/dir/out.xm", bytes, &error));
    EXPECT_NE(error.find("cannot create a file in /nonexistent/dir"), std::string::npos) << error;
    // A null error pointer is accepted on failure.
    EXPECT_FALSE(writeFileAtomically("/nonexistent/dir/out.xm", bytes, nullptr));
}

// Only a regular file or a free name is replaced; a FIFO and a link to a device are refused, left
// as they are, and named in the error.
TEST(PendingFile, OnlyARegularFileOrAFreeNameIsReplaced) {
    TempDir dir;
    const auto fifo = (dir.path() / "pipe.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A link to a device node is judged by what it points to (the link is what a rename would replace).
    const auto device = (dir.path() / "null.xm").string();
    // stat follows the link, so the target is judged as the character device it points to.
    std::filesystem::create_symlink("/dev/null", device);
    const std::vector<std::uint8_t> bytes(100, 7);
    for (const std::string& target : {fifo, device}) {
        SCOPED_TRACE(target);
        std::string error;
        EXPECT_FALSE(writeFileAtomically(target, bytes, &error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        EXPECT_NE(error.find(target), std::string::npos) << error;
    }
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(::stat(device.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"null.xm", "pipe.wav"}));

    // A FIFO that takes the name while the file is being written is not replaced either.
    for (const bool unnamed : {true, false}) {
        const auto late = (dir.path() / "late.xm").string();
        PendingFile pending;
        std::string error;
        ASSERT_TRUE(pending.create(late, error, unnamed)) << error;
        ASSERT_TRUE(writeAll(pending.fd(), "complete"));
        // The FIFO appears after create() but before commit(), so commit() checks the target again
        // at that moment and refuses.
        ASSERT_EQ(::mkfifo(late.c_str(), 0644), 0);
        EXPECT_FALSE(pending.commit(error));
        EXPECT_NE(error.find("a FIFO"), std::string::npos) << error;
        ASSERT_EQ(::stat(late.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << unnamed;
        ::unlink(late.c_str());
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"null.xm", "pipe.wav"}));
}

// Only unnamed temporary files guarantee that a killed writer leaves no name behind, so the test
// is skipped when the file system falls back to named ones.
TEST(PendingFile, AProcessKilledWhileWritingLeavesNoFile) {
    TempDir dir;
    const auto target = (dir.path() / "song.xm").string();
    { std::ofstream(target) << "old"; }
    {
        PendingFile probe;
        std::string error;
        ASSERT_TRUE(probe.create(target, error));
        if (!probe.unnamed()) GTEST_SKIP() << "this file system cannot hold unnamed files";
    }
    // The child writes 1 MiB and then kills itself with SIGKILL, so no destructor or cleanup runs;
    // _exit(2) is reached only if the signal is not delivered.
    const pid_t child = fork();
    if (child == 0) {
        PendingFile pending;
        std::string error;
        if (!pending.create(target, error)) _exit(1);
        writeAll(pending.fd(), std::string(1 << 20, 'x'));
        ::raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A signal status rules out the child having exited through a failed create().
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"song.xm"}));
    // The target still holds its 3 original bytes.
    EXPECT_EQ(readFileBytes(target).size(), 3u);
}

// Temporary files, corpus discovery and byte builders for the tests.
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace tarnwick::test {

namespace fs = std::filesystem;

namespace {
// Makes a uniquely named folder by letting mkdtemp replace the six X characters in the writable
// std::string buffer. If mkdtemp fails, the system temp directory itself is returned.
fs::path makeTempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return made ? fs::path(made) : fs::temp_directory_path();
}
} // namespace

// Each TempFile gets its own folder holding one file named "file" plus the extension, e.g. ".mod"
// gives tarnwick-test-XXXXXX/file.mod. The stream closes when out leaves scope, so the bytes are
// on disk before path() is used.
TempFile::TempFile(const std::vector<std::uint8_t>& bytes, const std::string& extension) {
    fs::path dir = makeTempDir();
    path_ = (dir / ("file" + extension)).string();
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Removes the whole parent folder so the folder from makeTempDir goes too. The error_code overload
// keeps a failed removal from throwing out of the destructor.
TempFile::~TempFile() {
    std::error_code ec;
    fs::remove_all(fs::path(path_).parent_path(), ec);
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The empty path is how corpusFiles learns that no corpus folder exists at the path the
// TARNWICK_CORPUS_DIR macro gives.
fs::path corpusDir() {
    std::error_code ec;
    fs::path dir = TARNWICK_CORPUS_DIR;
    return fs::is_directory(dir, ec) ? dir : fs::path();
}

std::vector<fs::path> corpusFiles(const std::string& kind, const std::string& format) {
    std::vector<fs::path> files;
    fs::path root = corpusDir();
    if (root.empty()) return files;
    std::error_code ec;
    fs::path dir = root / kind / format;
    if (!fs::is_directory(dir, ec)) return files;
    // Walks subfolders too, keeping only regular files.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Sorting gives tests a stable file order whatever order the directory listing returns.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> readFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, because the failed stream's iterator
    // already equals the end iterator.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes& Bytes::u8(unsigned v) {
    data.push_back(static_cast<std::uint8_t>(v));
    return *this;
}
Bytes& Bytes::u16le(unsigned v) {
    // Low byte first: u16le(0x1234) appends 0x34 then 0x12.
    return u8(v & 0xFF).u8((v >> 8) & 0xFF);
}
Bytes& Bytes::u32le(std::uint32_t v) {
    // u32le(0x11223344) appends 44 33 22 11.
    return u16le(v & 0xFFFF).u16le(v >> 16);
}
Bytes& Bytes::u16be(unsigned v) {
    // High byte first: u16be(0x1234) appends 0x12 then 0x34.
    return u8((v >> 8) & 0xFF).u8(v & 0xFF);
}
Bytes& Bytes::u32be(std::uint32_t v) {
    return u16be(v >> 16).u16be(v & 0xFFFF);
}
Bytes& Bytes::text(const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        data.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    return *this;
}
Bytes& Bytes::fill(std::size_t count, std::uint8_t value) {
    data.insert(data.end(), count, value);
    return *this;
}

} // namespace tarnwick::test

// Helpers shared by the test suites: temporary files and the optional module corpus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

// A file in a private temporary folder, removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes, const std::string& extension = ".bin");
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A fresh empty folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// ../shared/corpus when present, else empty.
[[nodiscard]] std::filesystem::path corpusDir();
// Every regular file under corpus/<kind>/<format> (kind is "real" or "broken"), sorted; empty when absent.
[[nodiscard]] std::vector<std::filesystem::path> corpusFiles(const std::string& kind,
                                                             const std::string& format);
[[nodiscard]] std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);

// Little-endian and big-endian byte builders for synthetic files.
struct Bytes {
    std::vector<std::uint8_t> data;
    Bytes& u8(unsigned v);
    Bytes& u16le(unsigned v);
    Bytes& u32le(std::uint32_t v);
    Bytes& u16be(unsigned v);
    Bytes& u32be(std::uint32_t v);
    Bytes& text(const std::string& s, std::size_t width); // padded with zeros, cut to width
    Bytes& fill(std::size_t count, std::uint8_t value = 0);
    [[nodiscard]] std::size_t size() const { return data.size(); }
};

} // namespace tarnwick::test

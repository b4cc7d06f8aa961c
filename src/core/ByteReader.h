// A bounds-checked cursor over a file's bytes: typed reads in both byte orders, clamped child readers for
// blocks and chunks, and a sticky flag that tells a loader where the data ended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tarnwick {

// Reads never leave the span: bytes past its end read as 0 and set `overrun`, which stays set. Positions
// may be moved past the end (seek, skip); the reader then simply has nothing left to give.
class ByteReader {
  public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    [[nodiscard]] std::size_t size() const { return data_.size(); }
    [[nodiscard]] std::size_t tell() const { return position_; }
    [[nodiscard]] std::size_t remaining() const {
        return position_ < data_.size() ? data_.size() - position_ : 0;
    }
    [[nodiscard]] bool canRead(std::size_t n) const { return n <= remaining(); }
    [[nodiscard]] bool atEnd() const { return remaining() == 0; }
    // True once any read, skip or seek went past the end of the data.
    [[nodiscard]] bool overrun() const { return overrun_; }
    [[nodiscard]] std::span<const std::uint8_t> data() const { return data_; }

    // Moves to an absolute position; false (and overrun) when it lies past the end.
    bool seek(std::size_t position) {
        position_ = position;
        if (position <= data_.size()) return true;
        overrun_ = true;
        return false;
    }
    bool skip(std::size_t n) {
        if (n > remaining()) {
            position_ = data_.size();
            overrun_ = true;
            return false;
        }
        position_ += n;
        return true;
    }

    std::uint8_t u8() {
        if (position_ >= data_.size()) {
            overrun_ = true;
            ++position_;
            return 0;
        }
        return data_[position_++];
    }
    std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
    std::uint16_t u16le() {
        const unsigned lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::uint16_t u16be() {
        const unsigned hi = u8();
        return static_cast<std::uint16_t>((hi << 8) | u8());
    }
    std::int16_t i16le() { return static_cast<std::int16_t>(u16le()); }
    std::uint32_t u32le() {
        const std::uint32_t lo = u16le();
        return lo | (static_cast<std::uint32_t>(u16le()) << 16);
    }
    std::uint32_t u32be() {
        const std::uint32_t hi = u16be();
        return (hi << 16) | u16be();
    }

    // Copies n bytes; what the data does not hold is zero-filled.
    void bytes(void* destination, std::size_t n) {
        const std::size_t got = std::min(n, remaining());
        if (got) std::memcpy(destination, data_.data() + position_, got);
        if (got < n) {
            std::memset(static_cast<std::uint8_t*>(destination) + got, 0, n - got);
            overrun_ = true;
        }
        position_ = got < n ? data_.size() : position_ + n;
    }
    // A fixed-width text field of n bytes, copied raw (no terminator is added; use copyTrimmed to clean it).
    void text(char* destination, std::size_t n) { bytes(destination, n); }
    // Reads sig.size() bytes and tells whether they spell the signature.
    bool expect(std::string_view signature) {
        const bool match = canRead(signature.size()) &&
                           std::memcmp(data_.data() + position_, signature.data(), signature.size()) == 0;
        skip(signature.size());
        return match;
    }
    // True when the next bytes spell the signature; the position does not move.
    [[nodiscard]] bool peekIs(std::string_view signature) const {
        return canRead(signature.size()) &&
               std::memcmp(data_.data() + position_, signature.data(), signature.size()) == 0;
    }

    // The next n bytes (fewer at the end of the data) as a view; the position advances by n.
    std::span<const std::uint8_t> block(std::size_t n) {
        const std::size_t got = std::min(n, remaining());
        std::span<const std::uint8_t> view = data_.subspan(std::min(position_, data_.size()), got);
        skip(n);
        return view;
    }
    // A child reader over the next n bytes (clamped to the data); the parent advances by n, so a damaged
    // block can never run into the next one.
    ByteReader sub(std::size_t n) { return ByteReader(block(n)); }
    // A child reader over n bytes at an absolute offset (clamped to the data); the position does not move.
    [[nodiscard]] ByteReader at(std::size_t offset, std::size_t n) const {
        if (offset >= data_.size()) return ByteReader();
        return ByteReader(data_.subspan(offset, std::min(n, data_.size() - offset)));
    }
    // Everything from an absolute offset to the end.
    [[nodiscard]] ByteReader from(std::size_t offset) const { return at(offset, data_.size()); }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool overrun_ = false;
};

} // namespace tarnwick

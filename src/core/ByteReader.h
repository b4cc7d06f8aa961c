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

// How far the reads of one load reached into a file: its size and the furthest byte any read, skip or seek
// asked for. neededBytes stays 0 while every read stayed inside the file; once one ran past the end it is
// the end that read needed (so it exceeds fileBytes).
struct ReadExtent {
    std::uint64_t fileBytes = 0;
    std::uint64_t neededBytes = 0;

    [[nodiscard]] bool cutShort() const { return neededBytes > fileBytes; }
};

// Reads never leave the span: bytes past its end read as 0 and set `overrun`, which stays set. Positions
// may be moved past the end (seek, skip); the reader then simply has nothing left to give.
// A reader over a whole file may carry a ReadExtent; it and the child readers that the end of the file cut
// short then record there how far past that end the layout reached.
class ByteReader {
  public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
    // A reader over a whole file that records in `extent` (which must outlive it and its children) the
    // file's size and how far reads ran past its end.
    ByteReader(std::span<const std::uint8_t> data, ReadExtent* extent) : data_(data), extent_(extent) {
        if (extent_) extent_->fileBytes = data.size();
    }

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
        beyond_ = 0;
        if (position <= data_.size()) return true;
        ranPast(position);
        return false;
    }
    bool skip(std::size_t n) {
        if (n > remaining()) {
            stopAtEnd(endOf(n));
            return false;
        }
        position_ += n;
        return true;
    }

    std::uint8_t u8() {
        if (position_ >= data_.size()) {
            ++position_;
            ranPast(addClamped(position_, beyond_));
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
            stopAtEnd(endOf(n));
        } else {
            position_ += n;
        }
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
    ByteReader sub(std::size_t n) {
        const std::size_t start = std::min(position_, data_.size());
        const bool clamped = n > remaining();
        return child(block(n), start, clamped);
    }
    // A child reader over n bytes at an absolute offset (clamped to the data); the position does not move.
    [[nodiscard]] ByteReader at(std::size_t offset, std::size_t n) const {
        if (offset >= data_.size()) return child({}, offset, true);
        const std::size_t left = data_.size() - offset;
        return child(data_.subspan(offset, std::min(n, left)), offset, n > left);
    }
    // Everything from an absolute offset to the end.
    [[nodiscard]] ByteReader from(std::size_t offset) const { return at(offset, data_.size()); }

  private:
    // A child over `data` at `offset`; `clamped` when it holds less than was asked for. Only a child cut by
    // the end of the file can run past that end: one that got its whole block ends where the layout says.
    [[nodiscard]] ByteReader child(std::span<const std::uint8_t> data, std::size_t offset,
                                   bool clamped) const {
        ByteReader reader(data);
        if (clamped) reader.extent_ = extent_;
        reader.base_ = addClamped(base_, offset);
        return reader;
    }
    static std::uint64_t addClamped(std::uint64_t a, std::uint64_t b) {
        return b > UINT64_MAX - a ? UINT64_MAX : a + b;
    }
    // Where the reader would be n bytes on had the data gone on, as an offset in this reader.
    [[nodiscard]] std::uint64_t endOf(std::size_t n) const {
        return addClamped(addClamped(position_, beyond_), n);
    }
    // A skip or block read that ran out: the position stays at the end, and the bytes it would have gone
    // past it are remembered, so later reads still tell how far the layout reaches.
    void stopAtEnd(std::uint64_t end) {
        ranPast(end);
        position_ = data_.size();
        beyond_ = end - data_.size();
    }
    // Notes a read that wanted the data up to `end` (an offset in this reader) and did not get it all; the
    // file's extent learns of it when this reader ends where the file does.
    void ranPast(std::uint64_t end) {
        overrun_ = true;
        if (!extent_) return;
        const std::uint64_t absolute = addClamped(base_, end);
        if (absolute > extent_->fileBytes) extent_->neededBytes = std::max(extent_->neededBytes, absolute);
    }

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool overrun_ = false;
    std::uint64_t beyond_ = 0;     // bytes past the end that skips and block reads would have moved over
    ReadExtent* extent_ = nullptr; // set while the data end where the file ends
    std::uint64_t base_ = 0;       // offset of data_[0] in the file the extent describes
};

} // namespace tarnwick

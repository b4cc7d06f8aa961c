// Operations every loader shares: sample decoding, note/frequency conversion, envelopes, name fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/ByteReader.h"
#include "core/FormatRegistry.h"
#include "core/Module.h"

namespace tarnwick {

class BinaryFile;

// Recognition by the same header check the load makes: the header read from the probe bytes accepts them.
template <class Header, class... Args>
[[nodiscard]] bool probeAccepts(const std::uint8_t* probe, Args&&... args) {
    ByteReader in({probe, kProbeSize});
    Header header{};
    return header.read(in, std::forward<Args>(args)...);
}

// readSampleData decode flags
constexpr unsigned DecodeDelta = 0x01;
constexpr unsigned DecodeSign = 0x02;
constexpr unsigned Decode16Bit = 0x04;
constexpr unsigned DecodePacked = 0x08;
constexpr unsigned DecodeByteDelta = 0x10;

extern const std::uint32_t kSemitoneTable[12];
extern const std::uint32_t kFineTable[128];

// Reads byteCount stored bytes at the file position and leaves sampleCount decoded frames in destination,
// which must hold max(byteCount, sampleCount x frame size) bytes. False only when the packed decoder's
// buffers cannot be had.
[[nodiscard]] bool readSampleData(BinaryFile& file, void* destination, std::uint32_t byteCount,
                                  std::uint32_t sampleCount, unsigned flags);
// Same, from bytes already in memory (byteCount bytes at source).
[[nodiscard]] bool decodeSampleData(const std::uint8_t* source, void* destination, std::uint32_t byteCount,
                                    std::uint32_t sampleCount, unsigned flags);

// Packed-code bit reader over `size` bytes; past the end it yields 1 bits so every loop ends.
struct PackedBits {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    unsigned bitPosition = 0;
    std::size_t bytePosition = 0;
};
std::uint8_t readBits(PackedBits& bits, unsigned n);
std::uint8_t decodePackedValue(PackedBits& bits);

[[nodiscard]] std::uint32_t noteToFrequency(int relativeNote, std::int8_t finetune);
struct NoteAndFinetune {
    std::int8_t finetune = 0;
    std::int8_t relativeNote = 0;
};
[[nodiscard]] NoteAndFinetune frequencyToNote(std::uint32_t frequency);

[[nodiscard]] bool appendEnvelope(EnvelopeTable& table, const Envelope& envelope);

// destination holds n + 1 bytes.
void copyTrimmed(char* destination, const char* source, std::size_t n, bool replaceControls);

// A 0..64 volume on the 0..255 scale, rounded up.
[[nodiscard]] constexpr std::uint8_t scaleVolume64(unsigned v) {
    return static_cast<std::uint8_t>(((v < 64 ? v : 64) * 261120u + 65535u) >> 16);
}

// Bytes a sample block needs: the frames plus 8 guard frames; 0 when that size cannot be represented.
[[nodiscard]] std::size_t sampleBlockBytes(std::uint32_t frames, bool sixteenBit);

// Makes a sample's loop safe: a loop is kept only when loopStart < length and loopLength > 0, and its
// length is clamped to the end of the sample; anything else becomes no loop.
void sanitizeLoop(SampleRecord& sample);

// Cuts sample `index` to at most framesHeld frames, makes its loop safe and takes a zeroed block with guard
// frames for it from the Module's pool, for a loader that decodes into it itself. `block` stays null when
// no frames are left (kOk) or memory cannot be had (kErrMemory).
[[nodiscard]] int takeSampleBlock(Module& module, int index, std::uint64_t framesHeld, bool sixteenBit,
                                  void*& block);

// The stored size of a sample's data when it is exactly `length` frames of the sample's width.
constexpr std::uint64_t kStoredAsFrames = ~std::uint64_t{0};

// Reads sample `index`'s data at the reader's position and advances past its stored bytes (storedBytes, or
// length frames of the decode width). The sample's length is cut to the frames the file really holds (for
// packed data: to what its bytes can encode), its loop made safe, a block with guard frames taken from the
// Module's pool and the frames decoded with `flags`. Returns 0, or -7 when memory cannot be had.
[[nodiscard]] int readSample(ByteReader& in, Module& module, int index, unsigned flags,
                             std::uint64_t storedBytes = kStoredAsFrames);

// 4-bit ADPCM sample packing (8-bit samples only): a 16-byte table of signed steps, then one nibble per
// frame, low nibble first, naming the step added to a running 8-bit value that starts at 0.
constexpr std::size_t kAdpcm4TableBytes = 16;
[[nodiscard]] constexpr std::uint64_t adpcm4StoredBytes(std::uint32_t frames) {
    return kAdpcm4TableBytes + (static_cast<std::uint64_t>(frames) + 1) / 2;
}
// Decodes `frames` frames from `size` stored bytes (table included); frames past the stored nibbles are 0.
void decodeAdpcm4(const std::uint8_t* source, std::size_t size, std::int8_t* destination,
                  std::uint32_t frames);
// readSample for a sample stored with 4-bit ADPCM: reads its adpcm4StoredBytes(length) bytes, cuts the
// length to the frames they hold and decodes them into a block with guard frames. Returns 0, or -7 when
// memory cannot be had.
[[nodiscard]] int readAdpcm4Sample(ByteReader& in, Module& module, int index);

// Reads `stored` order bytes and keeps the first `count` of them (at most 256) as the order list, ending it
// at the first `endMarker` byte when endMarker is 0..255. Sets orderCount.
void readOrderList(ByteReader& in, Module& module, std::size_t stored, std::size_t count, int endMarker = -1);
// Appends one entry to the order list; false when the list already holds 256.
bool appendOrder(Module& module, unsigned pattern);

// Gives `index` as the only sample of instrument `instrument` for every note (one-sample instruments).
void mapWholeInstrument(InstrumentRecord& instrument, int sampleIndex);

// Copies a fixed-width name field from the reader into `destination` (which holds n + 1 bytes), cleaned and
// trimmed.
void readName(ByteReader& in, char* destination, std::size_t n, bool replaceControls = false);

} // namespace tarnwick

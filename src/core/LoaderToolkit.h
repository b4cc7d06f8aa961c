// Operations every loader shares: sample decoding, note/frequency conversion, envelopes, name fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/Module.h"

namespace tarnwick {

class BinaryFile;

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

} // namespace tarnwick

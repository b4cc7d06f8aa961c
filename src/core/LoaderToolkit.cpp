// Sample decoding, note/frequency conversion, loop guard frames, envelopes and name fields for the loaders.
#include "core/LoaderToolkit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/BinaryFile.h"

namespace tarnwick {

// Multipliers with a 16-bit fraction, indexed by semitone 0..11 within an octave; noteToFrequency
// multiplies a base rate by one entry and shifts right by 16.
const std::uint32_t kSemitoneTable[12] = {65536, 69432, 73561,  77935,  82570,  87480,
                                          92681, 98193, 104031, 110217, 116771, 123715};

// floor(65536 * 2^(f/1536)): 1/128 of a semitone per step.
const std::uint32_t kFineTable[128] = {
    65536, 65565, 65595, 65624, 65654, 65684, 65713, 65743, 65773, 65802, 65832, 65862, 65891, 65921, 65951,
    65981, 66010, 66040, 66070, 66100, 66130, 66160, 66189, 66219, 66249, 66279, 66309, 66339, 66369, 66399,
    66429, 66459, 66489, 66519, 66549, 66579, 66609, 66639, 66669, 66699, 66729, 66759, 66789, 66820, 66850,
    66880, 66910, 66940, 66971, 67001, 67031, 67061, 67092, 67122, 67152, 67182, 67213, 67243, 67273, 67304,
    67334, 67365, 67395, 67425, 67456, 67486, 67517, 67547, 67578, 67608, 67639, 67669, 67700, 67730, 67761,
    67792, 67822, 67853, 67883, 67914, 67945, 67975, 68006, 68037, 68067, 68098, 68129, 68160, 68190, 68221,
    68252, 68283, 68314, 68344, 68375, 68406, 68437, 68468, 68499, 68530, 68561, 68592, 68623, 68654, 68685,
    68716, 68747, 68778, 68809, 68840, 68871, 68902, 68933, 68964, 68995, 69026, 69057, 69089, 69120, 69151,
    69182, 69213, 69245, 69276, 69307, 69339, 69370, 69401};

namespace {

// Decodes in place, so the buffer must already hold the raw stored bytes. For 16-bit data a
// DecodeByteDelta pass first runs a wrapping sum over all 2 x sampleCount bytes; then each
// little-endian word gets the 16-bit delta sum and the sign mask, in that order.
void decodeUnpacked(std::uint8_t* data, std::uint32_t sampleCount, unsigned flags) {
    if (flags & Decode16Bit) {
        const std::size_t bytes = static_cast<std::size_t>(sampleCount) * 2;
        if (flags & DecodeByteDelta) {
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < bytes; ++i) data[i] = sum = static_cast<std::uint8_t>(sum + data[i]);
        }
        std::uint16_t sum = 0;
        for (std::uint32_t k = 0; k < sampleCount; ++k) {
            // Each frame's two bytes are read before they are overwritten, so decoding over the
            // same buffer loses nothing.
            std::uint16_t v = getU16LE(data + 2 * k);
            if (flags & DecodeDelta) v = sum = static_cast<std::uint16_t>(sum + v);
            if (flags & DecodeSign) v ^= 0x7FFF;
            std::int16_t frame = static_cast<std::int16_t>(v);
            // Stores the frame in native byte order over the little-endian bytes it came from.
            std::memcpy(data + 2 * k, &frame, 2);
        }
    } else {
        std::uint8_t sum = 0;
        for (std::uint32_t k = 0; k < sampleCount; ++k) {
            if (flags & DecodeDelta) data[k] = sum = static_cast<std::uint8_t>(sum + data[k]);
            if (flags & DecodeSign) data[k] ^= 0x7F;
        }
    }
}

// Always returns true. Works through a zeroed scratch buffer because the packed bytes and the
// frames differ in size, then copies exactly sampleCount frames out.
bool decodePacked(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t byteCount,
                  std::uint32_t sampleCount, unsigned flags) {
    PackedBits bits{source, byteCount, 0, 0};
    if (!(flags & Decode16Bit)) {
        // The 64 spare bytes leave slack past the last frame; frames the input never reaches stay
        // 0.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(sampleCount) + 64, 0);
        if (byteCount > 0)
            for (std::uint32_t i = 0; i < sampleCount; ++i) {
                out[i] = decodePackedValue(bits);
                // Stops once the input is used up, so the remaining frames keep a 0 delta.
                if (bits.bytePosition >= byteCount) break;
            }
        // Packed values are deltas: 5, 3, 0xFE decode to frames 5, 8, 6. A frame after the data
        // ran out repeats the last value.
        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < sampleCount; ++i)
            out[i] = sum = static_cast<std::uint8_t>(sum + out[i]);
        std::memcpy(destination, out.data(), sampleCount);
        return true;
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(sampleCount) * 2 + 64, 0);
    // For 16-bit data the low byte is 8 raw bits and only the high byte is packed.
    for (std::uint32_t k = 0; k < sampleCount && bits.bytePosition < byteCount; ++k) {
        out[2 * k] = readBits(bits, 8);
        out[2 * k + 1] = decodePackedValue(bits);
    }
    std::uint8_t sum = 0;
    for (std::uint32_t k = 0; k < sampleCount; ++k) {
        // Only the high bytes are summed as deltas; the low bytes are stored as they are.
        out[2 * k + 1] = sum = static_cast<std::uint8_t>(sum + out[2 * k + 1]);
        std::int16_t frame = static_cast<std::int16_t>(getU16LE(&out[2 * k]));
        std::memcpy(destination + 2 * k, &frame, 2);
    }
    return true;
}

} // namespace

// Bits are taken least significant first within each byte, and the first bit read becomes bit 0 of
// the result. At most 8 bits fit the return type.
std::uint8_t readBits(PackedBits& bits, unsigned n) {
    unsigned result = 0;
    for (unsigned k = 0; k < n; ++k) {
        // Past the data every bit reads 1, which ends the unary loop of the packed code.
        unsigned bit =
            bits.bytePosition < bits.size ? (bits.data[bits.bytePosition] >> bits.bitPosition) & 1u : 1u;
        result |= bit << k;
        if (++bits.bitPosition == 8) {
            bits.bitPosition = 0;
            ++bits.bytePosition;
        }
    }
    return static_cast<std::uint8_t>(result);
}

// Short form: a sign bit, a 1 flag and 3 value bits (5 bits, values 0..7). Long form: a sign bit,
// a 0 flag, then 8 plus 16 for each 0 bit before the first 1 bit, plus 4 more bits. For example
// the bits 0,0,0,0,1 followed by 3 give 8 + 32 + 3 = 43.
std::uint8_t decodePackedValue(PackedBits& bits) {
    std::uint8_t sign = readBits(bits, 1);
    std::uint8_t value;
    if (readBits(bits, 1) == 1) {
        value = readBits(bits, 3);
    } else {
        value = 8;
        while (readBits(bits, 1) == 0) value = static_cast<std::uint8_t>(value + 16);
        value = static_cast<std::uint8_t>(value + readBits(bits, 4));
    }
    // A set sign bit stores the bitwise complement, so value 2 becomes 0xFD, which is -3 as a
    // signed byte.
    if (sign == 1) value = static_cast<std::uint8_t>(~value);
    return value;
}

bool decodeSampleData(const std::uint8_t* source, void* destination, std::uint32_t byteCount,
                      std::uint32_t sampleCount, unsigned flags) {
    auto* dest = static_cast<std::uint8_t*>(destination);
    if (flags & DecodePacked) return decodePacked(source, dest, byteCount, sampleCount, flags);
    // memmove copies correctly even when source and destination overlap.
    if (byteCount) std::memmove(dest, source, byteCount);
    decodeUnpacked(dest, sampleCount, flags);
    return true;
}

bool readSampleData(BinaryFile& file, void* destination, std::uint32_t byteCount, std::uint32_t sampleCount,
                    unsigned flags) {
    if (flags & DecodePacked) {
        // The 32 zeroed spare bytes follow the packed bytes in the scratch buffer.
        std::vector<std::uint8_t> packed(static_cast<std::size_t>(byteCount) + 32, 0);
        file.read(packed.data(), 1, byteCount);
        return decodePacked(packed.data(), static_cast<std::uint8_t*>(destination), byteCount, sampleCount,
                            flags);
    }
    file.read(destination, 1, byteCount);
    decodeUnpacked(static_cast<std::uint8_t*>(destination), sampleCount, flags);
    return true;
}

// The note is clamped to -96..127 and split into a semitone and an octave shift around 8363. Note
// 0 gives 8363 and note 12 gives 16726. Even note 127 keeps the result inside 32 bits.
std::uint32_t noteToFrequency(int relativeNote, std::int8_t finetune) {
    relativeNote = std::clamp(relativeNote, -96, 127);
    int c = relativeNote + 96;
    int semitone = c % 12;
    int octaveShift = c / 12 - 8;
    int fine = finetune;
    // A negative finetune starts one semitone lower and adds fine + 128 of that semitone's 128
    // steps, so -64 lands halfway below the note.
    if (fine < 0) {
        fine += 128;
        if (--semitone == -1) {
            semitone = 11;
            --octaveShift;
        }
    }
    std::uint64_t base = octaveShift >= 0 ? (8363ull << octaveShift) : (8363ull >> -octaveShift);
    std::uint64_t f = (base * kSemitoneTable[semitone]) >> 16;
    return static_cast<std::uint32_t>((f * kFineTable[fine]) >> 16);
}

// Looks for the note nearest the frequency, then the finetune on that note that brings it nearest.
NoteAndFinetune frequencyToNote(std::uint32_t frequency) {
    auto distance = [frequency](int note, std::int8_t fine) {
        return std::llabs(static_cast<long long>(noteToFrequency(note, fine)) -
                          static_cast<long long>(frequency));
    };
    long long best = -1;
    int last = 0;
    // Tries notes -48..70 at finetune 0 and stops at the first one that is no nearer than the
    // last. This works because the frequency rises with the note, so the distance falls and then
    // rises. A frequency of 0 yields note -48.
    for (int i = 0; i <= 118; ++i) {
        long long d = distance(i - 48, 0);
        if (best >= 0 && d >= best) break;
        best = d;
        last = i;
    }
    NoteAndFinetune result;
    result.relativeNote = static_cast<std::int8_t>(last - 48);
    // j from 128 to 255 casts to finetunes -128..-1. Only a strictly smaller distance replaces the
    // choice, so ties keep finetune 0 or the earlier value.
    for (int j = 0; j < 256; ++j) {
        auto fine = static_cast<std::int8_t>(j);
        long long d = distance(result.relativeNote, fine);
        if (d < best) {
            best = d;
            result.finetune = fine;
        }
    }
    return result;
}

// Always returns true. capacity grows in steps of 8 before the push, and count then mirrors the
// vector's size.
bool appendEnvelope(EnvelopeTable& table, const Envelope& envelope) {
    if (table.count >= table.capacity) {
        table.capacity += 8;
        table.items.reserve(table.capacity);
    }
    table.items.push_back(envelope);
    table.count = static_cast<std::uint32_t>(table.items.size());
    return true;
}

void copyTrimmed(char* destination, const char* source, std::size_t n, bool replaceControls) {
    // Zeroing all n + 1 bytes terminates the result even when the source fills the whole field.
    std::memset(destination, 0, n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(source[i]);
        // With replaceControls set, bytes 1..31 and 128..255 become spaces. The copy stops at the
        // first zero byte.
        if (replaceControls && ((b >= 1 && b <= 31) || b >= 128)) b = 0x20;
        destination[i] = static_cast<char>(b);
        if (b == 0) break;
    }
    std::size_t end = n;
    while (end > 0 && static_cast<signed char>(destination[end - 1]) <= 0x20) --end;
    destination[end] = 0;
}

std::size_t sampleBlockBytes(std::uint32_t frames, bool sixteenBit) {
    // The 8 guard frames are counted before the width, so 1000 16-bit frames need 2016 bytes.
    std::uint64_t bytes = (static_cast<std::uint64_t>(frames) + 8) * (sixteenBit ? 2u : 1u);
    return bytes > 0x7FFFFFFFull ? 0 : static_cast<std::size_t>(bytes);
}

void sanitizeLoop(SampleRecord& sample) {
    if (sample.loopKind() == LOOP_NONE) return;
    // A kept loop is clamped to the sample's end: length 100, loopStart 90 and loopLength 50 leave
    // loopLength 10.
    if (sample.loopLength > 0 && sample.loopStart < sample.length) {
        sample.loopLength = std::min(sample.loopLength, sample.length - sample.loopStart);
        return;
    }
    sample.loopStart = 0;
    sample.loopLength = 0;
    // Clearing the loop-kind bits is what turns the sample into one with no loop.
    sample.type = static_cast<std::uint8_t>(sample.type & ~LOOP_KIND_MASK);
}

namespace {
// Fills the frames just past the sample or loop end so that reads one or two frames ahead find
// sound that follows on. The set helper never writes or reads outside capacity.
template <typename Frame>
void writeGuardFrames(SampleRecord& s, Frame* frames, std::size_t capacity, bool deClick) {
    const std::size_t len = s.length;
    auto set = [&](std::size_t to, std::size_t from) {
        if (to < capacity && from < capacity) frames[to] = frames[from];
    };
    switch (s.loopKind()) {
    case LOOP_NONE:
    // With no loop or a ping-pong loop, the frame after the last one repeats the last one.
    case LOOP_PINGPONG: set(len, len - 1); break;
    case LOOP_FORWARD: {
        const std::size_t ls = s.loopStart;
        const std::size_t le = ls + s.loopLength;
        set(le, ls);
        set(le + 1, ls + 1);
        if constexpr (sizeof(Frame) == 1) {
            // The blend runs only for 8-bit samples longer than 1024 frames whose loop is longer
            // than 32 frames. It eases the up to 8 frames before the loop start, the 8 frames from
            // it and the last 8 frames of the loop toward the loop-start value g.
            if (deClick && len > 1024 && s.loopLength > 32) {
                const double g = frames[ls];
                const std::size_t n = std::min<std::size_t>(ls, 8);
                for (std::size_t k = 0; k < n; ++k) {
                    double t = static_cast<double>(k) / static_cast<double>(n);
                    Frame& f = frames[ls - n + k];
                    f = static_cast<Frame>((1.0 - t) * f + t * g);
                }
                for (std::size_t k = 0; k < 8; ++k) {
                    double t = static_cast<double>(k) / 8.0;
                    Frame& f = frames[ls + k];
                    f = static_cast<Frame>(t * f + (1.0 - t) * g);
                }
                for (std::size_t k = 0; k < 8; ++k) {
                    double t = static_cast<double>(k) / 8.0;
                    Frame& f = frames[le - 8 + k];
                    f = static_cast<Frame>((1.0 - t) * f + t * g);
                }
            }
        }
        break;
    }
    default: break;
    }
}
} // namespace

// Samples without data or frames are skipped; the others get a checked loop and guard frames.
void Module::fixLoops(bool deClick) {
    const int count = safeSampleCount();
    for (int i = 0; i < count; ++i) {
        SampleRecord& s = samples[i];
        if (!s.data || s.length == 0) continue;
        sanitizeLoop(s);
        const std::size_t frameBytes = s.is16Bit() ? 2 : 1;
        // Blocks from loaders that did not record their size are assumed to carry the usual 8 guard frames.
        const std::size_t capacity =
            s.dataBytes ? s.dataBytes / frameBytes : static_cast<std::size_t>(s.length) + 8;
        // A sample longer than its block leaves no room for guard frames, so it is left as it is.
        if (s.length > capacity) continue;
        if (s.is16Bit())
            writeGuardFrames(s, static_cast<std::int16_t*>(s.data), capacity, deClick);
        else
            writeGuardFrames(s, static_cast<std::int8_t*>(s.data), capacity, deClick);
    }
}

// Out-of-range indexes return kErrNotFormat. The sample's old data pointer and size are cleared
// before any block is taken, so on failure the sample holds no data.
int takeSampleBlock(Module& module, int index, std::uint64_t framesHeld, bool sixteenBit, void*& block) {
    block = nullptr;
    if (index < 0 || index >= kTableSize) return kErrNotFormat;
    SampleRecord& sample = module.samples[index];
    // Cutting the length before sanitizeLoop means the loop is checked against the frames that
    // remain.
    if (sample.length > framesHeld) sample.length = static_cast<std::uint32_t>(framesHeld);
    sanitizeLoop(sample);
    sample.data = nullptr;
    sample.dataBytes = 0;
    block = nullptr;
    if (sample.length == 0) return kOk;
    const std::size_t blockBytes = sampleBlockBytes(sample.length, sixteenBit);
    if (blockBytes == 0) return kErrMemory;
    block = module.allocateSampleData(index, blockBytes);
    return block ? kOk : kErrMemory;
}

int readSample(ByteReader& in, Module& module, int index, unsigned flags, std::uint64_t storedBytes) {
    if (index < 0 || index >= kTableSize) return kErrNotFormat;
    SampleRecord& sample = module.samples[index];
    const bool sixteenBit = (flags & Decode16Bit) != 0;
    const std::uint64_t frameBytes = sixteenBit ? 2 : 1;
    // The default stores sample.length frames at the decode width.
    if (storedBytes == kStoredAsFrames) storedBytes = sample.length * frameBytes;
    // The view holds what the file has; the reader moves past everything the header claims.
    const std::span<const std::uint8_t> stored =
        in.block(static_cast<std::size_t>(std::min<std::uint64_t>(storedBytes, SIZE_MAX)));
    const std::uint64_t available = stored.size();

    // Each packed value takes at least 5 bits (8-bit data) or 13 bits (16-bit data), so a claimed length
    // beyond that cannot come from the data and would only cost memory.
    const std::uint64_t framesHeld =
        (flags & DecodePacked) ? (sixteenBit ? available : available * 2) : available / frameBytes;
    void* block = nullptr;
    // A null block ends the read. The result is kOk for an empty sample and an error otherwise.
    if (const int result = takeSampleBlock(module, index, framesHeld, sixteenBit, block); !block)
        return result;
    // Packed data hands the decoder every stored byte. Unpacked data hands it the cut length in
    // bytes, which never exceeds what was stored.
    const std::uint32_t byteCount = (flags & DecodePacked)
                                        ? static_cast<std::uint32_t>(available)
                                        : static_cast<std::uint32_t>(sample.length * frameBytes);
    if (!decodeSampleData(stored.data(), block, byteCount, sample.length, flags)) return kErrMemory;
    return kOk;
}

void decodeAdpcm4(const std::uint8_t* source, std::size_t size, std::int8_t* destination,
                  std::uint32_t frames) {
    std::int8_t steps[kAdpcm4TableBytes] = {};
    // With fewer than 16 bytes the step table stays all zero and every frame decodes to 0.
    if (size >= kAdpcm4TableBytes) std::memcpy(steps, source, kAdpcm4TableBytes);
    // Every byte after the table holds two frames: 18 bytes give 4 nibbles.
    const std::size_t nibbles = size > kAdpcm4TableBytes ? (size - kAdpcm4TableBytes) * 2 : 0;
    std::uint8_t sum = 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
        if (f < nibbles) {
            const std::uint8_t packed = source[kAdpcm4TableBytes + f / 2];
            const unsigned index = (f & 1) ? packed >> 4 : packed & 0x0F;
            // The running sum wraps modulo 256, like the other delta decoders here.
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(steps[index]));
            destination[f] = static_cast<std::int8_t>(sum);
        } else {
            destination[f] = 0;
        }
    }
}

int readAdpcm4Sample(ByteReader& in, Module& module, int index) {
    if (index < 0 || index >= kTableSize) return kErrNotFormat;
    SampleRecord& sample = module.samples[index];
    const std::span<const std::uint8_t> stored = in.block(
        static_cast<std::size_t>(std::min<std::uint64_t>(adpcm4StoredBytes(sample.length), SIZE_MAX)));
    // Frames are cut to two per byte after the table, so a short file shortens the sample instead
    // of being read past its end.
    const std::uint64_t framesHeld = stored.size() > kAdpcm4TableBytes
                                         ? (static_cast<std::uint64_t>(stored.size()) - kAdpcm4TableBytes) * 2
                                         : 0;
    void* block = nullptr;
    if (const int result = takeSampleBlock(module, index, framesHeld, false, block); !block) return result;
    decodeAdpcm4(stored.data(), stored.size(), static_cast<std::int8_t*>(block), sample.length);
    return kOk;
}

void readOrderList(ByteReader& in, Module& module, std::size_t stored, std::size_t count, int endMarker) {
    ByteReader list = in.sub(stored);
    // The list keeps no more entries than count, the stored bytes or the order table allow.
    const std::size_t limit = std::min<std::size_t>({count, stored, kTableSize});
    std::size_t n = 0;
    while (n < limit) {
        const std::uint8_t entry = list.u8();
        // The default endMarker of -1 never equals a byte value, so the list then ends only at the
        // limit.
        if (static_cast<int>(entry) == endMarker) break;
        module.orders[n++] = entry;
    }
    module.orderCount = static_cast<std::uint16_t>(n);
}

bool appendOrder(Module& module, unsigned pattern) {
    if (module.orderCount >= kTableSize) return false;
    // Only the low 8 bits of pattern are stored.
    module.orders[module.orderCount++] = static_cast<std::uint8_t>(pattern);
    return true;
}

void mapWholeInstrument(InstrumentRecord& instrument, int sampleIndex) {
    instrument.sampleCount = 1;
    // Every note maps to the same sample.
    std::fill(std::begin(instrument.sampleMap), std::end(instrument.sampleMap),
              static_cast<std::int16_t>(sampleIndex));
}

void readName(ByteReader& in, char* destination, std::size_t n, bool replaceControls) {
    // A separate n-byte buffer keeps copyTrimmed's n + 1-byte zeroing on destination only.
    std::vector<char> field(n);
    in.text(field.data(), n);
    copyTrimmed(destination, field.data(), n, replaceControls);
}

} // namespace tarnwick

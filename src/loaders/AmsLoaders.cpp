// Loaders for AMS modules of Extreme Tracker and AMS modules of Velvet Studio.
//
// Both variants are little-endian and store names as a length byte followed by the characters. They share
// the packed pattern format (they differ only in note numbering), the effect numbering and the packed
// sample coding (run-length, bit planes, then deltas).
//
// Extreme Tracker, read front to back:
//   "Extreme", version 0x0130, channels and effect columns, sample count, pattern count, order count,
//   an unused byte, an extra header of n bytes, 17-byte sample headers, the title, one name per sample,
//   one name per channel and per pattern, the comment (u16 length, spaces run-length coded), the order
//   list (u16 entries), each pattern as a u32 size and packed data (64 rows), then the sample data.
// Velvet Studio, read front to back:
//   "AMShdr" 0x1A, title, version 0x0201/0x0202, instrument count, pattern count, order count, tempo,
//   speed, flags, the instrument records (each with its note map, three envelopes and sample headers),
//   composer name, 32 channel names, the comment block, the order list, the patterns (u32 size, rows,
//   channels and columns, name, packed data), then the sample data (none for shadow samples, which borrow
//   the data of another instrument's sample).
//
// Packed pattern data: each event starts with a byte w. 255 ends the row without an event. Otherwise the
// channel is w & 31; without w & 0x40 a note byte A and an instrument byte follow, and effect entries only
// when A & 0x80 is set; with w & 0x40 effect entries follow at once. An effect entry is a byte B: B & 0x40
// is a volume (B & 63), otherwise effect B & 63 with one operand byte; another entry follows while B & 0x80
// is set. The row ends after the event when w & 0x80 is set.
#include "loaders/AmsLoaders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

// The loader's own marks in SampleRecord::flags: the data are packed, or borrowed from a shadow instrument.
constexpr std::uint8_t kPackedMark = 0x80;
constexpr std::uint8_t kShadowMark = 0x40;
constexpr int kExtremeRows = 64;
constexpr std::size_t kMaxOrders = 255;
constexpr std::size_t kVelvetChannelNames = 32;
constexpr std::size_t kExtremeCommentLine = 76;
constexpr std::size_t kVelvetCommentLine = 74;
// The message is rebuilt on every appended line, so a song's comment is kept to a sensible size.
constexpr std::size_t kMaxCommentChars = 65536;
constexpr std::size_t kScratchSamples = sizeof(InstrumentRecord::loaderScratch);

// Finetune of the low nibble of a sample's finetune-and-panning byte, in 1/128 semitone.
constexpr std::int8_t kFinetunes[16] = {0,   16,   32,   48,  64,  80,  96,  112,
                                        127, -128, -112, -96, -80, -64, -48, -32};

// A 0..127 volume on the 0..255 scale, rounded up.
std::uint8_t scaleVolume127(unsigned v) {
    return static_cast<std::uint8_t>((std::min(v, 127u) * 255u + 126u) / 127u);
}

// A name field: a length byte, then the characters. At most `capacity` of them are kept, the rest skipped.
void readAmsName(ByteReader& in, char* destination, std::size_t capacity) {
    const std::size_t length = in.u8();
    const std::size_t kept = std::min(length, capacity);
    std::memset(destination, 0, capacity);
    in.bytes(destination, kept);
    in.skip(length - kept);
}

void skipAmsName(ByteReader& in) {
    in.skip(in.u8());
}

// Default panning from the high nibble of the finetune-and-panning byte (0 = the sample sets none), and the
// playback rate from the base frequency, the low nibble and the relative note.
void applyTuning(SampleRecord& sample, std::uint8_t finetuneAndPanning, std::uint16_t baseFrequency,
                 int relativeNote) {
    const unsigned h = finetuneAndPanning >> 4;
    if (h != 0) {
        sample.flags |= SAMPLE_HAS_PANNING;
        // Nibble 15 would land past a byte; it is the rightmost position.
        sample.panning = static_cast<std::uint8_t>(std::min(((h - 1) * 1259226u) >> 16, 255u));
    } else {
        sample.panning = 128;
    }
    const std::uint64_t rate = noteToFrequency(relativeNote, kFinetunes[finetuneAndPanning & 15]);
    const std::uint64_t frequency = static_cast<std::uint64_t>(baseFrequency) * rate / 8363u;
    const NoteAndFinetune tuning = frequencyToNote(static_cast<std::uint32_t>(frequency));
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
}

// Loop end given as a frame position; a loop that does not fit the sample is dropped.
void applyLoop(SampleRecord& sample, std::uint32_t loopStart, std::uint32_t loopEnd, std::uint8_t kind) {
    sample.loopStart = loopStart;
    sample.loopLength = loopEnd > loopStart ? loopEnd - loopStart : 0;
    sample.type = static_cast<std::uint8_t>((sample.type & ~LOOP_KIND_MASK) | kind);
    sanitizeLoop(sample);
    if (sample.loopKind() == LOOP_NONE) sample.loopStart = sample.loopLength = 0;
}

} // namespace

// The effect translation both variants share.
CellEffect translateAmsEffect(std::uint8_t number, std::uint8_t operand) {
    const std::uint8_t x = operand >> 4;
    const std::uint8_t y = operand & 15;
    auto make = [](unsigned code, unsigned value) {
        return CellEffect{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(value)};
    };
    switch (number) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 13:
    case 15: return make(number, operand);
    case 8: return make(SetPanning, (operand * 17u) & 0xFF);
    case 12: return make(SetVolume, scaleVolume127(operand));
    case 14:
        if (x == 8 && y == 0) return make(SetPlayMode, 3);
        return make(0x30u + x, y);
    case 16: return operand <= 2 ? make(SetPlayMode, operand) : CellEffect{};
    case 17: return make(ExtraFinePortaUp, operand);
    case 18: return make(ExtraFinePortaDown, operand);
    case 19: return make(MultiRetrig, operand);
    case 24: return make(0x18, static_cast<unsigned>((y << 4) | x));
    case 26:
        if (y != 0) return make(VolSlideDownCombo, 2u * y);
        if (x != 0) return make(VolSlideUpCombo, 2u * x);
        return make(0x1A, 0);
    case 28: return make(SetChannelVolume, scaleVolume127(operand));
    case 30:
        switch (x) {
        case 1: return make(FinePortaUp, y);
        case 2: return make(FinePortaDown, y);
        case 10: return make(FineVolSlideUpUnscaled, 2u * y);
        case 11: return make(FineVolSlideDownUnscaled, 2u * y);
        default: return make(0x1E, operand);
        }
    case 32: return make(KeyOffAtTick, operand);
    case 33: return make(PortaUp, operand);
    case 34: return make(PortaDown, operand);
    case 42:
        if (y != 0) return make(PanGlobalSlide, 0xB0u + std::min(2u * y, 15u));
        if (x >= 8) return make(PanGlobalSlide, 0xAF);
        if (x != 0) return make(PanGlobalSlide, 0xA0u + 2u * x);
        return make(PanGlobalSlide, 0);
    case 44: return make(SetGlobalVolume, scaleVolume127(operand));
    default: return {};
    }
}

namespace {

// Decodes packed pattern data into the pattern's rows; `convertNote` maps the file's note numbers. Events
// for channels the pattern lacks, effects past its columns and rows past its end are read and dropped.
void decodeAmsPattern(ByteReader data, PatternRecord& pattern, std::uint8_t (*convertNote)(std::uint8_t)) {
    int row = 0;
    while (row < pattern.rows && !data.atEnd()) {
        const std::uint8_t w = data.u8();
        if (w == 255) {
            ++row;
            continue;
        }
        CellRef cell = pattern.cell(row, w & 31);
        bool effects = true;
        if (!(w & 0x40)) {
            const std::uint8_t a = data.u8();
            cell.note(convertNote(a & 0x7F));
            cell.instrument(data.u8());
            effects = (a & 0x80) != 0;
        }
        for (int slot = 0; effects; ++slot) {
            const std::uint8_t b = data.u8();
            if (b & 0x40) {
                const unsigned volume = 2u * (b & 63u);
                cell.effect(slot, {SetVolume, scaleVolume127(volume)});
            } else {
                const std::uint8_t operand = data.u8();
                cell.effect(slot, translateAmsEffect(b & 63, operand));
            }
            effects = (b & 0x80) != 0;
        }
        if (w & 0x80) ++row;
    }
}

// Unpacked sample data a song may have per byte of its file. Run-length packing can make 85 bytes of 1, but
// real samples shrink to a half or a third; a song of silence past this is cut rather than costing memory
// and time out of all proportion to its file.
constexpr std::uint64_t kUnpackedPerFileByte = 16;

// The largest output the run-length stage can make from n bytes (a run of up to 255 bytes per 3).
std::uint64_t packedOutputLimit(std::uint64_t n) {
    return n / 3 * 255 + n % 3;
}

} // namespace

void unpackAmsSampleInto(std::span<const std::uint8_t> packed, std::uint8_t marker, std::size_t size,
                         std::uint8_t* out, std::size_t kept) {
    kept = std::min(kept, size);
    std::fill_n(out, kept, std::uint8_t{0});
    if (size == 0) return;
    // The bit-plane stage spreads each run-length byte over the next eight positions (wrapping at `size`),
    // so it takes the bytes as the run-length stage makes them and no copy of that stage's output is kept.
    std::uint8_t mask = 0x80;
    std::size_t k = 0;
    auto spread = [&](std::uint8_t x) {
        if (k + 8 <= kept && k + 8 < size) {
            // No wrap inside these eight steps: the mask comes back to where it started.
            for (int t = 0; t < 8; ++t)
                out[k + t] |= std::rotr(static_cast<std::uint8_t>(x & std::rotr(mask, t)), 8 - t);
            k += 8;
            return;
        }
        int wraps = 0;
        for (int t = 0; t < 8; ++t) {
            if (k < kept) out[k] |= std::rotr(static_cast<std::uint8_t>(x & mask), (wraps + 8 - t) % 8);
            mask = std::rotr(mask, 1);
            if (++k == size) {
                k = 0;
                ++wraps;
            }
        }
        mask = std::rotr(mask, wraps);
    };
    std::size_t at = 0;
    std::size_t produced = 0;
    while (produced < size && at < packed.size()) {
        const std::uint8_t b = packed[at++];
        if (b != marker) {
            spread(b);
            ++produced;
            continue;
        }
        if (at >= packed.size()) break;
        const std::uint8_t n = packed[at++];
        if (n == 0) {
            spread(marker);
            ++produced;
            continue;
        }
        if (at >= packed.size()) break;
        const std::uint8_t v = packed[at++];
        const std::size_t run = std::min<std::size_t>(n, size - produced);
        for (std::size_t i = 0; i < run; ++i) spread(v);
        produced += run;
    }
    // Bytes the run-length stage did not make are 0 and would set no bit.

    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        std::uint8_t e = out[i];
        if (e > 0x80) e = static_cast<std::uint8_t>(-(e & 0x7F));
        sum = static_cast<std::uint8_t>(sum - e);
        out[i] = sum;
    }
}

std::vector<std::uint8_t> unpackAmsSample(std::span<const std::uint8_t> packed, std::uint8_t marker,
                                          std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    unpackAmsSampleInto(packed, marker, size, out.data(), size);
    return out;
}

namespace {

// Packed sample data: u32 unpacked size, u32 packed size, marker byte, packed bytes. The sample keeps no more
// frames than the bytes can really produce, nor more than is left of the song's allowance for unpacked
// data, and is unpacked straight into its block.
int readPackedSample(ByteReader& in, Module& module, int index, std::uint64_t& allowance) {
    const std::uint32_t unpackedSize = in.u32le();
    const std::uint32_t packedSize = in.u32le();
    const std::uint8_t marker = in.u8();
    const std::span<const std::uint8_t> packed = in.block(packedSize);
    const std::uint64_t size =
        std::min<std::uint64_t>({unpackedSize, packedOutputLimit(packed.size()), allowance});
    allowance -= size;
    SampleRecord& sample = module.samples[index];
    const bool sixteenBit = sample.is16Bit();
    void* block = nullptr;
    if (const int result = takeSampleBlock(module, index, sixteenBit ? size / 2 : size, sixteenBit, block);
        !block)
        return result;
    const std::size_t bytes = static_cast<std::size_t>(sample.length) * (sixteenBit ? 2 : 1);
    auto* out = static_cast<std::uint8_t*>(block);
    unpackAmsSampleInto(packed, marker, static_cast<std::size_t>(size), out, bytes);
    if (sixteenBit) {
        // The bytes are little-endian words; frames are kept in host order.
        for (std::size_t f = 0; f < sample.length; ++f) {
            const auto word = static_cast<std::int16_t>(out[2 * f] | (out[2 * f + 1] << 8));
            std::memcpy(out + 2 * f, &word, sizeof word);
        }
    }
    return kOk;
}

int readSampleBody(ByteReader& in, Module& module, int index, std::uint64_t& allowance) {
    const SampleRecord& sample = module.samples[index];
    if (sample.flags & kPackedMark) return readPackedSample(in, module, index, allowance);
    return readSample(in, module, index, sample.is16Bit() ? Decode16Bit : 0u);
}

void appendCommentLines(Module& module, const std::string& text, std::size_t width) {
    std::vector<char> line(width + 1);
    for (std::size_t at = 0; at < text.size(); at += width) {
        const std::size_t n = std::min(width, text.size() - at);
        copyTrimmed(line.data(), text.data() + at, n, false);
        module.appendMessageLine(line.data());
    }
}

// Patterns whose size field claims less than their own header keep no data.
int allocatePattern(PatternRecord& pattern, int rows, int channels, int columns) {
    pattern.rows = static_cast<std::uint16_t>(rows);
    pattern.channels = static_cast<std::uint8_t>(channels);
    pattern.effectSlots = static_cast<std::uint8_t>(std::min(columns, kMaxEffectSlots));
    return pattern.allocateCells() ? kOk : kErrMemory;
}

void readOrders(ByteReader& in, Module& module, std::size_t stored) {
    ByteReader list = in.sub(2 * stored);
    const std::size_t kept = std::min(stored, kMaxOrders);
    for (std::size_t i = 0; i < kept; ++i) module.orders[i] = static_cast<std::uint8_t>(list.u16le() & 0xFF);
    module.orderCount = static_cast<std::uint16_t>(kept);
}

void setText(char* field, std::size_t width, const char* text) {
    std::memset(field, 0, width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// ---- Extreme Tracker ----

struct ExtremeHeader {
    char signature[7] = {};              //  0  "Extreme"
    std::uint16_t version = 0;           //  7  0x0130
    std::uint8_t channelsAndColumns = 0; //  9  bits 0-4 channels - 1, bits 5-7 effect columns
    std::uint8_t sampleCount = 0;        // 10  one instrument per sample
    std::uint16_t patternCount = 0;      // 11
    std::uint16_t orderCount = 0;        // 13
    std::uint8_t unused = 0;             // 15
    std::uint16_t extraHeaderLength = 0; // 16  bytes skipped after the header

    bool read(ByteReader& in) {
        in.text(signature, sizeof(signature));
        version = in.u16le();
        channelsAndColumns = in.u8();
        sampleCount = in.u8();
        patternCount = in.u16le();
        orderCount = in.u16le();
        unused = in.u8();
        extraHeaderLength = in.u16le();
        in.skip(extraHeaderLength);
        return std::memcmp(signature, "Extreme", 7) == 0;
    }
};

struct ExtremeSampleHeader {
    std::uint32_t length = 0;            //  0  frames
    std::uint32_t loopStart = 0;         //  4
    std::uint32_t loopEnd = 0;           //  8  0 = no loop
    std::uint8_t finetuneAndPanning = 0; // 12  low nibble finetune, high nibble panning (0 = none)
    std::uint16_t baseFrequency = 0;     // 13  rate of the sample at middle C
    std::uint8_t volume = 0;             // 15  0..127
    std::uint8_t flags = 0;              // 16  bit 0 packed, bit 7 16-bit

    void read(ByteReader& in) {
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        finetuneAndPanning = in.u8();
        baseFrequency = in.u16le();
        volume = in.u8();
        flags = in.u8();
    }
};

std::uint8_t extremeNote(std::uint8_t n) {
    if (n == 0) return NoteNone;
    return n + 12 <= NoteMax ? static_cast<std::uint8_t>(n + 12) : NoteNone;
}

void readExtremeComment(ByteReader& in, Module& module) {
    ByteReader coded = in.sub(in.u16le());
    std::string text;
    while (!coded.atEnd() && text.size() < kMaxCommentChars) {
        const std::uint8_t b = coded.u8();
        if (b & 0x80)
            text.append(std::min<std::size_t>(b & 0x7F, kMaxCommentChars - text.size()), ' ');
        else
            text.push_back(static_cast<char>(b));
    }
    appendCommentLines(module, text, kExtremeCommentLine);
}

// ---- Velvet Studio ----

struct VelvetHeader {
    char signature[6] = {};  //  0  "AMShdr"
    std::uint8_t marker = 0; //  6  0x1A
    char title[32] = {};     //  7  length byte, then the characters (those past 32 skipped)
    // From here on offsets follow the title.
    std::uint16_t version = 0; //     0x0201 or 0x0202
    std::uint8_t instrumentCount = 0;
    std::uint16_t patternCount = 0;
    std::uint16_t orderCount = 0;
    std::uint16_t tempo = 0; //     u16 (0x0202, BPM in the high byte) or u8 (0x0201)
    std::uint8_t speed = 0;
    std::uint16_t flags = 0; //     3 bytes and u16 (0x0202) or u8 (0x0201); bit 6 linear frequencies

    // False without the signature. The fields after the version are read as 0x0201 lays them out unless it
    // is 0x0202.
    bool read(ByteReader& in) {
        in.text(signature, sizeof(signature));
        marker = in.u8();
        if (std::memcmp(signature, "AMShdr", 6) != 0 || marker != 0x1A) return false;
        readAmsName(in, title, sizeof(title));
        version = in.u16le();
        instrumentCount = in.u8();
        patternCount = in.u16le();
        orderCount = in.u16le();
        if (version == 0x0202) {
            tempo = in.u16le() >> 8;
            speed = in.u8();
            in.skip(3);
            flags = in.u16le();
        } else {
            tempo = in.u8();
            speed = in.u8();
            flags = in.u8();
        }
        return true;
    }
};

struct VelvetSampleHeader {
    char name[32] = {};       //  length byte and characters
    std::uint32_t length = 0; //  frames
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint16_t unused = 0;
    std::uint8_t finetuneAndPanning = 0; //  as in Extreme Tracker
    std::uint16_t baseFrequency = 0;
    std::int8_t relativeNote = 0;
    std::uint8_t volume = 0; //  0..127
    std::uint8_t flags = 0;  //  bit 0 packed, 2 16-bit, 3 loop, 4 ping-pong, 6 backwards

    void read(ByteReader& in) {
        readAmsName(in, name, sizeof(name));
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        unused = in.u16le();
        finetuneAndPanning = in.u8();
        baseFrequency = in.u16le();
        relativeNote = in.i8();
        volume = in.u8();
        flags = in.u8();
    }
};

// Bits of the instrument's envelope flag word, per envelope: enabled, sustain, loop, loop while held.
struct EnvelopeFlagBits {
    std::uint16_t enabled, sustain, loop, loopWhileHeld;
};
constexpr EnvelopeFlagBits kVolumeBits{0x0004, 0x0002, 0x0001, 0x0200};
constexpr EnvelopeFlagBits kPanningBits{0x0020, 0x0010, 0x0008, 0x0400};
constexpr EnvelopeFlagBits kVibratoBits{0x0100, 0x0080, 0x0040, 0x0800};

// One envelope: speed, sustain point, loop start and end points, point count, then 3 bytes per point (a
// 9-bit tick delta and the value). False when it has no points.
bool readVelvetEnvelope(ByteReader& in, Envelope& envelope, bool volume) {
    envelope = Envelope{};
    envelope.speed = in.u8();
    envelope.sustainPoint = in.u8();
    envelope.loopStart = in.u8();
    envelope.loopEnd = in.u8();
    envelope.pointCount = in.u8();
    unsigned position = 0;
    for (int i = 0; i < envelope.pointCount; ++i) {
        const unsigned b0 = in.u8();
        const unsigned b1 = in.u8();
        const unsigned b2 = in.u8();
        position = std::min(position + b0 + 256u * (b1 & 1u), 0xFFFFu);
        envelope.points[i] = {static_cast<std::uint16_t>(position),
                              static_cast<std::uint16_t>(volume ? scaleVolume127(b2) : b2)};
    }
    return envelope.pointCount > 0;
}

void applyEnvelopeFlags(Envelope& envelope, std::uint16_t word, const EnvelopeFlagBits& bits) {
    if (word & bits.enabled) envelope.flags |= ENV_ENABLED;
    if (word & bits.sustain) envelope.flags |= ENV_SUSTAIN;
    if (word & bits.loop) envelope.flags |= ENV_LOOP;
    if (word & bits.loopWhileHeld) envelope.flags |= ENV_LOOP_WHILE_HELD;
    // Points the envelope does not have cannot hold it or bound its loop.
    if (envelope.sustainPoint >= envelope.pointCount)
        envelope.flags &= static_cast<std::uint8_t>(~ENV_SUSTAIN);
    if (envelope.loopStart >= envelope.pointCount || envelope.loopEnd >= envelope.pointCount)
        envelope.flags &= static_cast<std::uint8_t>(~(ENV_LOOP | ENV_LOOP_WHILE_HELD));
}

// Appends an instrument's envelope when it has points; the result is the 1-based reference its samples
// take when the instrument enables it (0 for none), or -1 when it cannot be stored.
int storeEnvelope(EnvelopeTable& table, Envelope& envelope, bool present, std::uint16_t word,
                  const EnvelopeFlagBits& bits) {
    if (!present) return 0;
    applyEnvelopeFlags(envelope, word, bits);
    if (!appendEnvelope(table, envelope)) return -1;
    return (word & bits.enabled) ? static_cast<int>(table.count) : 0;
}

struct VelvetSampleOwner {
    int instrument = -1;
    int slot = 0;
};

// One instrument record; `next` is the Module-wide number of its first sample and advances past them.
int readVelvetInstrument(ByteReader& in, Module& module, int i, int& next,
                         std::array<VelvetSampleOwner, kTableSize>& owners) {
    InstrumentRecord& instrument = module.instruments[i];
    readAmsName(in, instrument.name, sizeof(instrument.name));
    const int count = in.u8();
    instrument.sampleCount = static_cast<std::uint16_t>(count);
    if (count == 0) return kOk;
    // The loader keeps each sample's number in the instrument's scratch bytes, and the song has 256 samples.
    if (static_cast<std::size_t>(count) > kScratchSamples || next + count > kTableSize) return kErrNotFormat;

    for (std::int16_t& entry : instrument.sampleMap) {
        const int local = in.u8();
        entry = static_cast<std::int16_t>(local < count ? next + local : -1);
    }
    Envelope volume, panning, vibrato;
    const bool hasVolume = readVelvetEnvelope(in, volume, true);
    const bool hasPanning = readVelvetEnvelope(in, panning, false);
    const bool hasVibrato = readVelvetEnvelope(in, vibrato, false);
    instrument.reserved = in.u8();
    const std::uint16_t fadeoutWord = in.u16le();
    const std::uint16_t envelopeFlags = in.u16le();
    if (envelopeFlags & kVibratoBits.enabled)
        vibrato.flags = static_cast<std::uint8_t>(vibrato.flags | (((fadeoutWord >> 12) & 3) << 6));

    const int volumeRef =
        storeEnvelope(module.volumeEnvelopes, volume, hasVolume, envelopeFlags, kVolumeBits);
    const int panningRef =
        storeEnvelope(module.panningEnvelopes, panning, hasPanning, envelopeFlags, kPanningBits);
    const int vibratoRef =
        storeEnvelope(module.vibratoEnvelopes, vibrato, hasVibrato, envelopeFlags, kVibratoBits);
    if (volumeRef < 0 || panningRef < 0 || vibratoRef < 0) return kErrMemory;

    for (int k = 0; k < count; ++k, ++next) {
        VelvetSampleHeader h;
        h.read(in);
        instrument.loaderScratch[k] = static_cast<std::uint8_t>(next);
        owners[next] = {i, k};
        SampleRecord& sample = module.samples[next];
        std::memcpy(sample.name, h.name, sizeof(h.name));
        sample.length = h.length;
        sample.volumeEnvelope = static_cast<std::uint16_t>(volumeRef);
        sample.panningEnvelope = static_cast<std::uint16_t>(panningRef);
        sample.vibratoEnvelope = static_cast<std::uint16_t>(vibratoRef);
        sample.fadeout = static_cast<std::uint16_t>(2 * (fadeoutWord & 0xFFF));
        sample.volume = scaleVolume127(h.volume);
        sample.flags = SAMPLE_HAS_VOLUME;
        if (h.flags & 0x01) sample.flags |= kPackedMark;
        if (instrument.reserved != 0) sample.flags |= kShadowMark;
        if (h.flags & 0x04) sample.type |= SAMPLE_16BIT;
        if (h.flags & 0x40) sample.type |= SAMPLE_BACKWARD;
        std::uint8_t kind = LOOP_NONE;
        if (h.flags & 0x10)
            kind = LOOP_PINGPONG;
        else if (h.flags & 0x08)
            kind = LOOP_FORWARD;
        applyLoop(sample, h.loopStart, h.loopEnd, kind);
        applyTuning(sample, h.finetuneAndPanning, h.baseFrequency, h.relativeNote);
    }
    return kOk;
}

void readVelvetComment(ByteReader& in, Module& module) {
    const std::uint32_t blockSize = in.u32le();
    ByteReader block = in.sub(blockSize >= 4 ? blockSize - 4 : 0);
    // Text length (4 bytes) and 3 unused bytes come before the text.
    if (blockSize < 11) return;
    const std::size_t limit = std::min<std::size_t>(block.u32le(), kMaxCommentChars);
    block.skip(3);
    std::string text;
    while (!block.atEnd() && text.size() < limit) {
        const std::uint8_t b = block.u8();
        if (b != 255) {
            text.push_back(static_cast<char>(b));
            continue;
        }
        if (!block.canRead(2)) break;
        const char value = static_cast<char>(block.u8());
        const std::size_t n = block.u8();
        text.append(std::min(n, limit - text.size()), value);
    }
    appendCommentLines(module, text, kVelvetCommentLine);
}

std::uint8_t velvetNote(std::uint8_t n) {
    if (n == 0) return NoteNone;
    if (n == 1) return NoteKeyOff;
    return n - 1 <= NoteMax ? static_cast<std::uint8_t>(n - 1) : NoteNone;
}

int readVelvetPatterns(ByteReader& in, Module& module) {
    module.channelCount = 0;
    for (int p = 0; p < module.patternCount; ++p) {
        const std::uint32_t size = in.u32le();
        const int rows = in.u8() + 1;
        const std::uint8_t channelsAndColumns = in.u8();
        const int channels = (channelsAndColumns & 31) + 1;
        const std::size_t nameLength = in.u8();
        in.skip(nameLength);
        const std::uint64_t header = nameLength + 3;
        ByteReader data = in.sub(size >= header ? static_cast<std::size_t>(size - header) : 0);
        module.channelCount = static_cast<std::uint16_t>(std::max<int>(module.channelCount, channels));
        PatternRecord& pattern = module.patterns[p];
        if (allocatePattern(pattern, rows, channels, channelsAndColumns >> 5) != kOk) return kErrMemory;
        decodeAmsPattern(data, pattern, velvetNote);
    }
    return kOk;
}

// Shadow samples take a copy of the sample in the same place of their instrument's shadow instrument. A
// shadow sample keeps no more frames than the borrowed data hold; one whose source is missing stays silent.
int copyShadowSamples(Module& module, const std::array<VelvetSampleOwner, kTableSize>& owners) {
    for (int j = 0; j < module.sampleCount; ++j) {
        SampleRecord& sample = module.samples[j];
        if (!(sample.flags & kShadowMark) || owners[j].instrument < 0) continue;
        const InstrumentRecord& owner = module.instruments[owners[j].instrument];
        const int shadow = owner.reserved;
        if (shadow < 1 || shadow > module.instrumentCount) continue;
        const InstrumentRecord& source = module.instruments[shadow - 1];
        if (owners[j].slot >= source.sampleCount) continue;
        const int from = source.loaderScratch[owners[j].slot];
        if (from == j || from >= module.sampleCount) continue;
        const SampleRecord& borrowed = module.samples[from];
        if (!borrowed.data) continue;
        const bool sixteenBit = sample.is16Bit();
        const std::size_t borrowedBytes =
            static_cast<std::size_t>(borrowed.length) * (borrowed.is16Bit() ? 2 : 1);
        const std::size_t framesHeld = sixteenBit ? borrowedBytes / 2 : borrowedBytes;
        if (sample.length > framesHeld) sample.length = static_cast<std::uint32_t>(framesHeld);
        sanitizeLoop(sample);
        if (sample.length == 0) continue;
        const std::size_t blockBytes = sampleBlockBytes(sample.length, sixteenBit);
        auto* block = static_cast<std::uint8_t*>(module.allocateSampleData(j, blockBytes));
        if (!block) return kErrMemory;
        std::memcpy(block, borrowed.data, std::min(blockBytes, borrowed.dataBytes));
    }
    return kOk;
}

} // namespace

const char* AmsExtremeLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<ExtremeHeader>(header) ? "AMSv1" : nullptr;
}

int AmsExtremeLoader::read(ByteReader& in, Module& module) const {
    ExtremeHeader h;
    if (!h.read(in)) return kErrNotFormat;
    // Only version 1.30 is read.
    if (h.version != 0x0130) return kErrNotFormat;
    if (h.patternCount > kTableSize) return kErrNotFormat;
    std::memcpy(module.signature, h.signature, sizeof(h.signature));
    module.formatVersion = h.version;
    module.mainVolume = 255;
    setText(module.trackerName, sizeof(module.trackerName), "Extreme Tracker");
    module.defaultBpm = 125;
    module.defaultSpeed = 6;
    module.channelCount = static_cast<std::uint16_t>((h.channelsAndColumns & 31) + 1);
    const int columns = h.channelsAndColumns >> 5;
    module.instrumentCount = h.sampleCount;
    module.patternCount = h.patternCount;

    // Instrument i owns sample s only when its header has data; s counts the samples taken.
    std::array<int, kTableSize> sampleOf{};
    int s = 0;
    for (int i = 0; i < h.sampleCount; ++i) {
        ExtremeSampleHeader sh;
        sh.read(in);
        sampleOf[i] = -1;
        if (sh.length == 0) continue;
        mapWholeInstrument(module.instruments[i], s);
        SampleRecord& sample = module.samples[s];
        sample.length = sh.length;
        sample.volume = scaleVolume127(sh.volume);
        sample.flags = SAMPLE_HAS_VOLUME;
        if (sh.flags & 0x01) sample.flags |= kPackedMark;
        if (sh.flags & 0x80) sample.type |= SAMPLE_16BIT;
        applyLoop(sample, sh.loopStart, sh.loopEnd, sh.loopEnd != 0 ? LOOP_FORWARD : LOOP_NONE);
        applyTuning(sample, sh.finetuneAndPanning, sh.baseFrequency, 0);
        sampleOf[i] = s++;
    }
    module.sampleCount = static_cast<std::uint16_t>(s);

    readAmsName(in, module.songTitle, sizeof(module.songTitle));
    for (int i = 0; i < h.sampleCount; ++i) {
        InstrumentRecord& instrument = module.instruments[i];
        readAmsName(in, instrument.name, sizeof(instrument.name));
        // The sample list shows the same name as its one instrument.
        if (sampleOf[i] >= 0)
            std::memcpy(module.samples[sampleOf[i]].name, instrument.name, sizeof(instrument.name));
    }
    for (int c = 0; c < module.channelCount; ++c) skipAmsName(in);
    for (int p = 0; p < h.patternCount; ++p) skipAmsName(in);
    readExtremeComment(in, module);
    readOrders(in, module, h.orderCount);

    for (int p = 0; p < h.patternCount; ++p) {
        const std::uint32_t size = in.u32le();
        ByteReader data = in.sub(size);
        PatternRecord& pattern = module.patterns[p];
        if (allocatePattern(pattern, kExtremeRows, module.channelCount, columns) != kOk) return kErrMemory;
        decodeAmsPattern(data, pattern, extremeNote);
    }
    std::uint64_t allowance = kUnpackedPerFileByte * in.size();
    for (int j = 0; j < module.sampleCount; ++j)
        if (int result = readSampleBody(in, module, j, allowance); result != kOk) return result;

    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

const char* AmsVelvetLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<VelvetHeader>(header) ? "AMSv2" : nullptr;
}

int AmsVelvetLoader::read(ByteReader& in, Module& module) const {
    VelvetHeader h;
    if (!h.read(in)) return kErrNotFormat;
    std::memcpy(module.songTitle, h.title, sizeof(module.songTitle));
    if (h.version != 0x0201 && h.version != 0x0202) return kErrNotFormat;
    if (h.patternCount > kTableSize) return kErrNotFormat;
    std::memcpy(module.signature, h.signature, sizeof(h.signature));
    module.formatVersion = h.version;
    module.mainVolume = 255;
    setText(module.trackerName, sizeof(module.trackerName), "Velvet Studio");
    module.instrumentCount = h.instrumentCount;
    module.patternCount = h.patternCount;
    module.defaultBpm = h.tempo;
    module.defaultSpeed = h.speed;
    if (h.flags & 0x40) module.flags |= LinearFrequencies;

    std::array<VelvetSampleOwner, kTableSize> owners{};
    int next = 0;
    for (int i = 0; i < h.instrumentCount; ++i)
        if (int result = readVelvetInstrument(in, module, i, next, owners); result != kOk) return result;
    module.sampleCount = static_cast<std::uint16_t>(next);
    module.volumeEnvelopeCount = static_cast<std::uint16_t>(module.volumeEnvelopes.count);
    module.panningEnvelopeCount = static_cast<std::uint16_t>(module.panningEnvelopes.count);
    module.vibratoEnvelopeCount = static_cast<std::uint16_t>(module.vibratoEnvelopes.count);

    skipAmsName(in);
    for (std::size_t c = 0; c < kVelvetChannelNames; ++c) skipAmsName(in);
    readVelvetComment(in, module);
    readOrders(in, module, h.orderCount);
    if (int result = readVelvetPatterns(in, module); result != kOk) return result;

    std::uint64_t allowance = kUnpackedPerFileByte * in.size();
    for (int j = 0; j < module.sampleCount; ++j) {
        if (module.samples[j].flags & kShadowMark) continue;
        if (int result = readSampleBody(in, module, j, allowance); result != kOk) return result;
    }
    if (int result = copyShadowSamples(module, owners); result != kOk) return result;

    module.songFlags |= EnvelopeSpeeds;
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

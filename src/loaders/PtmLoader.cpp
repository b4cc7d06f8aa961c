// Loader for Polytracker (PTM) modules, version 2.03.
//
// File layout (little-endian; a parapointer counts 16-byte units from the start of the file):
//   0    header (608 bytes, below)
//   608  80-byte sample headers, one per sample
//   patterns at their parapointers; a pattern ends where the next one starts, the last one where the first
//   sample data begins
//   sample data at the offsets in the sample headers, delta-coded byte by byte (16-bit words too)
//
// Packed pattern entries, as in Screamtracker 3 but with the fields in another order: a byte b; 0 ends the
// row; otherwise the channel is b & 31, followed by note and instrument bytes when b & 0x20, effect and
// operand bytes when b & 0x40 and a volume byte when b & 0x80. Notes are 1..120, 254 releases the key.
#include "loaders/PtmLoader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::uint16_t kVersion = 0x0203;
constexpr std::size_t kSampleHeaderSize = 80;
constexpr std::size_t kParagraph = 16;
constexpr int kPointerSlots = 128;
constexpr int kGridRows = 64;
constexpr int kGridChannels = 32;
constexpr std::uint8_t kPtmKeyOff = 254;
constexpr std::uint8_t kNoVolume = 255;

struct PtmHeader {
    char title[28] = {};                                     //   0  song name
    std::uint8_t titleEnd = 0;                               //  28  end-of-text marker
    std::uint16_t version = 0;                               //  29  0x0203
    std::uint8_t unused = 0;                                 //  31
    std::uint16_t orderCount = 0;                            //  32  orders in use
    std::uint16_t sampleCount = 0;                           //  34  sample headers, one instrument each
    std::uint16_t patternCount = 0;                          //  36  patterns
    std::uint16_t channelCount = 0;                          //  38  channels
    std::uint8_t unused2[4] = {};                            //  40
    char signature[4] = {};                                  //  44  "PTMF"
    std::uint8_t unused3[16] = {};                           //  48
    std::uint8_t channelSettings[32] = {};                   //  64  not used
    std::uint8_t orders[256] = {};                           //  96  order list
    std::array<std::uint16_t, kPointerSlots> patternAt = {}; // 352  pattern parapointers

    // False without the "PTMF" signature.
    bool read(ByteReader& in) {
        in.text(title, sizeof(title));
        titleEnd = in.u8();
        version = in.u16le();
        unused = in.u8();
        orderCount = in.u16le();
        sampleCount = in.u16le();
        patternCount = in.u16le();
        channelCount = in.u16le();
        in.bytes(unused2, sizeof(unused2));
        in.text(signature, sizeof(signature));
        if (std::memcmp(signature, "PTMF", 4) != 0) return false;
        in.bytes(unused3, sizeof(unused3));
        in.bytes(channelSettings, sizeof(channelSettings));
        in.bytes(orders, sizeof(orders));
        for (std::uint16_t& pointer : patternAt) pointer = in.u16le();
        return true;
    }
};

struct PtmSampleHeader {
    std::uint8_t flags = 0;        //  0  bits 0-1 kind (0 none), 2 loop, 3 ping-pong, 4 16-bit
    char fileName[12] = {};        //  1  the sample's name
    std::uint8_t volume = 0;       // 13  0..64
    std::uint16_t frequency = 0;   // 14  middle-C rate
    std::uint8_t unused[2] = {};   // 16
    std::uint32_t dataOffset = 0;  // 18  file position of the data
    std::uint32_t length = 0;      // 22  in bytes
    std::uint32_t loopStart = 0;   // 26  in bytes
    std::uint32_t loopEnd = 0;     // 30  in bytes
    std::uint8_t unused2[14] = {}; // 34
    char name[28] = {};            // 48  the instrument's name
    char tag[4] = {};              // 76  not checked

    void read(ByteReader& in) {
        flags = in.u8();
        in.text(fileName, sizeof(fileName));
        volume = in.u8();
        frequency = in.u16le();
        in.bytes(unused, sizeof(unused));
        dataOffset = in.u32le();
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        in.bytes(unused2, sizeof(unused2));
        in.text(name, sizeof(name));
        in.text(tag, sizeof(tag));
    }
};

constexpr std::uint8_t kKindMask = 0x03;
constexpr std::uint8_t kLoop = 0x04;
constexpr std::uint8_t kPingPong = 0x08;
constexpr std::uint8_t kSixteenBit = 0x10;

struct GridEntry {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = kNoVolume;
    std::uint8_t effect = 0;
    std::uint8_t operand = 0;
};
using Grid = std::array<std::array<GridEntry, kGridChannels>, kGridRows>;

// Sample headers into instruments and samples; returns the taken samples' data offsets.
std::array<std::uint32_t, kTableSize> readSamples(ByteReader& in, Module& m, std::uint32_t& firstDataOffset) {
    std::array<std::uint32_t, kTableSize> dataOffsets{};
    firstDataOffset = 0;
    int taken = 0;
    for (int i = 0; i < m.instrumentCount; ++i) {
        ByteReader field = in.sub(kSampleHeaderSize);
        PtmSampleHeader h;
        h.read(field);
        if (firstDataOffset == 0) firstDataOffset = h.dataOffset;

        // A record that is not taken is overwritten by the next header.
        SampleRecord& sample = m.samples[taken];
        sample = SampleRecord{};
        copyTrimmed(sample.name, h.fileName, sizeof(h.fileName), false);
        sample.volume = scaleVolume64(h.volume);
        const NoteAndFinetune tuning = frequencyToNote(h.frequency);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        sample.length = h.length;
        sample.loopStart = h.loopStart;
        const bool sixteenBit = (h.flags & kSixteenBit) != 0;
        const std::int64_t loopLength = std::int64_t{h.loopEnd} - h.loopStart - (sixteenBit ? 2 : 1);
        sample.loopLength = loopLength > 0 ? static_cast<std::uint32_t>(loopLength) : 0;
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.panning = 128;
        copyTrimmed(m.instruments[i].name, h.name, sizeof(h.name), false);
        if (h.flags & kLoop) sample.type = (h.flags & kPingPong) ? LOOP_PINGPONG : LOOP_FORWARD;
        if (sixteenBit) {
            sample.type |= SAMPLE_16BIT;
            sample.length /= 2;
            sample.loopStart /= 2;
            sample.loopLength /= 2;
        }
        sanitizeLoop(sample);
        if ((h.flags & kKindMask) == 0 || sample.length == 0) continue;
        dataOffsets[taken] = h.dataOffset;
        mapWholeInstrument(m.instruments[i], taken);
        ++taken;
    }
    if (taken < kTableSize) m.samples[taken] = SampleRecord{};
    m.sampleCount = static_cast<std::uint16_t>(taken);
    return dataOffsets;
}

// Unpacks one pattern's entries into the grid; returns the highest channel seen.
int unpackPattern(ByteReader packed, bool endKnown, Grid& grid) {
    int highest = 1;
    int row = 0;
    while (!packed.atEnd()) {
        // Without a known end the pattern runs to the end of the file; nothing past its rows is kept.
        if (!endKnown && row >= kGridRows) break;
        const std::uint8_t b = packed.u8();
        if (b == 0) {
            ++row;
            continue;
        }
        GridEntry entry;
        const int channel = b & 31;
        if (row < kGridRows) entry = grid[row][channel];
        if (b & 0x20) {
            entry.note = packed.u8();
            entry.instrument = packed.u8();
        }
        if (b & 0x40) {
            entry.effect = packed.u8();
            entry.operand = packed.u8();
        }
        if (b & 0x80) entry.volume = packed.u8();
        if (row < kGridRows) grid[row][channel] = entry;
        highest = std::max(highest, channel);
    }
    return highest;
}

std::uint8_t convertNote(std::uint8_t note) {
    if (note == kPtmKeyOff) return NoteKeyOff;
    // Anything else outside the note range plays nothing.
    return note <= NoteMax ? note : NoteNone;
}

int buildPattern(const Grid& grid, int channels, PatternRecord& pattern) {
    pattern = PatternRecord{};
    pattern.rows = kGridRows;
    pattern.effectSlots = 2;
    pattern.channels = static_cast<std::uint8_t>(channels);
    if (channels == 0) return kOk;
    if (!pattern.allocateCells()) return kErrMemory;
    for (int row = 0; row < kGridRows; ++row) {
        for (int channel = 0; channel < channels; ++channel) {
            const GridEntry& e = grid[row][channel];
            CellRef cell = pattern.cell(row, channel);
            cell.note(convertNote(e.note));
            cell.instrument(e.instrument);
            if (e.volume <= 64) cell.effect(0, {SetVolume, scaleVolume64(e.volume)});
            cell.effect(1, translatePtmEffect(e.effect, e.operand));
        }
    }
    return kOk;
}

// Pattern k runs from its parapointer to the next one; the slot after the last pattern holds where the
// sample data begin.
int readPatterns(const ByteReader& in, Module& m, const std::array<std::uint32_t, kPointerSlots + 1>& at) {
    for (int k = 0; k < m.patternCount; ++k) {
        Grid grid{};
        int channels = 1;
        if (at[k] != 0) {
            const std::size_t start = std::size_t{at[k]} * kParagraph;
            const std::size_t end = std::size_t{at[k + 1]} * kParagraph;
            // An end at or before the start is unknown: the pattern then runs to the end of the file.
            const bool endKnown = end > start;
            ByteReader packed = endKnown ? in.at(start, end - start) : in.from(start);
            channels = std::min<int>(unpackPattern(packed, endKnown, grid) + 1, m.channelCount);
        }
        if (const int result = buildPattern(grid, channels, m.patterns[k]); result != kOk) return result;
    }
    return kOk;
}

} // namespace

CellEffect translatePtmEffect(std::uint8_t effect, std::uint8_t operand) {
    const auto x = static_cast<std::uint8_t>(operand >> 4);
    const auto y = static_cast<std::uint8_t>(operand & 0x0F);
    switch (effect) {
    case 0: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
    case 1: return {PortaUpCombo, operand};
    case 2: return {PortaDownCombo, operand};
    case 3: return {TonePorta, operand};
    case 4: return {Vibrato, operand};
    case 5: return {TonePortaVolSlide, operand};
    case 6: return {VibratoVolSlide, operand};
    case 7: return {Tremolo, operand};
    case 9: return {SampleOffset, operand};
    case 10: return {VolSlideCombo, operand};
    case 11: return {PositionJump, operand};
    case 12: return {SetVolume, scaleVolume64(operand)};
    case 13: return {PatternBreak, operand};
    case 14:
        if (x == 0x8) return {SetPanning, static_cast<std::uint8_t>(y * 16)};
        return {static_cast<std::uint8_t>(AmigaFilter + x), y};
    case 15: return {SetSpeedOrBpm, operand};
    case 16: return {SetGlobalVolume, scaleVolume64(operand)};
    case 17: return {MultiRetrig, operand};
    case 18: return {FineVibrato, operand};
    default: return {};
    }
}

const char* PtmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<PtmHeader>(header) ? "PTM" : nullptr;
}

int PtmLoader::read(ByteReader& in, Module& m) const {
    PtmHeader h;
    if (!h.read(in)) return kErrNotFormat;
    // Only version 2.03 is read.
    if (h.version != kVersion) return kErrNotFormat;
    // Each pattern needs a parapointer slot and each sample header a record.
    if (h.patternCount > kPointerSlots || h.sampleCount > kTableSize) return kErrNotFormat;
    std::memcpy(m.songTitle, h.title, sizeof(h.title));
    m.titleEnd = h.titleEnd;
    std::memcpy(m.signature, h.signature, sizeof(h.signature));
    m.orderCount = std::min<std::uint16_t>(h.orderCount, kTableSize);
    std::memcpy(m.orders, h.orders, m.orderCount);
    m.instrumentCount = h.sampleCount;
    m.patternCount = h.patternCount;
    m.channelCount = std::min<std::uint16_t>(h.channelCount, kGridChannels);
    m.mainVolume = 255;
    m.defaultSpeed = 6;
    m.defaultBpm = 125;

    std::uint32_t firstDataOffset = 0;
    const std::array<std::uint32_t, kTableSize> dataOffsets = readSamples(in, m, firstDataOffset);

    std::array<std::uint32_t, kPointerSlots + 1> patternAt{};
    std::copy(h.patternAt.begin(), h.patternAt.end(), patternAt.begin());
    patternAt[m.patternCount] = firstDataOffset / kParagraph;
    if (const int result = readPatterns(in, m, patternAt); result != kOk) return result;

    for (int s = 0; s < m.sampleCount; ++s) {
        if (dataOffsets[s] == 0) continue;
        ByteReader data = in.from(dataOffsets[s]);
        const unsigned flags = m.samples[s].is16Bit() ? (Decode16Bit | DecodeByteDelta) : DecodeDelta;
        if (const int result = readSample(data, m, s, flags); result != kOk) return result;
    }

    std::strncpy(m.trackerName, "Polytracker", sizeof(m.trackerName) - 1);
    m.setDefaultPanning();
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

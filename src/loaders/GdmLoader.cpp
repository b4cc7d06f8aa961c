// Loader for General Digimusic (GDM) modules.
//
// Little-endian throughout. The header gives absolute offsets of the order list, the patterns, the sample
// headers and the sample data. Patterns are packed rows of 64 whose cells carry up to four effects; each
// pattern keeps as many effect columns as its highest used slot needs.
#include "loaders/GdmLoader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::string_view kSignature{"GDM\xFE", 4};
constexpr int kRows = 64;
constexpr int kPanningEntries = 32;
constexpr std::uint8_t kUnusedChannel = 255;
constexpr std::size_t kSampleHeaderSize = 62;
constexpr std::uint32_t kShortestSample = 2; // lengths up to this hold no sample
constexpr std::uint32_t kShortestLoop = 2;   // loops up to this long do not loop
constexpr std::uint8_t kLoopFlag = 0x01;

struct GdmHeader {
    // 0  "GDM" 0xFE, checked by read
    char title[32] = {};                  // 4    song title
    char musician[32] = {};               // 36   not used
    std::uint8_t reserved[13] = {};       // 68   not used
    std::uint8_t panning[32] = {};        // 81   per channel; 255 marks a channel not in use
    std::uint8_t masterVolume = 0;        // 113  0..64
    std::uint8_t tempo = 0;               // 114  ticks per row
    std::uint8_t bpm = 0;                 // 115
    std::uint16_t sourceFormat = 0;       // 116  not used
    std::uint32_t orderOffset = 0;        // 118
    std::uint8_t lastOrder = 0;           // 122
    std::uint32_t patternOffset = 0;      // 123
    std::uint8_t lastPattern = 0;         // 127
    std::uint32_t sampleHeaderOffset = 0; // 128
    std::uint32_t sampleDataOffset = 0;   // 132
    std::uint8_t lastSample = 0;          // 136

    // Reads the header in file order; false when the signature is wrong or the file ends inside the header.
    bool read(ByteReader& in) {
        if (!in.expect(kSignature)) return false;
        in.text(title, sizeof title);
        in.text(musician, sizeof musician);
        in.bytes(reserved, sizeof reserved);
        in.bytes(panning, sizeof panning);
        masterVolume = in.u8();
        tempo = in.u8();
        bpm = in.u8();
        sourceFormat = in.u16le();
        orderOffset = in.u32le();
        lastOrder = in.u8();
        patternOffset = in.u32le();
        lastPattern = in.u8();
        sampleHeaderOffset = in.u32le();
        sampleDataOffset = in.u32le();
        lastSample = in.u8();
        return !in.overrun();
    }

    // Channel 0 always plays; the song ends before the first later channel marked unused.
    [[nodiscard]] int channelCount() const {
        for (int i = 1; i < kPanningEntries; ++i)
            if (panning[i] == kUnusedChannel) return i;
        return kPanningEntries;
    }
};

struct GdmSampleHeader {
    char name[32] = {};              // 0   instrument name
    char fileName[13] = {};          // 32  sample file name
    std::uint32_t length = 0;        // 45  bytes of 8-bit data
    std::uint32_t loopStart = 0;     // 49
    std::uint32_t loopEnd = 0;       // 53  loop length = loop end - 1 - loop start
    std::uint8_t flags = 0;          // 57  bit 0: the sample loops
    std::uint16_t baseFrequency = 0; // 58  rate of the base note
    std::uint8_t volume = 0;         // 60  0..64
    std::uint8_t panning = 0;        // 61  not used

    void read(ByteReader& in) {
        in.text(name, sizeof name);
        in.text(fileName, sizeof fileName);
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        flags = in.u8();
        baseFrequency = in.u16le();
        volume = in.u8();
        panning = in.u8();
    }
};

CellEffect translateGdmEffect(std::uint8_t effect, std::uint8_t operand) {
    switch (effect) {
    case 0: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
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
    case 13: return {effect, operand};
    case 12: return {SetVolume, scaleVolume64(operand)};
    case 14:
        return {static_cast<std::uint8_t>(AmigaFilter + (operand >> 4)),
                static_cast<std::uint8_t>(operand & 0x0F)};
    case 15: return {SetSpeed, operand};
    case 16: return {Arpeggio, operand};
    case 18: return {Retrigger, operand};
    case 19: return {SetGlobalVolume, scaleVolume64(operand)};
    case 20: return {FineVibrato, operand};
    case 31: return {SetBpm, operand};
    default: return {};
    }
}

// Bit 7 is ignored; bits 4-6 are the octave and bits 0-3 the semitone.
std::uint8_t gdmNote(std::uint8_t value) {
    return static_cast<std::uint8_t>((value & 0x0F) + 12 * ((value >> 4) & 0x07));
}

struct GridCell {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::array<CellEffect, kMaxEffectSlots> effects{};
};

// Decodes one pattern's packed rows into a 64-row grid; returns the highest effect slot used, or -1.
int decodeRows(ByteReader& packed, int channels, std::vector<GridCell>& grid) {
    int highestSlot = -1;
    int row = 0;
    while (row < kRows && !packed.atEnd()) {
        const std::uint8_t what = packed.u8();
        if (what == 0) {
            ++row;
            continue;
        }
        GridCell cell;
        int cellHighest = -1;
        if (what & 0x20) {
            cell.note = gdmNote(packed.u8());
            cell.instrument = packed.u8();
        }
        if (what & 0x40) {
            // Past the end of the data the descriptor reads 0, which announces no further entry.
            std::uint8_t descriptor = 0;
            do {
                descriptor = packed.u8();
                const std::uint8_t operand = packed.u8();
                const int slot = descriptor >> 6;
                cell.effects[slot] = translateGdmEffect(descriptor & 31, operand);
                cellHighest = std::max(cellHighest, slot);
            } while (descriptor & 0x20);
        }
        // An entry cut off by the end of the data is not kept.
        if (packed.overrun()) break;
        // The grid holds only the song's channels; entries for others are dropped.
        const int channel = what & 31;
        if (channel >= channels) continue;
        grid[static_cast<std::size_t>(row) * channels + channel] = cell;
        highestSlot = std::max(highestSlot, cellHighest);
    }
    return highestSlot;
}

// Reads one pattern block (a length that counts itself, then packed rows) into the pattern.
int readPattern(ByteReader& in, int channels, PatternRecord& pattern) {
    const std::uint16_t length = in.u16le();
    std::vector<GridCell> grid(static_cast<std::size_t>(kRows) * channels);
    int highestSlot = kMaxEffectSlots - 1; // a pattern stored without data keeps all four columns
    if (length > 2) {
        ByteReader packed = in.sub(length - 2u);
        highestSlot = decodeRows(packed, channels, grid);
    }
    pattern.rows = kRows;
    pattern.channels = static_cast<std::uint8_t>(channels);
    pattern.effectSlots = static_cast<std::uint8_t>(highestSlot + 1);
    if (!pattern.allocateCells()) return kErrMemory;
    for (int row = 0; row < kRows; ++row) {
        for (int channel = 0; channel < channels; ++channel) {
            const GridCell& from = grid[static_cast<std::size_t>(row) * channels + channel];
            CellRef cell = pattern.cell(row, channel);
            cell.note(from.note);
            cell.instrument(from.instrument);
            for (int slot = 0; slot < kMaxEffectSlots; ++slot) cell.effect(slot, from.effects[slot]);
        }
    }
    return kOk;
}

// Reads the sample headers; every header with data becomes the next sample and its instrument's only one.
void readSampleHeaders(ByteReader& in, int instrumentCount, Module& m) {
    int taken = 0;
    for (int i = 0; i < instrumentCount; ++i) {
        ByteReader block = in.sub(kSampleHeaderSize);
        GdmSampleHeader h;
        h.read(block);
        // Songs write their messages into the names of slots that hold no sample.
        copyTrimmed(m.instruments[i].name, h.name, 30, false);
        if (h.length <= kShortestSample) continue;

        SampleRecord& s = m.samples[taken];
        copyTrimmed(s.name, h.fileName, 12, false);
        s.flags = SAMPLE_HAS_VOLUME;
        s.panning = 128;
        s.length = h.length;
        s.loopStart = h.loopStart;
        const std::int64_t loopLength = static_cast<std::int64_t>(h.loopEnd) - 1 - h.loopStart;
        s.loopLength = loopLength > 0 ? static_cast<std::uint32_t>(loopLength) : 0;
        const NoteAndFinetune tuning = frequencyToNote(h.baseFrequency);
        s.finetune = tuning.finetune;
        s.relativeNote = tuning.relativeNote;
        s.volume = scaleVolume64(h.volume);
        // Samples meant to play once still carry loop points; only the flag makes them loop.
        if ((h.flags & kLoopFlag) != 0 && s.loopLength > kShortestLoop) s.type = LOOP_FORWARD;
        mapWholeInstrument(m.instruments[i], taken);
        ++taken;
    }
    m.sampleCount = static_cast<std::uint16_t>(taken);
}

} // namespace

const char* GdmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<GdmHeader>(header) ? "GDM" : nullptr;
}

int GdmLoader::read(ByteReader& in, Module& m) const {
    GdmHeader h;
    if (!h.read(in)) return kErrNotFormat;

    std::memcpy(m.signature, "GDM", 3);
    std::memcpy(m.songTitle, h.title, sizeof m.songTitle);
    const int orderCount = h.lastOrder + 1;
    m.patternCount = static_cast<std::uint16_t>(h.lastPattern + 1);
    m.instrumentCount = static_cast<std::uint16_t>(h.lastSample + 1);
    m.defaultBpm = h.bpm;
    m.defaultSpeed = h.tempo;
    m.mainVolume = scaleVolume64(h.masterVolume);

    ByteReader orders = in.from(h.orderOffset);
    readOrderList(orders, m, static_cast<std::size_t>(orderCount), static_cast<std::size_t>(orderCount));

    const int channels = h.channelCount();
    m.channelCount = static_cast<std::uint16_t>(channels);

    ByteReader headers = in.from(h.sampleHeaderOffset);
    readSampleHeaders(headers, m.instrumentCount, m);

    ByteReader patterns = in.from(h.patternOffset);
    for (int p = 0; p < m.patternCount; ++p)
        if (int result = readPattern(patterns, channels, m.patterns[p]); result != kOk) return result;

    // Unsigned 8-bit data, one sample after another.
    ByteReader data = in.from(h.sampleDataOffset);
    for (int s = 0; s < m.sampleCount; ++s)
        if (int result = readSample(data, m, s, DecodeSign); result != kOk) return result;

    std::strncpy(m.trackerName, "General Digimusic", sizeof m.trackerName - 1);
    m.setDefaultPanning();
    m.fixLoops(true);
    return kOk;
}

} // namespace tarnwick

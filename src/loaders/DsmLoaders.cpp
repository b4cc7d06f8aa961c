// Loaders for Digisound Interface Kit modules (paragraph and RIFF layouts) and Dynamic Studio modules.
//
// Digisound Interface Kit, paragraph layout, little-endian. Blocks are found through paragraph numbers
// (byte position = paragraph x 16):
//   header                 176 bytes (DikHeader)
//   instrument paragraphs  u16 per instrument, 0 = none
//   pattern paragraphs     u16 per pattern, 0 = none
//   instrument block       47 bytes (DikInstrument); its sample's signed 8-bit frames at their own paragraph
//   pattern block          u16 size counting itself, then packed rows (decodePackedRows) whose control
//                          bytes are stored XORed with (3 + their offset in the packed data)
//
// Digisound Interface Kit, RIFF layout: "RIFF", u32 length, "DSMF", then chunks (4-byte id, u32 length,
// no padding):
//   SONG  the song header (DsmfSong)
//   INST  one per instrument in order: a 64-byte header (DsmfInstrument), then its 8-bit frames
//   PATT  one per pattern in order: u16 size counting itself, then packed rows with plain control bytes
//
// Dynamic Studio, little-endian, read front to back:
//   header (DynamicHeader), 64 bytes
//   channel pannings       u8 per channel, 0..15
//   order list             u8 per order
//   pattern table          8 bytes per pattern and channel, unused
//   instrument headers     32 bytes each (DynamicInstrument)
//   patterns               64 rows x channels x 4 bytes: instrument, note, effect, operand
//   sample data            per taken sample: signed 8-bit frames, or 16-bit frames low byte first
#include "loaders/DsmLoaders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/ByteReader.h"
#include "core/ChunkWalker.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::string_view kDikSignature("DSM\x10", 4);
constexpr std::uint32_t kDikInstrumentMarker = 0x10495344; // "DSI" 0x10
constexpr std::string_view kDynamicSignature("DSm\x1A\x20", 5);

constexpr int kRows = 64;
constexpr int kPackedChannels = 16; // the channel number is the low nibble of a control byte
constexpr std::uint8_t kNoVolume = 255;
constexpr int kDikNoteShift = 24;

template <std::size_t N> void setText(char (&destination)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(destination, text.data(), n);
    destination[n] = 0;
}

// A note value on the internal scale, or no note when it lies past the top of the scale.
std::uint8_t noteOrNone(unsigned note) {
    return note <= NoteMax ? static_cast<std::uint8_t>(note) : NoteNone;
}

// ---------------------------------------------------------------------------------------------------------
// Digisound Interface Kit

enum class DikLayout { Paragraphs, Riff };

struct DikHeader {                    // paragraph layout, 176 bytes
    char title[28] = {};              //   4  song title
                                      //  32  u32, u8 unused
    std::uint8_t channelCount = 0;    //  37
    std::uint8_t orderCount = 0;      //  38
    std::uint8_t instrumentCount = 0; //  39
    std::uint8_t patternCount = 0;    //  40
    std::uint8_t speed = 0;           //  41
    std::uint8_t tempo = 0;           //  42
    std::uint8_t globalVolume = 0;    //  43  0..64
                                      //  44  u32 unused
                                      //  48  128-byte order list, read by the loader

    bool read(ByteReader& in) {
        if (!in.expect(kDikSignature)) return false; // 0
        in.text(title, sizeof title);
        in.skip(5);
        channelCount = in.u8();
        orderCount = in.u8();
        instrumentCount = in.u8();
        patternCount = in.u8();
        speed = in.u8();
        tempo = in.u8();
        globalVolume = in.u8();
        in.skip(4);
        return true;
    }
};

struct DikInstrument {           // paragraph layout, 47 bytes at the instrument's paragraph
    std::uint32_t marker = 0;    //  0  "DSI" 0x10
    char name[30] = {};          //  4
                                 // 34  u8 unused
    std::uint8_t dataHigh = 0;   // 35  sample data paragraph, high byte
    std::uint16_t dataLow = 0;   // 36  sample data paragraph, low word
    std::uint16_t length = 0;    // 38  bytes (8-bit frames)
    std::uint16_t loopStart = 0; // 40
    std::uint16_t loopEnd = 0;   // 42
    std::uint16_t rate = 0;      // 44  playback rate of the base note
    std::uint8_t volume = 0;     // 46  0..64

    bool read(ByteReader& in) {
        marker = in.u32le();
        if (marker != kDikInstrumentMarker) return false;
        in.text(name, sizeof name);
        in.skip(1);
        dataHigh = in.u8();
        dataLow = in.u16le();
        length = in.u16le();
        loopStart = in.u16le();
        loopEnd = in.u16le();
        rate = in.u16le();
        volume = in.u8();
        return true;
    }
    [[nodiscard]] std::size_t dataPosition() const {
        return ((static_cast<std::size_t>(dataHigh) << 16) | dataLow) * 16;
    }
};

struct DsmfHeader {               // RIFF layout, 12 bytes
                                  //  0  "RIFF"
    std::uint32_t riffLength = 0; //  4  bytes after this field
                                  //  8  "DSMF", then the chunks

    bool read(ByteReader& in) {
        if (!in.expect("RIFF")) return false;
        riffLength = in.u32le();
        return in.expect("DSMF");
    }
};

struct DsmfSong {                      // RIFF layout, SONG chunk, 192 bytes
    char title[28] = {};               //   0  song title
                                       //  28  u16 version, u16 flags, u32 unused
    std::uint16_t orderCount = 0;      //  36
    std::uint16_t instrumentCount = 0; //  38
    std::uint16_t patternCount = 0;    //  40
    std::uint16_t channelCount = 0;    //  42
    std::uint8_t globalVolume = 0;     //  44  0..64
                                       //  45  u8 master volume, unused
    std::uint8_t speed = 0;            //  46
    std::uint8_t tempo = 0;            //  47
    std::uint8_t panning[16] = {};     //  48  per channel, 0 left .. 0x80 right
                                       //  64  128-byte order list, read by the loader

    void read(ByteReader& in) {
        in.text(title, sizeof title);
        in.skip(8);
        orderCount = in.u16le();
        instrumentCount = in.u16le();
        patternCount = in.u16le();
        channelCount = in.u16le();
        globalVolume = in.u8();
        in.skip(1);
        speed = in.u8();
        tempo = in.u8();
        in.bytes(panning, sizeof panning);
    }
};

struct DsmfInstrument {          // RIFF layout, INST chunk header, 64 bytes; the frames follow
    char fileName[13] = {};      //  0
    std::uint16_t flags = 0;     // 13  bit 0 loop, bit 1 signed data (else unsigned)
    std::uint8_t volume = 0;     // 15  0..64
    std::uint32_t length = 0;    // 16  frames
    std::uint32_t loopStart = 0; // 20
    std::uint32_t loopEnd = 0;   // 24
                                 // 28  u32 load address, unused
    std::uint16_t rate = 0;      // 32  playback rate of the base note
                                 // 34  u16 period, unused
    char name[28] = {};          // 36

    void read(ByteReader& in) {
        in.text(fileName, sizeof fileName);
        flags = in.u16le();
        volume = in.u8();
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        in.skip(4);
        rate = in.u16le();
        in.skip(2);
        in.text(name, sizeof name);
    }
};
constexpr unsigned kDsmfLoop = 0x01;
constexpr unsigned kDsmfSigned = 0x02;

// The sample fields both layouts share: name, default volume, centre panning, loop and base rate.
void setDikSample(SampleRecord& sample, const char* name, std::size_t nameBytes, std::uint32_t length,
                  std::uint32_t loopStart, std::uint32_t loopEnd, bool loops, unsigned rate,
                  unsigned volume) {
    copyTrimmed(sample.name, name, nameBytes, false);
    sample.flags = SAMPLE_HAS_VOLUME;
    sample.panning = 128;
    sample.length = length;
    sample.loopStart = loopStart;
    sample.loopLength = loopEnd > loopStart ? loopEnd - loopStart : 0;
    sample.type = loops && sample.loopLength > 0 ? LOOP_FORWARD : LOOP_NONE;
    const NoteAndFinetune tuning = frequencyToNote(rate);
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
    sample.volume = scaleVolume64(volume);
}

struct PackedEntry {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = kNoVolume;
    std::uint8_t effect = 0;
    std::uint8_t operand = 0;
};
using PackedGrid = std::array<std::array<PackedEntry, kPackedChannels>, kRows>;

// Packed rows: control bytes, each followed by the bytes it announces. Control 0 ends the row; otherwise
// the low nibble is the channel and bits 0x80, 0x40, 0x20, 0x10 announce, in this order, a note, an
// instrument, a volume and an effect with its operand. Fills the grid and returns the highest channel met
// (at least 1). Rows past the last are ignored.
int decodePackedRows(ByteReader packed, bool maskedControls, PackedGrid& grid) {
    int row = 0;
    int highest = 1;
    while (row < kRows && !packed.atEnd()) {
        const std::size_t offset = packed.tell();
        std::uint8_t control = packed.u8();
        if (maskedControls) control = static_cast<std::uint8_t>(control ^ (3 + offset));
        if (control == 0) {
            ++row;
            continue;
        }
        const int channel = control & 0x0F;
        highest = std::max(highest, channel);
        PackedEntry& entry = grid[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)];
        if (control & 0x80) entry.note = packed.u8();
        if (control & 0x40) entry.instrument = packed.u8();
        if (control & 0x20) entry.volume = packed.u8();
        if (control & 0x10) {
            entry.effect = packed.u8();
            entry.operand = packed.u8();
        }
    }
    return highest;
}

// RIFF pannings run from 0 (left) to 0x80 (right).
std::uint8_t dsmfPanning(unsigned value) {
    return static_cast<std::uint8_t>(std::min(value * 2, 255u));
}

CellEffect translateDikEffect(std::uint8_t effect, std::uint8_t operand, DikLayout layout) {
    switch (effect) {
    case 0x0: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
    case 0x5:
        if (operand == 0) return {TonePorta, 0};
        break;
    case 0x6:
        if (operand == 0) return {Vibrato, 0};
        break;
    case 0x8:
        if (layout == DikLayout::Riff) return {SetPanning, dsmfPanning(operand)};
        break;
    case 0xC: return {SetVolume, scaleVolume64(operand)};
    case 0xE:
        return {static_cast<std::uint8_t>(AmigaFilter + (operand >> 4)),
                static_cast<std::uint8_t>(operand & 0x0F)};
    default: break;
    }
    return {effect, operand};
}

// One 64-row pattern of `width` channels from the grid: volume in slot 0, the effect in slot 1.
int buildDikPattern(PatternRecord& pattern, const PackedGrid& grid, int width, DikLayout layout) {
    pattern.rows = kRows;
    pattern.effectSlots = 2;
    pattern.channels = static_cast<std::uint8_t>(width);
    if (!pattern.allocateCells()) return kErrMemory;
    const unsigned noteShift = layout == DikLayout::Paragraphs ? kDikNoteShift : 0;
    for (int row = 0; row < kRows; ++row) {
        for (int channel = 0; channel < width; ++channel) {
            const PackedEntry& entry = grid[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)];
            CellRef cell = pattern.cell(row, channel);
            cell.note(entry.note ? noteOrNone(entry.note + noteShift) : NoteNone);
            cell.instrument(entry.instrument);
            if (entry.volume <= 64) cell.effect(0, {SetVolume, scaleVolume64(entry.volume)});
            cell.effect(1, translateDikEffect(entry.effect, entry.operand, layout));
        }
    }
    return kOk;
}

// A pattern from its packed data (an empty reader for a pattern the file does not hold).
int readDikPattern(PatternRecord& pattern, ByteReader* block, int channelCount, DikLayout layout) {
    PackedGrid grid{};
    int width = 1;
    if (block) {
        const std::uint16_t size = block->u16le();
        // A size below its own two bytes announces no data.
        const int highest =
            decodePackedRows(block->sub(size >= 2 ? size - 2u : 0u), layout == DikLayout::Paragraphs, grid);
        width = std::min(highest + 1, channelCount);
    }
    return buildDikPattern(pattern, grid, width, layout);
}

void finishDikSong(Module& m) {
    setText(m.trackerName, "Digisound Interface Kit");
    m.fixLoops(false);
}

int readDikParagraphs(ByteReader& in, Module& m) {
    DikHeader h;
    if (!h.read(in)) return kErrNotFormat;
    if (h.channelCount == 0) return kErrNotFormat;
    std::memcpy(m.signature, "DSM", 3);
    std::memcpy(m.songTitle, h.title, sizeof h.title);
    m.channelCount = h.channelCount;
    m.instrumentCount = h.instrumentCount;
    m.patternCount = h.patternCount;
    m.defaultSpeed = h.speed;
    m.defaultBpm = h.tempo;
    m.mainVolume = scaleVolume64(h.globalVolume);
    readOrderList(in, m, 128, h.orderCount);

    std::vector<std::uint16_t> instrumentParagraphs(h.instrumentCount);
    for (std::uint16_t& paragraph : instrumentParagraphs) paragraph = in.u16le();
    std::vector<std::uint16_t> patternParagraphs(h.patternCount);
    for (std::uint16_t& paragraph : patternParagraphs) paragraph = in.u16le();

    std::vector<std::size_t> dataPositions;
    for (std::size_t i = 0; i < instrumentParagraphs.size(); ++i) {
        if (instrumentParagraphs[i] == 0) continue;
        ByteReader blockReader = in.at(instrumentParagraphs[i] * std::size_t{16}, 47);
        DikInstrument block;
        if (!block.read(blockReader)) continue;
        copyTrimmed(m.instruments[i].name, block.name, sizeof block.name, false);
        // An instrument without frames leaves its sample slot to the next one.
        if (block.length == 0) continue;
        const int s = static_cast<int>(dataPositions.size());
        setDikSample(m.samples[s], block.name, sizeof block.name, block.length, block.loopStart,
                     block.loopEnd, true, block.rate, block.volume);
        mapWholeInstrument(m.instruments[i], s);
        dataPositions.push_back(block.dataPosition());
    }
    m.sampleCount = static_cast<std::uint16_t>(dataPositions.size());

    for (std::size_t p = 0; p < patternParagraphs.size(); ++p) {
        ByteReader block = in.from(patternParagraphs[p] * std::size_t{16});
        const int result = readDikPattern(m.patterns[p], patternParagraphs[p] ? &block : nullptr,
                                          h.channelCount, DikLayout::Paragraphs);
        if (result != kOk) return result;
    }

    for (std::size_t s = 0; s < dataPositions.size(); ++s) {
        ByteReader data = in.from(dataPositions[s]);
        const int result = readSample(data, m, static_cast<int>(s), 0);
        if (result != kOk) return result;
    }
    m.setDefaultPanning();
    finishDikSong(m);
    return kOk;
}

int readDsmfInstrument(ByteReader& body, Module& m, int instrument) {
    DsmfInstrument h;
    h.read(body);
    copyTrimmed(m.instruments[instrument].name, h.name, sizeof h.name, false);
    if (h.length == 0) return kOk;
    const int s = m.sampleCount;
    setDikSample(m.samples[s], h.name, sizeof h.name, h.length, h.loopStart, h.loopEnd,
                 (h.flags & kDsmfLoop) != 0, h.rate, h.volume);
    mapWholeInstrument(m.instruments[instrument], s);
    m.sampleCount = static_cast<std::uint16_t>(s + 1);
    return readSample(body, m, s, (h.flags & kDsmfSigned) ? 0 : DecodeSign);
}

int readDsmf(ByteReader& in, Module& m) {
    DsmfHeader header;
    if (!header.read(in)) return kErrNotFormat;
    ChunkWalker walker(in.sub(header.riffLength >= 4 ? header.riffLength - 4u : 0u), ChunkLayout{});
    Chunk song;
    if (!walker.find("SONG", song)) return kErrNotFormat;
    DsmfSong h;
    h.read(song.body);
    if (h.channelCount == 0 || h.channelCount > kPackedChannels) return kErrNotFormat;
    if (h.instrumentCount > kTableSize || h.patternCount > kTableSize) return kErrNotFormat;
    std::memcpy(m.signature, "DSM", 3);
    std::memcpy(m.songTitle, h.title, sizeof h.title);
    m.channelCount = h.channelCount;
    m.instrumentCount = h.instrumentCount;
    m.patternCount = h.patternCount;
    m.defaultSpeed = h.speed;
    m.defaultBpm = h.tempo;
    m.mainVolume = scaleVolume64(h.globalVolume);
    for (int c = 0; c < h.channelCount; ++c) m.channelPanning[c] = dsmfPanning(h.panning[c]);
    readOrderList(song.body, m, 128, h.orderCount);

    // Instruments and patterns are numbered in the order of their chunks.
    Chunk chunk;
    int instruments = 0;
    int patterns = 0;
    while (walker.next(chunk)) {
        int result = kOk;
        if (chunk.is("INST") && instruments < h.instrumentCount) {
            result = readDsmfInstrument(chunk.body, m, instruments++);
        } else if (chunk.is("PATT") && patterns < h.patternCount) {
            result = readDikPattern(m.patterns[patterns++], &chunk.body, h.channelCount, DikLayout::Riff);
        }
        if (result != kOk) return result;
    }
    // Patterns the file does not hold stay empty.
    for (; patterns < h.patternCount; ++patterns) {
        const int result = readDikPattern(m.patterns[patterns], nullptr, h.channelCount, DikLayout::Riff);
        if (result != kOk) return result;
    }
    finishDikSong(m);
    return kOk;
}

// ---------------------------------------------------------------------------------------------------------
// Dynamic Studio

struct DynamicHeader {                // 64 bytes
                                      //  0  "DSm" 0x1A, 0x20 (version)
    char title[20] = {};              //  5  song title
                                      // 25  5 x u32 unused
    std::uint8_t channelCount = 0;    // 45
    std::uint8_t instrumentCount = 0; // 46
    std::uint8_t orderCount = 0;      // 47
                                      // 48  u8 unused
    std::uint8_t globalVolume = 0;    // 49  percent
                                      // 50  3 x u32, u16 unused

    bool read(ByteReader& in) {
        if (!in.expect(kDynamicSignature)) return false; // "DSm", 0x1A, version 0x20
        in.text(title, sizeof title);
        in.skip(20);
        channelCount = in.u8();
        instrumentCount = in.u8();
        orderCount = in.u8();
        in.skip(1);
        globalVolume = in.u8();
        in.skip(14);
        return true;
    }
};

struct DynamicInstrument {        // 32 bytes
    char name[22] = {};           //  0
    std::uint8_t type = 0;        // 22  0 none, 16 = 16-bit, other values 8-bit
    std::uint16_t length = 0;     // 23  frames
    std::uint8_t finetune = 0;    // 25  0..15, MOD finetune step
    std::uint8_t volume = 0;      // 26  0..64
    std::uint16_t loopStart = 0;  // 27
    std::uint16_t loopLength = 0; // 29
                                  // 31  u8 unused

    void read(ByteReader& in) {
        in.text(name, sizeof name);
        type = in.u8();
        length = in.u16le();
        finetune = in.u8();
        volume = in.u8();
        loopStart = in.u16le();
        loopLength = in.u16le();
        in.skip(1);
    }
};
constexpr std::uint8_t kDynamic16Bit = 16;

CellEffect translateDynamicEffect(std::uint8_t effect, std::uint8_t operand) {
    const auto x = static_cast<std::uint8_t>(operand >> 4);
    const auto y = static_cast<std::uint8_t>(operand & 0x0F);
    switch (effect) {
    case 0x00: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
    case 0x01:
    case 0x02:
    case 0x0A: return operand ? CellEffect{effect, operand} : CellEffect{};
    case 0x05: return operand ? CellEffect{TonePortaVolSlide, operand} : CellEffect{TonePorta, 0};
    case 0x06: return operand ? CellEffect{VibratoVolSlide, operand} : CellEffect{Vibrato, 0};
    case 0x03:
    case 0x04:
    case 0x07:
    case 0x09:
    case 0x0B:
    case 0x0D:
    case 0x0F: return {effect, operand};
    case 0x08:
        switch (x) {
        case 0: return {SetPanning, static_cast<std::uint8_t>(y * 17)};
        case 3: return {FinePortaUp, y};
        case 4: return {FinePortaDown, y};
        default: return {SetPanning, operand};
        }
    case 0x0C: return {SetVolume, scaleVolume64(operand)};
    case 0x0E: return {static_cast<std::uint8_t>(AmigaFilter + x), y};
    case 0x11: return operand ? CellEffect{PortaUp, operand} : CellEffect{};
    case 0x12: return operand ? CellEffect{PortaDown, operand} : CellEffect{};
    default: return {};
    }
}

int readDynamicPattern(ByteReader& in, PatternRecord& pattern, int channelCount) {
    ByteReader block = in.sub(static_cast<std::size_t>(channelCount) * kRows * 4);
    pattern.rows = kRows;
    pattern.effectSlots = 1;
    pattern.channels = static_cast<std::uint8_t>(channelCount);
    if (!pattern.allocateCells()) return kErrMemory;
    for (int row = 0; row < kRows; ++row) {
        for (int channel = 0; channel < channelCount; ++channel) {
            const std::uint8_t instrument = block.u8();
            const std::uint8_t note = block.u8();
            const std::uint8_t effect = block.u8();
            const std::uint8_t operand = block.u8();
            CellRef cell = pattern.cell(row, channel);
            cell.note(note ? noteOrNone(note / 2u + 24) : NoteNone);
            cell.instrument(instrument);
            cell.effect(0, translateDynamicEffect(effect, operand));
        }
    }
    return kOk;
}

} // namespace

const char* DsmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<DikHeader>(header) || probeAccepts<DsmfHeader>(header) ? "DSM" : nullptr;
}

int DsmLoader::read(ByteReader& in, Module& m) const {
    return in.peekIs("RIFF") ? readDsmf(in, m) : readDikParagraphs(in, m);
}

const char* DynamicDsmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<DynamicHeader>(header) ? "DSm" : nullptr;
}

int DynamicDsmLoader::read(ByteReader& in, Module& m) const {
    setText(m.trackerName, "Dynamic Studio");
    DynamicHeader h;
    if (!h.read(in)) return kErrNotFormat;
    if (h.channelCount == 0) return kErrNotFormat;
    std::memcpy(m.signature, "DSm", 3);
    std::memcpy(m.songTitle, h.title, sizeof h.title);
    m.channelCount = h.channelCount;
    m.instrumentCount = h.instrumentCount;
    m.defaultSpeed = 6;
    m.defaultBpm = 125;
    m.mainVolume = static_cast<std::uint16_t>(std::min<unsigned>(h.globalVolume, 100) * 255 / 100);
    for (int c = 0; c < h.channelCount; ++c) m.channelPanning[c] = static_cast<std::uint8_t>(in.u8() * 17);
    readOrderList(in, m, h.orderCount, h.orderCount);
    // The file holds every pattern up to the highest one the order list names.
    int highest = 0;
    for (int i = 0; i < m.orderCount; ++i) highest = std::max<int>(highest, m.orders[i]);
    m.patternCount = static_cast<std::uint16_t>(highest + 1);
    in.skip(static_cast<std::size_t>(m.patternCount) * h.channelCount * 8);

    int s = 0;
    for (int i = 0; i < h.instrumentCount; ++i) {
        DynamicInstrument d;
        d.read(in);
        copyTrimmed(m.instruments[i].name, d.name, sizeof d.name, false);
        if (d.length <= 2 || d.type == 0) continue;
        SampleRecord& sample = m.samples[s];
        copyTrimmed(sample.name, d.name, sizeof d.name, false);
        mapWholeInstrument(m.instruments[i], s);
        const NoteAndFinetune tuning = frequencyToNote(kModFinetuneRates[d.finetune & 0x0F]);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.length = d.length;
        sample.loopStart = d.loopStart;
        sample.loopLength = d.loopLength;
        sample.volume = scaleVolume64(d.volume);
        sample.type = d.loopLength > 2 ? LOOP_FORWARD : LOOP_NONE;
        if (d.type == kDynamic16Bit) sample.type |= SAMPLE_16BIT;
        ++s;
    }
    m.sampleCount = static_cast<std::uint16_t>(s);

    for (int p = 0; p < m.patternCount; ++p) {
        const int result = readDynamicPattern(in, m.patterns[p], h.channelCount);
        if (result != kOk) return result;
    }
    for (int i = 0; i < s; ++i) {
        const int result = readSample(in, m, i, m.samples[i].is16Bit() ? Decode16Bit : 0);
        if (result != kOk) return result;
    }
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

// Loaders for both generations of Epic Megagames MASI (PSM) modules.
//
// Older generation: a fixed header with offsets to the order list, the patterns and the sample headers
// (little-endian, offsets count bytes from the start of the file).
//   Header: see PsmOldHeader. Sample header, 64 bytes each: see PsmOldSampleHeader.
//   Pattern, one after another from the pattern offset: u16 size counting the 4-byte header, u8 rows, u8
//   channels, then size - 4 bytes of packed rows. Entry byte b: 0 ends the row; else channel b & 31, then
//   note and instrument when b & 0x80, volume when b & 0x40, effect and operand when b & 0x20.
//   Sample data: length bytes of delta-coded signed 8-bit data at each sample's data offset.
//
// Newer generation: "PSM " and a length, then chunks of a 4-byte tag, a u32 body length and the body; only
// "FILE" stands alone without a length. A "SONG" body opens with an 11-byte song header and holds the song's
// own chunks ("OPLH" order list with speed and BPM, "DATE", "PATT", "DSAM"). "PBOD" is one pattern, "DSMP"
// one instrument with its sample, "TITL" the title; a file may hold several songs, which are joined into
// one order list with a one-row tempo pattern in front of every song after the first.
//   Pattern body: 4 bytes, 4-byte pattern name, u16 rows, then rows of a u16 size counting itself and
//   entries of a flags byte and a channel byte, then note (0x80), instrument (0x40), volume (0x20) and an
//   effect with its operands (0x10).
//   Sample body: see PsmNewSampleHeader; delta-coded signed 8-bit data follow the 96-byte header.
#include "loaders/PsmLoaders.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/ByteReader.h"
#include "core/ChunkWalker.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kGridRows = 256;
constexpr int kGridChannels = 32;
constexpr std::uint8_t kEffectSlots = 3; // a volume column and up to two effects for the paired commands
constexpr std::uint8_t kNoValue = 255;

// One pattern entry as the file states it, before it becomes a cell.
struct GridEntry {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = kNoValue;
    std::uint8_t effect = 0;
    std::uint8_t operand = 0;
};

// The fields one packed entry carries; the others leave the grid as it was.
struct PackedEntry {
    bool hasNote = false;
    bool hasInstrument = false;
    bool hasVolume = false;
    bool hasEffect = false;
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = 0;
    std::uint8_t effect = 0;
    std::uint8_t operand = 0;
};

// 256 rows x 32 channels of decoded entries. Entries outside it are dropped.
class PatternGrid {
  public:
    PatternGrid() : entries_(static_cast<std::size_t>(kGridRows) * kGridChannels) {}

    void clear(const GridEntry& blank) {
        std::fill(entries_.begin(), entries_.end(), blank);
        highestChannel_ = 0;
    }
    void put(int row, int channel, const PackedEntry& e) {
        if (row < 0 || row >= kGridRows || channel < 0 || channel >= kGridChannels) return;
        GridEntry& g = entries_[static_cast<std::size_t>(row) * kGridChannels + channel];
        if (e.hasNote) g.note = e.note;
        if (e.hasInstrument) g.instrument = e.instrument;
        if (e.hasVolume) g.volume = e.volume;
        if (e.hasEffect) {
            g.effect = e.effect;
            g.operand = e.operand;
        }
        highestChannel_ = std::max(highestChannel_, channel);
    }
    [[nodiscard]] const GridEntry& at(int row, int channel) const {
        return entries_[static_cast<std::size_t>(row) * kGridChannels + channel];
    }
    [[nodiscard]] int usedChannels() const { return highestChannel_ + 1; }

  private:
    std::vector<GridEntry> entries_;
    int highestChannel_ = 0;
};

// How a format effect number becomes one internal effect, or a pair (slot 1 gets `code` with operand 0 and
// slot 2 gets `pairCode` with the scaled operand).
struct EffectRule {
    std::uint8_t effect;
    std::uint8_t code;
    std::uint8_t pairCode;
    std::uint8_t scale; // operand multiplier, in 8-bit arithmetic
};

constexpr EffectRule kOldEffects[] = {
    {1, FineVolSlideUp, 0, 1},
    {2, VolSlideUpCombo, 0, 4},
    {3, FineVolSlideDown, 0, 1},
    {4, VolSlideDownCombo, 0, 4},
    {10, FinePortaUp, 0, 1},
    {11, PortaUp, 0, 1},
    {12, FinePortaDown, 0, 1},
    {13, PortaDown, 0, 1},
    {14, TonePorta, 0, 1},
    {15, GlissandoControl, 0, 1},
    {16, TonePorta, VolSlideUpCombo, 4},
    {17, TonePorta, VolSlideDownCombo, 4},
    {20, Vibrato, 0, 1},
    {21, VibratoWaveform, 0, 1},
    {22, Vibrato, VolSlideUpCombo, 4},
    {23, Vibrato, VolSlideDownCombo, 4},
    {30, Tremolo, 0, 1},
    {31, TremoloWaveform, 0, 1},
    {40, SampleOffset, 0, 1},
    {41, MultiRetrig, 0, 1},
    {42, NoteCut, 0, 1},
    {43, NoteDelay, 0, 1},
    {50, PositionJump, 0, 1},
    {51, PatternBreak, 0, 1},
    {52, PatternLoop, 0, 1},
    {53, PatternDelay, 0, 1},
    {60, SetSpeed, 0, 1},
    {61, SetBpm, 0, 1},
    {70, Arpeggio, 0, 1},
    {71, SetFinetune, 0, 1},
    {72, SetPanning, 0, 17},
};

constexpr EffectRule kNewEffects[] = {
    {1, FineVolSlideUpUnscaled, 0, 2},
    {2, VolSlideUpCombo, 0, 2},
    {3, FineVolSlideDownUnscaled, 0, 2},
    {4, VolSlideDownCombo, 0, 2},
    {11, FinePortaUp, 0, 1},
    {12, PortaUpUnscaled, 0, 1},
    {13, FinePortaDown, 0, 1},
    {14, PortaDownUnscaled, 0, 1},
    {15, TonePorta, 0, 1},
    {16, TonePorta, VolSlideUpCombo, 2},
    {17, TonePorta, VolSlideDownCombo, 2},
    {21, Vibrato, 0, 1},
    {23, Vibrato, VolSlideUpCombo, 2},
    {24, Vibrato, VolSlideDownCombo, 2},
    {31, Tremolo, 0, 1},
    {41, SampleOffset, 0, 1},
    {42, MultiRetrig, 0, 1},
    {43, NoteCut, 0, 1},
    {44, NoteDelay, 0, 1},
    {50, PositionJump, 0, 1},
    {52, PatternBreak, 0, 1},
    {53, PatternLoop, 0, 1},
    {54, PatternDelay, 0, 1},
    {61, SetSpeed, 0, 1},
    {62, SetBpm, 0, 1},
    {71, Arpeggio, 0, 1},
    {73, SetPanning, 0, 1},
};

// Writes the effect into slots 1 and 2. Numbers without a rule stay as they are, operand included.
void writeEffect(CellRef cell, std::span<const EffectRule> rules, std::uint8_t effect, std::uint8_t operand) {
    if (effect == 0) return;
    for (const EffectRule& rule : rules) {
        if (rule.effect != effect) continue;
        const auto scaled = static_cast<std::uint8_t>(operand * rule.scale);
        if (rule.pairCode != 0) {
            cell.effect(1, {rule.code, 0});
            cell.effect(2, {rule.pairCode, scaled});
        } else {
            cell.effect(1, {rule.code, scaled});
        }
        return;
    }
    cell.effect(1, {effect, operand});
}

// Gives the pattern its geometry and zeroed cells; false only when cells were due but could not be had.
bool preparePattern(PatternRecord& pattern, int rows, int channels) {
    pattern.rows = static_cast<std::uint16_t>(std::min(rows, kGridRows));
    pattern.channels = static_cast<std::uint8_t>(std::clamp(channels, 0, kGridChannels));
    pattern.effectSlots = kEffectSlots;
    if (pattern.rows == 0 || pattern.channels == 0) return true;
    return pattern.allocateCells();
}

// ---------------------------------------------------------------------------------------------------------
// Older generation

constexpr std::uint32_t kReferenceRate = 8363;
constexpr std::size_t kOldSampleHeaderSize = 64;
constexpr std::size_t kOldPatternHeaderSize = 4;
constexpr std::uint8_t kOldNoteCut = 254;
constexpr unsigned kOldNoteOffset = 24;

struct PsmOldHeader {
    char signature[4] = {};          //  0  "PSM" 0xFE
    char songName[20] = {};          //  4  song title
    std::uint8_t speed = 0;          // 67  initial ticks per row
    std::uint8_t bpm = 0;            // 68  initial tempo
    std::uint8_t orderCount = 0;     // 72
    std::uint8_t patternCount = 0;   // 74
    std::uint8_t sampleCount = 0;    // 76
    std::uint32_t orderOffset = 0;   // 82  order list
    std::uint32_t patternOffset = 0; // 90  first pattern
    std::uint32_t sampleOffset = 0;  // 94  first sample header

    bool read(ByteReader& in) {
        in.text(signature, sizeof(signature));
        in.text(songName, sizeof(songName));
        in.seek(67);
        speed = in.u8();
        bpm = in.u8();
        in.seek(72);
        orderCount = in.u8();
        in.seek(74);
        patternCount = in.u8();
        in.seek(76);
        sampleCount = in.u8();
        in.seek(82);
        orderOffset = in.u32le();
        in.seek(90);
        patternOffset = in.u32le();
        sampleOffset = in.u32le();
        // A file that ends inside the header holds no song.
        return std::memcmp(signature, "PSM\xFE", 4) == 0 && !in.overrun();
    }
};

struct PsmOldSampleHeader {
    char fileName[12] = {};       //  0  the sample's name
    char name[22] = {};           // 13  the instrument's name
    std::uint32_t dataOffset = 0; // 37
    std::uint8_t instrument = 0;  // 45  1-based; 0 names none
    std::uint8_t flags = 0;       // 47  bit 7: loop
    std::uint32_t length = 0;     // 48  0 or negative: no sample
    std::uint32_t loopStart = 0;  // 52
    std::uint32_t loopEnd = 0;    // 56
    std::uint8_t finetune = 0;    // 60  low nibble
    std::uint8_t volume = 0;      // 61  0..64
    std::uint16_t middleC = 0;    // 62  rate at the middle C

    void read(ByteReader& in) {
        in.text(fileName, sizeof(fileName));
        in.skip(1);
        in.text(name, sizeof(name));
        in.seek(37);
        dataOffset = in.u32le();
        in.seek(45);
        instrument = in.u8();
        in.skip(1);
        flags = in.u8();
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        finetune = in.u8();
        volume = in.u8();
        middleC = in.u16le();
    }
};

// True when [offset, offset + size) lies inside the file; an empty block may point anywhere.
bool inFile(const ByteReader& in, std::uint64_t offset, std::uint64_t size) {
    return size == 0 || (offset <= in.size() && size <= in.size() - offset);
}

int readOldSamples(ByteReader& in, const PsmOldHeader& h, Module& m) {
    if (!inFile(in, h.sampleOffset, std::uint64_t{h.sampleCount} * kOldSampleHeaderSize))
        return kErrNotFormat;
    ByteReader headers = in.at(h.sampleOffset, std::size_t{h.sampleCount} * kOldSampleHeaderSize);
    int highestInstrument = 0;
    for (int j = 0; j < h.sampleCount; ++j) {
        ByteReader block = headers.sub(kOldSampleHeaderSize);
        PsmOldSampleHeader s;
        s.read(block);
        // An instrument number of 0 names no instrument, so the header carries nothing.
        if (static_cast<std::int32_t>(s.length) <= 0 || s.instrument == 0) continue;
        const int i = s.instrument - 1;
        InstrumentRecord& instrument = m.instruments[i];
        copyTrimmed(instrument.name, s.name, sizeof(s.name), false);
        mapWholeInstrument(instrument, j);
        highestInstrument = std::max(highestInstrument, i + 1);

        SampleRecord& sample = m.samples[j];
        copyTrimmed(sample.name, s.fileName, sizeof(s.fileName), false);
        sample.length = s.length;
        sample.loopStart = s.loopStart;
        sample.loopLength = s.loopEnd > s.loopStart ? s.loopEnd - s.loopStart : 0;
        sample.volume = scaleVolume64(s.volume);
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.type = (s.loopEnd > 0 && (s.flags & 0x80)) ? LOOP_FORWARD : LOOP_NONE;
        const std::uint32_t rate = static_cast<std::uint32_t>(
            std::uint64_t{s.middleC} * kModFinetuneRates[s.finetune & 15] / kReferenceRate);
        const NoteAndFinetune tuning = frequencyToNote(rate);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;

        // Data that run past the end of the file are cut to what it holds (none when they start past it).
        ByteReader data = in.at(s.dataOffset, s.length);
        if (int result = readSample(data, m, j, DecodeDelta); result != kOk) return result;
    }
    m.sampleCount = h.sampleCount;
    m.instrumentCount = static_cast<std::uint16_t>(std::max(highestInstrument, 1));
    return kOk;
}

void decodeOldRows(ByteReader data, PatternGrid& grid) {
    int row = 0;
    while (!data.atEnd()) {
        const std::uint8_t b = data.u8();
        if (b == 0) {
            ++row;
            continue;
        }
        PackedEntry e;
        if (b & 0x80) {
            e.hasNote = e.hasInstrument = true;
            e.note = data.u8();
            e.instrument = data.u8();
        }
        if (b & 0x40) {
            e.hasVolume = true;
            e.volume = data.u8();
        }
        if (b & 0x20) {
            e.hasEffect = true;
            e.effect = data.u8();
            e.operand = data.u8();
        }
        if (data.overrun()) return; // an entry cut by the end of the pattern is dropped
        grid.put(row, b & 31, e);
    }
}

std::uint8_t oldNote(std::uint8_t note) {
    if (note == 0) return NoteNone;
    if (note == kOldNoteCut) return NoteCutValue;
    // Notes past the top of the scale have no pitch to play.
    const unsigned n = note + kOldNoteOffset;
    return n <= NoteMax ? static_cast<std::uint8_t>(n) : NoteNone;
}

void fillOldCells(PatternRecord& pattern, const PatternGrid& grid) {
    for (int r = 0; r < pattern.rows; ++r) {
        for (int c = 0; c < pattern.channels; ++c) {
            const GridEntry& g = grid.at(r, c);
            CellRef cell = pattern.cell(r, c);
            cell.note(oldNote(g.note));
            cell.instrument(g.instrument);
            if (g.volume <= 64) cell.effect(0, {SetVolume, scaleVolume64(g.volume)});
            writeEffect(cell, kOldEffects, g.effect, g.operand);
        }
    }
}

int readOldPatterns(ByteReader& in, const PsmOldHeader& h, Module& m) {
    PatternGrid grid;
    std::uint64_t offset = h.patternOffset;
    int channelCount = 0;
    for (int p = 0; p < h.patternCount; ++p) {
        if (!inFile(in, offset, kOldPatternHeaderSize)) return kErrNotFormat;
        ByteReader header = in.at(static_cast<std::size_t>(offset), kOldPatternHeaderSize);
        const std::uint16_t size = header.u16le();
        const std::uint8_t rows = header.u8();
        const std::uint8_t channels = header.u8();
        // A size too small for its own header leaves the pattern without entries.
        const std::uint64_t total = std::max<std::uint64_t>(size, kOldPatternHeaderSize);
        if (!inFile(in, offset, total)) return kErrNotFormat;
        grid.clear(GridEntry{});
        decodeOldRows(in.at(static_cast<std::size_t>(offset + kOldPatternHeaderSize),
                            static_cast<std::size_t>(total - kOldPatternHeaderSize)),
                      grid);
        const int used = std::min<int>(grid.usedChannels(), channels);
        PatternRecord& pattern = m.patterns[p];
        if (!preparePattern(pattern, rows, used)) return kErrMemory;
        fillOldCells(pattern, grid);
        channelCount = std::max(channelCount, used);
        offset += total;
    }
    m.patternCount = h.patternCount;
    m.channelCount = static_cast<std::uint16_t>(channelCount);
    return kOk;
}

// ---------------------------------------------------------------------------------------------------------
// Newer generation

constexpr ChunkLayout kChunkLayout{}; // 4-byte tag, little-endian length, no padding
constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::size_t kSongHeaderSize = 11;
constexpr std::size_t kSongChannelsAt = 10;
constexpr std::size_t kNewSampleHeaderSize = 96;
constexpr std::size_t kPatternNameAt = 4;
constexpr std::size_t kPatternNameSize = 4;
constexpr std::size_t kPatternRowsAt = 8;
constexpr std::size_t kPatternRowsFrom = 10;
constexpr std::size_t kOrderEntrySize = 5;
constexpr std::uint8_t kSpeedMarker = 7;
constexpr std::uint8_t kBpmMarker = 8;
constexpr std::uint8_t kNewNoteCut = 254;
constexpr std::uint8_t kSampleOffsetEffect = 41; // three operand bytes, the last one counts
constexpr std::uint8_t kFourOperandEffect = 45;  // four operand bytes, the last one counts
constexpr std::uint8_t kSetSpeedEffect = 61;
constexpr std::uint8_t kSetBpmEffect = 62;

struct PsmNewSampleHeader {
    std::uint8_t flags = 0;      //  0  bit 7: loop
    char name[24] = {};          // 13  the instrument's name
    std::uint32_t length = 0;    // 54  frames
    std::uint32_t loopStart = 0; // 58
    std::uint32_t loopEnd = 0;   // 62  inclusive
    std::uint8_t volume = 0;     // 68  0..127
    std::uint16_t frequency = 0; // 73  base rate

    void read(ByteReader& in) {
        flags = in.u8();
        in.seek(13);
        in.text(name, sizeof(name));
        in.seek(54);
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        in.seek(68);
        volume = in.u8();
        in.seek(73);
        frequency = in.u16le();
    }
};

// The chunks of a region. "FILE" is a bare tag; every other chunk's body is clamped to the region.
class PsmChunks {
  public:
    explicit PsmChunks(ByteReader region) : region_(region) {}
    bool next(Chunk& chunk) {
        while (region_.peekIs("FILE")) region_.skip(4);
        ChunkWalker walker(region_.from(region_.tell()), kChunkLayout);
        if (!walker.next(chunk)) return false;
        region_.skip(kChunkHeaderSize + chunk.body.size());
        return true;
    }

  private:
    ByteReader region_;
};

struct NewSongState {
    std::vector<std::vector<std::uint8_t>> patternChunks;
    int instruments = 0;
    int samples = 0;
};

int addPatternChunk(NewSongState& state, std::vector<std::uint8_t> chunk) {
    if (state.patternChunks.size() >= static_cast<std::size_t>(kTableSize)) return kErrNotFormat;
    state.patternChunks.push_back(std::move(chunk));
    return kOk;
}

// A one-row pattern that sets the BPM (channel 0) and the speed (channel 1) of the song that follows.
std::vector<std::uint8_t> tempoPattern(std::uint8_t speed, std::uint8_t bpm) {
    std::vector<std::uint8_t> chunk(20, 0);
    chunk[kPatternRowsAt] = 1;
    const std::uint8_t row[10] = {10, 0, 0x10, 0, kSetBpmEffect, bpm, 0x10, 1, kSetSpeedEffect, speed};
    std::copy(std::begin(row), std::end(row), chunk.begin() + kPatternRowsFrom);
    return chunk;
}

bool isPatternName(std::span<const std::uint8_t> b, std::size_t at) {
    auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
    return b[at] == 'P' && digit(b[at + 1]) && (digit(b[at + 2]) || b[at + 2] == ' ') &&
           (digit(b[at + 3]) || b[at + 3] == ' ');
}

// The first pattern chunk whose name is the 4 bytes at `name`, or -1.
int findPattern(const NewSongState& state, std::span<const std::uint8_t> name) {
    for (std::size_t k = 0; k < state.patternChunks.size(); ++k) {
        const std::vector<std::uint8_t>& chunk = state.patternChunks[k];
        if (chunk.size() >= kPatternNameAt + kPatternNameSize &&
            std::equal(name.begin(), name.end(), chunk.begin() + kPatternNameAt))
            return static_cast<int>(k);
    }
    return -1;
}

// A song's order list with its initial speed and BPM.
int readOrderChunk(std::span<const std::uint8_t> b, Module& m, NewSongState& state) {
    const std::size_t length = b.size();
    std::size_t i = 0;
    while (i + 3 < length && !(b[i] == kSpeedMarker && b[i + 2] == kBpmMarker)) ++i;
    if (i + 3 >= length) return kErrNotFormat;
    const std::uint8_t speed = b[i + 1];
    const std::uint8_t bpm = b[i + 3];

    int tempoChunk = -1;
    if (m.orderCount == 0) {
        m.defaultSpeed = speed;
        m.defaultBpm = bpm;
    } else {
        tempoChunk = static_cast<int>(state.patternChunks.size());
        if (int result = addPatternChunk(state, tempoPattern(speed, bpm)); result != kOk) return result;
    }

    std::size_t j = i + 1;
    while (j + kPatternNameSize < length && !isPatternName(b, j + 1)) ++j;
    if (j + kPatternNameSize >= length) return kErrNotFormat;

    if (tempoChunk >= 0) appendOrder(m, static_cast<unsigned>(tempoChunk));
    for (; j + kOrderEntrySize < length && b[j + 1] == 'P'; j += kOrderEntrySize) {
        if (m.orderCount >= kTableSize) break;
        // An entry naming no pattern read so far keeps the value the list held there.
        const int pattern = findPattern(state, b.subspan(j + 1, kPatternNameSize));
        if (pattern >= 0) m.orders[m.orderCount] = static_cast<std::uint8_t>(pattern);
        ++m.orderCount;
    }
    return kOk;
}

std::uint8_t scaleVolume127(unsigned v) {
    return static_cast<std::uint8_t>((std::min(v, 127u) * 255u + 126u) / 127u);
}

// One instrument, and its sample when the body holds more than the header.
int readSampleChunk(ByteReader body, Module& m, NewSongState& state) {
    if (body.size() < kNewSampleHeaderSize) return kOk;
    if (state.instruments >= kTableSize) return kErrNotFormat;
    ByteReader headerBytes = body.sub(kNewSampleHeaderSize);
    PsmNewSampleHeader h;
    h.read(headerBytes);
    InstrumentRecord& instrument = m.instruments[state.instruments];
    copyTrimmed(instrument.name, h.name, sizeof(h.name), false);
    if (body.size() > kNewSampleHeaderSize) {
        if (state.samples >= kTableSize) return kErrNotFormat;
        mapWholeInstrument(instrument, state.samples);
        SampleRecord& sample = m.samples[state.samples];
        sample.length = h.length;
        sample.loopStart = h.loopStart;
        const std::uint64_t loopLength =
            h.loopEnd >= h.loopStart ? std::uint64_t{h.loopEnd} - h.loopStart + 1 : 0;
        sample.loopLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(loopLength, UINT32_MAX));
        sample.volume = scaleVolume127(h.volume);
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.type = (h.flags & 0x80) ? LOOP_FORWARD : LOOP_NONE;
        const NoteAndFinetune tuning = frequencyToNote(h.frequency);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        // The data cannot reach past the chunk: the length is cut to what the body holds.
        if (int result = readSample(body, m, state.samples, DecodeDelta); result != kOk) return result;
        ++state.samples;
    }
    ++state.instruments;
    return kOk;
}

// Walks the file's chunks; a song's chunks are walked inside the song's body.
int readNewChunks(ByteReader region, Module& m, NewSongState& state) {
    std::vector<PsmChunks> open{PsmChunks(region)};
    Chunk chunk;
    while (!open.empty()) {
        if (!open.back().next(chunk)) {
            open.pop_back();
            continue;
        }
        if (chunk.is("TITL")) {
            std::span<const std::uint8_t> title = chunk.body.block(sizeof(m.songTitle));
            std::fill(std::begin(m.songTitle), std::end(m.songTitle), '\0');
            std::copy(title.begin(), title.end(), m.songTitle);
        } else if (chunk.is("SONG")) {
            ByteReader header = chunk.body.sub(kSongHeaderSize);
            const std::uint8_t channels = header.at(kSongChannelsAt, 1).u8();
            m.channelCount = std::max<std::uint16_t>(m.channelCount, channels);
            open.emplace_back(chunk.body.from(chunk.body.tell()));
        } else if (chunk.is("OPLH")) {
            if (int result = readOrderChunk(chunk.body.data(), m, state); result != kOk) return result;
        } else if (chunk.is("PBOD")) {
            const std::span<const std::uint8_t> body = chunk.body.data();
            if (int result = addPatternChunk(state, {body.begin(), body.end()}); result != kOk) return result;
        } else if (chunk.is("DSMP")) {
            if (int result = readSampleChunk(chunk.body, m, state); result != kOk) return result;
        } else if (!chunk.is("SDFT") && !chunk.is("DATE") && !chunk.is("PATT") && !chunk.is("DSAM")) {
            return kErrNotFormat;
        }
    }
    return kOk;
}

void decodeNewEntries(ByteReader entries, int row, PatternGrid& grid) {
    while (!entries.atEnd()) {
        const std::uint8_t flags = entries.u8();
        const std::uint8_t channel = entries.u8();
        PackedEntry e;
        if (flags & 0x80) {
            e.hasNote = true;
            e.note = entries.u8();
            if (e.note == kNoValue) e.note = kNewNoteCut;
        }
        if (flags & 0x40) {
            e.hasInstrument = true;
            e.instrument = entries.u8();
        }
        if (flags & 0x20) {
            e.hasVolume = true;
            e.volume = entries.u8();
        }
        if (flags & 0x10) {
            e.hasEffect = true;
            e.effect = entries.u8();
            const int operands = e.effect == kSampleOffsetEffect ? 3 : e.effect == kFourOperandEffect ? 4 : 1;
            for (int k = 0; k < operands; ++k) e.operand = entries.u8();
        }
        if (entries.overrun()) return; // an entry cut by the end of its row is dropped
        grid.put(row, channel, e);
    }
}

void decodeNewRows(ByteReader body, PatternGrid& grid) {
    body.seek(kPatternRowsFrom);
    for (int row = 0; body.canRead(2); ++row) {
        const std::uint16_t size = body.u16le();
        if (size < 2) return; // a row that cannot hold its own size would never advance
        decodeNewEntries(body.sub(size - 2u), row, grid);
    }
}

std::uint8_t newNote(std::uint8_t note) {
    if (note == kNoValue) return NoteNone;
    if (note == kNewNoteCut) return NoteCutValue;
    const unsigned n = (note >> 4) * 12u + (note & 15u) + 1u;
    return n <= NoteMax ? static_cast<std::uint8_t>(n) : NoteNone;
}

void fillNewCells(PatternRecord& pattern, const PatternGrid& grid) {
    for (int r = 0; r < pattern.rows; ++r) {
        for (int c = 0; c < pattern.channels; ++c) {
            const GridEntry& g = grid.at(r, c);
            CellRef cell = pattern.cell(r, c);
            cell.note(newNote(g.note));
            cell.instrument(g.instrument == kNoValue ? 0 : static_cast<std::uint8_t>(g.instrument + 1));
            if (g.volume <= 128) cell.effect(0, {SetVolume, scaleVolume127(g.volume)});
            writeEffect(cell, kNewEffects, g.effect, g.operand);
        }
    }
}

int buildNewPatterns(const NewSongState& state, Module& m) {
    PatternGrid grid;
    const GridEntry blank{kNoValue, kNoValue, kNoValue, 0, 0};
    for (std::size_t k = 0; k < state.patternChunks.size(); ++k) {
        ByteReader body(state.patternChunks[k]);
        grid.clear(blank);
        decodeNewRows(body, grid);
        body.seek(kPatternRowsAt);
        const int rows = body.u16le();
        const int channels = std::min<int>(grid.usedChannels(), m.channelCount);
        PatternRecord& pattern = m.patterns[k];
        if (!preparePattern(pattern, rows, channels)) return kErrMemory;
        fillNewCells(pattern, grid);
    }
    m.patternCount = static_cast<std::uint16_t>(state.patternChunks.size());
    return kOk;
}

} // namespace

const char* PsmOldLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<PsmOldHeader>(header) ? "PSMv1" : nullptr;
}

int PsmOldLoader::read(ByteReader& in, Module& m) const {
    PsmOldHeader h;
    if (!h.read(in)) return kErrNotFormat;
    std::memcpy(m.signature, "PSM", 3);
    std::memcpy(m.songTitle, h.songName, sizeof(h.songName));
    m.defaultSpeed = h.speed;
    m.defaultBpm = h.bpm;
    m.mainVolume = 255;
    if (!inFile(in, h.orderOffset, h.orderCount)) return kErrNotFormat;
    ByteReader orders = in.at(h.orderOffset, h.orderCount);
    readOrderList(orders, m, h.orderCount, h.orderCount);

    if (int result = readOldSamples(in, h, m); result != kOk) return result;
    if (int result = readOldPatterns(in, h, m); result != kOk) return result;

    m.setDefaultPanning();
    m.fixLoops(false);
    std::strncpy(m.trackerName, "Epic Megagames MASI <old>", sizeof(m.trackerName) - 1);
    return kOk;
}

namespace {
// "PSM " and the file length, which the chunks that follow make redundant.
struct PsmNewHeader {
    std::uint32_t fileLength = 0;
    bool read(ByteReader& in) {
        if (!in.expect("PSM ")) return false;
        fileLength = in.u32le();
        return true;
    }
};
} // namespace

const char* PsmNewLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<PsmNewHeader>(header) ? "PSMv2" : nullptr;
}

int PsmNewLoader::read(ByteReader& in, Module& m) const {
    if (!PsmNewHeader{}.read(in) || in.overrun()) return kErrNotFormat;
    std::memcpy(m.signature, "PSM", 3);

    NewSongState state;
    if (int result = readNewChunks(in.from(in.tell()), m, state); result != kOk) return result;
    if (int result = buildNewPatterns(state, m); result != kOk) return result;

    m.sampleCount = static_cast<std::uint16_t>(state.samples);
    m.instrumentCount = static_cast<std::uint16_t>(state.instruments);
    m.mainVolume = 255;
    m.setDefaultPanning();
    m.fixLoops(false);
    std::strncpy(m.trackerName, "Epic Megagames MASI <new>", sizeof(m.trackerName) - 1);
    return kOk;
}

} // namespace tarnwick

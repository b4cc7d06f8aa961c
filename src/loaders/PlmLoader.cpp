// Loader for DisorderTracker 2 (PLM) modules.
//
// File layout, little-endian:
//   header                 96 bytes (PlmHeader)
//   at the header size     the placement list (4 bytes each: song row, first song channel, pattern
//                          number), then a u32 file offset per pattern block and per sample block
//                          (0 = absent)
//   pattern block          u32 size, then size bytes: rows (u8), channels (u8), 26 unused bytes, then
//                          rows x channels entries of 5 bytes: note (octave << 4 | semitone, 0 = none),
//                          instrument, volume (0..64, 255 = none), effect, operand
//   sample block           71 bytes (PlmSampleHeader), then the unsigned sample data
//
// The song is a timeline rather than an order list: each placement puts a pattern of any size at a song
// row and a first channel, and placements may overlap. The loader flattens the timeline into consecutive
// 64-row patterns played in order; jumps become order-and-row jumps.
#include "loaders/PlmLoader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::uint32_t kPlmSignature = 0x1A4D4C50; // "PLM" 0x1A
constexpr std::uint32_t kSampleMarker = 0x1A534C50; // "PLS" 0x1A
constexpr std::uint8_t kVersion = 0x10;
constexpr int kPannedChannels = 32; // the header holds this many pannings
constexpr int kRows = 64;           // rows of a flattened pattern
constexpr int kMaxFlattenedPatterns = 255;
constexpr std::size_t kPatternHeaderBytes = 28;
constexpr std::size_t kEntryBytes = 5;
constexpr std::size_t kCoverageAllowance = std::size_t{32} << 20;
constexpr std::size_t kCoveragePerByte = 64;
constexpr std::uint8_t kNoVolume = 255;

struct PlmHeader {                              // 96 bytes
                                                //  0  "PLM" 0x1A
    std::uint8_t headerSize = 0;                //  4  where the placement list starts
    std::uint8_t version = 0;                   //  5
    char title[32] = {};                        //  6
                                                // 38  4 x u32 unused
    std::uint8_t channelCount = 0;              // 54
                                                // 55  3 bytes unused
    std::uint8_t tempo = 0;                     // 58
    std::uint8_t speed = 0;                     // 59
    std::uint8_t panning[kPannedChannels] = {}; // 60  per channel, 0..15
    std::uint8_t sampleCount = 0;               // 92
    std::uint8_t patternCount = 0;              // 93
    std::uint16_t placementCount = 0;           // 94

    bool read(ByteReader& in) {
        if (in.u32le() != kPlmSignature) return false;
        headerSize = in.u8();
        version = in.u8();
        in.text(title, sizeof title);
        in.skip(16);
        channelCount = in.u8();
        in.skip(3);
        tempo = in.u8();
        speed = in.u8();
        in.bytes(panning, sizeof panning);
        sampleCount = in.u8();
        patternCount = in.u8();
        placementCount = in.u16le();
        return true;
    }
};

struct PlmSampleHeader {         // 71 bytes; the data follows
                                 //  0  "PLS" 0x1A
                                 //  4  2 bytes unused
    char name[32] = {};          //  6
    char fileName[12] = {};      // 38
    std::uint8_t panning = 0;    // 50  0..15, above 15 = none
    std::uint8_t volume = 0;     // 51  0..64, above 64 = full
    std::uint8_t flags = 0;      // 52  bit 0 16-bit data, bit 1 ping-pong loop
    std::uint16_t rate = 0;      // 53  playback rate of the base note
                                 // 55  u32 unused
    std::uint32_t loopStart = 0; // 59  bytes
    std::uint32_t loopEnd = 0;   // 63  bytes
    std::uint32_t length = 0;    // 67  bytes

    bool read(ByteReader& in) {
        if (in.u32le() != kSampleMarker) return false;
        in.skip(2);
        in.text(name, sizeof name);
        in.text(fileName, sizeof fileName);
        panning = in.u8();
        volume = in.u8();
        flags = in.u8();
        rate = in.u16le();
        in.skip(4);
        loopStart = in.u32le();
        loopEnd = in.u32le();
        length = in.u32le();
        return true;
    }
};
constexpr std::uint8_t kSample16Bit = 0x01;
constexpr std::uint8_t kSamplePingPong = 0x02;

struct Placement {
    std::uint16_t position = 0;     // song row of the pattern's first row
    std::uint8_t channelOffset = 0; // song channel of the pattern's first channel
    std::uint8_t pattern = 0;
};

// A pattern block whose entries lie inside it.
struct PlmPattern {
    int rows = 0;
    int channels = 0;
    std::span<const std::uint8_t> entries;

    [[nodiscard]] const std::uint8_t* entry(int row, int channel) const {
        return entries.data() + (static_cast<std::size_t>(row) * channels + channel) * kEntryBytes;
    }
};

// Reads the block at `offset` into `block`, which stays without entries when the block is absent or too
// small for its rows and channels. A block cut short by the end of the file keeps the whole rows it holds.
void readPatternBlock(const ByteReader& in, std::uint32_t offset, PlmPattern& block) {
    if (offset == 0) return;
    ByteReader at = in.from(offset);
    const std::uint32_t size = at.u32le();
    ByteReader body = at.sub(size);
    if (size < kPatternHeaderBytes || body.size() < kPatternHeaderBytes) return;
    const int rows = body.u8();
    const int channels = body.u8();
    body.skip(kPatternHeaderBytes - 2);
    const std::size_t rowBytes = static_cast<std::size_t>(channels) * kEntryBytes;
    if (rows == 0 || channels == 0 || size - kPatternHeaderBytes < rows * rowBytes) return;
    const int heldRows = static_cast<int>(std::min<std::size_t>(rows, body.remaining() / rowBytes));
    if (heldRows == 0) return;
    block.rows = heldRows;
    block.channels = channels;
    block.entries = body.block(static_cast<std::size_t>(heldRows) * rowBytes);
}

int readPlmSample(const ByteReader& in, std::uint32_t offset, Module& m, int i) {
    ByteReader at = in.from(offset);
    PlmSampleHeader h;
    if (!h.read(at)) return kErrNotFormat;
    char name[sizeof h.name + 1];
    copyTrimmed(name, h.name, sizeof h.name, false);
    std::memcpy(m.instruments[i].name, name, sizeof m.instruments[i].name);
    SampleRecord& sample = m.samples[i];
    copyTrimmed(sample.name, h.fileName, sizeof h.fileName, false);
    sample.flags = SAMPLE_GLOBAL_VOLUME;
    if (h.panning <= 15) {
        sample.panning = static_cast<std::uint8_t>(h.panning * 17);
        sample.flags |= SAMPLE_HAS_PANNING;
    }
    sample.volume = h.volume <= 64 ? scaleVolume64(h.volume) : 255;
    const bool sixteenBit = (h.flags & kSample16Bit) != 0;
    sample.type = sixteenBit ? SAMPLE_16BIT : 0;
    const NoteAndFinetune tuning = frequencyToNote(h.rate);
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
    // Length and loop points count bytes; a loop ends one frame before its end point.
    const std::uint32_t frameBytes = sixteenBit ? 2 : 1;
    sample.length = h.length / frameBytes;
    sample.loopStart = h.loopStart / frameBytes;
    const std::uint64_t loopEnd = h.loopEnd;
    sample.loopLength = loopEnd > std::uint64_t{h.loopStart} + frameBytes
                            ? static_cast<std::uint32_t>((loopEnd - h.loopStart - frameBytes) / frameBytes)
                            : 0;
    if (sample.loopLength > 0) sample.type |= (h.flags & kSamplePingPong) ? LOOP_PINGPONG : LOOP_FORWARD;
    if (h.length != 0) mapWholeInstrument(m.instruments[i], i);
    return readSample(at, m, i, sixteenBit ? Decode16Bit | DecodeSign : DecodeSign, h.length);
}

// The song rows the placements reach, counting only those whose pattern block can be used.
int songRows(const std::vector<Placement>& placements, const std::vector<PlmPattern>& blocks) {
    int rows = 0;
    for (const Placement& p : placements)
        if (p.pattern < blocks.size() && blocks[p.pattern].rows > 0)
            rows = std::max(rows, p.position + blocks[p.pattern].rows);
    return rows;
}

class Flattener {
  public:
    // `budget` bounds the cells the placements may cover in all, so that a timeline of thousands of
    // overlapping placements cannot make the load take longer than its file size warrants.
    Flattener(Module& m, const std::vector<Placement>& placements, const std::vector<PlmPattern>& blocks,
              std::size_t budget)
        : m_(m), placements_(placements), blocks_(blocks), channels_(m.channelCount),
          choice_(static_cast<std::size_t>(kRows) * m.channelCount), budget_(budget) {}

    int fill(int j) {
        PatternRecord& pattern = m_.patterns[j];
        pattern.rows = kRows;
        pattern.effectSlots = 3;
        pattern.channels = static_cast<std::uint8_t>(channels_);
        if (!pattern.allocateCells()) return kErrMemory;
        const int start = j * kRows;
        if (!chooseSources(start)) return kErrMemory;
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < channels_; ++c) {
                const int k = choice_[static_cast<std::size_t>(r) * channels_ + c];
                if (k >= 0) writeCell(pattern.cell(r, c), start + r, c, k);
            }
        }
        return kOk;
    }

  private:
    [[nodiscard]] const PlmPattern* blockOf(const Placement& p) const {
        if (p.pattern >= blocks_.size() || blocks_[p.pattern].rows == 0) return nullptr;
        return &blocks_[p.pattern];
    }

    // For each cell of the window starting at song row `start`, the placement whose entry it takes. In
    // list order, a covering placement takes a cell from one at another position, or from one at the same
    // position with a lower pattern number.
    // Returns false when the cells covered so far exceed the budget.
    bool chooseSources(int start) {
        std::fill(choice_.begin(), choice_.end(), -1);
        for (std::size_t k = 0; k < placements_.size(); ++k) {
            const Placement& p = placements_[k];
            const PlmPattern* block = blockOf(p);
            if (!block || p.position >= start + kRows || p.position + block->rows <= start) continue;
            const int firstRow = std::max<int>(p.position, start) - start;
            const int endRow = std::min<int>(p.position + block->rows, start + kRows) - start;
            const int endChannel = std::min(p.channelOffset + block->channels, channels_);
            if (endChannel <= p.channelOffset) continue;
            const auto covered = static_cast<std::size_t>(endRow - firstRow) * (endChannel - p.channelOffset);
            if (covered > budget_) return false;
            budget_ -= covered;
            for (int r = firstRow; r < endRow; ++r) {
                for (int c = p.channelOffset; c < endChannel; ++c) {
                    int& chosen = choice_[static_cast<std::size_t>(r) * channels_ + c];
                    const Placement* current =
                        chosen >= 0 ? &placements_[static_cast<std::size_t>(chosen)] : nullptr;
                    if (!current || current->position != p.position || p.pattern > current->pattern)
                        chosen = static_cast<int>(k);
                }
            }
        }
        return true;
    }

    void writeCell(CellRef cell, int songRow, int channel, int k) {
        const Placement& p = placements_[static_cast<std::size_t>(k)];
        const std::uint8_t* e = blockOf(p)->entry(songRow - p.position, channel - p.channelOffset);
        const unsigned note = (e[0] >> 4) * 12u + (e[0] & 0x0F) + 1u;
        cell.note(e[0] != 0 && note <= NoteMax ? static_cast<std::uint8_t>(note) : NoteNone);
        cell.instrument(e[1]);
        if (e[2] != kNoVolume)
            cell.effect(0, {SetVolume, e[2] <= 64 ? scaleVolume64(e[2]) : std::uint8_t{255}});
        writeEffect(cell, e[3], e[4], static_cast<std::size_t>(k));
    }

    // An order-and-row jump to song row `target`: the flattened pattern in slot 1, the row in slot 2's
    // operand. A target whose order does not fit the operand byte is dropped rather than wrapped.
    static void jumpTo(CellRef cell, std::uint32_t target) {
        if (target / kRows > 255) return;
        cell.effect(1, {PositionJumpRow, static_cast<std::uint8_t>(target / kRows)});
        cell.effect(2, {0, static_cast<std::uint8_t>(target % kRows)});
    }

    void writeEffect(CellRef cell, std::uint8_t effect, std::uint8_t operand, std::size_t chosen) {
        static constexpr std::uint8_t kCodes[23] = {
            EffectNone,      PortaUpCombo,      PortaDownCombo,  TonePorta,       VolSlideCombo,
            Tremolo,         Vibrato,           TremoloWaveform, VibratoWaveform, SetBpm,
            SetSpeed,        PositionJumpRow,   PositionJumpRow, SampleOffset,    SetPanning,
            MultiRetrig,     NoteDelay,         NoteCut,         PatternDelay,    FineVibrato,
            VibratoVolSlide, TonePortaVolSlide, SetPanning};
        switch (effect) {
        case 0: return;
        case 11:
            if (operand < placements_.size()) jumpTo(cell, placements_[operand].position);
            return;
        case 12:
            if (chosen + 1 < placements_.size()) jumpTo(cell, operand + placements_[chosen + 1].position);
            return;
        case 14: cell.effect(1, {SetPanning, static_cast<std::uint8_t>(operand * 17)}); return;
        default:
            if (effect < std::size(kCodes)) cell.effect(1, {kCodes[effect], operand});
            return;
        }
    }

    Module& m_;
    const std::vector<Placement>& placements_;
    const std::vector<PlmPattern>& blocks_;
    int channels_;
    std::vector<int> choice_; // kRows x channels placement indices, -1 = no source
    std::size_t budget_;
};

} // namespace

const char* PlmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<PlmHeader>(header) ? "PLM" : nullptr;
}

int PlmLoader::read(ByteReader& in, Module& m) const {
    PlmHeader h;
    if (!h.read(in)) return kErrNotFormat;
    if (h.version != kVersion) return kErrNotFormat;
    if (h.channelCount == 0 || h.channelCount > kPannedChannels) return kErrNotFormat;
    std::memcpy(m.signature, "PLM", 3);
    std::memcpy(m.songTitle, h.title, sizeof h.title);
    m.channelCount = h.channelCount;
    m.defaultBpm = h.tempo;
    m.defaultSpeed = h.speed;
    m.mainVolume = 255;
    for (int c = 0; c < kPannedChannels; ++c)
        m.channelPanning[c] = static_cast<std::uint8_t>(h.panning[c] * 17);
    m.instrumentCount = h.sampleCount;
    m.sampleCount = h.sampleCount;

    ByteReader tables = in.from(h.headerSize);
    std::vector<Placement> placements;
    // A list cut short by the end of the file ends there.
    for (int i = 0; i < h.placementCount && tables.canRead(4); ++i) {
        Placement p;
        p.position = tables.u16le();
        p.channelOffset = tables.u8();
        p.pattern = tables.u8();
        placements.push_back(p);
    }
    std::vector<std::uint32_t> patternOffsets(h.patternCount);
    for (std::uint32_t& offset : patternOffsets) offset = tables.u32le();
    std::vector<std::uint32_t> sampleOffsets(h.sampleCount);
    for (std::uint32_t& offset : sampleOffsets) offset = tables.u32le();

    std::vector<PlmPattern> blocks(h.patternCount);
    for (std::size_t p = 0; p < blocks.size(); ++p) readPatternBlock(in, patternOffsets[p], blocks[p]);
    for (int i = 0; i < h.sampleCount; ++i) {
        if (sampleOffsets[static_cast<std::size_t>(i)] == 0) continue;
        const int result = readPlmSample(in, sampleOffsets[static_cast<std::size_t>(i)], m, i);
        if (result != kOk) return result;
    }

    const int patternCount =
        std::min((songRows(placements, blocks) + kRows - 1) / kRows, kMaxFlattenedPatterns);
    m.patternCount = static_cast<std::uint16_t>(patternCount);
    m.orderCount = static_cast<std::uint16_t>(patternCount);
    for (int j = 0; j < patternCount; ++j) m.orders[j] = static_cast<std::uint8_t>(j);
    // Real timelines cover each song cell a few times; a generous allowance grows with the file.
    Flattener flattener(m, placements, blocks, kCoverageAllowance + kCoveragePerByte * in.size());
    for (int j = 0; j < patternCount; ++j) {
        const int result = flattener.fill(j);
        if (result != kOk) return result;
    }

    std::strncpy(m.trackerName, "DisorderTracker 2", sizeof m.trackerName - 1);
    m.fixLoops(true);
    return kOk;
}

} // namespace tarnwick

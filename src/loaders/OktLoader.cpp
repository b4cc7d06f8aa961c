// Loader for Oktalyzer (OKT) modules.
//
// The file is "OKTASONG" followed by big-endian chunks, each a 4-byte tag, a u32 body length and the body,
// handled strictly in file order: a chunk sees only what the chunks before it set (a pattern body met
// before "CMOD" has no channels). Only the tags below carry a length; any other four bytes in the place of
// a tag are skipped on their own and the next four are taken as the next tag.
//   "CMOD"  8 bytes   four u16 channel flags: 0 = one channel, anything else = two
//   "SAMP"  n x 32    sample records, one per instrument
//   "SPEE"  2 bytes   u16 initial speed
//   "SLEN"  2 bytes   u16 pattern count
//   "PLEN"  2 bytes   u16 order count
//   "PATT"  <= 256    order list bytes
//   "PBOD"  <= 8192   one pattern per chunk, in pattern order: u16 rows, then rows x channels entries of
//                     4 bytes (note, 0-based sample number, effect, operand)
//   "SBOD"  any       signed 8-bit data of the next sample that has a length, in sample order
#include "loaders/OktLoader.h"

#include <algorithm>
#include <cstring>

#include "core/ByteReader.h"
#include "core/ChunkWalker.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::string_view kSignature = "OKTASONG";
constexpr ChunkLayout kChunkLayout{.bigEndian = true, .idBytes = 4};
constexpr std::size_t kSampleRecordSize = 32;
constexpr std::size_t kMaxPatternBody = 8192; // the largest pattern body Oktalyzer writes
constexpr std::size_t kMaxOrderList = 256;
constexpr std::size_t kEntrySize = 4;
constexpr int kEmptyPatternRows = 64;
constexpr int kMaxRows = 256;
constexpr std::uint8_t kNoteOffset = 36; // the format's note 1 is C of octave 3

struct OktSampleRecord {
    char name[20] = {};           //  0  sample name
    std::uint32_t length = 0;     // 20  length in bytes, 0 = no sample
    std::uint16_t loopStart = 0;  // 24  loop start in words
    std::uint16_t loopLength = 0; // 26  loop length in words
    std::uint8_t unused = 0;      // 28
    std::uint8_t volume = 0;      // 29  0..64
    std::uint16_t mode = 0;       // 30  playback mode, not used

    void read(ByteReader& in) {
        in.text(name, sizeof(name));
        length = in.u32be();
        loopStart = in.u16be();
        loopLength = in.u16be();
        unused = in.u8();
        volume = in.u8();
        mode = in.u16be();
    }
};

bool isKnownTag(std::span<const std::uint8_t> tag) {
    static constexpr const char* kTags[] = {"CMOD", "SAMP", "SPEE", "SLEN", "PLEN", "PATT", "PBOD", "SBOD"};
    return std::any_of(std::begin(kTags), std::end(kTags),
                       [&](const char* known) { return std::memcmp(tag.data(), known, 4) == 0; });
}

// The next known chunk from the reader's position, its body clamped to the file; false when the file ends
// before a complete chunk header.
bool nextChunk(ByteReader& in, Chunk& chunk) {
    while (in.canRead(4)) {
        if (!isKnownTag(in.data().subspan(in.tell(), 4))) {
            in.skip(4);
            continue;
        }
        ChunkWalker walker(in.from(in.tell()), kChunkLayout);
        if (!walker.next(chunk)) break;
        in.skip(8 + chunk.body.size());
        return true;
    }
    in.skip(in.remaining());
    return false;
}

CellEffect translateVolumeCommand(std::uint8_t operand) {
    if (operand <= 64) return {SetVolume, scaleVolume64(operand)};
    if (operand <= 80) return {VolSlide, static_cast<std::uint8_t>(operand - 64)};
    if (operand <= 96) return {VolSlide, static_cast<std::uint8_t>(operand * 16)};
    if (operand <= 112) return {FineVolSlideDown, static_cast<std::uint8_t>(operand - 96)};
    if (operand <= 128) return {FineVolSlideUp, static_cast<std::uint8_t>(operand - 112)};
    return {};
}

} // namespace

CellEffect translateOktEffect(std::uint8_t effect, std::uint8_t operand) {
    switch (effect) {
    case 1: return {PortaDown, operand};
    case 2: return {PortaUp, operand};
    case 10: return {ArpeggioLowMidHigh, operand};
    case 11: return {ArpeggioMidHighMidLow, operand};
    case 12: return {ArpeggioHighHighMid, operand};
    case 13:
    case 21: return {NoteSlideDown, operand};
    case 17:
    case 30: return {NoteSlideUp, operand};
    case 25: return {PositionJump, operand};
    case 27: return {SetPlayMode, 3};
    case 28: return {SetSpeedOrBpm, operand};
    case 31: return translateVolumeCommand(operand);
    default: return {};
    }
}

namespace {

int readChannelModes(const Chunk& chunk, Module& m) {
    if (chunk.declaredLength != 8) return kErrNotFormat;
    ByteReader body = chunk.body;
    // A repeated chunk describes the channels again rather than adding to them.
    m.channelCount = 0;
    for (int i = 0; i < 4; ++i)
        m.channelCount = static_cast<std::uint16_t>(m.channelCount + (body.u16be() ? 2 : 1));
    return kOk;
}

int readSampleRecords(const Chunk& chunk, Module& m) {
    const std::size_t records = chunk.declaredLength / kSampleRecordSize;
    if (records > static_cast<std::size_t>(kTableSize)) return kErrNotFormat;
    m.instrumentCount = static_cast<std::uint16_t>(records);
    ByteReader body = chunk.body;
    int taken = 0;
    for (std::size_t j = 0; j < records; ++j) {
        ByteReader field = body.sub(kSampleRecordSize);
        OktSampleRecord record;
        record.read(field);
        InstrumentRecord& instrument = m.instruments[j];
        instrument = InstrumentRecord{};
        copyTrimmed(instrument.name, record.name, sizeof(record.name), false);
        if (record.length == 0) continue;

        mapWholeInstrument(instrument, taken);
        // A sample described again loses the data read for its earlier description.
        SampleRecord& sample = m.samples[taken];
        sample = SampleRecord{};
        copyTrimmed(sample.name, record.name, sizeof(record.name), false);
        sample.length = record.length;
        sample.loopStart = record.loopStart * 2u;
        sample.loopLength = record.loopLength * 2u;
        sample.flags = SAMPLE_HAS_VOLUME;
        if (sample.loopLength > 2) sample.type = LOOP_FORWARD;
        sample.volume = scaleVolume64(record.volume);
        sanitizeLoop(sample);
        ++taken;
    }
    m.sampleCount = static_cast<std::uint16_t>(taken);
    return kOk;
}

// The u16 body of "SPEE", "SLEN" and "PLEN"; false when the body is not exactly two bytes.
bool readWord(const Chunk& chunk, std::uint16_t& value) {
    if (chunk.declaredLength != 2) return false;
    ByteReader body = chunk.body;
    value = body.u16be();
    return true;
}

int readOrders(const Chunk& chunk, Module& m) {
    if (chunk.declaredLength > kMaxOrderList) return kErrNotFormat;
    ByteReader body = chunk.body;
    body.bytes(m.orders, chunk.declaredLength);
    return kOk;
}

int readPattern(const Chunk& chunk, const Module& m, PatternRecord& pattern) {
    if (chunk.declaredLength > kMaxPatternBody) return kErrMemory;
    pattern = PatternRecord{};
    pattern.effectSlots = 1;
    pattern.channels = static_cast<std::uint8_t>(m.channelCount);
    if (chunk.declaredLength == 0) {
        pattern.rows = kEmptyPatternRows;
        pattern.allocateCells();
        return kOk;
    }
    ByteReader body = chunk.body;
    const std::size_t storedRows = body.u16be();
    const std::size_t rowBytes = kEntrySize * pattern.channels;
    // Rows the body does not hold in full are not invented.
    const std::size_t heldRows = rowBytes ? body.remaining() / rowBytes : 0;
    pattern.rows = static_cast<std::uint16_t>(std::min({storedRows, heldRows, std::size_t{kMaxRows}}));
    if (pattern.rows == 0) return kOk;
    if (!pattern.allocateCells()) return kErrMemory;
    for (int row = 0; row < pattern.rows; ++row) {
        for (int channel = 0; channel < pattern.channels; ++channel) {
            const std::uint8_t note = body.u8();
            const std::uint8_t sample = body.u8();
            const std::uint8_t effect = body.u8();
            const std::uint8_t operand = body.u8();
            CellRef cell = pattern.cell(row, channel);
            auto played = static_cast<std::uint8_t>(note ? note + kNoteOffset : 0);
            // Past the top of the note range there is nothing the player could sound.
            if (played > NoteMax) played = NoteNone;
            if (played) {
                cell.note(played);
                cell.instrument(static_cast<std::uint8_t>(sample + 1));
            }
            cell.effect(0, translateOktEffect(effect, operand));
        }
    }
    return kOk;
}

} // namespace

namespace {
// The file opens with "OKTASONG"; the chunks follow.
struct OktHeader {
    bool read(ByteReader& in) { return in.expect(kSignature); }
};
} // namespace

const char* OktLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<OktHeader>(header) ? "OKT" : nullptr;
}

int OktLoader::read(ByteReader& in, Module& m) const {
    if (!OktHeader{}.read(in)) return kErrNotFormat;
    std::memcpy(m.signature, kSignature.data(), kSignature.size());
    m.defaultBpm = 125;
    m.defaultSpeed = 6;
    m.mainVolume = 255;

    int patternCursor = 0;
    int sampleCursor = 0;
    Chunk chunk;
    while (nextChunk(in, chunk)) {
        int result = kOk;
        if (chunk.is("CMOD")) {
            result = readChannelModes(chunk, m);
        } else if (chunk.is("SAMP")) {
            result = readSampleRecords(chunk, m);
        } else if (chunk.is("SPEE")) {
            if (!readWord(chunk, m.defaultSpeed)) result = kErrNotFormat;
        } else if (chunk.is("SLEN")) {
            if (!readWord(chunk, m.patternCount) || m.patternCount > kTableSize) result = kErrNotFormat;
        } else if (chunk.is("PLEN")) {
            if (!readWord(chunk, m.orderCount) || m.orderCount > kTableSize) result = kErrNotFormat;
        } else if (chunk.is("PATT")) {
            result = readOrders(chunk, m);
        } else if (chunk.is("PBOD")) {
            if (patternCursor >= kTableSize) return kErrNotFormat;
            result = readPattern(chunk, m, m.patterns[patternCursor++]);
        } else if (chunk.is("SBOD")) {
            // Data for a sample no record announced has nowhere to go.
            if (sampleCursor < m.sampleCount) {
                ByteReader body = chunk.body;
                result = readSample(body, m, sampleCursor, 0, body.size());
            }
            ++sampleCursor;
        }
        if (result != kOk) return result;
    }

    std::strncpy(m.trackerName, "Oktalyzer", sizeof(m.trackerName) - 1);
    m.setDefaultPanning();
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

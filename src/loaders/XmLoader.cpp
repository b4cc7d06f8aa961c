// Fasttracker 2 extended module loader (XM versions 0x0102 to 0x0104).
//
// File layout, little-endian:
//   File header: XmHeader below; the next part starts at 60 + its header size field
//   Parts after the header
//     0x0104:          all patterns; then each instrument, its sample headers, its sample data
//     0x0102, 0x0103:  all instruments with their sample headers; all patterns; all sample data
//   Pattern: header length u32 (not used for positioning), packing u8, rows u16 1..256 (0x0102: u8 holding
//   rows - 1), packed data size u16 (0 = empty pattern), then packed cells, row by row, channel by channel:
//                byte b with bit 7 set: a mask, then the fields of bits 0..4 (note, instrument, volume
//                column, effect, operand); otherwise b is the note and the other four fields follow
//                note 1..96 = C-0..B-7, 97 = key off
//   Instrument: XmInstrumentHeader below (its header size Hi counts from its start; 29 means no sample
//   headers follow), then n sample headers of 40 bytes (XmSampleHeader below)
//   Sample data: delta-coded 8-bit values, or 16-bit values low byte first; 8-bit samples whose reserved
//                byte is 0xAD are 4-bit ADPCM: a 16-byte step table, then (length + 1) / 2 bytes of nibbles
//   Message (optional, at the end): "text", u32 length L, L bytes of text
#include "loaders/XmLoader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/ByteReader.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr unsigned kMaxListEntries = 256;
constexpr unsigned kMaxChannels = 255; // a pattern stores its channel count in one byte
constexpr unsigned kMaxRows = 256;
constexpr std::uint32_t kShortInstrumentHeader = 29;
constexpr std::uint32_t kInstrumentFixedSize = 33;
constexpr std::uint32_t kInstrumentLongest = 263; // the fields up to the reserved word
// Sample numbers in the note map are bytes, so only the first 256 headers of an instrument can be named.
constexpr unsigned kLocalMapSize = 256;
constexpr int kMappedNotes = 96;
constexpr int kSampleMapSize = 120;
constexpr int kEnvelopePoints = 12;
constexpr unsigned kEnvelopeMaxValue = 64;
constexpr std::size_t kSampleHeaderSize = 40;
constexpr std::size_t kSampleNameSize = 22;
constexpr std::uint8_t kFileKeyOff = 97;
constexpr std::uint8_t kAdpcmPacked = 0xAD; // sample header reserved byte of 4-bit ADPCM samples

struct XmHeader {
    char signature[17];        //  0  "Extended Module: "
    char name[20];             // 17  module name
    char trackerName[20];      // 38  after the 0x1A byte at 37
    std::uint16_t version;     // 58  0x0102, 0x0103 or 0x0104
    std::uint32_t headerSize;  // 60  counted from this field
    std::uint16_t orderCount;  // 64  song length, <= 256
    std::uint16_t restart;     // 66
    std::uint16_t channels;    // 68  <= 255
    std::uint16_t patterns;    // 70  <= 256
    std::uint16_t instruments; // 72  <= 256
    std::uint16_t flags;       // 74  bit 0 linear frequency table
    std::uint16_t tempo;       // 76  ticks per row
    std::uint16_t bpm;         // 78
    std::uint8_t orders[256];  // 80

    // Reads up to the header size field, then the fields the declared size covers (the rest read as 0).
    // False without the signature; its trailing space is not required.
    bool read(ByteReader& in) {
        in.text(signature, sizeof signature);
        if (std::memcmp(signature, "Extended Module:", 16) != 0) return false;
        in.text(name, sizeof name);
        in.skip(1);
        in.text(trackerName, sizeof trackerName);
        version = in.u16le();
        headerSize = in.u32le();
        ByteReader h = in.sub(headerSize >= 4 ? headerSize - 4 : 0);
        orderCount = h.u16le();
        restart = h.u16le();
        channels = h.u16le();
        patterns = h.u16le();
        instruments = h.u16le();
        flags = h.u16le();
        tempo = h.u16le();
        bpm = h.u16le();
        h.bytes(orders, sizeof orders);
        return true;
    }
};

struct XmEnvelopeFields {
    std::uint16_t points[kEnvelopePoints][2]; // (x, y 0..64) pairs
    std::uint8_t count, sustain, loopStart, loopEnd, type;
};

struct XmInstrumentHeader {
    std::uint32_t size;               //   0  header size Hi
    char name[22];                    //   4
    std::uint8_t type;                //  26
    std::uint16_t sampleCount;        //  27
    std::uint32_t sampleHeaderSize;   //  29  always read as 40
    std::uint8_t sampleNumbers[96];   //  33  sample for each of the notes 1..96
    XmEnvelopeFields volume, panning; // 129  points (129 volume, 177 panning), then the counts at 225,
                                      //      sustain/loop points at 227, types at 233
    std::uint8_t vibratoType;         // 235
    std::uint8_t vibratoSweep;        // 236
    std::uint8_t vibratoDepth;        // 237
    std::uint8_t vibratoRate;         // 238
    std::uint16_t fadeout;            // 239
    std::uint16_t reserved;           // 241  further bytes up to Hi are skipped

    void readHead(ByteReader& in) {
        size = in.u32le();
        in.text(name, sizeof name);
        type = in.u8();
        sampleCount = in.u16le();
    }
    // The fields after the first 29 bytes, from a reader clamped to the header's size.
    void readRest(ByteReader in) {
        sampleHeaderSize = in.u32le();
        in.bytes(sampleNumbers, sizeof sampleNumbers);
        for (auto& point : volume.points) point[0] = in.u16le(), point[1] = in.u16le();
        for (auto& point : panning.points) point[0] = in.u16le(), point[1] = in.u16le();
        volume.count = in.u8();
        panning.count = in.u8();
        volume.sustain = in.u8(), volume.loopStart = in.u8(), volume.loopEnd = in.u8();
        panning.sustain = in.u8(), panning.loopStart = in.u8(), panning.loopEnd = in.u8();
        volume.type = in.u8();
        panning.type = in.u8();
        vibratoType = in.u8();
        vibratoSweep = in.u8();
        vibratoDepth = in.u8();
        vibratoRate = in.u8();
        fadeout = in.u16le();
        reserved = in.u16le();
    }
};

struct XmSampleHeader {
    std::uint32_t length;       //  0  bytes
    std::uint32_t loopStart;    //  4  bytes
    std::uint32_t loopLength;   //  8  bytes
    std::uint8_t volume;        // 12  0..64
    std::int8_t finetune;       // 13  1/128 semitone
    std::uint8_t type;          // 14  bits 0-1 loop (0 none, 1 forward, 2 ping-pong), bit 4 16-bit
    std::uint8_t panning;       // 15
    std::int8_t relativeNote;   // 16
    std::uint8_t reserved;      // 17
    char name[kSampleNameSize]; // 18

    void read(ByteReader in) {
        length = in.u32le();
        loopStart = in.u32le();
        loopLength = in.u32le();
        volume = in.u8();
        finetune = in.i8();
        type = in.u8();
        panning = in.u8();
        relativeNote = in.i8();
        reserved = in.u8();
        in.text(name, sizeof name);
    }
};

void fillSampleMap(InstrumentRecord& instrument) {
    std::fill_n(instrument.sampleMap, kSampleMapSize, -1);
}

// Point counts, point indices and values come straight from the file; they are limited here so the player
// never reads past the 12 points or scales beyond full volume.
Envelope buildEnvelope(const XmEnvelopeFields& fields) {
    Envelope envelope{};
    for (int p = 0; p < kEnvelopePoints; ++p) {
        envelope.points[p].position = fields.points[p][0];
        const unsigned value = std::min<unsigned>(fields.points[p][1], kEnvelopeMaxValue);
        envelope.points[p].value = static_cast<std::uint16_t>(value * 4);
    }
    const std::uint8_t count = std::min<std::uint8_t>(fields.count, kEnvelopePoints);
    envelope.pointCount = count;
    envelope.sustainPoint = fields.sustain;
    envelope.loopStart = fields.loopStart;
    envelope.loopEnd = fields.loopEnd;
    envelope.flags = fields.type;
    if (envelope.sustainPoint >= count) {
        envelope.sustainPoint = 0;
        envelope.flags &= static_cast<std::uint8_t>(~ENV_SUSTAIN);
    }
    if (envelope.loopStart >= count || envelope.loopEnd >= count) {
        envelope.loopStart = 0;
        envelope.loopEnd = 0;
        envelope.flags &= static_cast<std::uint8_t>(~ENV_LOOP);
    }
    return envelope;
}

// Unpacks rows x channels cells; data that ends early leaves the remaining cells empty.
// How far packed pattern data reaches: the cells it describes, in row order, and whether any of them
// holds something.
struct PackedExtent {
    std::size_t cells = 0;
    bool data = false;
};

PackedExtent measurePacked(ByteReader packed, std::size_t gridCells) {
    PackedExtent extent;
    while (extent.cells < gridCells && !packed.atEnd()) {
        const std::uint8_t first = packed.u8();
        const int fields = (first & 0x80) ? std::popcount(static_cast<unsigned>(first & 0x1F)) : 4;
        if ((first & 0x80) == 0 && first != 0) extent.data = true;
        for (int i = 0; i < fields && !packed.atEnd(); ++i)
            if (packed.u8() != 0) extent.data = true;
        ++extent.cells;
    }
    return extent;
}

void decodePattern(ByteReader packed, PatternRecord& pattern) {
    for (int row = 0; row < pattern.rows; ++row) {
        for (int channel = 0; channel < pattern.channels; ++channel) {
            if (packed.atEnd()) return;
            std::uint8_t fields[5] = {};
            const std::uint8_t first = packed.u8();
            if (first & 0x80) {
                for (int bit = 0; bit < 5; ++bit)
                    if ((first & (1u << bit)) && !packed.atEnd()) fields[bit] = packed.u8();
            } else {
                fields[0] = first;
                for (int i = 1; i < 5 && !packed.atEnd(); ++i) fields[i] = packed.u8();
            }
            CellRef cell = pattern.cell(row, channel);
            if (!cell.valid()) return;
            // A masked note byte can hold any value; those past the note cut mean nothing.
            const std::uint8_t note = fields[0] == kFileKeyOff ? NoteKeyOff : fields[0];
            cell.note(note > NoteCutValue ? NoteNone : note);
            cell.instrument(fields[1]);
            cell.effect(0, translateXmVolumeColumn(fields[2]));
            cell.effect(1, translateXmEffect(fields[3], fields[4]));
        }
    }
}

SampleRecord sampleFrom(const XmSampleHeader& h, const XmInstrumentHeader& instrument,
                        std::uint16_t envelope) {
    SampleRecord sample{};
    const bool fades = (instrument.volume.type & ENV_ENABLED) != 0;
    sample.flags = SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING;
    sample.volumeEnvelope = envelope;
    sample.panningEnvelope = envelope;
    sample.vibratoType = instrument.vibratoType;
    sample.vibratoSweep = instrument.vibratoSweep;
    sample.vibratoDepth = static_cast<std::uint8_t>(std::min(2u * instrument.vibratoDepth, 255u));
    sample.vibratoRate = instrument.vibratoRate;
    sample.fadeout = fades ? static_cast<std::uint16_t>(std::min(2u * instrument.fadeout, 0xFFFFu)) : 0;
    sample.length = h.length;
    sample.loopStart = h.loopStart;
    sample.loopLength = h.loopLength;
    sample.volume = scaleVolume64(h.volume);
    sample.finetune = h.finetune;
    sample.type = h.type;
    sample.panning = h.panning;
    sample.relativeNote = h.relativeNote;
    sample.reserved = h.reserved;
    char name[kSampleNameSize + 1] = {};
    std::memcpy(name, h.name, kSampleNameSize);
    copyTrimmed(sample.name, name, kSampleNameSize + 1, false);
    return sample;
}

class XmReader {
  public:
    XmReader(ByteReader& in, Module& module) : in_(in), module_(module) {}

    [[nodiscard]] int run() {
        if (int rc = readHeader(); rc != kOk) return rc;
        const int instrumentCount = module_.instrumentCount;
        if (module_.formatVersion == 0x0104) {
            if (int rc = readPatterns(); rc != kOk) return rc;
            int i = 0;
            for (; i < instrumentCount && !in_.atEnd(); ++i) {
                const int first = nextSample_;
                if (int rc = readInstrument(i); rc != kOk) return rc;
                if (int rc = readSampleData(first, nextSample_); rc != kOk) return rc;
            }
            // Instruments the file does not hold name no sample.
            for (; i < instrumentCount; ++i) fillSampleMap(module_.instruments[i]);
        } else {
            for (int i = 0; i < instrumentCount; ++i)
                if (int rc = readInstrument(i); rc != kOk) return rc;
            if (int rc = readPatterns(); rc != kOk) return rc;
            if (int rc = readSampleData(0, nextSample_); rc != kOk) return rc;
        }
        module_.sampleCount = static_cast<std::uint16_t>(nextSample_);
        module_.volumeEnvelopeCount = static_cast<std::uint16_t>(envelopes_);
        module_.panningEnvelopeCount = static_cast<std::uint16_t>(envelopes_);
        readMessage();
        module_.fixLoops(false);
        return kOk;
    }

  private:
    [[nodiscard]] int readHeader() {
        XmHeader h;
        if (!h.read(in_)) return kErrNotFormat;
        std::memcpy(module_.signature, h.signature, sizeof h.signature);
        std::memcpy(module_.songTitle, h.name, sizeof h.name);
        std::memcpy(module_.trackerName, h.trackerName, sizeof h.trackerName);
        module_.titleEnd = 0;
        module_.formatVersion = h.version;
        if (h.version < 0x0102 || h.version > 0x0104) return kErrNotFormat;
        if (h.headerSize < 4) return kErrNotFormat;
        module_.headerSize = h.headerSize - 4;
        if (h.orderCount > kMaxListEntries || h.patterns > kMaxListEntries ||
            h.instruments > kMaxListEntries || h.channels > kMaxChannels)
            return kErrNotFormat;
        module_.orderCount = h.orderCount;
        module_.restartPosition = h.restart;
        module_.channelCount = h.channels;
        module_.patternCount = h.patterns;
        module_.instrumentCount = h.instruments;
        module_.flags = h.flags;
        module_.defaultSpeed = h.tempo;
        module_.defaultBpm = h.bpm;
        std::memcpy(module_.orders, h.orders, kMaxListEntries);
        module_.mainVolume = 255;
        std::fill_n(module_.channelPanning, 32, std::uint8_t{128});
        return kOk;
    }

    [[nodiscard]] int readPatterns() {
        for (int p = 0; p < module_.patternCount; ++p) {
            PatternRecord& pattern = module_.patterns[p];
            // The data start where the stored header length says, which some trackers make longer than
            // the fields read here.
            const std::size_t start = in_.tell();
            pattern.headerLength = in_.u32le();
            pattern.packing = in_.u8();
            unsigned rows = module_.formatVersion == 0x0102 ? in_.u8() + 1u : in_.u16le();
            pattern.packedSize = in_.u16le();
            if (pattern.headerLength > in_.tell() - start) in_.seek(start + pattern.headerLength);
            if (rows > kMaxRows) return kErrNotFormat;
            // A pattern of no rows plays as one empty row, so every pattern has cells to walk.
            if (rows == 0) rows = 1;
            pattern.rows = static_cast<std::uint16_t>(rows);
            pattern.effectSlots = 2;
            pattern.channels = static_cast<std::uint8_t>(module_.channelCount);
            // Cells only for the rows the packed data reaches, and none when it holds nothing: the rest
            // plays as empty rows, and memory follows what the file holds rather than its header fields.
            const ByteReader packed = in_.sub(pattern.packedSize);
            const PackedExtent extent = measurePacked(packed, std::size_t{rows} * pattern.channels);
            if (extent.data) {
                const std::size_t reachedRows = (extent.cells + pattern.channels - 1) / pattern.channels;
                pattern.cells.assign(reachedRows * pattern.channels * pattern.cellSize(), 0);
                decodePattern(packed, pattern);
            }
        }
        return kOk;
    }

    [[nodiscard]] int readInstrument(int index) {
        InstrumentRecord& instrument = module_.instruments[index];
        XmInstrumentHeader h{};
        h.readHead(in_);
        instrument.headerSize = h.size;
        std::memcpy(instrument.name, h.name, sizeof h.name);
        instrument.type = h.type;
        instrument.sampleCount = h.sampleCount;
        if (h.size == kShortInstrumentHeader) {
            fillSampleMap(instrument);
            return kOk;
        }
        if (h.size < kInstrumentFixedSize || h.size > kInstrumentLongest) {
            in_.skip(4);
            return kErrMemory;
        }
        h.readRest(in_.sub(h.size - kShortInstrumentHeader));
        instrument.sampleHeaderSize = h.sampleHeaderSize;
        if (h.sampleCount == 0) {
            fillSampleMap(instrument);
            return kOk;
        }
        for (std::uint8_t number : h.sampleNumbers)
            if (number > h.sampleCount) return kErrNotFormat;

        if (!appendEnvelope(module_.volumeEnvelopes, buildEnvelope(h.volume)) ||
            !appendEnvelope(module_.panningEnvelopes, buildEnvelope(h.panning)))
            return kErrMemory;
        instrument.reserved = h.reserved;
        return readSampleHeaders(h, instrument);
    }

    // The instrument's sample headers: samples with data take the next sample records, and the note map
    // is rewritten to name them.
    [[nodiscard]] int readSampleHeaders(const XmInstrumentHeader& h, InstrumentRecord& instrument) {
        const auto envelopeNumber = static_cast<std::uint16_t>(envelopes_ + 1);
        int localMap[kLocalMapSize];
        std::fill_n(localMap, kLocalMapSize, -1);
        int kept = 0;
        for (unsigned k = 0; k < h.sampleCount; ++k) {
            XmSampleHeader sh;
            sh.read(in_.sub(kSampleHeaderSize));
            // Headers the note map cannot name are passed over; their data must still be empty.
            if (k >= kLocalMapSize) {
                if (sh.length != 0) return kErrNotFormat;
                continue;
            }
            const SampleRecord sample = sampleFrom(sh, h, envelopeNumber);
            if (sample.name[0] != 0) module_.appendMessageLine(sample.name);
            if (sample.length == 0) continue;
            const int target = nextSample_ + kept;
            if (target >= kTableSize) return kErrNotFormat;
            module_.samples[target] = sample;
            if (k < kLocalMapSize) localMap[k] = kept;
            ++kept;
        }
        instrument.sampleCount = static_cast<std::uint16_t>(kept);
        for (int note = 0; note < kMappedNotes; ++note) {
            const unsigned number = h.sampleNumbers[note];
            const int local = number < h.sampleCount ? localMap[number] : -1;
            instrument.sampleMap[note] = static_cast<std::int16_t>(local < 0 ? -1 : nextSample_ + local);
        }
        // Notes above the mapped range name no sample rather than the song's first one.
        std::fill(instrument.sampleMap + kMappedNotes, instrument.sampleMap + kSampleMapSize, -1);
        nextSample_ += kept;
        ++envelopes_;
        return kOk;
    }

    // Sample data of the kept samples first..last-1, in order: byte lengths, so the 16-bit samples' frame
    // counts and loops are halved here. Some trackers pack 8-bit samples as 4-bit ADPCM and mark them in
    // the header's reserved byte; their length counts frames.
    [[nodiscard]] int readSampleData(int first, int last) {
        for (int j = first; j < last; ++j) {
            SampleRecord& sample = module_.samples[j];
            if (sample.reserved == kAdpcmPacked && !sample.is16Bit()) {
                if (int rc = readAdpcm4Sample(in_, module_, j); rc != kOk) return rc;
                continue;
            }
            const std::uint32_t bytes = sample.length;
            unsigned flags = DecodeDelta;
            if (sample.is16Bit()) {
                flags |= Decode16Bit;
                sample.length /= 2;
                sample.loopStart /= 2;
                sample.loopLength /= 2;
            }
            if (int rc = readSample(in_, module_, j, flags, bytes); rc != kOk) return rc;
        }
        return kOk;
    }

    // The optional "text" block replaces the message built from the sample names.
    void readMessage() {
        if (!in_.canRead(8) || !in_.expect("text")) return;
        ByteReader text = in_.sub(in_.u32le());
        module_.allocateMessage(static_cast<std::uint32_t>(text.size()) + 1);
        if (!module_.messageText()) return;
        std::vector<char> chars(text.size() + 1, 0);
        text.text(chars.data(), text.size());
        module_.appendMessageLine(chars.data());
    }

    ByteReader& in_;
    Module& module_;
    int nextSample_ = 0; // next free sample record
    int envelopes_ = 0;  // instruments that have received envelopes
};

} // namespace

const char* XmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<XmHeader>(header) ? "XM" : nullptr;
}

int XmLoader::read(ByteReader& in, Module& module) const {
    XmReader reader(in, module);
    return reader.run();
}

} // namespace tarnwick

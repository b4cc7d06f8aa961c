// Loader for Cubic Tiny XM (MXM) modules.
//
// File layout, little-endian:
//   MxmHeader below (1872 bytes), with the order list and the table of pattern offsets
//   layout 1 only: 2048 sample offsets (u32), one per sample in song order
//   instruments in sequence: MxmInstrument (256 bytes), then its sample records of 16 bytes
//     layout 0: start, loop start, end as 24-bit pool positions (u16 low part, u8 high part), flags,
//               volume 0..64, panning, pitch (s16, 1/256 semitone), 2 bytes not used
//     layout 1: loop start and end (u32, from the sample's start), flags, volume, panning, pitch, 3 bytes
//               not used; the start comes from the sample offset table
//     flags: bit 2 16-bit, bit 3 forward loop, bit 4 ping-pong loop
//   patterns at their offsets: rows (u32), then per row channel entries ended by a zero byte: a byte b
//     (bits 0-4 channel; bit 5 note and instrument follow, bit 6 the volume column, bit 7 effect and
//     operand), XM-style values, effects 36 and above standing for the E commands
//   sample data at its offset: the 8-bit pool (bytes), then the 16-bit pool (values), optionally
//   delta-coded over each whole pool
// The layout is told apart by the bytes at 1872: a first instrument of up to 16 samples whose note map
// names only its own samples means the instruments start there (layout 0).
#include "loaders/MxmLoader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/ByteReader.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::size_t kHeaderSize = 1872;
constexpr std::size_t kSampleOffsetCount = 2048;
constexpr std::size_t kInstrumentSize = 256;
constexpr std::size_t kSampleRecordSize = 16;
constexpr unsigned kMaxListEntries = 256;
constexpr unsigned kMaxChannels = 32;
constexpr unsigned kMaxRows = 256;
constexpr unsigned kLayoutProbeSamples = 16;
constexpr int kMappedNotes = 96;
constexpr int kEnvelopePoints = 12;
constexpr unsigned kEnvelopeMaxValue = 64;
constexpr unsigned kEnvelopeIndexLimit = 24;
constexpr std::uint8_t kFileKeyOff = 97;
constexpr std::uint8_t kFirstExtendedEffect = 36;
constexpr std::uint8_t kXmExtendedEffect = 0x0E;

struct MxmHeader {
    char signature[4];                 //    0  "MXM" and a zero byte
    std::uint32_t orderCount;          //    4
    std::uint32_t restart;             //    8
    std::uint32_t channels;            //   12
    std::uint32_t patterns;            //   16
    std::uint32_t instruments;         //   20
    std::uint8_t speed;                //   24
    std::uint8_t bpm;                  //   25
    std::uint16_t flags;               //   26  bit 0 linear frequencies, bit 2 delta-coded samples
    std::uint32_t sampleData;          //   28  file offset of the sample pools
    std::uint32_t pool8Bytes;          //   32
    std::uint32_t pool16Values;        //   36
                                       //   40  40 bytes not used
    std::uint8_t orders[256];          //   80
                                       //  336  128 instrument offsets, not used
    std::uint32_t patternOffsets[256]; //  848

    // False on a wrong signature or a header the file does not hold.
    bool read(ByteReader& in) {
        in.text(signature, sizeof signature);
        orderCount = in.u32le();
        restart = in.u32le();
        channels = in.u32le();
        patterns = in.u32le();
        instruments = in.u32le();
        speed = in.u8();
        bpm = in.u8();
        flags = in.u16le();
        sampleData = in.u32le();
        pool8Bytes = in.u32le();
        pool16Values = in.u32le();
        in.skip(40);
        in.bytes(orders, sizeof orders);
        in.skip(512);
        for (auto& offset : patternOffsets) offset = in.u32le();
        return !in.overrun() && std::memcmp(signature, "MXM", 3) == 0;
    }
};

struct MxmEnvelopeFields {
    std::uint8_t lastPoint;                   // number of points minus 1
    std::uint8_t sustain;                     // 24 and above: none
    std::uint8_t loopStart;                   //
    std::uint8_t loopEnd;                     // 24 and above: no loop
    std::uint16_t points[kEnvelopePoints][2]; // (ticks to the next point, value 0..64)

    void read(ByteReader& in) {
        lastPoint = in.u8();
        sustain = in.u8();
        loopStart = in.u8();
        loopEnd = in.u8();
        for (auto& point : points) point[0] = in.u16le(), point[1] = in.u16le();
    }

    // The 12 stored points are all there is; sustain and loop are kept only where they name them.
    [[nodiscard]] Envelope build() const {
        Envelope envelope{};
        if (lastPoint >= 1 && lastPoint < kEnvelopeIndexLimit) {
            const int count = std::min<int>(lastPoint + 1, kEnvelopePoints);
            envelope.pointCount = static_cast<std::uint8_t>(count);
            envelope.flags = ENV_ENABLED;
            unsigned position = 0;
            for (int k = 0; k < count; ++k) {
                envelope.points[k].position = static_cast<std::uint16_t>(position);
                envelope.points[k].value =
                    static_cast<std::uint16_t>(4 * std::min<unsigned>(points[k][1], kEnvelopeMaxValue));
                position += points[k][0];
            }
        }
        if (sustain < envelope.pointCount) {
            envelope.sustainPoint = sustain;
            envelope.flags |= ENV_SUSTAIN;
        }
        if (loopStart <= loopEnd && loopEnd < envelope.pointCount) {
            envelope.loopStart = loopStart;
            envelope.loopEnd = loopEnd;
            envelope.flags |= ENV_LOOP;
        }
        return envelope;
    }
};

struct MxmInstrument {
    std::uint32_t sampleCount;      //   0
    std::uint8_t sampleNumbers[96]; //   4  sample within the instrument for the notes 1..96
    std::uint16_t fadeout;          // 100
    std::uint8_t vibratoType;       // 102  1, 2, 3 for the waveforms 3, 1, 2
    std::uint8_t vibratoSweep;      // 103
    std::uint8_t vibratoDepth;      // 104
    std::uint8_t vibratoRate;       // 105
    MxmEnvelopeFields volume;       // 106
    MxmEnvelopeFields panning;      // 158
                                    // 210  46 bytes not used

    void read(ByteReader in) {
        sampleCount = in.u32le();
        in.bytes(sampleNumbers, sizeof sampleNumbers);
        fadeout = in.u16le();
        vibratoType = in.u8();
        vibratoSweep = in.u8();
        vibratoDepth = in.u8();
        vibratoRate = in.u8();
        volume.read(in);
        panning.read(in);
    }

    [[nodiscard]] std::uint8_t waveform() const {
        switch (vibratoType) {
        case 1: return 3;
        case 2: return 1;
        case 3: return 2;
        default: return 0;
        }
    }
};

struct MxmSampleRecord {
    std::uint32_t start;     // layout 0 only
    std::uint32_t loopStart; // layout 0: pool position; layout 1: from the sample's start
    std::uint32_t end;       // likewise
    std::uint8_t flags;      // bit 2 16-bit, bit 3 forward loop, bit 4 ping-pong loop
    std::uint8_t volume;     // 0..64
    std::uint8_t panning;
    std::uint16_t pitch; // signed, 1/256 semitone

    [[nodiscard]] bool is16Bit() const { return (flags & 0x04) != 0; }
    [[nodiscard]] std::uint8_t loopKind() const {
        if (flags & 0x10) return LOOP_PINGPONG;
        return (flags & 0x08) ? LOOP_FORWARD : LOOP_NONE;
    }

    void read(ByteReader in, bool layout1) {
        const auto u24 = [&in] {
            const std::uint32_t low = in.u16le();
            return low | (static_cast<std::uint32_t>(in.u8()) << 16);
        };
        if (layout1) {
            start = 0;
            loopStart = in.u32le();
            end = in.u32le();
        } else {
            start = u24();
            loopStart = u24();
            end = u24();
        }
        flags = in.u8();
        volume = in.u8();
        panning = in.u8();
        pitch = in.u16le();
    }
};

// Pool positions of one sample: frames of its own width.
struct PoolSpan {
    std::uint64_t start = 0, loopStart = 0, end = 0;
};

// The pitch in 1/256 semitone as relative note and finetune (1/128 semitone); odd values are not used.
NoteAndFinetune pitchToNote(std::uint16_t pitch) {
    const unsigned high = pitch >> 8;
    const unsigned low = pitch & 0xFF;
    NoteAndFinetune result;
    if (low & 1) return result;
    if (high == 0x9F) {
        result.relativeNote = -96;
        result.finetune = static_cast<std::int8_t>(static_cast<int>(low / 2) - 128);
    } else if (low == 0) {
        result.relativeNote = static_cast<std::int8_t>(high + 1);
        result.finetune = -128;
    } else {
        result.relativeNote = static_cast<std::int8_t>(high);
        result.finetune = static_cast<std::int8_t>(low / 2);
    }
    return result;
}

CellEffect translateVolumeColumn(std::uint8_t volume) {
    if (volume >= 0x60 && (volume & 0x0F) == 0) return {};
    if ((volume >> 4) == 0xF) return {TonePorta, static_cast<std::uint8_t>(volume & 0x0F)};
    return translateXmVolumeColumn(volume);
}

struct MxmEntry {
    std::uint8_t note = 0, instrument = 0, volume = 0, effect = 0, operand = 0;
};

void writeCell(CellRef cell, const MxmEntry& entry) {
    // Values past the note cut mean nothing; key off is the XM note 97.
    std::uint8_t note = entry.note == kFileKeyOff ? NoteKeyOff : entry.note;
    if (note > NoteCutValue) note = NoteNone;
    cell.note(note);
    cell.instrument(entry.instrument);
    cell.effect(0, translateVolumeColumn(entry.volume));
    std::uint8_t effect = entry.effect;
    std::uint8_t operand = entry.operand;
    if (effect >= kFirstExtendedEffect) {
        operand = static_cast<std::uint8_t>(((effect - kFirstExtendedEffect) * 16) | operand);
        effect = kXmExtendedEffect;
    }
    cell.effect(1, translateXmEffect(effect, operand));
}

// Rows of channel entries; data that ends early leaves the remaining rows empty.
void decodePattern(ByteReader& data, PatternRecord& pattern) {
    for (int row = 0; row < pattern.rows; ++row) {
        std::array<MxmEntry, kMaxChannels> entries{};
        while (!data.atEnd()) {
            const std::uint8_t b = data.u8();
            if (b == 0) break;
            MxmEntry& entry = entries[b & 0x1F];
            if (b & 0x20) {
                entry.note = data.u8();
                entry.instrument = data.u8();
            }
            if (b & 0x40) entry.volume = data.u8();
            if (b & 0x80) {
                entry.effect = data.u8();
                entry.operand = data.u8();
            }
        }
        for (int c = 0; c < pattern.channels; ++c) writeCell(pattern.cell(row, c), entries[c]);
    }
}

// A pool copied out of the file (as much of it as the file holds) and undone from its delta coding.
std::vector<std::uint8_t> readPool(const ByteReader& in, std::uint64_t offset, std::uint64_t bytes,
                                   bool delta, bool sixteenBit) {
    // Asking the reader for the whole pool lets it note a file cut short; it hands out what is there.
    ByteReader from = in.from(static_cast<std::size_t>(std::min<std::uint64_t>(offset, SIZE_MAX)));
    const std::span<const std::uint8_t> held =
        from.block(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX)));
    std::vector<std::uint8_t> pool(held.begin(), held.end());
    if (!delta) return pool;
    if (sixteenBit) {
        std::uint16_t sum = 0;
        for (std::size_t k = 0; k + 1 < pool.size(); k += 2) {
            sum = static_cast<std::uint16_t>(sum + (pool[k] | (pool[k + 1] << 8)));
            pool[k] = static_cast<std::uint8_t>(sum & 0xFF);
            pool[k + 1] = static_cast<std::uint8_t>(sum >> 8);
        }
    } else {
        std::uint8_t sum = 0;
        for (std::uint8_t& b : pool) b = sum = static_cast<std::uint8_t>(sum + b);
    }
    return pool;
}

class MxmReader {
  public:
    MxmReader(ByteReader& in, Module& module) : in_(in), module_(module) {}

    [[nodiscard]] int run() {
        if (!header_.read(in_)) return kErrNotFormat;
        if (header_.orderCount > kMaxListEntries || header_.patterns > kMaxListEntries ||
            header_.instruments > kMaxListEntries || header_.channels > kMaxChannels)
            return kErrNotFormat;
        fillHeader();
        const bool layout1 = hasSampleOffsetTable();
        if (layout1) {
            ByteReader table = in_.at(kHeaderSize, kSampleOffsetCount * 4);
            sampleOffsets_.resize(kSampleOffsetCount);
            for (auto& offset : sampleOffsets_) offset = table.u32le();
        }
        ByteReader list = in_.from(kHeaderSize + (layout1 ? kSampleOffsetCount * 4 : 0));
        for (unsigned i = 0; i < header_.instruments; ++i)
            if (int rc = readInstrument(list, i, layout1); rc != kOk) return rc;
        module_.sampleCount = static_cast<std::uint16_t>(spans_.size());
        module_.volumeEnvelopeCount = static_cast<std::uint16_t>(header_.instruments);
        module_.panningEnvelopeCount = static_cast<std::uint16_t>(header_.instruments);
        if (int rc = readPatterns(); rc != kOk) return rc;
        if (int rc = readSampleData(); rc != kOk) return rc;
        module_.fixLoops(false);
        return kOk;
    }

  private:
    void fillHeader() {
        std::memcpy(module_.signature, header_.signature, 3);
        std::strncpy(module_.trackerName, "..converted..", sizeof module_.trackerName - 1);
        module_.orderCount = static_cast<std::uint16_t>(header_.orderCount);
        module_.restartPosition =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(header_.restart, 0xFFFF));
        module_.channelCount = static_cast<std::uint16_t>(header_.channels);
        module_.patternCount = static_cast<std::uint16_t>(header_.patterns);
        module_.instrumentCount = static_cast<std::uint16_t>(header_.instruments);
        module_.defaultSpeed = header_.speed;
        module_.defaultBpm = header_.bpm;
        module_.flags = header_.flags & LinearFrequencies;
        module_.mainVolume = 255;
        std::memcpy(module_.orders, header_.orders, sizeof header_.orders);
    }

    // Layout 0 holds an instrument at 1872 whose note map names only its own (at most 16) samples. An
    // instrument without samples is taken as one too: an offset table's first entry is never 0.
    [[nodiscard]] bool hasSampleOffsetTable() const {
        ByteReader probe = in_.at(kHeaderSize, 4 + kMappedNotes);
        const std::uint32_t samples = probe.u32le();
        if (samples == 0) return false;
        if (samples > kLayoutProbeSamples) return true;
        for (int note = 0; note < kMappedNotes; ++note)
            if (probe.u8() >= samples) return true;
        return false;
    }

    [[nodiscard]] int readInstrument(ByteReader& list, unsigned index, bool layout1) {
        MxmInstrument h;
        h.read(list.sub(kInstrumentSize));
        const std::size_t first = spans_.size();
        if (h.sampleCount > kTableSize - first) return kErrNotFormat;
        InstrumentRecord& instrument = module_.instruments[index];
        instrument.sampleCount = static_cast<std::uint16_t>(h.sampleCount);
        std::fill(std::begin(instrument.sampleMap), std::end(instrument.sampleMap), std::int16_t{-1});
        for (int note = 0; note < kMappedNotes; ++note)
            if (h.sampleNumbers[note] < h.sampleCount)
                instrument.sampleMap[note] = static_cast<std::int16_t>(first + h.sampleNumbers[note]);

        const Envelope volume = h.volume.build();
        if (!appendEnvelope(module_.volumeEnvelopes, volume) ||
            !appendEnvelope(module_.panningEnvelopes, h.panning.build()))
            return kErrMemory;
        const auto envelope = static_cast<std::uint16_t>(index + 1);
        const bool fades = (volume.flags & ENV_ENABLED) != 0;
        for (std::uint32_t j = 0; j < h.sampleCount; ++j) {
            MxmSampleRecord record;
            record.read(list.sub(kSampleRecordSize), layout1);
            const std::size_t k = first + j;
            SampleRecord& sample = module_.samples[k];
            sample = SampleRecord{};
            sample.flags = SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING;
            sample.volumeEnvelope = envelope;
            sample.panningEnvelope = envelope;
            sample.vibratoType = h.waveform();
            sample.vibratoSweep = h.vibratoSweep;
            sample.vibratoDepth = static_cast<std::uint8_t>(std::min(2u * h.vibratoDepth, 255u));
            sample.vibratoRate = h.vibratoRate;
            sample.fadeout = fades ? static_cast<std::uint16_t>(std::min(2u * h.fadeout, 0xFFFFu)) : 0;
            sample.volume = scaleVolume64(record.volume);
            sample.panning = record.panning;
            sample.type = record.loopKind();
            if (record.is16Bit()) sample.type |= SAMPLE_16BIT;
            const NoteAndFinetune pitch = pitchToNote(record.pitch);
            sample.relativeNote = pitch.relativeNote;
            sample.finetune = pitch.finetune;
            PoolSpan span{record.start, record.loopStart, record.end};
            if (layout1 && !placeFromOffsetTable(sampleOffsets_[k], record, span)) return kErrNotFormat;
            spans_.push_back(span);
        }
        return kOk;
    }

    // The offset table gives a file offset; a sample before its pool is broken.
    [[nodiscard]] bool placeFromOffsetTable(std::uint32_t offset, const MxmSampleRecord& record,
                                            PoolSpan& span) const {
        std::uint64_t poolStart = header_.sampleData;
        if (record.is16Bit()) poolStart += header_.pool8Bytes;
        if (offset < poolStart) return false;
        span.start = (offset - poolStart) / (record.is16Bit() ? 2 : 1);
        span.loopStart = span.start + record.loopStart;
        span.end = span.start + record.end;
        return true;
    }

    [[nodiscard]] int readPatterns() {
        for (unsigned p = 0; p < header_.patterns; ++p) {
            ByteReader data = in_.from(header_.patternOffsets[p]);
            std::uint32_t rows = data.u32le();
            if (rows > kMaxRows) return kErrNotFormat;
            // A pattern of no rows plays as one empty row, so every pattern has cells to walk.
            if (rows == 0) rows = 1;
            PatternRecord& pattern = module_.patterns[p];
            pattern.rows = static_cast<std::uint16_t>(rows);
            pattern.effectSlots = 2;
            pattern.channels = static_cast<std::uint8_t>(module_.channelCount);
            if (pattern.channels == 0) continue;
            pattern.allocateCells();
            decodePattern(data, pattern);
        }
        return kOk;
    }

    // Every sample must lie inside its declared pool, loop included; frames the file does not hold are
    // cut off.
    [[nodiscard]] int readSampleData() {
        const bool delta = (header_.flags & 0x04) != 0;
        const std::vector<std::uint8_t> pool8 =
            readPool(in_, header_.sampleData, header_.pool8Bytes, delta, false);
        const std::vector<std::uint8_t> pool16 =
            readPool(in_, std::uint64_t{header_.sampleData} + header_.pool8Bytes,
                     std::uint64_t{header_.pool16Values} * 2, delta, true);
        std::uint64_t first16 = 0;
        for (std::size_t k = 0; k < spans_.size(); ++k)
            if (module_.samples[k].is16Bit()) {
                first16 = spans_[k].start;
                break;
            }
        for (std::size_t k = 0; k < spans_.size(); ++k) {
            SampleRecord& sample = module_.samples[k];
            const PoolSpan& span = spans_[k];
            const bool sixteenBit = sample.is16Bit();
            const std::uint64_t base = sixteenBit ? first16 : 0;
            const std::uint64_t poolFrames = sixteenBit ? header_.pool16Values : header_.pool8Bytes;
            if (span.start < base || span.end < span.start || span.end - base > poolFrames)
                return kErrNotFormat;
            sample.length = static_cast<std::uint32_t>(span.end - span.start);
            if (sample.loopKind() != LOOP_NONE) {
                if (span.loopStart < span.start || span.loopStart > span.end) return kErrNotFormat;
                sample.loopStart = static_cast<std::uint32_t>(span.loopStart - span.start);
                sample.loopLength = static_cast<std::uint32_t>(span.end - span.loopStart);
            }
            ByteReader pool(sixteenBit ? std::span<const std::uint8_t>(pool16)
                                       : std::span<const std::uint8_t>(pool8));
            pool.seek(static_cast<std::size_t>((span.start - base) * (sixteenBit ? 2 : 1)));
            if (int rc = readSample(pool, module_, static_cast<int>(k), sixteenBit ? Decode16Bit : 0);
                rc != kOk)
                return rc;
        }
        return kOk;
    }

    ByteReader& in_;
    Module& module_;
    MxmHeader header_{};
    std::vector<std::uint32_t> sampleOffsets_;
    std::vector<PoolSpan> spans_;
};

} // namespace

const char* MxmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<MxmHeader>(header) ? "MXM" : nullptr;
}

int MxmLoader::read(ByteReader& in, Module& module) const {
    MxmReader reader(in, module);
    return reader.run();
}

} // namespace tarnwick

// Fasttracker 2 extended module loader (XM versions 0x0102 to 0x0104).
//
// File layout, little-endian:
//   File header
//     0    17    "Extended Module: "
//     17   20    module name
//     37   u8    0x1A
//     38   20    tracker name
//     58   u16   version: 0x0102, 0x0103 or 0x0104
//     60   u32   header size H, counted from this field; the next part starts at 60 + H
//     64   u16   song length (order entries, <= 256)
//     66   u16   restart position
//     68   u16   channels (<= 255)
//     70   u16   patterns (<= 256)
//     72   u16   instruments (<= 256)
//     74   u16   flags: bit 0 linear frequency table
//     76   u16   default tempo (ticks per row)
//     78   u16   default BPM
//     80   256   order table
//   Parts after the header
//     0x0104:          all patterns; then each instrument, its sample headers, its sample data
//     0x0102, 0x0103:  all instruments with their sample headers; all patterns; all sample data
//   Pattern
//     0    u32   header length (not used for positioning)
//     4    u8    packing type
//     5    u16   rows, 1 to 256 (0x0102: u8 holding rows - 1)
//     7    u16   packed data size (0 = empty pattern)
//     9    ...   packed cells, row by row, channel by channel:
//                byte b with bit 7 set: a mask, then the fields of bits 0..4 (note, instrument, volume
//                column, effect, operand); otherwise b is the note and the other four fields follow
//                note 1..96 = C-0..B-7, 97 = key off
//   Instrument
//     0    u32   header size Hi (29: no sample headers follow)
//     4    22    name
//     26   u8    type
//     27   u16   sample count n
//     29   u32   sample header size (always read as 40)
//     33   96    sample number for each of the notes 1..96
//     129  48    volume envelope, 12 points of (x u16, y u16 0..64)
//     177  48    panning envelope, 12 points
//     225  u8    volume points          226  u8  panning points
//     227  u8    volume sustain         228  u8  volume loop start    229  u8  volume loop end
//     230  u8    panning sustain        231  u8  panning loop start   232  u8  panning loop end
//     233  u8    volume type: bit 0 on, bit 1 sustain, bit 2 loop
//     234  u8    panning type
//     235  u8    vibrato type           236  u8  vibrato sweep
//     237  u8    vibrato depth          238  u8  vibrato rate
//     239  u16   volume fade-out
//     241  u16   reserved; further bytes up to Hi are skipped
//   Sample header, 40 bytes, n of them
//     0    u32   length in bytes        4    u32  loop start in bytes    8   u32  loop length in bytes
//     12   u8    volume 0..64           13   s8   finetune (1/128 semitone)
//     14   u8    type: bits 0-1 loop (0 none, 1 forward, 2 ping-pong), bit 4 16-bit
//     15   u8    panning                16   s8   relative note          17  u8   reserved
//     18   22    name
//   Sample data: delta-coded 8-bit values, or 16-bit values low byte first
//   Message (optional, at the end): "text", u32 length L, L bytes of text
#include "loaders/XmLoader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/BinaryFile.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr char kSignatureProbe[] = "Extended Module:";
constexpr std::size_t kSignatureProbeSize = 16;
constexpr std::size_t kSignatureSize = 17;
constexpr std::size_t kHeaderNameSize = 20;

// The header fields from offset 64 on, as offsets into the header buffer.
constexpr std::size_t kHeaderBufferSize = 272;
constexpr std::size_t kSongLengthAt = 0;
constexpr std::size_t kRestartAt = 2;
constexpr std::size_t kChannelsAt = 4;
constexpr std::size_t kPatternsAt = 6;
constexpr std::size_t kInstrumentsAt = 8;
constexpr std::size_t kFlagsAt = 10;
constexpr std::size_t kTempoAt = 12;
constexpr std::size_t kBpmAt = 14;
constexpr std::size_t kOrderTableAt = 16;
constexpr std::uint32_t kHeaderSizeFieldAt = 60;

constexpr unsigned kMaxListEntries = 256;
constexpr unsigned kMaxChannels = 255; // a pattern stores its channel count in one byte
constexpr unsigned kMaxRows = 256;

constexpr std::size_t kInstrumentHeadSize = 29;
constexpr std::uint32_t kShortInstrumentHeader = 29;
constexpr std::uint32_t kInstrumentFixedSize = 33;
constexpr std::size_t kInstrumentBufferSize = 230;
// Sample numbers in the note map are bytes, so only the first 256 headers of an instrument can be named.
constexpr unsigned kLocalMapSize = 256;

// Offsets into the instrument buffer, which starts at instrument offset 33.
constexpr std::size_t kSampleNumbersAt = 0;
constexpr std::size_t kVolumePointsAt = 96;
constexpr std::size_t kPanningPointsAt = 144;
constexpr std::size_t kVolumeCountAt = 192;
constexpr std::size_t kPanningCountAt = 193;
constexpr std::size_t kVolumeSustainAt = 194;
constexpr std::size_t kPanningSustainAt = 197;
constexpr std::size_t kVolumeTypeAt = 200;
constexpr std::size_t kPanningTypeAt = 201;
constexpr std::size_t kVibratoTypeAt = 202;
constexpr std::size_t kVibratoSweepAt = 203;
constexpr std::size_t kVibratoDepthAt = 204;
constexpr std::size_t kVibratoRateAt = 205;
constexpr std::size_t kFadeoutAt = 206;
constexpr std::size_t kReservedAt = 208;

constexpr int kMappedNotes = 96;
constexpr int kSampleMapSize = 120;
constexpr int kEnvelopePoints = 12;
constexpr unsigned kEnvelopeMaxValue = 64;

constexpr std::size_t kSampleHeaderSize = 40;
constexpr std::size_t kSampleNameAt = 18;
constexpr std::size_t kSampleNameSize = 22;

constexpr std::uint8_t kFileKeyOff = 97;
constexpr std::uint32_t kMessageTag = 0x74786574; // "text" read as a little-endian u32

void fillSampleMap(InstrumentRecord& instrument) {
    std::fill_n(instrument.sampleMap, kSampleMapSize, -1);
}

// One envelope from the instrument buffer. Point counts, point indices and values come straight from the
// file; they are limited here so the player never reads past the 12 points or scales beyond full volume.
Envelope buildEnvelope(const std::uint8_t* buffer, std::size_t pointsAt, std::size_t countAt,
                       std::size_t sustainAt, std::size_t typeAt) {
    Envelope envelope{};
    for (int p = 0; p < kEnvelopePoints; ++p) {
        const std::uint8_t* point = buffer + pointsAt + 4 * static_cast<std::size_t>(p);
        envelope.points[p].position = getU16LE(point);
        const unsigned value = std::min<unsigned>(getU16LE(point + 2), kEnvelopeMaxValue);
        envelope.points[p].value = static_cast<std::uint16_t>(value * 4);
    }
    const std::uint8_t count = std::min<std::uint8_t>(buffer[countAt], kEnvelopePoints);
    envelope.pointCount = count;
    envelope.sustainPoint = buffer[sustainAt];
    envelope.loopStart = buffer[sustainAt + 1];
    envelope.loopEnd = buffer[sustainAt + 2];
    envelope.flags = buffer[typeAt];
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
void decodePattern(const std::vector<std::uint8_t>& packed, PatternRecord& pattern) {
    std::size_t pos = 0;
    const std::size_t size = packed.size();
    for (int row = 0; row < pattern.rows; ++row) {
        for (int channel = 0; channel < pattern.channels; ++channel) {
            if (pos >= size) return;
            std::uint8_t fields[5] = {};
            const std::uint8_t first = packed[pos++];
            if (first & 0x80) {
                for (int bit = 0; bit < 5; ++bit)
                    if ((first & (1u << bit)) && pos < size) fields[bit] = packed[pos++];
            } else {
                fields[0] = first;
                for (int i = 1; i < 5 && pos < size; ++i) fields[i] = packed[pos++];
            }
            std::uint8_t* cell = pattern.cellAt(row, channel);
            if (!cell) return;
            cell[kCellNote] = fields[0] == kFileKeyOff ? NoteKeyOff : fields[0];
            cell[kCellInstrument] = fields[1];
            const CellEffect volume = translateXmVolumeColumn(fields[2]);
            cell[kCellEffects] = volume.code;
            cell[kCellEffects + 1] = volume.operand;
            const CellEffect effect = translateXmEffect(fields[3], fields[4]);
            cell[kCellEffects + 2] = effect.code;
            cell[kCellEffects + 3] = effect.operand;
        }
    }
}

class XmReader {
  public:
    XmReader(BinaryFile& file, Module& module) : file_(file), module_(module) {}

    [[nodiscard]] int run() {
        const std::int32_t size = file_.size();
        if (size < 0) return kErrMemory;
        fileSize_ = static_cast<std::uint32_t>(size);

        if (int rc = readHeader(); rc != kOk) return rc;
        const int instrumentCount = module_.instrumentCount;
        if (module_.formatVersion == 0x0104) {
            if (int rc = readPatterns(); rc != kOk) return rc;
            int i = 0;
            for (; i < instrumentCount; ++i) {
                if (file_.tell() >= fileSize_) break;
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
        file_.read(module_.signature, 1, kSignatureSize);
        file_.read(module_.songTitle, 1, kHeaderNameSize);
        module_.titleEnd = file_.readU8();
        module_.titleEnd = 0;
        file_.read(module_.trackerName, 1, kHeaderNameSize);
        module_.formatVersion = file_.readU16();
        if (module_.formatVersion < 0x0102 || module_.formatVersion > 0x0104) return kErrNotFormat;

        const std::uint32_t declared = file_.readU32();
        if (declared < 4) return kErrNotFormat;
        module_.headerSize = declared - 4;
        std::uint8_t header[kHeaderBufferSize] = {};
        file_.read(header, 1, std::min<std::uint32_t>(declared - 4, kHeaderBufferSize));

        const unsigned orderCount = getU16LE(header + kSongLengthAt);
        const unsigned channelCount = getU16LE(header + kChannelsAt);
        const unsigned patternCount = getU16LE(header + kPatternsAt);
        const unsigned instrumentCount = getU16LE(header + kInstrumentsAt);
        if (orderCount > kMaxListEntries || patternCount > kMaxListEntries ||
            instrumentCount > kMaxListEntries || channelCount > kMaxChannels)
            return kErrNotFormat;
        module_.orderCount = static_cast<std::uint16_t>(orderCount);
        module_.restartPosition = getU16LE(header + kRestartAt);
        module_.channelCount = static_cast<std::uint16_t>(channelCount);
        module_.patternCount = static_cast<std::uint16_t>(patternCount);
        module_.instrumentCount = static_cast<std::uint16_t>(instrumentCount);
        module_.flags = getU16LE(header + kFlagsAt);
        module_.defaultSpeed = getU16LE(header + kTempoAt);
        module_.defaultBpm = getU16LE(header + kBpmAt);
        std::memcpy(module_.orders, header + kOrderTableAt, kMaxListEntries);

        module_.mainVolume = 255;
        std::fill_n(module_.channelPanning, 32, std::uint8_t{128});

        const std::uint64_t next = static_cast<std::uint64_t>(kHeaderSizeFieldAt) + declared;
        file_.seek(static_cast<std::uint32_t>(std::min<std::uint64_t>(next, fileSize_)));
        return kOk;
    }

    [[nodiscard]] int readPatterns() {
        for (int p = 0; p < module_.patternCount; ++p) {
            PatternRecord& pattern = module_.patterns[p];
            pattern.headerLength = file_.readU32();
            pattern.packing = file_.readU8();
            unsigned rows = module_.formatVersion == 0x0102 ? file_.readU8() + 1u : file_.readU16();
            pattern.packedSize = file_.readU16();
            if (rows > kMaxRows) return kErrNotFormat;
            // A pattern of no rows plays as one empty row, so every pattern has cells to walk.
            if (rows == 0) rows = 1;
            pattern.rows = static_cast<std::uint16_t>(rows);
            pattern.effectSlots = 2;
            pattern.channels = static_cast<std::uint8_t>(module_.channelCount);
            if (pattern.channels != 0) pattern.allocateCells();
            if (pattern.packedSize != 0) {
                std::vector<std::uint8_t> packed(pattern.packedSize);
                file_.read(packed.data(), 1, packed.size());
                decodePattern(packed, pattern);
            }
        }
        return kOk;
    }

    [[nodiscard]] int readInstrument(int index) {
        InstrumentRecord& instrument = module_.instruments[index];
        std::uint8_t head[kInstrumentHeadSize] = {};
        file_.read(head, 1, sizeof head);
        const std::uint32_t headerSize = getU32LE(head);
        instrument.headerSize = headerSize;
        std::memcpy(instrument.name, head + 4, 22);
        instrument.type = head[26];
        const unsigned count = getU16LE(head + 27);
        instrument.sampleCount = static_cast<std::uint16_t>(count);
        if (headerSize == kShortInstrumentHeader) {
            fillSampleMap(instrument);
            return kOk;
        }

        instrument.sampleHeaderSize = file_.readU32();
        if (headerSize < kInstrumentFixedSize || headerSize - kInstrumentFixedSize > kInstrumentBufferSize)
            return kErrMemory;
        std::uint8_t buffer[kInstrumentBufferSize] = {};
        file_.read(buffer, 1, headerSize - kInstrumentFixedSize);
        if (count == 0) {
            fillSampleMap(instrument);
            return kOk;
        }
        for (int note = 0; note < kMappedNotes; ++note)
            if (buffer[kSampleNumbersAt + note] > count) return kErrNotFormat;

        const Envelope volume =
            buildEnvelope(buffer, kVolumePointsAt, kVolumeCountAt, kVolumeSustainAt, kVolumeTypeAt);
        const Envelope panning =
            buildEnvelope(buffer, kPanningPointsAt, kPanningCountAt, kPanningSustainAt, kPanningTypeAt);
        if (!appendEnvelope(module_.volumeEnvelopes, volume) ||
            !appendEnvelope(module_.panningEnvelopes, panning))
            return kErrMemory;
        const auto envelopeNumber = static_cast<std::uint16_t>(envelopes_ + 1);
        const bool fades = (volume.flags & ENV_ENABLED) != 0;
        const unsigned fadeout = getU16LE(buffer + kFadeoutAt);
        instrument.reserved = getU16LE(buffer + kReservedAt);

        int localMap[kLocalMapSize];
        std::fill_n(localMap, kLocalMapSize, -1);
        int kept = 0;
        for (unsigned k = 0; k < count; ++k) {
            std::uint8_t header[kSampleHeaderSize] = {};
            file_.read(header, 1, sizeof header);
            SampleRecord sample{};
            sample.flags = SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING;
            sample.volumeEnvelope = envelopeNumber;
            sample.panningEnvelope = envelopeNumber;
            sample.vibratoType = buffer[kVibratoTypeAt];
            sample.vibratoSweep = buffer[kVibratoSweepAt];
            sample.vibratoDepth = static_cast<std::uint8_t>(std::min(2u * buffer[kVibratoDepthAt], 255u));
            sample.vibratoRate = buffer[kVibratoRateAt];
            sample.fadeout = fades ? static_cast<std::uint16_t>(std::min(2u * fadeout, 0xFFFFu)) : 0;
            sample.length = getU32LE(header);
            sample.loopStart = getU32LE(header + 4);
            sample.loopLength = getU32LE(header + 8);
            sample.volume = scaleVolume64(header[12]);
            sample.finetune = static_cast<std::int8_t>(header[13]);
            sample.type = header[14];
            sample.panning = header[15];
            sample.relativeNote = static_cast<std::int8_t>(header[16]);
            sample.reserved = header[17];
            char name[kSampleNameSize + 1] = {};
            std::memcpy(name, header + kSampleNameAt, kSampleNameSize);
            copyTrimmed(sample.name, name, kSampleNameSize + 1, false);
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
            const unsigned number = buffer[kSampleNumbersAt + note];
            const int local = number < count ? localMap[number] : -1;
            instrument.sampleMap[note] = static_cast<std::int16_t>(local < 0 ? -1 : nextSample_ + local);
        }
        // Notes above the mapped range name no sample rather than the song's first one.
        std::fill(instrument.sampleMap + kMappedNotes, instrument.sampleMap + kSampleMapSize, -1);
        nextSample_ += kept;
        ++envelopes_;
        return kOk;
    }

    // Sample data of the kept samples first..last-1, in order.
    [[nodiscard]] int readSampleData(int first, int last) {
        for (int j = first; j < last; ++j) {
            SampleRecord& sample = module_.samples[j];
            const bool sixteenBit = sample.is16Bit();
            // A truncated file supplies only what is left; the sample ends there.
            const std::uint32_t bytes = std::min(sample.length, file_.remaining());
            const std::uint32_t frames = sixteenBit ? bytes / 2 : bytes;
            if (bytes != 0) {
                const std::size_t blockBytes = sampleBlockBytes(frames, sixteenBit);
                if (blockBytes == 0 || blockBytes < bytes) return kErrMemory;
                void* block = module_.allocateSampleData(j, blockBytes);
                if (!block) return kErrMemory;
                const unsigned flags = sixteenBit ? DecodeDelta | Decode16Bit : DecodeDelta;
                if (!tarnwick::readSampleData(file_, block, bytes, frames, flags)) return kErrMemory;
            }
            sample.length = bytes;
            if (sixteenBit) {
                sample.length /= 2;
                sample.loopStart /= 2;
                sample.loopLength /= 2;
            }
            sanitizeLoop(sample);
        }
        return kOk;
    }

    // The optional "text" block replaces the message built from the sample names.
    void readMessage() {
        if (file_.remaining() < 8) return;
        if (file_.readU32() != kMessageTag) return;
        const std::uint32_t length = std::min(file_.readU32(), file_.remaining());
        module_.allocateMessage(length + 1);
        if (!module_.messageText()) return;
        std::vector<char> text(static_cast<std::size_t>(length) + 1, 0);
        file_.read(text.data(), 1, length);
        module_.appendMessageLine(text.data());
    }

    BinaryFile& file_;
    Module& module_;
    std::uint32_t fileSize_ = 0;
    int nextSample_ = 0; // next free sample record
    int envelopes_ = 0;  // instruments that have received envelopes
};

} // namespace

const char* XmLoader::identify(const std::uint8_t* header) const {
    return std::memcmp(header, kSignatureProbe, kSignatureProbeSize) == 0 ? "XM" : nullptr;
}

int XmLoader::read(ByteReader& in, Module& module) const {
    BinaryFile file = BinaryFile::fromMemory({in.data().begin(), in.data().end()});
    if (!file.isOpen()) return kErrNotFormat;
    XmReader reader(file, module);
    const int result = reader.run();
    file.close();
    return result;
}

} // namespace tarnwick

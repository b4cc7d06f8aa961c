// Loader for Digitrakker 3 (MDL) modules.
//
// File layout, little-endian: "DMDL", a version byte (high nibble = major version, 0 or 1), then chunks of
// a two-letter id, a u32 body length and the body, to the end of the file:
//   IN  MdlSongInfo below, then the order list and 8-byte channel names
//   PA  u8 pattern count; per pattern, major version 0: 32 track numbers (u16), 64 rows; major version 1:
//       u8 channel count, u8 last row, 16-byte name, then that many track numbers (u16)
//   TR  u16 track count; per track a u16 byte count and that many bytes of packed rows. A decoded track is
//       a column of 256 cells: note (above 120 = key off), instrument, volume, effect nibbles (low = first
//       column, high = second), first operand, second operand
//   II  u8 count; per instrument: number (1..255), descriptor count, 32-byte name, MdlDescriptors
//   IS  u8 count; MdlSampleInfo records (59 bytes in version 1, 57 in version 0)
//   SA  per IS record, by its packing: raw data, or a u32 packed size and packed bytes, or nothing
//   VE, PE, FE  volume, panning and pitch envelopes: u8 count, MdlEnvelopeRecords
//   ME  the song message
// Patterns only name tracks, and instruments only name sample records, so the song is assembled once every
// chunk has been read. A chunk that comes again replaces what the earlier one delivered.
#include "loaders/MdlLoader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "core/ByteReader.h"
#include "core/ChunkWalker.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kMaxChannels = 32;
constexpr int kTrackRows = 256;
constexpr int kTrackCellBytes = 6;
constexpr std::size_t kMaxTrackBytes = 2048;
constexpr std::size_t kMaxDescriptors = 16;
constexpr int kEnvelopeSteps = 15;
constexpr int kMappedNotes = 120;
constexpr std::size_t kDescriptorSize = 14;
constexpr std::size_t kEnvelopeRecordSize = 33;
constexpr std::uint8_t kFileHighestNote = 120;

// 1..255 on the 0..255 scale; 0 means silence rather than wrapping to full volume.
std::uint8_t scaleVolume255(std::uint8_t v) {
    return v == 0 ? 0 : static_cast<std::uint8_t>(((v - 1u) * 65795u) >> 16);
}

// 0..127 on the 0..255 scale; larger values are taken as full right.
std::uint8_t scalePanning127(std::uint8_t p) {
    return static_cast<std::uint8_t>((std::min<unsigned>(p, 127) * 131589u) >> 16);
}

struct MdlFileHeader {
    char signature[4];    // 0  "DMDL"
    std::uint8_t version; // 4  high nibble = major version

    // False on a wrong signature or a header the file does not hold.
    bool read(ByteReader& in) {
        in.text(signature, sizeof signature);
        version = in.u8();
        return !in.overrun() && std::memcmp(signature, "DMDL", 4) == 0;
    }
};

struct MdlSongInfo {
    char title[32];                      //  0
    char composer[20];                   // 32  not used
    std::uint16_t orderCount;            // 52
    std::uint16_t restart;               // 54
    std::uint8_t globalVolume;           // 56  0..255
    std::uint8_t speed;                  // 57
    std::uint8_t tempo;                  // 58  BPM
    std::uint8_t channels[kMaxChannels]; // 59  bit 7 channel off, bits 0-6 panning 0..127
                                         // 91  order list, then 8-byte channel names
    void read(ByteReader& in) {
        in.text(title, sizeof title);
        in.text(composer, sizeof composer);
        orderCount = in.u16le();
        restart = in.u16le();
        globalVolume = in.u8();
        speed = in.u8();
        tempo = in.u8();
        in.bytes(channels, sizeof channels);
    }
};

struct MdlDescriptor {
    std::uint8_t sampleNumber;    //  0  matched against the sample records
    std::uint8_t lastNote;        //  1  highest note map entry this descriptor covers
    std::uint8_t volume;          //  2  1..255
    std::uint8_t volumeEnvelope;  //  3  bits 0-5 number, bit 6 the volume applies, bit 7 envelope on
    std::uint8_t panning;         //  4  0..127
    std::uint8_t panningEnvelope; //  5  bits 0-5 number, bit 6 the panning applies, bit 7 envelope on
    std::uint16_t fadeout;        //  6
    std::uint8_t vibratoRate;     //  8
    std::uint8_t vibratoDepth;    //  9
    std::uint8_t vibratoSweep;    // 10
    std::uint8_t vibratoType;     // 11
                                  // 12  not used
    std::uint8_t pitchEnvelope;   // 13  bits 0-5 number, bit 7 envelope on

    void read(ByteReader in) {
        sampleNumber = in.u8();
        lastNote = in.u8();
        volume = in.u8();
        volumeEnvelope = in.u8();
        panning = in.u8();
        panningEnvelope = in.u8();
        fadeout = in.u16le();
        vibratoRate = in.u8();
        vibratoDepth = in.u8();
        vibratoSweep = in.u8();
        vibratoType = in.u8();
        in.skip(1);
        pitchEnvelope = in.u8();
    }
};

struct MdlSampleInfo {
    std::uint8_t number;                  //  0  descriptor match (version 1), instrument number (version 0)
    char name[32];                        //  1
    char fileName[8];                     // 33
    std::uint32_t rate;                   // 41  middle-C rate in Hz: u32 in version 1, u16 in version 0
    std::uint32_t length;                 // 45  bytes (43 in version 0)
    std::uint32_t loopStart;              //     bytes
    std::uint32_t loopLength;             //     bytes, 0 = no loop
    std::uint8_t volume;                  //     1..255, used by version 0
    std::uint8_t flags;                   //     bit 0 16-bit, bit 1 ping-pong loop, bits 2-3 packing
    std::span<const std::uint8_t> stored; // the record's bytes in the "SA" chunk

    [[nodiscard]] static std::size_t size(int major) { return major == 0 ? 57 : 59; }
    [[nodiscard]] bool is16Bit() const { return (flags & 0x01) != 0; }
    [[nodiscard]] unsigned packing() const { return (flags >> 2) & 0x03; }

    void read(ByteReader in, int major) {
        number = in.u8();
        in.text(name, sizeof name);
        in.text(fileName, sizeof fileName);
        rate = major == 0 ? in.u16le() : in.u32le();
        length = in.u32le();
        loopStart = in.u32le();
        loopLength = in.u32le();
        volume = in.u8();
        flags = in.u8();
        stored = {};
    }
};

struct MdlEnvelopeRecord {
    std::uint8_t number;                    //  0
    std::uint8_t points[kEnvelopeSteps][2]; //  1  (position step, value); a step of 0 ends the list
    std::uint8_t sustain;                   // 31  bits 0-3 sustain point, bit 4 sustain on, bit 5 loop on
    std::uint8_t loop;                      // 32  bits 0-3 loop start point, bits 4-7 loop end point

    void read(ByteReader in) {
        number = in.u8();
        for (auto& point : points) point[0] = in.u8(), point[1] = in.u8();
        sustain = in.u8();
        loop = in.u8();
    }

    [[nodiscard]] Envelope build() const {
        Envelope envelope{};
        unsigned position = 0;
        int count = 0;
        for (; count < kEnvelopeSteps && points[count][0] != 0; ++count) {
            position += points[count][0];
            envelope.points[count].position = static_cast<std::uint16_t>(position - 1);
            envelope.points[count].value = static_cast<std::uint16_t>((points[count][1] * 266306u) >> 16);
        }
        envelope.pointCount = static_cast<std::uint8_t>(count);
        envelope.flags = ENV_ENABLED;
        // Sustain and loop points are only kept where they name points the envelope has.
        const auto sustainPoint = static_cast<std::uint8_t>(sustain & 0x0F);
        if ((sustain & 0x10) && sustainPoint < count) {
            envelope.sustainPoint = sustainPoint;
            envelope.flags |= ENV_SUSTAIN;
        }
        const auto loopStart = static_cast<std::uint8_t>(loop & 0x0F);
        const auto loopEnd = static_cast<std::uint8_t>(loop >> 4);
        if ((sustain & 0x20) && loopStart <= loopEnd && loopEnd < count) {
            envelope.loopStart = loopStart;
            envelope.loopEnd = loopEnd;
            envelope.flags |= ENV_LOOP;
        }
        return envelope;
    }
};

using TrackCells = std::array<std::array<std::uint8_t, kTrackCellBytes>, kTrackRows>;

// Unpacks a track's rows; false when an entry reaches past the track's 256 rows or past its bytes.
bool decodeTrack(std::span<const std::uint8_t> packed, TrackCells& cells) {
    for (auto& cell : cells) cell.fill(0);
    ByteReader in(packed);
    int row = 0;
    while (!in.atEnd()) {
        const std::uint8_t b = in.u8();
        const int n = b >> 2;
        switch (b & 3) {
        case 0: // n + 1 empty rows
            if (row + n >= kTrackRows) return false;
            row += n + 1;
            break;
        case 1: { // the previous row n + 1 times (empty rows at the start of the track)
            if (row + n >= kTrackRows) return false;
            const auto previous = row > 0 ? cells[row - 1] : std::array<std::uint8_t, kTrackCellBytes>{};
            for (int k = 0; k <= n; ++k) cells[row + k] = previous;
            row += n + 1;
            break;
        }
        case 2: // a copy of row n
            if (row >= kTrackRows) return false;
            cells[row] = cells[n];
            ++row;
            break;
        default: // the flagged fields of one row
            if (row >= kTrackRows) return false;
            for (int k = 0; k < kTrackCellBytes; ++k)
                if (n & (1 << k)) cells[row][k] = in.u8();
            ++row;
            break;
        }
    }
    return !in.overrun();
}

// One effect column's command as an effect; false when it has none. Command 14 with x = 15 is handled by
// the caller, since it fills both effect slots.
bool columnEffect(int column, unsigned command, std::uint8_t p, CellEffect& out) {
    const bool first = column == 0;
    const auto y = static_cast<std::uint8_t>(p & 0x0F);
    switch (command) {
    case 1: out = {first ? PortaUpComboHalf : VolSlideUpCombo, p}; return true;
    case 2: out = {first ? PortaDownComboHalf : VolSlideDownCombo, p}; return true;
    case 3: out = {first ? TonePorta : MultiRetrig, p}; return true;
    case 4: out = {first ? Vibrato : Tremolo, p}; return true;
    case 5:
        if (!first) return false;
        out = {Arpeggio, p};
        return true;
    case 7: out = {SetBpm, p}; return true;
    case 8: out = {SetPanning, scalePanning127(p)}; return true;
    case 11: out = {PositionJump, p}; return true;
    case 12: out = {SetGlobalVolume, scaleVolume255(p)}; return true;
    case 13: out = {PatternBreak, p}; return true;
    case 15: out = {SetSpeed, p}; return true;
    case 14:
        switch (p >> 4) {
        case 1:
        case 2:
        case 10:
        case 11: out = {PanGlobalSlide, p}; return true;
        case 6: out = {PatternLoop, y}; return true;
        case 7: out = {TremoloWaveform, y}; return true;
        case 9: out = {Retrigger, y}; return true;
        case 12: out = {NoteCut, y}; return true;
        case 13: out = {NoteDelay, y}; return true;
        case 14: out = {PatternDelay, y}; return true;
        default: return false;
        }
    default: return false;
    }
}

// Effect column `column` (0 or 1) into slot 1 + column; operand `other` belongs to the other column.
void applyColumn(CellRef& cell, int column, unsigned command, std::uint8_t p, std::uint8_t other) {
    if (command == 14 && (p >> 4) == 15) {
        // The sample offset's high byte travels in the next slot.
        cell.effect(1, {SampleOffsetHigh, other});
        cell.effect(2, {EffectNone, static_cast<std::uint8_t>(p & 0x0F)});
        return;
    }
    CellEffect effect;
    if (columnEffect(column, command, p, effect)) cell.effect(1 + column, effect);
}

void writeCell(CellRef cell, const std::array<std::uint8_t, kTrackCellBytes>& raw) {
    const std::uint8_t note = raw[0] > kFileHighestNote ? NoteKeyOff : raw[0];
    cell.note(note);
    cell.instrument(raw[1]);
    if (raw[2] != 0 && note != NoteKeyOff) cell.effect(0, {SetVolume, scaleVolume255(raw[2])});
    applyColumn(cell, 0, raw[3] & 0x0F, raw[4], raw[5]);
    applyColumn(cell, 1, raw[3] >> 4, raw[5], raw[4]);
}

class MdlReader {
  public:
    MdlReader(ByteReader& in, Module& module) : in_(in), module_(module) {}

    [[nodiscard]] int run() {
        MdlFileHeader header;
        if (!header.read(in_)) return kErrNotFormat;
        major_ = header.version >> 4;
        if (major_ > 1) return kErrNotFormat;
        std::memcpy(module_.signature, "DMDL", 4);
        std::strncpy(module_.trackerName, "Digitracker 3", sizeof module_.trackerName - 1);
        module_.formatVersion = header.version;

        ChunkWalker walker(in_.from(in_.tell()), ChunkLayout{false, 2, false, 1});
        Chunk chunk;
        while (walker.next(chunk))
            if (int rc = readChunk(chunk); rc != kOk) return rc;

        if (int rc = major_ == 0 ? buildSamplesVersion0() : buildSamplesVersion1(); rc != kOk) return rc;
        buildPatterns();
        module_.fixLoops(false);
        return kOk;
    }

  private:
    [[nodiscard]] int readChunk(Chunk& chunk) {
        ByteReader& body = chunk.body;
        if (chunk.is("TR")) return readTracks(body);
        // Version 0 songs make their instruments from the sample records.
        if (chunk.is("II")) return major_ == 1 ? readInstruments(body) : kOk;
        if (chunk.is("ME")) return readMessage(body);
        if (chunk.is("IN")) readInfo(body);
        if (chunk.is("PA")) readPatterns(body);
        if (chunk.is("IS")) readSampleInfo(body);
        if (chunk.is("SA")) readSampleData(body);
        if (chunk.is("VE")) module_.volumeEnvelopeCount = readEnvelopes(body, module_.volumeEnvelopes);
        if (chunk.is("PE")) module_.panningEnvelopeCount = readEnvelopes(body, module_.panningEnvelopes);
        if (chunk.is("FE")) module_.pitchEnvelopeCount = readEnvelopes(body, module_.pitchEnvelopes);
        // Other chunks carry nothing the song uses.
        return kOk;
    }

    void readInfo(ByteReader& body) {
        MdlSongInfo info;
        info.read(body);
        std::memcpy(module_.songTitle, info.title, sizeof info.title);
        readOrderList(body, module_, info.orderCount, info.orderCount);
        module_.restartPosition = info.restart;
        module_.mainVolume = info.globalVolume;
        module_.defaultSpeed = info.speed;
        module_.defaultBpm = info.tempo;
        // The song ends at its last channel that is switched on; a song with every channel switched off
        // keeps all of them, so none of its notes is lost.
        int channels = kMaxChannels;
        while (channels > 0 && (info.channels[channels - 1] & 0x80)) --channels;
        if (channels == 0) channels = kMaxChannels;
        module_.channelCount = static_cast<std::uint16_t>(channels);
        for (int c = 0; c < channels; ++c)
            module_.channelPanning[c] = scalePanning127(info.channels[c] & 0x7F);
    }

    void readPatterns(ByteReader& body) {
        for (int p = 0; p < kTableSize; ++p) module_.patterns[p] = PatternRecord{};
        for (auto& row : patternTracks_) row.fill(0);
        const unsigned count = body.u8();
        module_.patternCount = static_cast<std::uint16_t>(count);
        for (unsigned p = 0; p < count; ++p) {
            unsigned listed = kMaxChannels;
            unsigned lastRow = 63;
            if (major_ == 1) {
                listed = body.u8();
                lastRow = body.u8();
                body.skip(16);
            }
            // Only 32 channels can sound; track numbers beyond them are passed over.
            for (unsigned c = 0; c < listed; ++c) {
                const std::uint16_t track = body.u16le();
                if (c < kMaxChannels) patternTracks_[p][c] = track;
            }
            PatternRecord& pattern = module_.patterns[p];
            pattern.rows = static_cast<std::uint16_t>(lastRow + 1);
            pattern.effectSlots = 3;
            pattern.channels = static_cast<std::uint8_t>(std::min<int>(module_.channelCount, kMaxChannels));
            if (pattern.channels != 0) pattern.allocateCells();
        }
    }

    // Tracks are checked here and decoded again where patterns use them, so a file of many tiny tracks
    // costs no more memory than it holds.
    [[nodiscard]] int readTracks(ByteReader& body) {
        tracks_.clear();
        const unsigned count = body.u16le();
        TrackCells scratch;
        for (unsigned t = 0; t < count && !body.atEnd(); ++t) {
            const std::uint16_t bytes = body.u16le();
            if (bytes > kMaxTrackBytes) return kErrNotFormat;
            const std::span<const std::uint8_t> packed = body.block(bytes);
            if (!decodeTrack(packed, scratch)) return kErrNotFormat;
            tracks_.push_back(packed);
        }
        return kOk;
    }

    [[nodiscard]] int readInstruments(ByteReader& body) {
        const unsigned count = body.u8();
        module_.instrumentCount = 0;
        for (unsigned i = 0; i < count && !body.atEnd(); ++i) {
            const unsigned number = body.u8();
            const unsigned descriptors = body.u8();
            if (number == 0 || descriptors > kMaxDescriptors) return kErrNotFormat;
            InstrumentRecord& instrument = module_.instruments[number - 1];
            instrument = InstrumentRecord{};
            body.text(instrument.name, sizeof instrument.name);
            instrument.sampleCount = static_cast<std::uint16_t>(descriptors);
            std::vector<MdlDescriptor>& list = descriptors_[number - 1];
            list.assign(descriptors, MdlDescriptor{});
            for (MdlDescriptor& d : list) d.read(body.sub(kDescriptorSize));
            module_.instrumentCount = static_cast<std::uint16_t>(number);
        }
        return kOk;
    }

    void readSampleInfo(ByteReader& body) {
        const unsigned count = body.u8();
        sampleInfo_.clear();
        for (unsigned k = 0; k < count && !body.atEnd(); ++k) {
            MdlSampleInfo info;
            info.read(body.sub(MdlSampleInfo::size(major_)), major_);
            sampleInfo_.push_back(info);
        }
    }

    // Only notes where each record's stored bytes lie; they are decoded when the samples are built.
    void readSampleData(ByteReader& body) {
        for (MdlSampleInfo& info : sampleInfo_) {
            switch (info.packing()) {
            case 0: info.stored = body.block(info.length); break;
            case 1:
            case 2: info.stored = body.block(body.u32le()); break;
            default: info.stored = {}; break;
            }
        }
    }

    // Fills the table's record at each envelope's number; returns the new record count.
    [[nodiscard]] std::uint16_t readEnvelopes(ByteReader& body, EnvelopeTable& table) {
        const unsigned count = body.u8();
        std::vector<MdlEnvelopeRecord> records;
        unsigned highest = 0;
        for (unsigned k = 0; k < count && !body.atEnd(); ++k) {
            MdlEnvelopeRecord record;
            record.read(body.sub(kEnvelopeRecordSize));
            highest = std::max<unsigned>(highest, record.number);
            records.push_back(record);
        }
        table.items.assign(highest + 1, Envelope{});
        table.count = table.capacity = highest + 1;
        for (const MdlEnvelopeRecord& record : records) table.items[record.number] = record.build();
        return static_cast<std::uint16_t>(table.count);
    }

    [[nodiscard]] int readMessage(ByteReader& body) {
        const std::size_t length = body.remaining();
        std::vector<char> text(length + 1, 0);
        body.text(text.data(), length);
        module_.allocateMessage(static_cast<std::uint32_t>(length + 1));
        if (!module_.messageText()) return kErrMemory;
        if (text[0] != 0) module_.appendMessageLine(text.data());
        return kOk;
    }

    // The 1-based reference of envelope `number` when the table holds it, else `fallback`.
    static std::uint16_t envelopeReference(const EnvelopeTable& table, std::uint8_t byte,
                                           std::uint16_t fallback) {
        if (!(byte & 0x80)) return fallback;
        const auto reference = static_cast<std::uint16_t>((byte & 0x3F) + 1);
        return reference <= table.count ? reference : fallback;
    }

    // Length, loop, type and data of sample `index` from its record.
    [[nodiscard]] int loadSampleData(int index, const MdlSampleInfo& info) {
        SampleRecord& sample = module_.samples[index];
        sample.length = info.length;
        sample.loopStart = info.loopStart;
        sample.loopLength = info.loopLength;
        if (info.loopLength != 0) sample.type = (info.flags & 0x02) ? LOOP_PINGPONG : LOOP_FORWARD;
        unsigned flags = info.packing() == 1 || info.packing() == 2 ? DecodePacked : 0;
        if (info.is16Bit()) {
            sample.length /= 2;
            sample.loopStart /= 2;
            sample.loopLength /= 2;
            sample.type |= SAMPLE_16BIT;
            flags |= Decode16Bit;
        }
        const NoteAndFinetune pitch = frequencyToNote(info.rate);
        sample.finetune = pitch.finetune;
        sample.relativeNote = pitch.relativeNote;
        ByteReader stored(info.stored);
        return readSample(stored, module_, index, flags, info.stored.size());
    }

    [[nodiscard]] int buildSample(int index, const MdlDescriptor& d, const MdlSampleInfo& info,
                                  std::uint16_t defaultVolumeEnvelope) {
        SampleRecord& sample = module_.samples[index];
        sample = SampleRecord{};
        copyTrimmed(sample.name, info.name, sizeof info.name, false);
        if (d.volumeEnvelope & 0x40) sample.flags |= SAMPLE_HAS_VOLUME;
        if (d.panningEnvelope & 0x40) sample.flags |= SAMPLE_HAS_PANNING;
        sample.volumeEnvelope =
            envelopeReference(module_.volumeEnvelopes, d.volumeEnvelope, defaultVolumeEnvelope);
        sample.panningEnvelope = envelopeReference(module_.panningEnvelopes, d.panningEnvelope, 0);
        sample.pitchEnvelope = envelopeReference(module_.pitchEnvelopes, d.pitchEnvelope, 0);
        sample.volume = scaleVolume255(d.volume);
        sample.panning = scalePanning127(d.panning);
        sample.vibratoType = d.vibratoType;
        sample.vibratoSweep = d.vibratoSweep;
        sample.vibratoDepth = d.vibratoDepth;
        sample.vibratoRate = d.vibratoRate;
        sample.fadeout = d.fadeout;
        return loadSampleData(index, info);
    }

    // Version 1: instruments map note ranges to descriptors, and every sample record a descriptor names
    // becomes a sample of its own.
    [[nodiscard]] int buildSamplesVersion1() {
        Envelope flat{};
        flat.points[0] = {0, 256};
        flat.points[1] = {128, 256};
        flat.pointCount = 2;
        flat.loopStart = 0;
        flat.loopEnd = 1;
        flat.flags = ENV_ENABLED | ENV_LOOP;
        if (!appendEnvelope(module_.volumeEnvelopes, flat)) return kErrMemory;
        module_.volumeEnvelopeCount = static_cast<std::uint16_t>(module_.volumeEnvelopes.count);
        const std::uint16_t flatReference = module_.volumeEnvelopeCount;

        int next = 0;
        for (int i = 0; i < module_.instrumentCount; ++i) {
            InstrumentRecord& instrument = module_.instruments[i];
            if (instrument.sampleCount == 0) continue;
            // Notes above the last descriptor's range name no sample.
            std::fill(std::begin(instrument.sampleMap), std::end(instrument.sampleMap), std::int16_t{-1});
            int firstNote = 0;
            for (const MdlDescriptor& d : descriptors_[i]) {
                const int lastNote = std::min<int>(d.lastNote, kMappedNotes - 1);
                for (int e = firstNote; e <= lastNote; ++e)
                    instrument.sampleMap[e] = static_cast<std::int16_t>(next < kTableSize ? next : -1);
                firstNote = std::max(firstNote, lastNote + 1);
                for (const MdlSampleInfo& info : sampleInfo_) {
                    if (info.number != d.sampleNumber) continue;
                    if (next >= kTableSize) return kErrNotFormat;
                    if (int rc = buildSample(next, d, info, flatReference); rc != kOk) return rc;
                    ++next;
                }
            }
        }
        module_.sampleCount = static_cast<std::uint16_t>(next);
        // A range that names the next sample to be built names none when no sample follows it.
        for (int i = 0; i < module_.instrumentCount; ++i)
            for (std::int16_t& entry : module_.instruments[i].sampleMap)
                if (entry >= next) entry = -1;
        return kOk;
    }

    // Version 0: each sample record is an instrument of one sample, numbered by the record.
    [[nodiscard]] int buildSamplesVersion0() {
        module_.instrumentCount = 0;
        const int count = static_cast<int>(sampleInfo_.size());
        for (int k = 0; k < count; ++k) {
            const MdlSampleInfo& info = sampleInfo_[k];
            if (info.number != 0) {
                module_.instrumentCount = std::max<std::uint16_t>(module_.instrumentCount, info.number);
                InstrumentRecord& instrument = module_.instruments[info.number - 1];
                mapWholeInstrument(instrument, k);
                std::memcpy(instrument.name, info.name, sizeof instrument.name);
            }
            SampleRecord& sample = module_.samples[k];
            sample = SampleRecord{};
            copyTrimmed(sample.name, info.fileName, sizeof info.fileName, false);
            sample.volume = scaleVolume255(info.volume);
            sample.flags = SAMPLE_HAS_VOLUME;
            if (int rc = loadSampleData(k, info); rc != kOk) return rc;
        }
        module_.sampleCount = static_cast<std::uint16_t>(count);
        return kOk;
    }

    void buildPatterns() {
        TrackCells cells;
        for (int p = 0; p < module_.patternCount; ++p) {
            PatternRecord& pattern = module_.patterns[p];
            if (!pattern.hasCells()) continue;
            for (int c = 0; c < pattern.channels; ++c) {
                const unsigned track = patternTracks_[p][c];
                // Channels naming no track, or a track the file does not hold, stay empty.
                if (track == 0 || track > tracks_.size()) continue;
                if (!decodeTrack(tracks_[track - 1], cells)) continue;
                for (int r = 0; r < pattern.rows && r < kTrackRows; ++r)
                    writeCell(pattern.cell(r, c), cells[r]);
            }
        }
    }

    ByteReader& in_;
    Module& module_;
    int major_ = 0;
    std::vector<std::array<std::uint16_t, kMaxChannels>> patternTracks_ =
        std::vector<std::array<std::uint16_t, kMaxChannels>>(kTableSize);
    std::vector<std::span<const std::uint8_t>> tracks_;
    std::vector<std::vector<MdlDescriptor>> descriptors_ =
        std::vector<std::vector<MdlDescriptor>>(kTableSize);
    std::vector<MdlSampleInfo> sampleInfo_;
};

} // namespace

const char* MdlLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<MdlFileHeader>(header) ? "MDL" : nullptr;
}

int MdlLoader::read(ByteReader& in, Module& module) const {
    MdlReader reader(in, module);
    return reader.run();
}

} // namespace tarnwick

// Loader for Imago Orpheus (IMF) modules.
//
// File layout, little-endian, read front to back:
//   Header, 64 bytes, then 32 channel records of 16 bytes, then the 256-byte order list (at 576)
//   Patterns, one after another: u16 length (including these 4 bytes), u16 rows, then packed rows
//   Instruments, each a 384-byte header followed by its samples, each a 64-byte header and its data
//
// Packed rows: a byte b; 0 ends the row, else the channel is b & 31 and b & 0x20 brings a note and an
// instrument byte, b & 0x40 a first effect and operand, b & 0x80 a second effect and operand.
#include "loaders/ImfLoader.h"

#include <algorithm>
#include <cstring>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::size_t kSignatureAt = 60;
constexpr int kChannelRecords = 32;
constexpr std::size_t kChannelRecordSize = 16;
constexpr std::size_t kOrderListSize = 256;
constexpr std::size_t kPatternHeaderSize = 4;
constexpr unsigned kMaxRows = 256;
constexpr std::size_t kInstrumentHeaderSize = 384;
constexpr std::size_t kSampleHeaderSize = 64;
constexpr int kEnvelopePoints = 16;
constexpr std::uint8_t kEnvelopeFlagMask = ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP;
constexpr std::uint8_t kNoNote = 255;

constexpr std::uint8_t kChannelOn = 0;
constexpr std::uint8_t kChannelMuted = 1;
constexpr std::uint8_t kChannelOff = 2;

struct ImfHeader {
    char songName[32];              //  0  song title
    std::uint16_t orderCount;       // 32
    std::uint16_t patternCount;     // 34
    std::uint16_t instrumentCount;  // 36
    std::uint16_t flags;            // 38  bit 0: linear frequency table
                                    // 40  8 bytes unused
    std::uint8_t speed;             // 48  ticks per row
    std::uint8_t bpm;               // 49
    std::uint8_t masterVolume;      // 50  0..64
                                    // 51  9 bytes unused
                                    // 60  "IM10"
    std::uint8_t channelStatus[32]; // 64  per 16-byte channel record, byte 15: 0 on, 1 muted, 2 off

    bool read(ByteReader& in) {
        in.text(songName, sizeof(songName));
        orderCount = in.u16le();
        patternCount = in.u16le();
        instrumentCount = in.u16le();
        flags = in.u16le();
        in.skip(8);
        speed = in.u8();
        bpm = in.u8();
        masterVolume = in.u8();
        in.seek(kSignatureAt);
        if (!in.expect("IM10")) return false;
        for (std::uint8_t& status : channelStatus) {
            ByteReader record = in.sub(kChannelRecordSize);
            record.skip(15); // name, chorus, reverb, panning
            status = record.u8();
        }
        return true;
    }
};

struct ImfEnvelopeSettings {
    std::uint8_t pointCount;   // 0
    std::uint8_t sustainPoint; // 1
    std::uint8_t loopStart;    // 2
    std::uint8_t loopEnd;      // 3
    std::uint8_t flags;        // 4  bit 0 on, bit 1 sustain, bit 2 loop; 0 = no envelope
                               // 5  3 bytes unused
    void read(ByteReader& in) {
        ByteReader block = in.sub(8);
        pointCount = block.u8();
        sustainPoint = block.u8();
        loopStart = block.u8();
        loopEnd = block.u8();
        flags = block.u8();
    }
};

struct ImfInstrumentHeader {
    char name[32];                                //   0
    std::uint8_t noteMap[120];                    //  32  sample within the instrument, per note
                                                  // 152  8 bytes unused
    EnvelopePoint volumePoints[kEnvelopePoints];  // 160  (tick, value 0..64)
    EnvelopePoint panningPoints[kEnvelopePoints]; // 224  (tick, value)
                                                  // 288  64 bytes pitch envelope points, unused
    ImfEnvelopeSettings volume;                   // 352
    ImfEnvelopeSettings panning;                  // 360
                                                  // 368  8 bytes pitch envelope settings, unused
    std::uint16_t fadeout;                        // 376
    std::uint16_t sampleCount;                    // 378
                                                  // 380  tag "II10", not compared

    void read(ByteReader& in) {
        in.text(name, sizeof(name));
        in.bytes(noteMap, sizeof(noteMap));
        in.skip(8);
        for (EnvelopePoint& point : volumePoints) point = {in.u16le(), in.u16le()};
        for (EnvelopePoint& point : panningPoints) point = {in.u16le(), in.u16le()};
        in.skip(64);
        volume.read(in);
        panning.read(in);
        in.skip(8);
        fadeout = in.u16le();
        sampleCount = in.u16le();
    }
};

struct ImfSampleHeader {
    char fileName[13];       //  0
                             // 13  3 bytes unused
    std::uint32_t length;    // 16  in bytes
    std::uint32_t loopStart; // 20  in bytes
    std::uint32_t loopEnd;   // 24  in bytes
    std::uint32_t frequency; // 28  base rate
    std::uint8_t volume;     // 32  0..64
    std::uint8_t panning;    // 33  0..255
                             // 34  14 bytes unused
    std::uint8_t flags;      // 48  bit 0 loop, bit 1 ping-pong, bit 2 16-bit, bit 3 use the panning
                             // 49  15 bytes unused (tag "IS10" at 60)

    void read(ByteReader& in) {
        in.text(fileName, sizeof(fileName));
        in.skip(3);
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        frequency = in.u32le();
        volume = in.u8();
        panning = in.u8();
        in.skip(14);
        flags = in.u8();
    }
};

// The effect numbers of the format as internal effects.
CellEffect translateImfEffect(std::uint8_t effect, std::uint8_t operand) {
    const auto x = static_cast<std::uint8_t>(operand >> 4);
    const auto y = static_cast<std::uint8_t>(operand & 0x0F);
    switch (effect) {
    case 1: return {SetSpeed, operand};
    case 2: return {SetBpm, operand};
    case 3: return {TonePorta, operand};
    case 4: return {TonePortaVolSlide, operand};
    case 5: return {Vibrato, operand};
    case 6: return {VibratoVolSlide, operand};
    case 7: return {FineVibrato, operand};
    case 8: return {Tremolo, operand};
    case 9: return {Arpeggio, operand};
    case 10: return {SetPanning, operand};
    case 11: return {PanningSlide, operand};
    case 12: return {SetVolume, scaleVolume64(operand)};
    case 13: return {VolSlide, operand};
    case 14:
        // One nibble slides; the other becomes 0xF so the slide acts on every tick.
        if (operand == 0) return {VolSlideCombo, 0};
        // 0xFF would read as a fine slide up, so a fine slide down by 15 needs its own code.
        if (operand == 0x0F) return {FineVolSlideDown, 0x0F};
        return {VolSlideCombo, static_cast<std::uint8_t>(x != 0 ? (operand | 0x0F) : (operand | 0xF0))};
    case 15: return {SetFinetune, operand};
    case 18: return {PortaUp, operand};
    case 19: return {PortaDown, operand};
    case 20: return {ExtraFinePortaUp, operand};
    case 21: return {ExtraFinePortaDown, operand};
    case 24: return {SampleOffset, operand};
    case 26: return {KeyOffAtTick, operand};
    case 27: return {MultiRetrig, operand};
    case 29: return {PositionJump, operand};
    case 30: return {PatternBreak, operand};
    case 31: return {SetGlobalVolume, scaleVolume64(operand)};
    case 32: return {GlobalVolSlide, operand};
    case 33:
        switch (x) {
        case 0xA: return {PatternLoop, y};
        case 0xB: return {PatternDelay, y};
        case 0xC: return {NoteCut, y};
        case 0xD: return {NoteDelay, y};
        default: return {};
        }
    default: return {};
    }
}

// High nibble octave, low nibble semitone; 0xA0 is key off. Values past the cell's note range are dropped.
std::uint8_t translateImfNote(std::uint8_t stored) {
    if (stored == kNoNote) return NoteNone;
    const auto note = static_cast<std::uint8_t>((stored >> 4) * 12 + (stored & 0x0F) + 1);
    return note <= NoteCutValue ? note : NoteNone;
}

// Channels after the last one in use are dropped; a song whose channels 1-15 are all muted has them on.
int channelCountFrom(std::uint8_t (&status)[kChannelRecords]) {
    if (status[0] == kChannelOn &&
        std::all_of(status + 1, status + 16, [](std::uint8_t s) { return s == kChannelMuted; }))
        std::fill(status + 1, status + 16, kChannelOn);
    int count = kChannelRecords;
    while (count > 1 && status[count - 1] == kChannelOff) --count;
    return count;
}

void decodePattern(ByteReader& packed, PatternRecord& pattern, int channelCount) {
    int row = 0;
    while (row < pattern.rows && !packed.atEnd()) {
        const std::uint8_t b = packed.u8();
        if (b == 0) {
            ++row;
            continue;
        }
        std::uint8_t note = kNoNote, instrument = 0;
        std::uint8_t effect[2] = {}, operand[2] = {};
        if (b & 0x20) {
            note = packed.u8();
            instrument = packed.u8();
        }
        if (b & 0x40) {
            effect[0] = packed.u8();
            operand[0] = packed.u8();
        }
        if (b & 0x80) {
            effect[1] = packed.u8();
            operand[1] = packed.u8();
        }
        // An entry cut off by the end of the pattern's bytes is not used.
        if (packed.overrun()) return;
        const int channel = b & 31;
        if (channel >= channelCount) continue;
        CellRef cell = pattern.cell(row, channel);
        cell.note(translateImfNote(note));
        cell.instrument(instrument);
        cell.effect(0, translateImfEffect(effect[0], operand[0]));
        cell.effect(1, translateImfEffect(effect[1], operand[1]));
    }
}

int readPatterns(ByteReader& in, Module& module) {
    for (int p = 0; p < module.patternCount; ++p) {
        const std::uint16_t length = in.u16le();
        const std::uint16_t rows = in.u16le();
        if (length < kPatternHeaderSize || rows > kMaxRows) return kErrNotFormat;
        ByteReader packed = in.sub(length - kPatternHeaderSize);
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = rows;
        pattern.effectSlots = 2;
        pattern.channels = static_cast<std::uint8_t>(module.channelCount);
        if (rows == 0) continue;
        pattern.allocateCells();
        decodePattern(packed, pattern, module.channelCount);
    }
    return kOk;
}

// The envelope as the Module keeps it; points, sustain and loop indices are kept inside the 16 the
// format stores, and a sustain or loop that names a missing point is dropped.
Envelope buildEnvelope(const EnvelopePoint (&points)[kEnvelopePoints], const ImfEnvelopeSettings& settings,
                       bool volume) {
    Envelope envelope;
    for (int k = 0; k < kEnvelopePoints; ++k) {
        envelope.points[k].position = points[k].position;
        envelope.points[k].value =
            volume ? static_cast<std::uint16_t>(std::min<unsigned>(points[k].value, 64) * 4)
                   : points[k].value;
    }
    envelope.pointCount = std::min<std::uint8_t>(settings.pointCount, kEnvelopePoints);
    envelope.sustainPoint = settings.sustainPoint;
    envelope.loopStart = settings.loopStart;
    envelope.loopEnd = settings.loopEnd;
    envelope.flags = settings.flags & kEnvelopeFlagMask;
    if (envelope.sustainPoint >= envelope.pointCount) envelope.flags &= ~ENV_SUSTAIN;
    if (envelope.loopEnd >= envelope.pointCount || envelope.loopStart > envelope.loopEnd)
        envelope.flags &= ~ENV_LOOP;
    return envelope;
}

// Appends the envelope when the instrument has one: its 1-based number, 0 for none, -1 when it cannot be
// stored.
int addEnvelope(EnvelopeTable& table, const EnvelopePoint (&points)[kEnvelopePoints],
                const ImfEnvelopeSettings& settings, bool volume) {
    if (settings.flags == 0) return 0;
    if (!appendEnvelope(table, buildEnvelope(points, settings, volume))) return -1;
    return static_cast<int>(table.count);
}

struct InstrumentDefaults {
    std::uint16_t fadeout = 0;
    std::uint16_t volumeEnvelope = 0;
    std::uint16_t panningEnvelope = 0;
};

int readSampleOf(ByteReader& in, Module& module, int index, const InstrumentDefaults& defaults) {
    ImfSampleHeader header{};
    ByteReader headerBlock = in.sub(kSampleHeaderSize);
    header.read(headerBlock);
    SampleRecord& sample = module.samples[index];
    copyTrimmed(sample.name, header.fileName, sizeof(header.fileName), false);
    const bool sixteenBit = (header.flags & 0x04) != 0;
    const std::uint32_t frameBytes = sixteenBit ? 2 : 1;
    sample.length = header.length / frameBytes;
    sample.loopStart = header.loopStart / frameBytes;
    // An end before the start is no loop rather than a wrapped length.
    sample.loopLength =
        header.loopEnd > header.loopStart ? (header.loopEnd - header.loopStart) / frameBytes : 0;
    sample.volume = scaleVolume64(header.volume);
    sample.panning = header.panning;
    sample.flags = SAMPLE_HAS_VOLUME | ((header.flags & 0x08) ? SAMPLE_HAS_PANNING : 0);
    sample.fadeout = defaults.fadeout;
    sample.volumeEnvelope = defaults.volumeEnvelope;
    sample.panningEnvelope = defaults.panningEnvelope;
    const NoteAndFinetune tuning = frequencyToNote(header.frequency);
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
    std::uint8_t loop = (header.flags & 0x01) ? LOOP_FORWARD : LOOP_NONE;
    if (header.flags & 0x02) loop = LOOP_PINGPONG;
    sample.type = static_cast<std::uint8_t>(loop | (sixteenBit ? SAMPLE_16BIT : 0));
    return readSample(in, module, index, sixteenBit ? Decode16Bit : 0u, header.length);
}

int readInstruments(ByteReader& in, Module& module) {
    int base = 0;
    for (int i = 0; i < module.instrumentCount; ++i) {
        ImfInstrumentHeader header{};
        ByteReader headerBlock = in.sub(kInstrumentHeaderSize);
        header.read(headerBlock);
        const int count = header.sampleCount;
        if (base + count > kTableSize) return kErrNotFormat;

        InstrumentRecord& instrument = module.instruments[i];
        char name[sizeof(header.name) + 1];
        copyTrimmed(name, header.name, sizeof(header.name), false);
        std::memcpy(instrument.name, name, sizeof(instrument.name));
        instrument.sampleCount = static_cast<std::uint16_t>(count);
        // A map byte past the instrument's own samples would play another instrument's sample.
        for (int n = 0; n < 120; ++n)
            instrument.sampleMap[n] =
                static_cast<std::int16_t>(header.noteMap[n] < count ? base + header.noteMap[n] : -1);

        const int volumeRef = addEnvelope(module.volumeEnvelopes, header.volumePoints, header.volume, true);
        const int panningRef =
            addEnvelope(module.panningEnvelopes, header.panningPoints, header.panning, false);
        if (volumeRef < 0 || panningRef < 0) return kErrMemory;
        InstrumentDefaults defaults;
        defaults.fadeout = static_cast<std::uint16_t>(std::min(2u * header.fadeout, 0xFFFFu));
        defaults.volumeEnvelope = static_cast<std::uint16_t>(volumeRef);
        defaults.panningEnvelope = static_cast<std::uint16_t>(panningRef);

        for (int j = 0; j < count; ++j)
            if (int result = readSampleOf(in, module, base + j, defaults); result != kOk) return result;
        base += count;
        module.sampleCount = static_cast<std::uint16_t>(base);
    }
    return kOk;
}

} // namespace

const char* ImfLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<ImfHeader>(header) ? "IMF" : nullptr;
}

int ImfLoader::read(ByteReader& in, Module& module) const {
    ImfHeader header{};
    if (!header.read(in)) return kErrNotFormat;
    if (header.orderCount > kTableSize || header.patternCount > kTableSize ||
        header.instrumentCount > kTableSize)
        return kErrNotFormat;

    std::memcpy(module.signature, "IM10", 4);
    std::memcpy(module.songTitle, header.songName, sizeof(header.songName));
    module.patternCount = header.patternCount;
    module.instrumentCount = header.instrumentCount;
    module.flags = header.flags & LinearFrequencies;
    module.defaultSpeed = header.speed;
    module.defaultBpm = header.bpm;
    module.mainVolume = scaleVolume64(header.masterVolume);
    module.channelCount = static_cast<std::uint16_t>(channelCountFrom(header.channelStatus));

    readOrderList(in, module, kOrderListSize, header.orderCount);
    for (int o = 0; o < module.orderCount; ++o)
        if (module.orders[o] == 255) module.orders[o] = 254;

    if (int result = readPatterns(in, module); result != kOk) return result;
    if (int result = readInstruments(in, module); result != kOk) return result;

    std::strncpy(module.trackerName, "Imago Orpheus", sizeof(module.trackerName) - 1);
    module.volumeEnvelopeCount = static_cast<std::uint16_t>(module.volumeEnvelopes.count);
    module.panningEnvelopeCount = static_cast<std::uint16_t>(module.panningEnvelopes.count);
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

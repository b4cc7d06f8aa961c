// Loader for Asylum Music Format (AMF) modules.
//
// File layout, little-endian, read front to back:
//   Header, 294 bytes
//     0    32    "ASYLUM Music Format" and further text
//     32   u8    initial speed
//     33   u8    initial tempo
//     34   u8    instrument headers in use (of the 64 stored)
//     35   u8    pattern count
//     36   u8    order count
//     37   u8    restart position (unused)
//     38   256   order list
//   64 instrument slots of 37 bytes (the first `instrument count` in use), so patterns start at 2662
//   Patterns, 2048 bytes each: 64 rows x 8 channels x (note, instrument, effect, operand)
//   Sample data, signed 8-bit, each instrument's length in bytes, in instrument order
//
// The other format that uses the ".amf" extension starts with "AMF" and a version byte; it is not this one.
#include "loaders/AmfLoader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ByteReader.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr char kSignature[] = "ASYLUM Music Format";
constexpr std::size_t kSignatureLength = sizeof(kSignature) - 1;
constexpr int kInstrumentSlots = 64;
constexpr std::size_t kInstrumentHeaderSize = 37;
constexpr int kChannels = 8;
constexpr int kRows = 64;
constexpr std::size_t kPatternSize = kRows * kChannels * 4;
constexpr std::uint32_t kShortestSample = 2; // lengths up to this hold no sample
constexpr std::uint32_t kShortestLoopPart = 2;

struct AmfHeader {
    char text[32];            //  0  "ASYLUM Music Format" ...
    std::uint8_t speed;       // 32
    std::uint8_t tempo;       // 33
    std::uint8_t instruments; // 34  headers in use
    std::uint8_t patterns;    // 35
    std::uint8_t orders;      // 36
                              // 37  restart position, unused
                              // 38  256-byte order list, read by the loader

    bool read(ByteReader& in) {
        in.text(text, sizeof(text));
        if (std::memcmp(text, kSignature, kSignatureLength) != 0) return false;
        speed = in.u8();
        tempo = in.u8();
        instruments = in.u8();
        patterns = in.u8();
        orders = in.u8();
        in.skip(1);
        return true;
    }
};

struct AmfInstrumentHeader {
    char name[22];            //  0
    std::uint8_t finetune;    // 22  0..15, Protracker steps 0..7 and -8..-1
    std::uint8_t volume;      // 23  0..64
                              // 24  1 byte unused
    std::uint32_t length;     // 25  bytes
    std::uint32_t loopStart;  // 29
    std::uint32_t loopLength; // 33

    void read(ByteReader& in) {
        in.text(name, sizeof(name));
        finetune = in.u8();
        volume = in.u8();
        in.skip(1);
        length = in.u32le();
        loopStart = in.u32le();
        loopLength = in.u32le();
    }
};

// MOD effect digits, except that E8y sets the panning in 16 steps and numbers past 0xF are kept as they are.
CellEffect translateAmfEffect(std::uint8_t effect, std::uint8_t operand) {
    if (effect > 0x0F) return {effect, operand};
    if (effect == 0x0E && (operand >> 4) == 0x8)
        return {SetPanning, static_cast<std::uint8_t>((operand & 0x0F) * 16)};
    return translateModEffect(effect, operand);
}

// The loop rules of MOD-like formats, applied without unsigned wrap: a loop is cut to end with the sample,
// starts of 2 or less become 0, and lengths of 2 or less are no loop.
void applyLoop(SampleRecord& sample, std::uint32_t loopStart, std::uint32_t loopLength) {
    if (loopStart >= sample.length) loopStart = loopLength = 0;
    loopLength = std::min(loopLength, sample.length - loopStart);
    if (loopStart <= kShortestLoopPart) loopStart = 0;
    if (loopLength <= kShortestLoopPart) {
        sample.loopStart = sample.loopLength = 0;
        return;
    }
    sample.loopStart = loopStart;
    sample.loopLength = loopLength;
    sample.type = LOOP_FORWARD;
}

// Fills the instruments and their samples; returns, per instrument header, the sample index its data goes
// to (-1 for none) and how many data bytes it has in the file.
struct StoredData {
    int sample = -1;
    std::uint32_t bytes = 0;
};
std::vector<StoredData> readInstruments(ByteReader& slots, Module& module) {
    std::vector<StoredData> stored;
    int s = 0;
    for (int i = 0; i < module.instrumentCount; ++i) {
        AmfInstrumentHeader header{};
        ByteReader block = slots.sub(kInstrumentHeaderSize);
        header.read(block);
        InstrumentRecord& instrument = module.instruments[i];
        std::memcpy(instrument.name, header.name, sizeof(header.name));
        if (header.length <= kShortestSample) {
            // No sample, but the bytes it has in the file still come before the next sample's.
            stored.push_back({-1, header.length});
            continue;
        }
        SampleRecord& sample = module.samples[s];
        std::memcpy(sample.name, header.name, sizeof(header.name));
        const NoteAndFinetune tuning = frequencyToNote(kModFinetuneRates[header.finetune & 0x0F]);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.volume = scaleVolume64(header.volume);
        sample.length = header.length;
        applyLoop(sample, header.loopStart, header.loopLength);
        mapWholeInstrument(instrument, s);
        stored.push_back({s, header.length});
        ++s;
    }
    module.sampleCount = static_cast<std::uint16_t>(s);
    return stored;
}

std::uint8_t translateAmfNote(std::uint8_t stored) {
    if (stored == 0) return NoteNone;
    const unsigned note = stored + 1u;
    return note <= NoteCutValue ? static_cast<std::uint8_t>(note) : NoteNone;
}

int readPatterns(ByteReader& in, Module& module) {
    for (int p = 0; p < module.patternCount; ++p) {
        ByteReader block = in.sub(kPatternSize);
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = kRows;
        pattern.effectSlots = 1;
        pattern.channels = kChannels;
        if (!pattern.allocateCells()) return kErrMemory;
        for (int row = 0; row < kRows; ++row)
            for (int channel = 0; channel < kChannels; ++channel) {
                const std::uint8_t note = block.u8();
                const std::uint8_t instrument = block.u8();
                const std::uint8_t effect = block.u8();
                const std::uint8_t operand = block.u8();
                CellRef cell = pattern.cell(row, channel);
                cell.note(translateAmfNote(note));
                cell.instrument(instrument);
                cell.effect(0, translateAmfEffect(effect, operand));
            }
    }
    return kOk;
}

} // namespace

const char* AmfLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<AmfHeader>(header) ? "AMF" : nullptr;
}

int AmfLoader::read(ByteReader& in, Module& module) const {
    AmfHeader header{};
    if (!header.read(in)) return kErrNotFormat;
    // The file holds 64 instrument slots; a larger count cannot come from this format.
    if (header.instruments > kInstrumentSlots) return kErrNotFormat;

    std::memcpy(module.signature, header.text, 6);
    module.mainVolume = 255;
    module.channelCount = kChannels;
    module.instrumentCount = header.instruments;
    module.patternCount = header.patterns;
    module.defaultBpm = header.tempo;
    module.defaultSpeed = header.speed;
    module.songFlags = ModInstrumentRules;
    readOrderList(in, module, 256, header.orders);

    ByteReader slots = in.sub(kInstrumentSlots * kInstrumentHeaderSize);
    const std::vector<StoredData> stored = readInstruments(slots, module);
    if (int result = readPatterns(in, module); result != kOk) return result;
    for (const StoredData& data : stored) {
        if (data.sample < 0) {
            in.skip(data.bytes);
            continue;
        }
        if (int result = readSample(in, module, data.sample, 0); result != kOk) return result;
    }

    std::strncpy(module.trackerName, "..converted..", sizeof(module.trackerName) - 1);
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

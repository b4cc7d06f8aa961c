// Loader for 31-sample Protracker MOD modules and their multi-channel relatives.
//
// File layout (big-endian; lengths and loop values count 16-bit words):
//   0     20 bytes   song title
//   20    31 x 30    sample headers:
//                      +0  22 bytes  sample name
//                      +22 u16       length in words
//                      +24 u8        finetune: 0..7 = 0..+7, 8..15 = -8..-1 eighths of a semitone
//                      +25 u8        volume 0..64
//                      +26 u16       loop start in words
//                      +28 u16       loop length in words
//   950   u8         song length (order entries in use)
//   951   u8         restart byte
//   952   128 bytes  order list (pattern numbers)
//   1080  4 bytes    format tag, selects the channel count
//   1084  patterns:  64 rows x channels x 4-byte cells each:
//                      byte 0  bits 4-7 instrument bits 4-7, bits 0-3 period bits 8-11
//                      byte 1  period bits 0-7
//                      byte 2  bits 4-7 instrument bits 0-3, bits 0-3 effect
//                      byte 3  effect operand
//   then   sample data in header order, length x 2 signed 8-bit frames each
#include "loaders/ModLoader.h"

#include <cstring>
#include <vector>

#include "core/BinaryFile.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kModSampleHeaders = 31;
constexpr int kModRows = 64;
constexpr int kModOrderEntries = 128;

struct ModTag {
    char text[5];
    int channels;
};

constexpr ModTag kModTags[] = {
    {"M.K.", 4},  {"M!K!", 4},  {"FLT4", 4},  {"FLT8", 8},  {"OKTA", 8},  {"2CHN", 2},  {"4CHN", 4},
    {"6CHN", 6},  {"8CHN", 8},  {"10CH", 10}, {"12CH", 12}, {"14CH", 14}, {"16CH", 16}, {"18CH", 18},
    {"20CH", 20}, {"22CH", 22}, {"24CH", 24}, {"26CH", 26}, {"28CH", 28}, {"30CH", 30}, {"32CH", 32},
};

struct ModSampleHeader {
    std::uint16_t lengthWords = 0;
    bool taken = false;
};

// Loop values are in frames. A loop start at or past the end would make the clamped length wrap, so such a
// loop is dropped; very short starts and lengths are treated as none, as Protracker does.
void applyModLoop(SampleRecord& sample) {
    if (sample.loopStart >= sample.length) {
        sample.loopStart = 0;
        sample.loopLength = 0;
    } else if (sample.loopLength > sample.length - sample.loopStart) {
        sample.loopLength = sample.length - sample.loopStart;
    }
    if (sample.loopStart <= 2) sample.loopStart = 0;
    if (sample.loopLength <= 2) {
        sample.loopLength = 0;
    } else {
        sample.type = LOOP_FORWARD;
    }
}

} // namespace

int modTagChannels(const std::uint8_t* tag) {
    for (const ModTag& known : kModTags)
        if (std::memcmp(tag, known.text, 4) == 0) return known.channels;
    return 0;
}

const char* ModLoader::identify(const std::uint8_t* header) const {
    return modTagChannels(header + 1080) != 0 ? "MOD" : nullptr;
}

int ModLoader::read(ByteReader& in, Module& module) const {
    BinaryFile file = BinaryFile::fromMemory({in.data().begin(), in.data().end()});
    if (!file.isOpen()) return kErrNotFormat;

    file.read(module.songTitle, 1, 20);
    module.instrumentCount = kModSampleHeaders;

    ModSampleHeader headers[kModSampleHeaders];
    int taken = 0;
    for (int i = 0; i < kModSampleHeaders; ++i) {
        char name[22];
        file.read(name, 1, sizeof name);
        std::uint8_t fields[8];
        file.read(fields, 1, sizeof fields);
        std::uint16_t lengthWords = getU16BE(fields);
        std::uint8_t finetune = fields[2];
        std::uint8_t volume = fields[3];
        std::uint16_t loopStartWords = getU16BE(fields + 4);
        std::uint16_t loopLengthWords = getU16BE(fields + 6);

        InstrumentRecord& instrument = module.instruments[i];
        std::memcpy(instrument.name, name, sizeof name);
        headers[i].lengthWords = lengthWords;
        if (lengthWords * 2u <= 2u) continue;

        instrument.sampleCount = 1;
        for (std::int16_t& entry : instrument.sampleMap) entry = static_cast<std::int16_t>(taken);

        SampleRecord& sample = module.samples[taken];
        std::memcpy(sample.name, name, sizeof name);
        NoteAndFinetune tuning = frequencyToNote(kModFinetuneRates[finetune & 0x0F]);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.length = lengthWords * 2u;
        sample.loopStart = loopStartWords * 2u;
        sample.loopLength = loopLengthWords * 2u;
        sample.volume = scaleVolume64(volume);
        sample.panning = 128;
        applyModLoop(sample);
        headers[i].taken = true;
        ++taken;
    }
    module.sampleCount = static_cast<std::uint16_t>(taken);

    module.orderCount = file.readU8();
    module.titleEnd = file.readU8();
    file.read(module.orders, 1, kModOrderEntries);
    std::uint8_t tag[4];
    file.read(tag, 1, sizeof tag);
    std::memcpy(module.signature, tag, sizeof tag);
    module.songFlags = ModInstrumentRules;

    int highest = 0;
    for (int i = 0; i < kModOrderEntries; ++i)
        if (module.orders[i] > highest) highest = module.orders[i];
    module.patternCount = static_cast<std::uint16_t>(highest + 1);
    int channels = modTagChannels(tag);
    if (channels == 0) return kErrNotFormat;
    module.channelCount = static_cast<std::uint16_t>(channels);

    std::vector<std::uint8_t> raw(static_cast<std::size_t>(channels) * kModRows * 4);
    for (int p = 0; p < module.patternCount; ++p) {
        file.read(raw.data(), 1, raw.size());
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = kModRows;
        pattern.effectSlots = 1;
        pattern.channels = static_cast<std::uint8_t>(channels);
        if (!pattern.allocateCells()) return kErrMemory;
        for (int row = 0; row < kModRows; ++row) {
            for (int c = 0; c < channels; ++c) {
                const std::uint8_t* in = raw.data() + (static_cast<std::size_t>(row) * channels + c) * 4;
                std::uint8_t* out = pattern.cellAt(row, c);
                unsigned period = (in[0] & 0x0Fu) * 256u + in[1];
                CellEffect effect = translateModEffect(in[2] & 0x0F, in[3]);
                out[kCellNote] = modPeriodToNote(period);
                out[kCellInstrument] = static_cast<std::uint8_t>((in[0] & 0xF0) + (in[2] >> 4));
                out[kCellEffects] = effect.code;
                out[kCellEffects + 1] = effect.operand;
            }
        }
    }

    // Every header's data is stored, even that of a dropped one-word sample, so those bytes are skipped
    // to keep the following samples aligned.
    int s = 0;
    for (const ModSampleHeader& header : headers) {
        if (!header.taken) {
            file.seek(file.tell() + header.lengthWords * 2u);
            continue;
        }
        SampleRecord& sample = module.samples[s];
        // A truncated file supplies fewer frames than the header claims; the sample ends where the file does.
        if (sample.length > file.remaining()) {
            sample.length = file.remaining();
            sanitizeLoop(sample);
        }
        if (sample.length != 0) {
            void* block = module.allocateSampleData(s, sampleBlockBytes(sample.length, false));
            if (!block) return kErrMemory;
            if (!readSampleData(file, block, sample.length, sample.length, 0)) return kErrMemory;
        }
        ++s;
    }

    module.defaultBpm = 125;
    module.defaultSpeed = 6;
    module.mainVolume = 255;
    std::strncpy(module.trackerName, "Protracker", sizeof module.trackerName);
    module.setDefaultPanning();
    module.fixLoops(false);
    file.close();
    return kOk;
}

} // namespace tarnwick

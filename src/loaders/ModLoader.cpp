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
//   then   sample data in header order, length x 2 signed 8-bit frames each, or "ADPCM" followed by
//          4-bit ADPCM data (a 16-byte step table, then one nibble per frame)
#include "loaders/ModLoader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/ByteReader.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kModSampleHeaders = 31;
constexpr int kModRows = 64;
constexpr int kModOrderEntries = 128;
constexpr std::size_t kModPatternStart = 1084;
constexpr std::string_view kAdpcmMarker = "ADPCM";

struct ModTag {
    char text[5];
    int channels;
};

constexpr ModTag kModTags[] = {
    {"M.K.", 4},
    {"M!K!", 4},
    {"FLT4", 4},
    {"FLT8", 8},
    {"OKTA", 8},
    {"2CHN", 2},
    {"4CHN", 4},
    {"6CHN", 6},
    {"8CHN", 8},
    {"10CH", 10},
    {"12CH", 12},
    {"14CH", 14},
    {"16CH", 16},
    {"18CH", 18},
    {"20CH", 20},
    {"22CH", 22},
    {"24CH", 24},
    {"26CH", 26},
    {"28CH", 28},
    {"30CH", 30},
    {"32CH", 32},
    // Tags other trackers wrote over ordinary MOD data.
    {"M&K!", 4},
    {"FEST", 4},
    {"NSMS", 4},
    {"LARD", 4},
    {"CD61", 6},
    {"CD81", 8},
    {"TDZ1", 1},
    {"TDZ2", 2},
    {"TDZ3", 3},
};

struct ModSampleHeader {
    char name[22];                 //  0  sample name
    std::uint16_t lengthWords;     // 22  length in words
    std::uint8_t finetune;         // 24  0..7 = 0..+7, 8..15 = -8..-1 eighths of a semitone
    std::uint8_t volume;           // 25  0..64
    std::uint16_t loopStartWords;  // 26  loop start in words
    std::uint16_t loopLengthWords; // 28  loop length in words

    void read(ByteReader& in) {
        in.text(name, sizeof name);
        lengthWords = in.u16be();
        finetune = in.u8();
        volume = in.u8();
        loopStartWords = in.u16be();
        loopLengthWords = in.u16be();
    }
    // One-word samples are Protracker's way of saying "no sample".
    [[nodiscard]] bool taken() const { return lengthWords * 2u > 2u; }
};

struct ModHeader {
    char title[20];                             //    0  song title
    ModSampleHeader samples[kModSampleHeaders]; //   20  30 bytes each
    std::uint8_t songLength;                    //  950  order entries in use
    std::uint8_t restart;                       //  951
    std::uint8_t orders[kModOrderEntries];      //  952
    std::uint8_t tag[4];                        // 1080  format tag
    int channels;                               //       the tag's channel count

    // False when the tag is not a known one: files without one (the 15-sample layout) are not taken.
    bool read(ByteReader& in) {
        in.text(title, sizeof title);
        for (ModSampleHeader& sample : samples) sample.read(in);
        songLength = in.u8();
        restart = in.u8();
        in.bytes(orders, sizeof orders);
        in.bytes(tag, sizeof tag);
        channels = modTagChannels(tag);
        return channels != 0;
    }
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

SampleRecord sampleFrom(const ModSampleHeader& header) {
    SampleRecord sample;
    std::memcpy(sample.name, header.name, sizeof header.name);
    const NoteAndFinetune tuning = frequencyToNote(kModFinetuneRates[header.finetune & 0x0F]);
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
    sample.flags = SAMPLE_HAS_VOLUME;
    sample.length = header.lengthWords * 2u;
    sample.loopStart = header.loopStartWords * 2u;
    sample.loopLength = header.loopLengthWords * 2u;
    sample.volume = scaleVolume64(header.volume);
    sample.panning = 128;
    applyModLoop(sample);
    return sample;
}

// A 4-byte file cell: instrument high nibble and period high bits, period low byte, instrument low nibble
// and effect digit, operand. The block holds `width` channels from `firstChannel` on.
void readPattern(ByteReader in, PatternRecord& pattern, int firstChannel, int width) {
    for (int row = 0; row < kModRows; ++row) {
        for (int c = firstChannel; c < firstChannel + width; ++c) {
            const std::uint8_t b0 = in.u8(), b1 = in.u8(), b2 = in.u8(), b3 = in.u8();
            CellRef cell = pattern.cell(row, c);
            cell.note(modPeriodToNote((b0 & 0x0Fu) * 256u + b1));
            cell.instrument(static_cast<std::uint8_t>((b0 & 0xF0) + (b2 >> 4)));
            cell.effect(0, translateModEffect(b2 & 0x0F, b3));
        }
    }
}

// Mod's Grave wrote 8-channel songs (.wow) under the 4-channel "M.K." tag. They are told apart by size: the
// file holds exactly 8-channel patterns and the sample data (one stray byte at the end is allowed). A
// 4-channel file that happens to have that size carries sample bytes where the second half of those patterns
// would be, and read as cells they name instruments past 31.
bool holdsEightChannels(const ByteReader& in, const ModHeader& h, int patternCount) {
    if (std::memcmp(h.tag, "M.K.", 4) != 0) return false;
    std::size_t sampleBytes = 0;
    for (const ModSampleHeader& sample : h.samples) sampleBytes += sample.lengthWords * 2u;
    const std::size_t patternBytes = static_cast<std::size_t>(patternCount) * kModRows * 8 * 4;
    const std::size_t expected = kModPatternStart + patternBytes + sampleBytes;
    if (in.size() != expected && in.size() != expected + 1) return false;
    ByteReader cells = in.at(kModPatternStart, patternBytes);
    while (!cells.atEnd()) {
        const std::uint8_t b0 = cells.u8();
        cells.skip(1);
        const std::uint8_t b2 = cells.u8();
        cells.skip(1);
        if ((b0 & 0xF0) + (b2 >> 4) > kModSampleHeaders) return false;
    }
    return true;
}

} // namespace

int modTagChannels(const std::uint8_t* tag) {
    for (const ModTag& known : kModTags)
        if (std::memcmp(tag, known.text, 4) == 0) return known.channels;
    return 0;
}

const char* ModLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<ModHeader>(header) ? "MOD" : nullptr;
}

int ModLoader::read(ByteReader& in, Module& module) const {
    ModHeader h;
    if (!h.read(in)) return kErrNotFormat;
    std::memcpy(module.songTitle, h.title, sizeof h.title);
    module.instrumentCount = kModSampleHeaders;

    int taken = 0;
    for (int i = 0; i < kModSampleHeaders; ++i) {
        const ModSampleHeader& header = h.samples[i];
        std::memcpy(module.instruments[i].name, header.name, sizeof header.name);
        if (!header.taken()) {
            // A note on an instrument without a sample must not sound another instrument's sample.
            std::fill(std::begin(module.instruments[i].sampleMap), std::end(module.instruments[i].sampleMap),
                      -1);
            continue;
        }
        mapWholeInstrument(module.instruments[i], taken);
        module.samples[taken++] = sampleFrom(header);
    }
    module.sampleCount = static_cast<std::uint16_t>(taken);

    module.titleEnd = h.restart;
    std::memcpy(module.orders, h.orders, sizeof h.orders);
    // The order table has 128 entries; a larger song length would play patterns the file does not hold.
    module.orderCount = std::min<std::uint16_t>(h.songLength, kModOrderEntries);
    std::memcpy(module.signature, h.tag, sizeof h.tag);
    module.songFlags = ModInstrumentRules;
    // FLT8 songs store each 8-channel pattern as two 4-channel blocks, and their order list counts blocks.
    const bool blockPairs = std::memcmp(h.tag, "FLT8", 4) == 0;
    if (blockPairs)
        for (std::uint8_t& order : module.orders) order = static_cast<std::uint8_t>(order / 2);
    int highest = 0;
    for (int i = 0; i < kModOrderEntries; ++i)
        if (module.orders[i] > highest) highest = module.orders[i];
    module.patternCount = static_cast<std::uint16_t>(highest + 1);
    const int channels = holdsEightChannels(in, h, module.patternCount) ? 8 : h.channels;
    module.channelCount = static_cast<std::uint16_t>(channels);

    const int blockWidth = blockPairs ? 4 : channels;
    for (int p = 0; p < module.patternCount; ++p) {
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = kModRows;
        pattern.effectSlots = 1;
        pattern.channels = static_cast<std::uint8_t>(channels);
        if (!pattern.allocateCells()) return kErrMemory;
        for (int first = 0; first < channels; first += blockWidth)
            readPattern(in.sub(static_cast<std::size_t>(blockWidth) * kModRows * 4), pattern, first,
                        blockWidth);
    }

    // Every header's data is stored, even that of a dropped one-word sample, so those bytes are skipped
    // to keep the following samples aligned.
    int s = 0;
    for (const ModSampleHeader& header : h.samples) {
        if (!header.taken()) {
            in.skip(header.lengthWords * 2u);
            continue;
        }
        // ModPlug stored some samples packed, marked by the text "ADPCM" before their data.
        const bool packed = in.peekIs(kAdpcmMarker);
        if (packed) in.skip(kAdpcmMarker.size());
        if (int rc = packed ? readAdpcm4Sample(in, module, s++) : readSample(in, module, s++, 0); rc != kOk)
            return rc;
    }

    module.defaultBpm = 125;
    module.defaultSpeed = 6;
    module.mainVolume = 255;
    std::strncpy(module.trackerName, "Protracker", sizeof module.trackerName);
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

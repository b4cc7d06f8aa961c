// Farandole Composer loader.
//
// File layout, little-endian, read front to back:
//   Header (FarHeader below): fixed part, song text, order list, pattern sizes; then extra header bytes,
//   header length - text length - 869 of them, skipped
//   Patterns, one per non-zero size, "size" bytes each
//     0    u8    break row (at most break row + 2 rows)
//     1    u8    unused
//     2    rows x 16 channels x 4 bytes: note (0 none), instrument (0-based), volume, effect
//   Sample map, 8 bytes: bit k set = sample k stored
//   Per stored sample, a 48-byte header (FarSampleHeader below) directly followed by its signed data
#include "loaders/FarLoader.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::size_t kFixedHeaderPart = 869; // 98 + 256 + 3 + 512
constexpr std::size_t kTextLine = 132;
constexpr int kChannels = 16;
constexpr std::size_t kRowBytes = kChannels * 4;
constexpr std::size_t kMinPatternSize = 2 + kRowBytes; // the smallest size that holds a row
constexpr std::size_t kSampleHeaderSize = 48;
constexpr unsigned kHighestNote = 84; // + 36 reaches the top note 120

struct FarHeader {
    char signature[4];                  //   0  "FAR" 0xFE
    char name[40];                      //   4  song name
    std::uint16_t headerLength;         //  47  everything up to the first pattern
    std::uint16_t textLength;           //  96  song text length
    std::span<const std::uint8_t> text; //  98  the song text
    std::uint8_t orders[256];           //  98 + text
    std::uint8_t orderCount;            // 355 + text: after the stored pattern count
    std::uint8_t loopTo;                // 356 + text
    std::uint16_t patternSizes[256];    // 357 + text: 0 = not stored

    // False without the signature.
    bool read(ByteReader& in) {
        in.text(signature, sizeof signature);
        if (std::memcmp(signature, "FAR\xFE", 4) != 0) return false;
        in.text(name, sizeof name);
        in.skip(3); //  44  unused
        headerLength = in.u16le();
        in.skip(47); //  49  tempo and panning defaults the player does not take
        textLength = in.u16le();
        text = in.block(textLength);
        in.bytes(orders, sizeof orders);
        in.skip(1); // stored pattern count: the sizes say which patterns exist
        orderCount = in.u8();
        loopTo = in.u8();
        for (std::uint16_t& size : patternSizes) size = in.u16le();
        return true;
    }
};

// The song text, in lines of 132 characters, becomes the message.
void readText(ByteReader text, Module& module) {
    if (text.size() == 0) return;
    std::vector<char> chars(text.size());
    text.text(chars.data(), chars.size());
    std::replace(chars.begin(), chars.end(), '\0', ' ');
    char line[kTextLine + 1];
    for (std::size_t at = 0; at < chars.size(); at += kTextLine) {
        copyTrimmed(line, chars.data() + at, std::min(kTextLine, chars.size() - at), false);
        module.appendMessageLine(line);
    }
}

struct FarSampleHeader {
    char name[32];            //  0
    std::uint32_t byteLength; // 32
    std::uint8_t volume;      // 37  after an unused finetune byte
    std::uint32_t loopStart;  // 38  bytes
    std::uint32_t loopEnd;    // 42  bytes
    std::uint8_t type;        // 46  bit 0 = 16-bit
    std::uint8_t loopMode;    // 47  bit 3 = loop on

    void read(ByteReader in) {
        in.text(name, sizeof name);
        byteLength = in.u32le();
        in.skip(1);
        volume = in.u8();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        type = in.u8();
        loopMode = in.u8();
    }
};

SampleRecord sampleFrom(const FarSampleHeader& h) {
    SampleRecord sample;
    std::memcpy(sample.name, h.name, sizeof h.name);
    sample.flags = SAMPLE_HAS_VOLUME;
    sample.volume = static_cast<std::uint8_t>(std::min(h.volume * 16u, 255u));
    sample.length = h.byteLength;
    sample.loopStart = h.loopStart;
    sample.loopLength = h.loopEnd > h.loopStart ? h.loopEnd - h.loopStart : 0;
    sample.type = (h.loopMode & 0x08) ? LOOP_FORWARD : LOOP_NONE;
    if (h.type & 0x01) {
        sample.type |= SAMPLE_16BIT;
        sample.length /= 2;
        sample.loopStart /= 2;
        sample.loopLength /= 2;
    }
    return sample;
}

// Rows of 16 channels x 4 bytes: note (0 none), instrument (0-based), volume, effect.
void readPattern(ByteReader in, PatternRecord& pattern) {
    for (int row = 0; row < pattern.rows; ++row) {
        for (int c = 0; c < kChannels; ++c) {
            const std::uint8_t note = in.u8(), instrument = in.u8(), volume = in.u8(), effect = in.u8();
            CellRef cell = pattern.cell(row, c);
            if (volume != 0) cell.effect(0, {SetVolume, scaleVolume64(std::min(4u * volume, 64u))});
            if (note == 0) {
                cell.instrument(instrument);
            } else {
                // Notes past the top of the scale and the instrument byte 255 have no meaning.
                cell.note(note <= kHighestNote ? static_cast<std::uint8_t>(note + 36) : 0);
                cell.instrument(instrument == 255 ? 0 : static_cast<std::uint8_t>(instrument + 1));
            }
            cell.effect(1, {ComposerCommand, effect});
        }
    }
}

} // namespace

const char* FarLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<FarHeader>(header) ? "FAR" : nullptr;
}

int FarLoader::read(ByteReader& in, Module& module) const {
    FarHeader h;
    if (!h.read(in)) return kErrNotFormat;
    readText(ByteReader(h.text), module);
    std::memcpy(module.orders, h.orders, sizeof h.orders);
    std::memcpy(module.signature, "FAR", 3);
    module.flags = LinearFrequencies;
    module.mainVolume = 255;
    module.defaultBpm = 80;
    module.defaultSpeed = 4;
    module.channelCount = kChannels;
    std::memcpy(module.songTitle, h.name, 32);
    module.orderCount = h.orderCount;
    module.restartPosition = h.loopTo;
    const long extra = static_cast<long>(h.headerLength) - h.textLength - static_cast<long>(kFixedHeaderPart);
    if (extra > 0) in.skip(static_cast<std::size_t>(extra));

    int patternCount = 1;
    for (int p = 0; p < 256; ++p)
        if (h.patternSizes[p] != 0) patternCount = p + 1;
    module.patternCount = static_cast<std::uint16_t>(patternCount);

    for (int p = 0; p < patternCount; ++p) {
        if (h.patternSizes[p] == 0) continue;
        ByteReader block = in.sub(h.patternSizes[p]);
        // A pattern too small to hold one row stays empty.
        if (h.patternSizes[p] < kMinPatternSize) continue;
        PatternRecord& pattern = module.patterns[p];
        const std::size_t rows = std::min<std::size_t>(block.u8() + 2u, (h.patternSizes[p] - 2u) / kRowBytes);
        block.skip(1);
        pattern.rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows, kTableSize));
        pattern.effectSlots = 2;
        pattern.channels = kChannels;
        if (!pattern.allocateCells()) return kErrMemory;
        readPattern(block, pattern);
    }

    std::uint8_t map[8];
    in.bytes(map, sizeof map);
    int instrumentCount = 0;
    for (int k = 0; k < 64; ++k)
        if (map[k / 8] & (1u << (k % 8))) instrumentCount = k + 1;
    module.instrumentCount = static_cast<std::uint16_t>(instrumentCount);

    int stored = 0;
    for (int k = 0; k < instrumentCount; ++k) {
        if (!(map[k / 8] & (1u << (k % 8)))) continue;
        FarSampleHeader sh;
        sh.read(in.sub(kSampleHeaderSize));
        std::memcpy(module.instruments[k].name, sh.name, sizeof sh.name);
        mapWholeInstrument(module.instruments[k], stored);
        module.samples[stored] = sampleFrom(sh);
        // The odd last byte of 16-bit data still belongs to this sample.
        const unsigned decode = module.samples[stored].is16Bit() ? Decode16Bit : 0u;
        if (int rc = readSample(in, module, stored++, decode, sh.byteLength); rc != kOk) return rc;
    }
    module.sampleCount = static_cast<std::uint16_t>(stored);

    std::strncpy(module.trackerName, "Farandole Composer", sizeof(module.trackerName) - 1);
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

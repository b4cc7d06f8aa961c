// Farandole Composer loader.
//
// File layout, little-endian, read front to back:
//   Header, 98 bytes
//     0    4     "FAR" 0xFE
//     4    40    song name (first 32 bytes become the title)
//     44   3     unused
//     47   u16   header length: everything up to the first pattern
//     49   47    unused (tempo and panning defaults the player does not take)
//     96   u16   song text length
//   song text             text length bytes
//   order list            256 bytes
//   pattern count         u8 (unused: derived from the sizes)
//   order count           u8
//   loop-to position      u8
//   pattern sizes         256 x u16, 0 = not stored
//   extra header bytes    header length - text length - 869, skipped
//   Patterns, one per non-zero size, "size" bytes each
//     0    u8    break row (at most break row + 2 rows)
//     1    u8    unused
//     2    rows x 16 channels x 4 bytes: note (0 none), instrument (0-based), volume, effect
//   Sample map, 8 bytes: bit k set = sample k stored
//   Per stored sample, a 48-byte header directly followed by its signed data
//     0    32    name
//     32   u32   length in bytes
//     36   u8    finetune (unused)
//     37   u8    volume
//     38   u32   loop start in bytes
//     42   u32   loop end in bytes
//     46   u8    type: bit 0 = 16-bit
//     47   u8    loop mode: bit 3 = loop on
#include "loaders/FarLoader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/BinaryFile.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::size_t kHeaderSize = 98;
constexpr std::size_t kFixedHeaderPart = 869; // 98 + 256 + 3 + 512
constexpr std::size_t kTextLine = 132;
constexpr int kChannels = 16;
constexpr std::size_t kRowBytes = kChannels * 4;
constexpr std::size_t kMinPatternSize = 2 + kRowBytes; // the smallest size that holds a row
constexpr std::size_t kSampleHeaderSize = 48;
constexpr unsigned kHighestNote = 84; // + 36 reaches the top note 120

void readText(BinaryFile& file, std::uint16_t textLength, Module& module) {
    if (textLength == 0) return;
    std::vector<char> text(textLength);
    file.read(text.data(), 1, textLength);
    std::replace(text.begin(), text.end(), '\0', ' ');
    char line[kTextLine + 1];
    for (std::size_t at = 0; at < text.size(); at += kTextLine) {
        std::size_t n = std::min(kTextLine, text.size() - at);
        copyTrimmed(line, text.data() + at, n, false);
        module.appendMessageLine(line);
    }
}

void decodePattern(const std::vector<std::uint8_t>& raw, PatternRecord& pattern) {
    for (int row = 0; row < pattern.rows; ++row) {
        for (int c = 0; c < kChannels; ++c) {
            const std::uint8_t* entry = raw.data() + 2 + row * kRowBytes + c * 4;
            std::uint8_t* cell = pattern.cellAt(row, c);
            std::uint8_t note = entry[0];
            std::uint8_t instrument = entry[1];
            std::uint8_t volume = entry[2];
            if (volume != 0) {
                cell[kCellEffects] = SetVolume;
                cell[kCellEffects + 1] = scaleVolume64(std::min(4u * volume, 64u));
            }
            if (note == 0) {
                cell[kCellInstrument] = instrument;
            } else {
                // Notes past the top of the scale and the instrument byte 255 have no meaning.
                cell[kCellNote] = note <= kHighestNote ? static_cast<std::uint8_t>(note + 36) : 0;
                cell[kCellInstrument] = instrument == 255 ? 0 : static_cast<std::uint8_t>(instrument + 1);
            }
            cell[kCellEffects + 2] = ComposerCommand;
            cell[kCellEffects + 3] = entry[3];
        }
    }
}

} // namespace

const char* FarLoader::identify(const std::uint8_t* header) const {
    return (header[0] == 'F' && header[1] == 'A' && header[2] == 'R' && header[3] == 0xFE) ? "FAR" : nullptr;
}

int FarLoader::read(ByteReader& in, Module& module) const {
    BinaryFile file = BinaryFile::fromMemory({in.data().begin(), in.data().end()});
    if (!file.isOpen()) return kErrMemory;

    std::uint8_t header[kHeaderSize] = {};
    file.read(header, 1, kHeaderSize);
    std::memcpy(module.signature, "FAR", 3);
    module.flags = LinearFrequencies;
    module.mainVolume = 255;
    module.defaultBpm = 80;
    module.defaultSpeed = 4;
    module.channelCount = kChannels;
    std::memcpy(module.songTitle, header + 4, 32);
    const std::uint16_t headerLength = getU16LE(header + 47);
    const std::uint16_t textLength = getU16LE(header + 96);

    readText(file, textLength, module);

    file.read(module.orders, 1, 256);
    file.readU8(); // stored pattern count: the sizes below say which patterns exist
    module.orderCount = file.readU8();
    module.restartPosition = file.readU8();
    std::uint16_t sizes[256] = {};
    for (auto& size : sizes) size = file.readU16();
    long extra = static_cast<long>(headerLength) - textLength - static_cast<long>(kFixedHeaderPart);
    if (extra > 0) file.seek(file.tell() + static_cast<std::uint32_t>(extra));

    int patternCount = 1;
    for (int p = 0; p < 256; ++p)
        if (sizes[p] != 0) patternCount = p + 1;
    module.patternCount = static_cast<std::uint16_t>(patternCount);

    std::vector<std::uint8_t> raw;
    for (int p = 0; p < patternCount; ++p) {
        if (sizes[p] == 0) continue;
        raw.assign(sizes[p], 0);
        file.read(raw.data(), 1, raw.size());
        // A pattern too small to hold one row stays empty.
        if (raw.size() < kMinPatternSize) continue;
        PatternRecord& pattern = module.patterns[p];
        std::size_t rows = std::min<std::size_t>(raw[0] + 2u, (raw.size() - 2) / kRowBytes);
        pattern.rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows, kTableSize));
        pattern.effectSlots = 2;
        pattern.channels = kChannels;
        if (!pattern.allocateCells()) return kErrMemory;
        decodePattern(raw, pattern);
    }

    std::uint8_t map[8] = {};
    file.read(map, 1, sizeof(map));
    int instrumentCount = 0;
    for (int k = 0; k < 64; ++k)
        if (map[k / 8] & (1u << (k % 8))) instrumentCount = k + 1;
    module.instrumentCount = static_cast<std::uint16_t>(instrumentCount);

    int stored = 0;
    for (int k = 0; k < instrumentCount; ++k) {
        if (!(map[k / 8] & (1u << (k % 8)))) continue;
        std::uint8_t raw48[kSampleHeaderSize] = {};
        file.read(raw48, 1, kSampleHeaderSize);
        InstrumentRecord& instrument = module.instruments[k];
        SampleRecord& sample = module.samples[stored];
        instrument.sampleCount = 1;
        for (auto& entry : instrument.sampleMap) entry = static_cast<std::int16_t>(stored);
        std::memcpy(instrument.name, raw48, 32);
        std::memcpy(sample.name, raw48, 32);

        std::uint32_t byteLength = getU32LE(raw48 + 32);
        const unsigned volume = raw48[37] * 16u;
        const std::uint32_t loopStart = getU32LE(raw48 + 38);
        const std::uint32_t loopEnd = getU32LE(raw48 + 42);
        const bool sixteenBit = (raw48[46] & 0x01) != 0;
        const bool looped = (raw48[47] & 0x08) != 0;

        // A truncated file keeps the part of the sample it holds.
        byteLength = std::min(byteLength, file.remaining());
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.volume = static_cast<std::uint8_t>(std::min(volume, 255u));
        sample.loopStart = loopStart;
        sample.loopLength = loopEnd > loopStart ? loopEnd - loopStart : 0;
        sample.type = looped ? LOOP_FORWARD : LOOP_NONE;
        std::uint32_t frames = byteLength;
        if (sixteenBit) {
            sample.type |= SAMPLE_16BIT;
            frames = byteLength / 2;
            sample.loopStart /= 2;
            sample.loopLength /= 2;
        }
        sample.length = frames;
        sanitizeLoop(sample);
        ++stored;

        if (frames > 0) {
            std::size_t bytes = sampleBlockBytes(frames, sixteenBit);
            void* data = bytes == 0 ? nullptr : module.allocateSampleData(stored - 1, bytes);
            if (!data) return kErrMemory;
            const std::uint32_t dataBytes = sixteenBit ? frames * 2 : frames;
            if (!readSampleData(file, data, dataBytes, frames, sixteenBit ? Decode16Bit : 0u))
                return kErrMemory;
        }
        // The odd last byte of 16-bit data still belongs to this sample.
        const std::uint32_t consumed = sixteenBit ? frames * 2 : frames;
        if (byteLength > consumed) file.seek(file.tell() + (byteLength - consumed));
    }
    module.sampleCount = static_cast<std::uint16_t>(stored);

    std::strncpy(module.trackerName, "Farandole Composer", sizeof(module.trackerName) - 1);
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

// Composer669 loader: plain ("if") and extended ("JN") modules.
//
// File layout, little-endian, read front to back:
//   Header, 497 bytes
//     0    2     marker "if" or "JN"
//     2    108   song message, three lines of 36 characters (first 30 bytes double as the title)
//     110  u8    sample count (<= 64)
//     111  u8    pattern count (<= 128)
//     112  u8    loop order (<= 127)
//     113  128   order list, 255 ends it
//     241  128   tempo per pattern (<= 32)
//     369  128   break row per pattern (<= 63): last row played
//   Sample header, 25 bytes each
//     0    13    file name
//     13   u32   length in bytes (0 = none)
//     17   u32   loop start
//     21   u32   loop end (0xFFFFF = no loop)
//   Pattern, 1536 bytes each: 64 rows x 8 channels x 3 bytes B0 B1 B2
//     note = B0 / 4, instrument = (B0 % 4) * 16 + B1 / 16, volume = B1 % 16
//     B0 = 254: volume only; B0 = 255: nothing; B2 = 255: no command, else command B2 / 16, value B2 % 16
//   Sample data: 8-bit unsigned, in sample order
#include "loaders/Loader669.h"

#include <cstring>
#include <vector>

#include "core/BinaryFile.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::size_t kHeaderSize = 497;
constexpr std::size_t kSampleHeaderSize = 25;
constexpr std::size_t kPatternSize = 1536;
constexpr int kFileRows = 64;
constexpr int kFileChannels = 8;
constexpr int kChannels = 9; // a control channel for the per-pattern tempo, then the eight note channels
constexpr std::uint32_t kNoLoop = 0xFFFFF;

constexpr std::size_t kMessageOffset = 2;
constexpr std::size_t kMessageSize = 108;
constexpr std::size_t kMessageLine = 36;
constexpr std::size_t kSampleCountOffset = 110;
constexpr std::size_t kPatternCountOffset = 111;
constexpr std::size_t kLoopOrderOffset = 112;
constexpr std::size_t kOrdersOffset = 113;
constexpr std::size_t kTemposOffset = 241;
constexpr std::size_t kBreaksOffset = 369;
constexpr int kListSize = 128;

bool headerValid(const std::uint8_t* h) {
    bool marker = (h[0] == 'i' && h[1] == 'f') || (h[0] == 'J' && h[1] == 'N');
    if (!marker || h[kSampleCountOffset] > 64 || h[kPatternCountOffset] > 128 || h[kLoopOrderOffset] > 127)
        return false;
    for (int i = 0; i < kListSize; ++i) {
        std::uint8_t order = h[kOrdersOffset + i];
        if ((order > 128 && order != 255) || h[kTemposOffset + i] > 32 || h[kBreaksOffset + i] > 63)
            return false;
    }
    return true;
}

// Slot 1 of a note channel: the format's commands 0, 1, 2, 4 and 5 map onto composer commands.
void translateCommand(std::uint8_t b2, std::uint8_t* cell) {
    if (b2 == 255) return;
    unsigned command = b2 >> 4;
    unsigned value = b2 & 0x0F;
    unsigned base = 0;
    switch (command) {
    case 0: base = 0x10; break;
    case 1: base = 0x20; break;
    case 2: base = 0x30; break;
    case 4: base = 0x40; break;
    case 5: base = 0xF0; break;
    default: return;
    }
    cell[kCellEffects + 2] = ComposerCommand;
    cell[kCellEffects + 3] = static_cast<std::uint8_t>(base + value);
}

} // namespace

const char* Loader669::identify(const std::uint8_t* header) const {
    return headerValid(header) ? "669" : nullptr;
}

int Loader669::read(ByteReader& in, Module& module) const {
    BinaryFile file = BinaryFile::fromMemory({in.data().begin(), in.data().end()});
    if (!file.isOpen()) return kErrMemory;

    std::uint8_t header[kHeaderSize] = {};
    file.read(header, 1, kHeaderSize);
    // The probe passed, but the file is read again here and its counts size every table below.
    if (!headerValid(header)) return kErrNotFormat;

    std::memcpy(module.signature, header, 2);
    std::memcpy(module.songTitle, header + kMessageOffset, 30);

    int orderCount = 0;
    while (orderCount < kListSize && header[kOrdersOffset + orderCount] != 255) {
        module.orders[orderCount] = header[kOrdersOffset + orderCount];
        ++orderCount;
    }
    module.orderCount = static_cast<std::uint16_t>(orderCount);

    char message[kMessageSize];
    for (std::size_t i = 0; i < kMessageSize; ++i) {
        char c = static_cast<char>(header[kMessageOffset + i]);
        message[i] = c == 0 ? ' ' : c;
    }
    for (std::size_t line = 0; line < kMessageSize / kMessageLine; ++line) {
        char text[kMessageLine + 1];
        copyTrimmed(text, message + line * kMessageLine, kMessageLine, false);
        module.appendMessageLine(text);
    }

    const int sampleHeaders = header[kSampleCountOffset];
    const int patternCount = header[kPatternCountOffset];
    module.restartPosition = header[kLoopOrderOffset];
    module.patternCount = static_cast<std::uint16_t>(patternCount);
    module.instrumentCount = static_cast<std::uint16_t>(sampleHeaders);
    module.defaultBpm = 80;
    module.defaultSpeed = 4;
    module.mainVolume = 255;
    module.channelCount = kChannels;
    module.flags = LinearFrequencies;
    module.songFlags = 0;

    int taken = 0;
    for (int i = 0; i < sampleHeaders; ++i) {
        std::uint8_t raw[kSampleHeaderSize] = {};
        file.read(raw, 1, kSampleHeaderSize);
        InstrumentRecord& instrument = module.instruments[i];
        std::memcpy(instrument.name, raw, 12);
        std::uint32_t length = getU32LE(raw + 13);
        std::uint32_t loopStart = getU32LE(raw + 17);
        std::uint32_t loopEnd = getU32LE(raw + 21);
        if (length == 0) continue;

        instrument.sampleCount = 1;
        for (auto& entry : instrument.sampleMap) entry = static_cast<std::int16_t>(taken);
        SampleRecord& sample = module.samples[taken];
        sample.length = length;
        sample.flags = 0;
        sample.finetune = 0;
        if (loopEnd != kNoLoop && loopEnd <= length && loopStart < loopEnd) {
            sample.loopStart = loopStart;
            sample.loopLength = loopEnd - loopStart;
            sample.type = LOOP_FORWARD;
        }
        ++taken;
    }
    module.sampleCount = static_cast<std::uint16_t>(taken);

    std::vector<std::uint8_t> raw(kPatternSize);
    for (int p = 0; p < patternCount; ++p) {
        std::fill(raw.begin(), raw.end(), 0);
        file.read(raw.data(), 1, kPatternSize);
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = static_cast<std::uint16_t>(header[kBreaksOffset + p] + 1);
        pattern.effectSlots = 2;
        pattern.channels = kChannels;
        if (!pattern.allocateCells()) return kErrMemory;

        std::uint8_t tempo = header[kTemposOffset + p];
        if (tempo != 0) {
            std::uint8_t* cell = pattern.cellAt(0, 0);
            cell[kCellEffects + 2] = ComposerCommand;
            cell[kCellEffects + 3] = static_cast<std::uint8_t>(0xF0 + (tempo & 0x0F));
        }
        for (int row = 0; row < pattern.rows && row < kFileRows; ++row) {
            for (int c = 0; c < kFileChannels; ++c) {
                const std::uint8_t* entry =
                    raw.data() + (static_cast<std::size_t>(row) * kFileChannels + c) * 3;
                std::uint8_t* cell = pattern.cellAt(row, c + 1);
                std::uint8_t b0 = entry[0];
                std::uint8_t b1 = entry[1];
                if (b0 != 255) {
                    unsigned volume = ((b1 & 0x0F) + 1u) * 16u;
                    cell[kCellEffects] = SetVolume;
                    cell[kCellEffects + 1] = static_cast<std::uint8_t>(volume > 255 ? 255 : volume);
                }
                if (b0 < 254) {
                    cell[kCellNote] = static_cast<std::uint8_t>(b0 / 4 + 25);
                    cell[kCellInstrument] = static_cast<std::uint8_t>((b0 % 4) * 16 + b1 / 16 + 1);
                }
                translateCommand(entry[2], cell);
            }
        }
    }

    for (int s = 0; s < taken; ++s) {
        SampleRecord& sample = module.samples[s];
        // A truncated file keeps the part of the sample it holds.
        if (sample.length > file.remaining()) sample.length = file.remaining();
        sanitizeLoop(sample);
        if (sample.length == 0) continue;
        std::size_t bytes = sampleBlockBytes(sample.length, false);
        void* data = bytes == 0 ? nullptr : module.allocateSampleData(s, bytes);
        if (!data) return kErrMemory;
        if (!readSampleData(file, data, sample.length, sample.length, DecodeSign)) return kErrMemory;
    }

    std::strncpy(module.trackerName, "Composer669", sizeof(module.trackerName) - 1);
    module.setDefaultPanning();
    module.fixLoops(true);
    return kOk;
}

} // namespace tarnwick

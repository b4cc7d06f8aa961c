// Composer669 loader: plain ("if") and extended ("JN") modules.
//
// File layout, little-endian, read front to back:
//   Header, 497 bytes (Header669 below)
//   Sample headers, 25 bytes each (SampleHeader669 below)
//   Pattern, 1536 bytes each: 64 rows x 8 channels x 3 bytes B0 B1 B2
//     note = B0 / 4, instrument = (B0 % 4) * 16 + B1 / 16, volume = B1 % 16
//     B0 = 254: volume only; B0 = 255: nothing; B2 = 255: no command, else command B2 / 16, value B2 % 16
//   Sample data: 8-bit unsigned, in sample order
#include "loaders/Loader669.h"

#include <cstring>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::size_t kSampleHeaderSize = 25;
constexpr std::size_t kPatternSize = 1536;
constexpr int kFileRows = 64;
constexpr int kFileChannels = 8;
constexpr int kChannels = 9; // a control channel for the per-pattern tempo, then the eight note channels
constexpr std::uint32_t kNoLoop = 0xFFFFF;
constexpr std::size_t kMessageSize = 108;
constexpr std::size_t kMessageLine = 36;
constexpr int kListSize = 128;

struct Header669 {
    char marker[2];                 //   0  "if" or "JN"
    char message[kMessageSize];     //   2  three lines of 36 characters; the first 30 are the title
    std::uint8_t sampleCount;       // 110  <= 64
    std::uint8_t patternCount;      // 111  <= 128
    std::uint8_t loopOrder;         // 112  <= 127
    std::uint8_t orders[kListSize]; // 113  255 ends the list
    std::uint8_t tempos[kListSize]; // 241  ticks per row of each pattern, <= 32
    std::uint8_t breaks[kListSize]; // 369  last row played of each pattern, <= 63

    void read(ByteReader& in) {
        in.text(marker, sizeof marker);
        in.text(message, sizeof message);
        sampleCount = in.u8();
        patternCount = in.u8();
        loopOrder = in.u8();
        in.bytes(orders, sizeof orders);
        in.bytes(tempos, sizeof tempos);
        in.bytes(breaks, sizeof breaks);
    }
    // The format has no real signature, so every field is checked against its range.
    [[nodiscard]] bool valid() const {
        const bool knownMarker = std::memcmp(marker, "if", 2) == 0 || std::memcmp(marker, "JN", 2) == 0;
        if (!knownMarker || sampleCount > 64 || patternCount > 128 || loopOrder > 127) return false;
        for (int i = 0; i < kListSize; ++i)
            if ((orders[i] > 128 && orders[i] != 255) || tempos[i] > 32 || breaks[i] > 63) return false;
        return true;
    }
};

struct SampleHeader669 {
    char fileName[13];       //  0
    std::uint32_t length;    // 13  bytes; 0 = none
    std::uint32_t loopStart; // 17
    std::uint32_t loopEnd;   // 21  0xFFFFF = no loop

    void read(ByteReader in) {
        in.text(fileName, sizeof fileName);
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
    }
};

// Slot 1 of a note channel: the format's commands 0, 1, 2, 4 and 5 map onto composer commands.
CellEffect translateCommand(std::uint8_t b2) {
    if (b2 == 255) return {};
    const unsigned value = b2 & 0x0F;
    unsigned base = 0;
    switch (b2 >> 4) {
    case 0: base = 0x10; break;
    case 1: base = 0x20; break;
    case 2: base = 0x30; break;
    case 4: base = 0x40; break;
    case 5: base = 0xF0; break;
    default: return {};
    }
    return {ComposerCommand, static_cast<std::uint8_t>(base + value)};
}

// Blanks stand in for the zero bytes of the message field, which then splits into three trimmed lines.
void readMessage(const Header669& h, Module& module) {
    char message[kMessageSize];
    for (std::size_t i = 0; i < kMessageSize; ++i) message[i] = h.message[i] == 0 ? ' ' : h.message[i];
    for (std::size_t line = 0; line < kMessageSize / kMessageLine; ++line) {
        char text[kMessageLine + 1];
        copyTrimmed(text, message + line * kMessageLine, kMessageLine, false);
        module.appendMessageLine(text);
    }
}

SampleRecord sampleFrom(const SampleHeader669& h) {
    SampleRecord sample;
    sample.length = h.length;
    if (h.loopEnd != kNoLoop && h.loopEnd <= h.length && h.loopStart < h.loopEnd) {
        sample.loopStart = h.loopStart;
        sample.loopLength = h.loopEnd - h.loopStart;
        sample.type = LOOP_FORWARD;
    }
    return sample;
}

// 64 rows x 8 channels of 3 bytes: note/instrument/volume packed in B0 and B1, command in B2. Channel 0 of
// the song carries the pattern's tempo.
void readPattern(ByteReader in, std::uint8_t tempo, PatternRecord& pattern) {
    if (tempo != 0)
        pattern.cell(0, 0).effect(1, {ComposerCommand, static_cast<std::uint8_t>(0xF0 + (tempo & 0x0F))});
    for (int row = 0; row < kFileRows; ++row) {
        for (int c = 0; c < kFileChannels; ++c) {
            const std::uint8_t b0 = in.u8(), b1 = in.u8(), b2 = in.u8();
            if (row >= pattern.rows) continue;
            CellRef cell = pattern.cell(row, c + 1);
            if (b0 != 255) {
                const unsigned volume = ((b1 & 0x0F) + 1u) * 16u;
                cell.effect(0, {SetVolume, static_cast<std::uint8_t>(volume > 255 ? 255 : volume)});
            }
            if (b0 < 254) {
                cell.note(static_cast<std::uint8_t>(b0 / 4 + 25));
                cell.instrument(static_cast<std::uint8_t>((b0 % 4) * 16 + b1 / 16 + 1));
            }
            cell.effect(1, translateCommand(b2));
        }
    }
}

} // namespace

const char* Loader669::identify(const std::uint8_t* header) const {
    ByteReader in({header, kProbeSize});
    Header669 h;
    h.read(in);
    return h.valid() ? "669" : nullptr;
}

int Loader669::read(ByteReader& in, Module& module) const {
    Header669 h;
    h.read(in);
    // The probe passed, but the header is read again here and its counts size every table below.
    if (!h.valid()) return kErrNotFormat;
    std::memcpy(module.signature, h.marker, 2);
    std::memcpy(module.songTitle, h.message, 30);
    ByteReader orders(h.orders);
    readOrderList(orders, module, kListSize, kListSize, 255);
    readMessage(h, module);

    module.restartPosition = h.loopOrder;
    module.patternCount = h.patternCount;
    module.instrumentCount = h.sampleCount;
    module.defaultBpm = 80;
    module.defaultSpeed = 4;
    module.mainVolume = 255;
    module.channelCount = kChannels;
    module.flags = LinearFrequencies;
    module.songFlags = 0;

    int taken = 0;
    for (int i = 0; i < h.sampleCount; ++i) {
        SampleHeader669 sh;
        sh.read(in.sub(kSampleHeaderSize));
        std::memcpy(module.instruments[i].name, sh.fileName, 12);
        if (sh.length == 0) continue;
        mapWholeInstrument(module.instruments[i], taken);
        module.samples[taken++] = sampleFrom(sh);
    }
    module.sampleCount = static_cast<std::uint16_t>(taken);

    for (int p = 0; p < h.patternCount; ++p) {
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = static_cast<std::uint16_t>(h.breaks[p] + 1);
        pattern.effectSlots = 2;
        pattern.channels = kChannels;
        if (!pattern.allocateCells()) return kErrMemory;
        readPattern(in.sub(kPatternSize), h.tempos[p], pattern);
    }

    for (int s = 0; s < taken; ++s)
        if (int rc = readSample(in, module, s, DecodeSign); rc != kOk) return rc;

    std::strncpy(module.trackerName, "Composer669", sizeof(module.trackerName) - 1);
    module.setDefaultPanning();
    module.fixLoops(true);
    return kOk;
}

} // namespace tarnwick

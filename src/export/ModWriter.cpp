// MOD export: sample headers from each instrument's first sample, Amiga periods, 64-row patterns, 8-bit data.
#include "export/ModWriter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/BinaryFile.h"
#include "core/EffectTranslation.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "export/FormatIdentity.h"
#include "export/XmCellConverter.h"

namespace tarnwick {

namespace {

constexpr int kModInstruments = 31;
constexpr int kModOrderBytes = 128;
constexpr int kModRows = 64;
constexpr std::uint8_t kOrderSkip = 254;
constexpr std::uint8_t kOrderEnd = 255;

constexpr std::uint16_t kThreeOctavePeriods[36] = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320,
    302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};

// Big-endian output assembled in memory.
class ByteSink {
  public:
    void u8(unsigned v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void u16be(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void text(const char* s, std::size_t width, std::size_t available) {
        std::size_t n = 0;
        while (n < width && n < available && s[n] != '\0') ++n;
        bytes_.insert(bytes_.end(), s, s + n);
        bytes_.insert(bytes_.end(), width - n, 0);
    }
    [[nodiscard]] std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

const char* formatTag(int channels) {
    static const char* const kTags[16] = {"2CHN", "M.K.", "6CHN", "8CHN", "10CH", "12CH", "14CH", "16CH",
                                          "18CH", "20CH", "22CH", "24CH", "26CH", "28CH", "30CH", "32CH"};
    return kTags[channels / 2 - 1];
}

// The sample a MOD header describes for instrument index i: the first entry of its note map, or -1.
int describedSample(const Module& module, int i) {
    if (i >= module.safeInstrumentCount()) return -1;
    const InstrumentRecord& instrument = module.instruments[i];
    if (instrument.sampleCount == 0) return -1;
    for (std::int16_t entry : instrument.sampleMap) {
        if (entry < 0) continue;
        return entry < module.safeSampleCount() ? entry : -1;
    }
    return -1;
}

std::uint8_t finetuneIndex(const SampleRecord& sample) {
    std::uint32_t rate = noteToFrequency(sample.relativeNote, sample.finetune);
    int best = 0;
    for (int i = 1; i < 16; ++i) {
        auto distance = [rate](std::uint32_t r) { return r > rate ? r - rate : rate - r; };
        if (distance(kModFinetuneRates[i]) < distance(kModFinetuneRates[best])) best = i;
    }
    return static_cast<std::uint8_t>(best);
}

void writeSampleHeader(const Module& module, int i, ByteSink& out) {
    char empty[32] = {};
    const char* name = i < module.safeInstrumentCount() ? module.instruments[i].name : empty;
    out.text(name, 22, 32);
    int s = describedSample(module, i);
    if (s < 0) {
        out.u16be(1);
        out.u8(0);
        out.u8(0);
        out.u16be(1);
        out.u16be(1);
        return;
    }
    const SampleRecord& sample = module.samples[s];
    out.u16be(modWordLength(sample.length));
    out.u8(finetuneIndex(sample));
    out.u8(sample.volume * 64 / 255);
    if (sample.loopKind() != LOOP_NONE) {
        out.u16be(modWordLength(sample.loopStart));
        out.u16be(modWordLength(sample.loopLength));
    } else {
        out.u16be(1);
        out.u16be(1);
    }
}

// 2 x (word length) signed 8-bit frames of a sample; 16-bit frames give their high byte, and bytes
// the sample's block does not hold are written as silence.
void writeSampleData(const SampleRecord& sample, ByteSink& out) {
    std::size_t count = 2u * modWordLength(sample.length);
    std::size_t frameBytes = sample.is16Bit() ? 2 : 1;
    std::size_t available = 0;
    if (sample.data)
        available =
            sample.dataBytes != 0 ? sample.dataBytes / frameBytes : static_cast<std::size_t>(sample.length);
    for (std::size_t f = 0; f < count; ++f) {
        if (f >= available) {
            out.u8(0);
        } else if (sample.is16Bit()) {
            out.u8(static_cast<std::uint16_t>(static_cast<const std::int16_t*>(sample.data)[f]) >> 8);
        } else {
            out.u8(static_cast<const std::uint8_t*>(sample.data)[f]);
        }
    }
}

} // namespace

std::uint16_t modWordLength(std::uint32_t frames) {
    std::uint64_t even = (static_cast<std::uint64_t>(frames) + 1) & ~std::uint64_t{1};
    return even >= 0x20000 ? 0xFFFF : static_cast<std::uint16_t>(even / 2);
}

std::uint16_t modPeriodForNote(std::uint8_t note) {
    if (note == 0 || note > 96) return 0;
    int k = note - 1;
    if (k >= 36 && k < 72) return kThreeOctavePeriods[k - 36];
    return static_cast<std::uint16_t>(((kModOctavePeriods[k % 12] * 16) >> (k / 12)) >> 2);
}

int writeMod(const Module& module, std::vector<std::uint8_t>& result, std::string* error) {
    result.clear();
    int channels = (module.channelCount + 1) & ~1;
    if (channels < 2 || channels > 32) {
        if (error)
            *error = "MOD files hold 2 to 32 channels; this song has " + std::to_string(module.channelCount);
        return kErrNotFormat;
    }

    ByteSink out;
    out.text(module.songTitle, 20, sizeof module.songTitle);
    for (int i = 0; i < kModInstruments; ++i) writeSampleHeader(module, i, out);

    std::uint8_t orders[kModOrderBytes] = {};
    int written = 0;
    int songLength = 0;
    // As in XM, the song length covers the first song of the list; further songs' orders follow it.
    int lengthLimit = std::min<int>(module.sectionEndOrder(0), kModOrderBytes);
    for (int o = 0; o < kModOrderBytes; ++o) {
        std::uint8_t entry = module.orders[o];
        if (entry == kOrderEnd) break;
        if (entry == kOrderSkip) continue;
        orders[written++] = entry;
        if (o < lengthLimit) songLength = written;
    }
    out.u8(static_cast<unsigned>(songLength));
    out.u8(127);
    for (std::uint8_t entry : orders) out.u8(entry);
    out.text(formatTag(channels), 4, 4);

    int lastPattern = *std::max_element(std::begin(orders), std::end(orders));
    XmCellConverter converter(module);
    PatternRecord none;
    std::vector<XmCell> row(static_cast<std::size_t>(channels));
    for (int p = 0; p <= lastPattern; ++p) {
        const PatternRecord& pattern = p < module.safePatternCount() ? module.patterns[p] : none;
        for (int r = 0; r < kModRows; ++r) {
            converter.convertRow(pattern, r, row.data(), channels, p);
            for (const XmCell& cell : row) {
                unsigned period = modPeriodForNote(cell.note);
                unsigned instrument = cell.instrument > kModInstruments ? 0 : cell.instrument;
                unsigned effect = cell.effect;
                unsigned operand = cell.operand;
                if (effect > 15) effect = operand = 0;
                if (effect == 0 && operand == 0 && cell.volume >= 0x10 && cell.volume <= 0x50) {
                    effect = 0x0C;
                    operand = cell.volume - 0x10u;
                }
                out.u8((instrument & 0xF0) + ((period >> 8) & 0x0F));
                out.u8(period & 0xFF);
                out.u8((instrument & 0x0F) * 16 + effect);
                out.u8(operand);
            }
        }
    }

    // Every header is followed by its data, the one-word empty headers included, so readers stay aligned.
    for (int i = 0; i < kModInstruments; ++i) {
        int s = describedSample(module, i);
        if (s >= 0) {
            writeSampleData(module.samples[s], out);
        } else {
            out.u8(0);
            out.u8(0);
        }
    }

    auto& bytes = out.bytes();
    // The title and the sample names are free text that may spell another format's signature.
    std::array<TextField, 1 + kModInstruments> freeText{};
    freeText[0] = {0, 20};
    for (int i = 0; i < kModInstruments; ++i) freeText[1 + i] = {20 + 30 * static_cast<std::size_t>(i), 22};
    if (!keepFormatIdentity(bytes, TypeMOD, freeText)) {
        if (error) *error = "the MOD file would read as another format";
        return kErrNotFormat;
    }
    result.swap(bytes);
    return kOk;
}

int exportMod(const Module& module, const std::string& path, std::string* error) {
    std::vector<std::uint8_t> bytes;
    const int result = writeMod(module, bytes, error);
    if (result != kOk) return result;
    return writeFileAtomically(path, bytes, error) ? kOk : kErrMemory;
}

} // namespace tarnwick

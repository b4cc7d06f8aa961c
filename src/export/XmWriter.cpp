// XM export: header, packed patterns, instruments with envelopes, and delta-coded samples.
#include "export/XmWriter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/SongRules.h"
#include "export/FormatIdentity.h"
#include "export/XmCellConverter.h"

namespace tarnwick {

namespace {

constexpr int kXmKeymapNotes = 96;
constexpr int kXmMaxInstrumentSamples = 16;
constexpr int kXmEnvelopePoints = 12;
// XM channel counts are even, and a pattern records its channel count in one byte.
constexpr int kXmMaxChannels = 254;
// Largest file written: file sizes travel as signed 32-bit values.
constexpr std::size_t kMaxXmFileSize = 0x7FFFFFFF;

// Little-endian output assembled in memory.
class ByteSink {
  public:
    void u8(unsigned v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v);
        u8(v >> 8);
    }
    void u32(std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    // A text field of `width` bytes: the characters up to the first NUL, then zeros.
    void text(const char* s, std::size_t width, std::size_t available) {
        std::size_t n = 0;
        while (n < width && n < available && s[n] != '\0') ++n;
        bytes_.insert(bytes_.end(), s, s + n);
        bytes_.insert(bytes_.end(), width - n, 0);
    }
    void raw(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
    [[nodiscard]] std::vector<std::uint8_t>& bytes() { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

int rowsWritten(const PatternRecord& pattern) {
    return std::clamp<int>(pattern.rows, 1, kXmMaxRows);
}

// Packs one row-major grid of XM cells with the XM scheme.
void packCells(const std::vector<XmCell>& cells, ByteSink& out) {
    for (const XmCell& c : cells) {
        if (c.note && c.instrument && c.volume && c.effect && c.operand) {
            out.u8(c.note);
            out.u8(c.instrument);
            out.u8(c.volume);
            out.u8(c.effect);
            out.u8(c.operand);
            continue;
        }
        out.u8(0x80 | (c.note ? 1 : 0) | (c.instrument ? 2 : 0) | (c.volume ? 4 : 0) | (c.effect ? 8 : 0) |
               (c.operand ? 16 : 0));
        if (c.note) out.u8(c.note);
        if (c.instrument) out.u8(c.instrument);
        if (c.volume) out.u8(c.volume);
        if (c.effect) out.u8(c.effect);
        if (c.operand) out.u8(c.operand);
    }
}

// The envelope a sample reference names, honouring both the song's count and the table's.
const Envelope* envelopeFor(const EnvelopeTable& table, std::uint16_t songCount, std::uint16_t reference) {
    if (reference == 0 || reference > songCount) return nullptr;
    return table.byReference(reference);
}

// Source point indices of the 12 points written for an envelope of k points.
std::array<int, kXmEnvelopePoints> envelopePointIndices(int k) {
    std::array<int, kXmEnvelopePoints> index{};
    int step = k * 256 / kXmEnvelopePoints;
    for (int j = 0; j < kXmEnvelopePoints; ++j) index[j] = k > kXmEnvelopePoints ? j * step / 256 : j;
    return index;
}

// A sustain or loop point index of a reduced envelope: the written point nearest the stored one.
std::uint8_t remapPoint(const std::array<int, kXmEnvelopePoints>& index, std::uint8_t stored) {
    int best = 0;
    for (int j = 1; j < kXmEnvelopePoints; ++j)
        if (std::abs(index[j] - stored) < std::abs(index[best] - stored)) best = j;
    return static_cast<std::uint8_t>(best);
}

struct EnvelopeFields {
    std::uint8_t count = 0;
    std::uint8_t sustain = 0;
    std::uint8_t loopStart = 0;
    std::uint8_t loopEnd = 0;
    std::uint8_t flags = 0;
};

EnvelopeFields writeEnvelopePoints(const Envelope* envelope, ByteSink& out) {
    EnvelopeFields fields;
    if (!envelope) {
        for (int j = 0; j < kXmEnvelopePoints; ++j) out.u32(0);
        return fields;
    }
    int k = envelope->pointCount;
    auto index = envelopePointIndices(k);
    for (int j = 0; j < kXmEnvelopePoints; ++j) {
        const EnvelopePoint& point = envelope->points[index[j]];
        out.u16(point.position);
        out.u16(point.value / 4);
    }
    fields.count = static_cast<std::uint8_t>(std::min(k, kXmEnvelopePoints));
    fields.flags = envelope->flags;
    if (k > kXmEnvelopePoints) {
        fields.sustain = remapPoint(index, envelope->sustainPoint);
        fields.loopStart = remapPoint(index, envelope->loopStart);
        fields.loopEnd = remapPoint(index, envelope->loopEnd);
    } else {
        fields.sustain = envelope->sustainPoint;
        fields.loopStart = envelope->loopStart;
        fields.loopEnd = envelope->loopEnd;
    }
    return fields;
}

// Frames of a sample that its data block really holds.
std::uint32_t framesAvailable(const SampleRecord& sample) {
    if (!sample.data) return 0;
    if (sample.dataBytes == 0) return sample.length;
    std::size_t frames = sample.dataBytes / (sample.is16Bit() ? 2 : 1);
    return static_cast<std::uint32_t>(std::min<std::size_t>(frames, sample.length));
}

void writeDeltaData(const SampleRecord& sample, ByteSink& out) {
    std::uint32_t available = framesAvailable(sample);
    if (sample.is16Bit()) {
        const auto* frames = static_cast<const std::int16_t*>(sample.data);
        std::uint16_t previous = 0;
        for (std::uint32_t i = 0; i < sample.length; ++i) {
            auto value = static_cast<std::uint16_t>(i < available ? frames[i] : 0);
            out.u16(static_cast<std::uint16_t>(value - previous));
            previous = value;
        }
    } else {
        const auto* frames = static_cast<const std::int8_t*>(sample.data);
        std::uint8_t previous = 0;
        for (std::uint32_t i = 0; i < sample.length; ++i) {
            auto value = static_cast<std::uint8_t>(i < available ? frames[i] : 0);
            out.u8(static_cast<std::uint8_t>(value - previous));
            previous = value;
        }
    }
}

// The samples an instrument's note map names, ascending, without empty ones; at most 16, and at most
// `budget`.
std::vector<int> instrumentSamples(const Module& module, const InstrumentRecord& instrument, int budget,
                                   int* leftOut = nullptr) {
    std::vector<int> list;
    for (int n = 0; n < kXmKeymapNotes; ++n) {
        int s = instrument.sampleMap[n];
        if (s < 0 || s >= module.safeSampleCount()) continue;
        const SampleRecord& sample = module.samples[s];
        if (!sample.data || sample.length == 0) continue;
        list.push_back(s);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const auto most = static_cast<std::size_t>(std::clamp(budget, 0, kXmMaxInstrumentSamples));
    if (list.size() > most) {
        if (leftOut) *leftOut += static_cast<int>(list.size() - most);
        list.resize(most);
    }
    return list;
}

// Writes instrument `index` with at most `budget` samples; returns the number written.
int writeInstrument(const Module& module, int index, std::int8_t transposition, int budget, ByteSink& out,
                    int& leftOut) {
    const InstrumentRecord& instrument = module.instruments[index];
    if (instrument.sampleCount == 0) {
        out.u32(29);
        out.text(instrument.name, 22, sizeof instrument.name);
        out.u8(0);
        out.u16(0);
        return 0;
    }
    std::vector<int> list = instrumentSamples(module, instrument, budget, &leftOut);
    out.u32(263);
    out.text(instrument.name, 22, sizeof instrument.name);
    out.u8(0);
    out.u16(static_cast<unsigned>(list.size()));
    out.u32(40);
    for (int n = 0; n < kXmKeymapNotes; ++n) {
        auto it = std::find(list.begin(), list.end(), instrument.sampleMap[n]);
        out.u8(it == list.end() ? 0 : static_cast<unsigned>(it - list.begin()));
    }

    const Envelope* volumeEnvelope = nullptr;
    const Envelope* panningEnvelope = nullptr;
    for (int s : list) {
        const SampleRecord& sample = module.samples[s];
        if (sample.volumeEnvelope != 0) {
            volumeEnvelope =
                envelopeFor(module.volumeEnvelopes, module.volumeEnvelopeCount, sample.volumeEnvelope);
            break;
        }
    }
    for (int s : list) {
        const SampleRecord& sample = module.samples[s];
        if (sample.panningEnvelope != 0) {
            panningEnvelope =
                envelopeFor(module.panningEnvelopes, module.panningEnvelopeCount, sample.panningEnvelope);
            break;
        }
    }
    EnvelopeFields volume = writeEnvelopePoints(volumeEnvelope, out);
    EnvelopeFields panning = writeEnvelopePoints(panningEnvelope, out);
    out.u8(volume.count);
    out.u8(panning.count);
    out.u8(volume.sustain);
    out.u8(volume.loopStart);
    out.u8(volume.loopEnd);
    out.u8(panning.sustain);
    out.u8(panning.loopStart);
    out.u8(panning.loopEnd);
    out.u8(volume.flags);
    out.u8(panning.flags);

    SampleRecord none;
    const SampleRecord& first = list.empty() ? none : module.samples[list.front()];
    out.u8(first.vibratoType);
    out.u8(first.vibratoSweep);
    out.u8(first.vibratoDepth / 2);
    out.u8(first.vibratoRate);
    out.u16(first.fadeout / 2);
    out.u16(0);
    out.raw(instrument.loaderScratch, sizeof instrument.loaderScratch);

    for (int s : list) {
        const SampleRecord& sample = module.samples[s];
        std::uint32_t scale = sample.is16Bit() ? 2 : 1;
        out.u32(sample.length * scale);
        out.u32(sample.loopStart * scale);
        out.u32(sample.loopLength * scale);
        out.u8(xmVolume(sample.volume));
        out.u8(static_cast<std::uint8_t>(sample.finetune));
        out.u8(sample.type);
        out.u8((sample.flags & SAMPLE_HAS_PANNING) ? sample.panning : 128);
        out.u8(static_cast<std::uint8_t>(std::clamp(sample.relativeNote - transposition, -128, 127)));
        out.u8(0);
        out.text(sample.name, 22, sizeof sample.name);
    }
    for (int s : list) writeDeltaData(module.samples[s], out);
    return static_cast<int>(list.size());
}

// Whether a cell of the written patterns holds anything in channel `first` or later.
bool usesChannelsFrom(const Module& module, int patternCount, int first) {
    for (int p = 0; p < patternCount; ++p) {
        const PatternRecord& pattern = module.patterns[p];
        for (int r = 0; r < pattern.rows && r < kXmMaxRows; ++r) {
            for (int c = first; c < pattern.channels; ++c) {
                const std::uint8_t* cell = pattern.cellAt(r, c);
                if (cell &&
                    std::any_of(cell, cell + pattern.cellSize(), [](std::uint8_t b) { return b != 0; }))
                    return true;
            }
        }
    }
    return false;
}

// Builds the XM file of `module` into `result` (left empty on failure); `tooLarge` is the reason given when
// the file would pass kMaxXmFileSize.
int buildXm(const Module& module, std::vector<std::uint8_t>& result, std::string* error,
            const std::string& tooLarge, std::vector<std::string>* changes) {
    result.clear();
    if (changes) changes->clear();
    auto fail = [error](int code, const std::string& reason) {
        if (error) *error = reason;
        return code;
    };
    int channels = xmWrittenChannelCount(module);
    int patternCount = xmWrittenPatternCount(module);
    // Channels past the format's limit are left out only when they hold nothing.
    if (module.channelCount > channels && usesChannelsFrom(module, patternCount, channels))
        return fail(kErrNotFormat, "XM files hold at most " + std::to_string(kXmMaxChannels) +
                                       " channels; this song uses " + std::to_string(module.channelCount));
    int instrumentCount = xmWrittenInstrumentCount(module);
    XmCellConverter converter(module);
    converter.fitNotesToXmRange(patternCount, instrumentCount, channels);

    ByteSink out;
    out.text("Extended Module: ", 17, 17);
    out.text(module.songTitle, 20, sizeof module.songTitle);
    out.u8(0x1A);
    out.text(module.trackerName, 20, sizeof module.trackerName);
    out.u16(0x0104);
    out.u32(276);
    // XM has no song separator: the song length covers the first song of the list, and the orders of any
    // further songs stay in the table after it.
    out.u16(static_cast<unsigned>(module.sectionEndOrder(0)));
    out.u16(module.restartPosition);
    out.u16(static_cast<unsigned>(channels));
    out.u16(static_cast<unsigned>(patternCount));
    out.u16(static_cast<unsigned>(instrumentCount));
    out.u16(module.flags);
    out.u16(module.defaultSpeed);
    out.u16(module.defaultBpm);
    out.raw(module.orders, sizeof module.orders);

    // The start is checked to read back as XM as soon as it is written; the size after every section, so
    // a song that cannot fit stops before it takes more memory.
    bool checked = false;
    auto check = [&](bool last) {
        if (!checked) {
            if (out.size() < kProbeSize && !last) return kOk;
            // The song title and the tracker name are free text that may spell another format's signature.
            constexpr TextField kFreeText[] = {{17, 20}, {38, 20}};
            if (!keepFormatIdentity(out.bytes(), TypeXM, kFreeText))
                return fail(kErrNotFormat, "the XM file would read as another format");
            checked = true;
        }
        if (out.size() > kMaxXmFileSize) return fail(kErrMemory, tooLarge);
        return kOk;
    };

    std::vector<std::string> notes;
    std::vector<XmCell> grid;
    ByteSink packed;
    for (int p = 0; p < patternCount; ++p) {
        const PatternRecord& pattern = module.patterns[p];
        int rows = rowsWritten(pattern);
        if (pattern.rows > kXmMaxRows)
            notes.push_back("pattern " + std::to_string(p) + " has " + std::to_string(pattern.rows) +
                            " rows and XM patterns hold 256: rows 256 to " +
                            std::to_string(pattern.rows - 1) + " are left out");
        grid.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(channels), XmCell{});
        for (int r = 0; r < rows; ++r)
            converter.convertRow(pattern, r, grid.data() + static_cast<std::size_t>(r) * channels, channels,
                                 p);
        // A pattern with nothing in it is stored without data, which XM reads as empty rows.
        if (std::any_of(grid.begin(), grid.end(), [](const XmCell& cell) { return cell != XmCell{}; }))
            packCells(grid, packed);
        if (packed.size() > 0xFFFF)
            return fail(kErrMemory, "pattern " + std::to_string(p) + " is too large for XM");
        out.u32(9);
        out.u8(0);
        out.u16(static_cast<unsigned>(rows));
        out.u16(static_cast<unsigned>(packed.size()));
        out.raw(packed.bytes().data(), packed.size());
        packed.bytes().clear();
        if (int rc = check(false); rc != kOk) return rc;
    }

    // A sample several instruments play is written once for each of them; the written total stays within
    // the 256 samples a song holds, so the file loads again.
    int samplesLeft = kTableSize;
    int samplesLeftOut = 0;
    for (int i = 0; i < instrumentCount; ++i) {
        samplesLeft -=
            writeInstrument(module, i, converter.transposition(i + 1), samplesLeft, out, samplesLeftOut);
        if (int rc = check(false); rc != kOk) return rc;
    }
    if (int rc = check(true); rc != kOk) return rc;
    result.swap(out.bytes());
    if (changes) {
        *changes = std::move(notes);
        if (playsAsComposerSong(module)) changes->push_back(kOwnTempoRulesChange);
        if (!module.sectionStarts.empty())
            changes->push_back("the " + std::to_string(module.sectionStarts.size()) +
                               " songs after the first in the order list are left out (XM plays one)");
        auto count = [](int n, const char* what) { return std::to_string(n) + " " + what; };
        if (converter.droppedEffects() > 0)
            changes->push_back(
                count(converter.droppedEffects(), "effects find no place in XM cells and are left out"));
        if (converter.droppedNotes() > 0)
            changes->push_back(
                count(converter.droppedNotes(), "notes lie outside XM's range and are left out"));
        for (const std::string& line : converter.inexactSpeeds()) changes->push_back(line);
        if (samplesLeftOut > 0)
            changes->push_back(
                count(samplesLeftOut, "samples are left out (XM instruments hold at most 16)"));
    }
    return kOk;
}

} // namespace

int xmWrittenPatternCount(const Module& module) {
    int count = module.safePatternCount();
    if (count == 0) return 0;
    std::array<bool, kTableSize> ordered{};
    for (int o = 0; o < module.safeOrderCount(); ++o) ordered[module.orders[o]] = true;
    for (int p = count - 1; p >= 1; --p) {
        // A pattern the song plays counts even without cells: its rows play empty.
        if (ordered[p]) return p + 1;
        const PatternRecord& pattern = module.patterns[p];
        if (std::any_of(pattern.cells.begin(), pattern.cells.end(), [](std::uint8_t b) { return b != 0; }))
            return p + 1;
    }
    return 1;
}

int xmWrittenChannelCount(const Module& module) {
    // XM counts channels in pairs, and a file of none is not a song any reader loads: a song without
    // channels (S3M can say so) is written with two empty ones.
    return std::clamp((module.channelCount + 1) & ~1, 2, kXmMaxChannels);
}

int xmWrittenInstrumentCount(const Module& module) {
    int count = module.safeInstrumentCount();
    if (count == 0) return 0;
    for (int i = count - 1; i >= 1; --i) {
        const InstrumentRecord& instrument = module.instruments[i];
        char name[33];
        copyTrimmed(name, instrument.name, 32, false);
        if (instrument.sampleCount != 0 || name[0] != '\0') return i + 1;
    }
    return 1;
}

int writeXm(const Module& module, std::vector<std::uint8_t>& out, std::string* error,
            std::vector<std::string>* changes) {
    return buildXm(module, out, error, "the XM file would be larger than 2 GiB", changes);
}

int exportXm(const Module& module, const std::string& path, std::string* error,
             std::vector<std::string>* changes) {
    std::vector<std::uint8_t> bytes;
    // The reason names the target, as a refused write of a file does.
    const int result = buildXm(module, bytes, error, "cannot write '" + path + "'", changes);
    if (result != kOk) return result;
    return writeFileAtomically(path, bytes, error) ? kOk : kErrMemory;
}

} // namespace tarnwick

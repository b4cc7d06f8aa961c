// XM export: cell and effect conversion, note range transposition, instruments, envelopes and delta-coded
// samples.
#include "export/XmWriter.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "core/SongRules.h"

namespace tarnwick {

namespace {

constexpr std::uint8_t kXmKeyOff = 97;
constexpr int kXmMaxNote = 96;
constexpr int kXmMaxRows = 256;
constexpr int kXmKeymapNotes = 96;
constexpr int kXmMaxInstrumentSamples = 16;
constexpr int kXmEnvelopePoints = 12;
constexpr int kXmMaxSpeed = 31;     // higher speed commands set the BPM
constexpr int kXmMaxDelayRows = 16; // a pattern delay plays a row up to 16 times
// XM channel counts are even, and a pattern records its channel count in one byte.
constexpr int kXmMaxChannels = 254;

// Rows of `speed` ticks that a row of `ticks` ticks comes closest to, 1 to 16.
int delayRowsFor(int ticks, int speed) {
    return std::clamp((ticks + speed / 2) / speed, 1, kXmMaxDelayRows);
}

std::uint8_t volume64(std::uint8_t v) {
    return static_cast<std::uint8_t>(v * 64 / 255);
}

// Whether a sampleMap entry names a sample the song has.
bool isValidSample(const Module& module, int entry) {
    return entry >= 0 && entry < module.safeSampleCount();
}

// Little-endian output assembled in memory, one section at a time.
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

// Writes what the sink holds and empties it; false when the file refused the bytes.
bool flush(BinaryFile& file, ByteSink& sink) {
    auto& b = sink.bytes();
    bool ok = b.empty() || file.write(b.data(), 1, b.size()) == static_cast<int>(b.size());
    b.clear();
    return ok;
}

int rowsWritten(const PatternRecord& pattern) {
    return std::clamp<int>(pattern.rows, 1, kXmMaxRows);
}

int cellsConverted(const PatternRecord& pattern, int channels) {
    return pattern.hasCells() ? std::min<int>(pattern.channels, channels) : 0;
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
std::vector<int> instrumentSamples(const Module& module, const InstrumentRecord& instrument, int budget) {
    std::vector<int> list;
    for (int n = 0; n < kXmKeymapNotes; ++n) {
        int s = instrument.sampleMap[n];
        if (!isValidSample(module, s)) continue;
        const SampleRecord& sample = module.samples[s];
        if (!sample.data || sample.length == 0) continue;
        list.push_back(s);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const auto most = static_cast<std::size_t>(std::clamp(budget, 0, kXmMaxInstrumentSamples));
    if (list.size() > most) list.resize(most);
    return list;
}

// Writes instrument `index` with at most `budget` samples; returns the number written.
int writeInstrument(const Module& module, int index, std::int8_t transposition, int budget, ByteSink& out) {
    const InstrumentRecord& instrument = module.instruments[index];
    if (instrument.sampleCount == 0) {
        out.u32(29);
        out.text(instrument.name, 22, sizeof instrument.name);
        out.u8(0);
        out.u16(0);
        return 0;
    }
    std::vector<int> list = instrumentSamples(module, instrument, budget);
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
        out.u8(volume64(sample.volume));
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

int fail(BinaryFile& file, int code, std::string* error, const std::string& reason) {
    file.abandon();
    if (error) *error = reason;
    return code;
}

} // namespace

bool keepFormatIdentity(std::vector<std::uint8_t>& bytes, int type, std::span<const TextField> fields) {
    auto readsAs = [&bytes, type] {
        std::array<std::uint8_t, kProbeSize> probe{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), probe.size()), probe.begin());
        const FormatRegistryEntry* entry = standardFormatRegistry().identify(probe.data()).entry;
        return entry != nullptr && entry->type == type;
    };
    auto blank = [&bytes](const TextField& field) {
        const std::size_t end = std::min(bytes.size(), field.offset + field.size);
        for (std::size_t at = field.offset; at < end; ++at) bytes[at] = 0;
    };
    if (readsAs()) return true;
    // One field alone is blanked when that is enough, so the others keep their text.
    for (const TextField& field : fields) {
        const std::size_t end = std::min(bytes.size(), field.offset + field.size);
        if (field.offset >= end) continue;
        const std::vector<std::uint8_t> kept(bytes.begin() + static_cast<std::ptrdiff_t>(field.offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
        blank(field);
        if (readsAs()) return true;
        std::copy(kept.begin(), kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(field.offset));
    }
    for (const TextField& field : fields) blank(field);
    return readsAs();
}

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
    return std::min((module.channelCount + 1) & ~1, kXmMaxChannels);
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

XmCellConverter::XmCellConverter(const Module& module) : module_(module) {
    planSlowRows();
}

std::uint8_t XmCellConverter::xmSpeedFor(std::uint8_t speed) {
    if (speed <= kXmMaxSpeed) return speed;
    int best = kXmMaxSpeed;
    int bestError = 256 * kXmMaxDelayRows;
    // Ties keep the higher speed: finer ticks for the slides.
    for (int s = kXmMaxSpeed; s >= 1; --s) {
        int error = std::abs(delayRowsFor(speed, s) * s - speed);
        if (error < bestError) {
            bestError = error;
            best = s;
        }
    }
    return static_cast<std::uint8_t>(best);
}

// Walks one pass of the song in play order (breaks and jumps taken, each order once) and notes, for every
// row reached while the song's speed is above what XM writes, both speeds; a row reached several times
// keeps what it had the first time. Songs that never set a speed above 31 need nothing.
void XmCellConverter::planSlowRows() {
    const Module& m = module_;
    const int patternCount = m.safePatternCount();
    auto slots = [](const PatternRecord& pattern) {
        return std::min<int>(pattern.effectSlots, kMaxEffectSlots);
    };
    bool slow = false;
    for (int p = 0; p < patternCount && !slow; ++p) {
        const PatternRecord& pattern = m.patterns[p];
        const std::size_t size = pattern.cellSize();
        for (std::size_t at = 0; at + size <= pattern.cells.size() && !slow; at += size) {
            const std::uint8_t* cell = pattern.cells.data() + at;
            for (int k = 0; k < slots(pattern); ++k)
                if (cell[kCellEffects + 2 * k] == SetSpeed && cell[kCellEffects + 2 * k + 1] > kXmMaxSpeed)
                    slow = true;
        }
    }
    if (!slow) return;

    rowSpeeds_.assign(static_cast<std::size_t>(kTableSize) * kXmMaxRows, RowSpeed{});
    const int orderCount = m.safeOrderCount();
    std::vector<bool> visited(static_cast<std::size_t>(orderCount), false);
    int songSpeed = m.defaultSpeed;
    int writtenSpeed = m.defaultSpeed; // the header keeps the default as it is
    int order = 0;
    int startRow = 0;
    while (order >= 0 && order < orderCount && !visited[order]) {
        visited[order] = true;
        const int p = m.orders[order];
        int nextOrder = order + 1;
        int nextRow = 0;
        if (p < patternCount) {
            const PatternRecord& pattern = m.patterns[p];
            for (int r = startRow; r < pattern.rows && r < kXmMaxRows; ++r) {
                bool leave = false;
                for (int c = 0; c < pattern.channels; ++c) {
                    const std::uint8_t* cell = pattern.cellAt(r, c);
                    for (int k = 0; cell && k < slots(pattern); ++k) {
                        const std::uint8_t code = cell[kCellEffects + 2 * k];
                        const std::uint8_t v = cell[kCellEffects + 2 * k + 1];
                        if ((code == SetSpeed && v != 0) ||
                            (code == SetSpeedOrBpm && v >= 1 && v <= kXmMaxSpeed)) {
                            songSpeed = v;
                            writtenSpeed = xmSpeedFor(v);
                        } else if (code == PositionJump || code == PositionJumpRow) {
                            nextOrder = v;
                            leave = true;
                        } else if (code == PatternBreak) {
                            nextRow = (v >> 4) * 10 + (v & 15);
                            leave = true;
                        }
                    }
                }
                RowSpeed& noted = rowSpeeds_[static_cast<std::size_t>(p) * kXmMaxRows + r];
                if (!noted.reached) {
                    noted.reached = true;
                    if (songSpeed != writtenSpeed) {
                        noted.song = static_cast<std::uint8_t>(songSpeed);
                        noted.written = static_cast<std::uint8_t>(writtenSpeed);
                    }
                }
                if (leave) break;
            }
        }
        order = nextOrder;
        startRow = nextRow;
    }
}

// Gives a row that plays slower than its written speed the pattern delay that brings it closest to its
// length, multiplying a delay the row already has; the delay takes the first free effect column.
void XmCellConverter::keepRowLength(int patternIndex, int row, XmCell* out, int channels) const {
    if (rowSpeeds_.empty() || patternIndex < 0 || patternIndex >= kTableSize || row < 0 || row >= kXmMaxRows)
        return;
    const RowSpeed speeds = rowSpeeds_[static_cast<std::size_t>(patternIndex) * kXmMaxRows + row];
    if (speeds.written == 0) return;
    auto isDelay = [](const XmCell& cell) { return cell.effect == 0x0E && (cell.operand >> 4) == 0xE; };
    int repeats = 1;
    for (int c = 0; c < channels; ++c)
        if (isDelay(out[c])) repeats = (out[c].operand & 0x0F) + 1;
    const auto operand =
        static_cast<std::uint8_t>(0xE0 + delayRowsFor(speeds.song * repeats, speeds.written) - 1);
    bool placed = false;
    for (int c = 0; c < channels; ++c) {
        if (!isDelay(out[c])) continue;
        out[c].operand = operand;
        placed = true;
    }
    if (placed || operand == 0xE0) return;
    for (int c = 0; c < channels; ++c) {
        if (out[c].effect != 0 || out[c].operand != 0) continue;
        out[c].effect = 0x0E;
        out[c].operand = operand;
        return;
    }
}

// Shifts instruments played above the XM note range down, when their lowest note allows it.
void XmCellConverter::fitNotesToXmRange(int patternCount, int instrumentCount, int channels) {
    const Module& module = module_;
    std::array<int, kTableSize> highest{};
    std::array<int, kTableSize> lowest;
    lowest.fill(NoteMax);
    std::array<std::uint8_t, kChannels> lastInstrument{};
    for (int p = 0; p < std::min(patternCount, kTableSize); ++p) {
        const PatternRecord& pattern = module.patterns[p];
        int width = cellsConverted(pattern, channels);
        for (int r = 0; r < pattern.rows && r < kXmMaxRows; ++r) {
            for (int c = 0; c < width; ++c) {
                const std::uint8_t* cell = pattern.cellAt(r, c);
                if (!cell) continue;
                if (cell[kCellInstrument] != 0) lastInstrument[c] = cell[kCellInstrument];
                int note = cell[kCellNote];
                int i = lastInstrument[c];
                if (i == 0 || note < NoteMin || note > NoteMax) continue;
                highest[i - 1] = std::max(highest[i - 1], note);
                lowest[i - 1] = std::min(lowest[i - 1], note);
            }
        }
    }
    for (int i = 0; i < std::min(instrumentCount, kTableSize); ++i) {
        int shift = highest[i] > kXmMaxNote ? highest[i] - kXmMaxNote : 0;
        setTransposition(i + 1, static_cast<std::int8_t>(shift < lowest[i] ? -shift : 0));
    }
}

void XmCellConverter::setTransposition(int instrument, std::int8_t semitones) {
    if (instrument >= 1 && instrument <= kTableSize) transposition_[instrument - 1] = semitones;
}

std::int8_t XmCellConverter::transposition(int instrument) const {
    return (instrument >= 1 && instrument <= kTableSize) ? transposition_[instrument - 1] : 0;
}

std::uint8_t XmCellConverter::xmNote(int channel, std::uint8_t note) const {
    int instrument = memory_[channel].lastInstrument;
    if (instrument != 0 && note <= NoteMax)
        note = static_cast<std::uint8_t>(note + transposition_[instrument - 1]);
    if (note == NoteKeyOff || note == NoteCutValue) return kXmKeyOff;
    return note > kXmMaxNote ? 0 : note;
}

// Sample named by entry `noteIndex` of instrument number `instrument`; -1 for none, an empty
// instrument or an instrument the song does not have.
int XmCellConverter::firstSampleOf(int instrument, int noteIndex) const {
    if (instrument < 1 || instrument > module_.safeInstrumentCount()) return -1;
    const InstrumentRecord& record = module_.instruments[instrument - 1];
    if (record.sampleCount == 0 || noteIndex < 0 || noteIndex >= 120) return -1;
    int entry = record.sampleMap[noteIndex];
    return isValidSample(module_, entry) ? entry : -1;
}

CellEffect XmCellConverter::convertEffect(int channel, std::uint8_t code, std::uint8_t operand) {
    ChannelMemory& m = memory_[channel];
    auto remember = [operand](std::uint8_t& memory) {
        if (operand != 0) memory = operand;
        return memory;
    };
    auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
    switch (code) {
    case SetVolume:
    case SetGlobalVolume: return {code, volume64(operand)};
    case SetBpm:
        if (operand == 0) return {};
        return {SetSpeedOrBpm, std::max<std::uint8_t>(operand, 32)};
    case PanningSlide:
    case MultiRetrig:
    case KeyOff:
    case SetEnvelopePosition:
    case Tremor: return {code, operand};
    case SetSpeed:
        if (operand == 0) return {};
        return {SetSpeedOrBpm, xmSpeedFor(operand)};
    case SampleOffsetHigh: return {SampleOffset, operand};
    case Arpeggio: return {0, remember(m.arpeggio)};
    case PositionJumpRow: return {PositionJump, operand};
    case ExtraFinePortaUp: return {0x21, byte(0x10 + std::min(operand, std::uint8_t{15}))};
    case ExtraFinePortaDown: return {0x21, byte(0x20 + std::min(operand, std::uint8_t{15}))};
    case PortaUpComboHalf:
    case PortaDownComboHalf:
    case PortaUpCombo:
    case PortaDownCombo: {
        std::uint8_t v = remember(m.pitchSlide);
        if (v == 0) return {};
        bool up = code == PortaUpComboHalf || code == PortaUpCombo;
        bool half = code == PortaUpComboHalf || code == PortaDownComboHalf;
        int base = up ? 0x10 : 0x20;
        int y = v & 0x0F;
        if ((v & 0xF0) == 0xE0) return {0x21, byte(base + (half ? y / 2 : y))};
        if ((v & 0xF0) == 0xF0) return {0x0E, byte(base + y)};
        return {up ? PortaUp : PortaDown, v};
    }
    case VolSlideUpCombo:
    case VolSlideDownCombo: {
        std::uint8_t v = remember(m.volumeSlide);
        if (v == 0) return {};
        bool up = code == VolSlideUpCombo;
        int y = v & 0x0F;
        if ((v & 0xF0) == 0xE0) return {0x0E, byte((up ? 0xA0 : 0xB0) + y / 4)};
        if ((v & 0xF0) == 0xF0) return {0x0E, byte((up ? 0xA0 : 0xB0) + y)};
        int amount = (v / 4) % 16;
        return {VolSlide, byte(up ? amount * 16 : amount)};
    }
    case VolSlideCombo: {
        std::uint8_t v = remember(m.volumeSlide);
        if (v == 0) return {};
        int x = v >> 4;
        int y = v & 0x0F;
        if (x > 0 && y == 15) return {0x0E, byte(0xA0 + x)};
        if (x == 15 && y == 0) return {VolSlide, 0xF0};
        if (x == 15) return {0x0E, byte(0xB0 + y)};
        if (x == 0) return {VolSlide, byte(y)};
        return {VolSlide, byte(x * 16)};
    }
    case FineVolSlideUpUnscaled: return {0x0E, byte(0xA0 + std::min(operand / 4, 15))};
    case FineVolSlideDownUnscaled: return {0x0E, byte(0xB0 + std::min(operand / 4, 15))};
    case PortaUpUnscaled: return {PortaUp, byte(operand / 4)};
    case PortaDownUnscaled: return {PortaDown, byte(operand / 4)};
    case ComposerCommand:
        if ((operand & 0xF0) == 0xF0) return {SetSpeedOrBpm, byte(operand & 0x0F)};
        return {};
    default: break;
    }
    if (code >= 0x01 && code <= 0x11) return {code, operand};
    if (code >= 0x30 && code <= 0x3F) return {0x0E, byte((code - 0x30) * 16 + (operand & 0x0F))};
    return {};
}

std::uint8_t XmCellConverter::volumeColumnFor(CellEffect e) {
    int x = e.operand >> 4;
    int y = e.operand & 0x0F;
    auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
    switch (e.code) {
    case 0x0C: return e.operand <= 64 ? byte(0x10 + e.operand) : 0;
    case 0x0A:
        if (e.operand == 0) return 0x60;
        if (y > 0) return byte(0x60 + y);
        return byte(0x70 + x);
    case 0x0E:
        if (x == 0xA) return byte(0x90 + y);
        if (x == 0xB) return byte(0x80 + y);
        return 0;
    case 0x04:
        if (x > 0 && y == 0) return byte(0xA0 + x);
        if (x == 0 && y > 0) return byte(0xB0 + y);
        return 0;
    case 0x08: return byte(0xC0 + x);
    case 0x19:
        if (e.operand == 0) return 0xD0;
        if (y > 0) return byte(0xD0 + y);
        return byte(0xE0 + x);
    case 0x03: return byte(0xF0 + x);
    default: return 0;
    }
}

void XmCellConverter::convertSlots(int channel, const std::uint8_t* slots, int slotCount, XmCell& cell) {
    if (slotCount <= 0) return;
    if (slotCount == 1) {
        CellEffect e = convertEffect(channel, slots[0], slots[1]);
        cell.effect = e.code;
        cell.operand = e.operand;
        return;
    }
    // A cell holds at most 255 slots (its count is a byte); a fixed table keeps the conversion free of
    // allocations.
    std::array<CellEffect, 256> table;
    const std::span<CellEffect> converted(table.data(), static_cast<std::size_t>(std::min(slotCount, 256)));
    for (int k = 0; k < static_cast<int>(converted.size()); ++k)
        converted[k] = convertEffect(channel, slots[2 * k], slots[2 * k + 1]);
    // A portamento or vibrato that continues beside a volume slide is one XM effect.
    for (CellEffect& slot : converted) {
        if (slot.operand != 0 || (slot.code != TonePorta && slot.code != Vibrato)) continue;
        for (CellEffect& other : converted) {
            if (other.code != VolSlide || other.operand == 0) continue;
            slot = {static_cast<std::uint8_t>(slot.code == TonePorta ? TonePortaVolSlide : VibratoVolSlide),
                    other.operand};
            other = {};
            break;
        }
    }
    auto effectFree = [&cell] { return cell.effect == 0 && cell.operand == 0; };
    for (int k = 0; k < static_cast<int>(converted.size()); ++k) {
        CellEffect e = converted[k];
        std::uint8_t volume = volumeColumnFor(e);
        if (k == 0) {
            if (volume != 0 && cell.volume == 0) {
                cell.volume = volume;
            } else if (effectFree()) {
                cell.effect = e.code;
                cell.operand = e.operand;
            }
        } else if ((e.code != 0 || e.operand != 0) && effectFree()) {
            cell.effect = e.code;
            cell.operand = e.operand;
        } else if (volume != 0 && cell.volume == 0) {
            cell.volume = volume;
        }
    }
}

void XmCellConverter::convertRow(const PatternRecord& pattern, int row, XmCell* out, int channels,
                                 int patternIndex) {
    std::fill(out, out + channels, XmCell{});
    if (row < 0 || row >= pattern.rows) return;
    int width = cellsConverted(pattern, channels);
    int breakRow = -1;
    for (int c = 0; c < width; ++c) {
        const std::uint8_t* bytes = pattern.cellAt(row, c);
        // An empty cell gives an empty XM cell and changes no memory.
        if (!bytes || std::all_of(bytes, bytes + pattern.cellSize(), [](std::uint8_t b) { return b == 0; }))
            continue;
        ChannelMemory& m = memory_[c];
        std::uint8_t note = bytes[kCellNote];
        std::uint8_t instrument = bytes[kCellInstrument];
        int slots = pattern.effectSlots;
        if (note != 0) m.lastNote = note;
        if (instrument != 0) m.lastInstrument = instrument;

        XmCell& cell = out[c];
        // The transposed note before the XM range is applied, for the note map lookups below.
        std::uint8_t transposed = note;
        if (m.lastInstrument != 0 && note <= NoteMax)
            transposed = static_cast<std::uint8_t>(note + transposition_[m.lastInstrument - 1]);
        cell.note = xmNote(c, note);
        cell.instrument = instrument;
        convertSlots(c, bytes + kCellEffects, slots, cell);

        if (jumpsCarryRows(module_) && cell.effect == PositionJump) {
            for (int k = 0; k < slots; ++k) {
                if (bytes[kCellEffects + 2 * k] != PositionJumpRow) continue;
                int next = (k + 1) % slots;
                breakRow = bytes[kCellEffects + 2 * next + 1];
                break;
            }
        }

        if (instrument != 0) {
            int firstSample = firstSampleOf(instrument, 0);
            std::uint8_t sampleVolume =
                firstSample >= 0
                    ? static_cast<std::uint8_t>(0x10 + volume64(module_.samples[firstSample].volume))
                    : 0;
            if (module_.songFlags & ModInstrumentRules) {
                if (note == 0) {
                    if (firstSample < 0)
                        cell.note = kXmKeyOff;
                    else if (cell.volume == 0)
                        cell.volume = sampleVolume;
                } else {
                    bool empty = instrument > module_.safeInstrumentCount() ||
                                 module_.instruments[instrument - 1].sampleCount == 0;
                    bool unmapped = transposed >= NoteMin && transposed <= NoteMax &&
                                    firstSampleOf(instrument, transposed - 1) < 0;
                    if (empty || unmapped) cell.note = kXmKeyOff;
                }
            } else if (note == 0 && (module_.songFlags & S3mInstrumentRules)) {
                if (firstSample >= 0 && cell.volume == 0) cell.volume = sampleVolume;
            }
        }

        if (offsetRestartsSample(module_) && note == 0 && cell.effect == SampleOffset)
            cell.note = xmNote(c, m.lastNote);
    }
    if (breakRow >= 0) {
        for (int c = 0; c < channels; ++c) {
            if (out[c].effect != 0 || out[c].operand != 0) continue;
            out[c].effect = PatternBreak;
            out[c].operand = static_cast<std::uint8_t>((breakRow / 10) * 16 + breakRow % 10);
            break;
        }
    }
    keepRowLength(patternIndex, row, out, channels);
}

namespace {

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

} // namespace

int exportXm(const Module& module, const std::string& path, std::string* error) {
    int channels = xmWrittenChannelCount(module);
    int patternCount = xmWrittenPatternCount(module);
    // Channels past the format's limit are left out only when they hold nothing.
    if (module.channelCount > channels && usesChannelsFrom(module, patternCount, channels)) {
        if (error)
            *error = "XM files hold at most " + std::to_string(kXmMaxChannels) +
                     " channels; this song uses " + std::to_string(module.channelCount);
        return kErrNotFormat;
    }
    int instrumentCount = xmWrittenInstrumentCount(module);
    XmCellConverter converter(module);
    converter.fitNotesToXmRange(patternCount, instrumentCount, channels);

    BinaryFile file(path, true);
    if (!file.isOpen()) return fail(file, kErrMemory, error, file.error());
    ByteSink out;

    out.text("Extended Module: ", 17, 17);
    out.text(module.songTitle, 20, sizeof module.songTitle);
    out.u8(0x1A);
    out.text(module.trackerName, 20, sizeof module.trackerName);
    out.u16(0x0104);
    out.u32(276);
    out.u16(static_cast<unsigned>(module.safeOrderCount()));
    out.u16(module.restartPosition);
    out.u16(static_cast<unsigned>(channels));
    out.u16(static_cast<unsigned>(patternCount));
    out.u16(static_cast<unsigned>(instrumentCount));
    out.u16(module.flags);
    out.u16(module.defaultSpeed);
    out.u16(module.defaultBpm);
    out.raw(module.orders, sizeof module.orders);

    // The first bytes stay in memory until they can be checked to read back as XM.
    bool checked = false;
    std::string reason;
    auto write = [&](bool last) {
        if (!checked) {
            if (out.size() < kProbeSize && !last) return kOk;
            // The song title and the tracker name are free text that may spell another format's signature.
            constexpr TextField kFreeText[] = {{17, 20}, {38, 20}};
            if (!keepFormatIdentity(out.bytes(), TypeXM, kFreeText)) {
                reason = "the XM file would read as another format";
                return kErrNotFormat;
            }
            checked = true;
        }
        if (!flush(file, out)) {
            reason = "cannot write '" + path + "'";
            return kErrMemory;
        }
        return kOk;
    };

    std::vector<XmCell> grid;
    ByteSink packed;
    for (int p = 0; p < patternCount; ++p) {
        const PatternRecord& pattern = module.patterns[p];
        int rows = rowsWritten(pattern);
        grid.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(channels), XmCell{});
        for (int r = 0; r < rows; ++r)
            converter.convertRow(pattern, r, grid.data() + static_cast<std::size_t>(r) * channels, channels,
                                 p);
        // A pattern with nothing in it is stored without data, which XM reads as empty rows.
        if (std::any_of(grid.begin(), grid.end(), [](const XmCell& cell) { return cell != XmCell{}; }))
            packCells(grid, packed);
        if (packed.size() > 0xFFFF)
            return fail(file, kErrMemory, error, "pattern " + std::to_string(p) + " is too large for XM");
        out.u32(9);
        out.u8(0);
        out.u16(static_cast<unsigned>(rows));
        out.u16(static_cast<unsigned>(packed.size()));
        out.raw(packed.bytes().data(), packed.size());
        packed.bytes().clear();
        if (int rc = write(false); rc != kOk) return fail(file, rc, error, reason);
    }

    // A sample several instruments play is written once for each of them; the written total stays within
    // the 256 samples a song holds, so the file loads again.
    int samplesLeft = kTableSize;
    for (int i = 0; i < instrumentCount; ++i) {
        samplesLeft -= writeInstrument(module, i, converter.transposition(i + 1), samplesLeft, out);
        if (int rc = write(false); rc != kOk) return fail(file, rc, error, reason);
    }
    if (int rc = write(true); rc != kOk) return fail(file, rc, error, reason);

    if (!file.close()) {
        if (error) *error = file.error();
        return kErrMemory;
    }
    return kOk;
}

} // namespace tarnwick

// Loader for MikMod (UNI) modules, revisions "UN04" and "UN05".
//
// Little-endian throughout; a string is a u16 length and that many characters. After the header come the
// instruments, each followed by its sample records, then the row count of every pattern, the track number
// of every pattern and channel, the tracks (u16 length and bytes each) and the sample data.
//
// Tracks are shared between patterns. A track is a run of row entries: the entry byte c holds the entry's
// length in bytes (c & 0x1F, c included) and how many rows repeat it ((c >> 5) + 1); the bytes after c are
// opcodes with one argument byte each, and opcode 0 ends the list. Each pattern is expanded into ordinary
// cells: slot 0 carries the volume opcode, the other effects follow in slots 1, 2, ...
#include "loaders/UniLoader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kMappedNotes = 96;
constexpr int kEnvelopePoints = 12;
constexpr std::uint16_t kEnvelopeTop = 256;
constexpr int kTrackRows = 256;
constexpr int kRowSlots = 7; // slot 0 for the volume opcode, six for effects
constexpr std::uint8_t kKeyOffArgument = 96;
constexpr std::size_t kCellAllowance = std::size_t{32} << 20;
constexpr std::size_t kCellBytesPerFileByte = 64;

// Loader marks kept in SampleRecord::flags until the sample data are read.
constexpr std::uint8_t kMarkNotDelta = 0x80;
constexpr std::uint8_t kMarkUnsigned = 0x40;

// Copies a string (u16 length, characters) into a field of `width` characters plus a terminator.
void readString(ByteReader& in, char* destination, std::size_t width) {
    const std::uint16_t length = in.u16le();
    const std::span<const std::uint8_t> text = in.block(length);
    std::vector<char> field(width, 0);
    std::copy_n(text.begin(), std::min(width, text.size()), field.begin());
    copyTrimmed(destination, field.data(), width, false);
}

void skipString(ByteReader& in) {
    in.skip(in.u16le());
}

struct UniHeader {
    char tag[4];                   // "UN04" or "UN05"
    std::uint8_t revision;         // 4 or 5, from the tag
    std::uint8_t channelCount;     //
    std::uint16_t orderCount;      //
    std::uint16_t restartPosition; // revision 5 only
    std::uint16_t patternCount;    //
    std::uint16_t trackCount;      //
    std::uint16_t instrumentCount; //
    std::uint8_t speed;            //
    std::uint8_t tempo;            //
                                   // 256 order bytes, read by the loader
                                   // 32 bytes of channel panning, not used
    std::uint8_t flags;            // 0x01 samples give relative note and finetune, 0x02 linear frequencies
    char title[33];                // string
    char typeText[17];             // string
                                   // comment string, skipped

    bool read(ByteReader& in) {
        in.text(tag, 4);
        if (std::memcmp(tag, "UN0", 3) != 0 || (tag[3] != '4' && tag[3] != '5')) return false;
        revision = static_cast<std::uint8_t>(tag[3] - '0');
        channelCount = in.u8();
        orderCount = in.u16le();
        restartPosition = revision == 5 ? in.u16le() : 0;
        patternCount = in.u16le();
        trackCount = in.u16le();
        instrumentCount = in.u16le();
        speed = in.u8();
        tempo = in.u8();
        return true;
    }
    void readAfterOrders(ByteReader& in) {
        in.skip(32);
        flags = in.u8();
        readString(in, title, 32);
        readString(in, typeText, 16);
        skipString(in);
    }
};

// The five envelope bytes and twelve points, made safe: at most the stored points, indices that name
// points, values on the 0..256 scale.
bool readEnvelope(ByteReader& in, EnvelopeTable& table) {
    Envelope e;
    e.flags = in.u8();
    e.pointCount = std::min<std::uint8_t>(in.u8(), kEnvelopePoints);
    e.sustainPoint = in.u8();
    e.loopStart = in.u8();
    e.loopEnd = in.u8();
    for (int k = 0; k < kEnvelopePoints; ++k) {
        e.points[k].position = in.u16le();
        e.points[k].value = std::min(in.u16le(), kEnvelopeTop);
    }
    if (e.sustainPoint >= e.pointCount) e.flags &= static_cast<std::uint8_t>(~ENV_SUSTAIN);
    if (e.loopStart > e.loopEnd || e.loopEnd >= e.pointCount) e.flags &= static_cast<std::uint8_t>(~ENV_LOOP);
    return appendEnvelope(table, e);
}

// Middle-C rates of the MOD finetune steps with the finetune each stands for.
struct RateFinetune {
    std::uint16_t rate;
    std::int8_t finetune;
};
constexpr std::array<RateFinetune, 16> kRateFinetunes = {{{8363, 0},
                                                          {8413, 16},
                                                          {8463, 32},
                                                          {8529, 48},
                                                          {8581, 64},
                                                          {8651, 96},
                                                          {8723, 112},
                                                          {8757, 127},
                                                          {7895, -128},
                                                          {7941, -112},
                                                          {7985, -96},
                                                          {8046, -80},
                                                          {8107, -64},
                                                          {8169, -48},
                                                          {8232, -32},
                                                          {8280, -16}}};

void setTuning(SampleRecord& sample, std::uint16_t rate, std::uint8_t relativeNote, bool relative) {
    if (relative) {
        sample.finetune = static_cast<std::int8_t>((rate & 0xFF) - 128);
        sample.relativeNote = static_cast<std::int8_t>(relativeNote);
        return;
    }
    for (const RateFinetune& entry : kRateFinetunes) {
        if (entry.rate == rate) {
            sample.finetune = entry.finetune;
            sample.relativeNote = 0;
            return;
        }
    }
    const NoteAndFinetune tuning = frequencyToNote(rate);
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
}

// Loop kind and data coding from the sample flags, whose bits moved between the revisions.
void setSampleKind(SampleRecord& sample, std::uint16_t bits, int revision) {
    const bool sixteenBit = (bits & 0x01) != 0;
    bool isSigned, delta;
    std::uint8_t loop = LOOP_NONE;
    if (revision == 4) {
        isSigned = (bits & 0x04) != 0;
        delta = (bits & 0x20) != 0;
        if (bits & 0x10)
            loop = LOOP_PINGPONG;
        else if (bits & 0x08)
            loop = LOOP_FORWARD;
    } else {
        isSigned = (bits & 0x02) != 0;
        delta = (bits & 0x04) != 0;
        if (bits & 0x10) loop = (bits & 0x20) ? LOOP_PINGPONG : LOOP_FORWARD;
    }
    sample.type = static_cast<std::uint8_t>(loop | (sixteenBit ? SAMPLE_16BIT : 0));
    sample.flags = SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING;
    if (!delta) sample.flags |= kMarkNotDelta;
    if (!isSigned) sample.flags |= kMarkUnsigned;
}

struct InstrumentDefaults {
    std::uint8_t vibratoType, vibratoSweep, vibratoDepth, vibratoRate;
    std::uint16_t fadeout;
};

void readSampleRecord(ByteReader& in, SampleRecord& sample, const InstrumentDefaults& d, int envelope,
                      const UniHeader& h) {
    const std::uint16_t rate = in.u16le();
    const std::uint8_t relativeNote = in.u8();
    const std::uint8_t volume = in.u8();
    sample.panning = in.u8();
    sample.length = in.u32le();
    const std::uint32_t loopStart = in.u32le();
    const std::uint32_t loopEnd = in.u32le();
    setSampleKind(sample, in.u16le(), h.revision);
    readString(in, sample.name, 32);

    setTuning(sample, rate, relativeNote, (h.flags & 0x01) != 0);
    sample.volume = scaleVolume64(volume);
    sample.loopStart = loopStart;
    sample.loopLength = loopEnd > loopStart ? loopEnd - loopStart : 0;
    sanitizeLoop(sample);
    sample.vibratoType = d.vibratoType;
    sample.vibratoSweep = d.vibratoSweep;
    sample.vibratoDepth = static_cast<std::uint8_t>(d.vibratoDepth * 2);
    sample.vibratoRate = d.vibratoRate;
    // Doubled, without letting a huge fade wrap into a short one.
    sample.fadeout = static_cast<std::uint16_t>(std::min(d.fadeout * 2u, 0xFFFFu));
    sample.volumeEnvelope = static_cast<std::uint16_t>(envelope);
    sample.panningEnvelope = static_cast<std::uint16_t>(envelope);
}

// Reads instrument i and its samples, which start at Module sample `first`; returns the sample count n,
// or a negative load code.
int readInstrument(ByteReader& in, Module& m, int i, int first, const UniHeader& h) {
    InstrumentRecord& instrument = m.instruments[i];
    const int n = in.u8();
    // The sample table holds 256 records.
    if (first + n > kTableSize) return kErrNotFormat;
    instrument.sampleCount = static_cast<std::uint16_t>(n);
    std::fill(std::begin(instrument.sampleMap), std::end(instrument.sampleMap), std::int16_t{-1});
    for (int note = 0; note < kMappedNotes; ++note) {
        const int number = in.u8();
        if (number < n) instrument.sampleMap[note] = static_cast<std::int16_t>(first + number);
    }
    if (!readEnvelope(in, m.volumeEnvelopes) || !readEnvelope(in, m.panningEnvelopes)) return kErrMemory;
    InstrumentDefaults d{};
    d.vibratoType = in.u8();
    d.vibratoSweep = in.u8();
    d.vibratoDepth = in.u8();
    d.vibratoRate = in.u8();
    d.fadeout = in.u16le();
    char name[33];
    readString(in, name, 32);
    std::memcpy(instrument.name, name, sizeof instrument.name);
    for (int j = 0; j < n; ++j) readSampleRecord(in, m.samples[first + j], d, i + 1, h);
    return n;
}

struct DecodedRow {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::array<CellEffect, kRowSlots> slots{};

    [[nodiscard]] bool empty() const {
        return note == 0 && instrument == 0 &&
               std::all_of(slots.begin(), slots.end(), [](const CellEffect& e) { return e.code == 0; });
    }
};

// The effect that an opcode other than 0, 1, 2 and 15 puts in its slot.
CellEffect translateOpcode(std::uint8_t opcode, std::uint8_t argument) {
    switch (opcode) {
    case 13: return argument ? CellEffect{VolSlide, argument} : CellEffect{};
    case 19:
    case 25: return {SetSpeedOrBpm, argument};
    case 20: return {VolSlideCombo, argument};
    case 21: return {PortaDownCombo, argument};
    case 22: return {PortaUpCombo, argument};
    case 23: return {GlissandoControl, argument};
    case 24: return {MultiRetrig, argument};
    case 26: return {VolSlide, argument};
    case 27: return {KeyOff, argument};
    default: break;
    }
    const auto effect = static_cast<std::uint8_t>(opcode - 3);
    switch (effect) {
    case 0x00: return {Arpeggio, argument};
    case 0x0D: return {PatternBreak, static_cast<std::uint8_t>(argument / 10 * 16 + argument % 10)};
    case 0x0E:
        return {static_cast<std::uint8_t>(AmigaFilter + (argument >> 4)),
                static_cast<std::uint8_t>(argument & 0x0F)};
    default: return {effect, argument};
    }
}

// Decodes one entry's opcodes into `row`; returns the entry's slot need (1 + its effect opcodes).
int decodeEntry(std::span<const std::uint8_t> opcodes, DecodedRow& row) {
    int next = 1;
    for (std::size_t k = 0; k + 1 < opcodes.size(); k += 2) {
        const std::uint8_t opcode = opcodes[k];
        const std::uint8_t argument = opcodes[k + 1];
        if (opcode == 0) break;
        if (opcode == 1) {
            // Argument 96 is the key-off; arguments past the cell's note values play nothing.
            const unsigned note = argument == kKeyOffArgument ? NoteKeyOff : argument + 1u;
            row.note = note <= NoteCutValue ? static_cast<std::uint8_t>(note) : NoteNone;
        } else if (opcode == 2) {
            row.instrument = static_cast<std::uint8_t>(argument + 1);
        } else if (opcode == 15) {
            row.slots[0] = {SetVolume, scaleVolume64(argument)};
        } else {
            // Effects past the row's last slot are dropped.
            if (next < kRowSlots) row.slots[next] = translateOpcode(opcode, argument);
            ++next;
        }
    }
    return next;
}

// Decodes a track into 256 rows; returns its slot need, and in `filled` the rows up to its last non-empty
// one. Decoding stops at row 256, at the end of the data and at an entry of length 0, after which no bytes
// are consumed; entries are cut to the data.
int decodeTrack(std::span<const std::uint8_t> track, std::vector<DecodedRow>& rows, int& filled) {
    std::fill(rows.begin(), rows.end(), DecodedRow{});
    filled = 0;
    int need = 0;
    std::size_t position = 0;
    int row = 0;
    while (row < kTrackRows && position < track.size()) {
        const std::uint8_t c = track[position];
        const std::size_t length = std::min<std::size_t>(c & 0x1F, track.size() - position);
        if (length == 0) break;
        const int repeat = (c >> 5) + 1;
        DecodedRow decoded;
        need = std::max(need, decodeEntry(track.subspan(position + 1, length - 1), decoded));
        for (int k = 0; k < repeat && row < kTrackRows; ++k) rows[row++] = decoded;
        if (!decoded.empty()) filled = row;
        position += length;
    }
    return need;
}

using TrackList = std::vector<std::span<const std::uint8_t>>;

int expandPattern(Module& m, int p, const std::vector<std::uint16_t>& trackNumbers, const TrackList& tracks,
                  std::vector<std::vector<DecodedRow>>& decoded, std::size_t& budget) {
    const int channels = m.channelCount;
    int need = 0;
    int filled = 0;
    for (int c = 0; c < channels; ++c) {
        const std::uint16_t number = trackNumbers[static_cast<std::size_t>(p) * channels + c];
        const auto track = number < tracks.size() ? tracks[number] : std::span<const std::uint8_t>();
        int trackFilled = 0;
        need = std::max(need, decodeTrack(track, decoded[c], trackFilled));
        filled = std::max(filled, trackFilled);
    }
    PatternRecord& pattern = m.patterns[p];
    pattern.effectSlots = static_cast<std::uint8_t>(std::min(need, kMaxEffectSlots));
    pattern.channels = static_cast<std::uint8_t>(channels);
    // Cells only for the rows up to the last one a track fills: the rest play empty and cost nothing.
    const int rows = std::min<int>(filled, pattern.rows);
    const std::size_t bytes = static_cast<std::size_t>(rows) * channels * pattern.cellSize();
    if (bytes > budget) return kErrMemory;
    budget -= bytes;
    pattern.cells.assign(bytes, 0);
    for (int c = 0; c < channels; ++c) {
        for (int r = 0; r < rows; ++r) {
            const DecodedRow& row = decoded[c][r];
            CellRef cell = pattern.cell(r, c);
            cell.note(row.note);
            cell.instrument(row.instrument);
            for (int s = 0; s < pattern.effectSlots; ++s) cell.effect(s, row.slots[s]);
        }
    }
    return kOk;
}

int readPatterns(ByteReader& in, Module& m, const UniHeader& h) {
    for (int p = 0; p < m.patternCount; ++p) {
        const std::uint16_t rows = in.u16le();
        // Rows are kept per order entry and row in one byte each; longer patterns cannot be walked.
        if (rows > kTrackRows) return kErrNotFormat;
        m.patterns[p].rows = rows;
    }
    std::vector<std::uint16_t> trackNumbers(std::size_t{m.patternCount} * m.channelCount);
    for (std::uint16_t& number : trackNumbers) number = in.u16le();
    TrackList tracks(h.trackCount);
    for (auto& track : tracks) track = in.block(in.u16le());

    std::vector<std::vector<DecodedRow>> decoded(m.channelCount, std::vector<DecodedRow>(kTrackRows));
    // Shared tracks let a small file name a huge song; real songs stay far below this allowance.
    std::size_t budget = kCellAllowance + kCellBytesPerFileByte * in.size();
    for (int p = 0; p < m.patternCount; ++p)
        if (const int result = expandPattern(m, p, trackNumbers, tracks, decoded, budget); result != kOk)
            return result;
    return kOk;
}

int readSampleBlocks(ByteReader& in, Module& m) {
    for (int s = 0; s < m.sampleCount; ++s) {
        SampleRecord& sample = m.samples[s];
        unsigned decode = 0;
        if (sample.is16Bit()) decode |= Decode16Bit;
        if (!(sample.flags & kMarkNotDelta)) decode |= DecodeDelta;
        if (sample.flags & kMarkUnsigned) decode |= DecodeSign;
        if (const int result = readSample(in, m, s, decode); result != kOk) return result;
    }
    return kOk;
}

} // namespace

const char* UniLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<UniHeader>(header) ? "UNI" : nullptr;
}

int UniLoader::read(ByteReader& in, Module& m) const {
    UniHeader h{};
    if (!h.read(in)) return kErrNotFormat;
    // Orders, patterns and instruments each index a 256-entry table.
    if (h.orderCount > kTableSize || h.patternCount > kTableSize || h.instrumentCount > kTableSize)
        return kErrNotFormat;
    readOrderList(in, m, kTableSize, h.orderCount);
    h.readAfterOrders(in);

    std::memcpy(m.signature, h.typeText, sizeof m.signature);
    std::memcpy(m.songTitle, h.title, sizeof m.songTitle);
    m.channelCount = h.channelCount;
    m.restartPosition = h.restartPosition;
    m.patternCount = h.patternCount;
    m.instrumentCount = h.instrumentCount;
    m.defaultSpeed = h.speed;
    m.defaultBpm = h.tempo;
    m.mainVolume = 255;
    m.flags = (h.flags & 0x02) ? LinearFrequencies : 0;

    int samples = 0;
    for (int i = 0; i < h.instrumentCount; ++i) {
        const int n = readInstrument(in, m, i, samples, h);
        if (n < 0) return n;
        samples += n;
    }
    m.sampleCount = static_cast<std::uint16_t>(samples);
    m.volumeEnvelopeCount = static_cast<std::uint16_t>(m.volumeEnvelopes.count);
    m.panningEnvelopeCount = static_cast<std::uint16_t>(m.panningEnvelopes.count);

    if (const int result = readPatterns(in, m, h); result != kOk) return result;
    if (const int result = readSampleBlocks(in, m); result != kOk) return result;

    std::strncpy(m.trackerName, "..converted..", sizeof m.trackerName - 1);
    m.setDefaultPanning();
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

// Loader for Multitracker (MTM) modules.
//
// The file is read front to back, little-endian: the 66-byte header, one 37-byte header per sample, a
// 128-byte order list, the stored tracks (rows x 3 bytes each), the track sequence (32 u16 track numbers
// per pattern, 0 = none), the comment, then the 8-bit unsigned data of every sample that has a length.
// Tracks are shared between patterns; each pattern is expanded into ordinary cells with one effect slot.
// A track entry b0 b1 b2 holds note b0 / 4, instrument (b0 % 4) x 16 + b1 / 16, effect b1 % 16 and
// operand b2.
#include "loaders/MtmLoader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/ByteReader.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::uint8_t kVersion = 0x10;
constexpr std::size_t kSampleHeaderSize = 37;
constexpr std::size_t kOrderListSize = 128;
constexpr int kSequenceLength = 32;
constexpr std::size_t kTrackEntrySize = 3;
constexpr std::size_t kCommentLine = 40;
constexpr std::uint8_t kNoteOffset = 25;

struct MtmHeader {
    char signature[3];           //  0  "MTM"
    std::uint8_t version;        //  3  0x10
    char title[21];              //  4  song name, 20 bytes
    std::uint16_t trackCount;    // 24  stored tracks
    std::uint8_t lastPattern;    // 26  patterns - 1
    std::uint8_t lastOrder;      // 27  orders - 1
    std::uint16_t commentLength; // 28  comment bytes
    std::uint8_t sampleCount;    // 30  sample headers
    std::uint8_t attribute;      // 31  not used
    std::uint8_t rowsPerTrack;   // 32  rows of every pattern
    std::uint8_t channelCount;   // 33  channels in use
                                 // 34  32 bytes of channel panning, not used

    bool read(ByteReader& in) {
        in.text(signature, 3);
        version = in.u8();
        if (std::memcmp(signature, "MTM", 3) != 0 || version != kVersion) return false;
        readName(in, title, 20);
        trackCount = in.u16le();
        lastPattern = in.u8();
        lastOrder = in.u8();
        commentLength = in.u16le();
        sampleCount = in.u8();
        attribute = in.u8();
        rowsPerTrack = in.u8();
        channelCount = in.u8();
        in.skip(32);
        return true;
    }
};

struct MtmSampleHeader {
    char name[23];           //  0  22 bytes
    std::uint32_t length;    // 22  bytes
    std::uint32_t loopStart; // 26
    std::uint32_t loopEnd;   // 30
    std::uint8_t finetune;   // 34  0..15, eighths of a semitone as a signed nibble
    std::uint8_t volume;     // 35  0..64
    std::uint8_t attribute;  // 36  not used: data are always 8-bit

    void read(ByteReader& in) {
        readName(in, name, 22);
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
        finetune = in.u8();
        volume = in.u8();
        attribute = in.u8();
    }
};

// The effects are the MOD ones except that E8y pans to y x 16.
CellEffect translateEffect(std::uint8_t effect, std::uint8_t operand) {
    if (effect == 0xE && (operand >> 4) == 0x8)
        return {SetPanning, static_cast<std::uint8_t>((operand & 0x0F) * 16)};
    return translateModEffect(effect, operand);
}

// Loop points as the tracker leaves them: cut to the sample, starts of 2 or less moved to 0, loops of 2
// frames or less dropped. A loop end before its start is no loop.
void setLoop(SampleRecord& sample, const MtmSampleHeader& h) {
    sample.loopStart = h.loopStart;
    sample.loopLength = h.loopEnd > h.loopStart ? h.loopEnd - h.loopStart : 0;
    if (static_cast<std::uint64_t>(sample.loopStart) + sample.loopLength > sample.length)
        sample.loopLength = sample.loopStart < sample.length ? sample.length - sample.loopStart : 0;
    if (sample.loopStart <= 2) sample.loopStart = 0;
    if (sample.loopLength > 2) {
        sample.type = LOOP_FORWARD;
    } else {
        sample.loopLength = 0;
        sample.loopStart = 0;
    }
}

// Reads the sample headers; instrument i gets sample s only when its length is not 0.
int readSamples(ByteReader& in, Module& m, int headers) {
    int taken = 0;
    for (int i = 0; i < headers; ++i) {
        ByteReader block = in.sub(kSampleHeaderSize);
        MtmSampleHeader h{};
        h.read(block);
        InstrumentRecord& instrument = m.instruments[i];
        std::memcpy(instrument.name, h.name, sizeof h.name);
        if (h.length == 0) continue;
        SampleRecord& sample = m.samples[taken];
        std::memcpy(sample.name, h.name, sizeof h.name);
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.length = h.length;
        sample.volume = scaleVolume64(h.volume);
        sample.finetune = static_cast<std::int8_t>(static_cast<std::uint8_t>(h.finetune * 16));
        setLoop(sample, h);
        mapWholeInstrument(instrument, taken);
        ++taken;
    }
    return taken;
}

// Expands pattern p from its 32 track numbers; a track that is not stored leaves its channel empty. Cells
// are made only for a pattern that places a track: one that names none (or whose sequence the file does
// not hold) plays its rows empty without costing memory.
void expandPattern(Module& m, int p, ByteReader& sequence, const ByteReader& tracks, const MtmHeader& h,
                   int channels) {
    PatternRecord& pattern = m.patterns[p];
    pattern.rows = h.rowsPerTrack;
    pattern.effectSlots = 1;
    pattern.channels = static_cast<std::uint8_t>(channels);
    const std::size_t trackBytes = std::size_t{h.rowsPerTrack} * kTrackEntrySize;
    for (int t = 0; t < kSequenceLength; ++t) {
        const unsigned number = sequence.u16le();
        if (number == 0 || number > h.trackCount || t >= channels) continue;
        if (!pattern.hasCells() && !pattern.allocateCells()) continue;
        ByteReader track = tracks.at((number - 1u) * trackBytes, trackBytes);
        for (int row = 0; row < h.rowsPerTrack; ++row) {
            const std::uint8_t b0 = track.u8();
            const std::uint8_t b1 = track.u8();
            const std::uint8_t b2 = track.u8();
            CellRef cell = pattern.cell(row, t);
            const unsigned note = b0 >> 2;
            cell.note(static_cast<std::uint8_t>(note ? note + kNoteOffset : 0));
            cell.instrument(static_cast<std::uint8_t>((b0 & 0x03) * 16 + (b1 >> 4)));
            cell.effect(0, translateEffect(b1 & 0x0F, b2));
        }
    }
}

// Cuts the comment into 40-character lines; zero bytes read as blanks.
void readComment(ByteReader& in, Module& m, std::size_t length) {
    const std::span<const std::uint8_t> text = in.block(length);
    for (std::size_t start = 0; start < text.size(); start += kCommentLine) {
        const std::size_t n = std::min(kCommentLine, text.size() - start);
        char field[kCommentLine];
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t c = text[start + k];
            field[k] = c == 0 ? ' ' : static_cast<char>(c);
        }
        char line[kCommentLine + 1];
        copyTrimmed(line, field, n, false);
        m.appendMessageLine(line);
    }
}

} // namespace

const char* MtmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<MtmHeader>(header) ? "MTM" : nullptr;
}

int MtmLoader::read(ByteReader& in, Module& m) const {
    MtmHeader h{};
    if (!h.read(in)) return kErrNotFormat;
    std::memcpy(m.signature, h.signature, 3);
    std::memcpy(m.songTitle, h.title, sizeof h.title);
    m.songFlags = ModInstrumentRules;
    m.mainVolume = 255;
    m.defaultSpeed = 6;
    m.defaultBpm = 125;
    // A pattern names 32 tracks, so channels past 32 could never hold a note.
    const int channels = std::min<int>(h.channelCount, kSequenceLength);
    m.channelCount = static_cast<std::uint16_t>(channels);
    m.patternCount = static_cast<std::uint16_t>(h.lastPattern + 1);
    m.instrumentCount = h.sampleCount;

    m.sampleCount = static_cast<std::uint16_t>(readSamples(in, m, h.sampleCount));
    // The stored list holds 128 entries however many the header claims.
    readOrderList(in, m, kOrderListSize, std::min<std::size_t>(h.lastOrder + 1u, kOrderListSize));

    const ByteReader tracks = in.sub(std::size_t{h.trackCount} * h.rowsPerTrack * kTrackEntrySize);
    ByteReader sequence = in.sub(std::size_t{m.patternCount} * kSequenceLength * 2);
    for (int p = 0; p < m.patternCount; ++p) expandPattern(m, p, sequence, tracks, h, channels);

    readComment(in, m, h.commentLength);

    for (int s = 0; s < m.sampleCount; ++s)
        if (const int result = readSample(in, m, s, DecodeSign); result != kOk) return result;

    std::strncpy(m.trackerName, "Multitracker", sizeof m.trackerName - 1);
    m.setDefaultPanning();
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

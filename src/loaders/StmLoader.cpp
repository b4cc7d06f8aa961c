// Loader for Screamtracker 2 (STM) modules, including those that converters tag "BMOD2STM".
//
// Little-endian layout: the 48-byte header, 31 sample headers of 32 bytes, a 128-byte order list (99 ends
// it), the patterns of 64 rows x 4 channels x 4 bytes, then signed 8-bit sample data at the offsets the
// sample headers give in 16-byte units. A cell b0 b1 b2 b3 holds the note b0 (octave in the high nibble,
// semitone in the low one, 255 = none), instrument b1 / 8, volume (b1 % 8) + (b2 / 16) x 8, effect
// b2 % 16 and operand b3.
#include "loaders/StmLoader.h"

#include <algorithm>
#include <cstring>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kSampleHeaders = 31;
constexpr std::size_t kSampleHeaderSize = 32;
constexpr std::size_t kOrderListSize = 128;
constexpr int kOrderEnd = 99;
constexpr int kRows = 64;
constexpr int kChannels = 4;
constexpr std::size_t kPatternSize = kRows * kChannels * 4;
constexpr std::uint32_t kShortestSample = 32;
constexpr std::uint16_t kNoLoop = 0xFFFF;
constexpr std::uint8_t kNoNote = 255;

bool knownTag(const std::uint8_t* tag) {
    return std::memcmp(tag, "!Scream!", 8) == 0 || std::memcmp(tag, "BMOD2STM", 8) == 0;
}

struct StmHeader {
    char title[21];            //  0  song name, 20 bytes
    std::uint8_t tag[8];       // 20  "!Scream!" or "BMOD2STM"
                               // 28  4 bytes not used
    std::uint8_t tempo;        // 32  speed in the high nibble
    std::uint8_t patternCount; // 33
    std::uint8_t globalVolume; // 34  0..64
                               // 35  13 bytes not used

    bool read(ByteReader& in) {
        readName(in, title, 20);
        in.bytes(tag, sizeof tag);
        if (!knownTag(tag)) return false;
        in.skip(4);
        tempo = in.u8();
        patternCount = in.u8();
        globalVolume = in.u8();
        in.skip(13);
        return true;
    }
};

struct StmSampleHeader {
    char fileName[13];          //  0  12 bytes
                                // 12  2 bytes not used
    std::uint16_t dataPosition; // 14  offset / 16
    std::uint16_t length;       // 16  bytes
    std::uint16_t loopStart;    // 18
    std::uint16_t loopEnd;      // 20  0 or 0xFFFF = no loop
    std::uint8_t volume;        // 22  0..64
                                // 23  not used
    std::uint16_t baseRate;     // 24  Hz
                                // 26  6 bytes not used

    void read(ByteReader& in) {
        readName(in, fileName, 12);
        in.skip(2);
        dataPosition = in.u16le();
        length = in.u16le();
        loopStart = in.u16le();
        loopEnd = in.u16le();
        volume = in.u8();
        in.skip(1);
        baseRate = in.u16le();
    }
};

// The loop runs from its start to its end, cut to the sample; an end at or before the start loops nothing.
void setLoop(SampleRecord& sample, std::uint32_t loopStart, std::uint32_t loopEnd) {
    sample.loopStart = loopStart;
    sample.loopLength = 0;
    if (loopEnd == 0 || loopEnd >= kNoLoop) return;
    const std::uint32_t end = std::min(loopEnd, sample.length);
    sample.loopLength = end > loopStart ? end - loopStart : 0;
    sample.type = LOOP_FORWARD;
    sanitizeLoop(sample);
}

// Reads the 31 sample headers; returns the number of samples taken and their data offsets.
int readSamples(ByteReader& in, Module& m, std::uint32_t (&offsets)[kSampleHeaders]) {
    int taken = 0;
    for (int i = 0; i < kSampleHeaders; ++i) {
        ByteReader block = in.sub(kSampleHeaderSize);
        StmSampleHeader h{};
        h.read(block);
        InstrumentRecord& instrument = m.instruments[i];
        std::memcpy(instrument.name, h.fileName, sizeof h.fileName);
        if (h.length < kShortestSample) continue;
        SampleRecord& sample = m.samples[taken];
        std::memcpy(sample.name, h.fileName, sizeof h.fileName);
        offsets[taken] = std::uint32_t{h.dataPosition} * 16;
        const NoteAndFinetune tuning = frequencyToNote(std::uint32_t{h.baseRate} * 8363 / 8448);
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.length = h.length;
        sample.volume = scaleVolume64(h.volume);
        setLoop(sample, h.loopStart, h.loopEnd);
        mapWholeInstrument(instrument, taken);
        ++taken;
    }
    return taken;
}

CellEffect translateEffect(std::uint8_t effect, std::uint8_t operand) {
    switch (effect) {
    case 0: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
    case 1: return {SetSpeed, static_cast<std::uint8_t>(operand >> 4)};
    case 2:
    case 3: return {PatternBreak, operand};
    case 4: return {VolSlideCombo, operand};
    case 5: return {PortaDownCombo, operand};
    case 6: return {PortaUpCombo, operand};
    case 7: return {TonePorta, operand};
    case 8: return {Vibrato, operand};
    case 10: return {Arpeggio, operand};
    case 11: return {VibratoVolSlide, operand};
    case 12: return {TonePortaVolSlide, operand};
    case 13: return {Tremolo, operand};
    case 14:
    case 15: return {SampleOffset, operand};
    default: return {};
    }
}

// Octave and semitone as a note; bytes that name no playable note are left empty.
std::uint8_t convertNote(std::uint8_t b0) {
    if (b0 == kNoNote) return NoteNone;
    const unsigned note = (b0 >> 4) * 12u + (b0 & 0x0Fu) + 25u;
    return note <= NoteMax ? static_cast<std::uint8_t>(note) : NoteNone;
}

void readPattern(ByteReader& in, PatternRecord& pattern) {
    ByteReader block = in.sub(kPatternSize);
    pattern.rows = kRows;
    pattern.effectSlots = 2;
    pattern.channels = kChannels;
    pattern.allocateCells();
    for (int row = 0; row < kRows; ++row) {
        for (int c = 0; c < kChannels; ++c) {
            const std::uint8_t b0 = block.u8();
            const std::uint8_t b1 = block.u8();
            const std::uint8_t b2 = block.u8();
            const std::uint8_t b3 = block.u8();
            CellRef cell = pattern.cell(row, c);
            cell.note(convertNote(b0));
            cell.instrument(b1 >> 3);
            const unsigned volume = (b1 & 0x07u) + (b2 >> 4) * 8u;
            if (volume <= 64) cell.effect(0, {SetVolume, scaleVolume64(volume)});
            cell.effect(1, translateEffect(b2 & 0x0F, b3));
        }
    }
}

// Sample data lies at increasing offsets. An offset of 0 behind the reader leaves the sample without data,
// and so does one past the end of the file.
int readSampleBlocks(ByteReader& in, Module& m, int taken, const std::uint32_t (&offsets)[kSampleHeaders]) {
    for (int s = 0; s < taken; ++s) {
        if (offsets[s] < in.tell()) {
            if (offsets[s] != 0) return kErrNotFormat;
            continue;
        }
        if (offsets[s] >= in.size()) continue;
        in.seek(offsets[s]);
        if (const int result = readSample(in, m, s, 0); result != kOk) return result;
    }
    return kOk;
}

} // namespace

const char* StmLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<StmHeader>(header) ? "STM" : nullptr;
}

int StmLoader::read(ByteReader& in, Module& m) const {
    StmHeader h{};
    if (!h.read(in)) return kErrNotFormat;
    std::memcpy(m.signature, h.tag, sizeof h.tag);
    std::memcpy(m.songTitle, h.title, sizeof h.title);
    m.patternCount = h.patternCount;
    m.defaultSpeed = h.tempo >> 4;
    m.defaultBpm = 124;
    m.mainVolume = scaleVolume64(h.globalVolume);
    m.songFlags = FastVolumeSlides | AbsoluteArpeggio;
    m.instrumentCount = kSampleHeaders;
    m.channelCount = kChannels;

    std::uint32_t offsets[kSampleHeaders] = {};
    const int taken = readSamples(in, m, offsets);
    m.sampleCount = static_cast<std::uint16_t>(taken);
    readOrderList(in, m, kOrderListSize, kOrderListSize, kOrderEnd);
    for (int p = 0; p < m.patternCount; ++p) readPattern(in, m.patterns[p]);
    if (const int result = readSampleBlocks(in, m, taken, offsets); result != kOk) return result;

    std::strncpy(m.trackerName, "Screamtracker 2", sizeof m.trackerName - 1);
    m.setDefaultPanning();
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

// Loader for Chuck Biscuits & Black Artist (CBA) modules.
//
// Little-endian, read front to back: a 332-byte header, one 48-byte header per instrument, patterns of 64
// rows with 5 bytes per channel, delta-coded 8-bit sample data, and last the song message as plain text.
#include "loaders/CbaLoader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/ByteReader.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr std::string_view kSignature{"CBA\xF9", 4};
constexpr int kRows = 64;
constexpr std::size_t kEntrySize = 5;
constexpr std::size_t kInstrumentHeaderSize = 48;
constexpr std::size_t kStoredOrders = 255;
constexpr std::uint8_t kNoteCut = 255;
constexpr std::uint8_t kFlagSample = 0x02;
constexpr std::uint8_t kFlagLoop = 0x08;

struct CbaHeader {
    // 0  "CBA" 0xF9, checked by read
    char title[32] = {};              // 4   song title
    std::uint8_t unused = 0;          // 36
    std::uint16_t messageLength = 0;  // 37  bytes of text after the sample data
    std::uint8_t channels = 0;        // 39
    std::uint8_t lastPattern = 0;     // 40  highest pattern number
    std::uint8_t orderCount = 0;      // 41
    std::uint8_t instrumentCount = 0; // 42
    std::uint8_t speed = 0;           // 43  ticks per row
    std::uint8_t tempo = 0;           // 44  BPM
    std::uint8_t panning[32] = {};    // 45  0..255 per channel
    // 77  255-byte order list, read straight into the song

    // Reads the header up to the order list in file order; false when the signature is wrong.
    bool read(ByteReader& in) {
        if (!in.expect(kSignature)) return false;
        in.text(title, sizeof title);
        unused = in.u8();
        messageLength = in.u16le();
        channels = in.u8();
        lastPattern = in.u8();
        orderCount = in.u8();
        instrumentCount = in.u8();
        speed = in.u8();
        tempo = in.u8();
        in.bytes(panning, sizeof panning);
        return true;
    }
};

struct CbaInstrument {
    char name[32] = {};          // 0   instrument name, also the sample's
    std::uint8_t flags = 0;      // 32  0x02 sample present, 0x08 loop
    std::uint8_t volume = 0;     // 33  0..64
    std::uint16_t rate = 0;      // 34  sample rate of the base note
    std::uint32_t length = 0;    // 36  bytes (8-bit frames)
    std::uint32_t loopStart = 0; // 40
    std::uint32_t loopEnd = 0;   // 44

    void read(ByteReader& in) {
        in.text(name, sizeof name);
        flags = in.u8();
        volume = in.u8();
        rate = in.u16le();
        length = in.u32le();
        loopStart = in.u32le();
        loopEnd = in.u32le();
    }
};

CellEffect translateCbaEffect(std::uint8_t effect, std::uint8_t operand) {
    switch (effect) {
    case 1: return {Arpeggio, operand};
    case 2: return {PortaUpCombo, operand};
    case 3: return {PortaDownCombo, operand};
    case 4: return {TonePorta, operand};
    case 5: return {Vibrato, operand};
    case 6: return {TonePortaVolSlide, operand};
    case 7: return {VibratoVolSlide, operand};
    case 8: return {Tremolo, operand};
    case 9: return {SetPanning, operand};
    case 10: return {SampleOffset, operand};
    case 11: return {VolSlideCombo, operand};
    case 12: return {PositionJump, operand};
    case 14: return {PatternBreak, operand};
    case 16: return {FinePortaUp, operand};
    case 17: return {FinePortaDown, operand};
    case 18: return {GlissandoControl, operand};
    case 19: return {VibratoWaveform, operand};
    case 20: return {SetFinetune, operand};
    case 21: return {PatternLoop, operand};
    case 22: return {TremoloWaveform, operand};
    case 23: return {SetPanning, static_cast<std::uint8_t>(operand << 4)}; // a 0..15 position
    case 24: return {MultiRetrig, operand};
    case 25: return {FineVolSlideUp, operand};
    case 26: return {FineVolSlideDown, operand};
    case 27: return {NoteCut, operand};
    case 28: return {NoteDelay, operand};
    case 29: return {PatternDelay, operand};
    case 31: return {SetSpeed, operand};
    case 32: return {SetBpm, operand};
    default: return {};
    }
}

// 255 cuts the note; bytes above the song's note values (1..120, key off, cut) are no note.
std::uint8_t cbaNote(std::uint8_t value) {
    if (value == kNoteCut) return NoteCutValue;
    return value <= NoteCutValue ? value : NoteNone;
}

// Each instrument with a sample present takes the next sample record; the others stay empty.
void readInstruments(ByteReader& in, int count, Module& m) {
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        ByteReader block = in.sub(kInstrumentHeaderSize);
        CbaInstrument h;
        h.read(block);
        char name[sizeof h.name + 1];
        copyTrimmed(name, h.name, sizeof h.name, false);
        std::memcpy(m.instruments[i].name, name, sizeof m.instruments[i].name);
        if (!(h.flags & kFlagSample) || h.length == 0) continue;

        SampleRecord& s = m.samples[taken];
        std::memcpy(s.name, name, sizeof name);
        s.flags = SAMPLE_HAS_VOLUME;
        s.length = h.length;
        s.loopStart = h.loopStart;
        s.loopLength = h.loopEnd > h.loopStart ? h.loopEnd - h.loopStart : 0;
        s.volume = scaleVolume64(h.volume);
        if (h.flags & kFlagLoop) s.type = LOOP_FORWARD;
        const NoteAndFinetune tuning = frequencyToNote(h.rate);
        s.finetune = tuning.finetune;
        s.relativeNote = tuning.relativeNote;
        mapWholeInstrument(m.instruments[i], taken);
        ++taken;
    }
    m.sampleCount = static_cast<std::uint16_t>(taken);
}

// One pattern: 64 rows of entries (instrument, note, volume, effect, operand) per stored channel, of which
// the first `channels` are kept. A pattern the file does not hold plays its rows empty and gets no cells.
int readPattern(ByteReader& in, int stored, int channels, PatternRecord& pattern) {
    ByteReader block = in.sub(static_cast<std::size_t>(kRows) * stored * kEntrySize);
    pattern.rows = kRows;
    pattern.channels = static_cast<std::uint8_t>(channels);
    pattern.effectSlots = 2;
    if (block.remaining() == 0) return kOk;
    if (!pattern.allocateCells()) return kErrMemory;
    for (int row = 0; row < kRows; ++row) {
        for (int channel = 0; channel < stored; ++channel) {
            if (channel >= channels) {
                block.skip(kEntrySize);
                continue;
            }
            CellRef cell = pattern.cell(row, channel);
            cell.instrument(block.u8());
            cell.note(cbaNote(block.u8()));
            const std::uint8_t volume = block.u8();
            if (volume != 0) cell.effect(0, {SetVolume, scaleVolume64(volume - 1u)});
            const std::uint8_t effect = block.u8();
            cell.effect(1, translateCbaEffect(effect, block.u8()));
        }
    }
    return kOk;
}

// The message text as stored, cut to what the file still holds.
void readMessage(ByteReader& in, std::size_t length, Module& m) {
    length = std::min(length, in.remaining());
    m.allocateMessage(static_cast<std::uint32_t>(length + 1));
    if (!m.messageText() || length == 0) return;
    std::vector<char> text(length + 1, 0);
    in.text(text.data(), length);
    m.appendMessageLine(text.data());
}

} // namespace

const char* CbaLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<CbaHeader>(header) ? "CBA" : nullptr;
}

int CbaLoader::read(ByteReader& in, Module& m) const {
    CbaHeader h;
    if (!h.read(in)) return kErrNotFormat;
    // A song without channels has nothing to play and no pattern layout.
    if (h.channels == 0) return kErrNotFormat;

    // The header pans 32 channels; entries for channels past those are read over but not kept.
    const int channels = std::min<int>(h.channels, sizeof h.panning);

    std::memcpy(m.signature, "CBA", 3);
    std::memcpy(m.songTitle, h.title, sizeof m.songTitle);
    m.channelCount = static_cast<std::uint16_t>(channels);
    m.patternCount = static_cast<std::uint16_t>(h.lastPattern + 1);
    m.instrumentCount = h.instrumentCount;
    m.defaultSpeed = h.speed;
    m.defaultBpm = h.tempo;
    m.mainVolume = 255;
    std::copy(std::begin(h.panning), std::end(h.panning), m.channelPanning);
    readOrderList(in, m, kStoredOrders, h.orderCount);

    readInstruments(in, m.instrumentCount, m);
    for (int p = 0; p < m.patternCount; ++p)
        if (int result = readPattern(in, h.channels, channels, m.patterns[p]); result != kOk) return result;
    for (int s = 0; s < m.sampleCount; ++s)
        if (int result = readSample(in, m, s, DecodeDelta); result != kOk) return result;
    readMessage(in, h.messageLength, m);

    std::strncpy(m.trackerName, "..converted..", sizeof m.trackerName - 1);
    m.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

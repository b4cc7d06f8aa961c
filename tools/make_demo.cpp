// Composes examples/demo.xm: an 8-channel song in two subsongs, with instruments synthesised here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "export/XmWriter.h"

using namespace tarnwick;

namespace {

constexpr int kChannels = 8;
constexpr int kRows = 64;
constexpr double kPi = 3.14159265358979323846;

// Values start at 1 so they double as instrument numbers, and addInstrument puts each in
// instrument and sample slot number - 1.
enum Instrument { Kick = 1, Snare, HiHat, Bass, Lead, Pad, Bell };

// Note names like "A-4" to note numbers (C-0 is 1, C-4 is 49).
int note(const char* name) {
    // "A-4" matches s = 9 with octave digit 4, giving 4 * 12 + 9 + 1 = 58. A name matching no
    // entry returns 0, and only a single-digit octave is read.
    static const char* names[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    for (int s = 0; s < 12; ++s)
        if (std::strncmp(name, names[s], 2) == 0) return (name[2] - '0') * 12 + s + 1;
    return 0;
}

// Holds a reference to the module being composed and writes straight into its pattern cells.
struct Song {
    Module& m;

    // A volume of -1 leaves the first effect slot alone. Otherwise that slot gets SetVolume with
    // the value. An fx of 0 leaves the second slot alone, so one cell can carry both a volume and
    // an effect.
    void cell(int pattern, int row, int channel, int n, int instrument, int volume = -1, int fx = 0,
              int operand = 0) {
        std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
        c[kCellNote] = static_cast<std::uint8_t>(n);
        c[kCellInstrument] = static_cast<std::uint8_t>(instrument);
        if (volume >= 0) {
            c[kCellEffects] = SetVolume;
            c[kCellEffects + 1] = static_cast<std::uint8_t>(volume);
        }
        if (fx) {
            c[kCellEffects + 2] = static_cast<std::uint8_t>(fx);
            c[kCellEffects + 3] = static_cast<std::uint8_t>(operand);
        }
    }
    // Writes only the second effect slot, so it can add an effect to a cell already filled by
    // cell() without touching note, instrument or volume.
    void effect(int pattern, int row, int channel, int fx, int operand) {
        std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
        c[kCellEffects + 2] = static_cast<std::uint8_t>(fx);
        c[kCellEffects + 3] = static_cast<std::uint8_t>(operand);
    }
};

// A looped single-cycle waveform of 128 frames that sounds C-4 at note 49 (played at 33452 Hz).
std::vector<std::int16_t> cycle(const std::vector<double>& harmonics) {
    // Sums harmonic h + 1 with weight harmonics[h] over one 128-frame cycle, e.g. {1, 0.5} at
    // frame 32 gives sin(pi/2) + 0.5 * sin(pi) = 1.
    std::vector<std::int16_t> frames(128);
    double peak = 0;
    std::vector<double> raw(128);
    for (int i = 0; i < 128; ++i) {
        double v = 0;
        for (std::size_t h = 0; h < harmonics.size(); ++h)
            v += harmonics[h] * std::sin(2 * kPi * (h + 1) * i / 128.0);
        raw[i] = v;
        peak = std::max(peak, std::fabs(v));
    }
    // Normalises by the largest absolute value so the loudest frame lands at ±24000.
    for (int i = 0; i < 128; ++i) frames[i] = static_cast<std::int16_t>(raw[i] / peak * 24000);
    return frames;
}

std::uint32_t noise(std::uint32_t& state) {
    // This is a linear congruential step mod 2^32. Dropping the low 8 bits keeps the upper bits,
    // which have longer periods in such generators.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// A one-shot drum sample at 22050 Hz (note 49 plays it at its own rate).
std::vector<std::int16_t> drum(Instrument kind) {
    const double rate = 22050;
    // The seed differs per kind, so each drum is deterministic yet has its own noise.
    std::uint32_t noiseState = 12345u + static_cast<std::uint32_t>(kind);
    std::vector<std::int16_t> frames;
    double phase = 0, lowpass = 0, last = 0;
    // At 22050 Hz these lengths are about 0.32 s, 0.25 s and 0.07 s.
    const int length = kind == Kick ? 7000 : kind == Snare ? 5500 : 1500;
    for (int i = 0; i < length; ++i) {
        double t = i / rate;
        double v = 0;
        if (kind == Kick) {
            // The kick's pitch falls from 155 Hz at t = 0 toward 45 Hz. Accumulating phase rather
            // than using f * t keeps the sweep free of jumps.
            double f = 45 + 110 * std::exp(-t * 30);
            phase += 2 * kPi * f / rate;
            v = std::sin(phase) * std::exp(-t * 9);
        } else if (kind == Snare) {
            // Noise runs from -1.0 to 1.0 in steps of 0.001, since the remainder runs from 0 to
            // 2000.
            double n = (noise(noiseState) % 2001) / 1000.0 - 1.0;
            // This is a one-pole lowpass that softens the snare noise, mixed below with a 190 Hz
            // tone that decays faster.
            lowpass += 0.55 * (n - lowpass);
            phase += 2 * kPi * 190 / rate;
            v = (0.75 * lowpass * std::exp(-t * 16) + 0.5 * std::sin(phase) * std::exp(-t * 28));
        } else {
            double n = (noise(noiseState) % 2001) / 1000.0 - 1.0;
            // Taking the difference of successive noise values tilts the hi-hat toward high
            // frequencies.
            v = (n - last) * 0.6 * std::exp(-t * 55);
            last = n;
        }
        // Clamping to ±1 before scaling to 26000 keeps the int16 conversion in range.
        frames.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 26000));
    }
    return frames;
}

struct EnvelopeShape {
    // Levels are 0..64 here and are multiplied by 4 when stored, e.g. (6, 48) becomes tick 6,
    // value 192.
    std::vector<std::pair<int, int>> points; // (tick, 0..64)
    // This is the index into points of the sustain point, and -1 means no sustain.
    int sustain = -1;
};

void addInstrument(Module& m, int number, const char* name, const std::vector<std::int16_t>& frames,
                   bool looped, std::uint32_t baseRate, const EnvelopeShape& shape, int volume, int fadeout,
                   int vibratoDepth = 0) {
    const int index = number - 1;
    InstrumentRecord& inst = m.instruments[index];
    std::snprintf(inst.name, sizeof inst.name, "%s", name);
    inst.sampleCount = 1;
    // Every map entry names the instrument's single sample, so every note plays it.
    for (auto& entry : inst.sampleMap) entry = static_cast<std::int16_t>(index);

    SampleRecord& s = m.samples[index];
    std::snprintf(s.name, sizeof s.name, "%s", name);
    s.length = static_cast<std::uint32_t>(frames.size());
    s.type = SAMPLE_16BIT | (looped ? LOOP_FORWARD : LOOP_NONE);
    s.loopStart = 0;
    // Looped samples loop over their whole length, as single cycles need.
    s.loopLength = looped ? s.length : 0;
    s.flags = SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING;
    s.volume = scaleVolume64(static_cast<unsigned>(volume));
    s.panning = 128;
    // Derives relativeNote and finetune so that note 49 plays the frames at baseRate.
    auto tune = frequencyToNote(baseRate);
    s.finetune = tune.finetune;
    s.relativeNote = tune.relativeNote;
    s.fadeout = static_cast<std::uint16_t>(fadeout);
    s.vibratoType = 0;
    s.vibratoSweep = vibratoDepth ? 40 : 0;
    s.vibratoDepth = static_cast<std::uint8_t>(vibratoDepth);
    s.vibratoRate = vibratoDepth ? 10 : 0;
    // Allocates the block size sampleBlockBytes gives for a 16-bit sample of this length and
    // copies the frames at two bytes each.
    auto* data = static_cast<std::int16_t*>(m.allocateSampleData(index, sampleBlockBytes(s.length, true)));
    std::memcpy(data, frames.data(), frames.size() * 2);

    Envelope env;
    env.flags = ENV_ENABLED;
    env.pointCount = static_cast<std::uint8_t>(shape.points.size());
    for (std::size_t i = 0; i < shape.points.size(); ++i)
        env.points[i] = {static_cast<std::uint16_t>(shape.points[i].first),
                         static_cast<std::uint16_t>(shape.points[i].second * 4)};
    if (shape.sustain >= 0) {
        env.flags |= ENV_SUSTAIN;
        env.sustainPoint = static_cast<std::uint8_t>(shape.sustain);
    }
    // If the envelope cannot be appended, the sample keeps no envelope reference.
    if (!appendEnvelope(m.volumeEnvelopes, env)) return;
    // Uses the store's count after the append as the sample's envelope reference and mirrors it in
    // volumeEnvelopeCount.
    s.volumeEnvelope = static_cast<std::uint16_t>(m.volumeEnvelopes.count);
    m.volumeEnvelopeCount = static_cast<std::uint16_t>(m.volumeEnvelopes.count);
}

// The kick plays on rows 0, 8, 16 and so on, and in full mode also on 14, 30, 46 and 62. The snare
// plays on rows 4, 12 and so on, louder on 12, 28, 44 and 60. The hi-hat plays on even rows,
// accented on multiples of 4.
void drums(Song& song, int p, bool full) {
    for (int r = 0; r < kRows; ++r) {
        if (r % 8 == 0 || (full && r % 16 == 14)) song.cell(p, r, 0, note("C-4"), Kick, 255);
        if (r % 8 == 4) song.cell(p, r, 1, note("C-4"), Snare, r % 16 == 12 ? 230 : 200);
        if (r % 2 == 0) song.cell(p, r, 2, note("C-4"), HiHat, r % 4 == 0 ? 150 : 90);
    }
}

// Bass on eighths and a three-voice pad, one chord per 16 rows.
void harmony(Song& song, int p, const char* const chords[4][4], int bassVolume, int padVolume) {
    // Each chord row holds the bass root followed by three pad notes, which go to channels 5 to 7.
    for (int q = 0; q < 4; ++q) {
        const int root = note(chords[q][0]);
        for (int r = 0; r < 16; r += 2) {
            // Rows 6 and 14 of each 16 jump an octave up. Bass rows not divisible by 4 play 40
            // quieter.
            const int n = (r == 6 || r == 14) ? root + 12 : root;
            song.cell(p, q * 16 + r, 3, n, Bass, r % 4 == 0 ? bassVolume : bassVolume - 40);
        }
        for (int v = 0; v < 3; ++v) song.cell(p, q * 16, 5 + v, note(chords[q][v + 1]), Pad, padVolume);
    }
}

void melody(Song& song, int p, const std::vector<std::pair<int, const char*>>& line, int volume) {
    for (const auto& [row, name] : line) {
        // "off" writes NoteKeyOff with instrument 0 and no volume, ending the lead note held on
        // channel 4.
        if (std::strcmp(name, "off") == 0)
            song.cell(p, row, 4, NoteKeyOff, 0);
        else
            song.cell(p, row, 4, note(name), Lead, volume);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string out = argc > 1 ? argv[1] : "examples/demo.xm";
    Module m;
    // Resets the module before any field is set.
    m.reset();
    std::memcpy(m.songTitle, "Tarnwick Demo", 13);
    std::memcpy(m.trackerName, "Tarnwick demo generator", 23);
    m.channelCount = kChannels;
    m.flags = LinearFrequencies;
    m.defaultSpeed = 6;
    m.defaultBpm = 125;
    m.mainVolume = 255;
    m.instrumentCount = 7;
    m.sampleCount = 7;
    // Even channels pan left of centre (86) and odd ones right (170).
    for (int c = 0; c < kChannels; ++c) m.channelPanning[c] = static_cast<std::uint8_t>(c % 2 ? 170 : 86);

    // 33452 / 128 ≈ 261.3 Hz per cycle.
    const std::uint32_t cycleRate = 33452; // 128-frame cycles sound C-4 at note 49
    // The drums use 22050, the rate drum() synthesises at, so note 49 plays them unchanged.
    addInstrument(m, Kick, "Kick", drum(Kick), false, 22050, {{{0, 64}, {40, 0}}, -1}, 64, 0);
    addInstrument(m, Snare, "Snare", drum(Snare), false, 22050, {{{0, 64}, {30, 0}}, -1}, 56, 0);
    addInstrument(m, HiHat, "Hi-hat", drum(HiHat), false, 22050, {{{0, 64}, {8, 0}}, -1}, 40, 0);
    addInstrument(m, Bass, "Round bass", cycle({1, 0.5, 0.33, 0.25, 0.2, 0.16, 0.14}), true, cycleRate,
                  {{{0, 64}, {6, 48}, {20, 30}, {40, 0}}, -1}, 60, 0);
    // The lead holds at point 3 (tick 60, level 36), fades out by 900, and has vibrato depth 6,
    // which switches on sweep 40 and rate 10.
    addInstrument(m, Lead, "Singing lead", cycle({1, 0, 0.33, 0, 0.2, 0, 0.14, 0, 0.11}), true, cycleRate,
                  {{{0, 0}, {2, 64}, {10, 44}, {60, 36}}, 3}, 44, 900, 6);
    // The pad holds at point 2.
    addInstrument(m, Pad, "Warm pad", cycle({1, 0.4, 0.15, 0.08}), true, cycleRate,
                  {{{0, 0}, {24, 40}, {60, 34}}, 2}, 30, 300);
    addInstrument(m, Bell, "Glass bell", cycle({1, 0, 0, 0.5, 0, 0, 0, 0.25}), true, cycleRate,
                  {{{0, 64}, {12, 30}, {48, 0}}, -1}, 40, 0);

    const int patterns = 6;
    m.patternCount = patterns;
    for (int p = 0; p < patterns; ++p) {
        PatternRecord& pat = m.patterns[p];
        pat.rows = kRows;
        pat.channels = kChannels;
        // Cells get two effect slots: cell() uses the first for volume and the second for an
        // effect.
        pat.effectSlots = 2;
        // Rows, channels and slots are set before allocateCells.
        pat.allocateCells();
    }
    Song song{m};

    // First mood, A minor: intro, two verses, a bell variation that loops back to the start.
    static const char* const minor[4][4] = {{"A-1", "A-3", "C-4", "E-4"},
                                            {"F-1", "F-3", "A-3", "C-4"},
                                            {"C-2", "G-3", "C-4", "E-4"},
                                            {"G-1", "G-3", "B-3", "D-4"}};
    for (int p = 0; p < 4; ++p) {
        // Pattern 0 is the intro, with no extra kicks and a louder pad.
        drums(song, p, p != 0);
        harmony(song, p, minor, 210, p == 0 ? 200 : 170);
    }
    // Speed and BPM are written into the first row of pattern 0, so this mood's tempo travels with
    // its pattern.
    song.effect(0, 0, 0, SetSpeed, 6);
    song.effect(0, 0, 1, SetBpm, 125);
    melody(song, 1,
           {{0, "A-4"},
            {4, "C-5"},
            {8, "E-5"},
            {12, "D-5"},
            {16, "C-5"},
            {20, "A-4"},
            {22, "C-5"},
            {24, "F-5"},
            {28, "E-5"},
            {32, "E-5"},
            {36, "D-5"},
            {40, "C-5"},
            {44, "G-4"},
            {48, "B-4"},
            {52, "D-5"},
            {56, "G-5"},
            {60, "F-5"}},
           220);
    melody(song, 2,
           {{0, "E-5"},
            {4, "A-5"},
            {6, "G-5"},
            {8, "E-5"},
            {12, "C-5"},
            {16, "F-5"},
            {20, "E-5"},
            {24, "C-5"},
            {28, "A-4"},
            {32, "G-4"},
            {36, "C-5"},
            {40, "E-5"},
            {44, "G-5"},
            {48, "F-5"},
            {50, "E-5"},
            {52, "D-5"},
            {56, "B-4"},
            {60, "off"}},
           220);
    // The bell plays the chord tones as an arpeggio on the lead channel.
    const char* bells[4] = {"A-5", "F-5", "C-5", "G-5"};
    // The arpeggio's high nibble adds 3 semitones and its low nibble 7, so 0x37 gives a minor
    // triad and 0x47 a major one.
    const int arps[4] = {0x37, 0x47, 0x47, 0x47};
    for (int q = 0; q < 4; ++q) {
        song.cell(3, q * 16, 4, note(bells[q]), Bell, 200, Arpeggio, arps[q]);
        // The arpeggio is repeated on rows 1 to 11 so it holds until row 12, where the bell drops
        // an octave with VibratoVolSlide operand 0x02.
        for (int r = 1; r < 12; ++r) song.effect(3, q * 16 + r, 4, Arpeggio, arps[q]);
        song.cell(3, q * 16 + 12, 4, note(bells[q]) - 12, Bell, 150, VibratoVolSlide, 0x02);
    }
    // The last row of pattern 3 jumps to order 0, so orders 0 to 3 loop and orders 4 and 5 are
    // never reached from them.
    song.effect(3, 63, 3, PositionJump, 0);

    // Second mood, D minor and slower: a hushed pad with a lead, looping on itself.
    static const char* const dorian[4][4] = {{"D-2", "D-4", "F-4", "A-4"},
                                             {"A#1", "A#3", "D-4", "F-4"},
                                             {"F-1", "F-3", "A-3", "C-4"},
                                             {"C-2", "G-3", "C-4", "E-4"}};
    for (int p = 4; p < 6; ++p) {
        harmony(song, p, dorian, 190, 210);
        // The hi-hat plays every 4 rows, louder every 8, and the kick on rows 8, 24, 40 and 56.
        for (int r = 0; r < kRows; r += 4) song.cell(p, r, 2, note("C-4"), HiHat, r % 8 ? 60 : 100);
        for (int r = 8; r < kRows; r += 16) song.cell(p, r, 0, note("C-4"), Kick, 180);
    }
    // The second mood sets its own slower speed and BPM on its first row.
    song.effect(4, 0, 0, SetSpeed, 5);
    song.effect(4, 0, 1, SetBpm, 100);
    melody(song, 4,
           {{0, "D-5"},
            {6, "F-5"},
            {8, "E-5"},
            {12, "D-5"},
            {16, "F-5"},
            {22, "A#5"},
            {24, "A-5"},
            {30, "off"},
            {32, "A-5"},
            {36, "C-6"},
            {40, "A-5"},
            {44, "F-5"},
            {48, "G-5"},
            {52, "E-5"},
            {56, "C-5"},
            {62, "off"}},
           200);
    melody(song, 5,
           {{0, "A-5"},
            {4, "G-5"},
            {6, "F-5"},
            {8, "D-5"},
            {16, "D-5"},
            {18, "F-5"},
            {20, "A#5"},
            {24, "D-6"},
            {32, "C-6"},
            {36, "A-5"},
            {40, "F-5"},
            {44, "C-5"},
            {48, "E-5"},
            {52, "G-5"},
            {56, "D-5"},
            {60, "off"}},
           200);
    // Jumping to order 4 makes orders 4 and 5 loop on themselves, forming the second subsong.
    song.effect(5, 63, 3, PositionJump, 4);

    // Each order index equals its pattern number.
    const std::uint8_t orders[] = {0, 1, 2, 3, 4, 5};
    m.orderCount = sizeof orders;
    std::memcpy(m.orders, orders, sizeof orders);
    m.fixLoops(false);
    // The module is marked loaded, then exported.
    m.loaded = true;

    std::string error;
    // On failure, the exporter's error text is printed and the exit code is 1.
    const int result = exportXm(m, out, &error);
    if (result != kOk) {
        std::fprintf(stderr, "make_demo: cannot write %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    std::printf("wrote %s\n", out.c_str());
    return 0;
}

// Whole-song rendering speed of the tracker player: seconds of audio per second of CPU, routine 3, 44100 Hz,
// with 8-bit and 16-bit samples.
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "player/TrackerPlayer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace tarnwick {
namespace {

// A busy synthetic song: every channel plays a note every other row with a rotating set of effects.
std::unique_ptr<Module> syntheticSong(int channels, bool sixteenBit) {
    auto m = std::make_unique<Module>();
    m->channelCount = static_cast<std::uint16_t>(channels);
    m->flags = LinearFrequencies;
    m->defaultSpeed = 6;
    m->defaultBpm = 125;
    m->mainVolume = 255;
    m->type = 21;
    for (int c = 0; c < channels; ++c) {
        // Odd channels are panned to 192 and even ones to 64, so neighbouring channels sit on
        // opposite sides.
        m->channelPanning[c] = static_cast<std::uint8_t>((c % 2) != 0 ? 192 : 64);
    }
    constexpr int kSamples = 4;
    for (int s = 0; s < kSamples; ++s) {
        SampleRecord& rec = m->samples[s];
        // Lengths grow by 3000 frames per sample (8000, 11000, 14000, 17000), and each loops from
        // frame 2000 to its end; for s = 1 the loop is 9000 frames long.
        rec.length = 8000 + 3000 * static_cast<std::uint32_t>(s);
        rec.loopStart = 2000;
        rec.loopLength = rec.length - 2000;
        rec.type = LOOP_FORWARD | (sixteenBit ? SAMPLE_16BIT : 0);
        rec.volume = 200;
        rec.flags = SAMPLE_HAS_VOLUME;
        void* data = m->allocateSampleData(s, sampleBlockBytes(rec.length, sixteenBit));
        // If allocation returns null, the fill is skipped and the sample keeps its header without
        // data.
        for (std::uint32_t i = 0; data != nullptr && i < rec.length; ++i) {
            // Each sample gets its own pitch: 0.05, 0.07, 0.09 or 0.11 radians per frame.
            const double v = std::sin(i * (0.05 + 0.02 * s));
            if (sixteenBit) {
                static_cast<std::int16_t*>(data)[i] = static_cast<std::int16_t>(12000.0 * v);
            } else {
                static_cast<std::int8_t*>(data)[i] = static_cast<std::int8_t>(47.0 * v);
            }
        }
        InstrumentRecord& ins = m->instruments[s];
        ins.sampleCount = 1;
        // Every note of instrument s plays sample s, so the instrument number alone picks the
        // waveform.
        for (auto& entry : ins.sampleMap) {
            entry = static_cast<std::int16_t>(s);
        }
    }
    m->sampleCount = kSamples;
    m->instrumentCount = kSamples;

    constexpr int kPatterns = 4;
    // The {0, 0} entry leaves one row in eight without an effect.
    const std::uint8_t effects[][2] = {{VolSlide, 0x01}, {Vibrato, 0x46},     {PortaUp, 0x02},
                                       {Arpeggio, 0x37}, {TonePorta, 0x10},   {Tremolo, 0x34},
                                       {0, 0},           {PanningSlide, 0x10}};
    for (int p = 0; p < kPatterns; ++p) {
        PatternRecord& pat = m->patterns[p];
        pat.rows = 64;
        pat.channels = static_cast<std::uint8_t>(channels);
        pat.effectSlots = 1;
        (void)pat.allocateCells();
        for (int r = 0; r < 64; ++r) {
            for (int c = 0; c < channels; ++c) {
                std::uint8_t* cell = pat.cellAt(r, c);
                // The effect changes every two rows and shifts by channel and pattern; for r = 10,
                // c = 3, p = 1 it is (5 + 3 + 1) % 8 = 1, the vibrato.
                const int e = (r / 2 + c + p) % 8;
                if (r % 2 == 0) {
                    // Notes fall in 37..72, and instruments are numbered from 1; for r = 0, c = 2,
                    // p = 3 the note is 37 + 31 = 68 and the instrument 1 + 5 % 4 = 2.
                    cell[0] = static_cast<std::uint8_t>(37 + (r + 5 * c + 7 * p) % 36);
                    cell[1] = static_cast<std::uint8_t>(1 + (c + p) % kSamples);
                }
                // Effects are written on odd rows too, so they keep working on the note struck the
                // row before.
                cell[2] = effects[e][0];
                cell[3] = effects[e][1];
            }
        }
    }
    m->patternCount = kPatterns;
    // Eight orders play the four patterns twice: 0, 1, 2, 3, 0, 1, 2, 3.
    for (int o = 0; o < 8; ++o) {
        m->orders[o] = static_cast<std::uint8_t>(o % kPatterns);
    }
    m->orderCount = 8;
    m->fixLoops(false);
    m->loaded = true;
    return m;
}

void renderSong(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const auto song = syntheticSong(channels, state.range(1) != 0);
    TrackerPlayer player(44100);
    if (player.setBufferBlocks(30) != kOk) {
        state.SkipWithError("no buffers");
        return;
    }
    player.mixRoutine = 3;
    player.masterVolume = 192;
    if (player.start(song.get(), false, 0, 0, -1, false, -1) != kOk) {
        state.SkipWithError("start failed");
        return;
    }
    double audioSeconds = 0;
    for (auto _ : state) {
        // Rewinding to order 0 makes every iteration render the whole song, not only the first
        // one.
        player.restart(0, 0, true);
        std::uint64_t buffers = 0;
        while (!player.songEnded()) {
            player.renderBuffer();
            ++buffers;
        }
        // Audio is counted in whole buffers, so the last buffer counts in full even when the song
        // ends partway through it.
        audioSeconds += static_cast<double>(buffers * player.bufferFrames) / player.sampleRate;
    }
    player.stop();
    // kIsRate divides the summed audio seconds by the measured time, which gives the speed as a
    // multiple of real time.
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

// Arguments: channels, 16-bit (1) or 8-bit (0) samples.
BENCHMARK(renderSong)
    ->ArgNames({"channels", "16bit"})
    ->ArgsProduct({{4, 32}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarnwick

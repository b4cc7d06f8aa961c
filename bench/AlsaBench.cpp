// Real-time playback through ALSA's null PCM: CPU share per second of audio, and time to first output.
#include "platform/DeviceFactory.h"

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "player/PlaybackController.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

// Every channel plays a looping 8-bit note, restarted every 16 rows at a channel-dependent pitch.
std::unique_ptr<Module> benchSong(int channels) {
    auto m = std::make_unique<Module>();
    m->channelCount = static_cast<std::uint16_t>(channels);
    m->flags = LinearFrequencies;
    m->defaultSpeed = 6;
    m->defaultBpm = 125;
    m->mainVolume = 255;
    m->type = TypeXM;
    for (auto& pan : m->channelPanning) pan = 128;

    constexpr std::uint32_t kLength = 4000;
    SampleRecord& s = m->samples[0];
    s.length = kLength;
    s.loopLength = kLength;
    s.type = LOOP_FORWARD;
    s.volume = 255;
    s.panning = 128;
    s.flags = SAMPLE_HAS_VOLUME;
    auto* data = static_cast<std::int8_t*>(m->allocateSampleData(0, sampleBlockBytes(kLength, false)));
    for (std::uint32_t i = 0; data != nullptr && i < kLength; ++i)
        data[i] = static_cast<std::int8_t>((i % 64) * 3 - 96);
    m->sampleCount = 1;
    m->instruments[0].sampleCount = 1;
    for (auto& entry : m->instruments[0].sampleMap) entry = 0;
    m->instrumentCount = 1;

    PatternRecord& p = m->patterns[0];
    p.rows = 64;
    p.channels = static_cast<std::uint8_t>(channels);
    p.effectSlots = 1;
    (void)p.allocateCells();
    for (int row = 0; row < 64; row += 16) {
        for (int c = 0; c < channels; ++c) {
            if (std::uint8_t* cell = p.cellAt(row, c)) {
                cell[0] = static_cast<std::uint8_t>(37 + (c * 5 + row) % 36);
                cell[1] = 1;
            }
        }
    }
    m->patternCount = 1;
    m->orders[0] = 0;
    m->orderCount = 1;
    m->fixLoops(false);
    m->loaded = true;
    return m;
}

std::unique_ptr<PlaybackController> controllerFor() {
    auto controller = std::make_unique<PlaybackController>(44100, alsaDeviceFactory("null"));
    (void)controller->setBufferBlocks(30);
    controller->setMixRoutine(3);
    controller->setOutputShift(1);
    controller->setMasterVolume(192);
    return controller;
}

// Plays the song in real time for four seconds and reports the process's CPU time per second of audio,
// as a share of one core. The writer thread renders and writes; this thread only sleeps.
void BM_AlsaRealTimePlayback(benchmark::State& state) {
    const auto song = benchSong(static_cast<int>(state.range(0)));
    auto controller = controllerFor();
    if (controller->start(song.get(), true, 0, 0, -1, false, -1) != kOk) {
        state.SkipWithError("ALSA's null PCM cannot be opened");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the first buffers
    double share = 0;
    int active = 0;
    for (auto _ : state) {
        OutputDevice& device = controller->currentPlayer()->device();
        const std::uint32_t startFrames = device.getPosition();
        const std::clock_t startCpu = std::clock();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const double cpu = static_cast<double>(std::clock() - startCpu) / CLOCKS_PER_SEC;
        const double audio = static_cast<double>(device.getPosition() - startFrames) / 44100.0;
        share = audio > 0 ? cpu / audio : 0;
        active = controller->getActiveChannelCount();
        state.SetIterationTime(cpu);
    }
    (void)controller->stop();
    state.counters["cpu_percent_of_core"] = share * 100.0;
    state.counters["channels_sounding"] = active;
}
BENCHMARK(BM_AlsaRealTimePlayback)
    ->Arg(4)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// From start() to the first frames the device counts as played: opening the PCM, rendering the first two
// buffers on the calling thread and the writer's first chunk.
void BM_AlsaStartToFirstOutput(benchmark::State& state) {
    const auto song = benchSong(4);
    auto controller = controllerFor();
    double startCall = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (controller->start(song.get(), true, 0, 0, -1, false, -1) != kOk) {
            state.SkipWithError("ALSA's null PCM cannot be opened");
            return;
        }
        const auto t1 = Clock::now();
        while (controller->currentPlayer()->device().getPosition() == 0) std::this_thread::yield();
        const auto t2 = Clock::now();
        startCall += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        state.PauseTiming();
        (void)controller->stop();
        state.ResumeTiming();
    }
    state.counters["start_call_ms"] = 1000.0 * startCall / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AlsaStartToFirstOutput)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

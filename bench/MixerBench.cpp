// Mixing throughput: channel-frames per second for each kernel, routine, sample width, channel count and
// loop length.
#include "mixer/MixKernels.h"
#include "mixer/SampleMixer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace tarnwick;

class BenchMixer : public SampleMixer {
  public:
    BenchMixer(std::uint32_t channels, std::int32_t blocks) : SampleMixer(channels, 44100, blocks) {}
    ~BenchMixer() override { (void)closeDevice(); }
    void onMixBlock() override {}
};

constexpr std::int32_t kSampleFrames = 65536;

// A sine-like sample with guard frames, in both widths.
struct Samples {
    std::vector<std::int16_t> wide;
    std::vector<std::int8_t> narrow;
    Samples() {
        for (std::int32_t i = 0; i < kSampleFrames + 8; ++i) {
            const double v = std::sin(i * 0.05);
            wide.push_back(static_cast<std::int16_t>(v * 30000));
            narrow.push_back(static_cast<std::int8_t>(v * 120));
        }
    }
};

const Samples& samples() {
    static const Samples s;
    return s;
}

// Channels at different pitches around the output rate, all looping over loopLength frames.
void setUpChannels(SampleMixer& mixer, std::uint32_t channels, bool sixteenBit, std::int32_t loopLength) {
    for (std::uint32_t i = 0; i < channels; ++i) {
        MixChannel& c = mixer.mixChannels[i];
        c.flags = MIX_ACTIVE | MIX_LOOP_FORWARD | (sixteenBit ? MIX_16BIT : 0);
        c.sampleData = sixteenBit ? static_cast<const void*>(samples().wide.data())
                                  : static_cast<const void*>(samples().narrow.data());
        c.sampleLength = kSampleFrames;
        c.loopStart = kSampleFrames - loopLength;
        c.loopEnd = kSampleFrames;
        c.step = 0x8000 + static_cast<std::int32_t>(i) * 0x1800; // 0.5 .. 3.4 frames per output frame
        c.inverseStep = inverseStepFor(c.step);
        c.volume = 200;
        c.panning = static_cast<std::int32_t>(i * 8);
    }
}

// Arguments: kernel (0 scalar, 1 AVX2, 2 AVX-512), routine, 16-bit (1) or 8-bit (0), channels, loop length
// in frames.
void BM_MixRoutine(benchmark::State& state) {
    const auto kernel = static_cast<MixKernel>(state.range(0));
    if (!useMixKernel(kernel)) {
        state.SkipWithError("this processor lacks the kernel");
        return;
    }
    const auto channels = static_cast<std::uint32_t>(state.range(3));
    BenchMixer mixer(channels, 30);
    mixer.mixRoutine = static_cast<std::int32_t>(state.range(1));
    setUpChannels(mixer, channels, state.range(2) != 0, static_cast<std::int32_t>(state.range(4)));
    mixer.playing = true;
    for (auto _ : state) {
        mixer.renderBuffer();
        benchmark::DoNotOptimize(mixer.outputBuffer(0));
    }
    (void)useMixKernel(bestMixKernel());
    state.SetLabel(mixKernelName(kernel));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channels) * mixer.bufferFrames);
    state.counters["channel_frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * channels * mixer.bufferFrames, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_MixRoutine)
    ->ArgNames({"kernel", "routine", "16bit", "channels", "loop"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}, {0, 1}, {4, 32}, {4096}})
    ->Args({0, 3, 1, 32, 4}) // very short loops: the per-sample path
    ->Args({2, 3, 1, 32, 4});

// The ramped routine with cubic (2) or sinc (3) interpolation. Arguments: kernel, interpolation, 16-bit,
// loop length in frames (short chip loops wrap every few output frames), step in 1/256 frames per output
// frame for every channel (0: steps from 0.5 to 3.4 as above); 32 channels.
void BM_WideRoutine(benchmark::State& state) {
    const auto kernel = static_cast<MixKernel>(state.range(0));
    if (!useMixKernel(kernel)) {
        state.SkipWithError("this processor lacks the kernel");
        return;
    }
    constexpr std::uint32_t kChannels = 32;
    BenchMixer mixer(kChannels, 30);
    mixer.mixRoutine = 3;
    mixer.interpolation = static_cast<MixInterpolation>(state.range(1));
    setUpChannels(mixer, kChannels, state.range(2) != 0, static_cast<std::int32_t>(state.range(3)));
    if (state.range(4) != 0) {
        for (std::uint32_t i = 0; i < kChannels; ++i) {
            mixer.mixChannels[i].step = static_cast<std::int32_t>(state.range(4) * 256 + i);
            mixer.mixChannels[i].inverseStep = inverseStepFor(mixer.mixChannels[i].step);
        }
    }
    mixer.playing = true;
    for (auto _ : state) {
        mixer.renderBuffer();
        benchmark::DoNotOptimize(mixer.outputBuffer(0));
    }
    (void)useMixKernel(bestMixKernel());
    state.SetLabel(mixKernelName(kernel));
    state.counters["channel_frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kChannels * mixer.bufferFrames,
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WideRoutine)
    ->ArgNames({"kernel", "interp", "16bit", "loop", "step"})
    ->ArgsProduct({{0, 1, 2}, {2, 3}, {0, 1}, {32, 4096}, {0}})
    ->ArgsProduct({{1, 2}, {2, 3}, {1}, {4096}, {96, 192, 640}});

} // namespace

// Every vector mixing kernel this processor runs gives exactly the scalar loop's output and channel state.
#include "MixerTestSupport.h"
#include "mixer/MixKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using test::CountingMixer;

// Channels mixed per run; each gets its own pitch, start point, fraction and panning in setUp, so
// the four voices reach loop boundaries on different frames.
constexpr std::uint32_t kChannels = 4;

// Full-range noise, so interpolation meets the extreme neighbours (-32768 next to 32767) too.
struct NoiseSample {
    std::vector<std::int16_t> wide;
    std::vector<std::int8_t> narrow;
    // Fills length + 2 frames, two past the last sample frame, with each narrow frame taken from
    // the same 16-bit value as its wide frame.
    explicit NoiseSample(std::int32_t length) {
        // The seed depends on the length, so cases of different length get different noise.
        std::uint32_t state = 0x2545F491u + static_cast<std::uint32_t>(length);
        for (std::int32_t i = 0; i < length + 2; ++i) {
            // Linear congruential step; only the top 16 bits are used next, because the low bits
            // of such a generator repeat with short periods.
            state = state * 1664525u + 1013904223u;
            const auto value = static_cast<std::uint16_t>(state >> 16);
            // Frames 3, 10, 17, … are forced to 0x8000 (-32768) and the following frames to 0x7FFF
            // (32767), so every seventh pair of neighbours spans the full range.
            const std::uint16_t extreme = (i % 7 == 3) ? 0x8000 : (i % 7 == 4) ? 0x7FFF : value;
            wide.push_back(static_cast<std::int16_t>(extreme));
            // The 8-bit sample keeps the high byte: 0x8000 becomes -128 and 0x7FFF becomes 127.
            narrow.push_back(static_cast<std::int8_t>(extreme >> 8));
        }
    }
};

// Positional aggregate: a tenth initialiser sets frames and an eleventh sets start, as in
// oddBlock16 (181 frames) or intoShortLoop16 (176 frames, starting at 20).
struct KernelCase {
    const char* name;
    bool sixteen;
    // Loop flag bits, ORed straight into the channel flags.
    std::int32_t loopKind;
    bool backward;
    // Fixed-point pitch in which 0x10000 advances one sample frame per output frame; channels 1 to
    // 3 add more to it in setUp.
    std::int32_t step;
    std::int32_t length;
    std::int32_t loopStart;
    std::int32_t loopEnd;
    std::int32_t volume;        // above 255 drives the gains past the 32-bit vector range
    std::uint32_t frames = 176; // per routine call
    std::int32_t start = -1;    // first channel's position when not the loop start
};

const KernelCase kCases[] = {
    {"forward16Slow", true, MIX_LOOP_FORWARD, false, 0x3000, 3000, 100, 3000, 255},
    {"forward8Fast", false, MIX_LOOP_FORWARD, false, 0x1C3A7, 3000, 100, 3000, 200},
    {"pingPong16", true, MIX_LOOP_PINGPONG, false, 0x2A001, 900, 300, 900, 255},
    {"pingPong8Backward", false, MIX_LOOP_PINGPONG, true, 0x0F123, 700, 50, 640, 180},
    {"pingPongKind3", false, MIX_LOOP_MASK, false, 0x18000, 500, 20, 500, 255},
    {"noLoop16EndsInBlock", true, MIX_LOOP_NONE, false, 0x24000, 1200, 0, 1200, 255},
    {"noLoop8EndsInBlock", false, MIX_LOOP_NONE, false, 0x1F0F0, 1000, 0, 1000, 255},
    {"reversed8NoLoop", false, MIX_LOOP_NONE, true, 0x13333, 1500, 0, 1500, 255},
    {"reversed16Forward", true, MIX_LOOP_FORWARD, true, 0x08888, 1100, 10, 1100, 255},
    {"hugeStep", true, MIX_LOOP_FORWARD, false, 0x500000, 60000, 0, 60000, 255},
    {"shortLoop8", false, MIX_LOOP_FORWARD, false, 0x10000, 64, 61, 64, 255},
    {"shortLoop16PingPong", true, MIX_LOOP_PINGPONG, false, 0x0C000, 40, 37, 40, 255},
    {"loudGains16", true, MIX_LOOP_FORWARD, false, 0x11111, 3000, 0, 3000, 2000},
    {"loudGains8", false, MIX_LOOP_PINGPONG, false, 0x0E000, 800, 0, 800, 1100},
    {"oddBlock16", true, MIX_LOOP_FORWARD, false, 0x10001, 2000, 3, 2000, 255, 181},
    {"shortBlock8", false, MIX_LOOP_FORWARD, false, 0x0FFFF, 2000, 0, 2000, 255, 13},
    // Forward loops of every length against the copy of the frames around the wrap.
    {"tinyLoop16", true, MIX_LOOP_FORWARD, false, 0x0E000, 50, 40, 47, 255},
    {"loopOfOneFrame8", false, MIX_LOOP_FORWARD, false, 0x05000, 30, 29, 30, 255},
    {"midLoop16Fast", true, MIX_LOOP_FORWARD, false, 0x2B000, 2000, 1500, 1900, 255},
    {"longLoop8Fast", false, MIX_LOOP_FORWARD, false, 0x4F000, 6000, 3900, 6000, 255},
    {"stepAboveLoop16", true, MIX_LOOP_FORWARD, false, 0x50000, 300, 290, 294, 255},
    {"intoShortLoop16", true, MIX_LOOP_FORWARD, false, 0x11000, 1000, 600, 620, 255, 176, 20},
    {"intoShortLoop8Ramped", false, MIX_LOOP_FORWARD, false, 0x21000, 1000, 300, 333, 255, 200, 2},
};

// Everything compared between kernels: the interleaved stereo output of all calls and the channel
// records after the last call.
struct Outcome {
    std::vector<std::int32_t> accum;
    std::vector<MixChannel> records;
};

// All channels share the one sample buffer, and only their pitch, start, fraction and panning
// differ.
void setUp(CountingMixer& mixer, const KernelCase& tc, const NoiseSample& sample) {
    for (std::uint32_t i = 0; i < kChannels; ++i) {
        MixChannel& c = mixer.mixChannels[i];
        c.flags = MIX_ACTIVE | tc.loopKind | (tc.sixteen ? MIX_16BIT : 0) | (tc.backward ? MIX_BACKWARD : 0);
        c.sampleData = tc.sixteen ? static_cast<const void*>(sample.wide.data())
                                  : static_cast<const void*>(sample.narrow.data());
        c.sampleLength = tc.length;
        c.loopStart = tc.loopStart;
        c.loopEnd = tc.loopEnd;
        // Different pitches and start points per channel, so blocks meet boundaries at different frames.
        c.step = tc.step + static_cast<std::int32_t>(i) * (tc.step / 7 + 13);
        // inverseStep is derived from each channel's own step, so the two stay consistent.
        c.inverseStep = inverseStepFor(c.step);
        // Backward voices start at the sample end minus 5 frames per channel; forward voices start
        // at start (or loopStart) plus 3 frames per channel.
        c.position = tc.backward
                         ? tc.length - static_cast<std::int32_t>(i) * 5
                         : (tc.start >= 0 ? tc.start : tc.loopStart) + static_cast<std::int32_t>(i) * 3;
        // Channel 3 gets 3 × 0x3C41 = 0xB4C3, still below one whole frame (0x10000).
        c.fraction = static_cast<std::int32_t>(i) * 0x3C41;
        c.volume = tc.volume;
        c.panning = static_cast<std::int32_t>(i) * 80;
    }
    // A note waiting on channel 1, taken over (and cross-faded by the ramping routines) in the first call.
    MixChannel& pending = mixer.pendingChannels[1];
    // The pending note copies channel 1 (same sample, loop and pitch), but restarts at the sample
    // end or loop start.
    pending = mixer.mixChannels[1];
    pending.position = tc.backward ? tc.length : tc.loopStart;
    pending.fraction = 0;
    mixer.mixChannels[1].flags |= MIX_PENDING;
}

// The four routines of the mixer, then cubic and sinc without and with ramps.
constexpr MixRoutine kRoutines[] = {mixPlain, mixRamped,      mixInterpolated, mixInterpolatedRamped,
                                    mixCubic, mixCubicRamped, mixSinc,         mixSincRamped};

// Selects the kernel for the whole process, then renders seven consecutive blocks with fresh noise
// and a fresh mixer, so scalar and vector runs start from identical state.
Outcome run(const KernelCase& tc, int routine, MixKernel kernel) {
    EXPECT_TRUE(useMixKernel(kernel));
    const NoiseSample sample(tc.length);
    CountingMixer mixer(kChannels);
    setUp(mixer, tc, sample);
    Outcome outcome;
    constexpr int kCalls = 7;
    // Two interleaved values per frame for each call, for example 176 × 2 × 7 = 2464 for the
    // default block.
    outcome.accum.assign(static_cast<std::size_t>(tc.frames) * 2 * kCalls, 0);
    for (int call = 0; call < kCalls; ++call) {
        // Volumes and panning move between calls so that the ramping routines ramp up and down; one
        // channel is muted half way.
        for (std::uint32_t i = 0; i < kChannels; ++i) {
            MixChannel& c = mixer.mixChannels[i];
            // Calls 1 and 4 play at a third of the volume (255 becomes 85), so the gains fall and
            // rise twice.
            c.volume = (call % 3 == 1) ? tc.volume / 3 : tc.volume;
            // Panning drifts by 37 × call, which adds up across calls, wrapped into 0–255.
            c.panning = (c.panning + 37 * call) % 256;
            // The flag is never cleared, so channel 2 stays muted for calls 4 to 6.
            if (call == 4 && i == 2) c.flags |= MIX_MUTED;
        }
        kRoutines[routine](mixer, kChannels,
                           outcome.accum.data() + static_cast<std::size_t>(call) * tc.frames * 2, tc.frames);
    }
    outcome.records.assign(mixer.mixChannels.begin(), mixer.mixChannels.begin() + kChannels);
    return outcome;
}

// Only the mixing state is compared; sample pointers, loop bounds and volumes are inputs that the
// runs share.
void expectSameRecords(const std::vector<MixChannel>& expected, const std::vector<MixChannel>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "channel " << i);
        EXPECT_EQ(expected[i].flags, actual[i].flags);
        EXPECT_EQ(expected[i].position, actual[i].position);
        EXPECT_EQ(expected[i].fraction, actual[i].fraction);
        EXPECT_EQ(expected[i].gainLeft, actual[i].gainLeft);
        EXPECT_EQ(expected[i].gainRight, actual[i].gainRight);
        EXPECT_EQ(expected[i].rampLeft, actual[i].rampLeft);
        EXPECT_EQ(expected[i].rampRight, actual[i].rampRight);
    }
}

// Kernel choice is process-wide, so TearDown restores the best kernel for the tests that follow,
// including DefaultsToTheBestSupportedKernel.
class EveryKernel : public testing::TestWithParam<MixKernel> {
  protected:
    void SetUp() override {
        if (!mixKernelSupported(GetParam()))
            GTEST_SKIP() << "this processor has no " << mixKernelName(GetParam());
    }
    void TearDown() override { useMixKernel(bestMixKernel()); }
};

// Only vector kernels are parameters; the scalar kernel is the reference each one is run against.
INSTANTIATE_TEST_SUITE_P(Mix, EveryKernel, testing::Values(MixKernel::Avx2, MixKernel::Avx512),
                         [](const testing::TestParamInfo<MixKernel>& info) {
                             return std::string(mixKernelName(info.param));
                         });

// Each case is run through all eight routines; ASSERT stops at the first block that differs, with
// the case and routine in the trace.
TEST_P(EveryKernel, MatchesTheScalarLoopSampleForSample) {
    for (const KernelCase& tc : kCases) {
        for (int routine = 0; routine < 8; ++routine) {
            SCOPED_TRACE(testing::Message() << tc.name << ", routine " << routine);
            const Outcome reference = run(tc, routine, MixKernel::Scalar);
            const Outcome vector = run(tc, routine, GetParam());
            ASSERT_EQ(reference.accum, vector.accum);
            expectSameRecords(reference.records, vector.records);
        }
    }
}

// Loops of random length and place, steps, block sizes and start points: the boundaries and wraps fall on
// every kind of frame and group position.
TEST_P(EveryKernel, MatchesTheScalarLoopOverRandomVoices) {
    // A fixed seed keeps the 200 rounds the same on every run.
    std::uint32_t state = 12345;
    const auto below = [&state](std::int32_t n) {
        state = state * 1664525u + 1013904223u;
        // Returns a value in [0, n) taken from bits above the lowest eight; n must be positive.
        return static_cast<std::int32_t>((state >> 8) % static_cast<std::uint32_t>(n));
    };
    for (int round = 0; round < 200; ++round) {
        KernelCase tc{
            "random", below(2) == 1, below(3), below(4) == 0, 0, 0, 0, 0, below(5) == 0 ? 1500 : 255};
        tc.length = 4 + below(5000);
        // The loop ends at the sample end or is cut short by up to half the length.
        tc.loopEnd = below(2) ? tc.length : tc.length - below(tc.length / 2);
        // The loop starts anywhere, or within 40 frames below its end; for loopEnd 30 the second
        // form gives 29 - below(30), never negative.
        tc.loopStart = below(2) ? below(tc.loopEnd) : tc.loopEnd - 1 - below(std::min(tc.loopEnd, 40));
        // Steps range from 0x1000 to 0x60FFF, that is from one sixteenth to just over six frames
        // per output frame.
        tc.step = 0x1000 + below(0x60000);
        tc.frames = 1 + static_cast<std::uint32_t>(below(900));
        tc.start = below(tc.loopEnd);
        // Only the cubic and sinc routines (4 to 7) get random voices.
        for (int routine = 4; routine < 8; ++routine) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", routine " << routine);
            const Outcome reference = run(tc, routine, MixKernel::Scalar);
            const Outcome vector = run(tc, routine, GetParam());
            ASSERT_EQ(reference.accum, vector.accum);
            expectSameRecords(reference.records, vector.records);
        }
    }
}

// The mixer picks the best kernel by itself, and an unsupported one cannot be forced.
TEST(MixKernelChoice, DefaultsToTheBestSupportedKernel) {
    // Holds only if every earlier test that switched kernels has restored the best one.
    EXPECT_EQ(activeMixKernel(), bestMixKernel());
    EXPECT_TRUE(mixKernelSupported(MixKernel::Scalar));
    EXPECT_TRUE(mixKernelSupported(bestMixKernel()));
    // Forcing an unsupported vector kernel must fail and must leave the active kernel unchanged,
    // which the last check confirms.
    for (MixKernel kernel : {MixKernel::Avx2, MixKernel::Avx512}) {
        if (!mixKernelSupported(kernel)) {
            EXPECT_FALSE(useMixKernel(kernel));
        }
    }
    EXPECT_EQ(activeMixKernel(), bestMixKernel());
}

} // namespace
} // namespace tarnwick

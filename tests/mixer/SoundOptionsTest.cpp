// Interpolation choices, stereo separation and the output stage: gain, dither and float frames.
#include "MixerTestSupport.h"
#include "mixer/MixKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tarnwick {
namespace {

using test::CountingMixer;
using test::leftOf;
using test::TestSample;
using test::voice;

constexpr std::int16_t kInside = 3000;

// A loop of constant frames between frames that differ wildly, so a filter tap that reads outside the
// loop instead of its continuation changes the result.
TestSample loopAmongNoise(std::int32_t length, std::int32_t loopStart, std::int32_t loopEnd) {
    TestSample s;
    s.length = length;
    for (std::int32_t i = 0; i < length + 2; ++i) {
        const bool inside = i >= loopStart && i < loopEnd;
        s.frames.push_back(inside ? kInside : static_cast<std::int16_t>((i % 2) ? 30000 : -30000));
    }
    return s;
}

struct WrapCase {
    const char* name;
    MixRoutine routine;
    std::int32_t loopKind;
    std::int32_t step;
};

TEST(WideInterpolation, ReadsTheLoopsContinuationAcrossItsEnds) {
    const WrapCase cases[] = {
        {"cubic forward", mixCubic, MIX_LOOP_FORWARD, 0x0B000},
        {"sinc forward", mixSinc, MIX_LOOP_FORWARD, 0x0B000},
        {"sinc forward fast", mixSinc, MIX_LOOP_FORWARD, 0x2C000},
        {"cubic ping-pong", mixCubic, MIX_LOOP_PINGPONG, 0x0D000},
        {"sinc ping-pong", mixSinc, MIX_LOOP_PINGPONG, 0x13000},
        {"sinc short loop", mixSinc, MIX_LOOP_FORWARD, 0x30000},
    };
    for (const WrapCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const bool shortLoop = tc.step == 0x30000;
        const std::int32_t loopStart = 40;
        const std::int32_t loopEnd = shortLoop ? 43 : 140;
        const TestSample s = loopAmongNoise(shortLoop ? 60 : 200, loopStart, loopEnd);
        for (MixKernel kernel : {MixKernel::Scalar, bestMixKernel()}) {
            ASSERT_TRUE(useMixKernel(kernel));
            CountingMixer mixer;
            mixer.mixChannels[0] = voice(s, tc.loopKind, loopStart, loopEnd, loopStart + 1, tc.step);
            // Several passes through the loop, each wrap met at a different fraction.
            for (int call = 0; call < 6; ++call) {
                std::vector<std::int32_t> accum(176 * 2, 0);
                tc.routine(mixer, 1, accum.data(), 176);
                for (std::size_t i = 0; i < accum.size(); i += 2) ASSERT_EQ(accum[i], leftOf(kInside)) << i;
            }
        }
        useMixKernel(bestMixKernel());
    }
}

// A sample alternating between +A and -A holds only its top frequency. Played an octave up, every output
// frame falls on an even frame: linear interpolation folds it down to a full-scale constant, while the
// sinc filter, whose cut-off follows the step, removes it.
TEST(WideInterpolation, SincBandLimitsNotesPlayedAboveTheirRate) {
    TestSample s;
    s.length = 4000;
    for (std::int32_t i = 0; i < s.length + 2; ++i) s.frames.push_back((i % 2) ? -20000 : 20000);
    for (MixRoutine routine : {mixInterpolated, mixSinc}) {
        CountingMixer mixer;
        mixer.mixChannels[0] = voice(s, MIX_LOOP_FORWARD, 0, s.length, 100, 0x20000);
        std::vector<std::int32_t> accum(176 * 2, 0);
        routine(mixer, 1, accum.data(), 176);
        const std::int32_t loudest = std::abs(accum[100]);
        if (routine == mixInterpolated)
            EXPECT_EQ(loudest, leftOf(20000));
        else
            EXPECT_LT(loudest, leftOf(20000) / 50);
    }
}

// A low tone lies deep inside every step range's pass band, so sinc must give the tone's own value at any
// fraction between frames: a filter whose taps were wrong (a bad fit, mirrored or shifted taps) misses it.
TEST(WideInterpolation, SincGivesALowToneItsValueBetweenFrames) {
    constexpr double kPeriod = 512.0; // frames per cycle
    constexpr double kAmplitude = 16000.0;
    constexpr double kPi = 3.14159265358979323846;
    TestSample s;
    s.length = 4096;
    for (std::int32_t i = 0; i < s.length + 2; ++i)
        s.frames.push_back(
            static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(2.0 * kPi * i / kPeriod))));
    // Steps within each range of the filter, and fractions that do not repeat.
    for (std::int32_t step : {0x0B3C1, 0x14E27, 0x1C9A5, 0x2F0D3, 0x5A1F7, 0x7C3B9}) {
        SCOPED_TRACE(step);
        for (MixKernel kernel : {MixKernel::Scalar, bestMixKernel()}) {
            ASSERT_TRUE(useMixKernel(kernel));
            CountingMixer mixer;
            mixer.mixChannels[0] = voice(s, MIX_LOOP_FORWARD, 0, s.length, 200, step);
            constexpr std::uint32_t kFrames = 400;
            std::vector<std::int32_t> accum(kFrames * 2, 0);
            mixSinc(mixer, 1, accum.data(), kFrames);
            std::int32_t worst = 0;
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                const double position = 200.0 + static_cast<double>(step) * i / 65536.0;
                const auto expected = leftOf(static_cast<std::int32_t>(
                    std::lround(kAmplitude * std::sin(2.0 * kPi * position / kPeriod))));
                worst = std::max(worst, std::abs(accum[2 * i] - expected));
            }
            EXPECT_LE(worst, 2);
        }
        useMixKernel(bestMixKernel());
    }
}

TEST(WideInterpolation, TheMixerPicksTheRoutineOfItsInterpolation) {
    // Linear keeps every routine as it is; the others keep only the routine's ramping.
    for (int routine = 0; routine < 4; ++routine) {
        const bool ramped = (routine & 1) != 0;
        EXPECT_EQ(mixRoutineFor(MixInterpolation::Linear, routine), SampleMixer::mixRoutines[routine]);
        EXPECT_EQ(mixRoutineFor(MixInterpolation::Nearest, routine), SampleMixer::mixRoutines[routine & 1]);
        EXPECT_EQ(mixRoutineFor(MixInterpolation::Cubic, routine), ramped ? mixCubicRamped : mixCubic);
        EXPECT_EQ(mixRoutineFor(MixInterpolation::Sinc, routine), ramped ? mixSincRamped : mixSinc);
    }
}

TEST(StereoSeparation, ScalesTheSideAndKeepsTheMiddle) {
    struct Row {
        std::int32_t separation;
        std::int32_t panning;
        std::int32_t left;
        std::int32_t right;
    };
    // Hard left at full volume: 16320 and 0 with the pan law untouched.
    const Row rows[] = {
        {100, 0, 16320, 0},     {0, 0, 8160, 8160},     {50, 0, 12240, 4080},
        {200, 0, 24480, -8160}, {0, 200, 11666, 11666}, {100, 128, 16192, 16320},
    };
    const TestSample s = test::constantSample(64, 100);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.separation << "% at pan " << row.panning);
        CountingMixer mixer;
        mixer.stereoSeparation = row.separation;
        mixer.mixChannels[0] = voice(s, MIX_LOOP_FORWARD, 0, 64, 0);
        mixer.mixChannels[0].panning = row.panning;
        std::vector<std::int32_t> accum(16 * 2, 0);
        mixPlain(mixer, 1, accum.data(), 16);
        EXPECT_EQ(mixer.mixChannels[0].gainLeft, row.left);
        EXPECT_EQ(mixer.mixChannels[0].gainRight, row.right);
    }
}

// A mixer whose every frame is three loud constant voices, past 16-bit full scale together.
struct LoudMixer : CountingMixer {
    TestSample sample = test::constantSample(64, 30000);
    LoudMixer() : CountingMixer(3, 44100, 1) {
        onBlock = [this](CountingMixer& m) {
            for (int c = 0; c < 3; ++c) {
                m.mixChannels[c] = voice(sample, MIX_LOOP_FORWARD, 0, 64, 0);
            }
        };
        outputShift = 0;
        masterVolume = 256;
    }
};

TEST(OutputStage, FloatFramesKeepWhatSixteenBitsClip) {
    LoudMixer mixer;
    std::vector<float> wide(mixer.bufferFrames * 2);
    ASSERT_EQ(mixer.renderIntoFloat(wide.data()), mixer.bufferFrames);
    // Three voices of 30000 at gain 16320 / 32768 each sum past full scale: kept as it is, not clamped.
    const float expected = 3.0f * static_cast<float>(leftOf(30000)) / 32768.0f;
    EXPECT_FLOAT_EQ(wide[200], expected);
    EXPECT_GT(wide[200], 1.0f);
    std::vector<std::int16_t> narrow(mixer.bufferFrames * 2);
    ASSERT_EQ(mixer.renderInto(narrow.data()), mixer.bufferFrames);
    EXPECT_EQ(narrow[200], 32767);
}

TEST(OutputStage, GainScalesBeforeTheConversionWithDither) {
    LoudMixer mixer;
    mixer.outputGain = 0.25f;
    std::vector<std::int16_t> out(mixer.bufferFrames * 2);
    ASSERT_EQ(mixer.renderInto(out.data()), mixer.bufferFrames);
    const double exact = 3.0 * leftOf(30000) * 0.25;
    std::vector<std::int16_t> left;
    for (std::size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
    // Triangular dither of one step either way: never further than that, and not the same every frame.
    for (std::int16_t value : left) EXPECT_LE(std::abs(value - exact), 1.5);
    EXPECT_NE(*std::min_element(left.begin(), left.end()), *std::max_element(left.begin(), left.end()));
    std::vector<float> wide(mixer.bufferFrames * 2);
    ASSERT_EQ(mixer.renderIntoFloat(wide.data()), mixer.bufferFrames);
    EXPECT_FLOAT_EQ(wide[0], static_cast<float>(exact / 32768.0));
}

} // namespace
} // namespace tarnwick

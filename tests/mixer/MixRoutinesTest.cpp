// Rendered output of the four mixing routines: sample ends, loops, ping-pong turns, muting, note take-over.
#include "MixerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarnwick {
namespace {

using test::constantSample;
using test::CountingMixer;
using test::kLeftGain;
using test::leftOf;
using test::mixLeft;
using test::rampSample;
using test::TestSample;
using test::voice;

constexpr const char* kRoutineNames[] = {"plain", "ramped", "interpolated", "interpolatedRamped"};
constexpr bool isRamped(int routine) {
    return routine == 1 || routine == 3;
}

std::string routineName(const testing::TestParamInfo<int>& info) {
    return kRoutineNames[info.param];
}

class EveryRoutine : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Mix, EveryRoutine, testing::Range(0, 4), routineName);

// A sample without loop that ends inside the block: each frame up to the end, then nothing; the block path
// of the ramping routines fades its last segment to zero.
TEST_P(EveryRoutine, SampleWithoutLoopStopsInsideTheBlock) {
    struct Case {
        const char* name;
        std::int32_t length;
        bool backward;
        std::int32_t frames; // frames that sound
        bool fadesOut;       // the ramping routines fade over the sounding frames
        std::int32_t firstIndex;
    };
    const Case cases[] = {
        {"block path forward", 100, false, 100, true, 0},
        // The block path stops on reaching loopStart, so frame 0 itself is not played backwards.
        {"block path backward", 100, true, 99, true, 99},
        {"per-sample forward", 4, false, 4, false, 0},
        {"per-sample backward", 4, true, 4, false, 3},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CountingMixer mixer;
        const TestSample sample = rampSample(tc.length);
        MixChannel& c = mixer.mixChannels[0];
        c = voice(sample, MIX_LOOP_NONE, 0, tc.length, tc.firstIndex);
        if (tc.backward) c.flags |= MIX_BACKWARD;

        const auto left = mixLeft(mixer, GetParam());
        const std::int32_t ramp = tc.fadesOut && isRamped(GetParam()) ? kLeftGain / tc.frames : 0;
        for (std::int32_t k = 0; k < tc.frames; ++k) {
            const std::int32_t index = tc.backward ? tc.firstIndex - k : k;
            const std::int32_t gain = kLeftGain - k * ramp;
            ASSERT_EQ(left[k], (sample.at(index) * gain) >> 15) << "frame " << k;
        }
        for (std::size_t k = static_cast<std::size_t>(tc.frames); k < left.size(); ++k) {
            ASSERT_EQ(left[k], 0) << "frame " << k;
        }
        EXPECT_FALSE(c.flags & MIX_ACTIVE);
    }
}

// Loops at integer steps with steady gains render the same frames in every routine.
TEST_P(EveryRoutine, LoopsWrapAndTurn) {
    struct Case {
        const char* name;
        std::int32_t length;
        std::int32_t kind;
        std::int32_t loopStart;
        std::int32_t loopEnd;
        std::int32_t position;
        bool backward;
        std::int32_t step;
        std::function<std::int64_t(std::int64_t)> indexOfFrame;
    };
    const Case cases[] = {
        {"forward wrap keeps the overshoot", 300, MIX_LOOP_FORWARD, 100, 300, 290, false, 0x10000,
         [](std::int64_t k) { return k < 10 ? 290 + k : 100 + (k - 10); }},
        {"forward overshoot beyond a loop length restarts at loopStart", 30, MIX_LOOP_FORWARD, 10, 20, 0,
         false, 25 << 16, [](std::int64_t k) -> std::int64_t { return k == 0   ? 0
                                                                      : k == 1 ? 15
                                                                               : 10; }},
        {"ping-pong turns back from loopEnd - 1", 300, MIX_LOOP_PINGPONG, 100, 300, 295, false, 0x10000,
         [](std::int64_t k) { return k < 5 ? 295 + k : 299 - (k - 5); }},
        {"ping-pong turns forward at loopStart", 300, MIX_LOOP_PINGPONG, 100, 300, 105, true, 0x10000,
         [](std::int64_t k) { return k < 5 ? 105 - k : 100 + (k - 5); }},
        {"short ping-pong through the per-sample path", 13, MIX_LOOP_PINGPONG, 10, 13, 10, false, 0x10000,
         [](std::int64_t k) {
             constexpr std::int64_t cycle[] = {10, 11, 12, 12, 11, 10};
             return cycle[k % 6];
         }},
        {"one-frame loop repeats one value", 6, MIX_LOOP_FORWARD, 5, 6, 5, false, 0x10000,
         [](std::int64_t) { return std::int64_t{5}; }},
        {"backward forward-loop restarts at loopEnd", 300, MIX_LOOP_FORWARD, 100, 300, 105, true, 0x10000,
         [](std::int64_t k) { return k < 5 ? 105 - k : 300 - (k - 5); }},
        // A backward sample starts at its end: the part after the loop is heard once on the way in.
        {"backward from past the loop plays the tail once", 300, MIX_LOOP_FORWARD, 100, 200, 210, true,
         0x10000, [](std::int64_t k) { return k < 110 ? 210 - k : 200 - (k - 110); }},
        {"backward ping-pong from past the loop turns at loopStart", 300, MIX_LOOP_PINGPONG, 100, 200, 250,
         true, 0x10000, [](std::int64_t k) { return k < 150 ? 250 - k : 100 + (k - 150); }},
        {"zero step holds its frame", 50, MIX_LOOP_NONE, 0, 50, 7, false, 0,
         [](std::int64_t) { return std::int64_t{7}; }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CountingMixer mixer;
        const TestSample sample = rampSample(tc.length);
        MixChannel& c = mixer.mixChannels[0];
        c = voice(sample, tc.kind, tc.loopStart, tc.loopEnd, tc.position, tc.step);
        if (tc.backward) c.flags |= MIX_BACKWARD;

        const auto left = mixLeft(mixer, GetParam());
        for (std::size_t k = 0; k < left.size(); ++k) {
            ASSERT_EQ(left[k], leftOf(sample.at(tc.indexOfFrame(static_cast<std::int64_t>(k)))))
                << "frame " << k;
        }
        EXPECT_TRUE(c.flags & MIX_ACTIVE);
    }
}

TEST(MixFetch, InterpolationBlendsNeighboursAndEightBitIsScaled) {
    CountingMixer mixer;
    const TestSample sample = rampSample(400);
    mixer.mixChannels[0] = voice(sample, MIX_LOOP_NONE, 0, 400, 0, 0x8000);
    const auto nearest = mixLeft(mixer, 0);
    mixer.mixChannels[0] = voice(sample, MIX_LOOP_NONE, 0, 400, 0, 0x8000);
    const auto interpolated = mixLeft(mixer, 2);
    // Frame 3 sits half way between sample frames 1 and 2 (1016 and 1032).
    EXPECT_EQ(nearest[3], leftOf(1016));
    EXPECT_EQ(interpolated[3], leftOf(1024));
    EXPECT_EQ(interpolated[4], leftOf(1032));

    const std::int8_t bytes[] = {10, -20, 30, 0, 0};
    MixChannel& c = mixer.mixChannels[0];
    c = voice(rampSample(3), MIX_LOOP_NONE, 0, 3, 0);
    c.flags &= ~MIX_16BIT;
    c.sampleData = bytes;
    const auto eightBit = mixLeft(mixer, 0, 3);
    EXPECT_EQ(eightBit, (std::vector<std::int32_t>{leftOf(2560), leftOf(-5120), leftOf(7680)}));
}

// Muting silences the channel (at once, or faded over one block when ramping) while its position keeps
// moving as if it were heard.
TEST_P(EveryRoutine, MutedChannelIsSilentButKeepsMoving) {
    CountingMixer mixer(2);
    const TestSample sample = rampSample(2000);
    mixer.mixChannels[0] = voice(sample, MIX_LOOP_FORWARD, 0, 2000, 0, 0x18000);
    mixer.mixChannels[1] = mixer.mixChannels[0];
    mixer.mixChannels[1].panning = 255; // the twin is heard on the right only
    mixer.mixChannels[1].gainLeft = 0;
    mixer.mixChannels[1].gainRight = kLeftGain;
    mixer.mixChannels[0].flags |= MIX_MUTED;

    const auto firstBlock = mixLeft(mixer, GetParam());
    if (isRamped(GetParam())) {
        EXPECT_EQ(firstBlock[0], leftOf(sample.at(0)));
        // Frame 175 reads sample frame 262 (175 x 1.5) at about 1% of the gain.
        EXPECT_GT(firstBlock[175], 0);
        EXPECT_LT(firstBlock[175], leftOf(sample.at(262)) / 50);
    } else {
        EXPECT_EQ(firstBlock, std::vector<std::int32_t>(176, 0));
    }
    EXPECT_EQ(mixLeft(mixer, GetParam()), std::vector<std::int32_t>(176, 0));

    // Unmuted and heard alone with the plain routine, it plays exactly what its twin plays on the right.
    mixer.mixChannels[0].flags &= ~MIX_MUTED;
    std::vector<std::int32_t> accum(176 * 2, 0);
    mixPlain(mixer, 2, accum.data(), 176);
    for (std::size_t k = 0; k < 176; ++k) ASSERT_EQ(accum[2 * k], accum[2 * k + 1]) << "frame " << k;
    EXPECT_NE(accum[0], 0);
}

// A pending note: the ramping routines fade the old note over a quarter block and raise the new one from 0;
// the plain routines switch at once, even on a silent channel.
TEST(MixPendingNote, RampedRoutineCrossFadesOverTheBlock) {
    CountingMixer mixer;
    const TestSample oldNote = constantSample(5000, 8000);
    const TestSample newNote = constantSample(5000, -8000);
    MixChannel& c = mixer.mixChannels[0];
    c = voice(oldNote, MIX_LOOP_FORWARD, 0, 5000, 0);
    mixer.pendingChannels[0] = voice(newNote, MIX_LOOP_FORWARD, 0, 5000, 0);
    mixer.pendingChannels[0].gainLeft = 0;
    c.flags |= MIX_PENDING;

    const auto left = mixLeft(mixer, 1);
    EXPECT_EQ(left[0], leftOf(8000));
    for (std::size_t k = 1; k < 44; ++k) {
        ASSERT_GT(left[k], 0) << "frame " << k;
        ASSERT_LT(left[k], left[k - 1]) << "frame " << k;
    }
    EXPECT_LT(left[43], left[0] / 30);
    EXPECT_EQ(left[44], 0);
    for (std::size_t k = 45; k < 176; ++k) ASSERT_LT(left[k], left[k - 1]) << "frame " << k;
    EXPECT_LT(left[175], leftOf(-8000) * 97 / 100);
    EXPECT_EQ(c.sampleData, newNote.frames.data());
    EXPECT_FALSE(c.flags & (MIX_PENDING | MIX_FADING));

    // The ramp ends short of the target by the division's remainder; the gains reach it at the end of the
    // next block.
    (void)mixLeft(mixer, 1);
    EXPECT_EQ(mixLeft(mixer, 1), std::vector<std::int32_t>(176, leftOf(-8000)));
}

TEST(MixPendingNote, PlainRoutineTakesOverEvenOnASilentChannel) {
    CountingMixer mixer;
    const TestSample newNote = constantSample(500, 3000);
    mixer.pendingChannels[0] = voice(newNote, MIX_LOOP_NONE, 0, 500, 0);
    mixer.mixChannels[0].flags = MIX_PENDING;
    mixer.mixChannels[0].volume = 255;
    mixer.mixChannels[0].step = 0x10000;

    const auto left = mixLeft(mixer, 0);
    EXPECT_EQ(left, std::vector<std::int32_t>(176, leftOf(3000)));
}

// Records that point outside their sample are switched off, never read.
TEST_P(EveryRoutine, RecordsOutsideTheirSampleAreSwitchedOff) {
    struct Case {
        const char* name;
        std::function<void(MixChannel&)> spoil;
    };
    const Case cases[] = {
        {"loop end past the sample", [](MixChannel& c) { c.loopEnd = c.sampleLength + 100; }},
        {"empty loop", [](MixChannel& c) { c.loopStart = c.loopEnd; }},
        {"negative loop start", [](MixChannel& c) { c.loopStart = -5; }},
        {"position past the loop end", [](MixChannel& c) { c.position = c.loopEnd + 1000; }},
        {"backward position past the sample end",
         [](MixChannel& c) {
             c.loopEnd = 32;
             c.flags |= MIX_BACKWARD;
             c.position = c.sampleLength + 1;
         }},
        {"negative position", [](MixChannel& c) { c.position = -1; }},
        {"negative step", [](MixChannel& c) { c.step = -0x10000; }},
        {"fraction out of range", [](MixChannel& c) { c.fraction = 0x10000; }},
        {"no sample data", [](MixChannel& c) { c.sampleData = nullptr; }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CountingMixer mixer;
        const TestSample sample = rampSample(64);
        MixChannel& c = mixer.mixChannels[0];
        c = voice(sample, MIX_LOOP_FORWARD, 0, 64, 0);
        tc.spoil(c);
        EXPECT_EQ(mixLeft(mixer, GetParam()), std::vector<std::int32_t>(176, 0));
        EXPECT_FALSE(c.flags & MIX_ACTIVE);
    }
}

TEST_P(EveryRoutine, PositionsAtTheBoundaryAndExtremeStepsStayInsideTheSample) {
    // Just past the loop end (half a frame into the guard frame): one frame there, then the loop goes on.
    {
        CountingMixer mixer;
        const TestSample sample = rampSample(300);
        MixChannel& c = mixer.mixChannels[0];
        c = voice(sample, MIX_LOOP_FORWARD, 100, 300, 300);
        c.fraction = 0x8000;
        const auto left = mixLeft(mixer, GetParam());
        EXPECT_TRUE(c.flags & MIX_ACTIVE);
        // After one frame the position is 301.5, which wraps to 101.5; from there the loop plays on.
        const bool interpolated = GetParam() >= 2;
        for (std::size_t k = 1; k < left.size(); ++k) {
            const std::int32_t s0 = sample.at(static_cast<std::int64_t>(k) + 100);
            ASSERT_EQ(left[k], leftOf(interpolated ? s0 + 8 : s0)) << "frame " << k;
        }
    }
    // The largest step over a long loop: the boundary arithmetic must not overflow.
    {
        CountingMixer mixer;
        const TestSample sample = constantSample(300000, 1000);
        MixChannel& c = mixer.mixChannels[0];
        c = voice(sample, MIX_LOOP_FORWARD, 0, 300000, 0, 0x7FFFFFFF);
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(mixLeft(mixer, GetParam()), std::vector<std::int32_t>(176, leftOf(1000)));
        }
        EXPECT_TRUE(c.flags & MIX_ACTIVE);
    }
    // A stale inverseStep (left from half the step) must not stretch the last segment past the sample end.
    {
        CountingMixer mixer;
        const TestSample sample = rampSample(200);
        MixChannel& c = mixer.mixChannels[0];
        c = voice(sample, MIX_LOOP_NONE, 0, 200, 0, 0x20000);
        c.inverseStep = inverseStepFor(0x10000);
        const auto left = mixLeft(mixer, GetParam());
        for (std::size_t k = 100; k < left.size(); ++k) ASSERT_EQ(left[k], 0) << "frame " << k;
        EXPECT_FALSE(c.flags & MIX_ACTIVE);
    }
}

} // namespace
} // namespace tarnwick

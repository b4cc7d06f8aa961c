// Periods, frequencies, mixer steps, envelopes, fadeout and panning of the tracker player.
#include "PlayerHarness.h"

#include "core/PatternCell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::test {
namespace {

// Expected conversions for one note and finetune, in either linear or Amiga period mode.
struct PitchCase {
    std::string name;
    bool linear;
    int note;
    int finetune;
    int period;
    int frequency;
};

class Pitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(Pitch, PeriodAndFrequency) {
    const PitchCase& tc = GetParam();
    SongBuilder b(1, 1);
    // Linear cases keep the builder's default table; amiga() switches to Amiga periods.
    if (!tc.linear) {
        b.amiga();
    }
    // An empty one-row pattern is enough, because only the player's conversions are checked and no
    // ticks run.
    const int p = b.addPattern(1);
    b.orders({p});
    Harness h(b.build());
    EXPECT_EQ(h.player.periodFor(tc.note, 0, tc.finetune), tc.period);
    EXPECT_EQ(h.player.frequencyFor(tc.period), tc.frequency);
}

// Linear periods fall 64 per semitone from 4608 at note 49, so 12 semitones up give 4608 - 768 =
// 3840, and the frequency doubles per octave. Finetune counts at half weight and is truncated: 64
// gives 32 and -1 gives 0. Note -20 is clamped to period 7680. Amiga mode gives 1712 at note 49,
// and a lower finetune raises the period.
INSTANTIATE_TEST_SUITE_P(Tracker, Pitch,
                         ::testing::Values(PitchCase{"LinearC4", true, 49, 0, 4608, 8363},
                                           PitchCase{"LinearC5", true, 61, 0, 3840, 16726},
                                           // Half of -1 truncates to 0.
                                           PitchCase{"LinearFinetuneMinusOne", true, 49, -1, 4608, 8363},
                                           PitchCase{"LinearFinetunePlus64", true, 49, 64, 4576, 8608},
                                           PitchCase{"LinearLowestClamped", true, -20, 0, 7680, 522},
                                           PitchCase{"AmigaC4", false, 49, 0, 1712, 8362},
                                           PitchCase{"AmigaB9", false, 120, 0, 28, 511323},
                                           PitchCase{"AmigaFinetuneDown", false, 49, -128, 1821, 7862}),
                         [](const auto& info) { return info.param.name; });

TEST(TrackerPitch, TriggeredNoteGetsItsStepAndReciprocal) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 255);
    const int p = b.addPattern(1);
    b.cell(p, 0, 0, 49, ins).orders({p});
    Harness h(b.build());
    h.player.runTicks(1);
    // This is note 49's mixer step at the harness's output rate; its reciprocal is precomputed as
    // 0xFFFFFFFF divided by the step.
    EXPECT_EQ(h.mix().step, 12427);
    EXPECT_EQ(h.mix().inverseStep, 0xFFFFFFFFu / 12427u);
    // Full volume, no envelope, full channel and global volume: 510 scaled twice by 255/256.
    EXPECT_EQ(h.mix().volume, ((510 * 255) >> 8) * 255 >> 8);
    // With no panning set and no panning envelope, the mixer hears the centre, 128.
    EXPECT_EQ(h.mix().panning, 128);
}

// Speed 1 makes each tick a row. Sustain sits at point 1 (position 2, value 128), and every tick
// after key off takes the fadeout of 4096 off a 65536 scale.
TEST(TrackerPitch, VolumeEnvelopeHoldsAtSustainUntilKeyOffThenFades) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int ins = b.addSample(1000, 255);
    b.sample(ins).volumeEnvelope =
        b.addVolumeEnvelope({{0, 256}, {2, 128}, {4, 128}, {6, 0}}, ENV_ENABLED | ENV_SUSTAIN, 1);
    b.sample(ins).fadeout = 4096;
    const int p = b.addPattern(32);
    b.cell(p, 0, 0, 49, ins).cell(p, 10, 0, NoteKeyOff, 0).orders({p});
    Harness h(b.build());
    // Ten ticks reach position 2 early, and the envelope then holds there while the key is down.
    h.player.runTicks(10);
    EXPECT_EQ(h.ch().volumeEnv.currentPoint, 1);
    EXPECT_EQ(TrackerPlayer::envelopeValue(h.ch().volumeEnv, 256, 256), 128);
    // Fadeout has not begun while the key is held.
    EXPECT_EQ(h.ch().fadeoutVolume, 65536);
    h.player.runTicks(3);
    EXPECT_EQ(h.ch().keyOn, 0);
    // Rows 10, 11 and 12 each take 4096 off the fade.
    EXPECT_EQ(h.ch().fadeoutVolume, 65536 - 3 * 4096);
    // Key off with an envelope leaves the channel volume alone; the envelope and the fade act on
    // the mixed volume.
    EXPECT_EQ(h.ch().volume, 255);
    h.player.runTicks(10);
    // Past the last point the envelope holds its value.
    EXPECT_EQ(TrackerPlayer::envelopeValue(h.ch().volumeEnv, 256, 256), 0);
    EXPECT_EQ(h.mix().volume, 0);
}

// The envelope loops between point 1 (position 4) and point 2 (position 8); row 20 releases the
// key, and 40 single-tick rows are sampled.
TEST(TrackerPitch, EnvelopeLoopRepeatsWhileHeldOnlyWhenAsked) {
    for (const bool whileHeld : {false, true}) {
        SongBuilder b(1, 1);
        b.speed(1);
        const int ins = b.addSample(1000, 255);
        const std::uint8_t flags = ENV_ENABLED | ENV_LOOP | (whileHeld ? ENV_LOOP_WHILE_HELD : 0);
        b.sample(ins).volumeEnvelope =
            b.addVolumeEnvelope({{0, 0}, {4, 256}, {8, 0}, {12, 64}}, flags, 0, 1, 2);
        const int p = b.addPattern(64);
        b.cell(p, 0, 0, 49, ins).cell(p, 20, 0, NoteKeyOff, 0).orders({p});
        Harness h(b.build());
        std::vector<int> values;
        for (int tick = 0; tick < 40; ++tick) {
            h.player.runTicks(1);
            values.push_back(TrackerPlayer::envelopeValue(h.ch().volumeEnv, 256, 256));
        }
        // Positions 4..8 repeat: the value returns to 256 every 4 ticks while looping.
        EXPECT_EQ(values[7], 256) << whileHeld;
        EXPECT_EQ(values[11], 256) << whileHeld;
        EXPECT_EQ(values[15], 256) << whileHeld;
        // After key off a loop-while-held envelope runs on to its end (64); a plain loop keeps looping.
        EXPECT_EQ(values[39] == 64, whileHeld) << whileHeld;
    }
}

// Without a volume envelope, key off drops the volume to 0 at once, and the fadeout setting never
// touches fadeoutVolume.
TEST(TrackerPitch, KeyOffWithoutVolumeEnvelopeIgnoresFadeout) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 255);
    b.sample(ins).fadeout = 4096;
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins).cell(p, 1, 0, NoteKeyOff, 0).orders({p});
    Harness h(b.build());
    h.player.runTicks(12);
    EXPECT_EQ(h.ch().volume, 0);
    EXPECT_EQ(h.ch().fadeoutVolume, 65536);
}

// The envelope value swings the panning around its base, scaled by the distance to the nearer
// edge. Base 128 reaches 255, base 192 is 63 from the edge and also reaches 255, base 64 with
// value 0 reaches 0, base 0 cannot move, and value 128 leaves the base as it is.
TEST(TrackerPitch, PanningEnvelopeSwingShrinksTowardsTheEdges) {
    struct Case {
        int panning;
        int envelopeValue;
        int heard;
    };
    for (const Case tc :
         {Case{0, 255, 0}, Case{128, 255, 255}, Case{64, 0, 0}, Case{192, 255, 255}, Case{128, 128, 128}}) {
        SongBuilder b(1, 1);
        const int ins = b.addSample(1000, 255);
        b.sample(ins).panningEnvelope = b.addPanningEnvelope({{0, tc.envelopeValue}, {10, tc.envelopeValue}});
        const int p = b.addPattern(2);
        b.cell(p, 0, 0, 49, ins, {{SetPanning, static_cast<std::uint8_t>(tc.panning)}}).orders({p});
        Harness h(b.build());
        // One tick is enough, because the cell's SetPanning and the envelope's first point both
        // act on tick 0.
        h.player.runTicks(1);
        EXPECT_EQ(h.mix().panning, tc.heard) << tc.panning << " " << tc.envelopeValue;
    }
}

// The sweep grows the auto-vibrato over 4 ticks, so the pitch offset rises from 0 to its full size
// and then stays there.
TEST(TrackerPitch, AutoVibratoSweepsIn) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int ins = b.addSample(1000, 255);
    SampleRecord& s = b.sample(ins);
    s.vibratoType = 1; // square: always 255
    s.vibratoDepth = 64;
    s.vibratoRate = 4;
    s.vibratoSweep = 4;
    const int p = b.addPattern(16);
    b.cell(p, 0, 0, 49, ins).orders({p});
    Harness h(b.build());
    std::vector<int> steps;
    for (int tick = 0; tick < 6; ++tick) {
        h.player.runTicks(1);
        steps.push_back(h.mix().step);
    }
    // a = (64 x 255) >> 9 = 31, scaled by sweepCount / 4 (0, 1, 2, 3, 4, 4).
    const std::vector<int> deltas = {0, 7, 15, 23, 31, 31};
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        // Tick 0 shows no offset because the sweep count starts at 0; the scaling truncates, so 31
        // / 4 gives 7 rather than 7.75.
        EXPECT_EQ(steps[i], h.stepFor(4608 + deltas[i])) << i;
    }
}

// Over 60 ticks the envelope value must stay within 0..256, and its next point must never pass
// index 3, the point count, despite loop and sustain indices of 200 and 255 and a point that goes
// back in position.
TEST(TrackerPitch, BrokenEnvelopeIndicesAreIgnored) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int ins = b.addSample(1000, 255);
    // Loop and sustain points past the last point, and a non-monotonic point.
    b.sample(ins).volumeEnvelope = b.addVolumeEnvelope({{0, 256}, {8, 64}, {3, 9999}},
                                                       ENV_ENABLED | ENV_LOOP | ENV_SUSTAIN, 200, 255, 255);
    const int p = b.addPattern(64);
    b.cell(p, 0, 0, 49, ins).orders({p});
    Harness h(b.build());
    for (int tick = 0; tick < 60; ++tick) {
        h.player.runTicks(1);
        const int v = TrackerPlayer::envelopeValue(h.ch().volumeEnv, 256, 256);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 256);
        ASSERT_LE(h.ch().volumeEnv.nextPoint, 3);
    }
}

} // namespace
} // namespace tarnwick::test

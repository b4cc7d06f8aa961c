// Tick-by-tick checks of the tracker player's effects.
#include "PlayerHarness.h"

#include "core/PatternCell.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tarnwick::test {
namespace {

// One row of volume behaviour: the song flags, the sample's default volume, the single effect
// placed beside note 49 on row 0, and the channel volume expected after each tick of that row.
struct VolumeCase {
    std::string name;
    std::uint16_t songFlags;
    std::uint8_t startVolume;
    // For VolSlide, VolSlideCombo and FineVolSlideUp each operand unit moves the volume by 4: 0x21
    // has both nibbles set and adds 8 on each later tick (100, 108 ... 140), and 0x03 takes 12 per
    // later tick, stopping at 0 (20, 8, 0).
    Fx effect;
    // Entry i is read after i + 1 single-tick steps, so entry 0 shows what tick 0, the row start,
    // already did; six entries cover the whole row at the default speed of 6.
    std::array<int, 6> volumeAfterTick;
};

// Runs each VolumeCase as its own test, named by its name field through the generator at the end
// of the instantiation.
class VolumePerTick : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumePerTick, FollowsTheEffectOverOneRow) {
    const VolumeCase& tc = GetParam();
    SongBuilder b(1, 1);
    b.songFlags(tc.songFlags);
    const int ins = b.addSample(1000, tc.startVolume);
    const int p = b.addPattern(2);
    // Row 0's first cell holds note 49, the new sample's instrument number and the case's effect;
    // the order list plays only this pattern.
    b.cell(p, 0, 0, 49, ins, {tc.effect}).orders({p});
    Harness h(b.build());
    for (int tick = 0; tick < 6; ++tick) {
        // Stepping one tick at a time tells a row-start effect (tick 0) apart from the per-tick
        // effects on ticks 1 to 5.
        h.player.runTicks(1);
        EXPECT_EQ(h.ch().volume, tc.volumeAfterTick[tick]) << "tick " << tick;
    }
}

// Worked cases: combo 0x0F takes 60 per later tick (255, 195 ... 15, then 0), while 0x3F adds 12
// once at tick 0; with FastVolumeSlides, 0x02 slides on tick 0 as well. MultiRetrig 0x63 acts on
// tick 3 and cuts 120 to 80, and 0xF2 doubles 200 at tick 2, clamped at 255. NoteCut 0 cuts on
// tick 0 unless IgnoreNoteCutZero is set; KeyOffAtTick 3 with no envelope silences on tick 3.
// VolSlideUpCombo 0x05 adds an unscaled 5 per later tick, and VolSlideDownCombo 0xF3 takes 12
// once.
INSTANTIATE_TEST_SUITE_P(
    Effects, VolumePerTick,
    ::testing::Values(
        // Both nibbles set: the upward one wins.
        VolumeCase{"VolSlideUpWins", 0, 100, {VolSlide, 0x21}, {100, 108, 116, 124, 132, 140}},
        VolumeCase{"VolSlideDownStopsAtZero", 0, 20, {VolSlide, 0x03}, {20, 8, 0, 0, 0, 0}},
        VolumeCase{"ComboSlideDownEveryLaterTick", 0, 255, {VolSlideCombo, 0x0F}, {255, 195, 135, 75, 15, 0}},
        VolumeCase{
            "ComboFineUpOnceAtRowStart", 0, 100, {VolSlideCombo, 0x3F}, {112, 112, 112, 112, 112, 112}},
        VolumeCase{"ComboSlidesOnTickZeroWhenFast",
                   FastVolumeSlides,
                   100,
                   {VolSlideCombo, 0x02},
                   {92, 84, 76, 68, 60, 52}},
        VolumeCase{
            "MultiRetrigTwoThirdsAtTickThree", 0, 120, {MultiRetrig, 0x63}, {120, 120, 120, 80, 80, 80}},
        VolumeCase{"MultiRetrigDoubleClamped", 0, 200, {MultiRetrig, 0xF2}, {200, 200, 255, 255, 255, 255}},
        VolumeCase{"NoteCutZeroCutsAtOnce", 0, 120, {NoteCut, 0x00}, {0, 0, 0, 0, 0, 0}},
        VolumeCase{"NoteCutZeroIgnoredWithFlag",
                   IgnoreNoteCutZero,
                   120,
                   {NoteCut, 0x00},
                   {120, 120, 120, 120, 120, 120}},
        VolumeCase{"NoteCutAtTickTwo", 0, 120, {NoteCut, 0x02}, {120, 120, 0, 0, 0, 0}},
        VolumeCase{"KeyOffAtTickWithoutEnvelope", 0, 120, {KeyOffAtTick, 0x03}, {120, 120, 120, 0, 0, 0}},
        VolumeCase{
            "FineSlideUpOnlyAtRowStart", 0, 100, {FineVolSlideUp, 0x02}, {108, 108, 108, 108, 108, 108}},
        VolumeCase{
            "ComboUpBelowE0EveryLaterTick", 0, 100, {VolSlideUpCombo, 0x05}, {100, 105, 110, 115, 120, 125}},
        VolumeCase{"ComboDownFineAtRowStart", 0, 100, {VolSlideDownCombo, 0xF3}, {88, 88, 88, 88, 88, 88}}),
    [](const auto& info) { return info.param.name; });

// MultiRetrig 0x63 restarts the sample on tick 3, and the restart shows up as a pending mixer
// channel that begins at sample position 0.
TEST(TrackerEffects, MultiRetrigRestartsTheSampleOnItsInterval) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 120);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins, {{MultiRetrig, 0x63}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(3);
    // The first trigger went straight into the silent channel; nothing waits yet.
    EXPECT_EQ(h.mix().flags & MIX_PENDING, 0);
    // Tick 3 matches the retrigger interval in the low nibble, so a restart from position 0 now
    // waits in pendingChannels.
    h.player.runTicks(1);
    EXPECT_NE(h.mix().flags & MIX_PENDING, 0);
    EXPECT_EQ(h.player.pendingChannels[0].position, 0);
}

// Row 0 starts note 49 at period 4608, row 1 only stores the glide speed, and row 2 glides towards
// note 50 (period 4544, 64 units lower) while sliding the volume.
TEST(TrackerEffects, TonePortaVolSlideSlidesOnAllTicksButGlidesOnLaterOnes) {
    SongBuilder b(1, 1);
    b.songFlags(FastVolumeSlides);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(3);
    // Row 1 only stores the glide speed (4, so 16 period units per later tick).
    b.cell(p, 0, 0, 49, ins)
        .cell(p, 1, 0, 0, 0, {{TonePorta, 0x04}})
        .cell(p, 2, 0, 50, 0, {{TonePortaVolSlide, 0x02}})
        .orders({p});
    Harness h(b.build());
    // Twelve ticks finish rows 0 and 1 at speed 6, so the next tick starts row 2.
    h.player.runTicks(12);
    ASSERT_EQ(h.ch().period, 4608);
    std::vector<int> periods;
    std::vector<int> volumes;
    for (int tick = 0; tick < 6; ++tick) {
        h.player.runTicks(1);
        periods.push_back(h.ch().period);
        volumes.push_back(h.ch().volume);
    }
    // FastVolumeSlides makes the slide act on tick 0 too: 100 - 8 = 92, then 8 more on each tick.
    EXPECT_EQ(volumes, (std::vector<int>{92, 84, 76, 68, 60, 52}));
    // The glide waits out tick 0, then moves 16 per later tick from the stored speed 4 and stops
    // on the target 4544 at tick 4.
    EXPECT_EQ(periods, (std::vector<int>{4608, 4592, 4576, 4560, 4544, 4544}));
}

// TonePorta 0x05 moves 20 period units per later tick: 4588, 4568, 4548; the next step would pass
// 4544, so it lands on the target and stays there.
TEST(TrackerEffects, TonePortamentoGlidesOnLaterTicksAndStopsOnTheTarget) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins).cell(p, 1, 0, 50, 0, {{TonePorta, 0x05}}).orders({p});
    Harness h(b.build());
    // Six ticks play row 0 at speed 6, so the loop below sees row 1 from its tick 0.
    h.player.runTicks(6);
    std::vector<int> periods;
    for (int tick = 0; tick < 6; ++tick) {
        h.player.runTicks(1);
        periods.push_back(h.ch().period);
    }
    EXPECT_EQ(periods, (std::vector<int>{4608, 4588, 4568, 4548, 4544, 4544}));
    // Reaching the target period leaves the channel's note field at 49.
    EXPECT_EQ(h.ch().note, 49);
}

// TonePortaVolSlide and VolSlide share one remembered operand per effect column: column 0 reuses
// 0x20 on row 1, while column 1's first VolSlide 0x00 finds nothing stored.
TEST(TrackerEffects, VolumeSlideMemoryIsSharedWithinAColumnOnly) {
    SongBuilder b(1, 2);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(3);
    b.cell(p, 0, 0, 49, ins, {{TonePortaVolSlide, 0x20}})
        .cell(p, 1, 0, 0, 0, {{VolSlide, 0x00}})
        .cell(p, 2, 0, 0, 0, {{EffectNone, 0}, {VolSlide, 0x00}})
        .orders({p});
    Harness h(b.build());
    h.player.runTicks(6);
    // 0x20 adds 8 on each of the five later ticks: 100 + 40.
    EXPECT_EQ(h.ch().volume, 140);
    h.player.runTicks(6);
    // VolSlide 0x00 reuses the 0x20 stored by the other code, adding another 40.
    EXPECT_EQ(h.ch().volume, 180);
    // Column 1 has no memory of its own yet.
    h.player.runTicks(6);
    EXPECT_EQ(h.ch().volume, 180);
}

// A zero operand reuses the memory of its code's group, which other codes of the group fill too.
struct MemoryCase {
    std::string name;
    Fx first;  // row 0, with the note
    Fx second; // row 1, operand 0
    // Picks which value the case checks; each helper below reads one of them.
    int (*measure)(const Harness&);
    // The expected value once both rows have run, which takes 12 ticks at speed 6.
    int afterSecondRow;
};

int periodOf(const Harness& h) {
    return h.ch().period;
}
int volumeOf(const Harness& h) {
    return h.ch().volume;
}
int globalVolumeOf(const Harness& h) {
    return h.player.currentGlobalVolume();
}
int panningOf(const Harness& h) {
    return h.ch().panning;
}

class EffectMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(EffectMemory, ZeroOperandReusesItsGroup) {
    const MemoryCase& tc = GetParam();
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins, {tc.first}).cell(p, 1, 0, 0, 0, {tc.second}).orders({p});
    Harness h(b.build());
    // Worked cases: PortaUp 0x02 lowers the period 8 per later tick, 40 per row, and PortaUpCombo
    // 0 repeats it; FinePortaUp 0 finds no fine memory, so only the first 40 remains. Fine and
    // extra-fine pairs undo each other through the shared operand. FineVolSlideUp 2 adds 8, then
    // the unscaled down reuse takes 2, giving 106. GlobalVolSlide 0x01 takes 4 on each of ten
    // later ticks, and PanningSlide 0x20 adds 2 per later tick.
    h.player.runTicks(12);
    EXPECT_EQ(tc.measure(h), tc.afterSecondRow);
}

// Note 49 starts at period 4608, volume 100, global volume 255 and panning 128; speed 6 gives five later
// ticks.
INSTANTIATE_TEST_SUITE_P(
    Effects, EffectMemory,
    ::testing::Values(
        MemoryCase{"PitchSlideSharedWithCombo", {PortaUp, 0x02}, {PortaUpCombo, 0}, periodOf, 4608 - 40 - 40},
        MemoryCase{"PitchSlideNotSharedWithFine", {PortaUp, 0x02}, {FinePortaUp, 0}, periodOf, 4608 - 40},
        MemoryCase{"FinePitchUpThenDown", {FinePortaUp, 0x03}, {FinePortaDown, 0}, periodOf, 4608},
        MemoryCase{"ExtraFineDownThenUp", {ExtraFinePortaDown, 0x05}, {ExtraFinePortaUp, 0}, periodOf, 4608},
        MemoryCase{"FineVolumeScaledThenUnscaled",
                   {FineVolSlideUp, 0x02},
                   {FineVolSlideDownUnscaled, 0},
                   volumeOf,
                   100 + 8 - 2},
        MemoryCase{
            "VolumeSlideComboDownThenUp", {VolSlideDownCombo, 0x03}, {VolSlideUpCombo, 0}, volumeOf, 100},
        MemoryCase{
            "GlobalVolumeSlide", {GlobalVolSlide, 0x01}, {GlobalVolSlide, 0}, globalVolumeOf, 255 - 40},
        MemoryCase{"PanningSlide", {PanningSlide, 0x20}, {PanningSlide, 0}, panningOf, 128 + 20}),
    [](const auto& info) { return info.param.name; });

struct VibratoCase {
    std::string name;
    std::uint8_t code;
    int delta; // at the sine peak, depth 15
};

class VibratoDepth : public ::testing::TestWithParam<VibratoCase> {};

// Operand 0x8F means speed 8 and depth 15; tick 0 leaves the pitch alone and three later ticks
// reach the sine peak.
TEST_P(VibratoDepth, ReachesTheSinePeakOnTheThirdLaterTick) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    // Speed 8: positions 0, 8, 16 on ticks 1, 2, 3; entry 16 is the peak 255.
    b.cell(p, 0, 0, 49, ins, {{GetParam().code, 0x8F}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(1);
    // On tick 0 the mixer hears the plain period of note 49.
    EXPECT_EQ(h.mix().step, h.stepFor(4608));
    h.player.runTicks(3);
    // The mixer step follows the modulated period while the channel's own period stays 4608, so
    // vibrato bends only what is heard; FineVibrato's 29 is a quarter of Vibrato's 116 at the same
    // depth.
    EXPECT_EQ(h.mix().step, h.stepFor(4608 + GetParam().delta));
    EXPECT_EQ(h.ch().period, 4608);
}

INSTANTIATE_TEST_SUITE_P(Effects, VibratoDepth,
                         ::testing::Values(VibratoCase{"Vibrato", Vibrato, 116},
                                           VibratoCase{"FineVibrato", FineVibrato, 29}),
                         [](const auto& info) { return info.param.name; });

TEST(TrackerEffects, TremoloSwingsTheHeardVolumeOnly) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins, {{Tremolo, 0x8F}}).orders({p});
    Harness h(b.build());
    // Four ticks are tick 0 plus three later ticks, the same peak position as in the vibrato test.
    h.player.runTicks(4);
    // Peak: (255 x 15) >> 4 = 239, rounded down to 236; 100 + 236 clamps to 255.
    EXPECT_EQ(h.mix().volume, ((((255 * 256) >> 7) * 65536 >> 16) * 255 >> 8) * 255 >> 8);
    // Tremolo leaves the channel's stored volume at 100 and changes only the mixer volume.
    EXPECT_EQ(h.ch().volume, 100);
}

// One arpeggio code with its operand, and the note heard on each tick of one cycle.
struct NoteCycleCase {
    std::string name;
    std::uint8_t code;
    std::uint8_t operand;
    std::vector<int> notes;
};

class NoteCycle : public ::testing::TestWithParam<NoteCycleCase> {};

TEST_P(NoteCycle, PlaysTheNotesInTurn) {
    const NoteCycleCase& tc = GetParam();
    SongBuilder b(1, 1);
    // Speed equals the cycle length, so the row's ticks cover the cycle exactly once.
    b.speed(static_cast<int>(tc.notes.size()));
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins, {{tc.code, tc.operand}}).orders({p});
    Harness h(b.build());
    for (std::size_t tick = 0; tick < tc.notes.size(); ++tick) {
        h.player.runTicks(1);
        // periodFor(note, 0, 0) gives the reference period of each expected note, and stepFor
        // turns it into a mixer step.
        EXPECT_EQ(h.mix().step, h.stepFor(h.player.periodFor(tc.notes[tick], 0, 0))) << "tick " << tick;
    }
}

// Operand nibbles are semitone offsets from note 49: 0x47 gives 49, 53, 56, and with 0x35 the
// three-note forms use 46 (49 - 3), 49 and 54 (49 + 5), each in its own order.
INSTANTIATE_TEST_SUITE_P(
    Effects, NoteCycle,
    ::testing::Values(NoteCycleCase{"Arpeggio", Arpeggio, 0x47, {49, 53, 56}},
                      NoteCycleCase{"LowMidHigh", ArpeggioLowMidHigh, 0x35, {46, 49, 54}},
                      NoteCycleCase{"MidHighMidLow", ArpeggioMidHighMidLow, 0x35, {49, 54, 49, 46}},
                      NoteCycleCase{"HighHighMid", ArpeggioHighHighMid, 0x35, {54, 54, 49}}),
    [](const auto& info) { return info.param.name; });

// Row 0 slides up 16 (PortaUp 0x04 on the one later tick at speed 2); row 1's Arpeggio 0x40 plays
// 4 semitones up on its later tick.
TEST(TrackerEffects, ArpeggioKeepsAnEarlierSlideUnlessAbsolute) {
    for (const bool absolute : {false, true}) {
        SongBuilder b(1, 1);
        b.speed(2).songFlags(absolute ? AbsoluteArpeggio : 0);
        const int ins = b.addSample(1000, 100);
        const int p = b.addPattern(2);
        b.cell(p, 0, 0, 49, ins, {{PortaUp, 0x04}}).cell(p, 1, 0, 0, 0, {{Arpeggio, 0x40}}).orders({p});
        Harness h(b.build());
        // Two ticks end row 0: 4608 - 16 = 4592.
        h.player.runTicks(2);
        ASSERT_EQ(h.ch().period, 4592);
        // Two more ticks reach row 1's later tick, where the arpeggio offset applies.
        h.player.runTicks(2);
        const int arpeggioPeriod = h.player.periodFor(53, 0, 0);
        if (absolute) {
            // With AbsoluteArpeggio the channel period is replaced by note 53's period, and the
            // earlier slide is lost.
            EXPECT_EQ(h.ch().period, arpeggioPeriod);
            EXPECT_EQ(h.mix().step, h.stepFor(arpeggioPeriod));
        } else {
            // Otherwise the period keeps its slide, and the heard step is note 53's period minus
            // the 16 already slid.
            EXPECT_EQ(h.ch().period, 4592);
            EXPECT_EQ(h.mix().step, h.stepFor(arpeggioPeriod - 16));
        }
    }
}

TEST(TrackerEffects, PitchSlidesRespectTheirLimits) {
    SongBuilder b(1, 2);
    b.amiga();
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    // Note 100 in Amiga mode has period 90; sliding up stops at 50.
    b.cell(p, 0, 0, 100, ins, {{PortaUp, 0xFF}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(6);
    EXPECT_EQ(h.ch().period, 50);
}

TEST(TrackerEffects, GlobalAndPanningSlides) {
    SongBuilder b(1, 2);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(2);
    // GlobalVolSlide 0x0F takes 60 per later tick, so five later ticks push 255 below zero and it
    // stops at 0; PanningSlide 0x30 adds 3 per later tick.
    b.cell(p, 0, 0, 49, ins, {{GlobalVolSlide, 0x0F}, {PanningSlide, 0x30}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(6);
    EXPECT_EQ(h.player.currentGlobalVolume(), 0);
    EXPECT_EQ(h.ch().panning, 128 + 5 * 3);
}

} // namespace
} // namespace tarnwick::test

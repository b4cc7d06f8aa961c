// Song position, row timing, song end, instrument-number rules and sample triggering of the tracker player.
#include "PlayerHarness.h"

#include "core/FormatRegistry.h"
#include "core/PatternCell.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {
namespace {

// (order, row) at the start of each of the next `rows` rows, for a song at speed 1.
std::vector<std::pair<int, int>> walk(Harness& h, int rows) {
    // Each position is recorded before its tick, so each pair names the row about to play; at
    // speed 1 one tick covers one row.
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < rows; ++i) {
        seen.emplace_back(h.player.getOrder(), h.player.getRow());
        h.player.runTicks(1);
    }
    return seen;
}

TEST(TrackerSequencing, TickClockCarriesOnceEveryFiveBlocksAtBpm125) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int p = b.addPattern(64);
    b.orders({p});
    Harness h(b.build());
    // The first block plays row 0 at once; floor(125 x 2^32 / 625) is just below 2^32 / 5, and the slack
    // the first tick leaves covers that, so the clock carries with every fifth block after it (6, 11...).
    h.player.advanceBlocksWithoutMixing(1);
    // After one block, row 0 has played and row 1 is next.
    EXPECT_EQ(h.player.getRow(), 1);
    h.player.advanceBlocksWithoutMixing(4);
    EXPECT_EQ(h.player.getRow(), 1);
    h.player.advanceBlocksWithoutMixing(1);
    EXPECT_EQ(h.player.getRow(), 2);
    // The blocks add up to 1 + 4 + 1 + 245 = 251. After the first block, one carry per five blocks
    // gives 250 / 5 = 50 more rows, which makes row 51.
    h.player.advanceBlocksWithoutMixing(245);
    EXPECT_EQ(h.player.getRow(), 51);
    EXPECT_EQ(h.player.getBlockCount(), 251u);
}

TEST(TrackerSequencing, PatternDelayStretchesTheRowWithoutRepeatingRowEffects) {
    SongBuilder b(1, 3);
    b.speed(3);
    const int ins = b.addSample(1000, 100);
    const int p = b.addPattern(4);
    // PatternDelay 2 plays row 0 three times over at speed 3, nine ticks in all. The fine slide
    // acts once at the row start, and VolSlide 0x10 adds 4 on each later tick.
    b.cell(p, 0, 0, 49, ins, {{PatternDelay, 2}, {FineVolSlideUp, 1}, {VolSlide, 0x10}}).orders({p});
    Harness h(b.build());
    // Eight of the nine ticks have run, so row 0 is still playing.
    h.player.runTicks(8);
    EXPECT_EQ(h.player.getRow(), 0);
    h.player.runTicks(1);
    EXPECT_EQ(h.player.getRow(), 1);
    // +4 once at row start, +4 on each of the 8 later ticks.
    EXPECT_EQ(h.ch().volume, 100 + 4 + 8 * 4);
}

// Pattern p1 has break 0x10 on row 2 of the last order: 16 rows of p0 plus rows 0 to 2 of p1 make
// 19 ticks.
TEST(TrackerSequencing, BreakOnTheLastOrder) {
    for (const bool repeat : {false, true}) {
        SongBuilder b(1, 1);
        b.speed(1);
        const int p0 = b.addPattern(16);
        const int p1 = b.addPattern(16);
        b.cell(p1, 2, 0, 0, 0, {{PatternBreak, 0x10}}).orders({p0, p1});
        Harness h(b.build(), repeat);
        h.player.runTicks(16 + 3);
        EXPECT_EQ(h.player.songEnded(), !repeat);
        if (repeat) {
            // Back to order 0, at the break row rather than the restart position.
            EXPECT_EQ(h.player.getOrder(), 0);
            EXPECT_EQ(h.player.getRow(), 10);
        }
    }
}

// PositionJump 3 in one cell of row 0 sets the order, and PatternBreak 0x20 in the other cell sets
// row 20; both take effect together.
TEST(TrackerSequencing, JumpAndBreakInOneRowCombine) {
    SongBuilder b(2, 1);
    b.speed(1);
    const int p = b.addPattern(32);
    b.cell(p, 0, 0, 0, 0, {{PositionJump, 3}})
        .cell(p, 0, 1, 0, 0, {{PatternBreak, 0x20}})
        .orders({p, p, p, p, p});
    Harness h(b.build());
    h.player.runTicks(1);
    EXPECT_EQ(h.player.getOrder(), 3);
    EXPECT_EQ(h.player.getRow(), 20);
}

// The break operand is read as two decimal digits even when the low one exceeds 9: 0x1A is 1 x 10
// + 10 = 20.
TEST(TrackerSequencing, BreakRowFromNonDecimalDigits) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int p = b.addPattern(32);
    b.cell(p, 0, 0, 0, 0, {{PatternBreak, 0x1A}}).orders({p, p});
    Harness h(b.build());
    h.player.runTicks(1);
    EXPECT_EQ(h.player.getRow(), 20);
}

// Rows 0 to 3 of order 0 and rows 0 and 1 of order 1 take six ticks, and the jump on row 1 goes
// back to order 0.
TEST(TrackerSequencing, BackwardJumpRepeatsWithRepeatAndEndsThePassWithout) {
    for (const bool repeat : {false, true}) {
        SongBuilder b(1, 1);
        b.speed(1);
        const int p0 = b.addPattern(4);
        const int p1 = b.addPattern(4);
        b.cell(p1, 1, 0, 0, 0, {{PositionJump, 0}}).orders({p0, p1});
        Harness h(b.build(), repeat);
        h.player.runTicks(6);
        EXPECT_EQ(h.player.songEnded(), !repeat);
        if (repeat) {
            EXPECT_EQ(h.player.getOrder(), 0);
            EXPECT_EQ(h.player.getRow(), 0);
        }
    }
}

// Jump 9 lies past the three orders. With repeat, play resumes at restart position 1: rows 0 and 1
// of order 0 and row 0 of order 1 take three ticks, leaving row 1 next.
TEST(TrackerSequencing, JumpPastTheListWrapsToTheRestartPositionWithRepeat) {
    for (const bool repeat : {false, true}) {
        SongBuilder b(1, 1);
        b.speed(1).restartPosition(1);
        const int p = b.addPattern(4);
        b.cell(p, 1, 0, 0, 0, {{PositionJump, 9}}).orders({p, p, p});
        Harness h(b.build(), repeat);
        h.player.runTicks(3);
        EXPECT_EQ(h.player.songEnded(), !repeat);
        if (repeat) {
            EXPECT_EQ(h.player.getOrder(), 1);
            EXPECT_EQ(h.player.getRow(), 1);
        }
    }
}

// Row 4 sets the loop start (count 0), and row 7 loops back twice (count 2), so rows 4 to 7 play
// three times; 18 rows cover the first order and reach the second.
TEST(TrackerSequencing, PatternLoopPlaysItsRowsThreeTimes) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int p = b.addPattern(10);
    b.cell(p, 4, 0, 0, 0, {{PatternLoop, 0}}).cell(p, 7, 0, 0, 0, {{PatternLoop, 2}}).orders({p, p});
    Harness h(b.build());
    std::vector<int> rows;
    for (const auto& [order, row] : walk(h, 18)) {
        rows.push_back(row);
    }
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 8, 9}));
    // By then the second order has begun, and the channel's loop start row reads 0.
    EXPECT_EQ(h.ch().loopStartRow, 0);
}

// Two loop columns in one cell: the last one acts, the other is passed over, so every pair ends. The loop
// starts at row 1; the pair sits on row 3 of an 8-row pattern.
TEST(TrackerSequencing, TwoLoopColumnsInOneCellEndForEveryPair) {
    // The counts include 0 (which only marks the row), 15 (the largest nibble) and small values.
    const int counts[] = {0, 1, 2, 3, 15};
    for (const int first : counts) {
        for (const int second : counts) {
            SCOPED_TRACE(std::to_string(first) + "," + std::to_string(second));
            SongBuilder b(1, 2);
            b.speed(1);
            const int p = b.addPattern(8);
            b.cell(p, 1, 0, 0, 0, {{PatternLoop, 0}})
                .cell(p, 3, 0, 0, 0,
                      {{PatternLoop, static_cast<std::uint8_t>(first)},
                       {PatternLoop, static_cast<std::uint8_t>(second)}})
                .orders({p});
            Harness h(b.build());
            int rows = 0;
            // Each repeat replays rows 1 to 3, so first 15 with second 2 ends after 8 + 6 = 14
            // rows. The 1000 cap turns a loop that never ends into a failed count rather than a
            // hang.
            while (!h.player.songEnded() && rows < 1000) {
                h.player.runTicks(1);
                ++rows;
            }
            // A count of 0 only marks row 3 as a loop start.
            EXPECT_EQ(rows, 8 + 3 * second);
        }
    }
}

// Three orders of the same 2-row pattern take six ticks at speed 1; restart position 1 is where a
// repeating song resumes.
TEST(TrackerSequencing, SongEndWithAndWithoutRepeat) {
    for (const bool repeat : {false, true}) {
        SongBuilder b(1, 1);
        b.speed(1).restartPosition(1);
        const int p = b.addPattern(2);
        b.orders({p, p, p});
        Harness h(b.build(), repeat);
        h.player.runTicks(6);
        EXPECT_EQ(h.player.songEnded(), !repeat);
        if (repeat) {
            EXPECT_EQ(h.player.getOrder(), 1);
            EXPECT_EQ(h.player.getRow(), 0);
        } else {
            // The clock is stopped: blocks no longer produce ticks.
            const int row = h.player.getRow();
            // Without repeat, a hundred more blocks leave the row where it was.
            h.player.advanceBlocksWithoutMixing(100);
            EXPECT_EQ(h.player.getRow(), row);
        }
    }
}

// The player is started on p1 alone, although the order list holds only p0. The break on row 1 is
// passed over, so after two ticks row 2 is next, and after four the 4-row pattern has ended the
// song.
TEST(TrackerSequencing, SinglePatternModeIgnoresBreaksAndEndsWithoutRepeat) {
    SongBuilder b(1, 1);
    b.speed(1);
    const int p0 = b.addPattern(4);
    const int p1 = b.addPattern(4);
    b.cell(p1, 1, 0, 0, 0, {{PatternBreak, 0}}).orders({p0});
    auto song = b.build();
    TrackerPlayer player(44100);
    ASSERT_EQ(player.start(song.get(), false, 0, 0, -1, false, p1), kOk);
    player.restart(0, 0, true);
    player.runTicks(2);
    EXPECT_EQ(player.getRow(), 2);
    player.runTicks(2);
    EXPECT_TRUE(player.songEnded());
}

// NoteDelay 2 starts the note on tick 2; a delay of 6 equals the default speed, so no tick of the
// row ever starts it.
TEST(TrackerSequencing, NoteDelay) {
    struct Case {
        int delay;
        int triggerTick; // -1: never
    };
    for (const Case tc : {Case{2, 2}, Case{6, -1}}) {
        SongBuilder b(1, 1);
        const int ins = b.addSample(1000, 100);
        const int p = b.addPattern(2);
        b.cell(p, 0, 0, 49, ins, {{NoteDelay, static_cast<std::uint8_t>(tc.delay)}}).orders({p});
        Harness h(b.build());
        for (int tick = 0; tick < 6; ++tick) {
            h.player.runTicks(1);
            const bool started = (h.mix().flags & MIX_ACTIVE) != 0;
            EXPECT_EQ(started, tc.triggerTick >= 0 && tick >= tc.triggerTick)
                << "delay " << tc.delay << " tick " << tick;
        }
    }
}

TEST(TrackerSequencing, SpeedAndBpmCommands) {
    struct Case {
        Fx fx;
        int speed;
        int bpm;
    };
    // SetSpeedOrBpm 0 changes nothing, so 6 and 125 remain; values up to 31 set the speed and 32
    // or more set the BPM. SetSpeed and SetBpm set their value directly, even 40 and 20, which the
    // shared code would read the other way.
    for (const Case tc :
         {Case{{SetSpeedOrBpm, 0}, 6, 125}, Case{{SetSpeedOrBpm, 31}, 31, 125},
          Case{{SetSpeedOrBpm, 32}, 6, 32}, Case{{SetSpeed, 40}, 40, 125}, Case{{SetBpm, 20}, 6, 20}}) {
        SongBuilder b(1, 1);
        const int p = b.addPattern(2);
        b.cell(p, 0, 0, 0, 0, {tc.fx}).orders({p});
        Harness h(b.build());
        h.player.runTicks(1);
        EXPECT_EQ(h.player.getSpeed(), tc.speed);
        EXPECT_EQ(h.player.getBpm(), tc.bpm);
    }
}

// Instrument numbers: (song flags, first cell, second cell) -> channel instrument, sample, volume, sounding.
struct InstrumentCase {
    std::string name;
    std::uint16_t songFlags;
    int note;
    int instrument;
    int expectInstrument;
    int expectSample;
    int expectVolume;
    bool expectSounding;
};

class InstrumentRules : public ::testing::TestWithParam<InstrumentCase> {};

// Row 0 plays instrument 1 with SetVolume 10, so a second-row volume of 200 or 90 shows that a
// sample's default volume was restored; instrument 9 does not exist.
TEST_P(InstrumentRules, SecondRowInstrumentNumber) {
    const InstrumentCase& tc = GetParam();
    SongBuilder b(1, 1);
    b.songFlags(tc.songFlags);
    const int first = b.addSample(1000, 200);
    const int second = b.addSample(1000, 90);
    // The cases refer to the second sample as instrument 2.
    ASSERT_EQ(second, 2);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, first, {{SetVolume, 10}}).cell(p, 1, 0, tc.note, tc.instrument).orders({p});
    Harness h(b.build());
    // Seven ticks cover all of row 0 at speed 6 and tick 0 of row 1.
    h.player.runTicks(7);
    EXPECT_EQ(h.ch().instrument, tc.expectInstrument);
    EXPECT_EQ(h.ch().sample, tc.expectSample);
    EXPECT_EQ(h.ch().volume, tc.expectVolume);
    EXPECT_EQ((h.mix().flags & MIX_ACTIVE) != 0, tc.expectSounding);
}

// Under ModInstrumentRules an unknown number silences the channel (volume 0, no sample) but leaves
// it marked active. Under plain rules an unknown number with a note stops the note and keeps
// volume 10. Mod and S3m rules switch samples on a bare instrument number, while plain rules keep
// the playing sample and its default volume 200.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstrumentRules,
    ::testing::Values(
        // An instrument number alone restores the defaults without restarting the sample.
        InstrumentCase{"DefaultsWithoutNote", 0, 0, 1, 1, 0, 200, true},
        InstrumentCase{"ModInvalidWithNoteSilences", ModInstrumentRules, 49, 9, 0, -1, 0, true},
        InstrumentCase{"ModInvalidAloneSilences", ModInstrumentRules, 0, 9, 0, -1, 0, true},
        InstrumentCase{"ModOtherInstrumentAlone", ModInstrumentRules, 0, 2, 2, 1, 90, true},
        InstrumentCase{"S3mOtherInstrumentAlone", S3mInstrumentRules, 0, 2, 2, 1, 90, true},
        InstrumentCase{"PlainOtherInstrumentAloneKeepsSample", 0, 0, 2, 2, 0, 200, true},
        InstrumentCase{"PlainInvalidWithNoteStops", 0, 49, 9, 0, -1, 10, false},
        // The current sample's defaults still apply.
        InstrumentCase{"PlainInvalidAloneKeepsInstrument", 0, 0, 9, 1, 0, 200, true}),
    [](const auto& info) { return info.param.name; });

// The volume envelope keeps key off from zeroing the volume, so fadeout starts. Row 2's bare
// instrument number then presses the key again, resets the fade to 65536 and leaves the sample
// running with no restart queued.
TEST(TrackerRows, InstrumentWithoutNotePressesTheKeyAgain) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 200);
    b.sample(ins).volumeEnvelope = b.addVolumeEnvelope({{0, 256}, {10, 256}}, ENV_ENABLED);
    b.sample(ins).fadeout = 1000;
    const int p = b.addPattern(3);
    b.cell(p, 0, 0, 49, ins).cell(p, 1, 0, NoteKeyOff, 0).cell(p, 2, 0, 0, ins).orders({p});
    Harness h(b.build());
    // Rows 0 and 1 have run, and key off has started the fade.
    h.player.runTicks(12);
    EXPECT_EQ(h.ch().keyOn, 0);
    EXPECT_LT(h.ch().fadeoutVolume, 65536);
    h.player.runTicks(1);
    EXPECT_EQ(h.ch().keyOn, 1);
    EXPECT_EQ(h.ch().fadeoutVolume, 65536);
    EXPECT_EQ(h.mix().flags & MIX_PENDING, 0);
}

// A note under TonePorta only becomes the glide target (note 61, period 3840) and the playing note
// stays 49. The instrument number still restores default volume 200 over the earlier SetVolume 10,
// and no restart is queued.
TEST(TrackerRows, TonePortamentoSetsTheTargetWithoutRestarting) {
    SongBuilder b(1, 1);
    const int ins = b.addSample(1000, 200);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins, {{SetVolume, 10}}).cell(p, 1, 0, 61, ins, {{TonePorta, 0}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(7);
    EXPECT_EQ(h.ch().portaTargetNote, 61);
    EXPECT_EQ(h.ch().portaTargetPeriod, 3840);
    EXPECT_EQ(h.ch().note, 49);
    EXPECT_EQ(h.ch().volume, 200);
    EXPECT_EQ(h.mix().flags & MIX_PENDING, 0);
}

// One sample loop setup, whether SampleOffset 0x80 on a second note restarts the sample, and at
// what position.
struct OffsetCase {
    std::string name;
    std::uint8_t loopKind;
    std::uint32_t loopStart;
    std::uint32_t loopLength;
    bool restarts;
    int position;
};

class OffsetStart : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetStart, BeyondTheEnd) {
    const OffsetCase& tc = GetParam();
    SongBuilder b(1, 1);
    // The sample is 10000 long, and offset 0x80 asks for 0x80 x 256 = 32768, well past its end.
    const int ins = b.addSample(10000, 200, tc.loopKind, tc.loopStart, tc.loopLength);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins).cell(p, 1, 0, 49, ins, {{SampleOffset, 0x80}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(7);
    EXPECT_EQ((h.mix().flags & MIX_PENDING) != 0, tc.restarts);
    if (tc.restarts) {
        EXPECT_EQ(h.player.pendingChannels[0].position, tc.position);
    }
}

// With a forward loop from 2000 to 10000, 32768 wraps: (32768 - 2000) mod 8000 = 6768, plus 2000
// gives 8768. A 50000 loop is cut to end at 10000, so the same 8768 follows. Without a usable loop
// the offset is dropped and nothing restarts.
INSTANTIATE_TEST_SUITE_P(
    Rows, OffsetStart,
    ::testing::Values(OffsetCase{"NoLoopAbandons", LOOP_NONE, 0, 0, false, 0},
                      OffsetCase{"ForwardLoopWraps", LOOP_FORWARD, 2000, 8000, true, 8768},
                      // A loop kind the loop rules do not name still may not start past the end.
                      OffsetCase{"KindThreeAbandons", 3, 2000, 8000, false, 0},
                      // A loop running past the sample end is cut at the end.
                      OffsetCase{"OverlongLoopClamped", LOOP_FORWARD, 2000, 50000, true, 8768}),
    [](const auto& info) { return info.param.name; });

// A backward sample starts at its end, so the part after its loop is heard once, and the mixer takes it.
TEST(TrackerRows, BackwardSampleStartsAtItsEnd) {
    for (const std::uint8_t loopKind : {LOOP_NONE, LOOP_FORWARD, LOOP_PINGPONG}) {
        SCOPED_TRACE(static_cast<int>(loopKind));
        SongBuilder b(1, 1);
        // The loop 100 + 300 ends at 400, so positions 1000 down to 400 play once before the loop;
        // without a loop, loopEnd stays at the whole length, 1000.
        const int ins = b.addSample(1000, 200, loopKind, 100, 300);
        b.sample(ins).type |= SAMPLE_BACKWARD;
        const int p = b.addPattern(2);
        b.cell(p, 0, 0, 49, ins).orders({p});
        Harness h(b.build());
        h.player.runTicks(1);
        ASSERT_NE(h.mix().flags & MIX_ACTIVE, 0);
        EXPECT_EQ(h.mix().position, 1000);
        EXPECT_EQ(h.mix().loopEnd, loopKind == LOOP_NONE ? 1000 : 400);
        // The buffer holds two entries per frame for one block.
        std::vector<std::int32_t> accum(2 * h.player.blockFrames, 0);
        mixInterpolatedRamped(h.player, 1, accum.data(), h.player.blockFrames);
        EXPECT_NE(h.mix().flags & MIX_ACTIVE, 0);
        // One mixed block moves the position down from 1000 without reaching the loop end 400, and
        // the channel keeps playing.
        EXPECT_LT(h.mix().position, 1000);
        EXPECT_GT(h.mix().position, 400);
    }
}

// In an MTM song, SampleOffset without a note restarts the current note at 0x10 x 256 = 4096.
TEST(TrackerRows, MtmSampleOffsetAloneRestartsTheNote) {
    SongBuilder b(1, 1);
    b.type(TypeMTM);
    const int ins = b.addSample(10000, 200);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins).cell(p, 1, 0, 0, 0, {{SampleOffset, 0x10}}).orders({p});
    Harness h(b.build());
    h.player.runTicks(7);
    ASSERT_NE(h.mix().flags & MIX_PENDING, 0);
    EXPECT_EQ(h.player.pendingChannels[0].position, 4096);
}

TEST(TrackerRows, KeyOffAndNoteCutDependOnTheVolumeEnvelope) {
    struct Case {
        int note;
        bool envelope;
        int volume;
        bool sounding;
    };
    // Key off without an envelope zeroes the volume but leaves the mixer channel active; with an
    // envelope the volume stays 200. Note cut without an envelope stops the channel, while with
    // one it keeps volume 200 and keeps sounding.
    for (const Case tc : {Case{NoteKeyOff, false, 0, true}, Case{NoteKeyOff, true, 200, true},
                          Case{NoteCutValue, false, 0, false}, Case{NoteCutValue, true, 200, true}}) {
        SongBuilder b(1, 1);
        const int ins = b.addSample(1000, 200);
        if (tc.envelope) {
            b.sample(ins).volumeEnvelope = b.addVolumeEnvelope({{0, 256}, {100, 256}}, ENV_ENABLED);
        }
        const int p = b.addPattern(2);
        b.cell(p, 0, 0, 49, ins).cell(p, 1, 0, tc.note, 0).orders({p});
        Harness h(b.build());
        h.player.runTicks(7);
        EXPECT_EQ(h.ch().volume, tc.volume) << tc.note << " " << tc.envelope;
        EXPECT_EQ((h.mix().flags & MIX_ACTIVE) != 0, tc.sounding) << tc.note << " " << tc.envelope;
    }
}

// Speed 0 becomes 1 and BPM 0 becomes 125, so thirty blocks still move past row 3.
TEST(TrackerHostile, ZeroSpeedAndBpmStillAdvance) {
    SongBuilder b(1, 1);
    b.speed(0).bpm(0);
    const int p = b.addPattern(8);
    b.orders({p});
    Harness h(b.build());
    EXPECT_EQ(h.player.getSpeed(), 1);
    EXPECT_EQ(h.player.getBpm(), 125);
    h.player.advanceBlocksWithoutMixing(30);
    EXPECT_GT(h.player.getRow(), 3);
}

// Damaged songs must play without reading outside the song or stalling.
TEST(TrackerHostile, DamagedSongsPlaySafely) {
    struct Case {
        std::string name;
        void (*damage)(Module&);
    };
    const std::vector<Case> cases = {
        {"SixEffectColumns",
         [](Module& m) {
             // Widens the pattern to six effect columns, reallocates its cells, then writes note
             // 49, instrument 1 and a Vibrato 0xFF directly into the raw cell bytes.
             m.patterns[0].effectSlots = 6;
             (void)m.patterns[0].allocateCells();
             std::uint8_t* c = m.patterns[0].cellAt(0, 0);
             c[0] = 49;
             c[1] = 1;
             c[12] = Vibrato;
             c[13] = 0xFF;
         }},
        {"NoEffectColumns",
         [](Module& m) {
             m.patterns[0].effectSlots = 0;
             (void)m.patterns[0].allocateCells();
             std::uint8_t* c = m.patterns[0].cellAt(0, 0);
             c[0] = 49;
             c[1] = 1;
         }},
        {"SampleMapOutsideTable", [](Module& m) { m.instruments[0].sampleMap[48] = 200; }},
        {"NegativeSampleMap", [](Module& m) { m.instruments[0].sampleMap[48] = -5; }},
        {"EnvelopeReferencePastTable",
         [](Module& m) {
             m.samples[0].volumeEnvelope = 40;
             m.samples[0].panningEnvelope = 3;
         }},
        {"ZeroRowsWithCells", [](Module& m) { m.patterns[0].rows = 0; }},
        {"SpeedAndBpmZero",
         [](Module& m) {
             m.defaultSpeed = 0;
             m.defaultBpm = 0;
         }},
        {"RestartPastOrders", [](Module& m) { m.restartPosition = 900; }},
        {"NoOrders", [](Module& m) { m.orderCount = 0; }},
        {"PatternWiderThanSong", [](Module& m) { m.channelCount = 1; }},
        {"LoopPastSampleEnd",
         [](Module& m) {
             // Loop kind 3, with a loop start of 5000 in a sample only 1000 long.
             m.samples[0].type = 3;
             m.samples[0].loopStart = 5000;
             m.samples[0].loopLength = 9;
         }},
        {"LengthPastData", [](Module& m) { m.samples[0].length = 1000000; }},
    };
    for (const Case& tc : cases) {
        SongBuilder b(2, 2);
        b.speed(2);
        // Every case starts from the same song: a looping sample, an envelope whose loop and
        // sustain indices 7, 9 and 3 lie past its two points, oversized sample offsets, PortaDown
        // 0xFF and an effect code of 0xFF.
        const int ins = b.addSample(1000, 200, LOOP_FORWARD, 100, 500);
        b.sample(ins).volumeEnvelope =
            b.addVolumeEnvelope({{0, 256}, {4, 0}}, ENV_ENABLED | ENV_LOOP | ENV_SUSTAIN, 7, 9, 3);
        const int p = b.addPattern(4);
        b.cell(p, 0, 0, 49, ins, {{SampleOffset, 0xFF}, {PortaDown, 0xFF}})
            .cell(p, 1, 1, 49, ins, {{SampleOffsetHigh, 0xFF}, {0xFF, 0xFF}})
            .orders({p, p});
        // The damage is applied to the builder's module before build() hands the song to the
        // player.
        Module& m = b.module();
        tc.damage(m);
        Harness h(b.build(), true);
        // At speed 2 one pass of two 4-row orders takes 16 ticks, so 500 ticks with repeat on wrap
        // the song about 31 times.
        h.player.runTicks(500);
        for (int c = 0; c < 2; ++c) {
            const MixChannel& mix = h.mix(c);
            // For each channel still sounding, the loop bounds must lie inside the sample, the
            // position must not pass the loop end, and the step must not be negative.
            if ((mix.flags & MIX_ACTIVE) != 0) {
                EXPECT_LE(0, mix.loopStart) << tc.name;
                EXPECT_LT(mix.loopStart, mix.loopEnd) << tc.name;
                EXPECT_LE(mix.loopEnd, mix.sampleLength) << tc.name;
                EXPECT_LE(mix.position, mix.loopEnd) << tc.name;
                EXPECT_GE(mix.step, 0) << tc.name;
            }
        }
    }
}

} // namespace
} // namespace tarnwick::test

// Composer player: tempo clock, glides, volume commands, retriggers, vibrato, panning and damaged songs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "player/ComposerPlayer.h"
#include "player/PlaybackController.h"
#include "support/CaptureOutputDevice.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

// One pattern of composer cells and one looped 8-bit instrument.
struct Song {
    Module m;

    explicit Song(std::int32_t type, int channels = 4, int rows = 64) {
        m.type = type;
        m.channelCount = static_cast<std::uint16_t>(channels);
        m.defaultSpeed = 4;
        m.defaultBpm = 80;
        m.mainVolume = 255;
        m.orderCount = 1;
        m.patternCount = 1;
        PatternRecord& p = m.patterns[0];
        p.rows = static_cast<std::uint16_t>(rows);
        p.channels = static_cast<std::uint8_t>(channels);
        p.effectSlots = 2;
        EXPECT_TRUE(p.allocateCells());
        m.instrumentCount = 1;
        m.sampleCount = 1;
        m.instruments[0].sampleCount = 1;
        SampleRecord& s = m.samples[0];
        s.length = 1000;
        s.type = LOOP_FORWARD;
        s.loopLength = 1000;
        auto* data = static_cast<std::int8_t*>(m.allocateSampleData(0, sampleBlockBytes(1000, false)));
        EXPECT_NE(data, nullptr);
        for (int i = 0; i < 1002; ++i) data[i] = static_cast<std::int8_t>(i * 7);
    }

    void cell(int row, int channel, std::uint8_t note, std::uint8_t instrument, std::uint8_t volume,
              std::uint8_t command) {
        std::uint8_t* c = m.patterns[0].cellAt(row, channel);
        c[0] = note;
        c[1] = instrument;
        c[2] = volume != 0 ? SetVolume : 0;
        c[3] = volume;
        c[4] = ComposerCommand;
        c[5] = command;
    }
};

// A player that renders nothing on its own; the test steps it one mix block at a time.
struct Rig {
    ComposerPlayer player{44100};

    explicit Rig(const Module& m, bool repeat = false) {
        EXPECT_EQ(player.setBufferBlocks(1), kOk);
        EXPECT_EQ(player.start(&m, repeat, 0, 0, -1, false, -1), kOk);
    }
    void block() { (void)player.advanceBlocksWithoutMixing(1); }
    // Steps blocks until the row counter reads `row`; returns the blocks it took, -1 past the limit.
    int untilRow(int row, int limit = 100000) {
        for (int n = 1; n <= limit; ++n) {
            block();
            if (player.getRow() == row) return n;
        }
        return -1;
    }
    MixChannel& mix(int c) { return player.mixChannels[static_cast<std::size_t>(c)]; }
    // The mixer step a pitch value gives: 35.5 Hz per pitch unit.
    [[nodiscard]] std::int32_t stepFor(int pitch) const {
        const std::int64_t frequency = (static_cast<std::int64_t>(pitch) * 72704) >> 11;
        return static_cast<std::int32_t>((frequency * player.stepScale) >> 15);
    }
    // The pitch value behind the channel's current step.
    [[nodiscard]] int pitchOf(int c) const {
        const std::int32_t step = player.mixChannels[static_cast<std::size_t>(c)].step;
        int p = 0;
        while (p < 20000 && stepFor(p + 1) <= step) ++p;
        return p;
    }
};

int pitchOfNote(int note) {
    return ComposerPlayer::pitchTable()[static_cast<std::size_t>(note)];
}

TEST(ComposerPlayer, TempoCommandsSetTicksPerRowAndTickRate) {
    struct Case {
        const char* name;
        std::int32_t type;
        std::vector<std::uint8_t> commands; // on row 0, channels 1, 2, ...
        int ticksPerRow;
        double blocksFor8Rows;
        int shownTempo;
    } cases[] = {
        {"default tempo 4", TypeFAR, {}, 4, 250.0, 4},
        {"tempo 1", TypeFAR, {0xF1}, 4, 62.5, 1},
        {"tempo 0 ticks every block", TypeFAR, {0xF0}, 4, 32.0, 0},
        {"tempo 15 halves the divisor twice: 16 ticks per row", TypeFAR, {0xFF}, 16, 1000.0, 15},
        {"fine tempo up, new mode", TypeFAR, {0xE5}, 4, 216.2, 4},
        {"fine tempo counts twice in the old mode", TypeFAR, {0xE5, 0x04}, 4, 190.4, 4},
        {"669 songs start in the old mode", Type669, {0xE5}, 4, 190.4, 4},
        {"new mode switched on in a 669 song", Type669, {0xE5, 0x05}, 4, 216.2, 4},
        {"fine tempo back to 0", TypeFAR, {0xE5, 0xE0}, 4, 250.0, 4},
        {"fine tempo down never below 1", TypeFAR, {0xD7}, 4, 320.0, 4},
        {"old mode pushing the tempo value below 1", TypeFAR, {0xFF, 0xD7, 0x04}, 128, 8000.0, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Song song(c.type);
        for (std::size_t k = 0; k < c.commands.size(); ++k)
            song.cell(0, static_cast<int>(k) + 1, 0, 0, 0, c.commands[k]);
        Rig rig(song.m);
        ASSERT_GT(rig.untilRow(2), 0);
        EXPECT_EQ(rig.player.ticksPerRow(), c.ticksPerRow);
        EXPECT_EQ(rig.player.getSpeed(), c.shownTempo);
        EXPECT_EQ(rig.player.getBpm(), 80);
        const int blocks = rig.untilRow(10);
        EXPECT_NEAR(blocks, c.blocksFor8Rows, 2.0);
    }
}

// A row lasts longer for every larger tempo number: where the timer divisor fits 16 bits, exactly four
// ticks of 1197255 / divisor per second; beyond, the same length from a faster clock and more ticks.
TEST(ComposerPlayer, RowLengthGrowsWithTheTempoNumber) {
    constexpr int kTempoEntries[16] = {256, 128, 64, 42, 32, 25, 21, 18, 16, 14, 12, 11, 10, 9, 9, 8};
    double previous = 0.0;
    for (int t = 1; t <= 15; ++t) {
        SCOPED_TRACE(t);
        Song song(TypeFAR);
        song.cell(0, 1, 0, 0, 0, static_cast<std::uint8_t>(0xF0 | t));
        Rig rig(song.m);
        ASSERT_GT(rig.untilRow(2), 0);
        const double blocksPerRow = rig.untilRow(10) / 8.0;
        const std::uint32_t divisor = 1197255u / static_cast<std::uint32_t>(kTempoEntries[t]);
        if (divisor <= 65535) {
            const double increment = std::floor((1197255.0 / divisor) / 250.0 * 4294967296.0);
            EXPECT_NEAR(blocksPerRow, 4 * 4294967296.0 / increment, 0.25);
        }
        // Tempos 13 and 14 share one tempo value, so their rows are equally long.
        if (kTempoEntries[t] == kTempoEntries[t - 1])
            EXPECT_NEAR(blocksPerRow, previous, 0.25);
        else
            EXPECT_GT(blocksPerRow, previous + 1.0);
        previous = blocksPerRow;
    }
}

TEST(ComposerPlayer, PitchGlideReachesItsTargetAndStays) {
    struct Case {
        std::int32_t type;
        int from, to;
        std::uint8_t command;
        int ticksToTarget;
    } cases[] = {
        {TypeFAR, 48, 60, 0x31, 32}, // duration 256 ticks-units: 222 pitch units in 32 ticks
        {TypeFAR, 60, 48, 0x31, 32}, // downward
        {Type669, 48, 60, 0x31, 8},  // 669 durations are a quarter as long
        {TypeFAR, 48, 60, 0x32, 64}, // twice the value, twice the time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << " command " << int(c.command) << " " << c.from << "->" << c.to);
        Song song(c.type);
        song.cell(0, 0, static_cast<std::uint8_t>(c.from), 1, 0xF0, 0);
        song.cell(0, 1, 0, 0, 0, 0xF0); // tempo 0: one tick per block
        song.cell(1, 0, static_cast<std::uint8_t>(c.to), 1, 0, c.command);
        Rig rig(song.m);
        ASSERT_GT(rig.untilRow(2), 0);
        EXPECT_EQ(rig.pitchOf(0), pitchOfNote(c.from)); // the glide row does not play its note

        int previous = pitchOfNote(c.from);
        int reached = -1;
        for (int tick = 1; tick <= 100; ++tick) {
            rig.block();
            const int p = rig.pitchOf(0);
            if (c.to > c.from)
                EXPECT_GE(p, previous);
            else
                EXPECT_LE(p, previous);
            previous = p;
            if (reached < 0 && p == pitchOfNote(c.to)) reached = tick;
        }
        EXPECT_EQ(reached, c.ticksToTarget);
        EXPECT_EQ(rig.mix(0).step, rig.stepFor(pitchOfNote(c.to)));
    }
}

TEST(ComposerPlayer, PitchSlidesAccumulateAndNewNotesReset) {
    Song song(TypeFAR);
    song.cell(0, 0, 48, 1, 0xF0, 0x12); // slide up 2 x 4 pitch units
    song.cell(1, 0, 0, 0, 0, 0x13);     // and 3 x 4 more
    song.cell(2, 0, 0, 0, 0, 0x25);     // down 5 x 4
    song.cell(3, 0, 48, 1, 0, 0);       // a new note drops the offset
    Rig rig(song.m);
    const int base = pitchOfNote(48);
    ASSERT_GT(rig.untilRow(1), 0);
    EXPECT_EQ(rig.pitchOf(0), base + 8);
    ASSERT_GT(rig.untilRow(2), 0);
    EXPECT_EQ(rig.pitchOf(0), base + 20);
    ASSERT_GT(rig.untilRow(3), 0);
    EXPECT_EQ(rig.pitchOf(0), base);
    ASSERT_GT(rig.untilRow(4), 0);
    EXPECT_EQ(rig.pitchOf(0), base);
}

TEST(ComposerPlayer, VolumeStepsAndVolumeGlide) {
    auto mixerVolume = [](int index) { return 8 * index * 255 >> 8; };
    Song song(TypeFAR);
    song.cell(0, 0, 48, 1, 0xB0, 0x7F); // volume 10, up 15: capped at 15
    song.cell(0, 1, 0, 0, 0, 0xF0);
    song.cell(1, 0, 0, 0, 0, 0x84);    // down 4: 11
    song.cell(2, 0, 0, 0, 0x10, 0xA0); // glide toward index 3 instead of setting the volume
    Rig rig(song.m);
    ASSERT_GT(rig.untilRow(1), 0);
    EXPECT_EQ(rig.mix(0).volume, mixerVolume(60));
    ASSERT_GT(rig.untilRow(2), 0);
    EXPECT_EQ(rig.mix(0).volume, mixerVolume(44));
    ASSERT_GT(rig.untilRow(3), 0);
    EXPECT_EQ(rig.mix(0).volume, mixerVolume(44)); // the operand does not set the volume at once

    int previous = rig.mix(0).volume;
    for (int tick = 0; tick < 40; ++tick) {
        rig.block();
        EXPECT_LE(rig.mix(0).volume, previous);
        previous = rig.mix(0).volume;
    }
    EXPECT_LT(previous, mixerVolume(44));
    EXPECT_LE(previous, mixerVolume(3));
    for (int tick = 0; tick < 8; ++tick) rig.block();
    EXPECT_EQ(rig.mix(0).volume, previous); // the glide has ended
}

TEST(ComposerPlayer, RetriggersAndNoteOffsets) {
    struct Case {
        std::int32_t type;
        std::uint8_t command;
        std::vector<int> triggerTicks; // ticks of the row (0 = the row itself) on which the sample starts
    } cases[] = {
        {TypeFAR, 0x4F, {0, 2, 4}}, // interval 4 timer units, 2 per tick
        {Type669, 0x4F, {0, 4}},    // old tempo mode halves instead of quartering: interval 8
        {TypeFAR, 0x42, {0}},       // one retrigger, too slow for this row
        {TypeFAR, 0x40, {0}},       // a count of 0: no retrigger
        {TypeFAR, 0xC0, {0, 2, 4}}, // note offset 0 retriggers on every interval
        {TypeFAR, 0xC1, {0, 3}},    // note offset 1: only the retrigger counted as the second fires
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " command " << int(c.command));
        Song song(c.type);
        song.cell(0, 1, 0, 0, 0, 0xF0);
        song.cell(1, 0, 48, 1, 0xF0, c.command);
        Rig rig(song.m);
        ASSERT_GT(rig.untilRow(1), 0);
        rig.mix(0).flags = 0;
        std::vector<int> triggers;
        int tick = -1;
        for (int n = 0; n < 200 && tick <= 4; ++n) {
            rig.block();
            if (tick < 0 && rig.player.getRow() == 2) tick = 0;
            if (tick < 0) continue;
            if ((rig.mix(0).flags & MIX_ACTIVE) != 0) triggers.push_back(tick);
            rig.mix(0).flags = 0; // silence it, so the next start shows again
            ++tick;
        }
        EXPECT_EQ(triggers, c.triggerTicks);
    }
}

TEST(ComposerPlayer, VibratoFollowsDepthAndMode) {
    // Largest pitch swing away from the note over the rows [first, last).
    auto swing = [](Rig& rig, int firstRow, int lastRow, int base) {
        int largest = 0;
        EXPECT_GT(rig.untilRow(firstRow), 0);
        while (rig.player.getRow() < lastRow) {
            rig.block();
            largest = std::max(largest, std::abs(rig.pitchOf(0) - base));
        }
        return largest;
    };
    Song song(TypeFAR);
    song.cell(0, 1, 0, 0, 0, 0xF0);
    song.cell(0, 0, 60, 1, 0xF0, 0);
    for (int r = 1; r < 6; ++r) song.cell(r, 0, 0, 0, 0, 0x61); // vibrato, default depth 4
    song.cell(6, 2, 0, 0, 0, 0x58);                             // depth 8 for every channel
    for (int r = 6; r < 11; ++r) song.cell(r, 0, 0, 0, 0, 0x61);
    song.cell(12, 0, 0, 0, 0, 0x91); // sustained: keeps going without a command
    song.cell(16, 0, 0, 0, 0, 0x90); // until stopped
    const int base = pitchOfNote(60);
    Rig rig(song.m);
    const int depth4 = swing(rig, 2, 6, base);
    const int depth8 = swing(rig, 7, 11, base);
    EXPECT_GE(depth4, 3);
    EXPECT_LE(depth4, 4);
    EXPECT_GE(depth8, 7);
    EXPECT_LE(depth8, 8);
    EXPECT_EQ(swing(rig, 12, 13, base), 0); // a plain vibrato lasts only for its rows
    EXPECT_GT(swing(rig, 13, 16, base), 0); // rows without a command
    EXPECT_EQ(swing(rig, 18, 20, base), 0); // stopped by 0x90
}

TEST(ComposerPlayer, PanningSteps) {
    Song song(TypeFAR);
    song.cell(0, 0, 48, 1, 0xF0, 0);
    song.cell(1, 0, 0, 0, 0, 0xB3);
    song.cell(2, 0, 48, 1, 0, 0xBF);
    Rig rig(song.m);
    ASSERT_GT(rig.untilRow(1), 0);
    EXPECT_EQ(rig.mix(0).panning, 8 * 17); // centre step after start
    ASSERT_GT(rig.untilRow(2), 0);
    EXPECT_EQ(rig.mix(0).panning, 3 * 17);
    ASSERT_GT(rig.untilRow(3), 0);
    EXPECT_EQ(rig.mix(0).panning, 255);
    ASSERT_GT(rig.untilRow(4), 0);
    EXPECT_EQ(rig.mix(0).panning, 255); // kept for later rows
}

TEST(ComposerPlayer, SongEndsWithoutRepeatAndLoopsWithIt) {
    Song song(Type669, 4, 2);
    song.m.orderCount = 2;
    song.m.orders[1] = 0;
    song.m.restartPosition = 1;
    song.cell(0, 0, 48, 1, 0xF0, 0);
    {
        Rig rig(song.m);
        const std::uint64_t started = rig.player.getBlockCount();
        const std::uint64_t blocks = rig.player.advanceBlocksWithoutMixing(100000);
        EXPECT_LT(blocks, 100000u);
        EXPECT_TRUE(rig.player.songEnded());
        // The block count measures the song's length, as for the tracker player.
        EXPECT_EQ(rig.player.getBlockCount(), started + blocks);
        EXPECT_GT(blocks, 0u);
        EXPECT_EQ(rig.player.tickClockIncrement(), 0u);
        EXPECT_NE(rig.mix(0).flags & MIX_ACTIVE, 0); // the looped sample keeps sounding
    }
    Rig rig(song.m, true);
    EXPECT_EQ(rig.player.advanceBlocksWithoutMixing(5000), 5000u);
    EXPECT_FALSE(rig.player.songEnded());
    EXPECT_EQ(rig.player.getOrder(), 1);
}

TEST(ComposerPlayer, DamagedSongsPlaySafely) {
    struct Case {
        const char* name;
        void (*damage)(Song&);
        bool advances;
    } cases[] = {
        {"more than 16 channels", [](Song& s) { s.m.channelCount = 17; }, false},
        {"instrument beyond the table", [](Song& s) { s.cell(0, 0, 48, 200, 0xF0, 0x4F); }, true},
        {"note without instrument", [](Song& s) { s.cell(0, 0, 48, 0, 0xF0, 0xC2); }, true},
        {"note beyond the pitch scale", [](Song& s) { s.cell(0, 0, 200, 1, 0xF0, 0x35); }, true},
        {"glide to a note beyond the pitch scale", [](Song& s) { s.cell(1, 0, 250, 1, 0, 0x30); }, true},
        {"sample map entry beyond the samples", [](Song& s) { s.m.instruments[0].sampleMap[0] = 300; }, true},
        {"loop beyond the sample", [](Song& s) { s.m.samples[0].loopStart = 5000; }, true},
        {"volume operand below one step", [](Song& s) { s.cell(0, 0, 48, 1, 0x05, 0xC1); }, true},
        {"upward volume glide past the table", [](Song& s) { s.cell(1, 0, 0, 0, 0xFF, 0xA0); }, true},
        {"fast vibrato", [](Song& s) { s.cell(0, 0, 48, 1, 0xF0, 0x9F); }, true},
        {"endless slides",
         [](Song& s) {
             for (int r = 0; r < 64; ++r) s.cell(r, 0, 0, 0, 0, 0x1F);
         },
         true},
        {"order beyond the patterns", [](Song& s) { s.m.orders[0] = 9; }, true},
        {"pattern without rows", [](Song& s) { s.m.patterns[0] = PatternRecord{}; }, true},
        {"restart position beyond the orders", [](Song& s) { s.m.restartPosition = 200; }, true},
        {"no orders", [](Song& s) { s.m.orderCount = 0; }, true},
        {"one effect slot", [](Song& s) { s.m.patterns[0].effectSlots = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Song song(TypeFAR);
        song.cell(0, 1, 0, 0, 0, 0xF0);
        c.damage(song);
        Rig rig(song.m, true);
        rig.block();
        const int before = rig.player.getOrder() * 1000 + rig.player.getRow();
        for (int n = 0; n < 3000; ++n) rig.block();
        const int after = rig.player.getOrder() * 1000 + rig.player.getRow();
        if (!c.advances) {
            EXPECT_EQ(before, after);
            EXPECT_EQ(rig.mix(0).flags & MIX_ACTIVE, 0);
        }
        EXPECT_GE(rig.mix(0).step, 0);
        EXPECT_LE(rig.mix(0).step, 1 << 23);
        EXPECT_GE(rig.mix(0).volume, 0);
        EXPECT_LE(rig.mix(0).volume, 504);
    }
}

TEST(ComposerPlayer, ControllerChoosesAndReusesComposerPlayers) {
    PlaybackController controller(44100);
    Song far(TypeFAR), composer(Type669), tracker(TypeS3M);
    ASSERT_EQ(controller.start(&far.m, false, 0, 0, -1, false, -1), kOk);
    const SongPlayer* first = controller.currentPlayer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->playerKind(), kComposerPlayerKind);
    controller.stop();
    ASSERT_EQ(controller.start(&composer.m, false, 0, 0, -1, false, -1), kOk);
    EXPECT_EQ(controller.currentPlayer(), first);
    EXPECT_EQ(controller.getSpeed(), 4);
    controller.stop();
    ASSERT_EQ(controller.start(&tracker.m, false, 0, 0, -1, false, -1), kOk);
    ASSERT_NE(controller.currentPlayer(), nullptr);
    EXPECT_EQ(controller.currentPlayer()->playerKind(), kTrackerPlayerKind);
    controller.stop();
}

// Loads a corpus file, plays its first buffers through the mixer and then runs it to its end.
void playToEnd(const std::filesystem::path& path, bool mustLoad) {
    SCOPED_TRACE(path.string());
    Module m;
    const int result = m.load(path.string(), true, standardFormatRegistry());
    if (mustLoad) {
        ASSERT_EQ(result, kOk);
    }
    if (result != kOk) return;
    CaptureOutputDevice* capture = nullptr;
    PlaybackController controller(44100, [&capture] {
        auto device = std::make_unique<CaptureOutputDevice>();
        capture = device.get();
        return device;
    });
    ASSERT_EQ(controller.setBufferBlocks(30), kOk);
    controller.setMixRoutine(3);
    ASSERT_EQ(controller.start(&m, false, 0, 0, -1, false, -1), kOk);
    ASSERT_NE(capture, nullptr);
    for (int i = 0; i < 20; ++i) capture->renderNext();
    const auto samples = capture->samples();
    EXPECT_FALSE(samples.empty());
    // About three hours of blocks at most; every song of the corpus is far shorter.
    controller.advanceBlocksWithoutMixing(3'000'000);
    if (mustLoad) {
        EXPECT_TRUE(controller.songEnded());
    }
    controller.stop();
}

TEST(ComposerPlayer, CorpusSongsPlayToTheirEnd) {
    std::vector<std::filesystem::path> real = test::corpusFiles("real", "669");
    for (const auto& p : test::corpusFiles("real", "far")) real.push_back(p);
    std::vector<std::filesystem::path> broken = test::corpusFiles("broken", "669");
    for (const auto& p : test::corpusFiles("broken", "far")) broken.push_back(p);
    if (real.empty() && broken.empty()) GTEST_SKIP() << "corpus not present";
    for (const auto& path : real) playToEnd(path, true);
    for (const auto& path : broken) playToEnd(path, false);
}

} // namespace
} // namespace tarnwick

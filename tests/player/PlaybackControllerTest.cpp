// Playback controller: player kinds and reuse, settings, queries, whole-song rendering and threaded control.
#include "player/PlaybackController.h"

#include "core/FormatRegistry.h"
#include "core/PatternCell.h"
#include "mixer/NullOutputDevice.h"
#include "player/TrackerPlayer.h"
#include "support/CaptureOutputDevice.h"
#include "support/SongBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::test {
namespace {

// Builds a two-channel song with `slots` effect columns and one four-row pattern that starts a
// forward-looping sample on row 0, channel 0. Only the song type varies between calls, so it alone
// decides which player kind start picks.
std::unique_ptr<Module> songOfType(int type, int slots = 1) {
    SongBuilder b(2, slots);
    b.type(type);
    const int ins = b.addSample(2000, 200, LOOP_FORWARD, 0, 2000);
    const int p = b.addPattern(4);
    b.cell(p, 0, 0, 49, ins).orders({p});
    return b.build();
}

// A MOD-like song: Amiga periods, MOD instrument rules, two channels, slides and a pattern loop.
std::unique_ptr<Module> modLikeSong() {
    SongBuilder b(2, 1);
    b.type(TypeMOD).amiga().songFlags(ModInstrumentRules).speed(3);
    // The two channels get opposite panning extremes.
    b.module().channelPanning[0] = 0;
    b.module().channelPanning[1] = 255;
    const int lead = b.addSample(3000, 255, LOOP_FORWARD, 1000, 2000);
    const int bass = b.addSample(6000, 180);
    const int p0 = b.addPattern(16);
    const int p1 = b.addPattern(16);
    // Row 8 marks a loop start on channel 0 and row 11 loops once, so rows 8 to 11 play twice.
    // Pattern 1 ends with a note cut on row 12.
    b.cell(p0, 0, 0, 49, lead, {{VolSlide, 0x01}})
        .cell(p0, 0, 1, 25, bass)
        .cell(p0, 4, 0, 52, lead, {{PortaDown, 0x02}})
        .cell(p0, 8, 0, 56, lead, {{PatternLoop, 0}})
        .cell(p0, 8, 1, 37, bass, {{Arpeggio, 0x37}})
        .cell(p0, 11, 0, 0, 0, {{PatternLoop, 1}})
        .cell(p1, 0, 0, 61, lead, {{Vibrato, 0x46}})
        .cell(p1, 6, 1, 25, bass, {{TonePorta, 0x08}})
        .cell(p1, 12, 0, NoteCutValue, 0)
        .orders({p0, p1});
    return b.build();
}

// With no player, every query answers zero or false, and every control call is a no-op that
// returns kOk. Pause still records its flag, so isPaused reports true afterwards.
TEST(PlaybackController, QueriesAnswerZeroWithoutAPlayer) {
    PlaybackController controller(44100);
    EXPECT_FALSE(controller.isPlaying());
    EXPECT_FALSE(controller.isPaused());
    EXPECT_EQ(controller.getRow(), 0);
    EXPECT_EQ(controller.getOrder(), 0);
    EXPECT_EQ(controller.getBpm(), 0);
    EXPECT_EQ(controller.getSpeed(), 0);
    EXPECT_EQ(controller.getMixedChannelCount(), 0);
    EXPECT_EQ(controller.getActiveChannelCount(), 0);
    EXPECT_FALSE(controller.songEnded());
    EXPECT_EQ(controller.setBufferBlocks(30), kOk);
    controller.setOrder(3);
    controller.nextOrder();
    controller.restart(0, 0, true);
    EXPECT_EQ(controller.stop(), kOk);
    EXPECT_EQ(controller.resume(), kOk);
    EXPECT_EQ(controller.pause(), kOk);
    EXPECT_TRUE(controller.isPaused());
}

// Values set before any player exists are stored and copied into the player the first start
// creates, including the 22050 Hz rate given to the constructor.
TEST(PlaybackController, SettingsMadeBeforeTheFirstStartReachThePlayer) {
    PlaybackController controller(22050);
    ASSERT_EQ(controller.setBufferBlocks(30), kOk);
    controller.setMixRoutine(3);
    controller.setOutputShift(2);
    controller.setMasterVolume(100);
    auto song = songOfType(TypeXM);
    ASSERT_EQ(controller.start(song.get(), true, 0, 0, -1, false, -1), kOk);
    const SongPlayer* player = controller.currentPlayer();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->masterVolume, 100);
    EXPECT_EQ(player->mixRoutine, 3);
    EXPECT_EQ(player->outputShift, 2u);
    EXPECT_EQ(player->bufferBlocks, 30);
    EXPECT_EQ(player->sampleRate, 22050);
    EXPECT_TRUE(controller.isPlaying());
    EXPECT_FALSE(controller.isPaused());
    // The two mixed channels come from songOfType's two-channel song. The 125 BPM is the song's
    // default, since the builder never sets a tempo.
    EXPECT_EQ(controller.getMixedChannelCount(), 2);
    EXPECT_EQ(controller.getBpm(), 125);
    // Settings made later go straight to the player.
    controller.setMasterVolume(50);
    EXPECT_EQ(player->masterVolume, 50);
    controller.stop();
}

// The player kind follows the song type: 669 gets the composer player and XM the tracker player.
// MOD shares the tracker kind, and the pointer comparison shows the same tracker object is reused,
// not rebuilt.
TEST(PlaybackController, ChoosesAndReusesPlayersByKind) {
    PlaybackController controller(44100);
    auto composer = songOfType(Type669, 2);
    auto xm = songOfType(TypeXM);
    auto mod = songOfType(TypeMOD);
    auto none = songOfType(0);
    auto unknown = songOfType(40);

    EXPECT_EQ(controller.start(composer.get(), true, 0, 0, -1, false, -1), kOk);
    ASSERT_NE(controller.currentPlayer(), nullptr);
    EXPECT_EQ(controller.currentPlayer()->playerKind(), kComposerPlayerKind);
    controller.stop();

    EXPECT_EQ(controller.start(xm.get(), true, 0, 0, -1, false, -1), kOk);
    const SongPlayer* tracker = controller.currentPlayer();
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->playerKind(), kTrackerPlayerKind);
    controller.stop();

    EXPECT_EQ(controller.start(mod.get(), true, 0, 0, -1, false, -1), kOk);
    EXPECT_EQ(controller.currentPlayer(), tracker);
    controller.stop();

    // Types 0 and 40 have no player kind. Start still returns kOk but leaves no current player,
    // and nothing plays.
    for (const Module* song : {none.get(), unknown.get()}) {
        EXPECT_EQ(controller.start(song, true, 0, 0, -1, false, -1), kOk);
        EXPECT_EQ(controller.currentPlayer(), nullptr);
        EXPECT_FALSE(controller.isPlaying());
    }
    EXPECT_EQ(PlaybackController::playerKindFor(nullptr), -1);
}

TEST(PlaybackController, MutedChannelsReachTheCurrentAndEveryLaterPlayer) {
    PlaybackController controller(44100);
    // Bit c of the mask mutes channel c, so 0b10 mutes channel 1 only. This shows up as MIX_MUTED
    // on mixChannels[1] and not on mixChannels[0].
    controller.setMutedChannels(0b10); // before any player
    auto xm = songOfType(TypeXM);
    auto composer = songOfType(Type669, 2);
    ASSERT_EQ(controller.start(xm.get(), true, 0, 0, -1, false, -1), kOk);
    EXPECT_EQ(controller.currentPlayer()->mutedChannels(), 0b10u);
    EXPECT_NE(controller.currentPlayer()->mixChannels[1].flags & MIX_MUTED, 0);
    EXPECT_EQ(controller.currentPlayer()->mixChannels[0].flags & MIX_MUTED, 0);
    // Once a player exists, a new mask goes straight to it.
    controller.setMutedChannels(0b01);
    EXPECT_EQ(controller.currentPlayer()->mutedChannels(), 0b01u);
    controller.stop();
    // A player of another kind replaces the first and gets the mask as it is made.
    ASSERT_EQ(controller.start(composer.get(), true, 0, 0, -1, false, -1), kOk);
    EXPECT_EQ(controller.currentPlayer()->playerKind(), kComposerPlayerKind);
    // The composer player is created after the 0b01 mask was set, so it starts with channel 0
    // muted.
    EXPECT_EQ(controller.currentPlayer()->mutedChannels(), 0b01u);
    EXPECT_NE(controller.currentPlayer()->mixChannels[0].flags & MIX_MUTED, 0);
    controller.stop();
}

TEST(PlaybackController, SeeksOnlyToValidOrdersWhilePlaying) {
    PlaybackController controller(44100);
    // Three orders all point to one 64-row pattern, so valid orders are 0 to 2.
    SongBuilder b(1, 1);
    const int p = b.addPattern(64);
    b.orders({p, p, p});
    auto song = b.build();
    ASSERT_EQ(controller.start(song.get(), true, 0, 0, -1, false, -1), kOk);
    controller.setOrder(2);
    EXPECT_EQ(controller.getOrder(), 2);
    EXPECT_EQ(controller.getRow(), 0);
    // Orders 3 and -1 are out of range and ignored. nextOrder from the last order stays at 2
    // rather than wrapping.
    controller.setOrder(3);
    controller.setOrder(-1);
    controller.nextOrder();
    EXPECT_EQ(controller.getOrder(), 2);
    controller.previousOrder();
    EXPECT_EQ(controller.getOrder(), 1);
    controller.pause();
    // A seek made while paused is ignored, so the order stays at 1.
    controller.setOrder(0);
    EXPECT_EQ(controller.getOrder(), 1);
    EXPECT_EQ(controller.resume(), kOk);
    EXPECT_FALSE(controller.isPaused());
    // Pause then stop: the output is resumed first so the stop completes.
    controller.pause();
    controller.stop();
    EXPECT_FALSE(controller.isPlaying());
    // Resume after stop returns kOk but does not start playback again.
    EXPECT_EQ(controller.resume(), kOk);
    EXPECT_FALSE(controller.isPlaying());
}

TEST(SongPlayerBase, ChannelCountComesFromTheModuleAndGrowsTheMixerOnlyPast32) {
    // Nine channels still get the minimum mixer capacity of 32, while 40 channels raise it to 40.
    // The mixed count always equals the module's channel count.
    for (const int channels : {9, 40}) {
        SongBuilder b(channels, 1);
        const int p = b.addPattern(4);
        b.orders({p});
        auto song = b.build();
        TrackerPlayer player(44100);
        ASSERT_EQ(player.start(song.get(), true, 0, 0, -1, false, -1), kOk);
        EXPECT_EQ(player.channelCapacity(), static_cast<std::uint32_t>(std::max(channels, 32)));
        EXPECT_EQ(player.mixedChannelCount(), static_cast<std::uint32_t>(channels));
        player.stop();
    }
}

TEST(SongPlayerBase, LoopingSampleKeepsSoundingAfterTheSongEnds) {
    SongBuilder b(1, 1);
    // With repeat off, the two-row song is already over when start returns. The sample's loop from
    // 500 to 1500 should keep the channel sounding anyway.
    const int ins = b.addSample(2000, 255, LOOP_FORWARD, 500, 1500);
    const int p = b.addPattern(2);
    b.cell(p, 0, 0, 49, ins).orders({p});
    auto song = b.build();
    TrackerPlayer player(44100);
    ASSERT_EQ(player.start(song.get(), false, 0, 0, -1, false, -1), kOk);
    ASSERT_TRUE(player.songEnded());
    player.renderBuffer();
    EXPECT_NE(player.mixChannels[0].flags & MIX_ACTIVE, 0);
    // Reads the output buffer other than currentBuffer. The check covers bufferFrames * 2 samples,
    // two per frame.
    const std::int16_t* out = player.outputBuffer((player.currentBuffer + 1) % 2);
    EXPECT_TRUE(std::any_of(out, out + player.bufferFrames * 2, [](std::int16_t v) { return v != 0; }));
    player.stop();
}

// Renders the whole song through a capture device; returns the samples and the blocks the song lasted.
std::vector<std::int16_t> renderWholeSong(const Module& song, std::uint64_t& blocks) {
    CaptureOutputDevice* capture = nullptr;
    PlaybackController controller(44100, [&capture] {
        auto device = std::make_unique<CaptureOutputDevice>();
        capture = device.get();
        return device;
    });
    EXPECT_EQ(controller.setBufferBlocks(30), kOk);
    controller.setMixRoutine(3);
    controller.setOutputShift(1);
    controller.setMasterVolume(192);
    EXPECT_EQ(controller.start(&song, false, 0, 0, -1, false, -1), kOk);
    // Each renderNext renders one 30-block buffer. The guard of 10000 buffers stops the loop if
    // the end is never reached.
    for (int guard = 0; guard < 10000 && !controller.songEnded(); ++guard) {
        capture->renderNext();
    }
    EXPECT_TRUE(controller.songEnded());
    blocks = controller.getBlockCount();
    // The clock has stopped: the position stays while the mixer goes on.
    const int order = controller.getOrder();
    const int row = controller.getRow();
    // One more buffer after the end checks that the clock stays stopped while mixing continues.
    // That buffer is also captured, which is why the size check adds 30 blocks.
    capture->renderNext();
    EXPECT_EQ(controller.getOrder(), order);
    EXPECT_EQ(controller.getRow(), row);
    std::vector<std::int16_t> samples = capture->takeSamples();
    controller.stop();
    return samples;
}

TEST(PlaybackController, RendersAWholeSongAndEndsWithIt) {
    auto song = modLikeSong();
    std::uint64_t blocks = 0;
    const std::vector<std::int16_t> first = renderWholeSong(*song, blocks);

    // Rows: 8, then rows 8..11 twice, then 4 more, then 16; 3 ticks each.
    const int ticks = (8 + 4 + 4 + 4 + 16) * 3;
    // The first block runs the first tick and leaves a phase of 2^16; the last tick comes with the first
    // block after it whose phase sum reaches (ticks - 1) x 2^32. The render notices the end after the
    // 30-block buffer holding that block.
    const std::uint64_t increment = (std::uint64_t{125} << 32) / 625;
    // Worked through: 36 rows of 3 ticks give 108 ticks. The increment is 858993459 (0.2 x 2^32,
    // rounded down). The fraction ((107 << 32) - 65536) / increment rounds up to 535, so
    // songBlocks is 536. Rounded up to a whole 30-block buffer, that gives 540.
    const std::uint64_t songBlocks =
        1 + ((static_cast<std::uint64_t>(ticks - 1) << 32) - 65536 + increment - 1) / increment;
    EXPECT_EQ(blocks, (songBlocks + 29) / 30 * 30);
    // 540 blocks plus the extra 30-block buffer is 570 blocks of 176 frames, two samples each:
    // 200640 samples.
    EXPECT_EQ(first.size(), (blocks + 30) * 176 * 2);
    EXPECT_TRUE(
        std::any_of(first.begin(), first.end(), [](std::int16_t s) { return s > 1000 || s < -1000; }));

    std::uint64_t again = 0;
    // A second render of the same song must match sample for sample and block for block.
    EXPECT_EQ(renderWholeSong(*song, again), first);
    EXPECT_EQ(again, blocks);
}

TEST(PlaybackController, MeasuresSongLengthWithoutMixing) {
    auto song = modLikeSong();
    PlaybackController controller(44100);
    ASSERT_EQ(controller.start(song.get(), false, 0, 0, -1, false, -1), kOk);
    // Rewinds to the first tick, because start has already rendered ahead. Only the block count of
    // a run from the song's start is compared.
    controller.restart(0, 0, true);
    const std::uint64_t run = controller.advanceBlocksWithoutMixing(1000000);
    EXPECT_TRUE(controller.songEnded());
    EXPECT_EQ(run, controller.getBlockCount());
    std::uint64_t rendered = 0;
    (void)renderWholeSong(*song, rendered);
    // Mixing stops only at a 30-block buffer boundary, so any unmixed run from 511 to 540 blocks
    // matches the 540 rendered in the test above.
    EXPECT_EQ((run + 29) / 30 * 30, rendered);
}

// Meant for ThreadSanitizer: control from this thread while a real-time device renders on its own.
TEST(PlaybackController, ControlWhileRenderingOnAnotherThread) {
    auto song = modLikeSong();
    PlaybackController controller(
        44100, [] { return std::make_unique<NullOutputDevice>(NullOutputDevice::Pace::RealTime); });
    // Four-block buffers make the device's own thread render often, so control calls from this
    // thread interleave with mixing.
    ASSERT_EQ(controller.setBufferBlocks(4), kOk);
    controller.setMixRoutine(3);
    ASSERT_EQ(controller.start(song.get(), true, 0, 0, -1, false, -1), kOk);
    const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
    for (int round = 0; round < 3; ++round) {
        wait();
        controller.setOrder(1);
        (void)controller.getRow();
        (void)controller.getActiveChannelCount();
        wait();
        controller.pause();
        EXPECT_TRUE(controller.isPaused());
        // While paused, order and row must not move across a 40 ms wait, showing the pause also
        // halts the song clock.
        const int order = controller.getOrder();
        const int row = controller.getRow();
        wait();
        EXPECT_EQ(controller.getOrder(), order);
        EXPECT_EQ(controller.getRow(), row);
        EXPECT_EQ(controller.resume(), kOk);
        controller.previousOrder();
        controller.setMasterVolume(128);
        controller.restart(0, 0, true);
    }
    controller.stop();
    EXPECT_FALSE(controller.isPlaying());
    // A fresh start on the same player after the stop.
    ASSERT_EQ(controller.start(song.get(), false, 1, 0, -1, false, -1), kOk);
    wait();
    EXPECT_TRUE(controller.isPlaying());
    controller.stop();
}

} // namespace
} // namespace tarnwick::test

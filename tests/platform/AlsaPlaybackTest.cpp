// Songs played through the ALSA null PCM: playback end to end, and controls racing the writer thread.
#include "platform/DeviceFactory.h"

#include "mixer/SampleMixer.h"
#include "player/PlaybackController.h"
#include "support/SongBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Four orders of two 64-row patterns; every channel restarts a looping note each 16 rows.
std::unique_ptr<Module> loopingSong(int channels) {
    test::SongBuilder b(channels);
    const int ins = b.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    const int p0 = b.addPattern(64);
    const int p1 = b.addPattern(64);
    for (int row = 0; row < 64; row += 16) {
        for (int c = 0; c < channels; ++c) {
            b.cell(p0, row, c, 49 + c % 12, ins);
            b.cell(p1, row, c, 37 + c % 12, ins);
        }
    }
    b.orders({p0, p1, p0, p1});
    return b.build();
}

// The controller the window and command line set up, on the null PCM.
std::unique_ptr<PlaybackController> nullPcmController() {
    auto controller = std::make_unique<PlaybackController>(44100, alsaDeviceFactory("null"));
    EXPECT_EQ(controller->setBufferBlocks(30), kOk);
    controller->setMixRoutine(3);
    controller->setOutputShift(1);
    controller->setMasterVolume(192);
    return controller;
}

// Starts the song; false (and a skip message) when the null PCM cannot be opened on this machine.
bool startOrSkip(PlaybackController& controller, const Module& song, std::string& why) {
    const int result = controller.start(&song, true, 0, 0, -1, false, -1);
    if (result == kOk) return true;
    SongPlayer* player = controller.currentPlayer();
    why = "ALSA's null PCM cannot be opened here (" + std::to_string(result) +
          "): " + (player != nullptr ? player->device().lastError() : std::string());
    return false;
}

bool waitForBlocks(const PlaybackController& controller, std::uint64_t blocks) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (controller.getBlockCount() < blocks) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(AlsaPlayback, ASongPlaysThroughSeveralBuffers) {
    const auto song = loopingSong(4);
    auto controller = nullPcmController();
    std::string why;
    if (!startOrSkip(*controller, *song, why)) GTEST_SKIP() << why;
    EXPECT_TRUE(controller->isPlaying());
    // Six buffers of 30 blocks: four of them rendered by the device's thread.
    ASSERT_TRUE(waitForBlocks(*controller, 6 * 30));
    EXPECT_EQ(controller->getMixedChannelCount(), 4);
    EXPECT_EQ(controller->getActiveChannelCount(), 4);
    EXPECT_GT(controller->getRow() + 64 * controller->getOrder(), 0);
    EXPECT_GT(controller->currentPlayer()->device().getPosition(), 0u);

    EXPECT_EQ(controller->pause(), kOk);
    EXPECT_TRUE(controller->isPaused());
    EXPECT_EQ(controller->resume(), kOk);
    EXPECT_EQ(controller->stop(), kOk);
    EXPECT_FALSE(controller->isPlaying());
    // A stopped controller plays again from the start.
    ASSERT_EQ(controller->start(song.get(), true, 0, 0, -1, false, -1), kOk);
    EXPECT_TRUE(waitForBlocks(*controller, 3 * 30));
    EXPECT_EQ(controller->stop(), kOk);
}

// One thread plays (the device's writer) while this one pauses, resumes, seeks, restarts, changes volumes,
// stops and starts and asks every query. Run it under ThreadSanitizer: it must finish without a report.
TEST(AlsaPlayback, ControlsRacingPlaybackNeitherDeadlockNorRace) {
    const auto song = loopingSong(8);
    auto controller = nullPcmController();
    std::string why;
    if (!startOrSkip(*controller, *song, why)) GTEST_SKIP() << why;

    std::mt19937 random(7);
    std::uint64_t sink = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        switch (random() % 12) {
        case 0: (void)controller->pause(); break;
        case 1: (void)controller->resume(); break;
        case 2: controller->setOrder(static_cast<int>(random() % 5)); break;
        case 3:
            controller->restart(static_cast<int>(random() % 4), static_cast<int>(random() % 64), true);
            break;
        case 4: controller->setMasterVolume(static_cast<int>(random() % 257)); break;
        case 5:
            if (SongPlayer* player = controller->currentPlayer()) {
                (void)player->device().setVolume(static_cast<std::uint32_t>(random()));
                sink += player->device().getVolume() + player->device().getPosition();
            }
            break;
        case 6: controller->nextOrder(); break;
        case 7: controller->previousOrder(); break;
        case 8:
            if (random() % 8 == 0) {
                // Pause then stop, or a plain stop while a render runs; then play again.
                if (random() % 2 == 0) (void)controller->pause();
                (void)controller->stop();
                ASSERT_EQ(controller->start(song.get(), true, 0, 0, -1, false, -1), kOk);
            }
            break;
        default:
            sink += static_cast<std::uint64_t>(controller->isPlaying()) + controller->isPaused() +
                    static_cast<std::uint64_t>(controller->getRow() + controller->getOrder() +
                                               controller->getBpm() + controller->getSpeed() +
                                               controller->getMixedChannelCount() +
                                               controller->getActiveChannelCount()) +
                    controller->songEnded() + controller->getBlockCount();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    (void)sink;
    // Playback still runs after all that.
    (void)controller->resume();
    const std::uint64_t before = controller->getBlockCount();
    EXPECT_TRUE(waitForBlocks(*controller, before + 2 * 30));
    // Destroying a playing controller closes the device without waiting for anyone.
    controller.reset();
}

} // namespace
} // namespace tarnwick

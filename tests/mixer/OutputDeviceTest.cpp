// The silent and capture output devices driving a mixer: renders on demand or from the device's thread,
// draining on stop, pause held across a close.
#include "MixerTestSupport.h"

#include "core/Module.h"
#include "mixer/NullOutputDevice.h"
#include "support/CaptureOutputDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnwick {
namespace {

using test::CountingMixer;

OutputDeviceFactory nullDevice(NullOutputDevice::Pace pace) {
    return [pace] { return std::make_unique<NullOutputDevice>(pace); };
}

// Starts output as a player does: open, play, queue two buffers.
void startOutput(SampleMixer& mixer) {
    ASSERT_EQ(mixer.openDevice(), kOk);
    std::lock_guard lock(mixer.mixerMutex());
    mixer.playing = true;
    mixer.currentBuffer = 0;
    mixer.renderBuffer();
    mixer.renderBuffer();
}

int blockCallsOf(CountingMixer& mixer) {
    std::lock_guard lock(mixer.mixerMutex());
    return mixer.blockCalls;
}

TEST(CaptureOutputDevice, RendersOnlyWhenPulledWhilePlaying) {
    CaptureOutputDevice* device = nullptr;
    CountingMixer mixer(1, 44100, 2, [&device] {
        auto owned = std::make_unique<CaptureOutputDevice>();
        device = owned.get();
        return std::unique_ptr<OutputDevice>(std::move(owned));
    });
    EXPECT_FALSE(device->renderNext());
    startOutput(mixer);
    EXPECT_EQ(device->openedRate(), 44100);
    EXPECT_TRUE(device->renderNext());
    EXPECT_EQ(mixer.blockCalls, 6);

    (void)mixer.pauseOutput();
    EXPECT_FALSE(device->renderNext());
    (void)mixer.resumeOutput();
    EXPECT_EQ(device->takeSamples().size(), 3u * 352 * 2);
    EXPECT_TRUE(device->samples().empty());
    // Taking into a caller's buffer replaces what it held with the new samples only.
    std::vector<std::int16_t> taken(5, 7);
    EXPECT_TRUE(device->renderNext());
    device->takeSamples(taken);
    EXPECT_EQ(taken.size(), 352u * 2);
    EXPECT_TRUE(device->samples().empty());

    EXPECT_EQ(mixer.stopDevice(), kOk);
    EXPECT_FALSE(device->renderNext());
    EXPECT_EQ(mixer.closeDevice(), kOk);
    EXPECT_FALSE(device->isOpen());
}

TEST(NullOutputDevice, DefaultDeviceCompletesAtOnceAndAsksForNothing) {
    CountingMixer mixer(1, 44100, 2);
    startOutput(mixer);
    EXPECT_EQ(mixer.device().getPosition(), 2u * 352);
    EXPECT_EQ(mixer.stopDevice(), kOk);
    EXPECT_EQ(mixer.blockCalls, 4);
    EXPECT_EQ(mixer.device().setVolume(0x12345678u), kOk);
    EXPECT_EQ(mixer.device().getVolume(), 0x12345678u);
}

TEST(NullOutputDevice, ThreadKeepsRenderingUntilStopped) {
    CountingMixer mixer(1, 44100, 2, nullDevice(NullOutputDevice::Pace::Unthrottled));
    startOutput(mixer);
    // The device's thread asks for buffer after buffer; wait until it has rendered a few more.
    for (int i = 0; i < 10000 && blockCallsOf(mixer) < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(blockCallsOf(mixer), 40);

    EXPECT_EQ(mixer.stopDevice(), kOk);
    const int afterStop = blockCallsOf(mixer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(blockCallsOf(mixer), afterStop);
    EXPECT_EQ(mixer.closeDevice(), kOk);
}

// Closing while paused resumes first, so the queued buffers are played out instead of waited on forever.
TEST(NullOutputDevice, CloseWhilePausedPlaysTheQueueOut) {
    CountingMixer mixer(1, 44100, 2, nullDevice(NullOutputDevice::Pace::RealTime));
    startOutput(mixer);
    (void)mixer.pauseOutput();
    EXPECT_EQ(mixer.closeDevice(), kOk);
    EXPECT_FALSE(mixer.deviceOpen);
    EXPECT_FALSE(mixer.outputPaused);
    EXPECT_EQ(mixer.device().getPosition(), 2u * 352);
    EXPECT_EQ(mixer.blockCalls, 4);
}

TEST(NullOutputDevice, RejectsRatesItCannotPlayAndWritesWhenClosed) {
    NullOutputDevice device;
    CountingMixer client;
    EXPECT_EQ(device.open(0, client), kErrUnsupportedFormat);
    EXPECT_FALSE(device.lastError().empty());
    const std::int16_t frame[2] = {0, 0};
    EXPECT_GT(device.write(frame, 1), 0);
}

} // namespace
} // namespace tarnwick

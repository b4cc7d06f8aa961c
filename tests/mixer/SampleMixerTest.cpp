// The sample mixer: buffer geometry, block rendering, output conversion, pause, channels and device control.
#include "MixerTestSupport.h"

#include "core/Module.h"
#include "support/CaptureOutputDevice.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using test::constantSample;
using test::CountingMixer;
using test::leftOf;
using test::TestSample;
using test::voice;

// A factory that hands out a capture device and keeps a pointer to it for the test.
OutputDeviceFactory captureInto(CaptureOutputDevice*& device) {
    // The lambda captures the caller's pointer by reference, so that pointer must outlive the
    // mixer's use of the factory. Each device the factory makes overwrites it, so the test always
    // sees the newest device.
    return [&device] {
        auto owned = std::make_unique<CaptureOutputDevice>();
        device = owned.get();
        return std::unique_ptr<OutputDevice>(std::move(owned));
    };
}

TEST(SampleMixerGeometry, BlockAndBufferSizesFollowTheRate) {
    struct Case {
        std::int32_t rate;
        std::int32_t stepScale;
        std::uint32_t blockFrames;
        std::uint32_t bufferFrames;
    };
    // The expected values scale inversely with the rate. Halving 44100 to 22050 halves the block
    // from 176 to 88 frames and roughly doubles stepScale, from 48695 to 97391. A buffer is blocks
    // × block frames, so 30 × 176 = 5280.
    for (const Case& tc :
         {Case{44100, 48695, 176, 5280}, Case{22050, 97391, 88, 2640}, Case{11025, 194783, 44, 1320}}) {
        SCOPED_TRACE(tc.rate);
        // Built with 60 blocks, the buffer starts at twice the 30-block size, for example 60 × 176
        // = 10560 frames at 44100 Hz.
        CountingMixer mixer(32, tc.rate, 60);
        EXPECT_EQ(mixer.bufferFrames, tc.bufferFrames * 2);
        ASSERT_EQ(mixer.setBufferBlocks(30), kOk);
        EXPECT_EQ(mixer.stepScale, tc.stepScale);
        EXPECT_EQ(mixer.blockFrames, tc.blockFrames);
        EXPECT_EQ(mixer.bufferFrames, tc.bufferFrames);

        mixer.playing = true;
        mixer.renderBuffer();
        // One buffer runs the hook once per block, so 30 blocks give 30 calls.
        EXPECT_EQ(mixer.blockCalls, 30);
    }
}

// Builds an accumulator word of exactly `target` on the left from constant channels at gain 8192, each
// adding a quarter of its sample value.
void accumulateLeft(CountingMixer& mixer, std::int32_t target, std::vector<TestSample>& samples) {
    // Each channel carries at most 8191 of the target, so 70000 takes eight channels of 8191
    // (65528) and a ninth of 4472. The largest case, 131075, needs 17 channels, which fits in the
    // 32 the test mixers hold.
    std::uint32_t channel = 0;
    while (target != 0) {
        // The part is multiplied by 4 as a 16-bit frame, so the range -8192..8191 keeps it between
        // -32768 and 32764.
        const std::int32_t part = std::clamp(target, -8192, 8191);
        target -= part;
        // ASSERT_LT inside a void helper returns only from this helper, not from the calling test.
        ASSERT_LT(channel, mixer.channelCapacity());
        samples.push_back(constantSample(16, static_cast<std::int16_t>(part * 4)));
        MixChannel& c = mixer.mixChannels[channel++];
        // A forward loop over all 16 frames makes the constant channel add its part on every
        // output frame.
        c = voice(samples.back(), MIX_LOOP_FORWARD, 0, 16, 0);
        c.volume = 128;
    }
}

TEST(SampleMixerOutput, ClampsThenShifts) {
    struct Case {
        std::uint32_t shift;
        std::int32_t accumulated;
        std::int16_t output;
    };
    // The right shift floors, so -3 with shift 1 gives -2. With shift 2, 131075 would come to
    // 32768, one past the top, so it comes out as 32767. With shift 0, 40000 is clamped straight
    // to 32767.
    const Case cases[] = {
        {1, 70000, 32767}, {1, -70000, -32768}, {1, 65535, 32767},  {1, -65536, -32768}, {1, -3, -2},
        {0, 40000, 32767}, {0, -123, -123},     {2, 131075, 32767}, {2, -1000, -250},
    };
    // At 8000 Hz a block is 31 frames, so the conversion also ends on words that fill no whole vector.
    for (const std::int32_t rate : {44100, 8000}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(testing::Message()
                         << rate << " Hz, shift " << tc.shift << ", word " << tc.accumulated);
            CountingMixer mixer(32, rate, 1);
            std::vector<TestSample> samples;
            samples.reserve(32);
            accumulateLeft(mixer, tc.accumulated, samples);
            mixer.outputShift = tc.shift;
            // The second buffer starts from a cleared accumulator, so it comes out as the first.
            for (const int buffer : {0, 1}) {
                mixer.renderBuffer();
                const std::int16_t* out = mixer.outputBuffer(buffer);
                // The buffer is one block long: 176 frames at 44100 Hz or 31 at 8000 Hz. The two
                // checks therefore cover both ends of the conversion.
                const std::size_t last = mixer.bufferFrames - 1;
                EXPECT_EQ(out[0], tc.output) << "buffer " << buffer;
                EXPECT_EQ(out[2 * last], tc.output);
                // Voices from the voice helper have a right gain of 0, so the right words must
                // stay silent.
                EXPECT_EQ(out[1], 0);
                EXPECT_EQ(out[2 * last + 1], 0);
            }
        }
    }
}

TEST(SampleMixerRender, HookRunsBeforeEachBlockAndBuffersAlternate) {
    CaptureOutputDevice* device = nullptr;
    // At 11025 Hz a block is 44 frames, so 3 blocks make 132 frames, or 264 interleaved samples.
    CountingMixer mixer(1, 11025, 3, captureInto(device));
    const TestSample sample = constantSample(1000, 4000);
    ASSERT_EQ(mixer.openDevice(), kOk);
    mixer.mixChannels[0] = voice(sample, MIX_LOOP_FORWARD, 0, 1000, 0);
    // Only the third block is heard: the hook's change applies from its block on.
    mixer.onBlock = [](CountingMixer& m) { m.mixChannels[0].volume = m.blockCalls == 3 ? 255 : 0; };
    mixer.outputShift = 0;
    mixer.renderBuffer();

    const std::vector<std::int16_t> out = device->samples();
    ASSERT_EQ(out.size(), 3u * 44 * 2);
    for (std::size_t k = 0; k < 88; ++k) ASSERT_EQ(out[2 * k], 0) << "frame " << k;
    // With outputShift 0 the output is leftOf(4000), which is 4000 × 16320 >> 15 = 1992.
    for (std::size_t k = 88; k < 132; ++k) ASSERT_EQ(out[2 * k], leftOf(4000)) << "frame " << k;
    // Each render moves to the other buffer: 0, then 1, then back to 0.
    EXPECT_EQ(mixer.currentBuffer, 1);
    mixer.renderBuffer();
    EXPECT_EQ(mixer.currentBuffer, 0);
    EXPECT_EQ(device->buffersWritten(), 2u);
    EXPECT_EQ(mixer.blockCalls, 6);
}

TEST(SampleMixerRender, PausedOutputIsSilentWithoutTicks) {
    CaptureOutputDevice* device = nullptr;
    CountingMixer mixer(1, 44100, 2, captureInto(device));
    const TestSample sample = constantSample(1000, 4000);
    ASSERT_EQ(mixer.openDevice(), kOk);
    mixer.mixChannels[0] = voice(sample, MIX_LOOP_FORWARD, 0, 1000, 0);
    mixer.renderBuffer();
    ASSERT_EQ(mixer.blockCalls, 2);
    ASSERT_NE(mixer.outputBuffer(0)[0], 0);

    EXPECT_EQ(mixer.pauseOutput(), kOk);
    EXPECT_TRUE(device->isPaused());
    // While paused, a render still hands the device a buffer, but it is silent and the hook is not
    // called, so the count stays at 2.
    mixer.renderBuffer();
    EXPECT_EQ(mixer.blockCalls, 2);
    const std::vector<std::int16_t> out = device->samples();
    ASSERT_EQ(out.size(), 2u * 352 * 2);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 352 * 2, out.end()),
              std::vector<std::int16_t>(352 * 2, 0));

    EXPECT_EQ(mixer.resumeOutput(), kOk);
    mixer.renderBuffer();
    EXPECT_EQ(mixer.blockCalls, 4);
    // This check on buffer 0 expects the silent render to have used buffer 1, so the alternation
    // continues.
    EXPECT_NE(mixer.outputBuffer(0)[0], 0);
}

TEST(SampleMixerDevice, BufferChangesCloseTheDeviceAndBadSizesStopRendering) {
    CaptureOutputDevice* device = nullptr;
    CountingMixer mixer(4, 44100, 60, captureInto(device));
    ASSERT_EQ(mixer.openDevice(), kOk);
    ASSERT_TRUE(device->isOpen());

    // Resizing the buffer closes the device, so it must be reopened before output can resume.
    EXPECT_EQ(mixer.setBufferBlocks(30), kOk);
    EXPECT_FALSE(mixer.deviceOpen);
    EXPECT_FALSE(device->isOpen());
    ASSERT_EQ(mixer.openDevice(), kOk);
    EXPECT_TRUE(device->isOpen());

    // A rejected size leaves the mixer unable to render. Even after reopening, a render neither
    // calls the hook nor writes to the device.
    for (const std::int32_t bad : {0, -1, SampleMixer::kMaxBufferBlocks + 1}) {
        EXPECT_EQ(mixer.setBufferBlocks(bad), kErrMemory);
        ASSERT_EQ(mixer.openDevice(), kOk);
        mixer.renderBuffer();
        EXPECT_EQ(mixer.blockCalls, 0);
        EXPECT_EQ(device->buffersWritten(), 0u);
    }
    EXPECT_EQ(mixer.setBufferBlocks(2), kOk);
    ASSERT_EQ(mixer.openDevice(), kOk);
    mixer.renderBuffer();
    EXPECT_EQ(mixer.blockCalls, 2);
    // Two blocks of 176 frames make one buffer of 352 frames, which is the device position after a
    // single write.
    EXPECT_EQ(device->getPosition(), 352u);
}

TEST(SampleMixerDevice, OpenFailurePassesTheCodeUp) {
    CaptureOutputDevice* device = nullptr;
    CountingMixer mixer(4, 44100, 30, captureInto(device));
    // The pointer is used before openDevice, which shows the factory ran in the mixer's
    // constructor.
    device->failOpenWith(kErrUnsupportedFormat);
    EXPECT_EQ(mixer.openDevice(), kErrUnsupportedFormat);
    EXPECT_FALSE(mixer.deviceOpen);
    EXPECT_FALSE(device->lastError().empty());
    // Setting kOk removes the forced failure, so the next open succeeds.
    device->failOpenWith(kOk);
    EXPECT_EQ(mixer.openDevice(), kOk);
    EXPECT_TRUE(mixer.deviceOpen);
}

TEST(SampleMixerChannels, CapacityCountsAndActiveChannels) {
    CountingMixer mixer(4);
    mixer.mixChannels[3].flags = MIX_ACTIVE;
    // Asking for the current capacity keeps the records, and channel 3's flags survive.
    mixer.ensureChannelCapacity(4);
    EXPECT_EQ(mixer.channelCapacity(), 4u);
    EXPECT_EQ(mixer.mixChannels[3].flags, MIX_ACTIVE);

    mixer.mixChannels[0].flags = MIX_ACTIVE;
    // Only the first three channels are counted, so active channel 3 is ignored until the count
    // reaches 4.
    mixer.setMixedChannelCount(3);
    EXPECT_EQ(mixer.countActiveChannels(), 1u);
    mixer.setMixedChannelCount(4);
    EXPECT_EQ(mixer.countActiveChannels(), 2u);

    // Growing the capacity resizes both arrays with fresh records, so no channel stays active.
    mixer.ensureChannelCapacity(8);
    EXPECT_EQ(mixer.channelCapacity(), 8u);
    EXPECT_EQ(mixer.mixChannels.size(), 8u);
    EXPECT_EQ(mixer.pendingChannels.size(), 8u);
    EXPECT_EQ(mixer.countActiveChannels(), 0u);

    mixer.mixChannels[5].flags = MIX_ACTIVE;
    EXPECT_EQ(mixer.clearChannels(), kOk);
    EXPECT_EQ(mixer.mixChannels[5].flags, 0);
}

// The mute mask outlives everything that resets the channel records, and reaches the pending records too.
TEST(SampleMixerChannels, MuteMaskSurvivesClearingOpeningAndGrowth) {
    CountingMixer mixer(4);
    const std::uint64_t mask = (std::uint64_t{1} << 1) | (std::uint64_t{1} << 63);
    mixer.mixChannels[1].flags = MIX_ACTIVE;
    mixer.setMutedChannels(mask);
    EXPECT_EQ(mixer.mutedChannels(), mask);
    EXPECT_EQ(mixer.mixChannels[1].flags, MIX_ACTIVE | MIX_MUTED);
    // The check only covers channels below the capacity. At capacity 4, bit 63 has no record yet
    // and only channel 1 is tested.
    const auto mutedOnly = [&](std::uint32_t capacity) {
        for (std::uint32_t c = 0; c < capacity; ++c) {
            const bool expected = c == 1 || c == 63;
            for (const auto* records : {&mixer.mixChannels, &mixer.pendingChannels}) {
                if (((*records)[c].flags & MIX_MUTED) != 0) {
                    if (!expected) return false;
                } else if (expected) {
                    return false;
                }
            }
        }
        return true;
    };
    EXPECT_TRUE(mutedOnly(4));
    EXPECT_EQ(mixer.clearChannels(), kOk);
    EXPECT_TRUE(mutedOnly(4));
    EXPECT_EQ(mixer.openDevice(), kOk);
    EXPECT_TRUE(mutedOnly(4));
    // Growth discards the records, not the mask; channels past 63 have no bit and stay audible.
    mixer.setMixedChannelCount(80);
    ASSERT_EQ(mixer.channelCapacity(), 80u);
    EXPECT_TRUE(mutedOnly(80));

    mixer.mixChannels[1].flags |= MIX_ACTIVE;
    // Clearing the mask removes MIX_MUTED and leaves MIX_ACTIVE set.
    mixer.setMutedChannels(0);
    EXPECT_EQ(mixer.mixChannels[1].flags, MIX_ACTIVE);
    EXPECT_EQ(mixer.pendingChannels[63].flags, 0);
}

// The per-tick channel count from a player never reallocates the arrays in the middle of a render.
TEST(SampleMixerChannels, ChannelCountFromTheRenderIsClampedToTheCapacity) {
    CountingMixer mixer(4, 44100, 2);
    const TestSample sample = constantSample(1000, 4000);
    mixer.mixChannels[0] = voice(sample, MIX_LOOP_FORWARD, 0, 1000, 0);
    const MixChannel* records = mixer.mixChannels.data();
    // Asking for 64 channels from inside the render is held to the capacity of 4, so the records
    // stay where they were.
    mixer.onBlock = [](CountingMixer& m) { m.setMixedChannelCount(64); };
    mixer.renderBuffer();
    EXPECT_EQ(mixer.channelCapacity(), 4u);
    EXPECT_EQ(mixer.mixedChannelCount(), 4u);
    EXPECT_EQ(mixer.mixChannels.data(), records);
    // The last frame of buffer 0 is one voice's left word shifted by one, 1992 >> 1 = 996.
    EXPECT_EQ(mixer.outputBuffer(0)[2 * 351], leftOf(4000) >> 1);

    mixer.onBlock = nullptr;
    // The same request made outside a render does grow the arrays to 64.
    mixer.setMixedChannelCount(64);
    EXPECT_EQ(mixer.channelCapacity(), 64u);
    EXPECT_EQ(mixer.mixedChannelCount(), 64u);
}

} // namespace
} // namespace tarnwick

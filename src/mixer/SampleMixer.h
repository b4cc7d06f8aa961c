// The software mixer: channel records, accumulation and output buffers, block rendering and the device.
#pragma once

#include "mixer/MixChannel.h"
#include "mixer/OutputDevice.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick {

class SampleMixer;

// Adds channels 0..channelCount-1 into frames x 2 accumulator words starting at dest.
using MixRoutine = void (*)(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                            std::uint32_t frames);

void mixPlain(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames);
void mixRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames);
void mixInterpolated(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                     std::uint32_t frames);
void mixInterpolatedRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                           std::uint32_t frames);

// How a frame between two stored frames is made: the nearest frame, the straight line between the two (the
// routines' own interpolation), a 4-point cubic spline, or an 8-tap windowed sinc that also band-limits
// notes played above their rate.
enum class MixInterpolation : std::int32_t { Nearest = 0, Linear = 1, Cubic = 2, Sinc = 3 };

void mixCubic(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames);
void mixCubicRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames);
void mixSinc(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames);
void mixSincRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames);

// The routine that mixes with `interpolation` and the ramping of routine number `routine` (0..3). Linear
// keeps the routine exactly as it is, interpolated or not.
[[nodiscard]] MixRoutine mixRoutineFor(MixInterpolation interpolation, std::int32_t routine);

// Locking rule: mixerMutex() is held for a whole renderBuffer and must be held by every operation that
// changes mixer or channel state from another thread (start, seek, pause, volume...). It is recursive, so
// the players' hooks may call back into the mixer. It must NOT be held while a device drains: stopDevice,
// closeDevice, setBufferBlocks and the destructor wait for the device's thread, which needs the mutex to
// render, so call them without holding it (they take it themselves for the state they change).
class SampleMixer : public OutputClient {
  public:
    static constexpr std::uint32_t kMaxChannels = 65536;
    static constexpr std::int32_t kMaxBufferBlocks = 4096;

    // An empty factory gives a NullOutputDevice that completes buffers at once.
    SampleMixer(std::uint32_t capacity, std::int32_t sampleRate, std::int32_t blocksPerBuffer,
                OutputDeviceFactory factory = {});
    SampleMixer(const SampleMixer&) = delete;
    SampleMixer& operator=(const SampleMixer&) = delete;
    // Closes the device. A derived class calls closeDevice() in its own destructor, so that the device's
    // thread never renders through a half-destroyed object.
    ~SampleMixer() override;

    // The clock of playback: called before every mix block.
    virtual void onMixBlock() = 0;

    int clearChannels();
    // Grows both channel arrays to n records, discarding all channel state; never shrinks. Inside a render
    // it never grows (no allocation on the audio thread).
    void ensureChannelCapacity(std::uint32_t n);
    // ensureChannelCapacity(n), then mixes the first n records (at most the capacity).
    void setMixedChannelCount(std::uint32_t n);
    [[nodiscard]] int openDevice();
    // The device's call: renders the next buffer into the mixer's own output buffer and hands it to the
    // device's write.
    void renderBuffer() override;
    // Renders the next buffer (bufferFrames frames of interleaved 16-bit stereo) into `out`, which must hold
    // that many; returns the frames written: bufferFrames, or 0 when the mixer has no buffers. Rendering for
    // a caller that pulls the sound (usePullRendering) and the device's renderBuffer are this same call.
    std::uint32_t renderInto(std::int16_t* out);
    // The same buffer as 32-bit float frames at full resolution (1.0 is 16-bit full scale), before any
    // clamp, scaled by the output gain.
    std::uint32_t renderIntoFloat(float* out);
    // Drops the output device: the mixer is then pulled by its owner through renderInto, opening it only
    // readies the channels and nothing is rendered ahead. Call before the first start.
    void usePullRendering();
    [[nodiscard]] bool pullRendering() const { return !device_; }
    [[nodiscard]] bool isPlaying() const override { return playing.load(); }
    int stopDevice();
    int closeDevice();
    int pauseOutput();
    int resumeOutput();
    // Resizes the output buffers to n blocks; closes the device. kErrMemory for n outside
    // 1..kMaxBufferBlocks, after which nothing renders until a call succeeds.
    [[nodiscard]] int setBufferBlocks(std::int32_t n);
    [[nodiscard]] std::uint32_t countActiveChannels() const;
    // Silences channel c for every bit c of the mask (c < 64): its gains stay 0 while its position moves on.
    // The mixer keeps the mask and puts it back on records that clearChannels, openDevice or growth reset.
    void setMutedChannels(std::uint64_t mask);
    [[nodiscard]] std::uint64_t mutedChannels() const;

    // Channel meters: while on, every buffer notes how loud each of the first kMeteredChannels mixed channels
    // is in what it adds to the mix. Turning them on allocates (never on the audio thread); off, mixing is
    // untouched.
    static constexpr std::uint32_t kMeteredChannels = 256;
    void setMetering(bool on);
    [[nodiscard]] bool metering() const { return meterScratch_ != nullptr; }
    // The levels of the last buffer, 0..1 of full scale before the output gain, into `out` (resized to the
    // channels metered, 0 while metering is off). Reads atomics only: any thread may call it while a
    // render runs.
    void channelLevels(std::vector<float>& out) const;
    // The mixing routines' hooks around one channel, called only while metering(): the accumulator's
    // `frames` frames at dest before the channel is added, and after.
    void meterBeforeChannel(const std::int32_t* dest, std::uint32_t frames);
    void meterAfterChannel(std::uint32_t channel, const std::int32_t* dest, std::uint32_t frames);

    [[nodiscard]] std::uint32_t channelCapacity() const { return channelCapacity_; }
    [[nodiscard]] std::uint32_t mixedChannelCount() const { return mixedChannelCount_; }
    // The output device; not to be called on a mixer that is pulled (pullRendering()).
    [[nodiscard]] OutputDevice& device() { return *device_; }
    [[nodiscard]] std::recursive_mutex& mixerMutex() const { return mutex_; }
    // The 16-bit interleaved stereo buffer 0 or 1 (bufferFrames frames).
    [[nodiscard]] const std::int16_t* outputBuffer(int index) const;

    std::vector<MixChannel> mixChannels;
    std::vector<MixChannel> pendingChannels;
    std::int32_t sampleRate = 0;
    std::int32_t stepScale = 0;      // floor((2^31 - 1) / sampleRate)
    std::uint32_t outputShift = 1;   // accumulator >> outputShift gives 16-bit output
    std::uint32_t blockFrames = 0;   // floor(sampleRate x 176 / 44100)
    std::uint32_t bufferFrames = 0;  // bufferBlocks x blockFrames
    std::int32_t bufferBlocks = 0;   // mix blocks per output buffer
    std::int32_t masterVolume = 256; // 0..256
    std::int32_t mixRoutine = 0;     // index into mixRoutines
    MixInterpolation interpolation = MixInterpolation::Linear;
    std::int32_t stereoSeparation = 100; // percent, 0 (mono) .. 200; 100 is the pan law untouched
    float outputGain = 1.0f;             // linear, applied before the output conversion
    bool outputPaused = false;           // render silence without calling onMixBlock
    bool deviceOpen = false;
    std::atomic<bool> playing{false}; // a played buffer is followed by the next one
    std::int32_t currentBuffer = 0;   // the output buffer the next render fills

    static constexpr std::array<MixRoutine, 4> mixRoutines = {mixPlain, mixRamped, mixInterpolated,
                                                              mixInterpolatedRamped};

  private:
    void allocateChannels(std::uint32_t n);
    // renderInto's work, with the lock already held.
    std::uint32_t mixInto(std::int16_t* out);
    // Mixes one buffer into the accumulator; false when the mixer has no buffers.
    bool mixBlocks();
    // Whether gain or separation change the level, so 16-bit output is converted with gain and dither.
    [[nodiscard]] bool levelChanged() const { return outputGain != 1.0f || stereoSeparation != 100; }
    // Hands the peaks of the buffer just mixed to the readers of channelLevels.
    void publishMeters(std::uint32_t channels);
    // Writes the mute mask into the muted bit of both channel arrays.
    void applyMutedChannels();

    std::uint32_t channelCapacity_ = 0;
    std::uint32_t mixedChannelCount_ = 0;
    std::uint64_t mutedChannels_ = 0;
    std::array<std::vector<std::int16_t>, 2> output_;
    std::vector<std::int32_t> accum_;
    std::unique_ptr<OutputDevice> device_;
    mutable std::recursive_mutex mutex_;
    bool rendering_ = false;
    std::uint32_t ditherState_ = 0x9E3779B9u;
    // Metering: a copy of one block of the accumulator, the peaks of the buffer being mixed, and the
    // levels of the last one for readers on other threads.
    std::unique_ptr<std::int32_t[]> meterScratch_;
    std::array<std::int32_t, kMeteredChannels> meterPeaks_{};
    std::array<std::atomic<float>, kMeteredChannels> meterLevels_{};
    std::atomic<std::uint32_t> meterChannelCount_{0};
};

} // namespace tarnwick

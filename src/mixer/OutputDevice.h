// The audio output interface the mixer writes to, and the client interface the device calls back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick {

// What a device needs from the mixer feeding it.
class OutputClient {
  public:
    virtual ~OutputClient() = default;
    // True while every played buffer must be followed by the next one.
    [[nodiscard]] virtual bool isPlaying() const = 0;
    // Render the next buffer and hand it to the device's write. Devices call it after a buffer has been
    // played while isPlaying() is true: from their own thread (sound cards) or on demand (test devices).
    virtual void renderBuffer() = 0;
};

// 16-bit interleaved stereo output. Results: 0, or kErrNoDevice..kErrDeviceSetup (-1..-6) from open,
// kErrDeviceClose from close; write returns 0 or a positive system error number.
class OutputDevice {
  public:
    OutputDevice() = default;
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;
    virtual ~OutputDevice() = default;

    [[nodiscard]] virtual int open(std::int32_t sampleRate, OutputClient& client) = 0;
    // Waits until the queued buffers have been played and the device's thread is no longer inside the
    // client's renderBuffer, then drops anything left; gives up after a bounded time. Never call it while
    // holding a lock that the client's renderBuffer takes; a device never calls its client while holding
    // a lock that its own operations take.
    virtual int stop() = 0;
    virtual int close() = 0;
    // Queues frames x 2 interleaved samples; the mixer leaves the buffer untouched until it has been played.
    virtual int write(const std::int16_t* buffer, std::uint32_t frames) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    // Low 16 bits left, high 16 bits right.
    [[nodiscard]] virtual std::uint32_t getVolume() = 0;
    virtual int setVolume(std::uint32_t volume) = 0;
    // Frames played since open.
    [[nodiscard]] virtual std::uint32_t getPosition() { return 0; }
    // One sentence on why the last failing operation failed; empty when nothing failed.
    [[nodiscard]] virtual const std::string& lastError() const { return lastError_; }

  protected:
    void setLastError(std::string reason) { lastError_ = std::move(reason); }

  private:
    std::string lastError_;
};

using OutputDeviceFactory = std::function<std::unique_ptr<OutputDevice>()>;

} // namespace tarnwick

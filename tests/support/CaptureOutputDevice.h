// An output device that keeps copies of the buffers it is given and renders the next one on request.
#pragma once

#include "mixer/OutputDevice.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace tarnwick {

// For tests: nothing plays by itself; renderNext() stands in for "a buffer has been
// played". Writes allocate (they copy), so this device is not for real-time use.
class CaptureOutputDevice : public OutputDevice {
  public:
    CaptureOutputDevice() = default;

    [[nodiscard]] int open(std::int32_t sampleRate, OutputClient& client) override;
    int stop() override;
    int close() override;
    int write(const std::int16_t* buffer, std::uint32_t frames) override;
    int pause() override;
    int resume() override;
    [[nodiscard]] std::uint32_t getVolume() override;
    int setVolume(std::uint32_t volume) override;
    [[nodiscard]] std::uint32_t getPosition() override;

    // Asks the client for the next buffer when the device is open, not paused and the client plays.
    // Call it without holding the client's lock. Returns whether a render was requested.
    bool renderNext();

    // Interleaved stereo samples captured so far; takeSamples() hands them over and starts afresh.
    [[nodiscard]] std::vector<std::int16_t> samples() const;
    [[nodiscard]] std::vector<std::int16_t> takeSamples();
    // The same into `into`, whose storage the device keeps for the next buffers, so that a caller taking
    // samples in a loop allocates nothing after the first rounds.
    void takeSamples(std::vector<std::int16_t>& into);
    [[nodiscard]] std::uint32_t buffersWritten() const;
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] bool isPaused() const;
    [[nodiscard]] std::int32_t openedRate() const;
    // Makes the next opens fail with this code (0 to succeed again), to exercise callers' error paths.
    void failOpenWith(int code);

  private:
    mutable std::mutex mutex_;
    OutputClient* client_ = nullptr;
    std::vector<std::int16_t> samples_;
    std::int32_t sampleRate_ = 0;
    std::uint32_t volume_ = 0xFFFFFFFFu;
    std::uint32_t framesWritten_ = 0;
    std::uint32_t buffersWritten_ = 0;
    int openFailure_ = 0;
    bool open_ = false;
    bool paused_ = false;
};

} // namespace tarnwick

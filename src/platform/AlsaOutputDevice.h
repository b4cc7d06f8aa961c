// Sound card output through an ALSA PCM: two queued buffers fed by one writer thread.
#pragma once

#include "mixer/OutputDevice.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace tarnwick {

// Plays 16-bit stereo at 44100, 22050 or 11025 Hz. write() copies the buffer into one of two slots; the
// writer thread feeds the slots to ALSA in order, applying the volume as it goes, and after each one asks
// the client for the next buffer while the client is playing. ALSA's own diagnostics are silenced; a
// failure reaches the caller as a code and lastError().
class AlsaOutputDevice final : public OutputDevice {
  public:
    explicit AlsaOutputDevice(std::string deviceName = "default");
    ~AlsaOutputDevice() override;

    [[nodiscard]] int open(std::int32_t sampleRate, OutputClient& client) override;
    int stop() override;
    int close() override;
    int write(const std::int16_t* buffer, std::uint32_t frames) override;
    int pause() override;
    int resume() override;
    [[nodiscard]] std::uint32_t getVolume() override;
    int setVolume(std::uint32_t volume) override;
    [[nodiscard]] std::uint32_t getPosition() override;

    [[nodiscard]] const std::string& deviceName() const { return deviceName_; }
    [[nodiscard]] bool isOpen() const;

  private:
    struct Slot {
        std::vector<std::int16_t> samples;
        std::uint32_t frames = 0;
    };
    using Clock = std::chrono::steady_clock;

    int failOpen(int code, std::string reason);
    void writerLoop();
    // Plays one slot in period-sized chunks; false when a stop or close abandoned it.
    bool playSlot(const Slot& slot, std::uint64_t generation);
    // Holds the thread while a pause is requested; false when a stop or close ended the wait.
    bool waitWhilePaused(std::unique_lock<std::mutex>& lock, std::uint64_t generation);
    void writeFrames(const std::int16_t* samples, std::uint32_t frames);
    void setHardwarePause(bool pause);
    void dropQueuedAudio();
    void updatePosition();

    const std::string deviceName_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_; // the writer waits here for work, resume or reset
    std::condition_variable idle_; // stop waits here for the writer to go idle
    std::array<Slot, 2> slots_;
    int head_ = 0;      // oldest queued slot
    int queued_ = 0;    // 0..2
    int inFlight_ = -1; // slot the writer is reading, or -1
    bool busy_ = false; // the writer plays a slot or asks the client for the next one
    bool paused_ = false;
    bool hardwarePaused_ = false;
    bool resetRequested_ = false;
    bool quit_ = false;
    std::uint64_t generation_ = 0; // bumped by every stop, so the writer drops what it held

    // Set by open before the writer starts, cleared by close after it ended.
    snd_pcm_t* pcm_ = nullptr;
    OutputClient* client_ = nullptr;
    std::int32_t sampleRate_ = 0;
    std::uint32_t periodFrames_ = 0;
    std::uint32_t ringFrames_ = 0;
    bool canPause_ = false;
    bool nullPcm_ = false;
    std::thread writer_;

    // Writer thread only.
    std::vector<std::int16_t> scratch_;
    std::uint64_t framesWritten_ = 0;
    bool pcmPaused_ = false;
    Clock::time_point paceUntil_{};   // when everything written to the null PCM would have played
    Clock::duration pausedBacklog_{}; // what was left of paceUntil_ when a pause began

    std::atomic<std::uint32_t> volume_{0xFFFFFFFFu};
    std::atomic<std::uint64_t> framesPlayed_{0};
};

} // namespace tarnwick

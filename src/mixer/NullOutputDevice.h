// An output device without sound: discards buffers, completing them at once or at real-time pace.
#pragma once

#include "mixer/OutputDevice.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnwick {

class NullOutputDevice : public OutputDevice {
  public:
    enum class Pace {
        Immediate,   // buffers count as played when written; nobody asks for the next one
        Unthrottled, // a thread completes each buffer at once and asks the client for the next
        RealTime,    // a thread completes each buffer after its playing time and asks for the next
    };

    explicit NullOutputDevice(Pace pace = Pace::Immediate);
    ~NullOutputDevice() override;

    [[nodiscard]] int open(std::int32_t sampleRate, OutputClient& client) override;
    int stop() override;
    int close() override;
    int write(const std::int16_t* buffer, std::uint32_t frames) override;
    int pause() override;
    int resume() override;
    [[nodiscard]] std::uint32_t getVolume() override;
    int setVolume(std::uint32_t volume) override;
    [[nodiscard]] std::uint32_t getPosition() override;

    [[nodiscard]] std::uint32_t buffersWritten() const;

  private:
    void run();

    const Pace pace_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread worker_;
    OutputClient* client_ = nullptr;
    std::int32_t sampleRate_ = 0;
    std::deque<std::uint32_t> queued_; // frame counts of buffers not yet played
    bool open_ = false;
    bool paused_ = false;
    bool quit_ = false;
    bool inCallback_ = false;      // the worker is inside the client's renderBuffer
    std::uint64_t generation_ = 0; // bumped when stop or close drops the queue
    std::uint32_t volume_ = 0xFFFFFFFFu;
    std::uint32_t framesPlayed_ = 0;
    std::uint32_t buffersWritten_ = 0;
};

} // namespace tarnwick

// A silent output device: counts buffers as played at once or after their playing time.
#include "mixer/NullOutputDevice.h"

#include "core/ResultCodes.h"

#include <chrono>

namespace tarnwick {

namespace {

constexpr int kNotOpen = 1; // write on a closed device, in the style of a system error number
// How long stop waits beyond the queued playing time before it gives up on a stuck client.
constexpr auto kStopGrace = std::chrono::seconds(2);

} // namespace

NullOutputDevice::NullOutputDevice(Pace pace) : pace_(pace) {}

NullOutputDevice::~NullOutputDevice() {
    (void)close();
}

int NullOutputDevice::open(std::int32_t sampleRate, OutputClient& client) {
    if (sampleRate <= 0) {
        setLastError("The sample rate is not supported.");
        return kErrUnsupportedFormat;
    }
    (void)close();
    std::lock_guard lock(mutex_);
    client_ = &client;
    sampleRate_ = sampleRate;
    open_ = true;
    paused_ = false;
    quit_ = false;
    queued_.clear();
    framesPlayed_ = 0;
    if (pace_ != Pace::Immediate) worker_ = std::thread([this] { run(); });
    return kOk;
}

int NullOutputDevice::stop() {
    std::unique_lock lock(mutex_);
    if (pace_ != Pace::Immediate && worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        std::chrono::nanoseconds queuedTime{0};
        if (pace_ == Pace::RealTime && sampleRate_ > 0) {
            for (const std::uint32_t frames : queued_) {
                queuedTime += std::chrono::nanoseconds(std::int64_t{frames} * 1'000'000'000 / sampleRate_);
            }
        }
        // A paused device never finishes its buffers; the timeout ends the wait in any case.
        wake_.wait_for(lock, queuedTime + kStopGrace, [this] { return queued_.empty() && !inCallback_; });
    }
    queued_.clear();
    ++generation_;
    wake_.notify_all();
    return kOk;
}

int NullOutputDevice::close() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        open_ = false;
        queued_.clear();
        ++generation_;
        worker = std::move(worker_);
    }
    wake_.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    std::lock_guard lock(mutex_);
    client_ = nullptr;
    return kOk;
}

int NullOutputDevice::write(const std::int16_t* buffer, std::uint32_t frames) {
    (void)buffer;
    std::lock_guard lock(mutex_);
    if (!open_) return kNotOpen;
    ++buffersWritten_;
    if (pace_ == Pace::Immediate) {
        framesPlayed_ += frames;
    } else {
        queued_.push_back(frames);
        wake_.notify_all();
    }
    return kOk;
}

int NullOutputDevice::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    return kOk;
}

int NullOutputDevice::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    wake_.notify_all();
    return kOk;
}

std::uint32_t NullOutputDevice::getVolume() {
    std::lock_guard lock(mutex_);
    return volume_;
}

int NullOutputDevice::setVolume(std::uint32_t volume) {
    std::lock_guard lock(mutex_);
    volume_ = volume;
    return kOk;
}

std::uint32_t NullOutputDevice::getPosition() {
    std::lock_guard lock(mutex_);
    return framesPlayed_;
}

std::uint32_t NullOutputDevice::buffersWritten() const {
    std::lock_guard lock(mutex_);
    return buffersWritten_;
}

void NullOutputDevice::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return quit_ || (!queued_.empty() && !paused_); });
        if (quit_) return;
        const std::uint64_t generation = generation_;
        if (pace_ == Pace::RealTime) {
            const auto playTime =
                std::chrono::nanoseconds(std::int64_t{queued_.front()} * 1'000'000'000 / sampleRate_);
            const auto deadline = std::chrono::steady_clock::now() + playTime;
            wake_.wait_until(lock, deadline,
                             [this, generation] { return quit_ || generation_ != generation; });
            // A pause holds the buffer that was playing until resume.
            wake_.wait(lock, [this, generation] { return quit_ || generation_ != generation || !paused_; });
        }
        if (quit_) return;
        if (generation_ != generation || queued_.empty()) continue;
        framesPlayed_ += queued_.front();
        queued_.pop_front();
        // The client renders (and writes back here) without this lock; stop waits for the call to end.
        inCallback_ = true;
        OutputClient* client = client_;
        lock.unlock();
        if (client != nullptr && client->isPlaying()) client->renderBuffer();
        lock.lock();
        inCallback_ = false;
        wake_.notify_all();
    }
}

} // namespace tarnwick

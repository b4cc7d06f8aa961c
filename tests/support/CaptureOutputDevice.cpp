// A test output device that records what it is given and renders the next buffer only when asked.
#include "support/CaptureOutputDevice.h"

#include "core/ResultCodes.h"

namespace tarnwick {

namespace {

constexpr int kNotOpen = 1; // write on a closed device, in the style of a system error number

} // namespace

// A forced failure from failOpenWith() wins even over a valid rate. Either failure returns before
// client_, sampleRate_ and open_ are touched, so an earlier open stays in place. A successful open
// also clears paused_.
int CaptureOutputDevice::open(std::int32_t sampleRate, OutputClient& client) {
    std::lock_guard lock(mutex_);
    if (openFailure_ != 0) {
        setLastError("The capture device was told to fail.");
        return openFailure_;
    }
    if (sampleRate <= 0) {
        setLastError("The sample rate is not supported.");
        return kErrUnsupportedFormat;
    }
    client_ = &client;
    sampleRate_ = sampleRate;
    open_ = true;
    paused_ = false;
    return kOk;
}

// Changes no state: the device stays open and unpaused, so renderNext() keeps asking the client
// for buffers until close() or pause().
int CaptureOutputDevice::stop() {
    return kOk;
}

int CaptureOutputDevice::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    paused_ = false;
    client_ = nullptr;
    return kOk;
}

// frames counts stereo pairs, so frames * 2 samples are copied; 256 frames append 512 values. The
// widening cast comes before the multiply. framesWritten_ feeds getPosition(), and neither open(),
// close() nor takeSamples() resets it.
int CaptureOutputDevice::write(const std::int16_t* buffer, std::uint32_t frames) {
    std::lock_guard lock(mutex_);
    if (!open_) return kNotOpen;
    samples_.insert(samples_.end(), buffer, buffer + static_cast<std::size_t>(frames) * 2);
    framesWritten_ += frames;
    ++buffersWritten_;
    return kOk;
}

int CaptureOutputDevice::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    return kOk;
}

int CaptureOutputDevice::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    return kOk;
}

std::uint32_t CaptureOutputDevice::getVolume() {
    std::lock_guard lock(mutex_);
    return volume_;
}

int CaptureOutputDevice::setVolume(std::uint32_t volume) {
    std::lock_guard lock(mutex_);
    volume_ = volume;
    return kOk;
}

std::uint32_t CaptureOutputDevice::getPosition() {
    std::lock_guard lock(mutex_);
    return framesWritten_;
}

// The client pointer is copied under the lock, and the lock is released before the client is
// called. A render that writes back through write() would otherwise lock the non-recursive mutex_
// a second time.
bool CaptureOutputDevice::renderNext() {
    OutputClient* client = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!open_ || paused_) return false;
        client = client_;
    }
    if (client == nullptr || !client->isPlaying()) return false;
    client->renderBuffer();
    return true;
}

std::vector<std::int16_t> CaptureOutputDevice::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

// The swap moves the captured samples and their storage out, leaving samples_ empty with no
// capacity.
std::vector<std::int16_t> CaptureOutputDevice::takeSamples() {
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> taken;
    taken.swap(samples_);
    return taken;
}

// clear() keeps into's capacity and the swap gives that storage to samples_. A caller passing the
// same vector each round therefore trades buffers back and forth.
void CaptureOutputDevice::takeSamples(std::vector<std::int16_t>& into) {
    std::lock_guard lock(mutex_);
    into.clear();
    into.swap(samples_);
}

std::uint32_t CaptureOutputDevice::buffersWritten() const {
    std::lock_guard lock(mutex_);
    return buffersWritten_;
}

bool CaptureOutputDevice::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool CaptureOutputDevice::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

std::int32_t CaptureOutputDevice::openedRate() const {
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

void CaptureOutputDevice::failOpenWith(int code) {
    std::lock_guard lock(mutex_);
    openFailure_ = code;
}

} // namespace tarnwick

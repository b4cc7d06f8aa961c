// Sound card output through an ALSA PCM: open, the writer thread, pause, stop and volume.
#include "platform/AlsaOutputDevice.h"

#include "core/ResultCodes.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tarnwick {

namespace {

// At 44100 Hz this asks for roughly 4410 frames of ring; the device may choose a nearby size, and
// open reads back what it got.
constexpr unsigned kRingMicroseconds = 100000;  // ALSA's own buffer: short, so stop and pause act promptly
// About 1102 frames at 44100 Hz. playSlot never hands writeFrames more than one period at a time,
// and scratch_ is sized to match.
constexpr unsigned kPeriodMicroseconds = 25000; // the writer hands ALSA this much at a time
// Caps a single write at 16M frames, so frames * 2 samples cannot overflow and a slot holds at
// most 32M samples.
constexpr std::uint32_t kMaxWriteFrames = 1u << 24;
// Consecutive failed writes within one chunk that pcm_recover may try to repair before the rest of
// that chunk is given up.
constexpr int kMaxRecoveries = 8;
// Added to the time the queued frames need to play, so stop waits that long at most before it
// drops them.
constexpr auto kStopMargin = std::chrono::seconds(2);
// How long stop waits for the writer to acknowledge a reset before returning anyway.
constexpr auto kResetWait = std::chrono::seconds(1);

// libasound is loaded when a device is first opened rather than with the program: rendering, converting
// and listing never touch the sound card, and binding the library's symbols was a noticeable part of
// starting the command for a short song. Every libasound function the device calls is listed once, as
// X(name) for snd_name.
// clang-format off
#define TARNWICK_ALSA_FUNCTIONS(X) \
    X(lib_error_set_handler) X(pcm_close) X(pcm_delay) X(pcm_drop) X(pcm_get_params) X(pcm_hw_params) \
    X(pcm_hw_params_any) X(pcm_hw_params_can_pause) X(pcm_hw_params_free) X(pcm_hw_params_malloc) \
    X(pcm_hw_params_set_access) X(pcm_hw_params_set_buffer_time_near) X(pcm_hw_params_set_channels) \
    X(pcm_hw_params_set_format) X(pcm_hw_params_set_period_time_near) X(pcm_hw_params_set_rate) \
    X(pcm_nonblock) X(pcm_open) X(pcm_pause) X(pcm_prepare) X(pcm_recover) X(pcm_state) X(pcm_sw_params) \
    X(pcm_sw_params_current) X(pcm_sw_params_free) X(pcm_sw_params_malloc) X(pcm_sw_params_set_avail_min) \
    X(pcm_sw_params_set_start_threshold) X(pcm_type) X(pcm_wait) X(pcm_writei) X(strerror)
// clang-format on

struct AlsaLibrary {
    // open checks this before anything else, so a missing library gives kErrNoDevice with this
    // text.
    std::string problem; // why the library cannot be used; empty when every function is bound
// decltype of the real snd_ function gives each member the exact pointer type from the ALSA
// header, so calls through it are type checked.
#define TARNWICK_ALSA_MEMBER(name) decltype(&::snd_##name) name = nullptr;
    TARNWICK_ALSA_FUNCTIONS(TARNWICK_ALSA_MEMBER)
#undef TARNWICK_ALSA_MEMBER

    AlsaLibrary() {
        // Kept loaded until the program ends.
        void* handle = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        // On failure every function pointer stays null and only problem is set, so nothing may
        // call through them.
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            problem = "the ALSA library cannot be loaded (" +
                      std::string(reason != nullptr ? reason : "not found") + ")";
            return;
        }
        // Casts the dlsym result to the member's own pointer type; only the first missing symbol
        // is kept in problem.
        const auto bind = [this, handle](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            if (function == nullptr && problem.empty())
                problem = std::string("the installed ALSA library has no ") + name;
        };
// Each name gets the snd_ prefix pasted back, so the member pcm_open is bound to snd_pcm_open.
#define TARNWICK_ALSA_BIND(name) bind(name, "snd_" #name);
        TARNWICK_ALSA_FUNCTIONS(TARNWICK_ALSA_BIND)
#undef TARNWICK_ALSA_BIND
    }
};

// A function-local static, so the library is loaded on the first call from any thread, exactly
// once.
const AlsaLibrary& alsa() {
    static const AlsaLibrary library;
    return library;
}

// Matches the ALSA error handler signature and ignores everything, which keeps ALSA from printing
// to stderr.
void discardAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// The handler is process-wide, so it is installed once, on the first successful library load,
// before any PCM is opened.
void silenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { alsa().lib_error_set_handler(discardAlsaMessage); });
}

// Only these three rates pass open's first check; any other rate is rejected before the library is
// even loaded.
bool supportedRate(std::int32_t rate) {
    return rate == 44100 || rate == 22050 || rate == 11025;
}

// These deleters let unique_ptr release ALSA objects on every early return from open.
struct HwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* p) const { alsa().pcm_hw_params_free(p); }
};
struct PcmCloser {
    void operator()(snd_pcm_t* p) const { alsa().pcm_close(p); }
};
struct SwParamsDeleter {
    void operator()(snd_pcm_sw_params_t* p) const { alsa().pcm_sw_params_free(p); }
};

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// Scales a sample by a 16-bit device volume, 0xFFFF leaving it unchanged.
inline std::int16_t applyGain(std::int16_t sample, std::uint32_t gain) {
    // Gains from 0x8000 upward gain one, so full scale becomes exactly 0x10000 and a sample passes
    // unchanged: 1000 * 0x10000 >> 16 = 1000. With gain 0x8000, g is 0x8001 and 1000 becomes 500.
    const std::int32_t g = static_cast<std::int32_t>(gain + (gain >> 15)); // 0xFFFF -> 0x10000
    return static_cast<std::int16_t>((static_cast<std::int32_t>(sample) * g) >> 16);
}

} // namespace

// An empty name falls back to ALSA's default device.
AlsaOutputDevice::AlsaOutputDevice(std::string deviceName)
    : deviceName_(deviceName.empty() ? std::string("default") : std::move(deviceName)) {}

// The close result is dropped; a destructor cannot report it.
AlsaOutputDevice::~AlsaOutputDevice() {
    (void)close();
}

bool AlsaOutputDevice::isOpen() const {
    std::lock_guard lock(mutex_);
    return pcm_ != nullptr;
}

// Records the message for lastError() and hands back the code, so each failure path in open is one
// return.
int AlsaOutputDevice::failOpen(int code, std::string reason) {
    setLastError(std::move(reason));
    return code;
}

// Returns kOk with the writer thread running, or an error code with lastError set and nothing left
// open.
int AlsaOutputDevice::open(std::int32_t sampleRate, OutputClient& client) {
    if (!supportedRate(sampleRate)) {
        setLastError("The sample rate " + std::to_string(sampleRate) +
                     " Hz is not supported; use 44100, 22050 or 11025 Hz.");
        return kErrUnsupportedFormat;
    }
    if (const std::string& problem = alsa().problem; !problem.empty()) {
        return failOpen(kErrNoDevice,
                        "Cannot open the audio device " + quoted(deviceName_) + ": " + problem + ".");
    }
    // Reopening tears down the previous PCM and writer first, so one device never drives two
    // streams.
    if (isOpen()) (void)close();
    silenceAlsa();
    setLastError({});

    // Opened without blocking, so a card held by another program fails at once instead of waiting for it;
    // writes block again below.
    snd_pcm_t* rawPcm = nullptr;
    // Opened without blocking, so a busy card fails at once.
    int err = alsa().pcm_open(&rawPcm, deviceName_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        return failOpen(kErrNoDevice, "Cannot open the audio device " + quoted(deviceName_) + ": " +
                                          alsa().strerror(err) + ".");
    }
    // From here the PCM closes itself on any failure until ownership passes to pcm_ at the end.
    std::unique_ptr<snd_pcm_t, PcmCloser> pcm(rawPcm);
    const std::string setupFailed = "Cannot set up the audio device " + quoted(deviceName_) + ": ";
    // Switches back to blocking writes, which writeFrames and pcm_wait rely on.
    if ((err = alsa().pcm_nonblock(pcm.get(), 0)) < 0) {
        return failOpen(kErrDeviceSetup, setupFailed + alsa().strerror(err) + ".");
    }

    snd_pcm_hw_params_t* rawHw = nullptr;
    snd_pcm_sw_params_t* rawSw = nullptr;
    // If the first allocation succeeds and the second fails, the first is freed by hand, since
    // neither is in a unique_ptr yet.
    if (alsa().pcm_hw_params_malloc(&rawHw) < 0 || alsa().pcm_sw_params_malloc(&rawSw) < 0) {
        if (rawHw != nullptr) alsa().pcm_hw_params_free(rawHw);
        return failOpen(kErrDeviceSetup, setupFailed + "out of memory.");
    }
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter> hw(rawHw);
    std::unique_ptr<snd_pcm_sw_params_t, SwParamsDeleter> sw(rawSw);

    if (alsa().pcm_hw_params_any(pcm.get(), hw.get()) < 0) {
        return failOpen(kErrDeviceCaps,
                        "Cannot read the capabilities of the audio device " + quoted(deviceName_) + ".");
    }
    // Interleaved signed 16-bit stereo at the exact rate: the layout write() copies in and
    // applyGain scales, two samples per frame.
    if (alsa().pcm_hw_params_set_access(pcm.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        alsa().pcm_hw_params_set_format(pcm.get(), hw.get(), SND_PCM_FORMAT_S16) < 0 ||
        alsa().pcm_hw_params_set_channels(pcm.get(), hw.get(), 2) < 0 ||
        alsa().pcm_hw_params_set_rate(pcm.get(), hw.get(), static_cast<unsigned>(sampleRate), 0) < 0) {
        return failOpen(kErrUnsupportedFormat, "The audio device " + quoted(deviceName_) +
                                                   " cannot play 16-bit stereo at " +
                                                   std::to_string(sampleRate) + " Hz.");
    }

    unsigned ringTime = kRingMicroseconds;
    unsigned periodTime = kPeriodMicroseconds;
    int dir = 0;
    // The near setters may change ringTime and periodTime; the actual frame counts are read back
    // below.
    if ((err = alsa().pcm_hw_params_set_buffer_time_near(pcm.get(), hw.get(), &ringTime, &dir)) < 0 ||
        (err = alsa().pcm_hw_params_set_period_time_near(pcm.get(), hw.get(), &periodTime, &dir)) < 0 ||
        (err = alsa().pcm_hw_params(pcm.get(), hw.get())) < 0) {
        return failOpen(kErrDeviceSetup, setupFailed + alsa().strerror(err) + ".");
    }
    snd_pcm_uframes_t ring = 0;
    snd_pcm_uframes_t period = 0;
    // A zero period or a ring smaller than one period would leave playSlot with no usable chunk
    // size, so open fails.
    if ((err = alsa().pcm_get_params(pcm.get(), &ring, &period)) < 0 || period == 0 || ring < period) {
        return failOpen(kErrDeviceSetup,
                        setupFailed + (err < 0 ? alsa().strerror(err) : "no usable buffer") + ".");
    }
    // Start once two periods are queued, so the first chunk does not underrun at once.
    if ((err = alsa().pcm_sw_params_current(pcm.get(), sw.get())) < 0 ||
        (err = alsa().pcm_sw_params_set_start_threshold(pcm.get(), sw.get(), std::min(ring, 2 * period))) <
            0 ||
        (err = alsa().pcm_sw_params_set_avail_min(pcm.get(), sw.get(), period)) < 0 ||
        (err = alsa().pcm_sw_params(pcm.get(), sw.get())) < 0) {
        return failOpen(kErrDeviceSetup, setupFailed + alsa().strerror(err) + ".");
    }

    // Everything the writer reads is set under the lock before the thread starts.
    std::lock_guard lock(mutex_);
    client_ = &client;
    sampleRate_ = sampleRate;
    periodFrames_ = static_cast<std::uint32_t>(period);
    ringFrames_ = static_cast<std::uint32_t>(ring);
    canPause_ = alsa().pcm_hw_params_can_pause(hw.get()) != 0;
    // The null PCM swallows data at once; the writer paces it so playback keeps real time.
    nullPcm_ = alsa().pcm_type(pcm.get()) == SND_PCM_TYPE_NULL;
    // One period of stereo samples, the most playSlot scales in one chunk.
    scratch_.assign(static_cast<std::size_t>(periodFrames_) * 2, 0);
    head_ = 0;
    queued_ = 0;
    inFlight_ = -1;
    busy_ = false;
    paused_ = false;
    hardwarePaused_ = false;
    resetRequested_ = false;
    quit_ = false;
    framesWritten_ = 0;
    framesPlayed_ = 0;
    pcmPaused_ = false;
    paceUntil_ = Clock::now();
    pcm_ = pcm.get();
    // pcm_ is set before the thread starts so the writer sees it; if the thread cannot be created
    // it is cleared again and the unique_ptr closes the PCM.
    try {
        writer_ = std::thread([this] { writerLoop(); });
    } catch (const std::system_error&) {
        pcm_ = nullptr;
        client_ = nullptr;
        return failOpen(kErrDeviceSetup, setupFailed + "no thread for playback.");
    }
    // Only after the writer is running does pcm_ take ownership.
    pcm.release();
    return kOk;
}

// Returns 0, EINVAL for a bad buffer or size, EBADF when not open or closing, or EBUSY when no
// slot is free.
int AlsaOutputDevice::write(const std::int16_t* buffer, std::uint32_t frames) {
    if (buffer == nullptr && frames > 0) return EINVAL;
    if (frames > kMaxWriteFrames) return EINVAL;
    std::lock_guard lock(mutex_);
    if (pcm_ == nullptr || quit_) return EBADF;
    // The next free slot follows the queued ones: head 1 with one queued gives slot 0.
    const int index = (head_ + queued_) % 2;
    // Never overwrite a slot that is queued or still being read by the writer.
    if (queued_ >= 2 || index == inFlight_) return EBUSY;
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    const std::size_t count = static_cast<std::size_t>(frames) * 2;
    if (slot.samples.size() < count) slot.samples.resize(count);
    std::copy_n(buffer, count, slot.samples.begin());
    slot.frames = frames;
    ++queued_;
    wake_.notify_all();
    return 0;
}

// Lets queued audio play out, then has the writer drop what ALSA still holds and waits for it to
// settle.
int AlsaOutputDevice::stop() {
    std::unique_lock lock(mutex_);
    if (pcm_ == nullptr) return kOk;
    // The writer can call stop through the client, and must not wait on itself.
    const bool onWriter = std::this_thread::get_id() == writer_.get_id();
    // A paused device plays nothing, so waiting would never end: reset at once.
    if (!paused_ && !onWriter) {
        std::uint64_t pending = 0;
        for (int i = 0; i < queued_; ++i) pending += slots_[static_cast<std::size_t>((head_ + i) % 2)].frames;
        // Two full slots of 4410 frames at 44100 Hz give 200 ms, plus the two-second margin.
        const auto deadline = Clock::now() + kStopMargin +
                              std::chrono::milliseconds(pending * 1000 / static_cast<unsigned>(sampleRate_));
        idle_.wait_until(lock, deadline, [this] { return queued_ == 0 && !busy_; });
    }
    queued_ = 0;
    paused_ = false;
    // Bumping generation_ makes a writer still inside playSlot abandon its slot.
    resetRequested_ = true;
    ++generation_;
    wake_.notify_all();
    if (!onWriter) idle_.wait_for(lock, kResetWait, [this] { return !resetRequested_ && !busy_; });
    return kOk;
}

// The writer is joined outside the lock, because it needs the lock to see quit_ and leave.
int AlsaOutputDevice::close() {
    {
        std::lock_guard lock(mutex_);
        if (pcm_ == nullptr) return kOk;
        // Joining from the writer itself would never return, so it is refused.
        if (std::this_thread::get_id() == writer_.get_id()) {
            setLastError("The audio device cannot be closed from its own playback thread.");
            return kErrDeviceClose;
        }
        quit_ = true;
        wake_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    std::lock_guard lock(mutex_);
    alsa().pcm_drop(pcm_);
    const int err = alsa().pcm_close(pcm_);
    pcm_ = nullptr;
    client_ = nullptr;
    queued_ = 0;
    inFlight_ = -1;
    busy_ = false;
    paused_ = false;
    quit_ = false;
    if (err < 0) {
        setLastError("Cannot close the audio device " + quoted(deviceName_) + ": " + alsa().strerror(err) +
                     ".");
        return kErrDeviceClose;
    }
    return kOk;
}

// Only flags the request; the writer pauses the hardware, between chunks or while idle.
int AlsaOutputDevice::pause() {
    std::lock_guard lock(mutex_);
    if (pcm_ != nullptr) {
        paused_ = true;
        wake_.notify_all();
    }
    return kOk;
}

int AlsaOutputDevice::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    wake_.notify_all();
    return kOk;
}

std::uint32_t AlsaOutputDevice::getVolume() {
    return volume_.load();
}

int AlsaOutputDevice::setVolume(std::uint32_t volume) {
    volume_.store(volume);
    return kOk;
}

// Truncated to 32 bits, so it wraps after 2^32 frames, about 27 hours at 44100 Hz.
std::uint32_t AlsaOutputDevice::getPosition() {
    return static_cast<std::uint32_t>(framesPlayed_.load());
}

// Runs under the lock and drops it around every ALSA call and the client callback. Quit comes
// first, then a reset, then a pause change, then playing the oldest slot.
void AlsaOutputDevice::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            return quit_ || resetRequested_ || paused_ != hardwarePaused_ || (queued_ > 0 && !paused_);
        });
        if (quit_) return;
        if (resetRequested_) {
            // The ALSA calls run unlocked so write, pause and stop are not held up.
            lock.unlock();
            dropQueuedAudio();
            lock.lock();
            resetRequested_ = false;
            hardwarePaused_ = false;
            idle_.notify_all();
            continue;
        }
        if (paused_ != hardwarePaused_) {
            const bool pause = paused_;
            lock.unlock();
            setHardwarePause(pause);
            lock.lock();
            hardwarePaused_ = pause;
            continue;
        }

        // The slot stays queued while it plays: head_ and queued_ move only after a complete play,
        // so a stop during it leaves the count as stop set it.
        const std::uint64_t generation = generation_;
        const int index = head_;
        inFlight_ = index;
        busy_ = true;
        lock.unlock();
        const bool played = playSlot(slots_[static_cast<std::size_t>(index)], generation);
        lock.lock();
        inFlight_ = -1;
        // An abandoned slot is not dequeued; stop has already zeroed queued_.
        if (!played || generation != generation_) {
            busy_ = false;
            idle_.notify_all();
            continue;
        }
        // The played slot is now free, so renderBuffer can refill it through write.
        head_ = (head_ + 1) % 2;
        --queued_;
        // The client's lock is taken inside renderBuffer, and the client calls write: never hold ours.
        lock.unlock();
        if (client_->isPlaying()) client_->renderBuffer();
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

// Called with the lock held; may release and reacquire it. Returns true when playing may go on,
// with the hardware unpaused.
bool AlsaOutputDevice::waitWhilePaused(std::unique_lock<std::mutex>& lock, std::uint64_t generation) {
    while (paused_ && !quit_ && generation == generation_) {
        // The hardware is paused once, then the thread sleeps until resume, stop or close.
        if (!hardwarePaused_) {
            lock.unlock();
            setHardwarePause(true);
            lock.lock();
            hardwarePaused_ = true;
            continue;
        }
        wake_.wait(lock);
    }
    if (quit_ || generation != generation_) return false;
    if (hardwarePaused_) {
        lock.unlock();
        setHardwarePause(false);
        lock.lock();
        hardwarePaused_ = false;
    }
    return true;
}

// Called without the lock; the slot cannot be overwritten meanwhile because inFlight_ marks it.
bool AlsaOutputDevice::playSlot(const Slot& slot, std::uint64_t generation) {
    std::uint32_t done = 0;
    while (done < slot.frames) {
        {
            std::unique_lock lock(mutex_);
            // Checked before every chunk, so a pause takes effect within one period.
            if (!waitWhilePaused(lock, generation)) return false;
        }
        const std::uint32_t frames = std::min(periodFrames_, slot.frames - done);
        const std::int16_t* source = slot.samples.data() + static_cast<std::size_t>(done) * 2;
        const std::uint32_t volume = volume_.load();
        const std::int16_t* chunk = source;
        // The volume is read per chunk, so a change is heard within one period; full volume skips
        // the copy.
        if (volume != 0xFFFFFFFFu) {
            // Low 16 bits are the left channel's gain, high 16 bits the right's.
            const std::uint32_t left = volume & 0xFFFFu;
            const std::uint32_t right = volume >> 16;
            for (std::uint32_t i = 0; i < frames; ++i) {
                scratch_[2 * i] = applyGain(source[2 * i], left);
                scratch_[2 * i + 1] = applyGain(source[2 * i + 1], right);
            }
            chunk = scratch_.data();
        }
        writeFrames(chunk, frames);
        done += frames;
    }
    return true;
}

// Writes one chunk, recovering from errors where it can; the chunk always counts as written so the
// position keeps advancing.
void AlsaOutputDevice::writeFrames(const std::int16_t* samples, std::uint32_t frames) {
    std::uint32_t left = frames;
    int recoveries = 0;
    while (left > 0) {
        const snd_pcm_sframes_t written = alsa().pcm_writei(pcm_, samples, left);
        if (written > 0) {
            samples += written * 2;
            left -= static_cast<std::uint32_t>(written);
            continue;
        }
        // Should the PCM come back non-blocking, waits up to 100 ms for room.
        if (written == -EAGAIN) {
            alsa().pcm_wait(pcm_, 100);
            continue;
        }
        // Underruns and suspends are recovered; anything else, or a device that keeps failing, loses the
        // rest of the chunk but still takes its playing time, so the song keeps its pace.
        if (written < 0 && ++recoveries <= kMaxRecoveries &&
            alsa().pcm_recover(pcm_, static_cast<int>(written), 1) == 0) {
            continue;
        }
        // Sleeps for the unwritten part: 1102 frames at 44100 Hz is about 25 ms.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uint64_t{left} * 1000000 / static_cast<unsigned>(sampleRate_)));
        break;
    }
    framesWritten_ += frames;
    if (nullPcm_) {
        const auto now = Clock::now();
        // paceUntil_ moves forward by each chunk's duration; sleeping until one ring before it
        // lets the null PCM run at most one ring ahead, as a real card would.
        paceUntil_ =
            std::max(paceUntil_, now) +
            std::chrono::microseconds(std::uint64_t{frames} * 1000000 / static_cast<unsigned>(sampleRate_));
        const auto ring = std::chrono::microseconds(std::uint64_t{ringFrames_} * 1000000 /
                                                    static_cast<unsigned>(sampleRate_));
        std::this_thread::sleep_until(paceUntil_ - ring);
    }
    updatePosition();
}

void AlsaOutputDevice::updatePosition() {
    // The delay is what has been written but not yet heard; position is frames written minus it.
    std::uint64_t delay = 0;
    if (nullPcm_) {
        const auto backlog = paceUntil_ - Clock::now();
        if (backlog > Clock::duration::zero()) {
            delay = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(backlog).count() *
                static_cast<unsigned>(sampleRate_) / 1000000);
        }
    } else {
        snd_pcm_sframes_t frames = 0;
        if (alsa().pcm_delay(pcm_, &frames) == 0 && frames > 0) delay = static_cast<std::uint64_t>(frames);
    }
    // The delay is capped at framesWritten_ so the subtraction cannot wrap, and framesPlayed_ only
    // ever grows.
    const std::uint64_t played = framesWritten_ - std::min(delay, framesWritten_);
    if (played > framesPlayed_.load()) framesPlayed_.store(played);
}

void AlsaOutputDevice::setHardwarePause(bool pause) {
    // The null PCM has no hardware; the remaining backlog is frozen on pause and re-applied on
    // resume.
    if (nullPcm_) {
        const auto now = Clock::now();
        if (pause) {
            pausedBacklog_ = std::max(paceUntil_ - now, Clock::duration::zero());
        } else {
            paceUntil_ = now + pausedBacklog_;
        }
        return;
    }
    if (pause) {
        // Without hardware pause the ring plays out and the underrun is recovered on resume.
        pcmPaused_ =
            canPause_ && alsa().pcm_state(pcm_) == SND_PCM_STATE_RUNNING && alsa().pcm_pause(pcm_, 1) == 0;
        return;
    }
    // If the card refuses to resume, the ring is dropped and the PCM made ready again, losing what
    // it held.
    if (pcmPaused_ && alsa().pcm_pause(pcm_, 0) < 0) {
        alsa().pcm_drop(pcm_);
        alsa().pcm_prepare(pcm_);
    }
    pcmPaused_ = false;
}

// Runs on the writer after a stop: discards the ring and makes the PCM ready for the next write.
void AlsaOutputDevice::dropQueuedAudio() {
    alsa().pcm_drop(pcm_);
    alsa().pcm_prepare(pcm_);
    pcmPaused_ = false;
    // The null PCM's backlog is discarded as well.
    paceUntil_ = Clock::now();
    // What the ring still held was never played.
    framesWritten_ = framesPlayed_.load();
}

} // namespace tarnwick

// The software mixer: buffer management, block rendering, output conversion and device control.
#include "mixer/SampleMixer.h"

#include "core/ResultCodes.h"
#include "mixer/MixKernels.h"
#include "mixer/NullOutputDevice.h"

#include <algorithm>
#include <cmath>

// The AVX2 conversion is built where the compiler can target it per function, as the mixing kernels are.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_AVX2_CONVERT 1
#else
// Without AVX2, the SSE2 loop takes groups of eight words where the compiler targets SSE2, and the
// scalar loop below converts whatever is left in every build.
#define TARNWICK_AVX2_CONVERT 0
#endif

#if TARNWICK_AVX2_CONVERT
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick {

namespace {

// The mixer's block at 44100 Hz; other rates scale it and round down. For example, 48000 Hz gives
// 48000 x 176 / 44100 = 191.56, so 191 frames, while 22050 Hz gives exactly 88.
constexpr std::uint32_t kReferenceBlockFrames = 176;
constexpr std::uint32_t kReferenceRate = 44100;

// Clamping a word to -(32768 << shift) .. (32768 << shift) - 1 and then shifting gives the same as
// shifting first and saturating to 16 bits, which the vector pack instruction does by itself. The words are
// zeroed as they are read, which readies the accumulator for the next buffer while it is still in cache.
#if TARNWICK_AVX2_CONVERT
// Sixteen words a step; the pack works within 128-bit halves, so the quarters are put back in order.
__attribute__((target("avx2"))) std::size_t convertAvx2(std::int32_t* in, std::int16_t* out,
                                                        std::size_t count, std::uint32_t shift) {
    // _mm256_sra_epi32 takes its count from the low bits of a 128-bit register, and callers cap
    // the shift at 31.
    const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    // Each step reads sixteen words as two 8-word halves and writes sixteen 16-bit samples; fewer
    // than sixteen left stop the loop.
    for (; i + 16 <= count; i += 16) {
        auto* low = reinterpret_cast<__m256i*>(in + i);
        auto* high = reinterpret_cast<__m256i*>(in + i + 8);
        const __m256i packed = _mm256_packs_epi32(_mm256_sra_epi32(_mm256_loadu_si256(low), amount),
                                                  _mm256_sra_epi32(_mm256_loadu_si256(high), amount));
        // Both loads have already been made by the pack expression above, so zeroing the words
        // here loses nothing.
        _mm256_storeu_si256(low, zero);
        _mm256_storeu_si256(high, zero);
        // The pack leaves its quarters in the order low 0-3, high 0-3, low 4-7, high 4-7; 0xD8
        // picks quarters 0, 2, 1, 3, which puts the low half's eight samples before the high
        // half's.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    // The words done, a multiple of sixteen; the narrower loops go on from here.
    return i;
}
#endif

void convertToSixteenAndClear(std::int32_t* in, std::int16_t* out, std::size_t count, std::uint32_t shift) {
    std::size_t i = 0;
#if TARNWICK_AVX2_CONVERT
    // AVX2 runs only when the active mixing kernel is not the scalar one, so the same choice rules
    // both. Otherwise i stays 0 and SSE2 takes every group of eight.
    if (activeMixKernel() != MixKernel::Scalar) i = convertAvx2(in, out, count, shift);
#endif
#ifdef __SSE2__
    const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m128i zero = _mm_setzero_si128();
    // After the AVX2 loop at most fifteen words remain, so this takes at most one step.
    for (; i + 8 <= count; i += 8) {
        auto* low = reinterpret_cast<__m128i*>(in + i);
        auto* high = reinterpret_cast<__m128i*>(in + i + 4);
        const __m128i packed = _mm_packs_epi32(_mm_sra_epi32(_mm_loadu_si128(low), amount),
                                               _mm_sra_epi32(_mm_loadu_si128(high), amount));
        _mm_storeu_si128(low, zero);
        _mm_storeu_si128(high, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
#endif
    for (; i < count; ++i) {
        // Same result as the vector pack: with shift 1, a word of 70000 becomes 35000, then 32767;
        // the shift is arithmetic, so negatives round down.
        out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(in[i] >> shift, -32768, 32767));
        in[i] = 0;
    }
}

} // namespace

SampleMixer::SampleMixer(std::uint32_t capacity, std::int32_t rate, std::int32_t blocksPerBuffer,
                         OutputDeviceFactory factory)
    : sampleRate(rate) {
    if (rate > 0) {
        // For example 0x7FFFFFFF / 44100 = 48695. A rate of zero or less leaves stepScale and
        // blockFrames at 0, so bufferFrames is 0 and nothing ever renders.
        stepScale = 0x7FFFFFFF / rate;
        // The 64-bit product keeps rate x 176 from overflowing for large rates.
        blockFrames = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * kReferenceBlockFrames /
                                                 kReferenceRate);
    }
    // Every allocated record is mixed at first.
    allocateChannels(std::min(capacity, kMaxChannels));
    mixedChannelCount_ = channelCapacity_;
    // A bad block count leaves the mixer without buffers: it renders nothing until setBufferBlocks succeeds.
    bufferBlocks = blocksPerBuffer;
    if (blocksPerBuffer > 0 && blocksPerBuffer <= kMaxBufferBlocks) {
        bufferFrames = static_cast<std::uint32_t>(blocksPerBuffer) * blockFrames;
        for (auto& out : output_) out.assign(static_cast<std::size_t>(bufferFrames) * 2, 0);
        accum_.assign(static_cast<std::size_t>(bufferFrames) * 2, 0);
    }
    if (factory) device_ = factory();
    // A factory that returns nothing also gets the null device.
    if (!device_) device_ = std::make_unique<NullOutputDevice>();
}

SampleMixer::~SampleMixer() {
    // The device's thread must not start a render of a half-destroyed player; derived classes close the
    // device in their own destructors, this is the last line.
    playing = false;
    (void)closeDevice();
}

void SampleMixer::allocateChannels(std::uint32_t n) {
    // Both arrays are rebuilt at the same size, every record reset, so the mute mask has to be
    // written back.
    mixChannels.assign(n, MixChannel{});
    pendingChannels.assign(n, MixChannel{});
    channelCapacity_ = n;
    applyMutedChannels();
}

void SampleMixer::applyMutedChannels() {
    constexpr std::size_t kMaskBits = 64;
    // The mask has 64 bits; taking the smaller array also guards against arrays a player has
    // replaced at different sizes.
    const std::size_t count = std::min({mixChannels.size(), pendingChannels.size(), kMaskBits});
    for (std::size_t c = 0; c < count; ++c) {
        const bool muted = ((mutedChannels_ >> c) & 1u) != 0;
        for (MixChannel* channel : {&mixChannels[c], &pendingChannels[c]}) {
            // Only the MIX_MUTED bit changes; the record's other flags stay.
            channel->flags = muted ? (channel->flags | MIX_MUTED) : (channel->flags & ~MIX_MUTED);
        }
    }
}

void SampleMixer::setMutedChannels(std::uint64_t mask) {
    std::lock_guard lock(mutex_);
    mutedChannels_ = mask;
    applyMutedChannels();
}

std::uint64_t SampleMixer::mutedChannels() const {
    std::lock_guard lock(mutex_);
    return mutedChannels_;
}

int SampleMixer::clearChannels() {
    std::lock_guard lock(mutex_);
    std::fill(mixChannels.begin(), mixChannels.end(), MixChannel{});
    std::fill(pendingChannels.begin(), pendingChannels.end(), MixChannel{});
    applyMutedChannels();
    return kOk;
}

void SampleMixer::ensureChannelCapacity(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    // Growing inside a render would allocate on the audio thread and free records being mixed.
    if (rendering_) return;
    n = std::min(n, kMaxChannels);
    // Never shrinks: a smaller n keeps the existing records.
    if (channelCapacity_ >= n) return;
    allocateChannels(n);
}

void SampleMixer::setMixedChannelCount(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    ensureChannelCapacity(n);
    // If the growth was refused inside a render, n is cut to the current capacity: capacity 32 and
    // n 64 mix 32.
    mixedChannelCount_ = std::min(n, channelCapacity_);
}

void SampleMixer::usePullRendering() {
    (void)closeDevice();
    std::lock_guard lock(mutex_);
    device_.reset();
}

int SampleMixer::openDevice() {
    std::lock_guard lock(mutex_);
    // An open device is left alone, channels included.
    if (deviceOpen) return kOk;
    if (device_) {
        // A failed open leaves deviceOpen false and the channels untouched; without a device,
        // opening only clears the channels.
        const int result = device_->open(sampleRate, *this);
        if (result != kOk) return result;
    }
    std::fill(mixChannels.begin(), mixChannels.end(), MixChannel{});
    std::fill(pendingChannels.begin(), pendingChannels.end(), MixChannel{});
    applyMutedChannels();
    deviceOpen = true;
    return kOk;
}

const std::int16_t* SampleMixer::outputBuffer(int index) const {
    // Any index maps to buffer 0 or 1: 2 gives 0, 3 gives 1.
    return output_[index & 1].data();
}

void SampleMixer::renderBuffer() {
    std::lock_guard lock(mutex_);
    auto& out = output_[static_cast<std::size_t>(currentBuffer & 1)];
    // Buffers cleared by a failed setBufferBlocks, or a render that produced nothing, leave
    // currentBuffer where it is.
    if (out.size() < static_cast<std::size_t>(bufferFrames) * 2 || mixInto(out.data()) == 0) return;
    if (device_) (void)device_->write(out.data(), bufferFrames);
    currentBuffer = (currentBuffer + 1) % 2;
}

std::uint32_t SampleMixer::renderInto(std::int16_t* out) {
    std::lock_guard lock(mutex_);
    return mixInto(out);
}

bool SampleMixer::mixBlocks() {
    // The accumulator is all zeros here: it starts so and every conversion clears it.
    if (bufferFrames == 0 || accum_.size() < static_cast<std::size_t>(bufferFrames) * 2) return false;
    // Paused, the accumulator stays zero and onMixBlock is not called, so the conversion writes
    // silence and playback's clock stands still.
    if (outputPaused) return true;
    // Makes ensureChannelCapacity refuse to reallocate while hooks and routines hold the records.
    rendering_ = true;
    // Chosen once per buffer: a change of interpolation or routine takes effect from the next
    // buffer.
    const MixRoutine routine = mixRoutineFor(interpolation, mixRoutine);
    std::int32_t* dest = accum_.data();
    std::uint32_t count = 0;
    if (metering()) meterPeaks_.fill(0);
    for (std::int32_t block = 0; block < bufferBlocks; ++block) {
        onMixBlock();
        // The hook may have changed the count; the arrays may have been replaced by a player.
        count = static_cast<std::uint32_t>(
            std::min<std::size_t>({mixedChannelCount_, mixChannels.size(), pendingChannels.size()}));
        routine(*this, count, dest, blockFrames);
        // bufferBlocks steps of blockFrames x 2 words fill exactly bufferFrames x 2 words, the
        // accumulator's size.
        dest += static_cast<std::size_t>(blockFrames) * 2;
    }
    rendering_ = false;
    // Meters are published for the channel count of the last block.
    if (metering()) publishMeters(count);
    return true;
}

std::uint32_t SampleMixer::mixInto(std::int16_t* out) {
    if (!mixBlocks()) return 0;
    // Capped so that shifting a 32-bit word stays defined.
    const std::uint32_t shift = std::min<std::uint32_t>(outputShift, 31);
    if (!levelChanged()) {
        convertToSixteenAndClear(accum_.data(), out, accum_.size(), shift);
        return bufferFrames;
    }
    // A changed level leaves fractions of the last bit: triangular dither of one bit either way turns the
    // rounding error into steady noise instead of distortion that follows the music.
    const double scale = static_cast<double>(outputGain) / static_cast<double>(1u << shift);
    std::uint32_t state = ditherState_;
    // A 32-bit xorshift; from a nonzero state it never reaches zero. Each call gives a value in
    // [0, 1), and the difference of two is triangular over (-1, 1).
    auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state) * (1.0 / 4294967296.0);
    };
    for (std::size_t i = 0; i < accum_.size(); ++i) {
        const double value = accum_[i] * scale + uniform() - uniform();
        // Rounds half up, then saturates to 16 bits as the integer path does.
        out[i] = static_cast<std::int16_t>(std::clamp(std::floor(value + 0.5), -32768.0, 32767.0));
        // Cleared as it is read, like the integer path, so the next buffer starts from zero.
        accum_[i] = 0;
    }
    // Kept so that the noise runs on across buffers instead of repeating.
    ditherState_ = state;
    return bufferFrames;
}

std::uint32_t SampleMixer::renderIntoFloat(float* out) {
    std::lock_guard lock(mutex_);
    if (!mixBlocks()) return 0;
    const std::uint32_t shift = std::min<std::uint32_t>(outputShift, 31);
    // With gain 1 and shift 1 the scale is 1/65536: a word of 65536, which shifts to 32768,
    // becomes 1.0.
    const double scale = static_cast<double>(outputGain) / (32768.0 * static_cast<double>(1ull << shift));
    for (std::size_t i = 0; i < accum_.size(); ++i) {
        // No clamp and no dither; the word is cleared for the next buffer.
        out[i] = static_cast<float>(accum_[i] * scale);
        accum_[i] = 0;
    }
    return bufferFrames;
}

int SampleMixer::stopDevice() {
    bool wasPaused = false;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock, while the device is stopped outside it, because stopping waits
        // for the device's thread, which needs the mutex to render.
        playing = false;
        wasPaused = outputPaused;
        outputPaused = false;
    }
    // A pulled mixer has nothing to stop.
    if (!device_) return kOk;
    // A paused device never plays its queued buffers out, so the drain below would not end.
    if (wasPaused) (void)device_->resume();
    return device_->stop();
}

int SampleMixer::closeDevice() {
    {
        std::lock_guard lock(mutex_);
        if (!deviceOpen) return kOk;
    }
    (void)stopDevice();
    if (device_) (void)device_->close();
    std::lock_guard lock(mutex_);
    deviceOpen = false;
    return kOk;
}

int SampleMixer::pauseOutput() {
    std::lock_guard lock(mutex_);
    // From here mixBlocks renders silence without advancing playback.
    outputPaused = true;
    if (device_) (void)device_->pause();
    return kOk;
}

int SampleMixer::resumeOutput() {
    std::lock_guard lock(mutex_);
    outputPaused = false;
    if (device_) (void)device_->resume();
    return kOk;
}

int SampleMixer::setBufferBlocks(std::int32_t n) {
    (void)closeDevice();
    std::lock_guard lock(mutex_);
    bufferBlocks = n;
    if (n <= 0 || n > kMaxBufferBlocks) {
        // bufferFrames 0 makes mixBlocks refuse every render, though bufferBlocks keeps the
        // rejected value.
        bufferFrames = 0;
        for (auto& out : output_) out.clear();
        accum_.clear();
        return kErrMemory;
    }
    // For example 48000 Hz with 4 blocks gives 191 x 4 = 764 frames, 1528 words in each buffer.
    bufferFrames = static_cast<std::uint32_t>(n) * blockFrames;
    for (auto& out : output_) out.assign(static_cast<std::size_t>(bufferFrames) * 2, 0);
    accum_.assign(static_cast<std::size_t>(bufferFrames) * 2, 0);
    return kOk;
}

void SampleMixer::setMetering(bool on) {
    std::lock_guard lock(mutex_);
    if (on == metering()) return;
    if (on) {
        // One block of interleaved words, the most one channel call compares.
        meterScratch_ = std::make_unique<std::int32_t[]>(static_cast<std::size_t>(blockFrames) * 2);
        meterPeaks_.fill(0);
    } else {
        meterScratch_.reset();
        for (auto& level : meterLevels_) level.store(0.0f, std::memory_order_relaxed);
        // A count of 0 makes channelLevels return an empty list.
        meterChannelCount_.store(0, std::memory_order_relaxed);
    }
}

void SampleMixer::channelLevels(std::vector<float>& out) const {
    const std::uint32_t count =
        std::min(meterChannelCount_.load(std::memory_order_relaxed), kMeteredChannels);
    out.resize(count);
    for (std::uint32_t c = 0; c < count; ++c) out[c] = meterLevels_[c].load(std::memory_order_relaxed);
}

void SampleMixer::meterBeforeChannel(const std::int32_t* dest, std::uint32_t frames) {
    // Capped so the copy fits the one-block scratch.
    frames = std::min(frames, blockFrames);
    std::copy(dest, dest + static_cast<std::size_t>(frames) * 2, meterScratch_.get());
}

void SampleMixer::meterAfterChannel(std::uint32_t channel, const std::int32_t* dest, std::uint32_t frames) {
    if (channel >= kMeteredChannels) return;
    frames = std::min(frames, blockFrames);
    std::int64_t peak = meterPeaks_[channel];
    const std::int32_t* before = meterScratch_.get();
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * 2; ++i) {
        // What this channel added; 64 bits keep the subtraction and the negation from overflowing.
        const std::int64_t added = std::int64_t{dest[i]} - before[i];
        peak = std::max(peak, added < 0 ? -added : added);
    }
    meterPeaks_[channel] = static_cast<std::int32_t>(std::min<std::int64_t>(peak, INT32_MAX));
}

void SampleMixer::publishMeters(std::uint32_t channels) {
    channels = std::min(channels, kMeteredChannels);
    // With shift 1, full scale is 65536, so a peak of 32768 reads as 0.5.
    const double fullScale = 32768.0 * static_cast<double>(1ull << std::min<std::uint32_t>(outputShift, 31));
    for (std::uint32_t c = 0; c < channels; ++c) {
        const double level = std::min(1.0, static_cast<double>(meterPeaks_[c]) / fullScale);
        meterLevels_[c].store(static_cast<float>(level), std::memory_order_relaxed);
    }
    // The count is stored after the levels it covers.
    meterChannelCount_.store(channels, std::memory_order_relaxed);
}

std::uint32_t SampleMixer::countActiveChannels() const {
    std::lock_guard lock(mutex_);
    // Only the records being mixed are counted.
    const std::size_t count = std::min<std::size_t>(mixedChannelCount_, mixChannels.size());
    return static_cast<std::uint32_t>(
        std::count_if(mixChannels.begin(), mixChannels.begin() + count,
                      [](const MixChannel& c) { return c.flags & MIX_ACTIVE; }));
}

} // namespace tarnwick

// The AVX2 and AVX-512 mixing loops and the run-time choice between them and the scalar loop.
#include "mixer/MixKernels.h"
#include "mixer/WideFilters.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_X86_KERNELS 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 unpack intrinsics start from a deliberately undefined vector and warn about it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <cpuid.h>
#include <immintrin.h>
// glibc's header spells its booleans _Bool, which clang does not take in C++.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define TARNWICK_GLIBC_CPU_FEATURES 1
#else
#define TARNWICK_GLIBC_CPU_FEATURES 0
#endif
#endif

namespace tarnwick {

#ifdef TARNWICK_X86_KERNELS

namespace {

// Lanes hold frames in the order that makes unpacklo/unpackhi of the left and right products come out as
// consecutive interleaved frames, with no cross-lane shuffle: in each 128-bit lane j, elements 0 and 1 are
// frames 2j and 2j+1, elements 2 and 3 are the same frames of the second half.

// Each lane's left and right gains for a group of frames in the lane order `order`, moving on by the ramp
// from group to group.
template <bool Ramp> struct GainsAvx2 {
    __m256i left;
    __m256i right;
    __m256i stepLeft;
    __m256i stepRight;

    template <typename Span>
    __attribute__((target("avx2"))) GainsAvx2(const Span& span, __m256i order)
        : left(_mm256_set1_epi32(span.gainLeft)), right(_mm256_set1_epi32(span.gainRight)),
          stepLeft(_mm256_setzero_si256()), stepRight(_mm256_setzero_si256()) {
        if constexpr (Ramp) {
            left = _mm256_add_epi32(left, _mm256_mullo_epi32(order, _mm256_set1_epi32(span.rampLeft)));
            right = _mm256_add_epi32(right, _mm256_mullo_epi32(order, _mm256_set1_epi32(span.rampRight)));
            stepLeft = _mm256_slli_epi32(_mm256_set1_epi32(span.rampLeft), 3);
            stepRight = _mm256_slli_epi32(_mm256_set1_epi32(span.rampRight), 3);
        }
    }
    __attribute__((target("avx2"))) void next() {
        if constexpr (Ramp) {
            left = _mm256_add_epi32(left, stepLeft);
            right = _mm256_add_epi32(right, stepRight);
        }
    }
};

template <bool Ramp> struct GainsAvx512 {
    __m512i left;
    __m512i right;
    __m512i stepLeft;
    __m512i stepRight;

    template <typename Span>
    __attribute__((target("avx512f"))) GainsAvx512(const Span& span, __m512i order)
        : left(_mm512_set1_epi32(span.gainLeft)), right(_mm512_set1_epi32(span.gainRight)),
          stepLeft(_mm512_setzero_si512()), stepRight(_mm512_setzero_si512()) {
        if constexpr (Ramp) {
            left = _mm512_add_epi32(left, _mm512_mullo_epi32(order, _mm512_set1_epi32(span.rampLeft)));
            right = _mm512_add_epi32(right, _mm512_mullo_epi32(order, _mm512_set1_epi32(span.rampRight)));
            stepLeft = _mm512_slli_epi32(_mm512_set1_epi32(span.rampLeft), 4);
            stepRight = _mm512_slli_epi32(_mm512_set1_epi32(span.rampRight), 4);
        }
    }
    __attribute__((target("avx512f"))) void next() {
        if constexpr (Ramp) {
            left = _mm512_add_epi32(left, stepLeft);
            right = _mm512_add_epi32(right, stepRight);
        }
    }
};

// Adds the group's samples times the gains to `count` (1..8) interleaved frames at out; the lanes hold the
// frames in the order above, so unpacklo/unpackhi give consecutive frames.
template <bool Ramp>
__attribute__((target("avx2"))) inline void addFramesAvx2(std::int32_t* out, __m256i sample,
                                                          const GainsAvx2<Ramp>& gains, std::uint32_t count) {
    const __m256i left = _mm256_srai_epi32(_mm256_mullo_epi32(sample, gains.left), 15);
    const __m256i right = _mm256_srai_epi32(_mm256_mullo_epi32(sample, gains.right), 15);
    if (count == 8) {
        auto* vout = reinterpret_cast<__m256i*>(out);
        _mm256_storeu_si256(vout,
                            _mm256_add_epi32(_mm256_loadu_si256(vout), _mm256_unpacklo_epi32(left, right)));
        _mm256_storeu_si256(
            vout + 1, _mm256_add_epi32(_mm256_loadu_si256(vout + 1), _mm256_unpackhi_epi32(left, right)));
        return;
    }
    // Word j of each half belongs to frame j / 2 of that half.
    const __m256i wordFrame = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i low = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), wordFrame);
    const __m256i high = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count) - 4), wordFrame);
    _mm256_maskstore_epi32(
        out, low, _mm256_add_epi32(_mm256_maskload_epi32(out, low), _mm256_unpacklo_epi32(left, right)));
    _mm256_maskstore_epi32(
        out + 8, high,
        _mm256_add_epi32(_mm256_maskload_epi32(out + 8, high), _mm256_unpackhi_epi32(left, right)));
}

// The same for sixteen lanes and 1..16 frames.
template <bool Ramp>
__attribute__((target("avx512f"))) inline void
addFramesAvx512(std::int32_t* out, __m512i sample, const GainsAvx512<Ramp>& gains, std::uint32_t count) {
    const __m512i left = _mm512_srai_epi32(_mm512_mullo_epi32(sample, gains.left), 15);
    const __m512i right = _mm512_srai_epi32(_mm512_mullo_epi32(sample, gains.right), 15);
    // Word j of each half of the output belongs to frame j / 2 of that half.
    const auto low = static_cast<__mmask16>((1u << (2 * (count < 8 ? count : 8))) - 1);
    const auto high = static_cast<__mmask16>(count > 8 ? (1u << (2 * (count - 8))) - 1 : 0);
    _mm512_mask_storeu_epi32(
        out, low, _mm512_add_epi32(_mm512_maskz_loadu_epi32(low, out), _mm512_unpacklo_epi32(left, right)));
    _mm512_mask_storeu_epi32(
        out + 16, high,
        _mm512_add_epi32(_mm512_maskz_loadu_epi32(high, out + 16), _mm512_unpackhi_epi32(left, right)));
}

// Both kernels: an index and weight per lane from a 16.16 accumulator, one 32-bit gather that fetches a
// frame and its right-hand neighbour, and one multiply-add of the two weights. The interpolation
// s0 * (4096 - w) + s1 * w is the same integer as (s1 - s0) * w + s0 * 4096 and fits 28 bits.

// The default kernel on AVX2 machines keeps its own gain and store code: the shared helpers above cost it
// about 2% (register spills) where the other kernels lose nothing.
template <bool Sixteen, bool Interp, bool Ramp>
__attribute__((target("avx2"))) std::uint32_t spanAvx2(const MixSpan& span, std::int32_t* dest,
                                                       std::uint32_t frames) {
    constexpr std::uint32_t kWidth = 8;
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i velocity = _mm256_set1_epi32(span.velocity);
    __m256i acc = _mm256_add_epi32(_mm256_set1_epi32(span.fraction), _mm256_mullo_epi32(order, velocity));
    const __m256i accStep = _mm256_slli_epi32(velocity, 3);
    const __m256i base = _mm256_set1_epi32(span.position);
    __m256i gainLeft = _mm256_set1_epi32(span.gainLeft);
    __m256i gainRight = _mm256_set1_epi32(span.gainRight);
    [[maybe_unused]] __m256i rampLeft = _mm256_setzero_si256();
    [[maybe_unused]] __m256i rampRight = _mm256_setzero_si256();
    if constexpr (Ramp) {
        gainLeft = _mm256_add_epi32(gainLeft, _mm256_mullo_epi32(order, _mm256_set1_epi32(span.rampLeft)));
        gainRight = _mm256_add_epi32(gainRight, _mm256_mullo_epi32(order, _mm256_set1_epi32(span.rampRight)));
        rampLeft = _mm256_slli_epi32(_mm256_set1_epi32(span.rampLeft), 3);
        rampRight = _mm256_slli_epi32(_mm256_set1_epi32(span.rampRight), 3);
    }
    // 8-bit frames b0, b1 become the 16-bit pair b0 * 256, b1 * 256.
    const __m256i widen =
        _mm256_setr_epi8(-128, 0, -128, 1, -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13, -128, 0,
                         -128, 1, -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13);
    const __m256i weightMask = _mm256_set1_epi32(0xFFF);
    const __m256i unity = _mm256_set1_epi32(4096);

    // Store masks for a partial last group: word j of each half belongs to frame j / 2 of that half.
    const __m256i wordFrame = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i one = _mm256_set1_epi32(1);
    constexpr std::int64_t kWindow = 16;

    std::int64_t first = span.fraction; // accumulator of the group's first frame
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t count = frames - done < kWidth ? frames - done : kWidth;
        const std::int64_t firstIndex = span.position + (first >> 16);
        const std::int64_t lastIndex =
            span.position + ((first + std::int64_t{span.velocity} * (count - 1)) >> 16);
        const std::int64_t lowest = firstIndex < lastIndex ? firstIndex : lastIndex;
        const std::int64_t highest = firstIndex < lastIndex ? lastIndex : firstIndex;
        if (highest > span.readLimit) break;
        first += std::int64_t{span.velocity} * kWidth;
        // A group whose frames and right-hand neighbours lie within 16 frames (any step up to about 2) takes
        // them from one load and two dword permutes instead of a gather.
        const bool window = highest + 1 - lowest < kWindow && lowest + kWindow - 1 <= span.lastFrame;
        const bool whole = count == kWidth;
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), order);

        const __m256i index = _mm256_add_epi32(base, _mm256_srai_epi32(acc, 16));
        const auto* data = static_cast<const int*>(span.data);
        __m256i pair;
        if (window) {
            __m256i frames16;
            if constexpr (Sixteen) {
                frames16 = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(static_cast<const std::int16_t*>(span.data) + lowest));
            } else {
                const __m128i bytes = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(static_cast<const std::int8_t*>(span.data) + lowest));
                frames16 = _mm256_slli_epi16(_mm256_cvtepi8_epi16(bytes), 8);
            }
            // Frames r and r + 1 are one dword when r is even; when r is odd, the top of dword r / 2 and the
            // bottom of the next.
            const __m256i offset = _mm256_sub_epi32(index, _mm256_set1_epi32(static_cast<int>(lowest)));
            const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(offset, one), 4);
            const __m256i low = _mm256_permutevar8x32_epi32(frames16, _mm256_srli_epi32(offset, 1));
            const __m256i high =
                _mm256_permutevar8x32_epi32(frames16, _mm256_srli_epi32(_mm256_add_epi32(offset, one), 1));
            pair = _mm256_or_si256(_mm256_srlv_epi32(low, shift), _mm256_sllv_epi32(high, shift));
        } else if constexpr (Sixteen) {
            pair = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), data, index, lanes, 2);
        } else {
            pair = _mm256_shuffle_epi8(
                _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), data, index, lanes, 1), widen);
        }
        __m256i sample;
        if constexpr (Interp) {
            const __m256i w = _mm256_and_si256(_mm256_srli_epi32(acc, 4), weightMask);
            const __m256i weights = _mm256_sub_epi32(_mm256_add_epi32(_mm256_slli_epi32(w, 16), unity), w);
            sample = _mm256_srai_epi32(_mm256_madd_epi16(pair, weights), 12);
        } else {
            sample = _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16);
        }
        const __m256i left = _mm256_srai_epi32(_mm256_mullo_epi32(sample, gainLeft), 15);
        const __m256i right = _mm256_srai_epi32(_mm256_mullo_epi32(sample, gainRight), 15);
        std::int32_t* out = dest + 2 * done;
        if (whole) {
            auto* vout = reinterpret_cast<__m256i*>(out);
            _mm256_storeu_si256(
                vout, _mm256_add_epi32(_mm256_loadu_si256(vout), _mm256_unpacklo_epi32(left, right)));
            _mm256_storeu_si256(
                vout + 1, _mm256_add_epi32(_mm256_loadu_si256(vout + 1), _mm256_unpackhi_epi32(left, right)));
        } else {
            const __m256i low = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), wordFrame);
            const __m256i high =
                _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count) - 4), wordFrame);
            _mm256_maskstore_epi32(
                out, low,
                _mm256_add_epi32(_mm256_maskload_epi32(out, low), _mm256_unpacklo_epi32(left, right)));
            _mm256_maskstore_epi32(
                out + 8, high,
                _mm256_add_epi32(_mm256_maskload_epi32(out + 8, high), _mm256_unpackhi_epi32(left, right)));
        }
        done += count;

        acc = _mm256_add_epi32(acc, accStep);
        if constexpr (Ramp) {
            gainLeft = _mm256_add_epi32(gainLeft, rampLeft);
            gainRight = _mm256_add_epi32(gainRight, rampRight);
        }
    }
    return done;
}

template <bool Sixteen, bool Interp, bool Ramp>
__attribute__((target("avx512f,avx512bw"))) std::uint32_t spanAvx512(const MixSpan& span, std::int32_t* dest,
                                                                     std::uint32_t frames) {
    constexpr std::uint32_t kWidth = 16;
    const __m512i order = _mm512_setr_epi32(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m512i velocity = _mm512_set1_epi32(span.velocity);
    __m512i acc = _mm512_add_epi32(_mm512_set1_epi32(span.fraction), _mm512_mullo_epi32(order, velocity));
    const __m512i accStep = _mm512_slli_epi32(velocity, 4);
    const __m512i base = _mm512_set1_epi32(span.position);
    GainsAvx512<Ramp> gains(span, order);
    const __m512i widen = _mm512_set4_epi32(0x0D800C80, 0x09800880, 0x05800480, 0x01800080);
    const __m512i one = _mm512_set1_epi32(1);
    constexpr std::int64_t kWindow = 32;
    const __m512i weightMask = _mm512_set1_epi32(0xFFF);
    const __m512i unity = _mm512_set1_epi32(4096);

    std::int64_t first = span.fraction;
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t count = frames - done < kWidth ? frames - done : kWidth;
        const std::int64_t firstIndex = span.position + (first >> 16);
        const std::int64_t lastIndex =
            span.position + ((first + std::int64_t{span.velocity} * (count - 1)) >> 16);
        const std::int64_t lowest = firstIndex < lastIndex ? firstIndex : lastIndex;
        const std::int64_t highest = firstIndex < lastIndex ? lastIndex : firstIndex;
        if (highest > span.readLimit) break;
        first += std::int64_t{span.velocity} * kWidth;
        // A group whose frames and right-hand neighbours lie within 32 frames (any step up to about 2) takes
        // them from one load and a word permute instead of a gather.
        const bool window = highest + 1 - lowest < kWindow && lowest + kWindow - 1 <= span.lastFrame;
        const __mmask16 lanes = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(static_cast<int>(count)), order);

        const __m512i index = _mm512_add_epi32(base, _mm512_srai_epi32(acc, 16));
        __m512i pair;
        if (window) {
            __m512i frames32;
            if constexpr (Sixteen) {
                frames32 = _mm512_loadu_si512(static_cast<const std::int16_t*>(span.data) + lowest);
            } else {
                const __m256i bytes = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(static_cast<const std::int8_t*>(span.data) + lowest));
                frames32 = _mm512_slli_epi16(_mm512_cvtepi8_epi16(bytes), 8);
            }
            // Word 2j of lane j picks frame r, word 2j + 1 frame r + 1, r the lane's offset in the window.
            const __m512i offset = _mm512_sub_epi32(index, _mm512_set1_epi32(static_cast<int>(lowest)));
            const __m512i words =
                _mm512_or_si512(offset, _mm512_slli_epi32(_mm512_add_epi32(offset, one), 16));
            pair = _mm512_permutexvar_epi16(words, frames32);
        } else if constexpr (Sixteen) {
            pair = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, index, span.data, 2);
        } else {
            pair = _mm512_shuffle_epi8(
                _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, index, span.data, 1), widen);
        }
        __m512i sample;
        if constexpr (Interp) {
            const __m512i w = _mm512_and_si512(_mm512_srli_epi32(acc, 4), weightMask);
            const __m512i weights = _mm512_sub_epi32(_mm512_add_epi32(_mm512_slli_epi32(w, 16), unity), w);
            sample = _mm512_srai_epi32(_mm512_madd_epi16(pair, weights), 12);
        } else {
            sample = _mm512_srai_epi32(_mm512_slli_epi32(pair, 16), 16);
        }
        addFramesAvx512(dest + 2 * done, sample, gains, count);
        done += count;

        acc = _mm512_add_epi32(acc, accStep);
        gains.next();
    }
    return done;
}

// cubicAt, lane by lane.
__attribute__((target("avx2"))) inline __m256 splineAvx2(__m256 s0, __m256 s1, __m256 s2, __m256 s3,
                                                         __m256 t) {
    const __m256 a = _mm256_sub_ps(s3, s0);
    const __m256 b = _mm256_sub_ps(s1, s2);
    const __m256 d = _mm256_sub_ps(s2, s0);
    const __m256 f = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(3.0f), b));
    const __m256 e =
        _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(s0, s1), a), _mm256_mul_ps(_mm256_set1_ps(4.0f), b));
    const __m256 inner = _mm256_add_ps(d, _mm256_mul_ps(t, _mm256_add_ps(e, _mm256_mul_ps(t, f))));
    return _mm256_add_ps(s1, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), t), inner));
}

__attribute__((target("avx512f"))) inline __m512 splineAvx512(__m512 s0, __m512 s1, __m512 s2, __m512 s3,
                                                              __m512 t) {
    const __m512 a = _mm512_sub_ps(s3, s0);
    const __m512 b = _mm512_sub_ps(s1, s2);
    const __m512 d = _mm512_sub_ps(s2, s0);
    const __m512 f = _mm512_add_ps(a, _mm512_mul_ps(_mm512_set1_ps(3.0f), b));
    const __m512 e =
        _mm512_sub_ps(_mm512_sub_ps(_mm512_sub_ps(s0, s1), a), _mm512_mul_ps(_mm512_set1_ps(4.0f), b));
    const __m512 inner = _mm512_add_ps(d, _mm512_mul_ps(t, _mm512_add_ps(e, _mm512_mul_ps(t, f))));
    return _mm512_add_ps(s1, _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), t), inner));
}

// How a cubic or sinc kernel takes its groups of `width` frames. A group whose frames all lie inside
// lowIndex..highIndex, close enough together and far enough from highIndex for one load of `window` frames
// to hold their taps, is told apart by its first frame's accumulator F (relative to the span's position)
// alone: it lies in quickLow..quickHigh - 1. Other groups (near the ends, far apart, or a short last one)
// take the full bounds arithmetic.
class WideGroups {
  public:
    struct Group {
        std::uint32_t count;
        std::int64_t lowest; // lowest frame index of the group
        bool window;         // the taps come from one window load starting at lowest - before
    };

    // taps: frames each position reads, index - (taps / 2 - 1) .. index + taps / 2.
    WideGroups(const WideSpan& span, std::uint32_t width, std::int64_t window, std::int64_t taps)
        : span_(span), width_(width), window_(window), before_(taps / 2 - 1), after_(taps / 2) {
        const std::int64_t spread = std::int64_t{span.velocity} * (width - 1); // first frame to last
        const std::int64_t reach = window - taps; // a group's frames and taps fit the window within this many
        if (((spread < 0 ? -spread : spread) + 0xFFFF) >> 16 > reach) return;
        lowOffset_ = spread < 0 ? spread : 0;
        const std::int64_t highOffset = spread < 0 ? 0 : spread;
        quickLow_ = (std::int64_t{span.lowIndex} - span.position) * 65536 - lowOffset_;
        quickHigh_ = (std::int64_t{span.highIndex} - reach - span.position + 1) * 65536 - highOffset;
    }

    // The group starting at accumulator `first` with `left` frames to go; false when it would filter outside
    // lowIndex..highIndex.
    bool plan(std::int64_t first, std::uint32_t left, Group& group) const {
        if (left >= width_ && first >= quickLow_ && first < quickHigh_) {
            group = {width_, span_.position + ((first + lowOffset_) >> 16), true};
            return true;
        }
        const std::uint32_t count = left < width_ ? left : width_;
        const std::int64_t firstIndex = span_.position + (first >> 16);
        const std::int64_t lastIndex =
            span_.position + ((first + std::int64_t{span_.velocity} * (count - 1)) >> 16);
        const std::int64_t lowest = firstIndex < lastIndex ? firstIndex : lastIndex;
        const std::int64_t highest = firstIndex < lastIndex ? lastIndex : firstIndex;
        if (lowest < span_.lowIndex || highest > span_.highIndex) return false;
        // The window's first frame: the lowest position's first tap.
        const std::int64_t start = lowest - before_;
        group = {count, lowest,
                 highest + after_ - start < window_ &&
                     start + window_ - 1 <= std::int64_t{span_.highIndex} + after_};
        return true;
    }

  private:
    const WideSpan& span_;
    std::uint32_t width_;
    std::int64_t window_;
    std::int64_t before_;
    std::int64_t after_;
    std::int64_t quickLow_ = 1; // empty unless the groups can be close enough
    std::int64_t quickHigh_ = 0;
    std::int64_t lowOffset_ = 0;
};

// Frames 0..15 of a window held as two vectors of eight: bit 3 of the offset picks the upper one.
__attribute__((target("avx2"))) inline __m256 windowFrames(__m256 low, __m256 high, __m256i offset) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, offset), _mm256_permutevar8x32_ps(high, offset),
                            _mm256_castsi256_ps(_mm256_slli_epi32(offset, 28)));
}

// sincAt, lane by lane: each lane's offset u past the middle of its two frames and its frames s[0..7].
__attribute__((target("avx2"))) inline __m256 sincSumAvx2(const SincCurves& curves, __m256 u,
                                                          const __m256* s) {
    const __m256 v = _mm256_mul_ps(u, u);
    __m256 even[kSincTaps / 2];
    __m256 odd[kSincTaps / 2];
#pragma GCC unroll 8
    for (int k = 0; k < kSincTaps / 2; ++k) {
        const float* e = curves.even[k];
        const float* o = curves.odd[k];
        const __m256 evenCurve = _mm256_add_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(e[2]), v), _mm256_set1_ps(e[1])), v),
            _mm256_set1_ps(e[0]));
        const __m256 oddCurve = _mm256_add_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(o[2]), v), _mm256_set1_ps(o[1])), v),
            _mm256_set1_ps(o[0]));
        even[k] = _mm256_mul_ps(evenCurve, _mm256_add_ps(s[k], s[kSincTaps - 1 - k]));
        odd[k] = _mm256_mul_ps(oddCurve, _mm256_sub_ps(s[k], s[kSincTaps - 1 - k]));
    }
    return _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(even[0], even[1]), _mm256_add_ps(even[2], even[3])),
        _mm256_mul_ps(u, _mm256_add_ps(_mm256_add_ps(odd[0], odd[1]), _mm256_add_ps(odd[2], odd[3]))));
}

__attribute__((target("avx512f"))) inline __m512 sincSumAvx512(const SincCurves& curves, __m512 u,
                                                               const __m512* s) {
    const __m512 v = _mm512_mul_ps(u, u);
    __m512 even[kSincTaps / 2];
    __m512 odd[kSincTaps / 2];
#pragma GCC unroll 8
    for (int k = 0; k < kSincTaps / 2; ++k) {
        const float* e = curves.even[k];
        const float* o = curves.odd[k];
        const __m512 evenCurve = _mm512_add_ps(
            _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(e[2]), v), _mm512_set1_ps(e[1])), v),
            _mm512_set1_ps(e[0]));
        const __m512 oddCurve = _mm512_add_ps(
            _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(o[2]), v), _mm512_set1_ps(o[1])), v),
            _mm512_set1_ps(o[0]));
        even[k] = _mm512_mul_ps(evenCurve, _mm512_add_ps(s[k], s[kSincTaps - 1 - k]));
        odd[k] = _mm512_mul_ps(oddCurve, _mm512_sub_ps(s[k], s[kSincTaps - 1 - k]));
    }
    return _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(even[0], even[1]), _mm512_add_ps(even[2], even[3])),
        _mm512_mul_ps(u, _mm512_add_ps(_mm512_add_ps(odd[0], odd[1]), _mm512_add_ps(odd[2], odd[3]))));
}

// The two wide filters for the kernels below: how many frames each position reads, and each lane's value
// from its 16-bit fraction and its frames s[0..taps - 1] by the scalar loop's arithmetic.
struct CubicFilter {
    static constexpr int kTaps = kCubicTaps;
    __attribute__((target("avx2"))) static __m256 value(const WideSpan&, __m256i fraction, const __m256* s) {
        const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fraction, kSincPhaseShift)),
                                       _mm256_set1_ps(1.0f / kSincPhases));
        return splineAvx2(s[0], s[1], s[2], s[3], t);
    }
    __attribute__((target("avx512f"))) static __m512 value(const WideSpan&, __m512i fraction,
                                                           const __m512* s) {
        const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(fraction, kSincPhaseShift)),
                                       _mm512_set1_ps(1.0f / kSincPhases));
        return splineAvx512(s[0], s[1], s[2], s[3], t);
    }
};

struct SincFilter {
    static constexpr int kTaps = kSincTaps;
    // sincOffset, lane by lane: the fraction less one half, in frames.
    __attribute__((target("avx2"))) static __m256 value(const WideSpan& span, __m256i fraction,
                                                        const __m256* s) {
        const __m256 u =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(fraction, _mm256_set1_epi32(0x8000))),
                          _mm256_set1_ps(1.0f / 65536.0f));
        return sincSumAvx2(*span.sinc, u, s);
    }
    __attribute__((target("avx512f"))) static __m512 value(const WideSpan& span, __m512i fraction,
                                                           const __m512* s) {
        const __m512 u =
            _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(fraction, _mm512_set1_epi32(0x8000))),
                          _mm512_set1_ps(1.0f / 65536.0f));
        return sincSumAvx512(*span.sinc, u, s);
    }
};

// The cubic and sinc kernels: one frame per lane, its frames from one window load and permutes when the
// group's frames lie close together (with the sinc filter's eight taps, any step up to about 1.6 with
// AVX-512 and 1.1 with AVX2; with cubic's four, up to about 1.5), else from gathers, and its value from the
// filter. Lanes are ordered as in the linear kernels, so the stores need no cross-lane shuffle, and a last
// group of fewer frames is mixed under a mask.

template <class Filter, bool Sixteen, bool Ramp>
__attribute__((target("avx2"))) std::uint32_t wideAvx2(const WideSpan& span, std::int32_t* dest,
                                                       std::uint32_t frames) {
    // Steady gains need no ramp arithmetic; the sums are the same.
    if constexpr (Ramp) {
        if (span.rampLeft == 0 && span.rampRight == 0)
            return wideAvx2<Filter, Sixteen, false>(span, dest, frames);
    }
    constexpr std::uint32_t kWidth = 8;
    constexpr std::int64_t kWindow = 16;
    constexpr int kTaps = Filter::kTaps;
    constexpr int kBefore = kTaps / 2 - 1;
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i velocity = _mm256_set1_epi32(span.velocity);
    __m256i acc = _mm256_add_epi32(_mm256_set1_epi32(span.fraction), _mm256_mullo_epi32(order, velocity));
    const __m256i accStep = _mm256_slli_epi32(velocity, 3);
    const __m256i base = _mm256_set1_epi32(span.position);
    GainsAvx2<Ramp> gains(span, order);
    const __m256i fractionMask = _mm256_set1_epi32(0xFFFF);
    __m256i one = _mm256_set1_epi32(1);
    asm("" : "+x"(one)); // as in wideAvx512
    const auto* data = static_cast<const int*>(span.data);

    const WideGroups groups(span, kWidth, kWindow, kTaps);
    std::int64_t first = span.fraction;
    std::uint32_t done = 0;
    WideGroups::Group group;
    while (done < frames && groups.plan(first, frames - done, group)) {
        const std::uint32_t count = group.count;
        const std::int64_t lowest = group.lowest;
        first += std::int64_t{span.velocity} * kWidth;
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), order);
        const __m256i index = _mm256_add_epi32(base, _mm256_srai_epi32(acc, 16));

        __m256 s[kTaps];
        if (group.window) {
            const std::int64_t start = lowest - kBefore;
            __m256i words;
            if constexpr (Sixteen) {
                words = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(static_cast<const std::int16_t*>(span.data) + start));
            } else {
                words =
                    _mm256_slli_epi16(_mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                          static_cast<const std::int8_t*>(span.data) + start))),
                                      8);
            }
            const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(words)));
            const __m256 high = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(words, 1)));
            // Tap k of a lane reads window frame index - kBefore + k - start.
            __m256i offset = _mm256_sub_epi32(index, _mm256_set1_epi32(static_cast<int>(lowest)));
#pragma GCC unroll 8
            for (int k = 0; k < kTaps; ++k) {
                s[k] = windowFrames(low, high, offset);
                offset = _mm256_add_epi32(offset, one);
            }
        } else if constexpr (Sixteen) {
#pragma GCC unroll 8
            for (int j = 0; j < kTaps / 2; ++j) {
                const __m256i pair = _mm256_mask_i32gather_epi32(
                    _mm256_setzero_si256(), data, _mm256_add_epi32(index, _mm256_set1_epi32(2 * j - kBefore)),
                    lanes, 2);
                s[2 * j] = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16));
                s[2 * j + 1] = _mm256_cvtepi32_ps(_mm256_srai_epi32(pair, 16));
            }
        } else {
#pragma GCC unroll 8
            for (int j = 0; j < kTaps / 4; ++j) {
                const __m256i bytes = _mm256_mask_i32gather_epi32(
                    _mm256_setzero_si256(), data, _mm256_add_epi32(index, _mm256_set1_epi32(4 * j - kBefore)),
                    lanes, 1);
                s[4 * j] = _mm256_cvtepi32_ps(
                    _mm256_slli_epi32(_mm256_srai_epi32(_mm256_slli_epi32(bytes, 24), 24), 8));
                s[4 * j + 1] = _mm256_cvtepi32_ps(
                    _mm256_slli_epi32(_mm256_srai_epi32(_mm256_slli_epi32(bytes, 16), 24), 8));
                s[4 * j + 2] = _mm256_cvtepi32_ps(
                    _mm256_slli_epi32(_mm256_srai_epi32(_mm256_slli_epi32(bytes, 8), 24), 8));
                s[4 * j + 3] = _mm256_cvtepi32_ps(_mm256_slli_epi32(_mm256_srai_epi32(bytes, 24), 8));
            }
        }
        const __m256i sample =
            _mm256_cvtps_epi32(Filter::value(span, _mm256_and_si256(acc, fractionMask), s));
        addFramesAvx2(dest + 2 * done, sample, gains, count);
        done += count;
        acc = _mm256_add_epi32(acc, accStep);
        gains.next();
    }
    return done;
}

template <class Filter, bool Sixteen, bool Ramp>
__attribute__((target("avx512f,avx512bw"))) std::uint32_t wideAvx512(const WideSpan& span, std::int32_t* dest,
                                                                     std::uint32_t frames) {
    // Steady gains need no ramp arithmetic; the sums are the same.
    if constexpr (Ramp) {
        if (span.rampLeft == 0 && span.rampRight == 0)
            return wideAvx512<Filter, Sixteen, false>(span, dest, frames);
    }
    constexpr std::uint32_t kWidth = 16;
    constexpr std::int64_t kWindow = 32;
    constexpr int kTaps = Filter::kTaps;
    constexpr int kBefore = kTaps / 2 - 1;
    const __m512i order = _mm512_setr_epi32(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m512i velocity = _mm512_set1_epi32(span.velocity);
    __m512i acc = _mm512_add_epi32(_mm512_set1_epi32(span.fraction), _mm512_mullo_epi32(order, velocity));
    const __m512i accStep = _mm512_slli_epi32(velocity, 4);
    const __m512i base = _mm512_set1_epi32(span.position);
    GainsAvx512<Ramp> gains(span, order);
    const __m512i fractionMask = _mm512_set1_epi32(0xFFFF);
    __m512i one = _mm512_set1_epi32(1);
    // Hidden from the optimiser: knowing it, GCC turns offset + 1 + 1 ... into a constant per tap rebuilt
    // each group (two instructions apiece) instead of one add each.
    asm("" : "+v"(one));

    const WideGroups groups(span, kWidth, kWindow, kTaps);
    std::int64_t first = span.fraction;
    std::uint32_t done = 0;
    WideGroups::Group group;
    while (done < frames && groups.plan(first, frames - done, group)) {
        const std::uint32_t count = group.count;
        const std::int64_t lowest = group.lowest;
        first += std::int64_t{span.velocity} * kWidth;
        const __mmask16 lanes = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(static_cast<int>(count)), order);
        const __m512i index = _mm512_add_epi32(base, _mm512_srai_epi32(acc, 16));

        __m512 s[kTaps];
        if (group.window) {
            const std::int64_t start = lowest - kBefore;
            __m512i words;
            if constexpr (Sixteen) {
                words = _mm512_loadu_si512(static_cast<const std::int16_t*>(span.data) + start);
            } else {
                words = _mm512_slli_epi16(
                    _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                        static_cast<const std::int8_t*>(span.data) + start))),
                    8);
            }
            const __m512 lowHalf = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(words)));
            const __m512 highHalf =
                _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(words, 1)));
            // Tap k of a lane reads window frame index - kBefore + k - start.
            __m512i offset = _mm512_sub_epi32(index, _mm512_set1_epi32(static_cast<int>(lowest)));
#pragma GCC unroll 8
            for (int k = 0; k < kTaps; ++k) {
                s[k] = _mm512_permutex2var_ps(lowHalf, offset, highHalf);
                offset = _mm512_add_epi32(offset, one);
            }
        } else if constexpr (Sixteen) {
#pragma GCC unroll 8
            for (int j = 0; j < kTaps / 2; ++j) {
                const __m512i pair = _mm512_mask_i32gather_epi32(
                    _mm512_setzero_si512(), lanes,
                    _mm512_add_epi32(index, _mm512_set1_epi32(2 * j - kBefore)), span.data, 2);
                s[2 * j] = _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(pair, 16), 16));
                s[2 * j + 1] = _mm512_cvtepi32_ps(_mm512_srai_epi32(pair, 16));
            }
        } else {
#pragma GCC unroll 8
            for (int j = 0; j < kTaps / 4; ++j) {
                const __m512i bytes = _mm512_mask_i32gather_epi32(
                    _mm512_setzero_si512(), lanes,
                    _mm512_add_epi32(index, _mm512_set1_epi32(4 * j - kBefore)), span.data, 1);
                s[4 * j] = _mm512_cvtepi32_ps(
                    _mm512_slli_epi32(_mm512_srai_epi32(_mm512_slli_epi32(bytes, 24), 24), 8));
                s[4 * j + 1] = _mm512_cvtepi32_ps(
                    _mm512_slli_epi32(_mm512_srai_epi32(_mm512_slli_epi32(bytes, 16), 24), 8));
                s[4 * j + 2] = _mm512_cvtepi32_ps(
                    _mm512_slli_epi32(_mm512_srai_epi32(_mm512_slli_epi32(bytes, 8), 24), 8));
                s[4 * j + 3] = _mm512_cvtepi32_ps(_mm512_slli_epi32(_mm512_srai_epi32(bytes, 24), 8));
            }
        }
        const __m512i sample =
            _mm512_cvtps_epi32(Filter::value(span, _mm512_and_si512(acc, fractionMask), s));
        addFramesAvx512(dest + 2 * done, sample, gains, count);
        done += count;
        acc = _mm512_add_epi32(acc, accStep);
        gains.next();
    }
    return done;
}

template <template <bool, bool, bool> class Pick> constexpr MixSpanTable makeTable() {
    MixSpanTable table{};
    table.kernels[0][0][0] = Pick<false, false, false>::fn;
    table.kernels[0][0][1] = Pick<false, false, true>::fn;
    table.kernels[0][1][0] = Pick<false, true, false>::fn;
    table.kernels[0][1][1] = Pick<false, true, true>::fn;
    table.kernels[1][0][0] = Pick<true, false, false>::fn;
    table.kernels[1][0][1] = Pick<true, false, true>::fn;
    table.kernels[1][1][0] = Pick<true, true, false>::fn;
    table.kernels[1][1][1] = Pick<true, true, true>::fn;
    return table;
}

template <bool S, bool I, bool R> struct PickAvx2 { static constexpr MixSpanKernel fn = spanAvx2<S, I, R>; };
template <bool S, bool I, bool R> struct PickAvx512 {
    static constexpr MixSpanKernel fn = spanAvx512<S, I, R>;
};

constexpr MixSpanTable kAvx2Table = makeTable<PickAvx2>();

constexpr WideSpanTable kWideAvx2Table = {
    {{{wideAvx2<CubicFilter, false, false>, wideAvx2<CubicFilter, false, true>},
      {wideAvx2<SincFilter, false, false>, wideAvx2<SincFilter, false, true>}},
     {{wideAvx2<CubicFilter, true, false>, wideAvx2<CubicFilter, true, true>},
      {wideAvx2<SincFilter, true, false>, wideAvx2<SincFilter, true, true>}}}};
constexpr WideSpanTable kWideAvx512Table = {
    {{{wideAvx512<CubicFilter, false, false>, wideAvx512<CubicFilter, false, true>},
      {wideAvx512<SincFilter, false, false>, wideAvx512<SincFilter, false, true>}},
     {{wideAvx512<CubicFilter, true, false>, wideAvx512<CubicFilter, true, true>},
      {wideAvx512<SincFilter, true, false>, wideAvx512<SincFilter, true, true>}}}};
constexpr MixSpanTable kAvx512Table = makeTable<PickAvx512>();

// What the kernels need. glibc has asked the processor already and says which features the system lets
// programs use; without that, three cpuid leaves and the operating system's register state are asked
// directly. (The compiler's own probe asks for every feature it knows, and under a hypervisor each cpuid
// is a trap: a noticeable part of rendering a short song.)
struct VectorSupport {
    bool avx2 = false;
    bool avx512 = false;
};

VectorSupport probeVectorSupport() {
    VectorSupport support;
#if TARNWICK_GLIBC_CPU_FEATURES
    support.avx2 = CPU_FEATURE_ACTIVE(AVX2);
    support.avx512 = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW);
#else
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf < 7) return support;
    __cpuid(1, a, b, c, d);
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return support;
    unsigned low = 0;
    unsigned high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const bool ymmSaved = (low & 0x06) == 0x06; // SSE and AVX state
    const bool zmmSaved = (low & 0xE6) == 0xE6; // and the three AVX-512 parts
    __cpuid_count(7, 0, a, b, c, d);
    support.avx2 = ymmSaved && (b & bit_AVX2) != 0;
    support.avx512 = zmmSaved && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0;
#endif
    return support;
}

bool cpuHas(MixKernel kernel) {
    static const VectorSupport support = probeVectorSupport();
    switch (kernel) {
    case MixKernel::Scalar: return true;
    case MixKernel::Avx2: return support.avx2;
    case MixKernel::Avx512: return support.avx512;
    }
    return false;
}

} // namespace

#else

namespace {
bool cpuHas(MixKernel kernel) {
    return kernel == MixKernel::Scalar;
}
} // namespace

#endif

namespace {

MixKernel detectBest() {
    if (cpuHas(MixKernel::Avx512)) return MixKernel::Avx512;
    if (cpuHas(MixKernel::Avx2)) return MixKernel::Avx2;
    return MixKernel::Scalar;
}

const MixSpanTable* tableFor(MixKernel kernel) {
#ifdef TARNWICK_X86_KERNELS
    if (kernel == MixKernel::Avx2) return &kAvx2Table;
    if (kernel == MixKernel::Avx512) return &kAvx512Table;
#endif
    (void)kernel;
    return nullptr;
}

const WideSpanTable* wideTableFor(MixKernel kernel) {
#ifdef TARNWICK_X86_KERNELS
    if (kernel == MixKernel::Avx2) return &kWideAvx2Table;
    if (kernel == MixKernel::Avx512) return &kWideAvx512Table;
#endif
    (void)kernel;
    return nullptr;
}

struct ActiveKernel {
    std::atomic<MixKernel> kind;
    std::atomic<const MixSpanTable*> table;
    std::atomic<const WideSpanTable*> wide;
    ActiveKernel() : kind(detectBest()), table(tableFor(kind.load())), wide(wideTableFor(kind.load())) {}
};

ActiveKernel& active() {
    static ActiveKernel instance;
    return instance;
}

} // namespace

const char* mixKernelName(MixKernel kernel) {
    switch (kernel) {
    case MixKernel::Scalar: return "scalar";
    case MixKernel::Avx2: return "avx2";
    case MixKernel::Avx512: return "avx512";
    }
    return "unknown";
}

bool mixKernelSupported(MixKernel kernel) {
    return cpuHas(kernel);
}

MixKernel bestMixKernel() {
    static const MixKernel best = detectBest();
    return best;
}

MixKernel activeMixKernel() {
    return active().kind.load(std::memory_order_relaxed);
}

bool useMixKernel(MixKernel kernel) {
    if (!cpuHas(kernel)) return false;
    active().table.store(tableFor(kernel), std::memory_order_relaxed);
    active().wide.store(wideTableFor(kernel), std::memory_order_relaxed);
    active().kind.store(kernel, std::memory_order_relaxed);
    return true;
}

const MixSpanTable* activeMixSpanTable() {
    return active().table.load(std::memory_order_relaxed);
}

const WideSpanTable* activeWideSpanTable() {
    return active().wide.load(std::memory_order_relaxed);
}

} // namespace tarnwick

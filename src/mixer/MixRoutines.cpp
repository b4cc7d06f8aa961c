// The mixing routines: one templated inner loop for every fetch, ramp and direction combination.
#include "mixer/MixKernels.h"
#include "mixer/SampleMixer.h"
#include "mixer/WideFilters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#ifdef __SSE__
#include <xmmintrin.h>
#endif

namespace tarnwick {

namespace {

// A channel's moving parts, worked on in 64-bit positions and written back once per call.
struct Voice {
    const void* data;
    std::int64_t position;
    std::int32_t fraction;
    std::int32_t step;
    std::uint32_t inverseStep;
    std::int32_t loopStart;
    std::int32_t loopEnd;
    std::int32_t flags;
    std::int32_t gainLeft;
    std::int32_t gainRight;
    std::int32_t rampLeft;
    std::int32_t rampRight;
    MixSpanKernel vector;   // null: the scalar loop mixes everything
    std::int32_t readLimit; // highest frame a vector load of two frames (four bytes) may start at
    std::int32_t lastFrame; // last readable frame
    std::int32_t length;    // frames of sample data
    const SincCurves* sinc; // the sinc filter for this voice's step (sinc only)
    WideSpanKernel wide;    // their vector kernel; null: the scalar loop mixes everything
};

// Fetch modes: the template argument that picks how a frame between two samples is made.
constexpr int kNearest = 0;
constexpr int kLinear = 1;
constexpr int kCubic = 2;
constexpr int kSinc = 3;

// A pass through the loop shorter than this (in 1/16 output frames) goes through the per-sample path.
constexpr std::int64_t kShortLoop = 128;

template <bool Sixteen> inline std::int32_t frameAt(const void* data, std::int64_t index) {
    if constexpr (Sixteen) {
        return static_cast<const std::int16_t*>(data)[index];
    } else {
        return static_cast<std::int32_t>(static_cast<const std::int8_t*>(data)[index]) * 256;
    }
}

// Reach of the wide filters: taps index - (Reach - 1) .. index + Reach.
template <int Mode> constexpr int kReach = Mode == kSinc ? kSincTaps / 2 : kCubicTaps / 2;

// Where tap j of a voice at `index` reads, for the filters that look further than the next frame: inside
// the loop the taps see the loop's own continuation (wrapped forward, mirrored for ping-pong) instead of
// the frames stored outside it; elsewhere, frames outside the sample are silence (-1).
inline std::int64_t wideTapIndex(const Voice& v, std::int64_t index, std::int64_t j) {
    const std::int32_t kind = v.flags & MIX_LOOP_MASK;
    const std::int64_t loopStart = v.loopStart;
    const std::int64_t loopEnd = v.loopEnd;
    const bool inLoop = kind != MIX_LOOP_NONE && index >= loopStart && index < loopEnd;
    const bool outside = inLoop ? (j < loopStart || j >= loopEnd)
                                : (kind != MIX_LOOP_NONE && j >= loopEnd && index < loopStart);
    if (outside) {
        const std::int64_t len = loopEnd - loopStart;
        // Taps reach a few frames past the boundary: one step back into the loop nearly always does.
        if (kind == MIX_LOOP_FORWARD) {
            const std::int64_t once = j < loopStart ? j + len : j - len;
            if (once >= loopStart && once < loopEnd) return once;
        } else {
            const std::int64_t once = j < loopStart ? 2 * loopStart - 1 - j : 2 * loopEnd - 1 - j;
            if (once >= loopStart && once < loopEnd) return once;
        }
        if (kind == MIX_LOOP_FORWARD) {
            const std::int64_t u = ((j - loopStart) % len + len) % len;
            return loopStart + u;
        }
        const std::int64_t period = 2 * len;
        const std::int64_t u = ((j - loopStart) % period + period) % period;
        return u < len ? loopStart + u : loopStart + (period - 1 - u);
    }
    if (j < 0 || j >= v.length) return -1;
    return j;
}

template <bool Sixteen> inline float wideFrameAt(const Voice& v, std::int64_t index, std::int64_t j) {
    const std::int64_t at = wideTapIndex(v, index, j);
    return at < 0 ? 0.0f : static_cast<float>(frameAt<Sixteen>(v.data, at));
}

// Frames index - (Reach - 1) .. index + Reach into `out`, from memory when they all lie where the voice
// reads plain sample frames.
template <bool Sixteen, int Mode> inline void gatherWide(const Voice& v, std::int64_t index, float* out) {
    constexpr int kR = kReach<Mode>;
    const bool looped = (v.flags & MIX_LOOP_MASK) != MIX_LOOP_NONE;
    const std::int64_t low = (looped && index >= v.loopStart) ? v.loopStart : 0;
    const std::int64_t high = looped ? v.loopEnd : v.length;
    if (index - (kR - 1) >= low && index + kR < high && index < v.loopEnd) {
        for (int k = 0; k < 2 * kR; ++k)
            out[k] = static_cast<float>(frameAt<Sixteen>(v.data, index - (kR - 1) + k));
    } else {
        for (int k = 0; k < 2 * kR; ++k) out[k] = wideFrameAt<Sixteen>(v, index, index - (kR - 1) + k);
    }
}

// Round to nearest, ties to even: what the vector kernels' conversion does.
inline std::int32_t roundToInt(float value) {
#ifdef __SSE__
    return _mm_cvtss_si32(_mm_set_ss(value));
#else
    return static_cast<std::int32_t>(std::lrint(value));
#endif
}

// fraction: 16-bit distance from index towards index + 1. Linear uses its top 12 bits.
template <bool Sixteen, int Mode>
inline std::int32_t fetch(const Voice& v, std::int64_t index, std::int32_t fraction) {
    if constexpr (Mode == kLinear) {
        const std::int32_t s0 = frameAt<Sixteen>(v.data, index);
        const std::int32_t s1 = frameAt<Sixteen>(v.data, index + 1);
        const std::int32_t weight = fraction >> 4;
        return ((s1 - s0) * weight + s0 * 4096) >> 12;
    } else if constexpr (Mode == kNearest) {
        (void)fraction;
        return frameAt<Sixteen>(v.data, index);
    } else if constexpr (Mode == kCubic) {
        float f[kCubicTaps];
        gatherWide<Sixteen, Mode>(v, index, f);
        const float t = static_cast<float>(fraction >> kSincPhaseShift) * (1.0f / kSincPhases);
        return roundToInt(cubicAt(f[0], f[1], f[2], f[3], t));
    } else {
        float f[kSincTaps];
        gatherWide<Sixteen, Mode>(v, index, f);
        return roundToInt(sincAt(*v.sinc, f, sincOffset(fraction)));
    }
}

inline void accumulate(std::int32_t* dest, std::int32_t sample, std::int32_t gainLeft,
                       std::int32_t gainRight) {
    dest[0] += static_cast<std::int32_t>((std::int64_t{sample} * gainLeft) >> 15);
    dest[1] += static_cast<std::int32_t>((std::int64_t{sample} * gainRight) >> 15);
}

// Gains whose product with any sample fits 32 bits; the wide filters overshoot 16 bits by up to a third.
constexpr std::int64_t kVectorGainLimit = 65535;
constexpr std::int64_t kWideGainLimit = 32767;

inline bool gainFits(std::int64_t gain, std::int64_t limit) {
    return gain >= -limit && gain <= limit;
}

// Whether n frames from here can go through the 32-bit vector loop: the accumulator, every index and every
// gain product stay inside 32 bits. Otherwise the 64-bit scalar loop takes them.
template <bool Ramp>
inline bool fitsVector(const Voice& v, std::int64_t position, std::int64_t velocity, std::uint32_t n,
                       std::int32_t gainLeft, std::int32_t gainRight, std::int64_t limit = kVectorGainLimit) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::int64_t travel = (velocity < 0 ? -velocity : velocity) * n + 0xFFFF;
    if (travel > kMax || position + (travel >> 16) + 2 > kMax) return false;
    if (!gainFits(gainLeft, limit) || !gainFits(gainRight, limit)) return false;
    if constexpr (Ramp) {
        const std::int64_t last = std::int64_t{n} - 1;
        return gainFits(gainLeft + last * v.rampLeft, limit) &&
               gainFits(gainRight + last * v.rampRight, limit);
    }
    return true;
}

inline std::int32_t divOrZero(std::int64_t value, std::int64_t divisor) {
    if (divisor <= 0) return 0;
    // Gains nearly always fit 32 bits, where the division costs a fraction of the 64-bit one; both truncate.
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (value >= kMin && value <= kMax && divisor <= kMax)
        return static_cast<std::int32_t>(value) / static_cast<std::int32_t>(divisor);
    return static_cast<std::int32_t>(value / divisor);
}

// The frame indices a vector kernel may filter at for a stretch starting at `start`: those whose taps all
// read plain frames of the region `start` lies in (before the loop, in it, or a sample without one), so
// the kernel never meets a frame the scalar loop would wrap.
template <int Mode> std::int32_t wideLowIndex(const Voice& v, std::int64_t start) {
    const bool looped = (v.flags & MIX_LOOP_MASK) != MIX_LOOP_NONE;
    const std::int64_t low = (looped && start >= v.loopStart) ? v.loopStart : 0;
    return static_cast<std::int32_t>(low + kReach<Mode> - 1);
}

template <int Mode> std::int32_t wideHighIndex(const Voice& v, std::int64_t start) {
    const bool looped = (v.flags & MIX_LOOP_MASK) != MIX_LOOP_NONE;
    std::int64_t high = std::int64_t{v.loopEnd} - 1;
    if (!looped)
        high = std::min<std::int64_t>(high, std::int64_t{v.length} - kReach<Mode> - 1);
    else if (start >= v.loopStart)
        high = std::min<std::int64_t>(high, std::int64_t{v.loopEnd} - kReach<Mode> - 1);
    else
        high = std::min<std::int64_t>(
            {high, std::int64_t{v.loopEnd} - kReach<Mode> - 1, std::int64_t{v.loopStart} - 1});
    return static_cast<std::int32_t>(high);
}

// Advances the voice by n frames in one go, then mixes them without bound checks: the caller guarantees
// that no boundary lies inside the n frames.
template <bool Sixteen, int Mode, bool Ramp, bool Backward>
void blockMix(Voice& v, std::int32_t* dest, std::uint32_t n) {
    const std::int64_t velocity = Backward ? -std::int64_t{v.step} : std::int64_t{v.step};
    const std::int64_t startPosition = v.position;
    const std::int64_t startFraction = v.fraction;
    const std::int64_t travel = velocity * n;
    v.position += travel >> 16;
    v.fraction += static_cast<std::int32_t>(travel & 0xFFFF);
    if (v.fraction >= 0x10000) {
        v.position += 1;
        v.fraction &= 0xFFFF;
    }
    bool silent = v.gainLeft == 0 && v.gainRight == 0;
    if constexpr (Ramp) silent = silent && v.rampLeft == 0 && v.rampRight == 0;
    if (silent) return;

    std::int32_t gainLeft = v.gainLeft;
    std::int32_t gainRight = v.gainRight;
    std::int64_t accumulator = startFraction;
    std::uint32_t k = 0;
    const auto runScalar = [&](std::uint32_t until) {
        for (; k < until; ++k) {
            const std::int64_t index = startPosition + (accumulator >> 16);
            const auto fraction = static_cast<std::int32_t>(accumulator & 0xFFFF);
            accumulate(dest, fetch<Sixteen, Mode>(v, index, fraction), gainLeft, gainRight);
            dest += 2;
            if constexpr (Ramp) {
                gainLeft += v.rampLeft;
                gainRight += v.rampRight;
            }
            accumulator += velocity;
        }
    };
    const auto skipVectorFrames = [&](std::uint32_t done) {
        k += done;
        dest += static_cast<std::size_t>(done) * 2;
        accumulator += velocity * done;
        if constexpr (Ramp) {
            gainLeft = static_cast<std::int32_t>(gainLeft + std::int64_t{v.rampLeft} * done);
            gainRight = static_cast<std::int32_t>(gainRight + std::int64_t{v.rampRight} * done);
        }
    };
    if constexpr (Mode >= kCubic) {
        if (v.wide != nullptr &&
            fitsVector<Ramp>(v, startPosition, velocity, n, gainLeft, gainRight, kWideGainLimit)) {
            const std::int32_t lowIndex = wideLowIndex<Mode>(v, startPosition);
            const std::int32_t highIndex = wideHighIndex<Mode>(v, startPosition);
            // Frames whose taps still reach across a loop boundary (just after a wrap) go first, one by one.
            std::uint32_t lead = 0;
            for (; lead < n; ++lead) {
                const std::int64_t index = startPosition + ((accumulator + velocity * lead) >> 16);
                if (index >= lowIndex && index <= highIndex) break;
            }
            runScalar(lead);
            if (k < n) {
                const WideSpan span{v.data,
                                    static_cast<std::int32_t>(startPosition + (accumulator >> 16)),
                                    static_cast<std::int32_t>(accumulator & 0xFFFF),
                                    static_cast<std::int32_t>(velocity),
                                    lowIndex,
                                    highIndex,
                                    v.sinc,
                                    gainLeft,
                                    gainRight,
                                    Ramp ? v.rampLeft : 0,
                                    Ramp ? v.rampRight : 0};
                skipVectorFrames(v.wide(span, dest, n - k));
            }
        }
    } else if (v.vector != nullptr && fitsVector<Ramp>(v, startPosition, velocity, n, gainLeft, gainRight)) {
        const MixSpan span{v.data,
                           static_cast<std::int32_t>(startPosition),
                           static_cast<std::int32_t>(startFraction),
                           static_cast<std::int32_t>(velocity),
                           v.readLimit,
                           v.lastFrame,
                           gainLeft,
                           gainRight,
                           Ramp ? v.rampLeft : 0,
                           Ramp ? v.rampRight : 0};
        skipVectorFrames(v.vector(span, dest, n));
    }
    runScalar(n);
    v.gainLeft = gainLeft;
    v.gainRight = gainRight;
}

// Tests the loop bounds after every frame; for loops too short for the segmented procedure to pay off.
template <bool Sixteen, int Mode, bool Ramp>
void perSampleMix(Voice& v, std::int32_t* dest, std::uint32_t n) {
    const std::int32_t kind = v.flags & MIX_LOOP_MASK;
    const std::int64_t loopStart = v.loopStart;
    const std::int64_t loopEnd = v.loopEnd;
    const std::int32_t forwardWhole = v.step >> 16;
    const std::int32_t forwardFraction = v.step & 0xFFFF;
    const std::int32_t backwardWhole = (-v.step) >> 16;
    const std::int32_t backwardFraction = (-v.step) & 0xFFFF;
    std::int64_t p = v.position;
    std::int32_t f = v.fraction;
    std::int32_t flags = v.flags;
    std::int32_t gainLeft = v.gainLeft;
    std::int32_t gainRight = v.gainRight;

    for (std::uint32_t k = 0; k < n; ++k) {
        accumulate(dest, fetch<Sixteen, Mode>(v, p, f), gainLeft, gainRight);
        dest += 2;
        if constexpr (Ramp) {
            gainLeft += v.rampLeft;
            gainRight += v.rampRight;
        }
        if (!(flags & MIX_BACKWARD)) {
            p += forwardWhole;
            f += forwardFraction;
            if (f >= 0x10000) {
                ++p;
                f &= 0xFFFF;
            }
            if (p >= loopEnd) {
                if (kind == MIX_LOOP_NONE) {
                    flags &= ~MIX_ACTIVE;
                    break;
                }
                if (kind == MIX_LOOP_FORWARD) {
                    p = p >= 2 * loopEnd - loopStart ? loopStart : p - (loopEnd - loopStart);
                } else {
                    flags |= MIX_BACKWARD;
                    p = loopEnd - 1;
                    f = 0;
                }
            }
        } else {
            p += backwardWhole;
            f += backwardFraction;
            if (f >= 0x10000) {
                ++p;
                f &= 0xFFFF;
            }
            if (p < loopStart) {
                if (kind == MIX_LOOP_NONE) {
                    flags &= ~MIX_ACTIVE;
                    break;
                }
                if (kind == MIX_LOOP_FORWARD) {
                    p = loopEnd;
                } else {
                    flags &= ~MIX_BACKWARD;
                    p = loopStart;
                }
                f = 0;
            }
        }
    }
    v.position = p;
    v.fraction = f;
    v.flags = flags;
    v.gainLeft = gainLeft;
    v.gainRight = gainRight;
}

template <bool Sixteen, int Mode, bool Ramp>
void blockMixInDirection(Voice& v, std::int32_t* dest, std::uint32_t n, bool backward) {
    if (backward) {
        blockMix<Sixteen, Mode, Ramp, true>(v, dest, n);
    } else {
        blockMix<Sixteen, Mode, Ramp, false>(v, dest, n);
    }
}

// Runs the block mixer from boundary to boundary, handling each loop end between the segments.
template <bool Sixteen, int Mode, bool Ramp>
void segmentedMix(Voice& v, std::int32_t* dest, std::uint32_t m) {
    const std::int32_t kind = v.flags & MIX_LOOP_MASK;
    const std::int64_t loopStart = v.loopStart;
    const std::int64_t loopEnd = v.loopEnd;
    while (m > 0) {
        const bool backward = (v.flags & MIX_BACKWARD) != 0;
        const std::int64_t travel = std::int64_t{v.step} * m + v.fraction;
        std::int64_t distance = 0; // to the boundary, in 1/65536 frames
        if (!backward) {
            if (v.position + (travel >> 16) < loopEnd) {
                blockMix<Sixteen, Mode, Ramp, false>(v, dest, m);
                return;
            }
            distance = ((loopEnd - v.position) << 16) - v.fraction;
        } else {
            if (v.position + ((-travel) >> 16) > loopStart) {
                blockMix<Sixteen, Mode, Ramp, true>(v, dest, m);
                return;
            }
            distance = ((v.position - loopStart) << 16) + v.fraction;
        }
        // A position already past the boundary (distance <= 0) still takes one frame, so the loop always
        // moves forward through the block. A distance beyond the block's travel only means n = m; capping
        // it keeps the product inside 64 bits.
        std::int64_t n = 1;
        if (distance > 0) {
            const std::int64_t capped = std::min(distance, std::int64_t{v.step} * m + 0x40000);
            n = (((capped * v.inverseStep) >> 16) + 0xFFFF) >> 16;
        }
        const auto frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 1, m));

        if (kind == MIX_LOOP_NONE) {
            v.rampLeft = -divOrZero(v.gainLeft, frames);
            v.rampRight = -divOrZero(v.gainRight, frames);
        }
        blockMixInDirection<Sixteen, Mode, Ramp>(v, dest, frames, backward);
        if constexpr (Mode >= kCubic) {
            // The frame count comes from the reciprocal of the step and can fall one frame short of the
            // boundary. The wide filters then go on from where the voice stands instead of wrapping early,
            // so a loop plays as the same frames repeated, the order their vector path relies on.
            const bool fellShort = backward ? v.position >= loopStart : v.position < loopEnd;
            if (kind != MIX_LOOP_NONE && fellShort) {
                m -= frames;
                dest += static_cast<std::size_t>(frames) * 2;
                continue;
            }
        }
        if (kind == MIX_LOOP_NONE) {
            v.flags &= ~MIX_ACTIVE;
            return;
        }
        if (!backward) {
            if (kind == MIX_LOOP_FORWARD) {
                if (v.position >= 2 * loopEnd - loopStart) {
                    v.position = loopStart;
                } else {
                    v.position = std::max<std::int64_t>(v.position - loopEnd + loopStart, 0);
                }
            } else {
                v.flags |= MIX_BACKWARD;
                v.position = loopEnd - 1;
                v.fraction = 0;
            }
        } else {
            if (kind == MIX_LOOP_FORWARD) {
                v.position = loopEnd;
            } else {
                v.flags &= ~MIX_BACKWARD;
                v.position = loopStart;
            }
            v.fraction = 0;
        }
        m -= frames;
        dest += static_cast<std::size_t>(frames) * 2;
    }
}

// A record that would lead the routines outside its sample data is switched off rather than mixed. A
// voice moving backward may still be in the part after its loop (a backward sample starts at its end).
inline bool isMixable(const MixChannel& c) {
    const std::int32_t lastPosition = (c.flags & MIX_BACKWARD) ? c.sampleLength : c.loopEnd;
    return c.sampleData != nullptr && c.loopStart >= 0 && c.loopStart < c.loopEnd &&
           c.loopEnd <= c.sampleLength && c.position >= 0 && c.position <= lastPosition && c.fraction >= 0 &&
           c.fraction <= 0xFFFF && c.step >= 0;
}

// The record's inverseStep when it is floor(0xFFFFFFFF / step), which two multiplications confirm; the
// division only when it is not.
inline std::uint32_t checkedInverseStep(const MixChannel& c) {
    const auto step = static_cast<std::uint64_t>(c.step);
    const std::uint64_t inverse = c.inverseStep;
    if (step > 0 && inverse * step <= 0xFFFFFFFFu && (inverse + 1) * step > 0xFFFFFFFFu) return c.inverseStep;
    return inverseStepFor(c.step);
}

// Frames of the seam copy: a forward loop's frames laid out as the loop repeats, around its end.
constexpr std::int64_t kSeamCapacity = 4096;

// Brings a position that has run past a forward loop's end back into the loop; the fraction stays.
inline std::int64_t intoLoop(std::int64_t position, std::int64_t loopStart, std::int64_t length) {
    return position < loopStart + length ? position : loopStart + (position - loopStart) % length;
}

// Fills seam[0 .. count) with the frames a voice in a forward loop reads at first..first + count - 1: the
// loop repeated without end. One pass is copied from the sample, the rest doubles what is there.
template <typename Frame>
void fillSeam(Frame* seam, const Frame* data, std::int64_t first, std::int64_t count, std::int64_t loopStart,
              std::int64_t length) {
    std::int64_t offset = ((first - loopStart) % length + length) % length;
    std::int64_t filled = 0;
    while (filled < count && filled < length) {
        const std::int64_t run = std::min(length - offset, count - filled);
        std::copy_n(data + loopStart + offset, run, seam + filled);
        filled += run;
        offset = 0;
    }
    // seam[i] = seam[i - k * length]: copying the last whole periods on keeps that.
    while (filled < count) {
        const std::int64_t period = filled / length * length;
        const std::int64_t run = std::min(period, count - filled);
        std::copy_n(seam + filled - period, run, seam + filled);
        filled += run;
    }
}

// The vector path for a voice moving forward through a forward loop (or towards one): the loop reads as
// the same frames repeated, so a copy of the frames around the wrap, laid out in that order, lets whole
// groups run across it. Short loops are copied many passes over and never read in place. Frames the
// kernel does not take (fewer than a group left, a sample's first frames) go through the scalar loop one
// by one. Returns false, mixing nothing, when the voice does not fit this path.
template <bool Sixteen, int Mode, bool Ramp> bool seamMix(Voice& v, std::int32_t* dest, std::uint32_t m) {
    using Frame = std::conditional_t<Sixteen, std::int16_t, std::int8_t>;
    constexpr std::int64_t kR = kReach<Mode>;
    const std::int64_t loopStart = v.loopStart;
    const std::int64_t loopEnd = v.loopEnd;
    const std::int64_t length = loopEnd - loopStart;
    const std::int64_t velocity = v.step;
    // A step of a whole pass or more jumps back to the loop start instead of wrapping by one pass.
    if (v.wide == nullptr || (v.flags & (MIX_LOOP_MASK | MIX_BACKWARD)) != MIX_LOOP_FORWARD ||
        velocity <= 0 || (velocity >> 16) >= length || v.position >= loopEnd)
        return false;
    if (v.gainLeft == 0 && v.gainRight == 0 && (!Ramp || (v.rampLeft == 0 && v.rampRight == 0))) return false;
    if (!fitsVector<Ramp>(v, v.position, velocity, m, v.gainLeft, v.gainRight, kWideGainLimit)) return false;
    // Frames one group of eight spans with its taps.
    const std::int64_t group = 8 * ((velocity >> 16) + 1) + 2 * kR;
    const bool shortLoop = length + 2 * group <= kSeamCapacity / 2;
    // Long loops: the copy holds `half` frames either side of the loop end.
    const std::int64_t half = 2 * group + 64;
    if (!shortLoop && 2 * half > kSeamCapacity) return false;

    std::array<Frame, kSeamCapacity> seam;
    std::int64_t seamFirst = 0; // the position seam[0] stands for
    std::int64_t seamCount = 0; // frames filled, 0 until first needed
    const auto* data = static_cast<const Frame*>(v.data);

    std::int64_t p = v.position;
    std::int32_t f = v.fraction;
    std::int32_t gainLeft = v.gainLeft;
    std::int32_t gainRight = v.gainRight;
    const auto scalarFrame = [&] {
        accumulate(dest, fetch<Sixteen, Mode>(v, p, f), gainLeft, gainRight);
        dest += 2;
        if constexpr (Ramp) {
            gainLeft += v.rampLeft;
            gainRight += v.rampRight;
        }
        const std::int64_t a = f + velocity;
        p += a >> 16;
        f = static_cast<std::int32_t>(a & 0xFFFF);
        if (p >= loopEnd) p -= length;
        --m;
    };
    // Runs the kernel over frames whose index stays in lowest..highest, reading `frames` as position
    // `origin` onwards, then brings p back into the loop once past its end.
    const auto runKernel = [&](const Frame* frames, std::int64_t origin, std::int64_t lowest,
                               std::int64_t highest) -> std::uint32_t {
        const WideSpan span{frames,
                            static_cast<std::int32_t>(p - origin),
                            f,
                            static_cast<std::int32_t>(velocity),
                            static_cast<std::int32_t>(lowest - origin),
                            static_cast<std::int32_t>(highest - origin),
                            v.sinc,
                            gainLeft,
                            gainRight,
                            Ramp ? v.rampLeft : 0,
                            Ramp ? v.rampRight : 0};
        const std::uint32_t done = v.wide(span, dest, m);
        const std::int64_t a = f + velocity * done;
        p = intoLoop(p + (a >> 16), loopStart, length);
        f = static_cast<std::int32_t>(a & 0xFFFF);
        dest += static_cast<std::size_t>(done) * 2;
        if constexpr (Ramp) {
            gainLeft = static_cast<std::int32_t>(gainLeft + std::int64_t{v.rampLeft} * done);
            gainRight = static_cast<std::int32_t>(gainRight + std::int64_t{v.rampRight} * done);
        }
        m -= done;
        return done;
    };

    while (m > 0) {
        std::uint32_t done = 0;
        if (m < 8) {
            // Fewer frames than a group.
        } else if (p < loopStart) {
            // Not in the loop yet: plain frames up to the loop start, while no tap reaches past the loop end.
            if (p >= kR - 1) done = runKernel(data, 0, kR - 1, std::min(loopStart - 1, loopEnd - kR - 1));
        } else if (shortLoop) {
            if (seamCount == 0) {
                // Enough passes for the whole call where the copy allows, so the kernel rarely restarts.
                const std::int64_t travel = ((velocity * m) >> 16) + 1;
                seamFirst = loopStart - (kR - 1);
                seamCount = std::min(kSeamCapacity, length + travel + 2 * group);
                fillSeam(seam.data(), data, seamFirst, seamCount, loopStart, length);
            }
            done = runKernel(seam.data(), seamFirst, loopStart, seamFirst + seamCount - kR - 1);
        } else if (p >= loopStart + kR - 1 && p + group <= loopEnd - kR - 1) {
            done = runKernel(data, 0, loopStart + kR - 1, loopEnd - kR - 1);
        } else {
            // Near the loop end, or just after a wrap (read as the same frames one pass later).
            if (seamCount == 0) {
                seamFirst = loopEnd - half;
                seamCount = 2 * half;
                fillSeam(seam.data(), data, seamFirst, seamCount, loopStart, length);
            }
            if (p < seamFirst + kR - 1) p += length;
            done = runKernel(seam.data(), seamFirst, seamFirst + kR - 1, seamFirst + seamCount - kR - 1);
        }
        if (done == 0) scalarFrame();
    }
    v.position = p;
    v.fraction = f;
    v.gainLeft = gainLeft;
    v.gainRight = gainRight;
    return true;
}

template <bool Sixteen, int Mode, bool Ramp>
void mixVoice(Voice& v, std::int32_t* dest, std::uint32_t frames) {
    if constexpr (Mode >= kCubic) {
        if (seamMix<Sixteen, Mode, Ramp>(v, dest, frames)) return;
    }
    // 16 x the output frames one pass through the loop lasts.
    const std::int64_t pass = (std::int64_t{v.loopEnd - v.loopStart} * v.inverseStep) >> 12;
    if (pass < kShortLoop) {
        perSampleMix<Sixteen, Mode, Ramp>(v, dest, frames);
    } else {
        segmentedMix<Sixteen, Mode, Ramp>(v, dest, frames);
    }
}

// Mixes frames of one channel from its current state and writes the state back.
template <int Mode, bool Ramp>
void mixChannel(MixChannel& c, std::int32_t* dest, std::uint32_t frames, const MixSpanTable* vectors) {
    if (frames == 0) return;
    if (!isMixable(c)) {
        c.flags &= ~MIX_ACTIVE;
        return;
    }
    // Checked rather than trusted: a stale inverseStep would let a segment run past the loop end.
    Voice v{c.sampleData,   c.position,  c.fraction, c.step,     checkedInverseStep(c),
            c.loopStart,    c.loopEnd,   c.flags,    c.gainLeft, c.gainRight,
            c.rampLeft,     c.rampRight, nullptr,    0,          0,
            c.sampleLength, nullptr,     nullptr};
    if constexpr (Mode == kSinc) v.sinc = sincCurvesForStep(c.step);
    if constexpr (Mode >= kCubic) {
        const WideSpanTable* wide = activeWideSpanTable();
        if (wide != nullptr) v.wide = wide->kernels[(c.flags & MIX_16BIT) != 0][Mode == kSinc][Ramp];
    }
    const bool sixteen = (c.flags & MIX_16BIT) != 0;
    if (vectors != nullptr && Mode <= kLinear) {
        v.vector = vectors->kernels[sixteen][Mode == kLinear][Ramp];
        // A load fetches four bytes: frame and neighbour at 16 bits, four frames at 8 bits; the last
        // readable frame is sampleLength + 1.
        v.readLimit = sixteen ? c.sampleLength : c.sampleLength - 2;
        v.lastFrame = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{c.sampleLength} + 1, std::numeric_limits<std::int32_t>::max()));
    }
    if (sixteen) {
        mixVoice<true, Mode, Ramp>(v, dest, frames);
    } else {
        mixVoice<false, Mode, Ramp>(v, dest, frames);
    }
    c.position = static_cast<std::int32_t>(v.position);
    c.fraction = v.fraction;
    c.flags = v.flags;
    c.gainLeft = v.gainLeft;
    c.gainRight = v.gainRight;
    c.rampLeft = v.rampLeft;
    c.rampRight = v.rampRight;
}

struct Gains {
    std::int32_t left;
    std::int32_t right;
};

Gains targetGains(const SampleMixer& mixer, const MixChannel& c) {
    if (c.flags & MIX_MUTED) return {0, 0};
    const std::int64_t scale = std::int64_t{mixer.masterVolume} * c.volume;
    const std::int64_t pan = c.panning;
    const Gains gains{static_cast<std::int32_t>((scale * std::min<std::int64_t>(255 - pan, 128)) >> 9),
                      static_cast<std::int32_t>((scale * std::min<std::int64_t>(pan, 128)) >> 9)};
    if (mixer.stereoSeparation == 100) return gains;
    // Mid stays, side scales: 0 puts both sides in the middle, 200 doubles the difference between them.
    const std::int64_t separation = std::clamp<std::int32_t>(mixer.stereoSeparation, 0, 200);
    const std::int64_t mid = std::int64_t{gains.left} + gains.right;
    const std::int64_t side = (std::int64_t{gains.left} - gains.right) * separation / 100;
    return {static_cast<std::int32_t>((mid + side) / 2), static_cast<std::int32_t>((mid - side) / 2)};
}

bool takesPendingNote(const MixChannel& c) {
    return (c.flags & MIX_PENDING) && !(c.flags & MIX_FADING);
}

void takeOverPendingNote(MixChannel& c, const MixChannel& pending) {
    c.sampleData = pending.sampleData;
    c.sampleLength = pending.sampleLength;
    c.loopStart = pending.loopStart;
    c.loopEnd = pending.loopEnd;
    c.position = pending.position;
    c.fraction = pending.fraction;
    c.flags = pending.flags;
}

template <int Mode>
void plainOuter(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    channelCount = std::min<std::uint32_t>(
        channelCount,
        static_cast<std::uint32_t>(std::min(mixer.mixChannels.size(), mixer.pendingChannels.size())));
    const MixSpanTable* vectors = activeMixSpanTable();
    const bool metering = mixer.metering();
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        MixChannel& c = mixer.mixChannels[i];
        if (takesPendingNote(c)) takeOverPendingNote(c, mixer.pendingChannels[i]);
        const Gains target = targetGains(mixer, c);
        c.gainLeft = target.left;
        c.gainRight = target.right;
        if (!(c.flags & MIX_ACTIVE)) continue;
        if (metering) mixer.meterBeforeChannel(dest, frames);
        mixChannel<Mode, false>(c, dest, frames, vectors);
        if (metering) mixer.meterAfterChannel(i, dest, frames);
    }
}

template <int Mode>
void rampedOuter(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    channelCount = std::min<std::uint32_t>(
        channelCount,
        static_cast<std::uint32_t>(std::min(mixer.mixChannels.size(), mixer.pendingChannels.size())));
    const MixSpanTable* vectors = activeMixSpanTable();
    const bool metering = mixer.metering();
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        MixChannel& c = mixer.mixChannels[i];
        if (!(c.flags & MIX_ACTIVE)) continue;
        if (metering) mixer.meterBeforeChannel(dest, frames);
        if (takesPendingNote(c)) {
            // The outgoing note fades over the first quarter of the block, the new one rises over the rest.
            const std::uint32_t fadeFrames = frames >> 2;
            c.rampLeft = -divOrZero(c.gainLeft, fadeFrames);
            c.rampRight = -divOrZero(c.gainRight, fadeFrames);
            c.flags = (c.flags & ~MIX_PENDING) | MIX_FADING;
            mixChannel<Mode, true>(c, dest, fadeFrames, vectors);

            takeOverPendingNote(c, mixer.pendingChannels[i]);
            const Gains target = targetGains(mixer, c);
            const std::uint32_t riseFrames = frames - fadeFrames;
            c.rampLeft = divOrZero(target.left, riseFrames);
            c.rampRight = divOrZero(target.right, riseFrames);
            c.gainLeft = 0;
            c.gainRight = 0;
            if (c.flags & MIX_ACTIVE) {
                mixChannel<Mode, true>(c, dest + static_cast<std::size_t>(fadeFrames) * 2, riseFrames,
                                       vectors);
            }
        } else {
            const Gains target = targetGains(mixer, c);
            c.rampLeft = divOrZero(std::int64_t{target.left} - c.gainLeft, frames);
            c.rampRight = divOrZero(std::int64_t{target.right} - c.gainRight, frames);
            mixChannel<Mode, true>(c, dest, frames, vectors);
            c.gainLeft = target.left;
            c.gainRight = target.right;
        }
        if (metering) mixer.meterAfterChannel(i, dest, frames);
    }
}

} // namespace

void mixPlain(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    plainOuter<kNearest>(mixer, channelCount, dest, frames);
}

void mixRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    rampedOuter<kNearest>(mixer, channelCount, dest, frames);
}

void mixInterpolated(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                     std::uint32_t frames) {
    plainOuter<kLinear>(mixer, channelCount, dest, frames);
}

void mixInterpolatedRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                           std::uint32_t frames) {
    rampedOuter<kLinear>(mixer, channelCount, dest, frames);
}

void mixCubic(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    plainOuter<kCubic>(mixer, channelCount, dest, frames);
}

void mixCubicRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                    std::uint32_t frames) {
    rampedOuter<kCubic>(mixer, channelCount, dest, frames);
}

void mixSinc(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    plainOuter<kSinc>(mixer, channelCount, dest, frames);
}

void mixSincRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    rampedOuter<kSinc>(mixer, channelCount, dest, frames);
}

MixRoutine mixRoutineFor(MixInterpolation interpolation, std::int32_t routine) {
    const auto index = static_cast<std::size_t>(std::clamp(routine, 0, 3));
    const bool ramped = (index & 1) != 0;
    switch (interpolation) {
    case MixInterpolation::Nearest: return SampleMixer::mixRoutines[index & 1];
    case MixInterpolation::Linear: break;
    case MixInterpolation::Cubic: return ramped ? mixCubicRamped : mixCubic;
    case MixInterpolation::Sinc: return ramped ? mixSincRamped : mixSinc;
    }
    return SampleMixer::mixRoutines[index];
}

} // namespace tarnwick

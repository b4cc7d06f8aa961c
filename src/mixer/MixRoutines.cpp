// The four mixing routines: one templated inner loop for every fetch, ramp and direction combination.
#include "mixer/MixKernels.h"
#include "mixer/SampleMixer.h"

#include <algorithm>
#include <limits>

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
};

// A pass through the loop shorter than this (in 1/16 output frames) goes through the per-sample path.
constexpr std::int64_t kShortLoop = 128;

template <bool Sixteen> inline std::int32_t frameAt(const void* data, std::int64_t index) {
    if constexpr (Sixteen) {
        return static_cast<const std::int16_t*>(data)[index];
    } else {
        return static_cast<std::int32_t>(static_cast<const std::int8_t*>(data)[index]) * 256;
    }
}

// weight: 12-bit distance from index towards index + 1.
template <bool Sixteen, bool Interp>
inline std::int32_t fetch(const void* data, std::int64_t index, std::int32_t weight) {
    const std::int32_t s0 = frameAt<Sixteen>(data, index);
    if constexpr (Interp) {
        const std::int32_t s1 = frameAt<Sixteen>(data, index + 1);
        return ((s1 - s0) * weight + s0 * 4096) >> 12;
    } else {
        (void)weight;
        return s0;
    }
}

inline void accumulate(std::int32_t* dest, std::int32_t sample, std::int32_t gainLeft,
                       std::int32_t gainRight) {
    dest[0] += static_cast<std::int32_t>((std::int64_t{sample} * gainLeft) >> 15);
    dest[1] += static_cast<std::int32_t>((std::int64_t{sample} * gainRight) >> 15);
}

// Gains whose product with any sample fits 32 bits.
constexpr std::int64_t kVectorGainLimit = 65535;

inline bool gainFits(std::int64_t gain) {
    return gain >= -kVectorGainLimit && gain <= kVectorGainLimit;
}

// Whether n frames from here can go through the 32-bit vector loop: the accumulator, every index and every
// gain product stay inside 32 bits. Otherwise the 64-bit scalar loop takes them.
template <bool Ramp>
inline bool fitsVector(const Voice& v, std::int64_t position, std::int64_t velocity, std::uint32_t n,
                       std::int32_t gainLeft, std::int32_t gainRight) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::int64_t travel = (velocity < 0 ? -velocity : velocity) * n + 0xFFFF;
    if (travel > kMax || position + (travel >> 16) + 2 > kMax) return false;
    if (!gainFits(gainLeft) || !gainFits(gainRight)) return false;
    if constexpr (Ramp) {
        const std::int64_t last = std::int64_t{n} - 1;
        return gainFits(gainLeft + last * v.rampLeft) && gainFits(gainRight + last * v.rampRight);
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

// Advances the voice by n frames in one go, then mixes them without bound checks: the caller guarantees
// that no boundary lies inside the n frames.
template <bool Sixteen, bool Interp, bool Ramp, bool Backward>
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
    if (v.vector != nullptr && fitsVector<Ramp>(v, startPosition, velocity, n, gainLeft, gainRight)) {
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
        k = v.vector(span, dest, n);
        dest += static_cast<std::size_t>(k) * 2;
        accumulator += velocity * k;
        if constexpr (Ramp) {
            gainLeft = static_cast<std::int32_t>(gainLeft + std::int64_t{v.rampLeft} * k);
            gainRight = static_cast<std::int32_t>(gainRight + std::int64_t{v.rampRight} * k);
        }
    }
    for (; k < n; ++k) {
        const std::int64_t index = startPosition + (accumulator >> 16);
        const auto weight = static_cast<std::int32_t>((accumulator >> 4) & 0xFFF);
        accumulate(dest, fetch<Sixteen, Interp>(v.data, index, weight), gainLeft, gainRight);
        dest += 2;
        if constexpr (Ramp) {
            gainLeft += v.rampLeft;
            gainRight += v.rampRight;
        }
        accumulator += velocity;
    }
    v.gainLeft = gainLeft;
    v.gainRight = gainRight;
}

// Tests the loop bounds after every frame; for loops too short for the segmented procedure to pay off.
template <bool Sixteen, bool Interp, bool Ramp>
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
        accumulate(dest, fetch<Sixteen, Interp>(v.data, p, f >> 4), gainLeft, gainRight);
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

template <bool Sixteen, bool Interp, bool Ramp>
void blockMixInDirection(Voice& v, std::int32_t* dest, std::uint32_t n, bool backward) {
    if (backward) {
        blockMix<Sixteen, Interp, Ramp, true>(v, dest, n);
    } else {
        blockMix<Sixteen, Interp, Ramp, false>(v, dest, n);
    }
}

// Runs the block mixer from boundary to boundary, handling each loop end between the segments.
template <bool Sixteen, bool Interp, bool Ramp>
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
                blockMix<Sixteen, Interp, Ramp, false>(v, dest, m);
                return;
            }
            distance = ((loopEnd - v.position) << 16) - v.fraction;
        } else {
            if (v.position + ((-travel) >> 16) > loopStart) {
                blockMix<Sixteen, Interp, Ramp, true>(v, dest, m);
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
        blockMixInDirection<Sixteen, Interp, Ramp>(v, dest, frames, backward);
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

template <bool Sixteen, bool Interp, bool Ramp>
void mixVoice(Voice& v, std::int32_t* dest, std::uint32_t frames) {
    // 16 x the output frames one pass through the loop lasts.
    const std::int64_t pass = (std::int64_t{v.loopEnd - v.loopStart} * v.inverseStep) >> 12;
    if (pass < kShortLoop) {
        perSampleMix<Sixteen, Interp, Ramp>(v, dest, frames);
    } else {
        segmentedMix<Sixteen, Interp, Ramp>(v, dest, frames);
    }
}

// Mixes frames of one channel from its current state and writes the state back.
template <bool Interp, bool Ramp>
void mixChannel(MixChannel& c, std::int32_t* dest, std::uint32_t frames, const MixSpanTable* vectors) {
    if (frames == 0) return;
    if (!isMixable(c)) {
        c.flags &= ~MIX_ACTIVE;
        return;
    }
    // Checked rather than trusted: a stale inverseStep would let a segment run past the loop end.
    Voice v{c.sampleData, c.position,  c.fraction, c.step,     checkedInverseStep(c),
            c.loopStart,  c.loopEnd,   c.flags,    c.gainLeft, c.gainRight,
            c.rampLeft,   c.rampRight, nullptr,    0,          0};
    const bool sixteen = (c.flags & MIX_16BIT) != 0;
    if (vectors != nullptr) {
        v.vector = vectors->kernels[sixteen][Interp][Ramp];
        // A load fetches four bytes: frame and neighbour at 16 bits, four frames at 8 bits; the last
        // readable frame is sampleLength + 1.
        v.readLimit = sixteen ? c.sampleLength : c.sampleLength - 2;
        v.lastFrame = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{c.sampleLength} + 1, std::numeric_limits<std::int32_t>::max()));
    }
    if (sixteen) {
        mixVoice<true, Interp, Ramp>(v, dest, frames);
    } else {
        mixVoice<false, Interp, Ramp>(v, dest, frames);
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
    return {static_cast<std::int32_t>((scale * std::min<std::int64_t>(255 - pan, 128)) >> 9),
            static_cast<std::int32_t>((scale * std::min<std::int64_t>(pan, 128)) >> 9)};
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

template <bool Interp>
void plainOuter(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    channelCount = std::min<std::uint32_t>(
        channelCount,
        static_cast<std::uint32_t>(std::min(mixer.mixChannels.size(), mixer.pendingChannels.size())));
    const MixSpanTable* vectors = activeMixSpanTable();
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        MixChannel& c = mixer.mixChannels[i];
        if (takesPendingNote(c)) takeOverPendingNote(c, mixer.pendingChannels[i]);
        const Gains target = targetGains(mixer, c);
        c.gainLeft = target.left;
        c.gainRight = target.right;
        if (c.flags & MIX_ACTIVE) mixChannel<Interp, false>(c, dest, frames, vectors);
    }
}

template <bool Interp>
void rampedOuter(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    channelCount = std::min<std::uint32_t>(
        channelCount,
        static_cast<std::uint32_t>(std::min(mixer.mixChannels.size(), mixer.pendingChannels.size())));
    const MixSpanTable* vectors = activeMixSpanTable();
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        MixChannel& c = mixer.mixChannels[i];
        if (!(c.flags & MIX_ACTIVE)) continue;
        if (takesPendingNote(c)) {
            // The outgoing note fades over the first quarter of the block, the new one rises over the rest.
            const std::uint32_t fadeFrames = frames >> 2;
            c.rampLeft = -divOrZero(c.gainLeft, fadeFrames);
            c.rampRight = -divOrZero(c.gainRight, fadeFrames);
            c.flags = (c.flags & ~MIX_PENDING) | MIX_FADING;
            mixChannel<Interp, true>(c, dest, fadeFrames, vectors);

            takeOverPendingNote(c, mixer.pendingChannels[i]);
            const Gains target = targetGains(mixer, c);
            const std::uint32_t riseFrames = frames - fadeFrames;
            c.rampLeft = divOrZero(target.left, riseFrames);
            c.rampRight = divOrZero(target.right, riseFrames);
            c.gainLeft = 0;
            c.gainRight = 0;
            if (c.flags & MIX_ACTIVE) {
                mixChannel<Interp, true>(c, dest + static_cast<std::size_t>(fadeFrames) * 2, riseFrames,
                                         vectors);
            }
        } else {
            const Gains target = targetGains(mixer, c);
            c.rampLeft = divOrZero(std::int64_t{target.left} - c.gainLeft, frames);
            c.rampRight = divOrZero(std::int64_t{target.right} - c.gainRight, frames);
            mixChannel<Interp, true>(c, dest, frames, vectors);
            c.gainLeft = target.left;
            c.gainRight = target.right;
        }
    }
}

} // namespace

void mixPlain(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    plainOuter<false>(mixer, channelCount, dest, frames);
}

void mixRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest, std::uint32_t frames) {
    rampedOuter<false>(mixer, channelCount, dest, frames);
}

void mixInterpolated(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                     std::uint32_t frames) {
    plainOuter<true>(mixer, channelCount, dest, frames);
}

void mixInterpolatedRamped(SampleMixer& mixer, std::uint32_t channelCount, std::int32_t* dest,
                           std::uint32_t frames) {
    rampedOuter<true>(mixer, channelCount, dest, frames);
}

} // namespace tarnwick

// Vector inner loops for the mixing routines, chosen at run time by what the processor supports.
#pragma once

#include <cstdint>

namespace tarnwick {

struct SincCurves;

// Scalar is the reference every other kernel must match sample for sample.
enum class MixKernel : std::int32_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

[[nodiscard]] const char* mixKernelName(MixKernel kernel);
[[nodiscard]] bool mixKernelSupported(MixKernel kernel);
// The fastest kernel this processor runs; what the mixer uses unless told otherwise.
[[nodiscard]] MixKernel bestMixKernel();
[[nodiscard]] MixKernel activeMixKernel();
// For tests and benchmarks; false (and nothing changes) when the processor lacks the kernel.
bool useMixKernel(MixKernel kernel);

// One stretch of a voice without a boundary inside it, in 32-bit terms: the caller has checked that the
// accumulator, every sample index and every gain stay in range, so every product fits 32 bits.
struct MixSpan {
    const void* data;
    std::int32_t position;  // whole frames at the first output frame
    std::int32_t fraction;  // 0..0xFFFF
    std::int32_t velocity;  // signed step per output frame
    std::int32_t readLimit; // highest index a 32-bit load may start at
    std::int32_t lastFrame; // last readable frame (the sample's second guard frame)
    std::int32_t gainLeft;
    std::int32_t gainRight;
    std::int32_t rampLeft;
    std::int32_t rampRight;
};

// Mixes a prefix of `frames` and returns how many frames it did; the caller mixes the rest (the frames from
// the first group whose load would pass readLimit).
using MixSpanKernel = std::uint32_t (*)(const MixSpan& span, std::int32_t* dest, std::uint32_t frames);

// [sixteen bit][interpolated][ramped]
struct MixSpanTable {
    MixSpanKernel kernels[2][2][2];
};

// The table of the active kernel; null for the scalar kernel.
[[nodiscard]] const MixSpanTable* activeMixSpanTable();

// A stretch of a voice for the filters with more taps (cubic: 4, sinc: 8), every tap of every frame from
// lowIndex to highIndex reading plain sample frames.
struct WideSpan {
    const void* data;
    std::int32_t position;
    std::int32_t fraction;
    std::int32_t velocity;
    std::int32_t lowIndex;  // lowest frame index the kernel may filter at
    std::int32_t highIndex; // highest
    const SincCurves* sinc; // the sinc filter's taps (null for cubic)
    std::int32_t gainLeft;
    std::int32_t gainRight;
    std::int32_t rampLeft;
    std::int32_t rampRight;
};

// Mixes a prefix of `frames` and returns how many frames it did; the caller mixes the rest (those from the
// first group that would filter outside lowIndex..highIndex). Each frame's value comes from sincAt's or
// cubicAt's arithmetic, so that every kernel gives the scalar loop's integers.
using WideSpanKernel = std::uint32_t (*)(const WideSpan& span, std::int32_t* dest, std::uint32_t frames);

// [sixteen bit][sinc (else cubic)][ramped]
struct WideSpanTable {
    WideSpanKernel kernels[2][2][2];
};

// The wide table of the active kernel; null for the scalar kernel.
[[nodiscard]] const WideSpanTable* activeWideSpanTable();

} // namespace tarnwick

// The windowed-sinc phase tables of the sinc interpolation, one per range of playback step.
#pragma once

#include <cstdint>

namespace tarnwick {

// Taps per output frame: frames index - 3 .. index + 4 around the read position.
constexpr int kSincTaps = 8;
// A position's 16-bit fraction picks its phase by its top bits.
constexpr int kSincPhaseBits = 12;
constexpr int kSincPhaseShift = 16 - kSincPhaseBits;
constexpr int kSincPhases = 1 << kSincPhaseBits;

// Taps of the cubic spline: frames index - 1 .. index + 2, on the same phase grid.
constexpr int kCubicTaps = 4;

// The Catmull-Rom spline's taps at distance t (a multiple of 1 / kSincPhases) past the position's frame.
// Single precision in exactly this order: the vector kernels work them out the same way for eight or
// sixteen frames at once instead of reading the table, and must get the same bits.
inline void cubicTapsAt(float t, float* taps) {
    const float t2 = t * t;
    const float t3 = t2 * t;
    taps[0] = (t2 - 0.5f * t3) - 0.5f * t;
    taps[1] = (1.5f * t3 - 2.5f * t2) + 1.0f;
    taps[2] = (2.0f * t2 - 1.5f * t3) + 0.5f * t;
    taps[3] = 0.5f * (t3 - t2);
}

// kSincPhases x kCubicTaps taps of the Catmull-Rom spline, from cubicTapsAt.
[[nodiscard]] const float* cubicTaps();

// kSincPhases x kSincTaps taps for a 16.16 step: the cut-off sits below the source's Nyquist frequency
// and, for steps above one frame, below the output's, so notes played far above their rate do not alias.
[[nodiscard]] const float* sincTapsForStep(std::int32_t step);

} // namespace tarnwick

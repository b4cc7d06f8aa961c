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

// kSincPhases x kCubicTaps taps of the Catmull-Rom spline.
[[nodiscard]] const float* cubicTaps();

// kSincPhases x kSincTaps taps for a 16.16 step: the cut-off sits below the source's Nyquist frequency
// and, for steps above one frame, below the output's, so notes played far above their rate do not alias.
[[nodiscard]] const float* sincTapsForStep(std::int32_t step);

} // namespace tarnwick

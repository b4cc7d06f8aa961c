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

// The Catmull-Rom spline through frames s0..s3 at distance t (a multiple of 1 / kSincPhases) past s1,
// worked out from the frames rather than from four taps: fewer operations. Single precision in exactly this
// order: the vector kernels work it out the same way for eight or sixteen frames at once and must get the
// same bits.
inline float cubicAt(float s0, float s1, float s2, float s3, float t) {
    const float a = s3 - s0;
    const float b = s1 - s2;
    const float d = s2 - s0;
    const float f = a + 3.0f * b;
    const float e = ((s0 - s1) - a) - 4.0f * b;
    return s1 + (0.5f * t) * (d + t * (e + t * f));
}

// kSincPhases x kSincTaps taps for a 16.16 step: the cut-off sits below the source's Nyquist frequency
// and, for steps above one frame, below the output's, so notes played far above their rate do not alias.
[[nodiscard]] const float* sincTapsForStep(std::int32_t step);

// Works out every table now (some tens of milliseconds), so that a voice on the audio thread never has to:
// call it where sinc is chosen.
void prepareSincTables();

} // namespace tarnwick

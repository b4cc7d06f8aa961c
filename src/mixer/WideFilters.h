// The windowed-sinc filters of the sinc interpolation, one per range of playback step, and the cubic spline.
#pragma once

#include <cstdint>

namespace tarnwick {

// Taps per output frame: frames index - 3 .. index + 4 around the read position.
constexpr int kSincTaps = 8;
// The cubic spline reads a position's 16-bit fraction by its top bits (its phase); sinc reads all sixteen.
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

// The sinc filter as curves of the read position's fraction instead of a table of phases. The window is
// symmetric, so taps k and 7 - k at distance u = fraction - 1/2 past the middle between two frames are
// even(v) + u * odd(v) and even(v) - u * odd(v), v = u * u: four pairs of quadratics in v give all eight taps
// of any fraction, within 4e-5 of the exact ones.
constexpr int kSincCurveTerms = 3;
struct SincCurves {
    float even[kSincTaps / 2][kSincCurveTerms]; // [pair k][power of v]
    float odd[kSincTaps / 2][kSincCurveTerms];
};

// Distance of a 16-bit fraction past the middle between two frames, in frames: exact in single precision.
inline float sincOffset(std::int32_t fraction) {
    return static_cast<float>(fraction - 0x8000) * (1.0f / 65536.0f);
}

// The filtered value at offset u from frames f[0..7] (index - 3 .. index + 4). Pair k adds
// even * (f[k] + f[7 - k]) + u * odd * (f[k] - f[7 - k]). Single precision in exactly this order: the vector
// kernels work it out the same way for eight or sixteen frames at once and must get the same bits.
inline float sincAt(const SincCurves& curves, const float* f, float u) {
    const float v = u * u;
    float even[kSincTaps / 2];
    float odd[kSincTaps / 2];
    for (int k = 0; k < kSincTaps / 2; ++k) {
        const float* e = curves.even[k];
        const float* o = curves.odd[k];
        even[k] = ((e[2] * v + e[1]) * v + e[0]) * (f[k] + f[kSincTaps - 1 - k]);
        odd[k] = ((o[2] * v + o[1]) * v + o[0]) * (f[k] - f[kSincTaps - 1 - k]);
    }
    return ((even[0] + even[1]) + (even[2] + even[3])) + u * ((odd[0] + odd[1]) + (odd[2] + odd[3]));
}

// The curves for a 16.16 step: the cut-off sits below the source's Nyquist frequency and, for steps above
// one frame, below the output's, so notes played far above their rate do not alias.
[[nodiscard]] const SincCurves* sincCurvesForStep(std::int32_t step);

// Fits every step range's curves now (about a millisecond), so that a voice on the audio thread never has
// to: call it where sinc is chosen.
void prepareSincTables();

} // namespace tarnwick

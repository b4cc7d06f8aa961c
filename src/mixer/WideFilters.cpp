// Kaiser-windowed sinc filters, fitted once: all of them when sinc is chosen, else each on first use.
#include "mixer/WideFilters.h"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace tarnwick {

namespace {

// Cut-off as a share of the Nyquist frequency it stays below, and the window's shape: together they set
// how much treble is kept against how far images are pushed down.
constexpr double kPassShare = 0.91;
constexpr double kKaiserBeta = 8.5;

// Upper ends of the step ranges (in frames per output frame); each range's filter is cut off for its top.
constexpr std::array<double, 10> kStepLimits = {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0};

double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The exact taps at distance t (0 <= t < 1) past frame index, scaled to unity gain: a constant stays
// constant whatever the position.
void exactTaps(double cutoff, double t, double* taps) {
    constexpr double kHalfWidth = kSincTaps / 2.0;
    static const double windowNorm = besselI0(kKaiserBeta);
    double sum = 0.0;
    for (int k = 0; k < kSincTaps; ++k) {
        const double d = (k - (kSincTaps / 2 - 1)) - t;
        const double r = d / kHalfWidth;
        // The window is a smooth function of r * r up to and including the edge.
        const double window =
            r * r <= 1.0 ? besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / windowNorm : 0.0;
        const double x = 2.0 * cutoff * d;
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        taps[k] = sinc * window;
        sum += taps[k];
    }
    for (int k = 0; k < kSincTaps; ++k) taps[k] /= sum;
}

// Least-squares quadratics in v = u * u through the even and odd parts of each pair of taps, sampled at
// Chebyshev points of u in (-1/2, 1/2) (none at u = 0, where the odd part is a limit).
SincCurves fitCurves(double stepLimit) {
    constexpr int kPoints = 256;
    constexpr int kPairs = kSincTaps / 2;
    const double cutoff = 0.5 * kPassShare / stepLimit; // cycles per source frame
    // Normal equations, one matrix for every fit (the points are shared), one right side per fit.
    constexpr int kTerms = kSincCurveTerms;
    double gram[kTerms][kTerms] = {};
    double even[kPairs][kTerms] = {};
    double odd[kPairs][kTerms] = {};
    for (int i = 0; i < kPoints; ++i) {
        const double u = 0.5 * std::cos(std::numbers::pi * (i + 0.5) / kPoints);
        const double v = u * u;
        double powers[kTerms];
        powers[0] = 1.0;
        for (int j = 1; j < kTerms; ++j) powers[j] = powers[j - 1] * v;
        double taps[kSincTaps];
        exactTaps(cutoff, u + 0.5, taps);
        for (int r = 0; r < kTerms; ++r) {
            for (int c = 0; c < kTerms; ++c) gram[r][c] += powers[r] * powers[c];
            for (int k = 0; k < kPairs; ++k) {
                const double tap = taps[k];
                const double mirror = taps[kSincTaps - 1 - k];
                even[k][r] += powers[r] * (tap + mirror) / 2.0;
                odd[k][r] += powers[r] * (tap - mirror) / (2.0 * u);
            }
        }
    }
    // Gaussian elimination on the (positive definite) matrix, every right side at once.
    for (int c = 0; c < kTerms; ++c) {
        for (int r = c + 1; r < kTerms; ++r) {
            const double m = gram[r][c] / gram[c][c];
            for (int j = c; j < kTerms; ++j) gram[r][j] -= m * gram[c][j];
            for (int k = 0; k < kPairs; ++k) {
                even[k][r] -= m * even[k][c];
                odd[k][r] -= m * odd[k][c];
            }
        }
    }
    SincCurves curves{};
    for (int k = 0; k < kPairs; ++k) {
        double e[kTerms];
        double o[kTerms];
        for (int r = kTerms - 1; r >= 0; --r) {
            double se = even[k][r];
            double so = odd[k][r];
            for (int j = r + 1; j < kTerms; ++j) {
                se -= gram[r][j] * e[j];
                so -= gram[r][j] * o[j];
            }
            e[r] = se / gram[r][r];
            o[r] = so / gram[r][r];
        }
        for (int r = 0; r < kTerms; ++r) {
            curves.even[k][r] = static_cast<float>(e[r]);
            curves.odd[k][r] = static_cast<float>(o[r]);
        }
    }
    return curves;
}

// Each range's curves are fitted once, by prepareSincTables or by the first voice that needs them.
struct SincFilters {
    std::array<SincCurves, kStepLimits.size()> curves{};
    std::array<std::once_flag, kStepLimits.size()> built;
    // Set once fitted: every voice asks on every block, and call_once costs more than a load.
    std::array<std::atomic<const SincCurves*>, kStepLimits.size()> ready{};
};

const SincCurves* sincFilter(std::size_t i) {
    static SincFilters instance;
    if (const SincCurves* curves = instance.ready[i].load(std::memory_order_acquire)) return curves;
    std::call_once(instance.built[i], [i] {
        instance.curves[i] = fitCurves(kStepLimits[i]);
        instance.ready[i].store(&instance.curves[i], std::memory_order_release);
    });
    return &instance.curves[i];
}

} // namespace

const SincCurves* sincCurvesForStep(std::int32_t step) {
    const double frames = static_cast<double>(step) / 65536.0;
    std::size_t i = 0;
    while (i + 1 < kStepLimits.size() && frames > kStepLimits[i]) ++i;
    return sincFilter(i);
}

void prepareSincTables() {
    for (std::size_t i = 0; i < kStepLimits.size(); ++i) (void)sincFilter(i);
}

} // namespace tarnwick

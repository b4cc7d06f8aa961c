// Kaiser-windowed sinc tables, worked out once: all of them when sinc is chosen, else each on first use.
#include "mixer/WideFilters.h"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

namespace tarnwick {

namespace {

// Cut-off as a share of the Nyquist frequency it stays below, and the window's shape: together they set
// how much treble is kept against how far images are pushed down.
constexpr double kPassShare = 0.91;
constexpr double kKaiserBeta = 8.5;

// Upper ends of the step ranges (in frames per output frame); each range's table is cut off for its top.
constexpr std::array<double, 10> kStepLimits = {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0};

double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

// The Kaiser window at every tap of every phase: the same for every table, and most of the cost of one.
const std::vector<double>& kaiserWindow() {
    static const std::vector<double> window = [] {
        constexpr double kHalfWidth = kSincTaps / 2.0;
        const double windowNorm = besselI0(kKaiserBeta);
        std::vector<double> values(static_cast<std::size_t>(kSincPhases) * kSincTaps);
        for (int p = 0; p < kSincPhases; ++p) {
            const double t = static_cast<double>(p) / kSincPhases;
            for (int k = 0; k < kSincTaps; ++k) {
                const double d = (k - (kSincTaps / 2 - 1)) - t;
                const double r = d / kHalfWidth;
                values[static_cast<std::size_t>(p) * kSincTaps + static_cast<std::size_t>(k)] =
                    r * r < 1.0 ? besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / windowNorm : 0.0;
            }
        }
        return values;
    }();
    return window;
}

std::vector<float> buildTable(double stepLimit) {
    const double cutoff = 0.5 * kPassShare / stepLimit; // cycles per source frame
    const std::vector<double>& windows = kaiserWindow();
    std::vector<float> table(static_cast<std::size_t>(kSincPhases) * kSincTaps);
    for (int p = 0; p < kSincPhases; ++p) {
        const double t = static_cast<double>(p) / kSincPhases;
        const double* window = windows.data() + static_cast<std::size_t>(p) * kSincTaps;
        double taps[kSincTaps];
        double sum = 0.0;
        for (int k = 0; k < kSincTaps; ++k) {
            const double d = (k - (kSincTaps / 2 - 1)) - t;
            const double x = 2.0 * cutoff * d;
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            taps[k] = sinc * window[k];
            sum += taps[k];
        }
        // Unity gain at every phase: a constant stays constant whatever the position.
        for (int k = 0; k < kSincTaps; ++k)
            table[static_cast<std::size_t>(p) * kSincTaps + static_cast<std::size_t>(k)] =
                static_cast<float>(taps[k] / sum);
    }
    return table;
}

// Each table is worked out once, by prepareSincTables or by the first voice that needs it.
struct SincTables {
    std::array<std::vector<float>, kStepLimits.size()> tables;
    std::array<std::once_flag, kStepLimits.size()> built;
    // Set once a table is built: every voice asks on every block, and call_once costs more than a load.
    std::array<std::atomic<const float*>, kStepLimits.size()> ready{};
};

} // namespace

namespace {

const float* sincTable(std::size_t i) {
    static SincTables instance;
    if (const float* table = instance.ready[i].load(std::memory_order_acquire)) return table;
    std::call_once(instance.built[i], [i] {
        instance.tables[i] = buildTable(kStepLimits[i]);
        instance.ready[i].store(instance.tables[i].data(), std::memory_order_release);
    });
    return instance.tables[i].data();
}

} // namespace

const float* sincTapsForStep(std::int32_t step) {
    const double frames = static_cast<double>(step) / 65536.0;
    std::size_t i = 0;
    while (i + 1 < kStepLimits.size() && frames > kStepLimits[i]) ++i;
    return sincTable(i);
}

void prepareSincTables() {
    for (std::size_t i = 0; i < kStepLimits.size(); ++i) (void)sincTable(i);
}

} // namespace tarnwick

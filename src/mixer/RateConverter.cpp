// A streaming band-limited rate converter: a Blackman-windowed sinc, its taps worked out once for each
// position an output frame can take between two input frames.
#include "mixer/RateConverter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <type_traits>

namespace tarnwick {

namespace {
constexpr int kZeroCrossings = 16; // on each side: the sharpness of the filter
constexpr double kPassBand = 0.95; // of the output's Nyquist frequency
// Rates whose ratio needs more filter positions than this share a finer grid of positions.
constexpr std::int64_t kMaxPhases = 4096;

template <typename Sample> Sample toSample(float value) {
    if constexpr (std::is_same_v<Sample, float>) {
        return value;
    } else {
        return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
    }
}
} // namespace

int RateConverter::mixingRateFor(int outputRate) {
    if (outputRate <= 0 || isExact(outputRate)) return outputRate;
    return (outputRate / 11025 + 1) * 11025;
}

RateConverter::RateConverter(int inputRate, int outputRate) {
    passThrough_ = inputRate == outputRate || inputRate <= 0 || outputRate <= 0;
    if (passThrough_) return;
    const std::int64_t common = std::gcd(inputRate, outputRate);
    inStep_ = inputRate / common;
    outStep_ = outputRate / common;
    // Below the lower of the two Nyquist frequencies.
    cutoff_ = 0.5 * kPassBand * std::min(1.0, static_cast<double>(outputRate) / inputRate);
    halfWidth_ = kZeroCrossings / (2.0 * cutoff_);
    reach_ = static_cast<int>(std::ceil(halfWidth_));
    const auto width = static_cast<std::size_t>(2 * reach_);
    // Every position an output frame can take, or, for rates in awkward ratios, kMaxPhases + 1 evenly spaced
    // ones (from 0 to a whole frame) that each frame rounds to: an error of 1/8192 of a frame at most.
    phaseCount_ = outStep_ <= kMaxPhases ? outStep_ : kMaxPhases + 1;
    const std::int64_t spacing = outStep_ <= kMaxPhases ? outStep_ : kMaxPhases;
    phases_.resize(static_cast<std::size_t>(phaseCount_) * width);
    for (std::int64_t p = 0; p < phaseCount_; ++p)
        fillTaps(static_cast<double>(p) / static_cast<double>(spacing),
                 &phases_[static_cast<std::size_t>(p) * width]);
}

double RateConverter::kernel(double distance) const {
    const double t = std::abs(distance);
    if (t >= halfWidth_) return 0.0;
    const double x = 2.0 * cutoff_ * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double w = t / halfWidth_; // 0 at the centre, 1 at the edge
    const double window =
        0.42 + 0.5 * std::cos(std::numbers::pi * w) + 0.08 * std::cos(2.0 * std::numbers::pi * w);
    return 2.0 * cutoff_ * sinc * window;
}

void RateConverter::fillTaps(double fraction, float* taps) const {
    // Tap j reads input frame (whole part - reach_ + 1 + j).
    for (int j = 0; j < 2 * reach_; ++j) taps[j] = static_cast<float>(kernel(fraction + reach_ - 1 - j));
}

template <typename Sample> void RateConverter::produce(std::vector<Sample>& out, bool ending) {
    const auto width = static_cast<std::size_t>(2 * reach_);
    for (;;) {
        const std::int64_t position = produced_ * inStep_; // the centre, in input frames x outStep_
        const std::int64_t whole = position / outStep_;
        const std::int64_t phase = position % outStep_;
        // Without all the input it needs, a frame waits, unless silence follows.
        if (ending ? whole >= received_ : whole + reach_ >= received_) break;
        const std::int64_t index =
            phaseCount_ == outStep_ ? phase : (phase * kMaxPhases + outStep_ / 2) / outStep_;
        const float* taps = &phases_[static_cast<std::size_t>(index) * width];
        const std::int64_t first = whole - reach_ + 1;
        float sumLeft = 0.0f;
        float sumRight = 0.0f;
        const std::int64_t from = std::max(first, dropped_);
        const std::int64_t to = std::min(first + static_cast<std::int64_t>(width), received_);
        for (std::int64_t k = from; k < to; ++k) {
            const float w = taps[k - first];
            const auto at = static_cast<std::size_t>(k - dropped_);
            sumLeft += w * left_[at];
            sumRight += w * right_[at];
        }
        out.push_back(toSample<Sample>(sumLeft));
        out.push_back(toSample<Sample>(sumRight));
        ++produced_;
    }
    // Input that no later frame needs goes.
    const std::int64_t keepFrom = produced_ * inStep_ / outStep_ - reach_ + 1;
    if (keepFrom > dropped_) {
        const auto drop = static_cast<std::ptrdiff_t>(std::min(keepFrom, received_) - dropped_);
        left_.erase(left_.begin(), left_.begin() + drop);
        right_.erase(right_.begin(), right_.begin() + drop);
        dropped_ += drop;
    }
}

template <typename Sample>
void RateConverter::convertFrames(std::span<const Sample> input, std::vector<Sample>& out) {
    if (passThrough_) {
        out.assign(input.begin(), input.end());
        return;
    }
    out.clear();
    const std::size_t frames = input.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        left_.push_back(input[2 * i]);
        right_.push_back(input[2 * i + 1]);
    }
    received_ += static_cast<std::int64_t>(frames);
    out.reserve(static_cast<std::size_t>(static_cast<std::int64_t>(frames) * outStep_ / inStep_) * 2 + 4);
    produce(out, false);
}

void RateConverter::convert(std::span<const std::int16_t> input, std::vector<std::int16_t>& out) {
    convertFrames(input, out);
}

void RateConverter::convert(std::span<const float> input, std::vector<float>& out) {
    convertFrames(input, out);
}

void RateConverter::finish(std::vector<std::int16_t>& out) {
    out.clear();
    if (!passThrough_) produce(out, true);
}

void RateConverter::finish(std::vector<float>& out) {
    out.clear();
    if (!passThrough_) produce(out, true);
}

} // namespace tarnwick

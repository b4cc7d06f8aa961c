// Converts 16-bit stereo from the rate the mixer ran at to the rate asked for, with a windowed-sinc filter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// The mixer's clock runs one block per 176 frames at 44100 Hz, so only rates whose blocks are whole frames
// (multiples of 11025 Hz) keep a song's timing exactly. Other rates are mixed at the next such rate above
// them and converted down, which keeps the timing and removes what the lower rate cannot hold.
class RateConverter {
  public:
    // The rate to mix at for an output rate: the rate itself when exact, else the next multiple of 11025.
    [[nodiscard]] static int mixingRateFor(int outputRate);
    [[nodiscard]] static bool isExact(int rate) { return rate > 0 && rate % 11025 == 0; }

    RateConverter(int inputRate, int outputRate);

    // Converts interleaved stereo frames into `out` (replacing what it held; its memory is reused); the
    // output lags by nothing (the filter is centred), but the last frames of the input are held back until
    // more input or finish() arrives.
    void convert(std::span<const std::int16_t> input, std::vector<std::int16_t>& out);
    // The same for float frames, with no clamp on the way out. One converter takes one of the two kinds.
    void convert(std::span<const float> input, std::vector<float>& out);
    // The frames still held back, as if silence followed the input, into `out`.
    void finish(std::vector<std::int16_t>& out);
    void finish(std::vector<float>& out);

  private:
    template <typename Sample> void convertFrames(std::span<const Sample> input, std::vector<Sample>& out);
    template <typename Sample> void produce(std::vector<Sample>& out, bool ending);
    // The filter at `distance` input frames from an output frame's centre.
    [[nodiscard]] double kernel(double distance) const;
    // The taps for an output frame whose centre lies `fraction` of a frame after an input frame.
    void fillTaps(double fraction, float* taps) const;

    bool passThrough_ = true;
    std::int64_t inStep_ = 1; // an output frame advances inStep_ / outStep_ input frames (in lowest terms)
    std::int64_t outStep_ = 1;
    double cutoff_ = 0.5;    // cycles per input frame
    double halfWidth_ = 0.0; // input frames on each side of an output frame that it is made from
    int reach_ = 0;          // whole input frames on each side: 2 x reach_ taps
    std::int64_t phaseCount_ = 0;
    std::vector<float> phases_; // 2 x reach_ taps for each position
    std::vector<float> left_;   // input not yet used up
    std::vector<float> right_;
    std::int64_t dropped_ = 0;  // input frames discarded before left_[0]
    std::int64_t produced_ = 0; // output frames made
    std::int64_t received_ = 0; // input frames received
};

} // namespace tarnwick

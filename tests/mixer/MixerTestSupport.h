// Small builders for mixer tests: a counting mixer, 16-bit samples with guard frames, and channel records.
#pragma once

#include "mixer/MixChannel.h"
#include "mixer/SampleMixer.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tarnwick::test {

class CountingMixer : public SampleMixer {
  public:
    explicit CountingMixer(std::uint32_t capacity = 1, std::int32_t rate = 44100, std::int32_t blocks = 1,
                           OutputDeviceFactory factory = {})
        : SampleMixer(capacity, rate, blocks, std::move(factory)) {}
    ~CountingMixer() override { (void)closeDevice(); }

    void onMixBlock() override {
        ++blockCalls;
        if (onBlock) onBlock(*this);
    }

    int blockCalls = 0;
    std::function<void(CountingMixer&)> onBlock;
};

// Frames 0..length-1 then two guard frames, as the song's sample memory provides them.
struct TestSample {
    std::vector<std::int16_t> frames;
    std::int32_t length = 0;
    [[nodiscard]] std::int32_t at(std::int64_t i) const { return frames[static_cast<std::size_t>(i)]; }
};

// Distinct value per frame: 1000 + 16 x index; the guard frames continue the ramp.
inline TestSample rampSample(std::int32_t length) {
    TestSample s;
    s.length = length;
    for (std::int32_t i = 0; i < length + 2; ++i)
        s.frames.push_back(static_cast<std::int16_t>(1000 + 16 * i));
    return s;
}

inline TestSample constantSample(std::int32_t length, std::int16_t value) {
    return TestSample{std::vector<std::int16_t>(static_cast<std::size_t>(length) + 2, value), length};
}

// Full volume, hard left, master volume 256: the left gain is 16320, the right gain 0.
constexpr std::int32_t kLeftGain = 16320;
inline std::int32_t leftOf(std::int32_t sample) {
    return static_cast<std::int32_t>((std::int64_t{sample} * kLeftGain) >> 15);
}

// An active 16-bit voice already sounding at its target gains, so no routine ramps it.
inline MixChannel voice(const TestSample& s, std::int32_t loopKind, std::int32_t loopStart,
                        std::int32_t loopEnd, std::int32_t position, std::int32_t step = 0x10000) {
    MixChannel c;
    c.flags = MIX_ACTIVE | MIX_16BIT | loopKind;
    c.sampleData = s.frames.data();
    c.sampleLength = s.length;
    c.position = position;
    c.step = step;
    c.inverseStep = inverseStepFor(step);
    c.loopStart = loopStart;
    c.loopEnd = loopEnd;
    c.volume = 255;
    c.panning = 0;
    c.gainLeft = kLeftGain;
    return c;
}

// Runs routine number `routine` over `frames` frames of channel 0 and returns the left words.
inline std::vector<std::int32_t> mixLeft(SampleMixer& mixer, int routine, std::uint32_t frames = 176) {
    std::vector<std::int32_t> accum(static_cast<std::size_t>(frames) * 2, 0);
    SampleMixer::mixRoutines[static_cast<std::size_t>(routine)](mixer, mixer.mixedChannelCount(),
                                                                accum.data(), frames);
    std::vector<std::int32_t> left;
    for (std::size_t i = 0; i < accum.size(); i += 2) left.push_back(accum[i]);
    return left;
}

} // namespace tarnwick::test

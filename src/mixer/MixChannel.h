// One mixer voice: the record the players fill and the mixing routines advance, with its flag bits.
#pragma once

#include <cstdint>

namespace tarnwick {

// MixChannel::flags
constexpr std::int32_t MIX_LOOP_MASK = 0x3; // loop kind: 0 none, 1 forward, 2 (and 3) ping-pong
constexpr std::int32_t MIX_LOOP_NONE = 0x0;
constexpr std::int32_t MIX_LOOP_FORWARD = 0x1;
constexpr std::int32_t MIX_LOOP_PINGPONG = 0x2;
constexpr std::int32_t MIX_16BIT = 0x4;
constexpr std::int32_t MIX_BACKWARD = 0x80;
constexpr std::int32_t MIX_ACTIVE = 0x100;
constexpr std::int32_t MIX_FADING = 0x400;
constexpr std::int32_t MIX_PENDING = 0x800;
constexpr std::int32_t MIX_MUTED = 0x8000;

// Field order is fixed; players set fields by name. Positions are 16.16 fixed point split over
// position and fraction. Whoever sets a note keeps 0 <= loopStart < loopEnd <= sampleLength and
// 0 <= position <= loopEnd (<= sampleLength while moving backward); the sample data must hold two readable
// frames after sampleLength. A record that breaks these rules is switched off by the mixer instead of
// being read.
struct MixChannel {
    std::int32_t flags = 0;
    const void* sampleData = nullptr; // signed 8-bit or (MIX_16BIT) signed 16-bit mono frames
    std::int32_t sampleLength = 0;    // frames
    std::int32_t position = 0;        // whole frames
    std::int32_t fraction = 0;        // 0..65535
    std::int32_t step = 0;            // 16.16 advance per output frame
    std::uint32_t inverseStep = 0;    // floor(0xFFFFFFFF / step), 0 when step is 0
    std::int32_t loopEnd = 0;         // exclusive; the sample end when there is no loop
    std::int32_t loopStart = 0;
    std::int32_t gainRight = 0; // written by the mixer
    std::int32_t gainLeft = 0;  // written by the mixer
    std::int32_t volume = 0;    // 0..255
    std::int32_t panning = 0;   // 0 left .. 255 right
    std::int32_t rampRight = 0; // per-frame gain change while ramping
    std::int32_t rampLeft = 0;
};

// The inverseStep that goes with a step.
[[nodiscard]] constexpr std::uint32_t inverseStepFor(std::int32_t step) {
    return step > 0 ? 0xFFFFFFFFu / static_cast<std::uint32_t>(step) : 0u;
}

} // namespace tarnwick

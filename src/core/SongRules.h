// Playback and export rules that only some formats' songs follow, named for what they do so the player and
// the writers ask the song instead of testing its format.
#pragma once

#include "core/FormatRegistry.h"
#include "core/Module.h"

namespace tarnwick {

// A sample-offset effect without a note restarts the channel's sample at the offset (Multitracker).
[[nodiscard]] inline bool offsetRestartsSample(const Module& m) {
    return m.type == TypeMTM;
}

// Position jumps come paired with an order-and-row jump whose row the XM export must keep (DisorderTracker
// 2).
[[nodiscard]] inline bool jumpsCarryRows(const Module& m) {
    return m.type == TypePLM;
}

// The song is played by the composer player with its own tempo rules (Composer669, Farandole).
[[nodiscard]] inline bool playsAsComposerSong(const Module& m) {
    const FormatInfo* format = formatInfo(m.type);
    return format != nullptr && format->playerKind == PlayerComposer;
}

// The composer player's tempo mode at start: Composer669 counts in its old mode, Farandole in its new one.
[[nodiscard]] inline bool startsInOldTempoMode(const Module& m) {
    return m.type == Type669;
}

// Composer glides last a quarter of the operand's ticks (Composer669) rather than the whole (Farandole).
[[nodiscard]] inline bool glidesInQuarterSteps(const Module& m) {
    return m.type == Type669;
}

} // namespace tarnwick

// How long one pass of a song lasts, measured by running its sequencer without mixing on a silent player.
#pragma once

#include "core/Module.h"

#include <cstdint>

namespace tarnwick {

// Seconds that `blocks` mix blocks last: a block is 176 frames of 44100 Hz, whatever the output rate.
[[nodiscard]] double blocksToSeconds(std::uint64_t blocks);

// Length in seconds of one pass of `module` from startOrder without repeat, taken on a player of its own
// (playback elsewhere is not disturbed). A pass longer than maxSeconds is cut there and `complete`, when
// given, is set to false. 0 when no player can start the song there.
[[nodiscard]] double measurePassLength(const Module& module, int startOrder, double maxSeconds,
                                       bool* complete = nullptr);

} // namespace tarnwick

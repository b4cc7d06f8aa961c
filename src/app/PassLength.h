// How long one pass of a song lasts, measured by running its sequencer without mixing on a silent player.
#pragma once

#include "core/Module.h"
#include "player/PlaybackController.h"

#include <cstdint>

namespace tarnwick {

// The player's clock runs one mix block per 176 frames of this rate, whatever the output rate.
inline constexpr int kPassClockRate = 44100;

// Where measuring a song that does not end on its own stops.
inline constexpr double kLongestPassSeconds = 4 * 3600.0;

// Sequencing work (see SongPlayer::advanceBlocksWithoutMixing) one measurement may spend: four hours of a
// song of 32 channels at 50 ticks a second fit, and it takes well under a second. A song that needs more is
// reported as longer than where the work ran out, so measuring never holds anything up for long and
// always gives the same answer.
inline constexpr std::uint64_t kMeasureWorkLimit = 32'000'000;

// Seconds that `blocks` mix blocks last, and the whole blocks `seconds` hold (0 for negative).
[[nodiscard]] double blocksToSeconds(std::uint64_t blocks);
[[nodiscard]] std::uint64_t secondsToBlocks(double seconds);

// Starts `probe`, a controller of its own made at kPassClockRate, on one pass from startOrder without
// repeat, one block per buffer so that starting mixes as little as possible; false (probe stopped) when no
// player can start the song there.
[[nodiscard]] bool startSilentPass(PlaybackController& probe, const Module& module, int startOrder);

// Blocks the pass run on `probe` lasts: to its end, the last tick included, when it ended; else up to
// maxBlocks.
[[nodiscard]] std::uint64_t passBlocks(const PlaybackController& probe, std::uint64_t maxBlocks);

// Length in seconds of one pass of `module` from startOrder without repeat, taken on a player of its own
// (playback elsewhere is not disturbed). A pass longer than maxSeconds, or than kMeasureWorkLimit lets the
// sequencer run, is cut there and `complete`, when given, is set to false. 0 when no player can start the
// song there.
[[nodiscard]] double measurePassLength(const Module& module, int startOrder, double maxSeconds,
                                       bool* complete = nullptr);

} // namespace tarnwick

// Length of one pass of a song, from a silent player that runs the sequencer without mixing.
#include "app/PassLength.h"

#include "player/PlaybackController.h"

#include <algorithm>

namespace tarnwick {

namespace {
constexpr int kClockRate = 44100;
constexpr double kBlocksPerSecond = kClockRate / 176.0;
} // namespace

double blocksToSeconds(std::uint64_t blocks) {
    return static_cast<double>(blocks) / kBlocksPerSecond;
}

double measurePassLength(const Module& module, int startOrder, double maxSeconds, bool* complete) {
    if (complete != nullptr) *complete = false;
    // One block per buffer, so that starting the player mixes as little as possible.
    PlaybackController probe(kClockRate);
    if (probe.setBufferBlocks(1) != kOk) return 0.0;
    if (probe.start(&module, false, startOrder, 0, -1, false, -1) != kOk || !probe.isPlaying()) {
        probe.stop();
        return 0.0;
    }
    const auto maxBlocks = static_cast<std::uint64_t>(std::max(0.0, maxSeconds) * kBlocksPerSecond);
    if (probe.getBlockCount() < maxBlocks)
        probe.advanceBlocksWithoutMixing(maxBlocks - probe.getBlockCount());
    const bool ended = probe.songEnded();
    // An ended song counts its last tick (or row) to the end; one cut at the limit counts to the limit.
    const std::uint64_t blocks =
        ended ? probe.songLengthBlocks() : std::min(probe.getBlockCount(), maxBlocks);
    probe.stop();
    if (complete != nullptr) *complete = ended;
    return blocksToSeconds(blocks);
}

} // namespace tarnwick

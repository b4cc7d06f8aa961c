// Length of one pass of a song, from a silent player that runs the sequencer without mixing.
#include "app/PassLength.h"

#include <algorithm>

namespace tarnwick {

namespace {
// Mix blocks per second: one block per 176 frames at kPassClockRate, so 44100 / 176 is about
// 250.57.
constexpr double kBlocksPerSecond = kPassClockRate / 176.0;
} // namespace

double blocksToSeconds(std::uint64_t blocks) {
    return static_cast<double>(blocks) / kBlocksPerSecond;
}

std::uint64_t secondsToBlocks(double seconds) {
    // Negative seconds clamp to 0, and the cast drops the fraction: 1 second gives 250 blocks.
    return static_cast<std::uint64_t>(std::max(0.0, seconds) * kBlocksPerSecond);
}

bool startSilentPass(PlaybackController& probe, const Module& module, int startOrder) {
    // One block per buffer keeps to one block what start mixes before measuring begins.
    if (probe.setBufferBlocks(1) != kOk) return false;
    // start can return kOk without the player running, so isPlaying is checked as well. The probe
    // is stopped before false is returned.
    if (probe.start(&module, false, startOrder, 0, -1, false, -1) != kOk || !probe.isPlaying()) {
        probe.stop();
        return false;
    }
    return true;
}

std::uint64_t passBlocks(const PlaybackController& probe, std::uint64_t maxBlocks) {
    // An ended song gives its own measured length. Otherwise the count reached so far is used,
    // capped at maxBlocks.
    return probe.songEnded() ? probe.songLengthBlocks() : std::min(probe.getBlockCount(), maxBlocks);
}

double measurePassLength(const Module& module, int startOrder, double maxSeconds, bool* complete) {
    if (complete != nullptr) *complete = false;
    PlaybackController probe(kPassClockRate);
    if (!startSilentPass(probe, module, startOrder)) return 0.0;
    std::uint64_t maxBlocks = secondsToBlocks(maxSeconds);
    std::uint64_t work = 0;
    // Starting may already have run some blocks, so only the remainder is advanced. The work
    // counter halts the advance at kMeasureWorkLimit.
    if (probe.getBlockCount() < maxBlocks)
        probe.advanceBlocksWithoutMixing(maxBlocks - probe.getBlockCount(), &work, kMeasureWorkLimit);
    // If the work ran out before the song ended, the cap drops to the blocks actually reached, so
    // the length reported is where sequencing stopped.
    if (!probe.songEnded()) maxBlocks = std::min(maxBlocks, probe.getBlockCount());
    const std::uint64_t blocks = passBlocks(probe, maxBlocks);
    if (complete != nullptr) *complete = probe.songEnded();
    probe.stop();
    return blocksToSeconds(blocks);
}

} // namespace tarnwick

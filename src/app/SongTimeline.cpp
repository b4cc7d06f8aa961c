// Row start times of one pass, taken from a silent player that runs the sequencer without mixing.
#include "app/SongTimeline.h"

#include "app/PassLength.h"
#include "player/PlaybackController.h"

#include <algorithm>

namespace tarnwick {

// Clears every result first, so when startSilentPass fails the timeline stays empty with length 0
// and complete() false. After that it walks the probe one block at a time and records an entry
// each time the order or row changes, so a row lasting many blocks gives one entry.
void SongTimeline::measure(const Module& module, int startOrder, double maxSeconds) {
    entries_.clear();
    firstTime_.clear();
    startOrder_ = startOrder;
    orderCount_ = module.safeOrderCount();
    length_ = 0.0;
    complete_ = false;
    PlaybackController probe(kPassClockRate);
    if (!startSilentPass(probe, module, startOrder)) return;
    // One slot per order and row at order * kTableSize + row, all -1 until played; for example
    // order 3, row 10 lands at 3 * kTableSize + 10.
    firstTime_.assign(static_cast<std::size_t>(orderCount_) * kTableSize, -1.0f);
    const std::uint64_t maxBlocks = secondsToBlocks(maxSeconds);
    int lastOrder = -1;
    int lastRow = -1;
    std::uint64_t work = 0;
    while (!probe.songEnded()) {
        const std::uint64_t block = probe.getBlockCount();
        const int order = probe.getOrder();
        const int row = probe.getRow();
        // Only rows inside the order list can be sought to.
        if ((order != lastOrder || row != lastRow) && order >= 0 && order < orderCount_) {
            const double seconds = blocksToSeconds(block);
            entries_.push_back({order, row, seconds});
            if (row >= 0 && row < kTableSize) {
                float& first = firstTime_[static_cast<std::size_t>(order) * kTableSize + row];
                // Only the first visit is kept, so a row reached again by a jump keeps its
                // earliest time.
                if (first < 0.0f) first = static_cast<float>(seconds);
            }
            lastOrder = order;
            lastRow = row;
        }
        // The loop ends at maxBlocks, or when the probe advances no block because the song ended
        // or kMeasureWorkLimit ran out.
        if (block >= maxBlocks || probe.advanceBlocksWithoutMixing(1, &work, kMeasureWorkLimit) == 0) break;
    }
    complete_ = probe.songEnded();
    // Cut where the work ran out, when it did before maxSeconds.
    length_ = blocksToSeconds(
        passBlocks(probe, complete_ ? maxBlocks : std::min(maxBlocks, probe.getBlockCount())));
    probe.stop();
}

double SongTimeline::timeAt(int order, int row) const {
    if (order < 0 || order >= orderCount_ || row < 0 || row >= kTableSize || firstTime_.empty()) return -1.0;
    return firstTime_[static_cast<std::size_t>(order) * kTableSize + row];
}

// upper_bound finds the first entry starting after `seconds`, and the nearer of it and the one
// before wins, ties going to the earlier: with rows at 1.0 and 2.0, 1.5 gives the row at 1.0.
// Times before the first row give the first and times past the last give the last.
SongTimeline::Entry SongTimeline::entryNear(double seconds) const {
    if (entries_.empty()) return {};
    const auto after = std::upper_bound(entries_.begin(), entries_.end(), seconds,
                                        [](double s, const Entry& e) { return s < e.seconds; });
    if (after == entries_.begin()) return entries_.front();
    const Entry& before = *(after - 1);
    if (after == entries_.end()) return before;
    return seconds - before.seconds <= after->seconds - seconds ? before : *after;
}

} // namespace tarnwick

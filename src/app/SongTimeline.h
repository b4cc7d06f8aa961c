// When each row of one pass of a song starts: the clock behind elapsed time and seeking by seconds.
#pragma once

#include "core/Module.h"

#include <cstdint>
#include <vector>

namespace tarnwick {

class SongTimeline {
  public:
    struct Entry {
        int order = 0;
        int row = 0;
        double seconds = 0.0; // into the pass
    };

    // Runs the song's sequencer from startOrder without mixing, without repeat, for at most maxSeconds,
    // and notes where each row starts. Playback elsewhere is not disturbed.
    void measure(const Module& module, int startOrder, double maxSeconds);

    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] int startOrder() const { return startOrder_; }
    // Length of the pass (the sound of its last row included); cut at maxSeconds when !complete().
    [[nodiscard]] double length() const { return length_; }
    [[nodiscard]] bool complete() const { return complete_; }
    // Seconds into the pass where (order, row) first plays; -1 when the pass never reaches it.
    [[nodiscard]] double timeAt(int order, int row) const;
    // The row whose start is nearest to `seconds`; an empty entry when nothing was measured.
    [[nodiscard]] Entry entryNear(double seconds) const;

  private:
    std::vector<Entry> entries_;   // in playing order, times rising
    std::vector<float> firstTime_; // [order * 256 + row], -1 for rows never played
    int startOrder_ = -1;
    int orderCount_ = 0;
    double length_ = 0.0;
    bool complete_ = false;
};

} // namespace tarnwick

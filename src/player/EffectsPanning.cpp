// Tracker panning effects: set panning, panning slides and the combined panning and global volume slide.
#include "player/TrackerEffects.h"

namespace tarnwick {

void TrackerPlayer::Effects::setPanningRow(TrackerPlayer&, const Column& col) {
    col.st.panning = col.v;
}

void TrackerPlayer::Effects::panningSlideTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p)) return;
    const SlidePair pair = slidePair(col.m);
    col.st.panning =
        pair.up != 0 ? std::min(255, col.st.panning + pair.up) : std::max(0, col.st.panning - pair.down);
}

// x selects: 1 panning left, 2 panning right, 0xA global volume up, 0xB global volume down, by y.
void TrackerPlayer::Effects::panOrGlobalVolumeSlideTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p)) return;
    const int y = col.v & 15;
    switch (col.v >> 4) {
    case 1: col.st.panning = std::max(0, col.st.panning - y); break;
    case 2: col.st.panning = std::min(255, col.st.panning + y); break;
    case 0xA: p.globalVolume = std::min(255, p.globalVolume + y); break;
    case 0xB: p.globalVolume = std::max(0, p.globalVolume - y); break;
    default: break;
    }
}

} // namespace tarnwick

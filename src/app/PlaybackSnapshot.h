// What a display shows of the playback, read from the facade in one call.
#pragma once

#include <cstdint>

namespace tarnwick {

// Position, tempo and channel counts are 0 when nothing plays; the times are filled only when asked for.
struct PlaybackSnapshot {
    bool playing = false;
    bool paused = false;
    int order = 0; // counted from 0
    int orderCount = 0;
    int row = 0;
    int activeChannels = 0;
    int mixedChannels = 0;
    int bpm = 0;
    int speed = 0;
    bool hasSubsongs = false;
    int subsong = 0; // the subsong playing, counted from 0
    int subsongCount = 0;
    int volume = 0;
    bool repeat = false;
    std::uint64_t mutedChannels = 0; // bit c: channel c (0-based) is muted
    double elapsedSeconds = 0.0;     // as getElapsedSeconds gives it
    double pieceSeconds = 0.0;       // as getPieceLength gives it
    bool pieceComplete = false;      // false: the piece runs on past what was measured
};

} // namespace tarnwick

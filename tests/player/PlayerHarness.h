// A tracker player started on a test song and rewound, so tests can step it tick by tick.
#pragma once

#include "player/TrackerPlayer.h"
#include "support/SongBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace tarnwick::test {

struct Harness {
    explicit Harness(std::unique_ptr<Module> m, bool repeat = false) : song(std::move(m)) {
        EXPECT_EQ(player.start(song.get(), repeat, 0, 0, -1, false, -1), kOk);
        // start already rendered two buffers; go back to the first tick.
        player.restart(0, 0, true);
    }
    const ChannelState& ch(int c = 0) const { return player.channelState(c); }
    const MixChannel& mix(int c = 0) const { return player.mixChannels[c]; }
    // The mixer step the player gives a period with no modulation.
    int stepFor(int period) const {
        return static_cast<int>((static_cast<std::int64_t>(player.frequencyFor(period)) * player.stepScale) >>
                                15);
    }

    std::unique_ptr<Module> song;
    TrackerPlayer player{44100};
};

} // namespace tarnwick::test

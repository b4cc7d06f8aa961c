// Measuring how long a song lasts: songs past the four-hour cap, and a limit on the work that makes
// measuring cheap and repeatable however many channels a song has.
#include <gtest/gtest.h>

#include "app/PassLength.h"
#include "app/SongTimeline.h"
#include "support/SongBuilder.h"

namespace tarnwick {
namespace {

// Thirty orders of a 256-row pattern at speed 31 and BPM 32: about five hours, ending on its own. The first
// `busy` channels start a note; the others hold nothing.
std::unique_ptr<Module> fiveHourSong(int channels, int busy) {
    test::SongBuilder song(channels, 1);
    song.speed(31).bpm(32);
    const int instrument = song.addSample(64);
    song.addPattern(256);
    for (int c = 0; c < busy; ++c) song.cell(0, 0, c, 49, instrument);
    song.orders({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return song.build();
}

TEST(PassLength, SongsPastTheCapAreCutAtFourHoursOrWhereTheWorkRunsOut) {
    bool complete = true;
    // Channels that hold nothing cost nothing: four busy channels among 255 measure as far as four alone.
    for (const int channels : {4, 255}) {
        const auto few = fiveHourSong(channels, 4);
        EXPECT_NEAR(measurePassLength(*few, 0, kLongestPassSeconds, &complete), kLongestPassSeconds, 0.01)
            << channels;
        EXPECT_FALSE(complete);
    }

    // 255 busy channels cost far more per tick: the measurement stops early, at the same place every time,
    // and says the song is longer than that.
    const auto many = fiveHourSong(255, 255);
    const double first = measurePassLength(*many, 0, kLongestPassSeconds, &complete);
    EXPECT_FALSE(complete);
    EXPECT_GT(first, 3600.0);
    EXPECT_LT(first, kLongestPassSeconds - 3600.0);
    EXPECT_EQ(measurePassLength(*many, 0, kLongestPassSeconds, &complete), first);
    SongTimeline timeline;
    timeline.measure(*many, 0, kLongestPassSeconds);
    EXPECT_FALSE(timeline.complete());
    EXPECT_EQ(timeline.length(), first);
}

} // namespace
} // namespace tarnwick

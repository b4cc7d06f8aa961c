// Song length as measured without mixing: one pass of small built songs, from the first block to the end of
// the last tick (tracker) or row (composer).
#include "core/FormatRegistry.h"
#include "core/PatternCell.h"
#include "player/PlaybackController.h"
#include "support/SongBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tarnwick::test {
namespace {

// At speed 1 and 125 BPM a row is one tick of 5 blocks.
constexpr double kBlocksPerRow = 5.0;

// The composer's clock: `ticks` ticks at 1197255 / divisor per second, 250 blocks to the second.
constexpr double composerBlocks(int ticks, double divisor) {
    return ticks * 250.0 * divisor / 1197255.0;
}

struct LengthCase {
    const char* name;
    std::function<std::unique_ptr<Module>()> song;
    double minBlocks;
    double maxBlocks;
};

// Two or three 8-row patterns at speed 1 with `channels` channels and two effect columns.
SongBuilder tracker(int channels = 1) {
    SongBuilder b(channels, 2);
    b.speed(1);
    return b;
}

std::unique_ptr<Module> composerAtTempo(int tempo) {
    SongBuilder b(1, 2);
    b.type(TypeFAR).speed(4);
    const int p = b.addPattern(16);
    b.cell(p, 0, 0, 0, 0, {{}, {ComposerCommand, static_cast<std::uint8_t>(0xF0 | tempo)}}).orders({p});
    return b.build();
}

double exactly(int rows) {
    return rows * kBlocksPerRow;
}

TEST(SongLength, OnePassOfBuiltSongs) {
    const LengthCase cases[] = {
        {"plain song",
         [] {
             auto b = tracker();
             const int p = b.addPattern(8);
             b.orders({p, b.addPattern(8)});
             return b.build();
         },
         exactly(16), exactly(16)},
        {"backward jump mid-pattern ends the pass",
         [] {
             auto b = tracker();
             const int a = b.addPattern(8);
             const int p = b.addPattern(8);
             b.cell(p, 3, 0, 0, 0, {{PositionJump, 0}}).orders({a, p});
             return b.build();
         },
         exactly(8 + 4), exactly(8 + 4)},
        {"jump to the same order ends the pass",
         [] {
             auto b = tracker();
             const int a = b.addPattern(8);
             b.cell(a, 5, 0, 0, 0, {{PositionJump, 0}}).orders({a, b.addPattern(8)});
             return b.build();
         },
         exactly(6), exactly(6)},
        {"jump to the same order with a later break row moves on",
         [] {
             auto b = tracker();
             const int a = b.addPattern(8);
             b.cell(a, 1, 0, 0, 0, {{PositionJump, 0}, {PatternBreak, 0x06}}).orders({a, b.addPattern(8)});
             return b.build();
         },
         exactly(4 + 8), exactly(4 + 8)},
        // Each row jumps back to the row before it, never one already played, and the song walks the
        // pattern backwards: 0, 5, 4, 3, 2, 1, 6, 7.
        {"jumps back to rows not yet played go on",
         [] {
             auto b = tracker();
             const int a = b.addPattern(8);
             b.cell(a, 0, 0, 0, 0, {{PositionJump, 0}, {PatternBreak, 0x05}});
             for (int r = 2; r <= 5; ++r)
                 b.cell(a, r, 0, 0, 0, {{PositionJump, 0}, {PatternBreak, static_cast<std::uint8_t>(r - 1)}});
             b.cell(a, 1, 0, 0, 0, {{PositionJump, 0}, {PatternBreak, 0x06}}).orders({a});
             return b.build();
         },
         exactly(8), exactly(8)},
        {"jump plus break goes to the break row of the jump's order",
         [] {
             auto b = tracker();
             const int a = b.addPattern(8);
             b.cell(a, 2, 0, 0, 0, {{PositionJump, 2}, {PatternBreak, 0x04}}).orders({a, a, b.addPattern(8)});
             return b.build();
         },
         exactly(3 + 4), exactly(3 + 4)},
        {"backward jump plus break ends the pass",
         [] {
             auto b = tracker();
             const int a = b.addPattern(8);
             const int p = b.addPattern(8);
             b.cell(p, 1, 0, 0, 0, {{PositionJump, 0}, {PatternBreak, 0x06}}).orders({a, p, a});
             return b.build();
         },
         exactly(8 + 2), exactly(8 + 2)},
        // A song that starts at 32 BPM and turns to 125 in its first row: the first tick comes at once and
        // lasts as long as the clock takes to the next one, and the last tick counts to its end.
        {"first and last ticks at the tempo they play",
         [] {
             auto b = tracker();
             b.bpm(32);
             const int p = b.addPattern(8);
             b.cell(p, 0, 0, 0, 0, {{SetSpeedOrBpm, 125}}).orders({p});
             return b.build();
         },
         exactly(8), exactly(8)},
        // Loop A (channel 0, rows 1-4) has ended when loop B (channel 1, rows 2-6) takes the song back into
        // it: A plays again from its own start row, not from row 0.
        // 0-4, 1-4, 5-6, 2-4, 1-4, 5-7.
        {"a finished loop met again keeps its start row",
         [] {
             auto b = tracker(2);
             const int p = b.addPattern(8);
             b.cell(p, 1, 0, 0, 0, {{PatternLoop, 0}})
                 .cell(p, 4, 0, 0, 0, {{PatternLoop, 1}})
                 .cell(p, 2, 1, 0, 0, {{PatternLoop, 0}})
                 .cell(p, 6, 1, 0, 0, {{PatternLoop, 1}})
                 .orders({p});
             return b.build();
         },
         exactly(21), exactly(21)},
        // Outer loop on channel 0 (rows 0-7), inner on channel 1 (rows 2-4): 0-4, 2-7, 0-4, 2-7.
        {"nested loops on two channels",
         [] {
             auto b = tracker(2);
             const int p = b.addPattern(8);
             b.cell(p, 0, 0, 0, 0, {{PatternLoop, 0}})
                 .cell(p, 7, 0, 0, 0, {{PatternLoop, 1}})
                 .cell(p, 2, 1, 0, 0, {{PatternLoop, 0}})
                 .cell(p, 4, 1, 0, 0, {{PatternLoop, 1}})
                 .orders({p});
             return b.build();
         },
         exactly(22), exactly(22)},
        // Two loops sharing one channel's counter re-arm each other forever: the song ends once the same
        // rows come round again with the same loop state.
        {"nested loops on one channel end",
         [] {
             auto b = tracker();
             const int p = b.addPattern(8);
             b.cell(p, 1, 0, 0, 0, {{PatternLoop, 0}})
                 .cell(p, 3, 0, 0, 0, {{PatternLoop, 1}})
                 .cell(p, 5, 0, 0, 0, {{PatternLoop, 1}})
                 .orders({p});
             return b.build();
         },
         exactly(9), exactly(40)},
        // Only the last loop column of a cell acts: rows 0-2 four times, then 3-7.
        {"two loop columns in one cell",
         [] {
             auto b = tracker();
             const int p = b.addPattern(8);
             b.cell(p, 2, 0, 0, 0, {{PatternLoop, 1}, {PatternLoop, 3}}).orders({p});
             return b.build();
         },
         exactly(12 + 5), exactly(12 + 5)},
        {"a song without channels is sequenced",
         [] {
             auto b = tracker(0);
             const int p = b.addPattern(8);
             b.orders({p, b.addPattern(8)});
             return b.build();
         },
         exactly(16), exactly(16)},
        {"a pattern without cells plays its rows",
         [] {
             auto b = tracker();
             const int p = b.addPattern(8);
             const int empty = b.addPattern(8);
             b.module().patterns[empty].cells.clear();
             b.orders({p, empty});
             return b.build();
         },
         exactly(16), exactly(16)},
        // Tempo 6: 4 ticks a row from a divisor of 57012; tempo 7 halves its divisor of 66514 once, so
        // each row has 8 ticks of the faster clock and lasts longer than a tempo 6 row.
        {"composer tempo 6", [] { return composerAtTempo(6); }, composerBlocks(16 * 4, 57012) - 1,
         composerBlocks(16 * 4, 57012) + 1},
        {"composer tempo 7", [] { return composerAtTempo(7); }, composerBlocks(16 * 8, 33257) - 1,
         composerBlocks(16 * 8, 33257) + 1},
    };
    for (const LengthCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::unique_ptr<Module> song = tc.song();
        PlaybackController controller(44100);
        ASSERT_EQ(controller.setBufferBlocks(1), kOk);
        ASSERT_EQ(controller.start(song.get(), false, 0, 0, -1, false, -1), kOk);
        (void)controller.advanceBlocksWithoutMixing(100000);
        ASSERT_TRUE(controller.songEnded());
        const auto blocks = static_cast<double>(controller.songLengthBlocks());
        // The clock's 32-bit rounding may add one block.
        EXPECT_GE(blocks, tc.minBlocks);
        EXPECT_LE(blocks, tc.maxBlocks + 1.0);
        // The mixer runs on after the end while the last notes ring out; the length stays.
        for (int i = 0; i < 3; ++i) controller.currentPlayer()->renderBuffer();
        EXPECT_EQ(static_cast<double>(controller.songLengthBlocks()), blocks);
        controller.stop();
    }
}

// Blocks of one pass from startOrder, or with repeat the order reached after `blocks`.
double passBlocks(const Module& song, int startOrder) {
    PlaybackController controller(44100);
    EXPECT_EQ(controller.setBufferBlocks(1), kOk);
    EXPECT_EQ(controller.start(&song, false, startOrder, 0, -1, false, -1), kOk);
    (void)controller.advanceBlocksWithoutMixing(100000);
    EXPECT_TRUE(controller.songEnded());
    const auto blocks = static_cast<double>(controller.songLengthBlocks());
    controller.stop();
    return blocks;
}

// Song A (orders 0-1) and song B (orders 2-3) in one list, the separator between them given as the
// stored order 2; pattern 1 may jump to stored order `jumpTo` at row 3.
std::unique_ptr<Module> twoSongs(bool separated, int jumpTo = -1) {
    auto b = tracker();
    const int a = b.addPattern(8);
    const int p = b.addPattern(8);
    const int c = b.addPattern(8);
    if (jumpTo >= 0) b.cell(p, 3, 0, 0, 0, {{PositionJump, static_cast<std::uint8_t>(jumpTo)}});
    if (separated) {
        b.orders({a, p, a, c, c});
        b.module().sectionStarts = {3};
    } else {
        b.orders({a, p});
    }
    b.module().compactOrderList();
    return b.build();
}

TEST(SongLength, SongsOfOneOrderListEndAtTheirOwnEnd) {
    const auto song = twoSongs(true);
    ASSERT_EQ(song->orderCount, 4);
    EXPECT_NEAR(passBlocks(*song, 0), exactly(16), 1.0);
    EXPECT_NEAR(passBlocks(*song, 2), exactly(16), 1.0);
    // A jump into the other song counts as one past the end of the list, exactly as in a list that
    // holds song A alone.
    EXPECT_EQ(passBlocks(*twoSongs(true, 3), 0), passBlocks(*twoSongs(false, 9), 0));

    // With repeat, song B starts again at its own first order.
    PlaybackController controller(44100);
    ASSERT_EQ(controller.setBufferBlocks(1), kOk);
    ASSERT_EQ(controller.start(song.get(), true, 2, 0, -1, false, -1), kOk);
    (void)controller.advanceBlocksWithoutMixing(static_cast<std::uint64_t>(exactly(16) + 2));
    EXPECT_EQ(controller.getOrder(), 2);
    EXPECT_FALSE(controller.songEnded());
    controller.stop();
}

} // namespace
} // namespace tarnwick::test

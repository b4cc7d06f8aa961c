// Pattern cells as text: notes, key off and cut, instruments, volume column and effects, and the edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/PatternText.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "support/SongBuilder.h"

using namespace tarnwick;
using tarnwick::test::Fx;
using tarnwick::test::SongBuilder;

TEST(PatternText, CellsInTrackerNotation) {
    SongBuilder song(3, 2);
    song.addSample(64);
    song.addPattern(4);
    song.cell(0, 0, 0, 49, 1, {{SetVolume, 255}, {VolSlide, 0x0F}})
        .cell(0, 0, 1, 50, 0x1A, {{Arpeggio, 0x37}})
        .cell(0, 1, 0, NoteKeyOff, 0)
        .cell(0, 1, 1, NoteCutValue, 0, {{SetSpeed, 6}})
        .cell(0, 2, 2, 120, 0, {{PatternBreak, 0}, {TonePorta, 0x20}})
        .cell(0, 3, 2, 1, 0, {{FinePortaUp, 0x03}});
    song.orders({0});
    const auto module = song.build();

    // The arguments are order, first row, row count, first channel and channel count. Here that
    // means rows 0 to 3 of channels 0 to 2 of the pattern at order 0, four rows of three cells.
    const auto rows = patternText(*module, 0, 0, 4, 0, 3);
    // Each cell is four space-separated fields: note, instrument in hex, volume column, and effect
    // letter with its parameter. Empty fields are dots. Note 49 reads C-4, instrument 0x1A reads
    // 1A, key off reads === and note cut reads ^^^.
    const std::vector<std::vector<std::string>> expected = {
        {"C-4 01 v64 A0F", "C#4 1A ... 037", "... .. ... ..."},
        {"=== .. ... ...", "^^^ .. ... F06", "... .. ... ..."},
        {"... .. ... ...", "... .. ... ...", "B-9 .. g02 D00"},
        {"... .. ... ...", "... .. ... ...", "C-0 .. ... E13"},
    };
    EXPECT_EQ(rows, expected);
    for (const auto& row : rows)
        for (const auto& cell : row) EXPECT_EQ(cell.size(), static_cast<std::size_t>(kPatternCellWidth));
}

TEST(PatternText, OutsideTheSongGivesEmptyCells) {
    SongBuilder song(2, 1);
    song.addSample(64);
    song.addPattern(2);
    song.cell(0, 1, 1, 49, 1);
    song.orders({0});
    auto module = song.build();
    // Order 1 now holds a value that names no pattern, so patternAtOrder gives -1 for it, as it
    // does for the orders -1 and 300, which lie outside the list.
    module->orders[1] = 0xFE; // a marker
    module->orderCount = 2;

    EXPECT_EQ(patternAtOrder(*module, 0), 0);
    EXPECT_EQ(patternAtOrder(*module, 1), -1);
    EXPECT_EQ(patternAtOrder(*module, -1), -1);
    EXPECT_EQ(patternAtOrder(*module, 300), -1);
    EXPECT_EQ(patternRows(*module, 0), 2);
    EXPECT_EQ(patternRows(*module, 1), 0);
    EXPECT_EQ(patternRows(*module, 999), 0);

    // Rows before and after the pattern and a channel past its last, around the one note.
    const std::string empty = "... .. ... ...";
    // Starting at row -1 shifts the result by one, so rows[2] is pattern row 1, where channel 1
    // holds the note. The second cell of each row is channel 2, past the song's two channels.
    const auto rows = patternText(*module, 0, -1, 4, 1, 2);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"C-4 01 ... ...", empty}));
    for (int r : {0, 1, 3})
        EXPECT_EQ(rows[static_cast<std::size_t>(r)], (std::vector<std::string>{empty, empty}));
    // An order past the list still gives rows of empty cells, while a negative row count gives no
    // rows at all.
    EXPECT_EQ(patternText(*module, 7, 0, 1, 0, 1), (std::vector<std::vector<std::string>>{{empty}}));
    EXPECT_TRUE(patternText(*module, 0, 0, -3, 0, 2).empty());
}

// Notes count up from 1 as C-0, twelve to an octave: 13 is C-1, and 58 is 1 + 4 × 12 + 9, so A-4.
// Zero and 200 both show as dots.
TEST(PatternText, NoteNames) {
    EXPECT_EQ(noteText(0), "...");
    EXPECT_EQ(noteText(1), "C-0");
    EXPECT_EQ(noteText(13), "C-1");
    EXPECT_EQ(noteText(58), "A-4");
    EXPECT_EQ(noteText(NoteKeyOff), "===");
    EXPECT_EQ(noteText(NoteCutValue), "^^^");
    EXPECT_EQ(noteText(200), "...");
}

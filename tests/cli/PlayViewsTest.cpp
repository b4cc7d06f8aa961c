// The terminal player's views as text: they fit every width from 40 to 200 columns and show what they say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/PlayViews.h"
#include "cli/StatusLine.h"
#include "core/PatternCell.h"
#include "support/SongBuilder.h"

using namespace tarnwick;
using tarnwick::test::SongBuilder;

namespace {

void expectFits(const std::vector<std::string>& lines, int columns, int maxLines) {
    EXPECT_LE(static_cast<int>(lines.size()), maxLines);
    for (const std::string& line : lines) EXPECT_LT(cli::displayWidth(line), columns) << line;
}

} // namespace

TEST(CliViews, PatternViewFitsAndMarksTheRowPlaying) {
    SongBuilder song(8, 1);
    song.addSample(64);
    song.addPattern(16);
    song.cell(0, 5, 0, 49, 1, {{VolSlide, 0x0F}}).cell(0, 5, 7, 50, 2);
    song.orders({0});
    const auto module = song.build();

    const struct {
        int columns;
        int channelsShown;
        std::string rowFive; // the start of the marked line
    } cases[] = {
        {40, 5, ">05|C-4 01|... ..|"},                 // narrow cells: note and instrument
        {80, 5, ">05|C-4 01 ... A0F|... .. ... ...|"}, // five full cells
        {200, 8, ">05|C-4 01 ... A0F|"},               // every channel
    };
    for (const auto& c : cases) {
        const auto lines = cli::patternView(*module, 0, 5, 0, c.columns, 10);
        expectFits(lines, c.columns, 10);
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_NE(lines[0].find("Ord 0/1  Pat 0  Ch 1-" + std::to_string(c.channelsShown) + " of 8"),
                  std::string::npos)
            << lines[0];
        // Nine rows with the playing one fifth: rows 1 to 9.
        EXPECT_EQ(lines[1].substr(0, 3), " 01");
        EXPECT_EQ(lines[5].substr(0, c.rowFive.size()), c.rowFive) << lines[5];
        EXPECT_EQ(lines[9].substr(0, 3), " 09");
    }
    // Moving the channels shows the last one; rows before the pattern's first are blank.
    const auto moved = cli::patternView(*module, 0, 0, 7, 80, 6);
    EXPECT_NE(moved[0].find("Ch 8-8 of 8"), std::string::npos) << moved[0];
    EXPECT_EQ(moved[1], "");
    EXPECT_EQ(moved[3].substr(0, 4), ">00|");
    // An order without a pattern shows the heading only.
    EXPECT_EQ(cli::patternView(*module, 3, 0, 0, 80, 6).size(), 1u);
}

TEST(CliViews, MetersAndListsFitTheTerminal) {
    std::vector<float> levels(40, 0.0f);
    levels[0] = 1.0f;
    levels[1] = 0.5f;
    for (const int columns : {40, 80, 200}) {
        for (const int lines : {4, 10, 30}) {
            const auto meters = cli::meterView(levels, 0b10, 0, columns, lines);
            expectFits(meters, columns, lines);
            ASSERT_GE(meters.size(), 2u);
            // Full level fills the bar; channel 2 is muted; silence shows no bar.
            const std::string& first = meters[1];
            const std::string fullBar = first.substr(4, first.find(' ', 4) - 4);
            EXPECT_GE(fullBar.size(), 6u) << first;
            EXPECT_EQ(fullBar.find_first_not_of('#'), std::string::npos) << first;
            EXPECT_EQ(meters[2].substr(0, 4), "02M ");
            if (meters.size() > 3) {
                EXPECT_EQ(meters[3].substr(0, 5), "03  .") << meters[3];
            }
        }
    }
    // Forty channels on nine lines at 200 columns: five columns of eight.
    const auto wide = cli::meterView(levels, 0, 0, 200, 9);
    EXPECT_NE(wide[0].find("1-40 of 40"), std::string::npos) << wide[0];
    const auto narrow = cli::meterView(levels, 0, 0, 40, 4);
    EXPECT_NE(narrow[0].find("[ ] move"), std::string::npos) << narrow[0];

    std::vector<std::string> names;
    for (int i = 1; i <= 30; ++i)
        names.push_back(std::to_string(i) + " a name long enough to be cut at forty columns");
    for (const int columns : {40, 80, 200}) {
        const auto list = cli::listView("Samples", names, 25, columns, 8);
        expectFits(list, columns, 8);
        // Scrolled past the end: the last page.
        EXPECT_NE(list[0].find("24-30 of 30"), std::string::npos) << list[0];
        EXPECT_EQ(list[1].substr(0, 3), "24 ");
    }
    EXPECT_EQ(cli::listView("Message", {}, 0, 80, 8), (std::vector<std::string>{"Message: none"}));
}

TEST(CliViews, NamesAndKeys) {
    EXPECT_EQ(cli::playViewNamed("meters"), cli::PlayView::Meters);
    EXPECT_EQ(cli::playViewNamed("nothing"), std::nullopt);
    EXPECT_EQ(cli::playViewForKey('v'), cli::PlayView::Pattern);
    EXPECT_EQ(cli::playViewForKey('c'), cli::PlayView::Message);
    EXPECT_EQ(cli::playViewForKey('q'), std::nullopt);
    EXPECT_EQ(cli::viewLinesFor(12), 10);
    EXPECT_EQ(cli::viewLinesFor(100), 32);
    EXPECT_EQ(cli::viewLinesFor(3), 0);
}

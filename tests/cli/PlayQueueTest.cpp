// Playlists and the order of play: relative entries, comments, URLs left out; shuffle and loop over passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/PlayQueue.h"
#include "support/TestSupport.h"

using tarnwick::cli::PlayQueue;
using tarnwick::cli::readPlaylist;
namespace fs = std::filesystem;

TEST(CliPlaylist, EntriesAreFilesRelativeToTheList) {
    tarnwick::test::TempDir dir;
    fs::create_directories(dir.path() / "lists");
    const fs::path list = dir.path() / "lists" / "mix.m3u";
    // Binary mode keeps the CRLF endings, so the reader must strip them itself; the #-lines and
    // the blank line produce no entry.
    std::ofstream(list, std::ios::binary)
        << "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:123,Title\r\nsong.xm\r\n\n"
           "  ../other.mod  \n/abs/x.it\nhttp://example.org/x.mod\n$(rm -rf x)\n";
    std::vector<std::string> entries;
    std::vector<std::string> skipped;
    std::string error;
    ASSERT_TRUE(readPlaylist(list.string(), entries, skipped, error)) << error;
    const fs::path folder = dir.path() / "lists";
    EXPECT_EQ(entries,
              (std::vector<std::string>{(folder / "song.xm").string(), (folder / "../other.mod").string(),
                                        "/abs/x.it", (folder / "$(rm -rf x)").string()}));
    // A URL is reported apart from the entries instead of being joined to the folder.
    EXPECT_EQ(skipped, (std::vector<std::string>{"http://example.org/x.mod"}));

    // The same output vectors are reused here; only the result and the error text are checked.
    EXPECT_FALSE(readPlaylist((dir.path() / "gone.m3u").string(), entries, skipped, error));
    EXPECT_NE(error.find("cannot read the playlist"), std::string::npos) << error;
    // A folder given as the playlist fails with its own message, distinct from the unreadable-file
    // one.
    EXPECT_FALSE(readPlaylist(folder.string(), entries, skipped, error));
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

TEST(CliPlaylist, QueueWalksOnceOrLoopsInNewOrders) {
    // With both flags false the queue plays the list once in order, and current() returns null
    // after the last file, which ends the loop below.
    PlayQueue plain({"a", "b", "c"}, false, false, 1);
    plain.previous(); // at the first file: stays
    std::vector<std::string> played;
    for (const std::string* f = plain.current(); f != nullptr; f = plain.current()) {
        played.push_back(*f);
        plain.next();
    }
    EXPECT_EQ(played, (std::vector<std::string>{"a", "b", "c"}));

    const std::vector<std::string> files = {"1", "2", "3", "4", "5", "6"};
    // With both flags set the queue keeps going and draws a new order for each pass.
    PlayQueue shuffled(files, true, true, 7);
    std::vector<std::vector<std::string>> passes(3);
    for (auto& pass : passes) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            ASSERT_NE(shuffled.current(), nullptr);
            pass.push_back(*shuffled.current());
            shuffled.next();
        }
    }
    // Eighteen next() calls over six files land on the first file of the fourth pass, reported as
    // 3, so pass() counts from 0.
    EXPECT_EQ(shuffled.pass(), 3);
    for (std::size_t p = 0; p < passes.size(); ++p) {
        auto sorted = passes[p];
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, files); // each file once a pass
        if (p > 0) {
            // Consecutive passes never repeat an order; the two-file case below shows the queue
            // enforces this rather than leaving it to chance.
            EXPECT_NE(passes[p], passes[p - 1]);
        }
    }
    // Back from the first file of a later pass: the last of the pass before.
    shuffled.previous();
    EXPECT_EQ(shuffled.pass(), 2);
    // Stepping back restores the earlier pass's own order, so its last file is current.
    EXPECT_EQ(*shuffled.current(), shuffled.order().back());

    PlayQueue two({"x", "y"}, true, true, 3);
    const std::vector<std::string> first = two.order();
    two.next();
    two.next();
    // Two files have only two orders, so a queue that avoids repeating the previous pass must swap
    // them.
    EXPECT_NE(two.order(), first); // two files: the second pass is the other order
}

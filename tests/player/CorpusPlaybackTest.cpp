// Plays real and damaged module files from the corpus: every song the loaders accept must play safely.
#include "player/PlaybackController.h"

#include "loaders/StandardRegistry.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarnwick::test {
namespace {

// Each instantiation takes one format extension as its parameter and reads that format's files
// from the corpus.
class CorpusPlayback : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusPlayback, EverySongThatLoadsPlays) {
    int played = 0;
    // Both the "real" and "broken" groups are walked. A file the loader refuses is skipped, so
    // only songs it accepts reach the player.
    for (const char* kind : {"real", "broken"}) {
        const auto files = corpusFiles(kind, GetParam());
        for (const auto& path : files) {
            auto song = std::make_unique<Module>();
            if (loadStandardModule(path.string(), *song) != kOk) {
                continue;
            }
            PlaybackController controller(44100);
            ASSERT_EQ(controller.setBufferBlocks(30), kOk);
            controller.setMixRoutine(3);
            ASSERT_EQ(controller.start(song.get(), false, 0, 0, -1, false, -1), kOk) << path;
            SongPlayer* player = controller.currentPlayer();
            // Start can return kOk without making a player, as for song types no player kind
            // handles. Such files are skipped and not counted as played.
            if (player == nullptr) {
                continue;
            }
            // A few seconds mixed, then seeks, then the rest of the song (bounded) without mixing.
            for (int i = 0; i < 20; ++i) {
                player->renderBuffer();
            }
            controller.nextOrder();
            // Out-of-range orders are ignored by setOrder, so a song with zero or one orders still
            // gets here safely.
            controller.setOrder(song->orderCount / 2);
            for (int i = 0; i < 10; ++i) {
                player->renderBuffer();
            }
            controller.restart(0, 0, true);
            // At 250 blocks a second, 250 * 60 * 20 blocks bounds the run at twenty minutes of
            // song time.
            controller.advanceBlocksWithoutMixing(250 * 60 * 20);
            controller.stop();
            ++played;
        }
    }
    // A format whose files all failed to load or had no player is reported as skipped, not passed.
    if (played == 0) {
        GTEST_SKIP() << "no playable " << GetParam() << " files in the corpus";
    }
}

// The name generator uses the extension itself as the test name, giving names such as
// Formats/CorpusPlayback/xm.
INSTANTIATE_TEST_SUITE_P(Formats, CorpusPlayback,
                         ::testing::Values("669", "amf", "ams", "cba", "dsm", "far", "gdm", "imf", "mdl",
                                           "mod", "mtm", "mxm", "okt", "plm", "psm", "ptm", "s3m", "stm",
                                           "uni", "xm"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace tarnwick::test

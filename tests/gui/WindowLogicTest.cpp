// The window's queue of songs, its time texts and the settings it keeps in the shared settings file.
#include <gtest/gtest.h>

#include "gui/PlayQueue.h"
#include "gui/WindowSettings.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace tarnwick::gui;

namespace {

// Builds a queue of paths named song0.mod, song1.mod and so on, then makes index `current` the
// current song; for example, queueOf(3, 2) holds three songs with the last one current.
PlayQueue queueOf(int songs, int current) {
    PlayQueue queue;
    std::vector<std::string> paths;
    for (int i = 0; i < songs; ++i) paths.push_back("song" + std::to_string(i) + ".mod");
    queue.add(paths);
    queue.setCurrent(current);
    return queue;
}

TEST(PlayQueue, StepsAfterAPassAndOnTheButtonsFollowTheRepeatMode) {
    struct Case {
        int songs;
        int current;
        RepeatMode mode;
        bool songRepeats;
        // Each std::nullopt means no step is expected: no song follows the pass, or the button has
        // nowhere to go.
        std::optional<int> afterPass;
        std::optional<int> next;
        std::optional<int> previous;
    };
    // Read each row as songs, current, mode, then the expected answers. In Queue mode the ends
    // wrap: from 2 of 3, the pass and next both give 0, and from 0, previous gives 2. In Off mode
    // they stop. In Song mode, the end of a pass gives no step, yet the buttons still move.
    const Case cases[] = {
        // One song alone repeats by itself unless repeat is off.
        {1, 0, RepeatMode::Queue, true, std::nullopt, 0, 0},
        {1, 0, RepeatMode::Off, false, std::nullopt, std::nullopt, std::nullopt},
        {3, 0, RepeatMode::Off, false, 1, 1, std::nullopt},
        {3, 2, RepeatMode::Off, false, std::nullopt, std::nullopt, 1},
        {3, 2, RepeatMode::Queue, false, 0, 0, 1},
        {3, 0, RepeatMode::Queue, false, 1, 1, 2},
        {3, 1, RepeatMode::Song, true, std::nullopt, 2, 0},
        {3, 2, RepeatMode::Song, true, std::nullopt, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        // A fresh queue is built for each row, so no current index carries over from an earlier
        // case.
        const PlayQueue queue = queueOf(c.songs, c.current);
        SCOPED_TRACE(std::to_string(c.songs) + " songs, at " + std::to_string(c.current) + ", repeat " +
                     repeatModeWord(c.mode));
        EXPECT_EQ(queue.songRepeats(c.mode), c.songRepeats);
        EXPECT_EQ(queue.afterPassEnds(c.mode), c.afterPass);
        EXPECT_EQ(queue.next(c.mode), c.next);
        EXPECT_EQ(queue.previous(c.mode), c.previous);
    }
    // An empty queue has no next song, even though Queue mode would wrap.
    EXPECT_EQ(PlayQueue().next(RepeatMode::Queue), std::nullopt);
}

// Traced: queueOf(2, 1) makes song1 current. Adding nothing returns -1. Adding two returns 2, the
// index of the first new entry, which gives four songs in all.
TEST(PlayQueue, AddingAndRemovingKeepsTheCurrentSong) {
    PlayQueue queue = queueOf(2, 1);
    EXPECT_EQ(queue.add({}), -1);
    EXPECT_EQ(queue.add({"a.xm", "b.xm"}), 2);
    EXPECT_EQ(queue.nextUndescribed(), 0);
    // Removing the entry before the current one shifts current from 1 to 0. Removing the current
    // song itself leaves current at -1.
    queue.remove(0);
    EXPECT_EQ(queue.current(), 0);
    EXPECT_EQ(queue.at(0).path, "song1.mod");
    queue.remove(0);
    EXPECT_EQ(queue.current(), -1);
    // An index past the end changes nothing, so a.xm and b.xm remain.
    queue.remove(5); // nothing there
    EXPECT_EQ(queue.size(), 2);
}

TEST(TimeText, ShowsMinutesAndSecondsAndMarksLengthsCutShort) {
    // The seconds are cut, not rounded: 83.9 shows as 1:23. A zero length shows as --:--.
    EXPECT_EQ(timeText(83.9, 221.0, true), "1:23 / 3:41");
    EXPECT_EQ(timeText(0.0, 0.0, true), "0:00 / --:--");
    // 3725 seconds is 1 h 2 min 5 s, so an hours field appears. A false third argument marks the
    // length with "+".
    EXPECT_EQ(timeText(3725.0, 14400.0, false), "1:02:05 / 4:00:00+");
    EXPECT_EQ(clockText(-1.0), "--:--");
    EXPECT_EQ(windowTitle("Space Debris"), "Space Debris \u2014 Tarnwick");
    EXPECT_EQ(windowTitle(""), "Tarnwick");
}

TEST(WindowSettings, ReadsItsKeysAndSkipsValuesThatDoNotParse) {
    // Bad values are skipped, not clamped: stereo-separation 300 is out of range and window-repeat
    // "sometimes" does not parse, so both stay unset. The repeated /m/a.xm is kept once, at its
    // first place.
    const WindowSettings s = parseWindowSettings("# comment\n"
                                                 "volume = 200\n"
                                                 "device = plughw:1\n"
                                                 "interpolation = sinc\n"
                                                 "stereo-separation = 300\n" // out of range
                                                 "gain = -6.5\n"
                                                 "loop = true\n"
                                                 "window-geometry = 10,20,500,600,maximized\n"
                                                 "window-recent-file = /m/a.xm\n"
                                                 "window-recent-file = /m/b.mod\n"
                                                 "window-recent-file = /m/a.xm\n"
                                                 "window-repeat = sometimes\n"
                                                 "not a setting\n");
    EXPECT_EQ(s.volume, 200);
    EXPECT_EQ(s.device, "plughw:1");
    EXPECT_EQ(s.interpolation, "sinc");
    EXPECT_FALSE(s.stereoSeparation);
    EXPECT_EQ(s.gainDb, -6.5);
    EXPECT_EQ(s.recentFiles, (std::vector<std::string>{"/m/a.xm", "/m/b.mod"}));
    EXPECT_FALSE(s.repeat);
    const auto g = parseGeometry(*s.geometry);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->maximized);
    EXPECT_EQ(geometryText(*g), "10,20,500,600,maximized");
    // A zero width or an unknown trailing word makes the whole geometry fail.
    EXPECT_FALSE(parseGeometry("10,20,0,600"));
    EXPECT_FALSE(parseGeometry("10,20,500,600,huge"));
}

TEST(WindowSettings, MergeKeepsOtherLinesReplacesOwnedOnesInPlaceAndAppendsTheRest) {
    WindowSettings s;
    s.volume = 100;
    s.gainDb = 3.0;
    s.repeat = RepeatMode::Off;
    // Newest comes first, so the list reads /m/two.xm, /m/one.xm.
    addRecentFile(s, "/m/one.xm");
    addRecentFile(s, "/m/two.xm");
    // Traced: the first volume line is rewritten to 100, and the later duplicate is dropped. The
    // old recent-file line takes the first recent entry. The unset device loses its line. Gain 3.0
    // is written as "3", then the other recent entry and the repeat mode are appended.
    const std::string merged = mergeWindowSettings("; mine\n"
                                                   "volume = 5\n"
                                                   "seconds = 30\n"
                                                   "volume = 6\n"
                                                   "window-recent-file = /old.mod\n"
                                                   "device = hw:0\n",
                                                   s);
    // The device is no longer set, so its line goes; the command's own keys and comments stay.
    EXPECT_EQ(merged, "; mine\n"
                      "volume = 100\n"
                      "seconds = 30\n"
                      "window-recent-file = /m/two.xm\n"
                      "gain = 3\n"
                      "window-recent-file = /m/one.xm\n"
                      "window-repeat = off\n");
    // Parsing the merged text again must give back the same values.
    const WindowSettings back = parseWindowSettings(merged);
    EXPECT_EQ(back.volume, 100);
    EXPECT_EQ(back.recentFiles, s.recentFiles);
    EXPECT_EQ(back.repeat, RepeatMode::Off);
}

TEST(WindowSettings, ANameWithANewlineCannotAddALine) {
    WindowSettings s;
    // Both values hold a newline that, if written, would add a device line. The merge output being
    // empty shows that neither value is written.
    addRecentFile(s, "/m/evil\ndevice = hw:9.mod");
    s.lastFolder = "/m/evil\ndevice = hw:9";
    const std::string merged = mergeWindowSettings("", s);
    EXPECT_EQ(merged, "");
    EXPECT_FALSE(parseWindowSettings(merged).device);
}

TEST(WindowSettings, RecentFilesAreUniqueNewestFirstAndFew) {
    WindowSettings s;
    // Twelve files are added, then /m/5.xm again. It moves to the front and is not duplicated, and
    // the list is cut to the cap.
    for (int i = 0; i < 12; ++i) addRecentFile(s, "/m/" + std::to_string(i) + ".xm");
    addRecentFile(s, "/m/5.xm");
    ASSERT_EQ(static_cast<int>(s.recentFiles.size()), WindowSettings::kMaxRecentFiles);
    EXPECT_EQ(s.recentFiles[0], "/m/5.xm");
    EXPECT_EQ(s.recentFiles[1], "/m/11.xm");
}

TEST(WindowSettings, WritesAtomicallyMakingTheFolderAndKeepingThePermissions) {
    namespace fs = std::filesystem;
    // The folder name uses the process id, and it is removed first, so the missing-file check
    // starts from nothing.
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string path = (dir / "tarnwick" / "tarnwick.conf").string();
    std::string error;
    std::string text;
    ASSERT_TRUE(readTextFile(path, text, error)); // missing: empty, not an error
    EXPECT_EQ(text, "");
    ASSERT_TRUE(writeFileAtomically(path, "volume = 1\n", error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // A newly made file is readable by its owner only. A rewrite after chmod keeps the 0640 set by
    // hand.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(writeFileAtomically(path, "volume = 2\n", error)) << error;
    ASSERT_TRUE(readTextFile(path, text, error));
    EXPECT_EQ(text, "volume = 2\n");
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tarnwick"), fs::directory_iterator()), 1);
    // A folder that cannot be made is an error, with the reason.
    EXPECT_FALSE(writeFileAtomically(path + "/below-a-file", "x", error));
    EXPECT_FALSE(error.empty());
    fs::remove_all(dir);
}

} // namespace

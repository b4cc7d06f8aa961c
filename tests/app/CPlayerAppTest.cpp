// The application facade: queries without a song, loading, titles, names, messages, export, volume,
// position, seeking, subsongs, the playback snapshot and song length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/CPlayerApp.h"
#include "app/FormatProbe.h"
#include "app/PositionMath.h"
#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"
#include "core/PatternCell.h"
#include "export/XmWriter.h"
#include "support/CaptureOutputDevice.h"
#include "support/SongBuilder.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::Bytes;
using tarnwick::test::loopedNoteSong;
using tarnwick::test::SongBuilder;
using tarnwick::test::TempDir;

namespace {

// A song of `orders` one-note patterns of `rows` rows, in order, with the title and sample names given.
std::unique_ptr<Module> simpleSong(int orders, int rows = 64, const char* title = "Facade Song",
                                   std::vector<std::string> sampleNames = {"Lead"}) {
    // The first argument is the channel count, so songs from this helper mix two channels, as the
    // playback tests expect.
    SongBuilder song(2, 1);
    // One 256-long sample per name; an empty name list leaves the song with no samples at all,
    // which the message test relies on.
    for (std::size_t i = 0; i < sampleNames.size(); ++i) song.addSample(256);
    std::vector<int> list;
    for (int p = 0; p < orders; ++p) {
        song.addPattern(rows);
        // The note sits on row 0 of pattern p, so every order starts sounding at once and the rest
        // of its rows are empty.
        song.cell(p, 0, 0, 49, 1);
        list.push_back(p);
    }
    Module& m = song.module();
    // The order list is the identity: order i plays pattern i, so order numbers and pattern
    // numbers agree in every test built on this helper.
    m.orderCount = static_cast<std::uint16_t>(orders);
    for (int i = 0; i < orders; ++i) m.orders[i] = static_cast<std::uint8_t>(list[i]);
    // The title is cut to the field's size and copied without a terminator, so a title as long as
    // the field fills it entirely.
    std::memcpy(m.songTitle, title, std::min(std::strlen(title), sizeof m.songTitle));
    for (std::size_t i = 0; i < sampleNames.size(); ++i) {
        // Names longer than 32 bytes are cut to 32; the same bytes go into the sample and the
        // instrument so either getter reads the same text.
        const std::size_t n = std::min<std::size_t>(sampleNames[i].size(), 32);
        std::memcpy(m.samples[i].name, sampleNames[i].data(), n);
        std::memcpy(m.instruments[i].name, sampleNames[i].data(), n);
    }
    return song.build();
}

// One subsong per order: pattern p plays a note and jumps back to itself; `orders` plays them in turn.
std::unique_ptr<Module> selfJumpingSubsongs(int channels, std::initializer_list<int> orders) {
    // As in simpleSong, the first argument is the number of mixed channels.
    SongBuilder song(channels, 1);
    song.addSample(256);
    for (int p = 0; p < static_cast<int>(orders.size()); ++p) {
        song.addPattern(4);
        song.cell(p, 0, 0, 49, 1);
        // Row 3 is the last of the 4 rows, so each pattern ends by jumping to its own order and
        // never reaches the next one; each order thus forms its own subsong.
        song.cell(p, 3, 0, 0, 0, {{PositionJump, static_cast<std::uint8_t>(p)}});
    }
    song.orders(orders);
    return song.build();
}

// Writes the song as an XM file, optionally followed by a "text" message block.
std::string writeSong(const TempDir& dir, const Module& song, const std::string& name,
                      const std::string* message = nullptr) {
    const std::string path = (dir.path() / name).string();
    // EXPECT rather than ASSERT: a failed export is reported but the path is still returned, and
    // the later load then fails visibly.
    EXPECT_EQ(exportXm(song, path), kOk);
    if (message != nullptr) {
        auto bytes = test::readFileBytes(path);
        Bytes block;
        // The block is the 4-byte tag "text" followed by the message length as a 32-bit
        // little-endian value; for the 22-byte message in the message test that value is 22.
        block.text("text", 4).u32le(static_cast<std::uint32_t>(message->size()));
        bytes.insert(bytes.end(), block.data.begin(), block.data.end());
        bytes.insert(bytes.end(), message->begin(), message->end());
        // The whole file is written again, with the block appended after the exported XM data.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

// A facade whose players render into capture devices; `capture` follows the latest one.
struct CapturedApp {
    // Points at the device the factory made most recently; the app owns it, and each new device
    // replaces the pointer.
    CaptureOutputDevice* capture = nullptr;
    // Read each time the factory runs, so it must be set before the play that should fail.
    int failOpen = 0;
    // Members initialise in declaration order, so capture and failOpen exist before app can call
    // the factory. Because the lambda captures this, a CapturedApp must stay where it was built
    // and is never copied.
    CPlayerApp app{[this]() -> std::unique_ptr<OutputDevice> {
        auto device = std::make_unique<CaptureOutputDevice>();
        device->failOpenWith(failOpen);
        capture = device.get();
        return device;
    }};
};

} // namespace

// A default-built facade with nothing loaded: each query must give its neutral value, and commands
// that need a song must do nothing.
TEST(CPlayerApp, AnswersNothingWithoutASong) {
    CPlayerApp app;
    std::string line = "stale";
    EXPECT_FALSE(app.isLoaded());
    EXPECT_FALSE(app.isPlaying());
    EXPECT_FALSE(app.isPaused());
    EXPECT_EQ(app.getTitle(), "");
    EXPECT_EQ(app.getInstrumentName(0), "");
    EXPECT_FALSE(app.getFirstMessageLine(line));
    EXPECT_EQ(line, "");
    // Every term is expected to be zero without a song, so the nine counters are checked with one
    // sum.
    EXPECT_EQ(app.getOrder() + app.getRow() + app.getBpm() + app.getSpeed() + app.getOrderCount() +
                  app.getSampleCount() + app.getInstrumentCount() + app.getSubsongCount() +
                  app.getCurrentSubsong(),
              0);
    EXPECT_EQ(app.getPositionPercent(), 0.0f);
    // With no song the module type is -1 rather than 0.
    EXPECT_EQ(app.getModuleType(), -1);
    EXPECT_EQ(app.measureDuration(), 0.0);
    // With no song, play, seek and subsong steps are ignored, and playback does not start.
    app.play();
    app.seekToPercent(50.0f);
    app.nextSubsong();
    EXPECT_FALSE(app.isPlaying());
    TempDir dir;
    // Without a song there is nothing to write, so the export reports kErrNoWriter and creates no
    // file.
    EXPECT_EQ(app.exportFile((dir.path() / "x.xm").string(), ".xm"), CPlayerApp::kErrNoWriter);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.xm"));
}

TEST(CPlayerApp, VolumeIsClampedAndKept) {
    CPlayerApp app;
    EXPECT_EQ(app.getVolume(), 192);
    // Setting the volume clamps it to 0..256: 300 is stored as 256 and -5 as 0, while values in
    // range are kept as given.
    const struct { int in, stored; } cases[] = {{300, 256}, {-5, 0}, {256, 256}, {0, 0}, {100, 100}};
    for (const auto& c : cases) {
        app.setVolume(c.in);
        EXPECT_EQ(app.getVolume(), c.stored) << c.in;
    }
}

TEST(CPlayerApp, LoadsTitlesNamesAndFormat) {
    TempDir dir;
    const std::string named =
        writeSong(dir, *simpleSong(2, 64, "My Tune   ", {"  Kick  ", "Bass\x01line"}), "a b é.xm");
    const std::string blank = writeSong(dir, *simpleSong(1, 64, "                "), "blank.xm");
    CPlayerApp app;

    app.loadFile(named);
    ASSERT_TRUE(app.isLoaded());
    EXPECT_EQ(app.getLoadedPath(), named);
    // Trailing spaces are dropped from the title; the next lines show leading spaces kept and the
    // control byte shown as a space.
    EXPECT_EQ(app.getTitle(), "My Tune");
    EXPECT_EQ(app.getFormatName(), "XM");
    EXPECT_EQ(app.getModuleType(), TypeXM);
    EXPECT_EQ(app.getSampleCount(), 2);
    EXPECT_EQ(app.getSampleName(0), "  Kick");
    EXPECT_EQ(app.getSampleName(1), "Bass line");
    // An index past the last sample or below zero gives an empty name, not an error.
    EXPECT_EQ(app.getSampleName(2), "");
    EXPECT_EQ(app.getSampleName(-1), "");
    EXPECT_EQ(app.getInstrumentName(1), "Bass line");
    EXPECT_EQ(app.getOrderCount(), 2);

    app.loadFile(blank);
    // A title of nothing but spaces is shown as "<no title>", not as an empty string.
    EXPECT_EQ(app.getTitle(), "<no title>");

    // A failed load leaves no song at all.
    test::TempFile junk(std::vector<std::uint8_t>(3000, 0x41), ".mod");
    // 3000 bytes of 0x41 under a .mod extension: a load that fails clears the path, title, format
    // and recognised format together.
    app.loadFile(junk.path());
    EXPECT_FALSE(app.isLoaded());
    EXPECT_EQ(app.getLoadResult(), kErrNotFormat);
    EXPECT_EQ(app.getLoadedPath(), "");
    EXPECT_EQ(app.getTitle(), "");
    EXPECT_EQ(app.getFormatName(), "");
    EXPECT_EQ(app.getRecognisedFormat(), "");

    // A damaged file still tells what it looked like; a file too large for a module is refused unread.
    auto bytes = test::readFileBytes(named);
    // Offsets 58 and 59 hold the XM header's version word; no loader accepts the new value, yet
    // the probe still names the format.
    bytes[58] = 0x00, bytes[59] = 0x02; // an XM version no loader takes
    test::TempFile damaged(bytes, ".xm");
    app.loadFile(damaged.path());
    EXPECT_FALSE(app.isLoaded());
    EXPECT_EQ(app.getLoadResult(), kErrNotFormat);
    EXPECT_EQ(app.getRecognisedFormat(), "XM");
    EXPECT_EQ(app.getRecognisedType(), TypeXM);
    EXPECT_EQ(app.getFormatName(), "");
    const auto huge = dir.path() / "huge.xm";
    std::filesystem::copy_file(named, huge);
    // One byte over kMaxModuleFileSize: the load is refused with kErrMemory before any probing, so
    // no recognised format is left behind.
    std::filesystem::resize_file(huge, kMaxModuleFileSize + 1);
    app.loadFile(huge.string());
    EXPECT_FALSE(app.isLoaded());
    EXPECT_EQ(app.getLoadResult(), kErrMemory);
    EXPECT_EQ(app.getRecognisedFormat(), "");
}

TEST(CPlayerApp, MessageLinesSkipLeadingBlanks) {
    TempDir dir;
    // Three leading spaces, two carriage returns in a row, a control byte and trailing spaces test
    // each rule for splitting and cleaning lines.
    const std::string text = "   text\r\rsecond\x01line  ";
    CPlayerApp app;
    app.loadFile(writeSong(dir, *simpleSong(1), "msg.xm", &text));
    ASSERT_TRUE(app.isLoaded());
    std::vector<std::string> lines;
    std::string line;
    // getFirstMessageLine starts the walk and getNextMessageLine continues it; both return false
    // once no line is left.
    for (bool more = app.getFirstMessageLine(line); more; more = app.getNextMessageLine(line))
        lines.push_back(line);
    // Leading blanks are skipped, the second \r gives an empty line, \x01 becomes a space and
    // trailing spaces are dropped.
    EXPECT_EQ(lines, (std::vector<std::string>{"text", "", "second line"}));
    EXPECT_FALSE(app.getNextMessageLine(line));
    // Reading past the end returns false and clears the line rather than leaving the last one in
    // it.
    EXPECT_EQ(line, "");

    // No samples and no text block: no message at all.
    app.loadFile(writeSong(dir, *simpleSong(1, 64, "x", {}), "none.xm"));
    ASSERT_TRUE(app.isLoaded());
    EXPECT_FALSE(app.getFirstMessageLine(line));
}

TEST(CPlayerApp, ExportChoosesTheWriterByExtension) {
    TempDir dir;
    CPlayerApp app;
    app.loadFile(writeSong(dir, *simpleSong(2), "song.xm"));
    ASSERT_TRUE(app.isLoaded());
    const struct {
        const char* name;
        const char* extension;
        const char* format; // "" when nothing is written
    } cases[] = {
        {"a.out", ".xm", "XM"}, {"b.out", ".Mod", "MOD"}, {"c.out", ".XM", "XM"}, {"d.s3m", ".s3m", ""}};
    for (const auto& c : cases) {
        const std::string path = (dir.path() / c.name).string();
        const int result = app.exportFile(path, c.extension);
        EXPECT_EQ(probeFormatName(path), c.format) << c.extension;
        // An empty format string means nothing may be written, so the call must return
        // kErrNoWriter.
        EXPECT_EQ(result, *c.format ? kOk : CPlayerApp::kErrNoWriter) << c.extension;
    }
}

TEST(PositionMath, PercentOfTheOrderList) {
    const struct {
        int order, row, rows, orders;
        float percent;
    } cases[] = {
        {3, 32, 64, 10, 35.0f},     {0, 0, 64, 10, 0.0f},
        {9, 63, 64, 10, 99.84375f}, {3, 5, 0, 10, 30.0f}, // a pattern without rows counts as its first row
        {10, 0, 64, 10, 0.0f},                            // an order past the list
        {2, 0, 64, 0, 0.0f},                              // an empty list
        {9, 200, 64, 10, 100.0f},                         // a row past the pattern never shows more than 100
    };
    for (const auto& c : cases)
        EXPECT_NEAR(positionPercent(c.order, c.row, c.rows, c.orders), c.percent, 1e-4f)
            << c.order << "/" << c.row << "/" << c.rows << "/" << c.orders;
}

TEST(PositionMath, SeekTarget) {
    const struct {
        float percent;
        int orders, target;
    } cases[] = {
        {50.0f, 11, 4}, {0.5f, 11, 0},   {100.0f, 11, 9},   {100.0f, 2, 0},
        {100.0f, 1, 0}, {-20.0f, 11, 0}, {1000.0f, 11, 10}, {std::numeric_limits<float>::quiet_NaN(), 11, 0}};
    for (const auto& c : cases) EXPECT_EQ(seekTargetOrder(c.percent, c.orders), c.target) << c.percent;
}

TEST(CPlayerApp, PlaysPausesSeeksAndStops) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    // The volume is set before loading: the clamped 256 must survive the load, the play and the
    // stop, as the last check shows.
    app.setVolume(300);
    app.loadFile(writeSong(dir, *simpleSong(11), "eleven.xm"));
    ASSERT_TRUE(app.isLoaded());
    app.play();
    ASSERT_TRUE(app.isPlaying());
    // 125 BPM and speed 6 are the values this test expects the built song to start with.
    EXPECT_EQ(app.getBpm(), 125);
    EXPECT_EQ(app.getSpeed(), 6);
    EXPECT_EQ(app.getMixedChannelCount(), 2);
    ASSERT_NE(fixture.capture, nullptr);
    // Starting play has already rendered into the device before any renderNext call.
    EXPECT_GT(fixture.capture->buffersWritten(), 0u);

    app.seekToPercent(50.0f);
    EXPECT_EQ(app.getOrder(), 4);
    EXPECT_EQ(app.getRow(), 0);
    // A seek lands on row 0 of its target order, so the percentage shown afterwards is 4/11 × 100,
    // about 36.36, not the 50 asked for.
    EXPECT_NEAR(app.getPositionPercent(), 4.0f / 11.0f * 100.0f, 1e-3f);
    app.nextOrder();
    EXPECT_EQ(app.getOrder(), 5);
    app.seekToPercent(0.5f);
    EXPECT_EQ(app.getOrder(), 0);
    EXPECT_EQ(app.getRow(), 0);

    app.pause();
    EXPECT_TRUE(app.isPaused());
    app.resume();
    EXPECT_FALSE(app.isPaused());
    EXPECT_TRUE(app.isPlaying());

    app.seekToPercent(50.0f);
    app.stop();
    EXPECT_FALSE(app.isPlaying());
    // Stop resets the position to the start rather than keeping the order reached by the seek to
    // 50 percent.
    EXPECT_EQ(app.getOrder(), 0); // not the last position
    EXPECT_EQ(app.getPositionPercent(), 0.0f);
    EXPECT_EQ(app.getVolume(), 256);
}

TEST(CPlayerApp, StepsBetweenSubsongsWithinTheirBounds) {
    // Three patterns that each jump back to themselves: three subsongs of one order each.
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    app.loadFile(writeSong(dir, *selfJumpingSubsongs(1, {0, 1, 2}), "three.xm"));
    ASSERT_TRUE(app.hasSubsongs());
    ASSERT_EQ(app.getSubsongCount(), 3);
    // Because the order list is 0, 1, 2, subsong 2 starts at order 2.
    EXPECT_EQ(app.getSubsongStartOrder(2), 2);
    app.play();
    ASSERT_TRUE(app.isPlaying());
    EXPECT_EQ(app.getCurrentSubsong(), 0);
    // Stepping back from the first subsong stays on it.
    app.previousSubsong();
    EXPECT_EQ(app.getOrder(), 0);
    app.nextSubsong();
    EXPECT_EQ(app.getOrder(), 1);
    EXPECT_EQ(app.getCurrentSubsong(), 1);
    app.nextSubsong();
    // The second step would pass the last subsong and is ignored, leaving subsong 2.
    app.nextSubsong();
    EXPECT_EQ(app.getCurrentSubsong(), 2);
    EXPECT_EQ(app.getOrder(), 2);
    app.previousSubsong();
    app.previousSubsong();
    EXPECT_EQ(app.getCurrentSubsong(), 0);
    EXPECT_EQ(app.getOrder(), 0);
    // A subsong step starts its subsong at row 0.
    EXPECT_EQ(app.getRow(), 0);
}

TEST(CPlayerApp, MovesWhilePausedShowAtOnceAndPlayFromThereOnResume) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    app.loadFile(writeSong(dir, *simpleSong(4), "four.xm"));
    app.play();
    ASSERT_TRUE(app.isPlaying());
    app.pause();
    app.seekToPercent(50.0f);
    // On 4 orders, 50 percent gives order 1, shown at once although nothing renders while paused.
    EXPECT_EQ(app.getOrder(), 1);
    // At 0.12 s a row, order 2 starts at 15.36 s; 17.68 − 15.36 = 2.32 s, or 19.3 rows, so row 19.
    app.seekBySeconds(10.0); // order 1 starts at 7.68 s: 17.68 s is about row 19 of order 2
    EXPECT_EQ(app.getOrder(), 2);
    EXPECT_NEAR(app.getRow(), 19, 1);
    // 0.061 is just over half a row of 0.12 s, since a seek snaps to the nearest row start.
    EXPECT_NEAR(app.getElapsedSeconds(), 17.68, 0.061);
    app.nextOrder();
    EXPECT_EQ(app.getOrder(), 3);
    app.previousOrder();
    EXPECT_EQ(app.getOrder(), 2);
    // Nothing plays while paused.
    for (int i = 0; i < 5; ++i) fixture.capture->renderNext();
    EXPECT_TRUE(app.isPaused());
    EXPECT_EQ(app.getOrder(), 2);
    app.resume();
    EXPECT_FALSE(app.isPaused());
    // Order 2 was reached by an order step after the seek, and a step starts at row 0; staying
    // below row 8 after three buffers shows play resumed from the step, not from row 19.
    for (int i = 0; i < 3; ++i) fixture.capture->renderNext();
    EXPECT_EQ(app.getOrder(), 2);
    EXPECT_LT(app.getRow(), 8);

    // Back to the very start while paused; a stop forgets a move not yet made.
    app.pause();
    app.seekToPercent(0.0f);
    EXPECT_EQ(app.getOrder(), 0);
    app.resume();
    EXPECT_EQ(app.getOrder(), 0);
    app.pause();
    app.seekToPercent(80.0f);
    // Stop drops the seek made while paused, so the next play begins at order 0.
    app.stop();
    app.play();
    EXPECT_EQ(app.getOrder(), 0);
}

TEST(CPlayerApp, ANewDeviceTakesOverTheSongWhereItWas) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    // With nothing playing there is no device to replace, so an empty factory is accepted with
    // kOk.
    EXPECT_EQ(app.setDeviceFactory(nullptr), kOk); // nothing plays: nothing to move
    app.loadFile(writeSong(dir, *simpleSong(4), "four.xm"));
    app.play(); // an empty factory plays nowhere, but plays
    ASSERT_TRUE(app.isPlaying());
    CaptureOutputDevice* second = nullptr;
    int opened = 0;
    int failWith = 0;
    const auto factory = [&]() -> std::unique_ptr<OutputDevice> {
        auto device = std::make_unique<CaptureOutputDevice>();
        device->failOpenWith(failWith);
        second = device.get();
        ++opened;
        return device;
    };
    // 70 percent of 4 orders lands on order 2.
    app.seekToPercent(70.0f);
    app.pause();
    ASSERT_EQ(app.setDeviceFactory(factory), kOk);
    // Changing the factory while a song plays opens exactly one new device at once.
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(app.isPaused());
    // The pause state and the position carry over to the new device.
    EXPECT_EQ(app.getOrder(), 2);
    app.resume();
    second->renderNext();
    EXPECT_EQ(app.getOrder(), 2);
    // The second device now renders the song, so it holds samples after resume.
    EXPECT_FALSE(second->takeSamples().empty());
    // A device that cannot be opened is reported; nothing plays then.
    failWith = -2;
    // When the new device fails to open, the call returns its error and playback stops.
    EXPECT_NE(app.setDeviceFactory(factory), kOk);
    EXPECT_FALSE(app.isPlaying());
}

TEST(CPlayerApp, SubsongStepsWorkWhilePaused) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    app.loadFile(writeSong(dir, *selfJumpingSubsongs(1, {0, 1, 2}), "three.xm"));
    app.play();
    app.pause();
    // The second step takes playback to subsong 2, the last one.
    app.nextSubsong();
    app.nextSubsong();
    EXPECT_EQ(app.getCurrentSubsong(), 2);
    EXPECT_EQ(app.getOrder(), 2);
    app.previousSubsong();
    EXPECT_EQ(app.getCurrentSubsong(), 1);
    app.resume();
    for (int i = 0; i < 3; ++i) fixture.capture->renderNext();
    // After resume, playback stays in subsong 1 because its pattern jumps back to its own order.
    EXPECT_EQ(app.getOrder(), 1);
    EXPECT_EQ(app.getCurrentSubsong(), 1);
}

TEST(CPlayerApp, SnapshotReadsThePlaybackInOneCall) {
    CPlayerApp idle;
    // With no song the snapshot holds only false flags and zero counts, even when times are asked
    // for.
    const PlaybackSnapshot none = idle.snapshot(true);
    EXPECT_FALSE(none.playing || none.hasSubsongs || none.pieceComplete);
    EXPECT_EQ(none.order + none.orderCount + none.row + none.bpm + none.subsongCount, 0);
    EXPECT_EQ(none.pieceSeconds, 0.0);

    // Two subsongs of one 4-row pattern each.
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    app.loadFile(writeSong(dir, *selfJumpingSubsongs(2, {0, 1}), "two-subsongs.xm"));
    app.setVolume(100);
    app.setChannelMuted(1, true);
    app.play();
    ASSERT_TRUE(app.isPlaying());
    app.nextSubsong();
    app.pause();
    const PlaybackSnapshot now = app.snapshot(true);
    // Repeat is on by default, so it is true without being set.
    EXPECT_TRUE(now.playing && now.paused && now.hasSubsongs && now.repeat);
    EXPECT_EQ(now.order, 1);
    EXPECT_EQ(now.orderCount, 2);
    // Compared with getRow while paused, so the row cannot move between the two reads.
    EXPECT_EQ(now.row, app.getRow());
    EXPECT_EQ(now.speed, 6);
    EXPECT_EQ(now.bpm, 125);
    EXPECT_EQ(now.mixedChannels, 2);
    EXPECT_EQ(now.subsong, 1);
    EXPECT_EQ(now.subsongCount, 2);
    EXPECT_EQ(now.volume, 100);
    // The value is a bit mask: only channel 1 is muted, so 1 << 1 = 2.
    EXPECT_EQ(now.mutedChannels, 2u);
    EXPECT_EQ(now.pieceSeconds, app.getPieceLength());
    EXPECT_EQ(now.elapsedSeconds, app.getElapsedSeconds());
    // Without times nothing is measured.
    const PlaybackSnapshot quick = app.snapshot(false);
    EXPECT_EQ(quick.order, 1);
    EXPECT_EQ(quick.pieceSeconds, 0.0);
    EXPECT_FALSE(quick.pieceComplete);
}

TEST(CPlayerApp, MeasuresOnePassWithoutDisturbingPlayback) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    // Two 64-row patterns at speed 6 and 125 BPM: 768 ticks of 20 ms.
    app.loadFile(writeSong(dir, *simpleSong(2), "two.xm"));
    app.play();
    app.nextOrder();
    bool complete = false;
    // 768 ticks × 0.02 s = 15.36 s, measured from order 0 although playback is at order 1; the
    // pass ends inside the 3600 s limit, so complete is set.
    EXPECT_NEAR(app.measureDuration(0, 3600.0, &complete), 15.36, 0.05);
    EXPECT_TRUE(complete);
    // From order 1 only one pattern is left: 384 ticks, or 7.68 s.
    EXPECT_NEAR(app.measureDuration(1), 7.68, 0.05);
    // A 2 s limit stops the pass at 2 s and leaves complete false.
    EXPECT_NEAR(app.measureDuration(0, 2.0, &complete), 2.0, 0.01);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(app.isPlaying());
    // Measuring leaves the running song where it was: still playing, still at order 1.
    EXPECT_EQ(app.getOrder(), 1);
}

TEST(CPlayerApp, SeeksBySecondsAndTellsTheElapsedTime) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    // Four 64-row patterns at 0.12 s a row: 30.72 s.
    app.loadFile(writeSong(dir, *simpleSong(4), "four.xm"));
    EXPECT_EQ(app.getElapsedSeconds(), 0.0);
    // A seek is ignored unless a song is playing, so elapsed time stays at zero.
    app.seekBySeconds(10.0); // not playing: nothing happens
    app.play();
    ASSERT_TRUE(app.isPlaying());
    bool complete = false;
    EXPECT_NEAR(app.getPieceLength(&complete), 30.72, 0.1);
    EXPECT_TRUE(complete);
    // The mixer renders ahead as it starts, so the song is a little way in.
    const double start = app.getElapsedSeconds();
    EXPECT_LT(start, 0.5);
    const struct {
        double by;
        int order;
    } seeks[] = {{10.0, 1}, {10.0, 2}, {-4.0, 2}, {-2.5, 1}};
    for (const auto& s : seeks) {
        const double before = app.getElapsedSeconds();
        app.seekBySeconds(s.by);
        // To the row that starts nearest, half a row at most away.
        EXPECT_NEAR(app.getElapsedSeconds(), before + s.by, 0.061) << s.by;
        EXPECT_EQ(app.getOrder(), s.order) << s.by;
    }
    // A seek past the end stops on the last row, order 3 row 63; it does not wrap.
    app.seekBySeconds(100.0); // to the last row
    EXPECT_EQ(app.getOrder(), 3);
    EXPECT_EQ(app.getRow(), 63);
    app.seekBySeconds(-100.0); // to the start
    EXPECT_EQ(app.getOrder(), 0);
    EXPECT_EQ(app.getRow(), 0);
    // With no arguments, measureDuration measures from the start, which is what getPieceLength
    // reports.
    EXPECT_NEAR(app.getPieceLength(), app.measureDuration(), 1e-9);
    // The elapsed time follows the rows as they play.
    app.seekBySeconds(15.0);
    const double before = app.getElapsedSeconds();
    for (int i = 0; i < 20; ++i) fixture.capture->renderNext();
    // Rendering must move the elapsed time forward with the rows played, not hold it at the seek
    // target.
    EXPECT_GT(app.getElapsedSeconds(), before + 1.0);
}

TEST(CPlayerApp, MutedChannelsStaySilentUntilUnmuted) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    // One looped note in channel 1 of each order.
    app.loadFile(writeSong(dir, *loopedNoteSong(2), "muted.xm"));
    const auto loudestAfterRendering = [&] {
        (void)fixture.capture->takeSamples();
        for (int i = 0; i < 3; ++i) fixture.capture->renderNext();
        const std::vector<std::int16_t> samples = fixture.capture->takeSamples();
        int loudest = 0;
        // The first buffer may still hold the ramp down.
        for (std::size_t i = samples.size() / 3; i < samples.size(); ++i)
            loudest = std::max(loudest, std::abs(static_cast<int>(samples[i])));
        return loudest;
    };
    // A mute set before play is kept when the song starts.
    app.setChannelMuted(0, true); // before playing: kept for the song
    app.play();
    ASSERT_TRUE(app.isPlaying());
    EXPECT_TRUE(app.isChannelMuted(0));
    EXPECT_FALSE(app.isChannelMuted(1));
    EXPECT_EQ(loudestAfterRendering(), 0);
    // The seek stops the notes that were sounding, but channel 0 stays muted.
    app.seekBySeconds(10.0); // the jump clears the channels; the mute stays
    EXPECT_EQ(loudestAfterRendering(), 0);
    app.nextOrder();
    EXPECT_EQ(loudestAfterRendering(), 0);
    app.setChannelMuted(0, false);
    // With the mute lifted, stepping back to order 0 triggers that order's note again, so sound
    // returns.
    app.previousOrder(); // a new note
    EXPECT_GT(loudestAfterRendering(), 0);
    app.setChannelMuted(0, true); // the sounding note goes quiet
    EXPECT_EQ(loudestAfterRendering(), 0);
    app.setChannelMuted(-1, true); // outside the channels: ignored
    // kMuteableChannels is the first index past the muteable range, so like -1 the call is
    // ignored.
    app.setChannelMuted(CPlayerApp::kMuteableChannels, true);
    EXPECT_FALSE(app.isChannelMuted(CPlayerApp::kMuteableChannels));
    // A new song starts with every channel sounding.
    app.loadFile(writeSong(dir, *simpleSong(1), "other.xm"));
    EXPECT_FALSE(app.isChannelMuted(0));
}

TEST(CPlayerApp, ChannelMetersShowWhatEachChannelAdds) {
    TempDir dir;
    const std::string path = writeSong(dir, *loopedNoteSong(2), "meters.xm"); // channel 0 sounds, 1 is silent
    // Each fixture loads the same file, so the two renders differ only in whether meters are on.
    const auto play = [&](CapturedApp& fixture, bool meters) {
        fixture.app.loadFile(path);
        fixture.app.setChannelMeters(meters);
        fixture.app.play();
        (void)fixture.capture->takeSamples();
        for (int i = 0; i < 3; ++i) fixture.capture->renderNext();
        return fixture.capture->takeSamples();
    };
    CapturedApp plain;
    CapturedApp metered;
    const std::vector<std::int16_t> plainSound = play(plain, false);
    const std::vector<std::int16_t> meteredSound = play(metered, true);
    EXPECT_EQ(plainSound, meteredSound); // metering never changes the sound

    // The vector starts non-empty to show channelLevels clears it when meters are off.
    std::vector<float> levels{0.5f};
    plain.app.channelLevels(levels);
    EXPECT_TRUE(levels.empty());

    metered.app.channelLevels(levels);
    ASSERT_EQ(levels.size(), 2u);
    // The last buffer holds only channel 0, so its level is the output's peak.
    const std::size_t bufferSamples = meteredSound.size() / 3;
    int peak = 0;
    for (std::size_t i = meteredSound.size() - bufferSamples; i < meteredSound.size(); ++i)
        peak = std::max(peak, std::abs(static_cast<int>(meteredSound[i])));
    // A peak over 1000 makes sure there is a real signal before the level is compared with it.
    ASSERT_GT(peak, 1000);
    // The level is the peak scaled by 1/32768, allowed to differ by two sample steps.
    EXPECT_NEAR(levels[0], peak / 32768.0, 2.0 / 32768.0);
    EXPECT_EQ(levels[1], 0.0f);

    metered.app.setChannelMuted(0, true);
    // Two buffers are rendered so the muted channel's level falls to zero.
    for (int i = 0; i < 2; ++i) metered.capture->renderNext();
    metered.app.channelLevels(levels);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], 0.0f);

    metered.app.setChannelMeters(false);
    metered.app.channelLevels(levels);
    EXPECT_TRUE(levels.empty());
    metered.app.stop();
    // Meters are on, but with playback stopped there are no levels to report.
    metered.app.setChannelMeters(true);
    metered.app.channelLevels(levels);
    EXPECT_TRUE(levels.empty()); // nothing plays
}

TEST(CPlayerApp, RepeatCanBeTurnedOffWhilePlaying) {
    TempDir dir;
    CapturedApp fixture;
    CPlayerApp& app = fixture.app;
    // One 4-row pattern: 0.48 s, about 120 blocks, four buffers of 30 blocks.
    app.loadFile(writeSong(dir, *simpleSong(1, 4), "short.xm"));
    app.play();
    ASSERT_TRUE(app.getRepeat());
    // With repeat on, 20 buffers, far more than the four the pattern lasts, never end the song.
    for (int i = 0; i < 20; ++i) fixture.capture->renderNext();
    EXPECT_FALSE(app.hasSongEnded());
    app.setRepeat(false);
    EXPECT_FALSE(app.getRepeat());
    // After repeat is turned off, the end must come within 10 buffers; the loop stops as soon as
    // it does.
    for (int i = 0; i < 10 && !app.hasSongEnded(); ++i) fixture.capture->renderNext();
    EXPECT_TRUE(app.hasSongEnded());

    // Restarting keeps repeat off; turning it back on then keeps the song from ending.
    ASSERT_EQ(app.playFrom(false, 0), kOk);
    EXPECT_FALSE(app.getRepeat());
    app.setRepeat(true);
    for (int i = 0; i < 20; ++i) fixture.capture->renderNext();
    EXPECT_FALSE(app.hasSongEnded());
}

TEST(CPlayerApp, FailedStartReportsTheDeviceAndReleasesTheSong) {
    TempDir dir;
    const std::string path = writeSong(dir, *simpleSong(2), "song.xm");
    CapturedApp fixture;
    // Every device the factory makes will fail to open with kErrNoDevice.
    fixture.failOpen = kErrNoDevice;
    CPlayerApp& app = fixture.app;
    app.loadFile(path);
    EXPECT_EQ(app.playFrom(false, 0), kErrNoDevice);
    EXPECT_FALSE(app.isPlaying());
    // A failed start also leaves a message describing the device error.
    EXPECT_FALSE(app.getPlayError().empty());
    // Replacing the song must not leave the player pointing at the old one.
    app.loadFile(path);
    ASSERT_NE(fixture.capture, nullptr);
    // Only the device already made is told to stop failing; fixture.failOpen still holds
    // kErrNoDevice for any device the factory makes afterwards.
    fixture.capture->failOpenWith(0);
    EXPECT_EQ(app.playFrom(true, 1), kOk);
    EXPECT_TRUE(app.isPlaying());
    // The second argument is the order to start at, so playback begins at order 1.
    EXPECT_EQ(app.getOrder(), 1);
}

// The public library interface: loading from a path or memory, song facts, rendering, export and its errors.
#include "support/TestSupport.h"

#include <tarnwick/tarnwick.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarnwick::Error;
using tarnwick::ExportFormat;
using tarnwick::RenderSettings;
using tarnwick::Song;
using tarnwick::test::readFileBytes;

const fs::path kDemo = fs::path(TARNWICK_SOURCE_DIR) / "examples" / "demo.xm";

// The demo song and the smallest real songs of a few formats (both players, both sample layouts); the corpus
// ones are absent without the corpus.
std::vector<fs::path> sampleSongs() {
    // The demo song always comes first, so the list is never empty even when the corpus is
    // missing.
    std::vector<fs::path> songs{kDemo};
    for (const char* format : {"mod", "s3m", "xm", "669", "far"}) {
        std::vector<fs::path> files = tarnwick::test::corpusFiles("real", format);
        // Sorting by size, smallest first, makes the two taken per format the smallest files;
        // fs::file_size throws if a file cannot be measured.
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) { return fs::file_size(a) < fs::file_size(b); });
        // At most two songs come from each format and fewer when the corpus holds fewer, so the
        // list holds between 1 and 11 songs.
        for (std::size_t i = 0; i < std::min<std::size_t>(files.size(), 2); ++i) songs.push_back(files[i]);
    }
    return songs;
}

// The render is started with the given settings and pulled until render returns 0 frames; each
// frame is two interleaved int16 values, so the result holds twice the frame count.
std::vector<std::int16_t> renderAll(Song& song, const RenderSettings& settings = {}) {
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that yields a
    // value; if the start fails, the loop below stops at the first 0-frame render.
    EXPECT_TRUE(song.startRender(settings).ok());
    std::vector<std::int16_t> out;
    std::int16_t buffer[2 * 1000];
    // An odd block size, so the hand-over never lines up with the player's buffers.
    while (std::size_t frames = song.render(buffer, 1000 - 3))
        out.insert(out.end(), buffer, buffer + 2 * frames);
    return out;
}

// Raw output of `tarnwick render` as signed 16-bit samples.
std::vector<std::int16_t> commandRender(const fs::path& file, const std::string& options) {
    // `-o -` makes the command write its samples to standard output, which the pipe below reads.
    const std::string command =
        std::string(TARNWICK_BINARY) + " render " + options + " -o - '" + file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::uint8_t> bytes;
    unsigned char chunk[65536];
    // The loop stops at end of stream, and it never runs when popen failed, so the byte list stays
    // empty in that case.
    for (std::size_t n; pipe != nullptr && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // pclose returns 0 only when the command exited with status 0, so a failed render shows up
    // here with the command line.
    EXPECT_TRUE(pipe != nullptr && ::pclose(pipe) == 0) << command;
    // Each pair of bytes forms one little-endian sample, so bytes 0x34, 0x12 give 0x1234; an odd
    // trailing byte is dropped.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// Every sample song is loaded from its path and from its bytes, and the info fields and a whole
// rendered pass must match.
TEST(Api, LoadFromMemoryGivesTheSameSongAsFromPath) {
    for (const fs::path& file : sampleSongs()) {
        SCOPED_TRACE(file.string());
        Song fromPath;
        Song fromMemory;
        ASSERT_TRUE(fromPath.loadFile(file.string()).ok());
        const std::vector<std::uint8_t> bytes = readFileBytes(file);
        ASSERT_TRUE(fromMemory.loadMemory(bytes.data(), bytes.size()).ok());
        const tarnwick::SongInfo a = fromPath.info();
        const tarnwick::SongInfo b = fromMemory.info();
        EXPECT_FALSE(a.format.empty());
        EXPECT_EQ(a.format, b.format);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.tracker, b.tracker);
        EXPECT_EQ(a.channels, b.channels);
        EXPECT_EQ(a.orders, b.orders);
        EXPECT_EQ(a.patterns, b.patterns);
        EXPECT_EQ(a.instrumentNames, b.instrumentNames);
        EXPECT_EQ(a.sampleNames, b.sampleNames);
        EXPECT_EQ(a.message, b.message);
        EXPECT_EQ(a.subsongs.size(), b.subsongs.size());
        // Compared exactly, not within a tolerance, since both songs come from the same bytes.
        EXPECT_EQ(a.durationSeconds, b.durationSeconds);
        EXPECT_TRUE(a.playable);
        EXPECT_TRUE(a.durationComplete);
        EXPECT_EQ(renderAll(fromPath), renderAll(fromMemory));
    }
}

TEST(Api, DemoSongFacts) {
    Song song;
    ASSERT_TRUE(song.loadFile(kDemo.string()).ok());
    const tarnwick::SongInfo info = song.info();
    EXPECT_EQ(info.format, "XM");
    EXPECT_EQ(info.formatDescription, "Fasttracker 2");
    EXPECT_GT(info.channels, 0);
    EXPECT_EQ(static_cast<int>(info.instrumentNames.size()), info.instruments);
    EXPECT_GT(info.durationSeconds, 1.0);
    // The library reports the same version string the tests were built against.
    EXPECT_EQ(std::string(tarnwick::libraryVersion()), TARNWICK_VERSION);
}

// The library and the command render through the same session, so the demo song shows that they agree:
// a whole pass, and ten seconds at a rate the mixer reaches through the converter.
TEST(Api, RenderGivesTheBytesOfTheRenderCommand) {
    Song song;
    ASSERT_TRUE(song.loadFile(kDemo.string()).ok());
    // Default settings in the library must match the command run with no options.
    EXPECT_EQ(renderAll(song), commandRender(kDemo, ""));

    // The third field is the start order (-1 here, 1 in the order test) and the fourth makes the
    // song repeat.
    ASSERT_TRUE(song.startRender({48000, 0, -1, false}).ok());
    // 480000 frames are ten seconds at 48000, with two values per frame.
    std::vector<std::int16_t> tenSeconds(2 * 480000);
    std::size_t frames = 0;
    while (frames < 480000) {
        const std::size_t got =
            song.render(tenSeconds.data() + 2 * frames, std::min<std::size_t>(4093, 480000 - frames));
        // Without this check, a render that ended early would keep returning 0 and the loop would
        // never finish.
        ASSERT_GT(got, 0u);
        frames += got;
    }
    // EXPECT_TRUE on == keeps gtest from printing both million-value vectors on a mismatch.
    EXPECT_TRUE(tenSeconds == commandRender(kDemo, "--rate 48000 --seconds 10"));
}

TEST(Api, SoundSettingsAndFloatFramesMatchTheRenderCommand) {
    Song song;
    ASSERT_TRUE(song.loadFile(kDemo.string()).ok());
    RenderSettings settings;
    settings.interpolation = tarnwick::Interpolation::Sinc;
    settings.stereoSeparation = 70;
    settings.gainDb = -3.0;
    const std::vector<std::int16_t> shaped = renderAll(song, settings);
    EXPECT_EQ(shaped, commandRender(kDemo, "--interpolation sinc --stereo-separation 70 --gain -3"));
    // The shaped output must differ from the default one, which shows the settings really take
    // effect.
    EXPECT_NE(shaped, renderAll(song));

    // Float frames at the defaults are the 16-bit ones before their last bits are cut and clamped.
    const std::vector<std::int16_t> narrow = renderAll(song);
    // startRender restarts the song at its start, so this float pass covers the same frames as
    // narrow.
    ASSERT_TRUE(song.startRender().ok());
    std::vector<float> wide;
    float buffer[2 * 1000];
    while (std::size_t frames = song.renderFloat(buffer, 997))
        wide.insert(wide.end(), buffer, buffer + 2 * frames);
    ASSERT_EQ(wide.size(), narrow.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Float samples are scaled by 32768, floored and clamped: 0.5 gives 16384, 1.0 gives 32768
        // and is clamped to 32767, and -1.0 gives -32768.
        const double floor = std::clamp(std::floor(wide[i] * 32768.0), -32768.0, 32767.0);
        ASSERT_EQ(narrow[i], static_cast<std::int16_t>(floor)) << i;
    }

    // Values just outside the separation range checked here (0..200) are refused.
    for (int separation : {-1, 201}) {
        settings.stereoSeparation = separation;
        EXPECT_EQ(song.startRender(settings).error, Error::InvalidArgument) << separation;
    }
    settings.stereoSeparation = 100;
    // Gains of plus or minus 24.5 dB are refused, while -3 above is accepted.
    for (double gain : {-24.5, 24.5}) {
        settings.gainDb = gain;
        EXPECT_EQ(song.startRender(settings).error, Error::InvalidArgument) << gain;
    }
}

TEST(Api, RenderEndsWithZeroFramesAndRepeatGoesOn) {
    Song song;
    ASSERT_TRUE(song.loadFile(kDemo.string()).ok());
    // One pass in frames; the render that follows must show the song stays at its end.
    const std::size_t pass = renderAll(song).size() / 2;
    std::int16_t buffer[2 * 64];
    EXPECT_EQ(song.render(buffer, 64), 0u) << "stays at the end";

    ASSERT_TRUE(song.startRender({44100, 0, -1, true}).ok());
    std::vector<std::int16_t> big(2 * 4096);
    std::size_t total = 0;
    // With repeat on, every call must fill all 4096 frames through one pass and a further second
    // at 44100.
    while (total < pass + 44100) {
        const std::size_t frames = song.render(big.data(), 4096);
        ASSERT_EQ(frames, 4096u) << "a repeating song has no end";
        total += frames;
    }
}

TEST(Api, StartOrderAndSeekStartAtTheOrder) {
    Song song;
    ASSERT_TRUE(song.loadFile(kDemo.string()).ok());
    ASSERT_GT(song.info().orders, 1);
    const std::vector<std::int16_t> fromOrder = renderAll(song, {44100, 0, 1, false});
    // Starting at order 1 must sound different from starting at order 0, or the comparison after
    // the seek would prove nothing.
    EXPECT_NE(fromOrder, renderAll(song));

    ASSERT_TRUE(song.startRender().ok());
    std::int16_t buffer[2 * 500];
    // 500 frames are played before the seek, so the seek must throw away the state of a running
    // song and then match a fresh start at order 1.
    ASSERT_EQ(song.render(buffer, 500), 500u);
    ASSERT_TRUE(song.seekToOrder(1).ok());
    std::vector<std::int16_t> afterSeek;
    while (std::size_t frames = song.render(buffer, 500))
        afterSeek.insert(afterSeek.end(), buffer, buffer + 2 * frames);
    EXPECT_EQ(afterSeek, fromOrder);
    // The order count is one past the last valid order.
    EXPECT_EQ(song.seekToOrder(song.info().orders).error, Error::InvalidArgument);
}

TEST(Api, ExportToMemoryGivesTheFileBytes) {
    tarnwick::test::TempDir dir;
    for (const fs::path& file : sampleSongs()) {
        SCOPED_TRACE(file.string());
        Song song;
        ASSERT_TRUE(song.loadFile(file.string()).ok());
        for (ExportFormat format : {ExportFormat::Xm, ExportFormat::Mod}) {
            const fs::path target = dir.path() / (format == ExportFormat::Xm ? "out.xm" : "out.mod");
            std::vector<std::uint8_t> memory;
            const tarnwick::Status toFile = song.exportTo(format, target.string());
            const tarnwick::Status toMemory = song.exportTo(format, memory);
            ASSERT_EQ(toFile.error, toMemory.error) << toFile.reason << " / " << toMemory.reason;
            if (!toFile) {
                EXPECT_TRUE(memory.empty());
                continue;
            }
            EXPECT_EQ(memory, readFileBytes(target));
            Song back;
            EXPECT_TRUE(back.loadMemory(memory.data(), memory.size()).ok());
            EXPECT_EQ(back.info().format, format == ExportFormat::Xm ? "XM" : "MOD");
        }
    }
}

TEST(Api, FailuresGiveACodeAndAReason) {
    tarnwick::test::TempDir dir;
    const std::vector<std::uint8_t> garbage(4096, 0x5A);
    // Only bytes 58 and 59 of the demo change, and the expected error is Damaged, not NotAModule.
    std::vector<std::uint8_t> unknownVersion = readFileBytes(kDemo);
    unknownVersion[58] = 0x99; // an XM version no tracker wrote
    unknownVersion[59] = 0x09;

    struct Case {
        const char* what;
        tarnwick::Status status;
        Error expected;
    };
    // One Song collects every failure, so each failed load must leave it unloaded; this is checked
    // after the cases.
    Song song;
    // The statuses are produced in list order while the vector is being built.
    const std::vector<Case> cases{
        {"missing file", song.loadFile((dir.path() / "none.xm").string()), Error::FileUnreadable},
        {"folder", song.loadFile(dir.path().string()), Error::FileUnreadable},
        {"empty", song.loadMemory(nullptr, 0), Error::NotAModule},
        {"garbage", song.loadMemory(garbage.data(), garbage.size()), Error::NotAModule},
        {"unknown version", song.loadMemory(unknownVersion.data(), unknownVersion.size()), Error::Damaged},
        {"render without song", song.startRender(), Error::InvalidArgument},
        {"export without song", song.exportTo(ExportFormat::Xm, (dir.path() / "x.xm").string()),
         Error::InvalidArgument},
    };
    // Every failure must carry the expected code and a non-empty reason on a single line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status.error, c.expected);
        EXPECT_FALSE(c.status.reason.empty());
        EXPECT_EQ(c.status.reason.find('\n'), std::string::npos);
    }
    EXPECT_FALSE(song.isLoaded());
    std::int16_t buffer[8];
    // Rendering with no song loaded yields no frames instead of failing.
    EXPECT_EQ(song.render(buffer, 4), 0u);

    ASSERT_TRUE(song.loadFile(kDemo.string()).ok());
    // Rates just below 8000 and just above 192000 are refused.
    EXPECT_EQ(song.startRender({7999, 0, -1, false}).error, Error::InvalidArgument);
    EXPECT_EQ(song.startRender({192001, 0, -1, false}).error, Error::InvalidArgument);
    EXPECT_EQ(song.startRender({44100, 99, -1, false}).error, Error::InvalidArgument);
    // A start order of -5 is refused, while -1 is accepted elsewhere.
    EXPECT_EQ(song.startRender({44100, 0, -5, false}).error, Error::InvalidArgument);
    EXPECT_EQ(song.seekToOrder(-1).error, Error::InvalidArgument);
    EXPECT_TRUE(song.seekToOrder(0).ok());
    // A target inside a folder that does not exist fails to write.
    EXPECT_EQ(song.exportTo(ExportFormat::Xm, (dir.path() / "no-folder" / "x.xm").string()).error,
              Error::WriteFailed);
    // A FIFO (or a device node) at the target is never replaced by a file.
    const std::string fifo = (dir.path() / "pipe.xm").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const tarnwick::Status toFifo = song.exportTo(ExportFormat::Xm, fifo);
    EXPECT_EQ(toFifo.error, Error::WriteFailed);
    EXPECT_NE(toFifo.reason.find("not a regular file"), std::string::npos) << toFifo.reason;
    // The FIFO is still in place after the export attempt.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    // Only a regular file is read as a module: /dev/zero would never end.
    if (std::filesystem::exists("/dev/zero")) {
        // The reason text is checked word for word, including the path prefix.
        const tarnwick::Status zero = song.loadFile("/dev/zero");
        EXPECT_EQ(zero.error, Error::FileUnreadable);
        EXPECT_EQ(zero.reason, "/dev/zero: is not a regular file");
    }
}

} // namespace

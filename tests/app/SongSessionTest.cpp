// The song session: a pulled render gives the sound a device would get, ends where the pass ends, at any
// rate and cap; refusals; facts; exports to memory equal exports to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/LoadReport.h"
#include "app/SongSession.h"
#include "export/XmWriter.h"
#include "support/CaptureOutputDevice.h"
#include "support/SongBuilder.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::SongBuilder;
using tarnwick::test::TempDir;

namespace {

// Two orders of a 16-row pattern with one note each: a song of about a second that ends on its own.
std::vector<std::uint8_t> shortSongBytes(const TempDir& dir) {
    SongBuilder song(2, 1);
    song.addSample(2048, 255, 1);
    song.addPattern(16);
    song.addPattern(16);
    song.cell(0, 0, 0, 49, 1);
    song.cell(1, 0, 1, 61, 1);
    song.orders({0, 1});
    std::memcpy(song.module().songTitle, "Session", 7);
    const std::unique_ptr<Module> module = song.build();
    const std::string path = (dir.path() / "short.xm").string();
    EXPECT_EQ(exportXm(*module, path), kOk);
    return test::readFileBytes(path);
}

std::vector<std::int16_t> renderAll(SongSession& session, std::size_t chunk) {
    std::vector<std::int16_t> all;
    std::vector<std::int16_t> buffer(chunk * 2);
    while (const std::size_t frames = session.render(buffer.data(), chunk))
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    return all;
}

TEST(SongSession, PulledRenderIsWhatTheDeviceWouldPlayAndEndsWithThePass) {
    TempDir dir;
    SongSession session;
    ASSERT_EQ(session.load(shortSongBytes(dir)), kOk);
    ASSERT_EQ(session.startRender({}), kOk);
    const std::vector<std::int16_t> pulled = renderAll(session, 1000);
    bool complete = false;
    const double seconds = session.measureDuration(0, 60.0, &complete);
    ASSERT_TRUE(complete);
    EXPECT_EQ(pulled.size() / 2, static_cast<std::size_t>(std::llround(seconds * 44100)));

    // The same player set-up with a device that records what it is given.
    CaptureOutputDevice* capture = nullptr;
    PlaybackController pushed(44100, [&capture]() -> std::unique_ptr<OutputDevice> {
        auto device = std::make_unique<CaptureOutputDevice>();
        capture = device.get();
        return device;
    });
    ASSERT_EQ(SongSession::configurePlayer(pushed, SongSession::kDefaultVolume), kOk);
    ASSERT_EQ(pushed.start(session.module(), false, 0, 0, -1, false, -1), kOk);
    while (capture->samples().size() < pulled.size()) ASSERT_TRUE(capture->renderNext());
    std::vector<std::int16_t> played = capture->samples();
    played.resize(pulled.size());
    pushed.stop();
    EXPECT_EQ(played, pulled);
    EXPECT_NE(std::count(pulled.begin(), pulled.end(), 0), static_cast<std::ptrdiff_t>(pulled.size()));

    // The chunk size the caller pulls with changes nothing.
    ASSERT_EQ(session.startRender({}), kOk);
    EXPECT_EQ(renderAll(session, 7), pulled);
    EXPECT_EQ(session.render(nullptr, 10), 0u);
}

TEST(SongSession, RendersAtAnyRateAndStopsAtTheCap) {
    TempDir dir;
    SongSession session;
    ASSERT_EQ(session.load(shortSongBytes(dir)), kOk);
    const double seconds = session.measureDuration();
    for (const int rate : {8000, 11025, 22050, 32000, 48000, 96000, 192000}) {
        RenderRequest request;
        request.sampleRate = rate;
        ASSERT_EQ(session.startRender(request), kOk) << rate;
        EXPECT_EQ(renderAll(session, 4096).size() / 2, static_cast<std::size_t>(std::llround(seconds * rate)))
            << rate;
    }
    RenderRequest capped;
    capped.maxSeconds = 0.25;
    ASSERT_EQ(session.startRender(capped), kOk);
    EXPECT_EQ(renderAll(session, 4096).size() / 2, 11025u);
    capped.repeat = true;
    capped.maxSeconds = 3.0; // a repeating song runs to the cap, past its own end
    ASSERT_EQ(session.startRender(capped), kOk);
    EXPECT_EQ(renderAll(session, 4096).size() / 2, 3u * 44100);
}

TEST(SongSession, RefusesWhatCannotBeRendered) {
    SongSession empty;
    std::string error;
    EXPECT_EQ(empty.startRender({}, &error), kErrNotFormat);
    EXPECT_EQ(error, "no song is loaded");
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(empty.exportBytes(ExportType::Xm, bytes), kErrNotFormat);

    TempDir dir;
    SongSession session;
    ASSERT_EQ(session.load(shortSongBytes(dir)), kOk);
    for (const int rate : {0, 7999, 192001}) {
        RenderRequest request;
        request.sampleRate = rate;
        EXPECT_EQ(session.startRender(request, &error), kErrNotFormat) << rate;
        EXPECT_EQ(error, "the sample rate must be 8000 to 192000 Hz");
    }
    RenderRequest pastTheEnd;
    pastTheEnd.startOrder = 2;
    EXPECT_EQ(session.startRender(pastTheEnd, &error), kErrNotFormat);
    EXPECT_FALSE(session.rendering());
}

TEST(SongSession, LoadKeepsWhatTheFileLookedLikeAndGivesTheFacts) {
    TempDir dir;
    std::vector<std::uint8_t> bytes = shortSongBytes(dir);
    SongSession session;
    ASSERT_EQ(session.load(bytes), kOk);
    const SongFacts facts = session.facts();
    EXPECT_EQ(facts.format, "XM");
    EXPECT_EQ(facts.typeName, "Fasttracker 2");
    EXPECT_EQ(facts.title, "Session");
    EXPECT_EQ(facts.channels, 2);
    EXPECT_EQ(facts.orders, 2);
    EXPECT_EQ(facts.sampleNames.size(), 1u);
    EXPECT_TRUE(facts.playable);
    EXPECT_TRUE(facts.durationComplete);
    EXPECT_NEAR(facts.durationSeconds, session.measureDuration(), 1e-9);

    bytes[58] = 0x05; // a version the loader does not read
    EXPECT_EQ(session.load(bytes), kErrNotFormat);
    EXPECT_FALSE(session.isLoaded());
    EXPECT_EQ(session.recognisedFormat(), "XM");
    EXPECT_EQ(session.load({}), kErrNotFormat);
    EXPECT_EQ(session.recognisedFormat(), "");
}

TEST(SongSession, ExportToMemoryIsTheFileThatExportWrites) {
    TempDir dir;
    SongSession session;
    ASSERT_EQ(session.load(shortSongBytes(dir)), kOk);
    for (const ExportType type : {ExportType::Xm, ExportType::Mod}) {
        const std::string path = (dir.path() / (type == ExportType::Xm ? "out.xm" : "out.mod")).string();
        ASSERT_EQ(session.exportFile(type, path), kOk);
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(session.exportBytes(type, bytes), kOk);
        EXPECT_EQ(bytes, test::readFileBytes(path));
    }
}

// Loads `module` as XM, exports it as MOD and loads that: the two one-pass lengths, and what the export said.
struct ModRoundTrip {
    double original = 0;
    double converted = 0;
    std::vector<std::string> changes;
};

ModRoundTrip convertToMod(const Module& module) {
    ModRoundTrip result;
    std::vector<std::uint8_t> xm;
    EXPECT_EQ(writeXm(module, xm), kOk);
    SongSession song;
    EXPECT_EQ(song.load(xm), kOk);
    result.original = song.measureDuration();
    std::vector<std::uint8_t> mod;
    EXPECT_EQ(song.exportBytes(ExportType::Mod, mod, nullptr, &result.changes), kOk);
    SongSession back;
    EXPECT_EQ(back.load(mod), kOk);
    EXPECT_EQ(back.recognisedFormat(), "MOD");
    result.converted = back.measureDuration();
    return result;
}

TEST(SongSession, MOD_ExportKeepsTheLengthOfPatternsThatAreNotSixtyFourRows) {
    // Speed 3 at 150 BPM (a row is 0.05 s), set on a first row whose effect slots are all taken; a pattern of
    // 128 rows with a break inside its first half, one of 20 rows with a jump, one of 200.
    SongBuilder song(2, 1);
    song.speed(3).bpm(150);
    const int instrument = song.addSample(64, 255, 1, 0, 64);
    for (int rows : {128, 20, 200}) song.addPattern(rows);
    song.cell(0, 0, 0, 49, instrument, {{0x0C, 40}});
    song.cell(0, 0, 1, 0, 0, {{0x0A, 0x01}});
    song.cell(0, 40, 1, 0, 0, {{0x0D, 0x00}}); // leaves pattern 0 after 41 rows
    song.cell(1, 10, 0, 0, 0, {{0x0B, 4}});    // the second time: to the last order, over pattern 2
    song.cell(2, 150, 1, 61, instrument);
    song.orders({0, 1, 2, 1, 2});
    const ModRoundTrip trip = convertToMod(*song.build());
    EXPECT_GT(trip.original, 10.0);
    EXPECT_NEAR(trip.converted, trip.original, 0.051);
    ASSERT_FALSE(trip.changes.empty());
    EXPECT_NE(trip.changes[0].find("two channels are added"), std::string::npos) << trip.changes[0];
}

TEST(SongSession, MOD_ExportOfAShortPatternThatLoopsBackOnItsLastRowStillLoops) {
    SongBuilder song(2, 1);
    const int instrument = song.addSample(64, 255, 1, 0, 64);
    song.addPattern(16);
    song.addPattern(8);
    song.cell(0, 0, 0, 49, instrument, {{0x36, 0}});
    song.cell(0, 15, 0, 0, 0, {{0x36, 2}}); // plays the 16 rows three times
    song.cell(1, 0, 1, 61, instrument);
    song.orders({0, 1});
    const ModRoundTrip trip = convertToMod(*song.build());
    EXPECT_NEAR(trip.original, (3 * 16 + 8) * 0.12, 0.03); // the tick clock runs a little fast
    EXPECT_NEAR(trip.converted, trip.original, 0.121) << "one row late at most";
}

TEST(SongSession, MOD_ExportSaysWhatItCannotKeep) {
    // 120 orders of a 128-row pattern need 240 MOD orders: the rows past 64 are left out, and said so.
    SongBuilder song(1, 1);
    song.addSample(64);
    song.addPattern(128);
    song.cell(0, 10, 0, 49, 1, {{0x1B, 0x01}}); // a multi-retrig, which MOD does not have
    song.orders({0});
    Module& m = song.module();
    m.orderCount = 120;
    std::fill(m.orders, m.orders + 120, std::uint8_t{0});
    const ModRoundTrip trip = convertToMod(*song.build());
    const std::string all = [&] {
        std::string text;
        for (const std::string& change : trip.changes) text += change + "\n";
        return text;
    }();
    EXPECT_NE(all.find("pattern 0 has 128 rows and MOD patterns hold 64: rows 64 to 127 are left out"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("effects MOD does not have are left out (R)"), std::string::npos) << all;
    EXPECT_NEAR(trip.converted * 2, trip.original, 0.1);
}

} // namespace

TEST(SongSession, DamagedFilesAreRefusedWithTheReasonAndFilesCutShortLoadWithAWarning) {
    struct Case {
        const char* file; // under the corpus
        int result;
        const char* says; // in the failure reason or the first warning
    };
    for (const Case& c : {
             Case{"broken/gdm/load_gdm_truncated.gdm", kErrNotFormat, "cut short (598 of "},
             Case{"broken/gdm/load_gdm_truncated_header.gdm", kErrNotFormat, "cut short (102 of 137 bytes)"},
             Case{"broken/mtm/load_mtm_channels_bound.mtm", kErrNotFormat, "it looks like MTM"},
             Case{"broken/psm/load_masi_truncated2.psm", kErrNotFormat, "it looks like PSMv2"},
             Case{"broken/psm/load_masi16_invalid2.psm", kOk, "; parts are missing"},
             Case{"real/mod/EaglePlayerIntro.mod", kOk,
                  "cut short: 144,504 of 151,160 bytes; parts are missing"},
         }) {
        const std::filesystem::path path = test::corpusDir() / c.file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus";
        SongSession song;
        EXPECT_EQ(song.loadFile(path.string()), c.result) << c.file;
        const std::string said =
            c.result == kOk ? song.facts(false).warnings.at(0) : failedLoadReason(song, path.string());
        EXPECT_NE(said.find(c.says), std::string::npos) << c.file << ": " << said;
        if (c.result != kOk) {
            EXPECT_EQ(said.rfind("file is damaged: it looks like ", 0), 0u) << said;
        }
    }
}

// A game soundtrack whose S3M order list holds further songs after the first 255: the first plays by
// default as it always has, each later one is a subsong that ends where its part of the list ends, and the
// exports' song length covers the first.
TEST(SongSession, SongsAfterTheFirstOfAnS3mOrderListAreSubsongs) {
    const std::filesystem::path path = test::corpusDir() / "real/s3m/MUSIC0.S3M";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus";
    SongSession song;
    ASSERT_EQ(song.loadFile(path.string()), kOk);
    const SongFacts facts = song.facts(true);
    EXPECT_EQ(facts.orders, 73);
    std::vector<int> starts;
    for (const auto& [first, last] : facts.subsongs) starts.push_back(first);
    EXPECT_EQ(starts, (std::vector<int>{0, 4, 10, 16, 47, 61, 65}));
    EXPECT_NEAR(facts.durationSeconds, 23.11, 0.01);
    EXPECT_TRUE(facts.durationComplete);
    EXPECT_NEAR(song.measureDuration(61, 600.0), 21.03, 0.01);
    EXPECT_NEAR(song.measureDuration(65, 600.0), 66.29, 0.01);

    for (const ExportType type : {ExportType::Xm, ExportType::Mod}) {
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(song.exportBytes(type, bytes), kOk);
        const std::size_t lengthAt = type == ExportType::Xm ? 64 : 950;
        ASSERT_GT(bytes.size(), lengthAt);
        EXPECT_EQ(bytes[lengthAt], 16) << (type == ExportType::Xm ? "XM" : "MOD");
    }
}

TEST(SongSession, WarningsNameTheBytesWithThousandsSeparators) {
    EXPECT_EQ(cutShortWarning(102, 1234), "cut short: 102 of 1,234 bytes; parts are missing");
    EXPECT_EQ(cutShortWarning(999999, 1000000), "cut short: 999,999 of 1,000,000 bytes; parts are missing");
    // A need no module file could have comes from a damaged offset, not from the file's real size.
    EXPECT_EQ(cutShortWarning(1617, 0xFFFFFFFFFFull),
              "damaged: it points past the end of its 1,617 bytes; parts are missing");

    SongBuilder builder(1, 1);
    builder.addSample(400);
    builder.addPattern(4);
    builder.orders({0});
    builder.module().patterns[0].cellAt(0, 0)[kCellNote] = 49;
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(writeXm(*builder.build(), bytes), kOk);
    SongSession song;
    ASSERT_EQ(song.load(bytes), kOk);
    EXPECT_TRUE(song.facts(false).warnings.empty());
    bytes.resize(bytes.size() - 100);
    ASSERT_EQ(song.load(bytes), kOk);
    EXPECT_EQ(song.facts(false).warnings,
              std::vector<std::string>{cutShortWarning(bytes.size(), bytes.size() + 100)});
}

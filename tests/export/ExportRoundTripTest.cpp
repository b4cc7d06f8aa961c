// Exports that load again: MOD through the MOD loader, XM twice through the XM loader, and the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "export/ExportFixtures.h"
#include "export/ModWriter.h"
#include "loaders/StandardRegistry.h"
#include "player/PlaybackController.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::addInstrument;
using test::addPattern;
using test::addSample;
using test::setCell;
using test::startSong;

namespace fs = std::filesystem;

// A four-channel song shaped the way the MOD loader fills a Module.
void buildModSong(Module& m) {
    // A four-channel MOD-typed song with orders 1, 0, 1, so pattern 1 plays on both sides of
    // pattern 0.
    startSong(m, 4);
    m.type = TypeMOD;
    m.songFlags = ModInstrumentRules;
    std::snprintf(m.songTitle, sizeof m.songTitle, "%s", "round trip");
    m.orderCount = 3;
    m.orders[0] = 1;
    m.orders[1] = 0;
    m.orders[2] = 1;
    addPattern(m, 0, 64, 4, 1);
    addPattern(m, 1, 64, 4, 1);
    // Twenty-two effects cycle through the cells; the round trip compares cells byte for byte, so
    // each pair must come back unchanged through the MOD writer and loader.
    const std::pair<int, int> effects[] = {
        {Arpeggio, 0x37},
        {PortaUp, 5},
        {PortaDown, 7},
        {TonePorta, 0x10},
        {TonePorta, 0},
        {Vibrato, 0x45},
        {Vibrato, 0},
        {TonePortaVolSlide, 0x12},
        {VibratoVolSlide, 0x30},
        {Tremolo, 0x22},
        {SetPanning, 0x80},
        {SampleOffset, 4},
        {VolSlide, 0x21},
        {PositionJump, 1},
        {SetVolume, 255},
        {SetVolume, scaleVolume64(20)},
        {PatternBreak, 0x12},
        {0x36, 3},
        {0x3C, 2},
        {SetSpeedOrBpm, 6},
        {SetSpeedOrBpm, 125},
        {0, 0},
    };
    // Twelve notes including 96 and 0; a 0 note gets instrument 0, others cycle instruments 1 to
    // 3.
    const int notes[] = {13, 25, 37, 48, 49, 60, 61, 72, 73, 84, 96, 0};
    int k = 0;
    // Every third row from 0 to 63 gives 22 rows, 88 cells per pattern; k runs on across both
    // patterns, so the 12-long note and 22-long effect cycles fall on different channels each
    // time.
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 64; r += 3)
            for (int c = 0; c < 4; ++c, ++k) {
                int note = notes[k % 12];
                setCell(m, p, r, c, note, note ? 1 + k % 3 : 0, {effects[k % 22]});
            }
    SampleRecord& a = addSample(m, 0, 64);
    // Set through scaleVolume64 so the value lies on the 0..64 volume scale.
    a.volume = scaleVolume64(40);
    SampleRecord& b = addSample(m, 1, 1000, false, 5);
    // The loop runs from 200 for 800 frames, ending on the last frame.
    b.type = LOOP_FORWARD;
    b.loopStart = 200;
    b.loopLength = 800;
    SampleRecord& c = addSample(m, 2, 4096, false, 7);
    // 8280 Hz lies below the 8363 Hz of note 0, so the tuning is a nonzero note/finetune pair that
    // must load back as written.
    NoteAndFinetune tuned = frequencyToNote(8280);
    c.finetune = tuned.finetune;
    c.relativeNote = tuned.relativeNote;
    addInstrument(m, 0, 0, "alpha");
    addInstrument(m, 1, 1, "beta");
    addInstrument(m, 2, 2, "gamma");
}

TEST(ExportRoundTrip, ModThroughTheModLoader) {
    Module song;
    buildModSong(song);
    test::TempDir dir;
    std::string path = (dir.path() / "song.mod").string();
    ASSERT_EQ(exportMod(song, path), kOk);
    Module back;
    ASSERT_EQ(loadStandardModule(path, back), kOk);

    EXPECT_EQ(back.type, TypeMOD);
    EXPECT_STREQ(back.songTitle, "round trip");
    ASSERT_EQ(back.orderCount, 3);
    EXPECT_TRUE(std::equal(song.orders, song.orders + 3, back.orders));
    ASSERT_EQ(back.patternCount, 2);
    for (int p = 0; p < 2; ++p) EXPECT_EQ(back.patterns[p].cells, song.patterns[p].cells) << "pattern " << p;
    ASSERT_EQ(back.sampleCount, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(back.instruments[i].name, song.instruments[i].name);
        // The loader ties instrument i to sample i; key 48 is checked as one entry of the map.
        EXPECT_EQ(back.instruments[i].sampleMap[48], i);
        const SampleRecord& want = song.samples[i];
        const SampleRecord& got = back.samples[i];
        EXPECT_EQ(got.length, want.length) << i;
        EXPECT_EQ(got.loopStart, want.loopStart) << i;
        EXPECT_EQ(got.loopLength, want.loopLength) << i;
        EXPECT_EQ(got.loopKind(), want.loopKind()) << i;
        EXPECT_EQ(got.volume, want.volume) << i;
        EXPECT_EQ(got.finetune, want.finetune) << i;
        EXPECT_EQ(got.relativeNote, want.relativeNote) << i;
        ASSERT_NE(got.data, nullptr);
        // Only `length` frames are compared; the guard frames after them are not.
        EXPECT_TRUE(std::equal(static_cast<const std::int8_t*>(want.data),
                               static_cast<const std::int8_t*>(want.data) + want.length,
                               static_cast<const std::int8_t*>(got.data)))
            << "frames of sample " << i;
    }
}

// Exports `m` as XM, loads the file and exports that again; returns both files.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> twoXmPasses(const Module& m,
                                                                            const fs::path& dir) {
    // Both files go into `dir`, replacing earlier ones of the same name; failures are EXPECTs, so
    // the bytes are read even after an error.
    std::string first = (dir / "first.xm").string();
    std::string second = (dir / "second.xm").string();
    EXPECT_EQ(exportXm(m, first), kOk);
    Module reloaded;
    EXPECT_EQ(loadStandardModule(first, reloaded), kOk);
    EXPECT_EQ(exportXm(reloaded, second), kOk);
    return {test::readFileBytes(first), test::readFileBytes(second)};
}

TEST(ExportRoundTrip, XmSecondPassIsByteIdentical) {
    Module m;
    startSong(m, 3);
    m.flags = LinearFrequencies;
    m.orderCount = 2;
    m.orders[1] = 1;
    addPattern(m, 0, 64, 3, 2);
    addPattern(m, 1, 32, 3, 2);
    // Note 100 lies above 96, the note the checks below expect in the written file.
    setCell(m, 0, 0, 0, 100, 1, {{SetVolume, 128}, {Arpeggio, 0x47}});
    setCell(m, 0, 1, 0, 10, 0, {{TonePorta, 0}, {VolSlide, 4}});
    setCell(m, 0, 2, 1, 49, 2, {{0x3A, 3}, {PortaUpCombo, 0xE3}});
    setCell(m, 0, 3, 2, NoteKeyOff, 0, {{SetPanning, 0xC0}, {SetBpm, 20}});
    setCell(m, 1, 31, 2, 61, 2, {{Vibrato, 0x05}, {PatternBreak, 0}});
    Envelope envelope;
    envelope.pointCount = 20;
    // Twenty points with x stepping by 4 and y falling from 256 to 28, more than the 12 point
    // slots XmFile reads from a header.
    for (int j = 0; j < 20; ++j)
        envelope.points[j] = {static_cast<std::uint16_t>(j * 4), static_cast<std::uint16_t>(256 - j * 12)};
    envelope.flags = ENV_ENABLED | ENV_SUSTAIN;
    envelope.sustainPoint = 5;
    ASSERT_TRUE(appendEnvelope(m.volumeEnvelopes, envelope));
    // Envelope references count from 1, so volumeEnvelope = 1 names this first entry.
    m.volumeEnvelopeCount = 1;
    SampleRecord& wide = addSample(m, 0, 300, true);
    wide.volumeEnvelope = 1;
    wide.fadeout = 512;
    wide.vibratoDepth = 8;
    wide.vibratoRate = 3;
    // A ping-pong loop from frame 20 for 100 frames, added to the 16-bit type.
    wide.type |= LOOP_PINGPONG;
    wide.loopStart = 20;
    wide.loopLength = 100;
    addSample(m, 1, 50).relativeNote = -12;
    // Step -2 gives a falling ramp.
    addSample(m, 2, 70, false, -2);
    addInstrument(m, 0, 0, "wide");
    InstrumentRecord& split = addInstrument(m, 1, 1, "split");
    split.sampleCount = 2;
    // Keys 48..119 play sample 2; lower keys keep sample 1 from addInstrument.
    for (int n = 48; n < 120; ++n) split.sampleMap[n] = 2;

    test::TempDir dir;
    std::string path = (dir.path() / "song.xm").string();
    ASSERT_EQ(exportXm(m, path), kOk);
    Module loaded;
    ASSERT_EQ(loadStandardModule(path, loaded), kOk);
    // The two passes start from the reloaded song rather than from m, and their files must match
    // byte for byte.
    auto [first, second] = twoXmPasses(loaded, dir.path());
    EXPECT_EQ(first, second);
    test::XmFile x = test::XmFile::parse(first);
    // Note 100 comes out as 96 with the sample's relative note raised to 4, so 96 + 4 keeps the
    // pitch.
    EXPECT_EQ(x.cell(0, 0, 0).note, 96) << "the transposition survives the passes";
    EXPECT_EQ(x.instruments[0].samples[0].relativeNote, 4);
    // The length field counts bytes: 300 16-bit frames are 600.
    EXPECT_EQ(x.instruments[0].samples[0].length, 600u);
    ASSERT_EQ(x.instruments[1].samples.size(), 2u);
    // Keymap entries index the instrument's own samples: entry 47 plays its first sample, entry 48
    // onward its second.
    EXPECT_EQ(x.instruments[1].keymap[47], 0);
    EXPECT_EQ(x.instruments[1].keymap[48], 1);
}

// Seconds one pass of `song` lasts as the player sequences it; negative when it does not end within
// `limit` seconds.
double passSeconds(const Module& song, double limit = 3600.0) {
    // Plays at 44100 Hz with a one-block buffer and advances without mixing, so the length comes
    // from block counts alone.
    PlaybackController probe(44100);
    if (probe.setBufferBlocks(1) != kOk || probe.start(&song, false, 0, 0, -1, false, -1) != kOk) return -1.0;
    // 44100 / 176 is about 250.6 blocks a second; the default one-hour limit is about 902,045
    // blocks.
    constexpr double kBlocksPerSecond = 44100.0 / 176.0;
    probe.advanceBlocksWithoutMixing(static_cast<std::uint64_t>(limit * kBlocksPerSecond));
    const bool ended = probe.songEnded();
    const double seconds = static_cast<double>(probe.getBlockCount()) / kBlocksPerSecond;
    probe.stop();
    // A song still playing at the limit, or one that failed to start, gives -1.
    return ended ? seconds : -1.0;
}

// Seconds one pass of the song that `write` exports to `path` lasts once loaded again.
template <typename Writer>
double exportedPassSeconds(const Module& song, const std::string& path, Writer write,
                           std::vector<std::string>* changes = nullptr) {
    // Writers get a null third argument and the list collecting their reported changes; the result
    // is the length of the song loaded back from the file.
    EXPECT_EQ(write(song, path, nullptr, changes), kOk) << path;
    Module back;
    EXPECT_EQ(loadStandardModule(path, back), kOk) << path;
    return passSeconds(back);
}

// Speed commands above 31, which neither XM nor MOD can write, keep the song's length through pattern
// delays on the rows that play at them; a speed no delay gives exactly (127 is prime) is reported.
TEST(ExportRoundTrip, SlowSpeedsKeepTheSongLength) {
    struct Case {
        int speed, delay, defaultSpeed;
    };
    // Each speed above 31 is tried without and with a pattern delay on row 6; the last case also
    // starts at default speed 64.
    const Case cases[] = {{32, 0, 6}, {40, 0, 6}, {127, 0, 6}, {255, 0, 6}, {127, 1, 6}, {100, 1, 64}};
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " delay " + std::to_string(c.delay));
        Module m;
        startSong(m, 4);
        m.type = TypeS3M;
        m.defaultSpeed = static_cast<std::uint16_t>(c.defaultSpeed);
        m.orderCount = 3;
        m.orders[1] = 1;
        m.orders[2] = 0; // played again at the same speeds
        addPattern(m, 0, 64, 4, 1);
        addPattern(m, 1, 64, 4, 1);
        // Row 0 sets the speed explicitly, so the repeat of pattern 0 begins at the same speed
        // whatever pattern 1 left behind.
        setCell(m, 0, 0, 3, 0, 0, {{SetSpeed, c.defaultSpeed}});
        setCell(m, 0, 2, 0, 0, 0, {{SetSpeed, c.speed}});
        setCell(m, 0, 6, 1, 0, 0, {{PatternDelay, c.delay}});
        setCell(m, 0, 12, 2, 0, 0, {{SetSpeedOrBpm, 3}});
        // Pattern 1 turns to the slow speed on row 50, so its last 14 rows play at it too.
        setCell(m, 1, 50, 3, 0, 0, {{SetSpeed, c.speed}});
        const double original = passSeconds(m);
        ASSERT_GT(original, 0.0);
        std::vector<std::string> xmChanges;
        std::vector<std::string> modChanges;
        const double xm = exportedPassSeconds(m, (dir.path() / "slow.xm").string(), exportXm, &xmChanges);
        const double mod = exportedPassSeconds(m, (dir.path() / "slow.mod").string(), exportMod, &modChanges);
        // Each export must last within 1% of the original.
        EXPECT_NEAR(xm / original, 1.0, 0.01) << original << " s became " << xm << " s";
        EXPECT_NEAR(mod / original, 1.0, 0.01) << original << " s became " << mod << " s";
        const std::string inexact =
            "rows at speed 127 last 126 ticks (speeds stop at 31, and a pattern delay "
            "repeats a row whole)";
        // The inexact-speed message must appear in both lists for speed 127 and in neither for any
        // other speed.
        for (const auto* changes : {&xmChanges, &modChanges}) {
            const bool reported = std::find(changes->begin(), changes->end(), inexact) != changes->end();
            EXPECT_EQ(reported, c.speed == 127);
        }
    }
}

// Whether a MOD period can carry the note: 12 bits.
bool modCanHold(std::uint8_t note) {
    return note >= 1 && note <= 96 && modPeriodForNote(note) <= 0x0FFF;
}

// The reloaded export holds the written rows: the same notes (key off as the loader stores it) and
// instrument numbers that the cell conversion produced from the original. For XM songs the reloaded
// export, exported once more, must give the same file.
void expectXmExportReloads(const Module& song, const fs::path& dir, const std::string& name,
                           bool secondPass) {
    std::string path = (dir / "export.xm").string();
    ASSERT_EQ(exportXm(song, path), kOk) << name;
    Module back;
    ASSERT_EQ(loadStandardModule(path, back), kOk) << name;
    if (secondPass) {
        std::string again = (dir / "again.xm").string();
        ASSERT_EQ(exportXm(back, again), kOk) << name;
        EXPECT_TRUE(test::readFileBytes(path) == test::readFileBytes(again))
            << name << ": a second XM pass changed the file";
    }
    // Further songs of an S3M order list stay past the song length: the exported song is the first.
    EXPECT_EQ(back.orderCount, song.sectionEndOrder(0)) << name;
    // Expected counts come from the xmWritten helpers rather than the song's own fields.
    int channels = xmWrittenChannelCount(song);
    int patterns = xmWrittenPatternCount(song);
    ASSERT_EQ(back.patternCount, patterns) << name;
    XmCellConverter converter(song);
    // Notes are fitted to the XM range before rows are converted, so expected cells include any
    // transposition.
    converter.fitNotesToXmRange(patterns, xmWrittenInstrumentCount(song), channels);
    std::vector<XmCell> row(static_cast<std::size_t>(channels));
    for (int p = 0; p < patterns; ++p) {
        const PatternRecord& pattern = song.patterns[p];
        // Rows are expected clamped to 1..256: a 0-row pattern loads with 1 row.
        int rows = std::clamp<int>(pattern.rows, 1, 256);
        ASSERT_EQ(back.patterns[p].rows, rows) << name << " pattern " << p;
        for (int r = 0; r < rows; ++r) {
            converter.convertRow(pattern, r, row.data(), channels);
            for (int c = 0; c < channels; ++c) {
                // Rows the written data leaves empty load without cells.
                const std::uint8_t* got = back.patterns[p].cellAt(r, c);
                const std::uint8_t empty[2] = {0, 0};
                if (got == nullptr) got = empty;
                // XM note 97 is key off, which the loader stores as NoteKeyOff.
                std::uint8_t note = row[c].note == 97 ? NoteKeyOff : row[c].note;
                // ASSERT stops this helper at the first mismatch; the caller goes on to the next
                // song.
                ASSERT_EQ(got[0], note) << name << " pattern " << p << " row " << r << " channel " << c;
                ASSERT_EQ(got[1], row[c].instrument)
                    << name << " pattern " << p << " row " << r << " channel " << c;
            }
        }
    }
}

// The MOD keeps every note and instrument it can hold. Patterns of more than 64 rows come back as several
// MOD patterns in a row (numbered in the song's pattern order), unless the song has too many orders for
// that; channels may gain two for tempo and breaks.
void expectModExportReloads(const Module& song, const fs::path& dir, const std::string& name) {
    std::string path = (dir / "export.mod").string();
    ASSERT_EQ(exportMod(song, path), kOk) << name;
    Module back;
    ASSERT_EQ(loadStandardModule(path, back), kOk) << name;
    int entries = 0;
    int lastPattern = 0;
    // Counts order entries up to the song's end or 128: 255 ends the list, 254 entries are
    // skipped, and lastPattern is the highest pattern named.
    for (int o = 0; o < std::min<int>(song.sectionEndOrder(0), 128) && song.orders[o] != 255; ++o) {
        if (song.orders[o] == 254) continue;
        ++entries;
        lastPattern = std::max<int>(lastPattern, song.orders[o]);
    }
    // At least as many orders as entries, since split patterns may add more.
    EXPECT_GE(back.orderCount, entries) << name;
    // Channel counts round up to even: 3 becomes 4, 5 becomes 6.
    int channels = (song.channelCount + 1) & ~1;
    ASSERT_TRUE(back.channelCount == channels || back.channelCount == channels + 2) << back.channelCount;
    const PatternRecord empty;
    // Patterns named in the orders but past patternCount are compared as an empty PatternRecord.
    auto source = [&](int p) -> const PatternRecord& {
        return p < song.patternCount ? song.patterns[p] : empty;
    };
    int split = 0;
    // Each pattern counts as ceil(rows / 64) MOD patterns, at least 1: 100 rows give 2, 0 rows
    // give 1.
    for (int p = 0; p <= lastPattern; ++p) split += std::max(1, (source(p).rows + 63) / 64);
    // The split layout is assumed only when the loaded pattern count equals that total; otherwise
    // each source pattern maps to one MOD pattern.
    const bool splits = back.patternCount == split;
    XmCellConverter converter(song);
    std::vector<XmCell> row(static_cast<std::size_t>(back.channelCount));
    int first = 0;
    for (int p = 0; p <= lastPattern && first < back.patternCount; ++p) {
        const PatternRecord& pattern = source(p);
        const int parts = splits ? std::max(1, (pattern.rows + 63) / 64) : 1;
        // Rows cover whole 64-row MOD patterns; row r is found in MOD pattern first + r / 64 at
        // row r % 64, so row 70 of a split pattern is row 6 of its second part.
        for (int r = 0; r < 64 * parts; ++r) {
            // The converter is not fitted to a note range here and converts for the loaded channel
            // count, which may exceed the song's.
            converter.convertRow(pattern, r, row.data(), back.channelCount);
            for (int c = 0; c < back.channelCount; ++c) {
                const std::uint8_t* got = back.patterns[first + r / 64].cellAt(r % 64, c);
                ASSERT_NE(got, nullptr);
                std::uint8_t note = row[c].note;
                // Notes MOD cannot hold are not compared; key off (97) must load as an empty note.
                if (note == 0 || note == 97 || modCanHold(note)) {
                    ASSERT_EQ(got[0], note == 97 ? 0 : note)
                        << name << " pattern " << p << " row " << r << " channel " << c;
                }
                // Instrument numbers above 31 must come back as 0.
                ASSERT_EQ(got[1], row[c].instrument <= 31 ? row[c].instrument : 0)
                    << name << " pattern " << p << " row " << r << " channel " << c;
            }
        }
        first += parts;
    }
}

TEST(ExportRoundTrip, CorpusSongsExportAndLoadAgain) {
    fs::path root = test::corpusDir();
    // Each subdirectory of real names a format.
    if (root.empty() || !fs::is_directory(root / "real")) GTEST_SKIP() << "no module corpus";
    test::TempDir dir;
    int exported = 0;
    for (const auto& entry : fs::directory_iterator(root / "real")) {
        std::string format = entry.path().filename().string();
        for (const fs::path& file : test::corpusFiles("real", format)) {
            Module song;
            if (loadStandardModule(file.string(), song) != kOk) continue;
            std::string name = format + "/" + file.filename().string();
            SCOPED_TRACE(name);
            // The second XM pass is required only of songs that were XM to begin with.
            expectXmExportReloads(song, dir.path(), name, song.type == TypeXM);
            int channels = (song.channelCount + 1) & ~1;
            // MOD export is checked only for 2 to 32 channels after rounding up to even.
            if (channels >= 2 && channels <= 32) expectModExportReloads(song, dir.path(), name);
            ++exported;
        }
    }
    // RecordProperty puts the count into the test report.
    RecordProperty("songsExported", exported);
    if (exported == 0) GTEST_SKIP() << "no corpus song loads yet";
}

// Tracker songs play as long after an XM export as before (within 2%); songs that do not end within
// half an hour are passed over.
TEST(ExportRoundTrip, CorpusTrackerSongsKeepTheirLengthInXm) {
    test::TempDir dir;
    int measured = 0;
    for (const char* format : {"mod", "s3m", "xm"}) {
        for (const fs::path& file : test::corpusFiles("real", format)) {
            Module song;
            if (loadStandardModule(file.string(), song) != kOk) continue;
            SCOPED_TRACE(std::string(format) + "/" + file.filename().string());
            // A half-hour limit; songs that do not end within it give -1 and are passed over.
            const double original = passSeconds(song, 1800.0);
            if (original <= 0.0) continue;
            // Every song writes to the same length.xm, replaced each time.
            const double xm = exportedPassSeconds(song, (dir.path() / "length.xm").string(), exportXm);
            EXPECT_NEAR(xm / original, 1.0, 0.02) << original << " s became " << xm << " s";
            ++measured;
        }
    }
    if (measured == 0) GTEST_SKIP() << "no module corpus";
}

// Damaged files that still load give songs with odd counts and references; both writers must cope.
TEST(ExportRoundTrip, DamagedCorpusSongsThatLoadStillExport) {
    fs::path root = test::corpusDir();
    if (root.empty() || !fs::is_directory(root / "broken")) GTEST_SKIP() << "no module corpus";
    test::TempDir dir;
    for (const auto& entry : fs::directory_iterator(root / "broken")) {
        std::string format = entry.path().filename().string();
        for (const fs::path& file : test::corpusFiles("broken", format)) {
            Module song;
            if (loadStandardModule(file.string(), song) != kOk) continue;
            SCOPED_TRACE(format + "/" + file.filename().string());
            int xm = exportXm(song, (dir.path() / "damaged.xm").string());
            // Only result codes are checked: XM may return kOk or kErrMemory, MOD kOk or
            // kErrNotFormat, and any other code fails.
            EXPECT_TRUE(xm == kOk || xm == kErrMemory);
            int mod = exportMod(song, (dir.path() / "damaged.mod").string());
            EXPECT_TRUE(mod == kOk || mod == kErrNotFormat);
        }
    }
}

} // namespace
} // namespace tarnwick

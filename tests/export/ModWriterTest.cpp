// MOD export: layout, tags, periods, word lengths, 64-row patterns, sample headers and data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "export/ExportFixtures.h"
#include "export/FormatIdentity.h"
#include "export/ModWriter.h"
#include "loaders/StandardRegistry.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::addInstrument;
using test::addPattern;
using test::addSample;
using test::setCell;
using test::startSong;

// A written MOD file, read by offset.
struct ModFile {
    // The whole exported file. Every accessor reads through at(), so an offset past the end throws
    // and fails the test instead of reading stray memory.
    std::vector<std::uint8_t> b;
    // Channels per row as the file stores them, which can be more than the song has. A 3-channel
    // song is read back with 4. Cell and data offsets come out wrong if this disagrees with the
    // tag the writer chose.
    int channels = 0;

    std::uint16_t wordAt(std::size_t at) const { return getU16BE(&b.at(at)); }
    // Sample headers follow the 20-byte title at 30 bytes each, so header 0 is at 20 and header 30
    // at 920. The byte right after the 31st header, at 950, is the song length.
    std::size_t header(int i) const { return 20 + 30 * static_cast<std::size_t>(i); }
    // The length sits at offset 22, after the 22-byte name, and is counted in two-byte words.
    std::uint16_t sampleWords(int i) const { return wordAt(header(i) + 22); }
    std::uint8_t finetune(int i) const { return b.at(header(i) + 24); }
    std::uint8_t volume(int i) const { return b.at(header(i) + 25); }
    std::uint16_t loopStart(int i) const { return wordAt(header(i) + 26); }
    std::uint16_t loopLength(int i) const { return wordAt(header(i) + 28); }
    std::string tag() const { return std::string(b.begin() + 1080, b.begin() + 1084); }
    // One more than the highest entry among all 128 order bytes at 952..1079, including entries
    // past the song length. Orders 0, 2, 0 followed by zero fill give 3 patterns.
    int patternCount() const { return 1 + *std::max_element(b.begin() + 952, b.begin() + 1080); }
    const std::uint8_t* cell(int p, int row, int channel) const {
        // Patterns start after the 1084-byte header, and each takes 64 rows of channels times 4
        // bytes. With 4 channels, pattern 1 begins at 1084 + 1024 = 2108.
        return &b.at(1084 + ((static_cast<std::size_t>(p) * 64 + row) * channels + channel) * 4);
    }
    std::uint16_t period(int p, int row, int channel) const {
        const std::uint8_t* c = cell(p, row, channel);
        // A 12-bit period: the low nibble of byte 0 sits above byte 1. So 428 (0x1AC) is stored as
        // 0x01 then 0xAC.
        return static_cast<std::uint16_t>((c[0] & 0x0F) * 256 + c[1]);
    }
    int instrument(int p, int row, int channel) const {
        const std::uint8_t* c = cell(p, row, channel);
        // The instrument's high nibble stays in place in byte 0's top bits, and its low nibble
        // comes from byte 2's top bits. Instrument 17 is 0x10 from byte 0 plus 1 from byte 2.
        return (c[0] & 0xF0) + (c[2] >> 4);
    }
    std::pair<int, int> effect(int p, int row, int channel) const {
        const std::uint8_t* c = cell(p, row, channel);
        // The effect code is byte 2's low nibble and the operand is byte 3.
        return {c[2] & 0x0F, c[3]};
    }
    std::size_t dataStart() const {
        // Sample data start right after the last pattern, so this offset is right only if both
        // patternCount and channels are right.
        return 1084 + static_cast<std::size_t>(patternCount()) * 64 * channels * 4;
    }
};

class ModWriterTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name = "out.mod") { return (dir_.path() / name).string(); }
    // Uses EXPECT rather than ASSERT, so a failed export still reads whatever file is there and
    // the checks that follow show what went wrong.
    ModFile exportAndRead(const Module& m, int channels) {
        EXPECT_EQ(exportMod(m, path()), kOk);
        return ModFile{test::readFileBytes(path()), channels};
    }

    test::TempDir dir_;
};

// Frames become two-byte words, rounded up: 1001 frames give 501. The result is capped at 0xFFFF,
// so 0x1FFFF frames, which would need 0x10000 words, are clamped, as is every larger count.
TEST(ModWriterUnits, WordLengths) {
    const std::pair<std::uint32_t, std::uint16_t> cases[] = {
        {0, 0},
        {1, 1},
        {2, 1},
        {1001, 501},
        {0x1FFFC, 0xFFFE},
        {0x1FFFE, 0xFFFF},
        {0x1FFFF, 0xFFFF},
        {200000, 0xFFFF},
        {0xFFFFFFFFu, 0xFFFF},
    };
    for (auto [frames, words] : cases) EXPECT_EQ(modWordLength(frames), words) << frames;
}

// Note 49 gives 428. Every 12 notes down doubles the period (37 gives 856, 25 gives 1712) and
// every 12 up halves it. Note 0 and notes past 96 give 0, meaning no note.
TEST(ModWriterUnits, PeriodsForNotes) {
    const std::pair<int, int> cases[] = {{0, 0},     {37, 856}, {49, 428}, {61, 214}, {72, 113}, {73, 107},
                                         {25, 1712}, {36, 907}, {96, 28},  {97, 0},   {120, 0}};
    for (auto [note, period] : cases)
        EXPECT_EQ(modPeriodForNote(static_cast<std::uint8_t>(note)), period) << note;
}

TEST_F(ModWriterTest, WritesLayoutTagOrdersAndCells) {
    Module m;
    startSong(m, 3);
    std::snprintf(m.songTitle, sizeof m.songTitle, "%s", "exported song title long");
    // Only the first orderCount entries are read, so the 255 and 1 after index 3 are never
    // considered. The 254 inside that range is left out, which leaves three written entries.
    const std::uint8_t orders[] = {0, 254, 2, 0, 255, 1};
    std::copy(std::begin(orders), std::end(orders), m.orders);
    m.orderCount = 4;
    addPattern(m, 0, 64, 3, 2);
    setCell(m, 0, 0, 0, 49, 1, {{0x0C, 128}, {0x19, 0x30}}); // panning slide dropped, volume kept
    setCell(m, 0, 1, 1, 37, 40, {{0x0C, 128}});              // instrument above 31
    setCell(m, 0, 2, 2, 72, 2, {{0, 0}, {0x0F, 6}});
    setCell(m, 0, 3, 0, NoteKeyOff, 0);
    addPattern(m, 1, 64, 3, 2);
    addPattern(m, 2, 64, 3, 2);
    setCell(m, 2, 63, 2, 61, 3, {{0, 0}, {0x36, 2}});
    addSample(m, 0, 16);
    for (int i = 0; i < 3; ++i) addInstrument(m, i, 0);

    // The 3-channel song is read back as 4 channels. The checks below expect the M.K. tag and an
    // all-zero fourth channel.
    ModFile f = exportAndRead(m, 4);
    // The 24-character title is cut to the 20 bytes the header holds.
    EXPECT_EQ(std::string(f.b.begin(), f.b.begin() + 20), "exported song title ");
    EXPECT_EQ(f.tag(), "M.K.");
    EXPECT_EQ(f.b[950], 3) << "song length counts the written entries";
    EXPECT_EQ(f.b[951], 127);
    // The written entries are 0, 2, 0, then zero fill. Pattern 1 is still written because
    // patternCount runs up to the highest entry.
    EXPECT_EQ(std::vector<int>(f.b.begin() + 952, f.b.begin() + 956), (std::vector<int>{0, 2, 0, 0}));
    EXPECT_EQ(f.patternCount(), 3);

    EXPECT_EQ(f.period(0, 0, 0), 428);
    EXPECT_EQ(f.instrument(0, 0, 0), 1);
    // Volume 128 is written as 0x20. The panning slide in the second slot has no MOD form and
    // vanishes.
    EXPECT_EQ(f.effect(0, 0, 0), std::make_pair(0x0C, 0x20));
    EXPECT_EQ(f.period(0, 1, 1), 856);
    // Instrument 40 does not fit in MOD's 31 and is written as 0.
    EXPECT_EQ(f.instrument(0, 1, 1), 0);
    EXPECT_EQ(f.effect(0, 1, 1), std::make_pair(0x0C, 32));
    EXPECT_EQ(f.period(0, 2, 2), 113);
    EXPECT_EQ(f.instrument(0, 2, 2), 2);
    // The effect comes from the second slot because the first one is empty.
    EXPECT_EQ(f.effect(0, 2, 2), std::make_pair(0x0F, 6));
    EXPECT_EQ(f.period(0, 3, 0), 0) << "key off is not a note";
    EXPECT_EQ(f.period(2, 63, 2), 214);
    // Source effect 0x36 with operand 2 becomes extended effect 0x0E with operand 0x62.
    EXPECT_EQ(f.effect(2, 63, 2), std::make_pair(0x0E, 0x62));
    // Channel 3 exists only in the file, so every byte of it in all three patterns must be zero.
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 64; ++r)
            for (int k = 0; k < 4; ++k) ASSERT_EQ(f.cell(p, r, 3)[k], 0) << "the added channel stays empty";
}

// Pattern 0's 128 rows become MOD patterns 0 and 1, and pattern 1 becomes MOD pattern 2. Orders 0,
// 1, 0 are therefore written as 0, 1, 2, 0, 1.
TEST_F(ModWriterTest, LongPatternsAreSplitAndShortOnesEndWithABreak) {
    Module m;
    startSong(m, 2);
    m.orderCount = 3;
    m.orders[1] = 1;
    m.orders[2] = 0;
    addPattern(m, 0, 128, 2, 1);
    setCell(m, 0, 63, 0, 49, 1);
    setCell(m, 0, 64, 0, 50, 1);
    setCell(m, 0, 127, 1, 51, 1);
    addPattern(m, 1, 32, 2, 1);
    setCell(m, 1, 31, 1, 49, 1);
    setCell(m, 1, 5, 0, 0, 0, {{0x0B, 2}}); // a jump to the third order
    addSample(m, 0, 16);
    addInstrument(m, 0, 0);

    ModFile f = exportAndRead(m, 2);
    EXPECT_EQ(f.tag(), "2CHN");
    EXPECT_EQ(f.b[950], 5) << "pattern 0 plays as two MOD patterns each time";
    // The sixth byte stays 0, which shows the written list stops at five entries.
    EXPECT_EQ(std::vector<int>(f.b.begin() + 952, f.b.begin() + 958), (std::vector<int>{0, 1, 2, 0, 1, 0}));
    EXPECT_EQ(f.period(0, 63, 0), 428);
    EXPECT_EQ(f.period(1, 0, 0), 404) << "row 64 opens the second half";
    EXPECT_EQ(f.period(1, 63, 1), 381);
    EXPECT_EQ(f.period(2, 31, 1), 428);
    EXPECT_EQ(f.effect(2, 31, 0), std::make_pair(0x0D, 0)) << "the 32-row pattern ends on its last row";
    // Source order 2 is written as order 3, because the split pattern 0 takes two entries before
    // it.
    EXPECT_EQ(f.effect(2, 5, 0), std::make_pair(0x0B, 3))
        << "the jump lands on the split pattern's first half";
    // Rows 32 to 63 of the 32-row pattern are padded with empty cells.
    for (int r = 32; r < 64; ++r) EXPECT_EQ(f.period(2, r, 1), 0);
    // One 16-byte sample, then 2 bytes for each of the 30 empty sample headers, and nothing after
    // that.
    EXPECT_EQ(f.b.size(), f.dataStart() + 16 + 30 * 2);
}

// A song of 256 patterns names patterns 254 and 255 in its orders; a list that plays nothing writes nothing.
TEST_F(ModWriterTest, PatternsNumbered254And255AreOrdersNotMarkers) {
    // With patterns up to 255 present, 254 and 255 are real pattern numbers. All three entries are
    // written, and the file holds 256 patterns, the last one reached through period(255, ...).
    Module m;
    startSong(m, 4);
    const std::uint8_t orders[] = {255, 0, 254};
    std::copy(std::begin(orders), std::end(orders), m.orders);
    m.orderCount = 3;
    addPattern(m, 0, 64, 4, 1);
    addPattern(m, 254, 64, 4, 1);
    addPattern(m, 255, 64, 4, 1);
    setCell(m, 255, 0, 0, 49, 1);
    addSample(m, 0, 16);
    addInstrument(m, 0, 0);
    ModFile f = exportAndRead(m, 4);
    EXPECT_EQ(f.b[950], 3);
    EXPECT_EQ(std::vector<int>(f.b.begin() + 952, f.b.begin() + 955), (std::vector<int>{255, 0, 254}));
    EXPECT_EQ(f.period(255, 0, 0), 428);
    Module back;
    // Reloading keeps 255 as the first order instead of taking it for a marker.
    ASSERT_EQ(loadStandardModule(path(), back), kOk);
    EXPECT_EQ(back.orderCount, 3);
    EXPECT_EQ(back.orders[0], 255);

    // With only one pattern, 254 and 255 act as markers. The list then plays nothing, and the
    // export fails before any file is created.
    Module silent;
    startSong(silent, 4);
    addPattern(silent, 0, 64, 4, 1);
    silent.orders[0] = 254;
    silent.orders[1] = 255;
    silent.orderCount = 2;
    const std::string target = path("silent.mod");
    std::string error;
    EXPECT_EQ(exportMod(silent, target, &error), kErrNotFormat);
    EXPECT_EQ(error, "the song has no orders to play");
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Counts of 0 and above 32 are refused before anything is written. An existing target keeps its
// bytes, and a new target never appears.
TEST_F(ModWriterTest, ChannelCountsOutsideTwoToThirtyTwoWriteNothing) {
    for (int channels : {0, 33, 40}) {
        Module m;
        startSong(m, channels);
        std::string target = path("existing.mod");
        // Four bytes that must survive the refused export unchanged.
        std::ofstream(target) << "keep";
        std::string error;
        EXPECT_EQ(exportMod(m, target, &error), kErrNotFormat) << channels;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(test::readFileBytes(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
        // Only existing.mod is in the folder, so no temporary or partial file was left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
            << "no partial file";
        EXPECT_EQ(exportMod(m, path("new.mod")), kErrNotFormat);
        EXPECT_FALSE(std::filesystem::exists(path("new.mod")));
    }
    Module one;
    startSong(one, 1);
    // Odd counts round up: 1 channel is written as 2CHN, 3 channels as M.K. (four) above, and 31
    // as 32CH.
    EXPECT_EQ(exportAndRead(one, 2).tag(), "2CHN");
    Module many;
    startSong(many, 31);
    EXPECT_EQ(exportAndRead(many, 32).tag(), "32CH");
}

// Each title spells another format's signature at the start of the file. The title is left out so
// the file still loads as MOD, while the instrument name is kept.
TEST_F(ModWriterTest, TitlesThatSpellAnotherFormatStillReadBackAsMod) {
    for (const char* title : {"Extreme Ways", "CBA\xF9 song", "AMShdr\x1A"}) {
        SCOPED_TRACE(title);
        Module m;
        startSong(m, 4);
        std::snprintf(m.songTitle, sizeof m.songTitle, "%s", title);
        addPattern(m, 0, 64, 4, 1);
        addSample(m, 0, 16);
        addInstrument(m, 0, 0, "kept name");
        ASSERT_EQ(exportMod(m, path()), kOk);
        Module back;
        ASSERT_EQ(loadStandardModule(path(), back), kOk);
        EXPECT_EQ(back.type, TypeMOD);
        EXPECT_STREQ(back.songTitle, "") << "only the title is left out";
        EXPECT_STREQ(back.instruments[0].name, "kept name");
    }
    // A title that matches no signature is written as given.
    Module plain;
    startSong(plain, 4);
    std::snprintf(plain.songTitle, sizeof plain.songTitle, "%s", "Plain title");
    ASSERT_EQ(exportMod(plain, path()), kOk);
    Module back;
    ASSERT_EQ(loadStandardModule(path(), back), kOk);
    EXPECT_STREQ(back.songTitle, "Plain title") << "a title no other format claims stays";
}

// keepFormatIdentity takes the written bytes, the type they must load as, and the text fields it
// may blank, each given as offset and length.
TEST(ModWriterUnits, FormatIdentityBlanksFreeTextInOrder) {
    // A MOD file's first 1084 bytes: a title, 31 sample headers, orders and the tag.
    std::vector<std::uint8_t> bytes(1084, 0);
    std::memcpy(bytes.data() + 1080, "M.K.", 4);
    // The title at 0 (20 bytes) and the first sample name at 20 (22 bytes).
    const TextField fields[] = {{0, 20}, {20, 22}};
    std::memcpy(bytes.data(), "CBA\xF9", 4);
    std::memcpy(bytes.data() + 20, "name", 4);
    // Only the title spells the other signature, so only the title is cleared and the call reports
    // success.
    EXPECT_TRUE(keepFormatIdentity(bytes, TypeMOD, fields));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[20], 'n') << "only the field that spells the signature is blanked";
    std::memcpy(bytes.data(), "CBA\xF9", 4);
    // Listing the name first still leaves the name intact, and the call still succeeds.
    const TextField nameFirst[] = {{20, 22}, {0, 20}};
    EXPECT_TRUE(keepFormatIdentity(bytes, TypeMOD, nameFirst));
    EXPECT_EQ(bytes[20], 'n');
    std::memcpy(bytes.data(), "CBA\xF9", 4);
    // The title is not among the fields, so nothing listed can remove its signature, and the call
    // returns false.
    const TextField nameOnly[] = {{20, 22}};
    EXPECT_FALSE(keepFormatIdentity(bytes, TypeMOD, nameOnly));
}

// Headers follow instrument order, and each is built from that instrument's first mapped sample.
// So header 0 describes sample 1 and header 1 describes sample 0.
TEST_F(ModWriterTest, SampleHeadersDescribeEachInstrumentsFirstSample) {
    Module m;
    startSong(m, 4);
    addPattern(m, 0, 64, 4, 1);
    SampleRecord& looped = addSample(m, 0, 1001, false, 1);
    looped.type = LOOP_FORWARD;
    looped.loopStart = 101;
    looped.loopLength = 500;
    looped.volume = 128;
    // Takes finetune and relative note from frequency 8280. The MOD header carries this as
    // finetune 15.
    NoteAndFinetune tuned = frequencyToNote(8280);
    looped.finetune = tuned.finetune;
    looped.relativeNote = tuned.relativeNote;
    // A frame past the 1001 real ones. The odd count rounds up to 501 words, or 1002 bytes, and
    // the extra byte is taken from this frame rather than written as zero.
    static_cast<std::int8_t*>(looped.data)[1001] = 99; // the guard frame
    addSample(m, 1, 20, false, 2);
    // A 16-bit sample of 6 frames. It is written one byte per frame, which makes 3 words.
    addSample(m, 2, 6, true);
    SampleRecord& huge = addSample(m, 3, 200000);
    huge.data = nullptr; // a length without data is written as silence
    huge.dataBytes = 0;
    addInstrument(m, 0, 1, "first");
    addInstrument(m, 1, 0);
    addInstrument(m, 2, 2);
    InstrumentRecord& late = addInstrument(m, 3, 3);
    // Map entry 0 is cleared, yet header 3 still describes sample 3.
    late.sampleMap[0] = -1;
    addInstrument(m, 4, -1, "empty");
    InstrumentRecord& bad = addInstrument(m, 5, 0);
    bad.sampleMap[0] = 900; // the first mapped entry is not a sample of the song

    ModFile f = exportAndRead(m, 4);
    EXPECT_EQ(std::string(f.b.begin() + 20, f.b.begin() + 25), "first");
    // Sample 1's 20 frames make 10 words.
    EXPECT_EQ(f.sampleWords(0), 10);
    EXPECT_EQ(f.loopStart(0), 1);
    EXPECT_EQ(f.loopLength(0), 1);
    EXPECT_EQ(f.volume(0), 64);
    // Sample 0 gives 501 words. Loop start 101 becomes 51 words, loop length 500 becomes 250, and
    // volume 128 becomes 32.
    EXPECT_EQ(f.sampleWords(1), 501);
    EXPECT_EQ(f.loopStart(1), 51);
    EXPECT_EQ(f.loopLength(1), 250);
    EXPECT_EQ(f.volume(1), 32);
    EXPECT_EQ(f.finetune(1), 15);
    EXPECT_EQ(f.finetune(0), 0);
    EXPECT_EQ(f.sampleWords(2), 3);
    // 200000 frames clamp to 0xFFFF words.
    EXPECT_EQ(f.sampleWords(3), 0xFFFF);
    // Instrument 4 has no sample, instrument 5 maps to no sample of the song, and header 30 has no
    // instrument. All three get the same empty header.
    for (int i : {4, 5, 30}) {
        EXPECT_EQ(f.sampleWords(i), 1) << i;
        EXPECT_EQ(f.volume(i), 0) << i;
        EXPECT_EQ(f.loopStart(i), 1) << i;
        EXPECT_EQ(f.loopLength(i), 1) << i;
    }

    // Data follow the headers: instrument 0's sample 1 first, then sample 0 with its guard frame.
    std::size_t at = f.dataStart();
    for (int k = 0; k < 20; ++k) ASSERT_EQ(static_cast<std::int8_t>(f.b[at + k]), 2 * k);
    at += 20;
    for (int k = 0; k < 1001; ++k)
        ASSERT_EQ(static_cast<std::int8_t>(f.b[at + k]), static_cast<std::int8_t>(k));
    EXPECT_EQ(f.b[at + 1001], 99);
    // Steps past the 1001 frames and the guard byte.
    at += 1002;
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(f.b[at + k], static_cast<std::uint16_t>(k * 3 * 97) >> 8)
            << "16-bit frames give their high byte";
    at += 6;
    // The clamped silent sample fills exactly 0xFFFF words, which is 131070 zero bytes.
    EXPECT_TRUE(std::all_of(f.b.begin() + static_cast<long>(at), f.b.begin() + static_cast<long>(at) + 131070,
                            [](std::uint8_t v) { return v == 0; }));
    at += 131070;
    // Headers 4 to 30, which are 27 of them.
    EXPECT_EQ(f.b.size(), at + 27 * 2) << "two bytes for each empty header";
}

} // namespace
} // namespace tarnwick

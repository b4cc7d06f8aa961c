// Multitracker loader: header fields, shared tracks expanded into patterns, effects, samples and comment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/LoaderToolkit.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "core/SongRules.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Mirrors one 37-byte MTM sample header as bytes() writes it: a 22-byte name, three little-endian
// 32-bit fields, finetune, volume and a zero byte. loopEnd is an end offset in bytes, not a
// length, so a loop of 10..60 loads as start 10, length 50.
struct MtmSample {
    std::string name = "sample";
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint8_t finetune = 0;
    std::uint8_t volume = 64;
};

using Track = std::vector<std::uint8_t>; // rows x 3 bytes

// An MTM file; tracks are numbered from 1 in `tracks`, and each pattern lists its 32 track numbers.
struct MtmSong {
    std::string title = "Mtm song";
    std::uint8_t rows = 4;
    std::uint8_t channels = 2;
    // Index of the last order entry, so the loaded order count is lastOrder + 1. A value of 200
    // still yields 128, because the file stores only 128 order bytes.
    std::uint8_t lastOrder = 0;
    std::vector<std::uint8_t> orders{0};
    std::vector<Track> tracks;
    // One 32-slot track table per pattern. Its size minus one goes into the header as the last
    // pattern index, so the default single empty table gives one pattern whose slots are all 0,
    // meaning no track.
    std::vector<std::vector<std::uint16_t>> sequence{{}};
    std::vector<MtmSample> samples;
    std::string comment;

    // A track holds one 3-byte entry per row, so tracks built before a change of rows no longer
    // match the song.
    Track emptyTrack() const { return Track(std::size_t{rows} * 3, 0); }
    // Packs an entry the way the tests read it back: note = b0 >> 2, instrument = (b0 & 3) << 4 |
    // b1 >> 4, effect = b1 & 0x0F, operand = b2. For 0x5C 0x1A 0x03 that is note 23, instrument 1,
    // effect 0xA, operand 3. The row must be below rows; nothing checks it.
    static void entry(Track& t, int row, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
        t[row * 3] = b0;
        t[row * 3 + 1] = b1;
        t[row * 3 + 2] = b2;
    }

    // Writes the parts in file order: a 66-byte header, the sample headers, 128 order bytes, every
    // track, 32 little-endian track numbers per pattern, the comment, then each sample's data as
    // unsigned bytes 0, 1, 2 and so on, wrapping at 256. The truncation sizes used by the tests
    // below depend on this order.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        // Byte 3 is the version, 0x10. The track count follows at offset 24, after the 20-byte
        // title.
        b.text("MTM", 3).u8(0x10).text(title, 20).u16le(static_cast<unsigned>(tracks.size()));
        b.u8(static_cast<unsigned>(sequence.size() - 1)).u8(lastOrder);
        b.u16le(static_cast<unsigned>(comment.size())).u8(static_cast<unsigned>(samples.size()));
        // A zero byte, then rows at offset 32 and channels at offset 33; the fill brings the
        // header to the 66 bytes the tests count on.
        b.u8(0).u8(rows).u8(channels).fill(32, 7);
        for (const MtmSample& s : samples)
            b.text(s.name, 22)
                .u32le(s.length)
                .u32le(s.loopStart)
                .u32le(s.loopEnd)
                .u8(s.finetune)
                .u8(s.volume)
                .u8(0);
        // The order table is always 128 bytes, padded with pattern 0.
        for (std::size_t i = 0; i < 128; ++i) b.u8(i < orders.size() ? orders[i] : 0);
        for (const Track& t : tracks) b.data.insert(b.data.end(), t.begin(), t.end());
        // Patterns shorter than 32 slots are padded with track 0, which leaves that channel empty.
        for (const auto& pattern : sequence)
            for (std::size_t c = 0; c < 32; ++c) b.u16le(c < pattern.size() ? pattern[c] : 0);
        b.data.insert(b.data.end(), comment.begin(), comment.end());
        for (const MtmSample& s : samples)
            for (std::uint32_t i = 0; i < s.length; ++i) b.u8(i & 0xFF);
        return b.data;
    }
};

// Two channels, one track used twice, a looped and an unlooped sample, and a comment.
MtmSong smallSong() {
    MtmSong song;
    Track melody = song.emptyTrack();
    MtmSong::entry(melody, 0, 0x5C, 0x1A, 0x03); // note 23, instrument 1, volume slide 3
    MtmSong::entry(melody, 2, 0x60, 0x2C, 0x20); // note 24, instrument 2, set volume 32
    song.tracks = {melody};
    // Pattern 0 names track 1 on both channels, so the same track data are expanded twice.
    song.sequence = {{1, 1}};
    // The first sample is 100 bytes with a loop from 10 to 60 and finetune 15. The second is 40
    // bytes, unlooped, at volume 32.
    song.samples = {{"first", 100, 10, 60, 15, 64}, {"second", 40, 0, 0, 0, 32}};
    song.comment = "A comment";
    return song;
}

std::vector<std::uint8_t> minimalMtm() {
    return smallSong().bytes();
}

std::vector<test::SignatureCase> mtmSignatures() {
    std::vector<std::uint8_t> other = minimalMtm();
    // Offset 3 is the version byte after "MTM"; 0x11 must not be recognised.
    other[3] = 0x11;
    return {{"version 0x10", minimalMtm(), "MTM"}, {"version 0x11", other, ""}};
}

// The offset list names header fields of the minimal file: track count (24), last pattern (26),
// last order (27), comment length (28), sample count (30), rows (32) and channels (33). It also
// names the first sample header's length, loop start and loop end at 66 + 22, 66 + 26 and 66 + 30.
const test::FormatCaseRegistrar kMtmRow{{"MTM",
                                         TypeMTM,
                                         minimalMtm,
                                         {24, 26, 27, 28, 30, 32, 33, 66 + 22, 66 + 26, 66 + 30},
                                         "mtm",
                                         0,
                                         mtmSignatures}};

// Reads only the first effect slot, the one slot MTM patterns have.
CellEffect effectAt(Module& m, int p, int row, int channel) {
    return m.patterns[p].cell(row, channel).effectAt(0);
}

// One pattern follows from the header's last pattern index 0, and two instruments from the two
// sample headers.
TEST(MtmLoader, HeaderFieldsLandInTheSong) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalMtm(), m), kOk);
    EXPECT_EQ(m.type, TypeMTM);
    EXPECT_STREQ(m.songTitle, "Mtm song");
    EXPECT_STREQ(m.trackerName, "Multitracker");
    EXPECT_EQ(std::string(m.signature, 3), "MTM");
    EXPECT_EQ(m.songFlags, ModInstrumentRules);
    EXPECT_TRUE(offsetRestartsSample(m));
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.channelCount, 2);
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[1], 192);
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.instrumentCount, 2);
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_STREQ(m.instruments[0].name, "first");
    EXPECT_STREQ(m.samples[1].name, "second");
    ASSERT_NE(m.messageText(), nullptr);
    EXPECT_STREQ(m.messageText(), "A comment");
}

TEST(MtmLoader, SharedTracksExpandIntoEveryPatternThatNamesThem) {
    MtmSong song = smallSong();
    Track bass = song.emptyTrack();
    MtmSong::entry(bass, 1, 0x04, 0x10, 0x00); // note 1, instrument 1
    song.tracks.push_back(bass);
    song.channels = 3;
    // Pattern 1: track 2 on channel 0, track 1 on channel 2, a track past the stored ones on channel 1, and
    // a track for channel 3 that the song does not have.
    song.sequence = {{1, 1}, {2, 9, 1, 2}};
    song.orders = {0, 1};
    song.lastOrder = 1;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    ASSERT_EQ(m.patternCount, 2);
    const PatternRecord& p1 = m.patterns[1];
    EXPECT_EQ(p1.rows, 4);
    EXPECT_EQ(p1.channels, 3);
    EXPECT_EQ(p1.effectSlots, 1);

    // Entry 0x5C 0x1A 0x03: note 23 + 25, instrument 1, volume slide 3.
    for (int p : {0, 1}) {
        // Track 1 sits on channel 1 of pattern 0 and on channel 2 of pattern 1, so both cells must
        // decode identically.
        const int channel = p == 0 ? 1 : 2;
        CellRef c = m.patterns[p].cell(0, channel);
        EXPECT_EQ(c.noteValue(), 48) << p;
        EXPECT_EQ(m.patterns[p].cellAt(0, channel)[kCellInstrument], 1) << p;
        EXPECT_EQ(c.effectAt(0), (CellEffect{VolSlide, 3})) << p;
        EXPECT_EQ(effectAt(m, p, 2, channel), (CellEffect{SetVolume, scaleVolume64(32)})) << p;
    }
    // The bass track's note 1 in row 1 becomes 26 on channel 0.
    EXPECT_EQ(m.patterns[1].cell(1, 0).noteValue(), 26);
    // Channel 1 names track 9, past the two stored tracks, so all four bytes of each of its cells
    // stay zero.
    for (int row = 0; row < 4; ++row) {
        const std::uint8_t* cell = m.patterns[1].cellAt(row, 1);
        EXPECT_EQ(std::vector<std::uint8_t>(cell, cell + 4), std::vector<std::uint8_t>(4, 0)) << row;
    }
    EXPECT_EQ(checkModule(m), "");
}

TEST(MtmLoader, TranslatesEffects) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    };
    // Zero operands drop effects 1, 2 and A, while 5 and 6 fall back to plain tone portamento and
    // vibrato. C operands of 0x40 and above become 255, and E8x becomes panning x * 16, so 0x87
    // gives 0x70.
    const std::vector<Case> cases = {
        {0x0, 0x00, {}},
        {0x0, 0x37, {Arpeggio, 0x37}},
        {0x1, 0x00, {}},
        {0x1, 0x05, {PortaUp, 0x05}},
        {0x2, 0x06, {PortaDown, 0x06}},
        {0x3, 0x00, {TonePorta, 0x00}},
        {0x4, 0x44, {Vibrato, 0x44}},
        {0x5, 0x00, {TonePorta, 0}},
        {0x5, 0x02, {TonePortaVolSlide, 0x02}},
        {0x6, 0x00, {Vibrato, 0}},
        {0x6, 0x20, {VibratoVolSlide, 0x20}},
        {0x7, 0x11, {Tremolo, 0x11}},
        {0x8, 0x80, {SetPanning, 0x80}},
        {0x9, 0x10, {SampleOffset, 0x10}},
        {0xA, 0x00, {}},
        {0xA, 0x0F, {VolSlide, 0x0F}},
        {0xB, 0x02, {PositionJump, 0x02}},
        {0xC, 0x40, {SetVolume, 255}},
        {0xC, 0x50, {SetVolume, 255}},
        {0xC, 0x01, {SetVolume, 4}},
        {0xD, 0x10, {PatternBreak, 0x10}},
        {0xE, 0x87, {SetPanning, 0x70}},
        {0xE, 0xC5, {NoteCut, 5}},
        {0xE, 0x12, {FinePortaUp, 2}},
        {0xF, 0x7D, {SetSpeedOrBpm, 0x7D}},
    };
    MtmSong song;
    // One channel and one row per case, so row i carries case i with the note and instrument bits
    // zero; 25 rows fit the byte-sized field.
    song.rows = static_cast<std::uint8_t>(cases.size());
    song.channels = 1;
    Track t = song.emptyTrack();
    for (std::size_t i = 0; i < cases.size(); ++i)
        MtmSong::entry(t, static_cast<int>(i), 0, cases[i].effect, cases[i].operand);
    song.tracks = {t};
    song.sequence = {{1}};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(effectAt(m, 0, static_cast<int>(i), 0), cases[i].expected)
            << "effect " << int(cases[i].effect) << " operand " << int(cases[i].operand);
}

TEST(MtmLoader, SamplesTakeLengthVolumeFinetuneAndSignedData) {
    MtmSong song = smallSong();
    // An empty header still makes instrument 1 but no sample, so the second stored sample becomes
    // sample 1 and instrument 2 maps every note to it.
    song.samples.insert(song.samples.begin() + 1, MtmSample{"empty", 0, 0, 0, 0, 64});
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_STREQ(m.instruments[1].name, "empty");
    EXPECT_EQ(m.instruments[2].sampleCount, 1);
    EXPECT_EQ(m.instruments[2].sampleMap[0], 1);
    EXPECT_EQ(m.instruments[2].sampleMap[119], 1);

    const SampleRecord& first = m.samples[0];
    EXPECT_EQ(first.length, 100u);
    EXPECT_EQ(first.volume, 255);
    // Header finetune 15 loads as -16.
    EXPECT_EQ(first.finetune, -16);
    EXPECT_EQ(first.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(first.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(first.loopStart, 10u);
    EXPECT_EQ(first.loopLength, 50u);
    // Unsigned bytes 0, 1, ... 0x80 become signed with the waveform inverted.
    const auto* data = static_cast<const std::int8_t*>(first.data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 127);
    EXPECT_EQ(data[1], 126);
    EXPECT_EQ(m.samples[1].volume, scaleVolume64(32));
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_NONE);
}

TEST(MtmLoader, LoopsAreCleanedUp) {
    struct Case {
        std::uint32_t loopStart, loopEnd;
        std::uint8_t kind;
        std::uint32_t start, length;
    };
    // With end 0xFFFFFFFF and start 10, the end is cut to the 100-byte sample, giving length 90;
    // with a start past the sample, no loop remains.
    const std::vector<Case> cases = {
        {1, 2, LOOP_NONE, 0, 0},         // too short: no loop
        {2, 40, LOOP_FORWARD, 0, 38},    // a start of 2 or less moves to 0
        {50, 500, LOOP_FORWARD, 50, 50}, // end past the sample: cut to the sample
        {60, 20, LOOP_NONE, 0, 0},       // end before start
        {150, 200, LOOP_NONE, 0, 0},     // start past the sample
        {10, 0xFFFFFFFF, LOOP_FORWARD, 10, 90},
        {0xFFFFFFF0, 0xFFFFFFFF, LOOP_NONE, 0, 0},
    };
    // Each case rebuilds smallSong, whose first sample is 100 bytes, and changes only its loop
    // bounds.
    for (const Case& c : cases) {
        MtmSong song = smallSong();
        song.samples[0].loopStart = c.loopStart;
        song.samples[0].loopEnd = c.loopEnd;
        Module m;
        ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
        const SampleRecord& s = m.samples[0];
        EXPECT_EQ(s.loopKind(), c.kind) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(s.loopStart, c.start) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(s.loopLength, c.length) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(checkModule(m), "");
    }
}

TEST(MtmLoader, OrderCountStopsAtTheStoredList) {
    MtmSong song = smallSong();
    song.lastOrder = 200;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.orderCount, 128);
}

// Cell memory of every pattern of the song.
std::size_t cellBytes(const Module& m) {
    std::size_t total = 0;
    for (int p = 0; p < m.safePatternCount(); ++p) total += m.patterns[p].cells.size();
    return total;
}

TEST(MtmLoader, ChannelsPastTheTrackSequenceAreCutAndEmptyPatternsCostNothing) {
    // 255 channels and 256 patterns of 255 rows, the file ending before most track sequences.
    MtmSong song = smallSong();
    song.rows = 255;
    song.channels = 255;
    song.tracks = {song.emptyTrack()};
    MtmSong::entry(song.tracks[0], 254, 0x5C, 0x1A, 0x03);
    song.sequence.assign(256, {});
    // Pattern 0 leaves channel 0 empty and puts track 1 on channel 1; the entry at row 254 is the
    // only note in the song.
    song.sequence[0] = {0, 1};
    song.samples.clear();
    song.comment.clear();
    std::vector<std::uint8_t> bytes = song.bytes();
    // 66 header bytes, no sample headers, 128 orders, one 255-row track of 765 bytes and two
    // 64-byte track tables. Patterns 2 to 255 get no track numbers at all.
    bytes.resize(66 + 128 + 255 * 3 + 64 * 2); // the sequences of patterns 0 and 1 only
    Module m;
    ASSERT_EQ(test::loadBytes(bytes, m), kOk);
    // The 255 channels of the header are cut to the 32 track slots a pattern has.
    EXPECT_EQ(m.channelCount, 32);
    ASSERT_EQ(m.patternCount, 256);
    for (int p : {0, 1, 255}) {
        EXPECT_EQ(m.patterns[p].rows, 255) << p; // every pattern still plays its rows
        EXPECT_EQ(m.patterns[p].channels, 32) << p;
    }
    EXPECT_EQ(m.patterns[0].cell(254, 1).noteValue(), 48);
    // Pattern 1's slots are all zero and pattern 255 lies past the file end, so neither gets cell
    // storage.
    EXPECT_FALSE(m.patterns[1].hasCells());
    EXPECT_FALSE(m.patterns[255].hasCells());
    // Only pattern 0 is stored: 255 rows times 32 channels times 4 bytes per cell.
    EXPECT_EQ(cellBytes(m), 255u * 32 * 4);
    EXPECT_EQ(checkModule(m), "");
}

TEST(MtmLoader, CommentIsCutIntoFortyCharacterLines) {
    MtmSong song = smallSong();
    // The comment is 40 'a's, then a 40-character line of "b", a NUL, "c" and 37 spaces, then
    // "tail". The loader joins lines with '\r', shows the NUL as a space and drops the trailing
    // spaces.
    song.comment = std::string(40, 'a') + std::string("b\0c", 3) + std::string(37, ' ') + "tail";
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_STREQ(m.messageText(), (std::string(40, 'a') + "\rb c\rtail").c_str());
}

TEST(MtmLoader, SampleDataCutShortKeepsWhatTheFileHolds) {
    std::vector<std::uint8_t> bytes = minimalMtm();
    // minimalMtm ends with the first sample's 100 bytes followed by the second sample's 40.
    bytes.resize(bytes.size() - 40 - 30); // all of the second sample and 30 bytes of the first
    Module m;
    ASSERT_EQ(test::loadBytes(bytes, m), kOk);
    // 70 bytes remain, and the 10..60 loop still fits inside them, so its length of 50 is kept.
    EXPECT_EQ(m.samples[0].length, 70u);
    EXPECT_EQ(m.samples[0].loopLength, 50u);
    EXPECT_EQ(m.samples[1].data, nullptr);
    EXPECT_EQ(checkModule(m), "");
}

TEST(MtmLoader, CorpusFilesStateTheirTitlesAndCounts) {
    struct Expected {
        const char* file;
        const char* title;
        int orders, patterns, channels;
    };
    const std::vector<Expected> expected = {
        {"FALL2.MTM", "- One Must Fall! 2 -", 24, 24, 4},
        {"TEMPO2.MTM", "Tempo Testing (DMP)", 1, 1, 4},
        {"fall1.mtm", "- One Must Fall! 1 -", 12, 12, 5},
        {"something's amiss.mtm", "Something's amiss", 12, 5, 4},
    };
    const auto files = test::corpusFiles("real", "mtm");
    // The whole test is skipped when the corpus has no MTM files, and a listed file that is absent
    // is passed over.
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const Expected& e : expected) {
        const auto path = test::corpusDir() / "real" / "mtm" / e.file;
        if (!std::filesystem::exists(path)) continue;
        Module m;
        ASSERT_EQ(test::loadBytes(test::readFileBytes(path), m), kOk) << e.file;
        EXPECT_STREQ(m.songTitle, e.title) << e.file;
        EXPECT_EQ(m.orderCount, e.orders) << e.file;
        EXPECT_EQ(m.patternCount, e.patterns) << e.file;
        EXPECT_EQ(m.channelCount, e.channels) << e.file;
        // Each listed corpus file is expected to report 31 instruments.
        EXPECT_EQ(m.instrumentCount, 31) << e.file;
    }
}

} // namespace
} // namespace tarnwick

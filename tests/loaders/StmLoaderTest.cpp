// Screamtracker 2 loader: header fields, cells and effects, sample loops and tuning, sample data offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/LoaderToolkit.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// One of the 31 sample headers that bytes() writes. Tests brace-initialise the fields in
// declaration order, e.g. {"first.smp", 100, 10, 40, 64, 8448, 0}. A loopEnd of 0xFFFF loads as no
// loop (LoopRunsFromItsStartToItsEnd).
struct StmSample {
    std::string name = "sample.smp";
    std::uint16_t length = 0;
    std::uint16_t loopStart = 0;
    std::uint16_t loopEnd = 0xFFFF;
    std::uint8_t volume = 64;
    std::uint16_t rate = 8448;
    // A nonzero position p places the data at byte p * 16, e.g. 174 gives 2784. Either way, the
    // header's offset field holds the chosen byte offset divided by 16.
    std::uint16_t position = 0; // data offset / 16; 0 = placed after the previous data
};

using Pattern = std::vector<std::uint8_t>; // 1024 bytes

// Builds a Screamtracker 2 file in memory. The defaults give one order, one empty pattern and no
// samples, and tests change fields before calling bytes().
struct StmSong {
    std::string title = "Stm song";
    std::string tag = "!Scream!";
    // The loader takes the high nibble as the default speed, so 0x60 gives speed 6.
    std::uint8_t tempo = 0x60;
    std::uint8_t globalVolume = 48;
    // Order value 99 ends the list, so these two entries load as orderCount 1. bytes() also pads
    // the 128-entry table with 99.
    std::vector<std::uint8_t> orders{0, 99};
    std::vector<Pattern> patterns{emptyPattern()};
    std::vector<StmSample> samples;

    // Fills 64 rows of 4 channels, four bytes per cell, with cells that set nothing. Note byte 255
    // loads as NoteNone. The instrument is byte 1 >> 3 = 0 and the effect is byte 2's low nibble,
    // 0. The volume is byte 1's low three bits plus byte 2's high nibble shifted right once: 1 +
    // (0x80 >> 1) = 65, which the loader ignores.
    static Pattern emptyPattern() {
        Pattern p(1024, 0);
        for (std::size_t i = 0; i < p.size(); i += 4) {
            p[i] = 255;
            p[i + 1] = 0x01; // volume 65: none
            p[i + 2] = 0x80;
        }
        return p;
    }
    // Overwrites one cell. Row must be below 64 and channel below 4 to stay inside the 1024 bytes.
    // Byte 0 holds the octave in its high nibble and the semitone in its low nibble, and loads as
    // octave * 12 + semitone + 25 (0x40 gives 73). Byte 1 >> 3 is the instrument, byte 2's low
    // nibble is the effect and byte 3 is its operand.
    static void cell(Pattern& p, int row, int channel, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                     std::uint8_t b3) {
        // Cell index is row * 4 + channel, at four bytes each: row 1, channel 1 starts at byte 20.
        auto* c = p.data() + (row * 4 + channel) * 4;
        c[0] = b0;
        c[1] = b1;
        c[2] = b2;
        c[3] = b3;
    }

    // Writes a 48-byte song header, 31 sample headers of 32 bytes, the 128-byte order table and
    // the patterns, then each sample's data at its offset.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        // Data offsets: every sample's data at the next 16-byte boundary unless it names its own.
        std::size_t end = 48 + 31 * 32 + 128 + patterns.size() * 1024;
        std::vector<std::size_t> offsets;
        for (const StmSample& s : samples) {
            // Rounds up to a multiple of 16 before each sample. With one pattern the headers end
            // at 2192, the first 100-byte sample ends at 2292, and the next one starts at 2304.
            end = (end + 15) / 16 * 16;
            offsets.push_back(s.position ? s.position * 16u : end);
            // end follows the data just placed, so a sample that comes after one with an explicit
            // position is laid out behind that one.
            end = offsets.back() + s.length;
        }
        Bytes b;
        // Bytes 0 to 31 are the 20-byte title, the 8-byte tag, 0x1A, 2 and two zero bytes. The tag
        // is what the signature cases vary.
        b.text(title, 20).text(tag, 8).u8(0x1A).u8(2).u8(0).u8(0);
        // Tempo goes at byte 32, pattern count at 33 and global volume at 34, with padding up to
        // byte 48.
        b.u8(tempo).u8(static_cast<unsigned>(patterns.size())).u8(globalVolume).fill(13);
        for (std::size_t i = 0; i < 31; ++i) {
            // Unused slots get an empty name, zero length and zero volume.
            const StmSample s = i < samples.size() ? samples[i] : StmSample{"", 0, 0, 0, 0, 8448, 0};
            b.text(s.name, 12).u8(0).u8(0);
            // Each header holds the offset field at byte 14, then length at 16, loop start at 18,
            // loop end at 20, volume at 22 and rate at 24. Six padding bytes make up 32.
            b.u16le(i < samples.size() ? static_cast<unsigned>(offsets[i] / 16) : 0);
            b.u16le(s.length).u16le(s.loopStart).u16le(s.loopEnd).u8(s.volume).u8(0).u16le(s.rate).fill(6);
        }
        for (std::size_t i = 0; i < 128; ++i) b.u8(i < orders.size() ? orders[i] : 99);
        for (const Pattern& p : patterns) b.data.insert(b.data.end(), p.begin(), p.end());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Gaps up to an offset are filled with 0x55. When an explicit offset lies before the
            // current end, the resize cuts the file back, so this sample's data replaces what was
            // written there.
            if (b.size() < offsets[i]) b.fill(offsets[i] - b.size(), 0x55);
            b.data.resize(offsets[i]);
            // Data byte k is (k * 2) & 0xFF, so byte 1 is 2, byte 3 is 6, and byte 64 is 128,
            // which reads as -128 when signed.
            for (std::uint32_t k = 0; k < samples[i].length; ++k) b.u8((k * 2) & 0xFF);
        }
        return b.data;
    }
};

// Both samples are at least 32 bytes long, so both are kept. The first loops from 10 to 40. The
// second has no loop and twice the base rate, one octave up.
StmSong smallSong() {
    StmSong song;
    // Volume 45 is (0x0D & 7) + ((0x51 & 0xF0) >> 1) = 5 + 40, and operand 0x60 keeps its high
    // nibble as speed 6.
    StmSong::cell(song.patterns[0], 0, 0, 0x40, 0x0D, 0x51, 0x60); // note 73, instrument 1, volume 45, speed
    StmSong::cell(song.patterns[0], 1, 1, 0x23, 0x11, 0x80, 0x00); // note 52, instrument 2
    song.samples = {{"first.smp", 100, 10, 40, 64, 8448, 0}, {"second.smp", 64, 0, 0xFFFF, 32, 16896, 0}};
    return song;
}

std::vector<std::uint8_t> minimalStm() {
    return smallSong().bytes();
}

// The tags "!Scream!" and "BMOD2STM" must both identify the format. "!Scream?" differs by one byte
// and must identify as no format, shown by the empty expected name.
std::vector<test::SignatureCase> stmSignatures() {
    StmSong song = smallSong();
    std::vector<test::SignatureCase> cases = {{"!Scream!", song.bytes(), "STM"}};
    song.tag = "BMOD2STM";
    cases.push_back({"BMOD2STM", song.bytes(), "STM"});
    song.tag = "!Scream?";
    cases.push_back({"!Scream?", song.bytes(), ""});
    return cases;
}

// Registers the format with the shared format cases. The list holds byte offsets in minimalStm's
// file: tempo, pattern count, global volume, the first sample's data offset, length, loop start
// and loop end, and the second sample's data offset and length.
const test::FormatCaseRegistrar kStmRow{{"STM",
                                         TypeSTM,
                                         minimalStm,
                                         {32, 33, 34, 48 + 14, 48 + 16, 48 + 18, 48 + 20, 80 + 14, 80 + 16},
                                         "stm",
                                         0,
                                         stmSignatures}};

// Slot 0 of a cell holds its volume as SetVolume, and slot 1 holds the translated effect.
CellEffect slot(Module& m, int row, int channel, int s) {
    return m.patterns[0].cell(row, channel).effectAt(s);
}

// Whichever accepted tag the file carries is kept verbatim as the module signature.
TEST(StmLoader, TheTagIsTheSignature) {
    StmSong song = smallSong();
    song.tag = "BMOD2STM";
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(std::string(m.signature), "BMOD2STM");
}

// instrumentCount counts all 31 header slots, while sampleCount counts only the two nonempty
// samples. Instrument i takes header i's name, so instrument 1 is "second.smp".
TEST(StmLoader, HeaderFieldsLandInTheSong) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalStm(), m), kOk);
    EXPECT_EQ(m.type, TypeSTM);
    EXPECT_STREQ(m.songTitle, "Stm song");
    EXPECT_STREQ(m.trackerName, "Screamtracker 2");
    EXPECT_EQ(std::string(m.signature), "!Scream!");
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 124);
    EXPECT_EQ(m.mainVolume, scaleVolume64(48));
    EXPECT_EQ(m.songFlags, FastVolumeSlides | AbsoluteArpeggio);
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.channelPanning[2], 64);
    EXPECT_EQ(m.channelPanning[3], 192);
    EXPECT_EQ(m.instrumentCount, 31);
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_STREQ(m.instruments[1].name, "second.smp");
    EXPECT_STREQ(m.samples[0].name, "first.smp");
}

// Cell (1,1) has volume 65, so slot 0 stays empty. Cell (2,2) keeps emptyPattern's note byte 255,
// which loads as NoteNone.
TEST(StmLoader, CellsCarryNoteInstrumentVolumeAndEffect) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalStm(), m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 64);
    EXPECT_EQ(p.channels, 4);
    EXPECT_EQ(p.effectSlots, 2);
    EXPECT_EQ(p.cellAt(0, 0)[kCellNote], 73);
    EXPECT_EQ(p.cellAt(0, 0)[kCellInstrument], 1);
    EXPECT_EQ(slot(m, 0, 0, 0), (CellEffect{SetVolume, scaleVolume64(45)}));
    EXPECT_EQ(slot(m, 0, 0, 1), (CellEffect{SetSpeed, 6}));
    EXPECT_EQ(p.cellAt(1, 1)[kCellNote], 52);
    EXPECT_EQ(p.cellAt(1, 1)[kCellInstrument], 2);
    EXPECT_EQ(slot(m, 1, 1, 0), (CellEffect{}));
    EXPECT_EQ(p.cellAt(2, 2)[kCellNote], NoteNone);
}

// 0x7B gives 7 * 12 + 11 + 25 = 120, the highest note kept. Octave 8 and byte 0xFE both give
// NoteNone, while the instrument 0x08 >> 3 = 1 is still read from the same cell.
TEST(StmLoader, NotesOutsideTheNoteRangeAreDropped) {
    StmSong song = smallSong();
    StmSong::cell(song.patterns[0], 0, 0, 0x7B, 0x08, 0x10, 0); // octave 7, semitone 11: note 120
    StmSong::cell(song.patterns[0], 0, 1, 0x80, 0x08, 0x10, 0); // octave 8: past the highest note
    StmSong::cell(song.patterns[0], 0, 2, 0xFE, 0x08, 0x10, 0);
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 120);
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[kCellNote], NoteNone);
    EXPECT_EQ(m.patterns[0].cellAt(0, 2)[kCellNote], NoteNone);
    EXPECT_EQ(m.patterns[0].cellAt(0, 2)[kCellInstrument], 1);
    EXPECT_EQ(checkModule(m), "");
}

// Effect 1 keeps only the operand's high nibble, so 0x40 gives speed 4. Effect 0 with operand 0,
// and effect 9, produce nothing.
TEST(StmLoader, TranslatesEffects) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    };
    const std::vector<Case> cases = {
        {0, 0x00, {}},
        {0, 0x37, {Arpeggio, 0x37}},
        {1, 0x40, {SetSpeed, 4}},
        {2, 0x05, {PatternBreak, 0x05}},
        {3, 0x10, {PatternBreak, 0x10}},
        {4, 0x0F, {VolSlideCombo, 0x0F}},
        {5, 0x12, {PortaDownCombo, 0x12}},
        {6, 0x13, {PortaUpCombo, 0x13}},
        {7, 0x20, {TonePorta, 0x20}},
        {8, 0x44, {Vibrato, 0x44}},
        {9, 0x55, {}},
        {10, 0x47, {Arpeggio, 0x47}},
        {11, 0x02, {VibratoVolSlide, 0x02}},
        {12, 0x30, {TonePortaVolSlide, 0x30}},
        {13, 0x66, {Tremolo, 0x66}},
        {14, 0x08, {SampleOffset, 0x08}},
        {15, 0x09, {SampleOffset, 0x09}},
    };
    StmSong song = smallSong();
    // Case i goes in row i of channel 3, with no note and volume 65, so slot 0 must stay empty and
    // the translation lands in slot 1.
    for (std::size_t i = 0; i < cases.size(); ++i)
        StmSong::cell(song.patterns[0], static_cast<int>(i), 3, 255, 0x01, 0x80 | cases[i].effect,
                      cases[i].operand);
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(slot(m, static_cast<int>(i), 3, 1), cases[i].expected) << "effect " << int(cases[i].effect);
        EXPECT_EQ(slot(m, static_cast<int>(i), 3, 0), (CellEffect{})) << "volume 65 sets nothing";
    }
}

// The inserted 31-byte sample yields no sample record, so instrument 0 maps nothing and the later
// samples shift down. Instrument 1 maps to sample 0 and instrument 3 to sample 2, whose 32 bytes
// are enough to keep it.
TEST(StmLoader, SamplesTakeTuningVolumeAndData) {
    StmSong song = smallSong();
    song.samples.insert(song.samples.begin(), StmSample{"short.smp", 31, 0, 0, 64, 8448, 0});
    song.samples.push_back({"edge.smp", 32, 0, 0, 64, 22050, 0});
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 3);
    EXPECT_EQ(m.instruments[0].sampleCount, 0);
    EXPECT_STREQ(m.instruments[0].name, "short.smp");
    EXPECT_EQ(m.instruments[1].sampleMap[0], 0);
    EXPECT_EQ(m.instruments[3].sampleMap[119], 2);

    // Volume 64 scales to 255. Rate 8448 gives finetune 0 and relative note 0, and the doubled
    // rate 16896 gives relativeNote 12.
    const SampleRecord& first = m.samples[0];
    EXPECT_EQ(first.length, 100u);
    EXPECT_EQ(first.volume, 255);
    EXPECT_EQ(first.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(first.finetune, 0);
    EXPECT_EQ(first.relativeNote, 0);
    // Signed data taken as they are.
    const auto* data = static_cast<const std::int8_t*>(first.data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[1], 2);
    EXPECT_EQ(data[64], -128);
    EXPECT_EQ(m.samples[1].relativeNote, 12);
    EXPECT_EQ(m.samples[1].volume, scaleVolume64(32));
    // The loader scales rates by 8363 / 8448 before converting to a note, so 22050 is looked up as
    // 22050 * 8363 / 8448 in integer arithmetic.
    const NoteAndFinetune tuning = frequencyToNote(22050u * 8363 / 8448);
    EXPECT_EQ(m.samples[2].relativeNote, tuning.relativeNote);
    EXPECT_EQ(m.samples[2].finetune, tuning.finetune);
    EXPECT_EQ(m.samples[2].length, 32u);
}

// loopField is an end, not a length: 100..400 gives length 300, and an end past the sample is
// clipped to it. Ends of 0xFFFF and 0 give no loop but keep the start. An end at or before the
// start, or a start past the sample, gives no loop and start 0.
TEST(StmLoader, LoopRunsFromItsStartToItsEnd) {
    struct Case {
        std::uint16_t length, loopStart, loopField;
        std::uint8_t kind;
        std::uint32_t start, loopLength;
    };
    const std::vector<Case> cases = {
        {1000, 100, 400, LOOP_FORWARD, 100, 300},
        {1000, 900, 1000, LOOP_FORWARD, 900, 100},
        {1000, 900, 2000, LOOP_FORWARD, 900, 100}, // an end past the sample ends with it
        {1000, 0, 2000, LOOP_FORWARD, 0, 1000},
        {1000, 100, 0xFFFF, LOOP_NONE, 100, 0},
        {1000, 100, 0, LOOP_NONE, 100, 0},
        {1000, 300, 300, LOOP_NONE, 0, 0}, // end at the start
        {1000, 400, 300, LOOP_NONE, 0, 0},
        {1000, 1200, 1500, LOOP_NONE, 0, 0}, // start past the sample
    };
    for (const Case& c : cases) {
        StmSong song = smallSong();
        song.samples[0].length = c.length;
        song.samples[0].loopStart = c.loopStart;
        song.samples[0].loopEnd = c.loopField;
        Module m;
        ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
        const SampleRecord& s = m.samples[0];
        EXPECT_EQ(s.loopKind(), c.kind) << c.loopStart << " + " << c.loopField;
        EXPECT_EQ(s.loopStart, c.start) << c.loopStart << " + " << c.loopField;
        EXPECT_EQ(s.loopLength, c.loopLength) << c.loopStart << " + " << c.loopField;
        EXPECT_EQ(checkModule(m), "");
    }
}

TEST(StmLoader, SampleDataOffsets) {
    // Gaps between the data blocks are skipped.
    StmSong gaps = smallSong();
    // (2192 + 100 + 500) / 16 = 174, so sample 1's data sits at 2784, behind a 0x55 gap after
    // sample 0's data ends at 2292. Byte 3 reading 6 shows the ramp came from 2784.
    gaps.samples[1].position = static_cast<std::uint16_t>((48 + 31 * 32 + 128 + 1024 + 100 + 500) / 16);
    Module m;
    ASSERT_EQ(test::loadBytes(gaps.bytes(), m), kOk);
    ASSERT_NE(m.samples[1].data, nullptr);
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[1].data)[3], 6);

    // Offset 0 behind the reader: the sample stays without data; any other offset behind it is refused.
    std::vector<std::uint8_t> bytes = smallSong().bytes();
    // Bytes 94 and 95 are the second header's offset field. Offset 0 loads with no data.
    bytes[80 + 14] = 0;
    bytes[80 + 15] = 0;
    Module zero;
    ASSERT_EQ(test::loadBytes(bytes, zero), kOk);
    EXPECT_EQ(zero.samples[1].data, nullptr);
    EXPECT_EQ(zero.sampleCount, 2);
    EXPECT_EQ(checkModule(zero), "");
    // Field value 1 means byte 16, which lies before data the reader has already passed.
    bytes[80 + 14] = 1;
    Module behind;
    EXPECT_EQ(test::loadBytes(bytes, behind), kErrNotFormat);

    // An offset past the end of the file leaves the sample without data rather than waiting for it.
    bytes[80 + 14] = 0xFF;
    // 0xFFFF * 16 = 1048560, well past the file's 2368 bytes, while the first sample's data is
    // still loaded.
    bytes[80 + 15] = 0xFF;
    Module past;
    ASSERT_EQ(test::loadBytes(bytes, past), kOk);
    EXPECT_EQ(past.samples[1].data, nullptr);
    EXPECT_NE(past.samples[0].data, nullptr);
}

// Each listed file absent from the corpus is skipped on its own. Every file present must report 31
// instruments.
TEST(StmLoader, CorpusFilesStateTheirTitlesAndCounts) {
    struct Expected {
        const char* file;
        const char* title;
        int orders, patterns;
    };
    // axel_f and jimmy end their order lists with a pattern the file does not hold; that entry is dropped.
    const std::vector<Expected> expected = {
        {"axel_f.stm", "axel f", 82, 32},
        {"fracture.stm", "Fracture in space-PM", 57, 41},
        {"georythm.stm", "Georythmics-PM", 12, 20},
        {"jimmy.stm", "jimmy", 16, 8},
        {"st22_tempo.stm", "STM Tempo (2.2)", 16, 16},
    };
    // With no STM files in the corpus at all, the whole test is skipped.
    if (test::corpusFiles("real", "stm").empty()) GTEST_SKIP() << "corpus absent";
    for (const Expected& e : expected) {
        const auto path = test::corpusDir() / "real" / "stm" / e.file;
        if (!std::filesystem::exists(path)) continue;
        Module m;
        ASSERT_EQ(test::loadBytes(test::readFileBytes(path), m), kOk) << e.file;
        EXPECT_STREQ(m.songTitle, e.title) << e.file;
        EXPECT_EQ(m.patternCount, e.patterns) << e.file;
        EXPECT_EQ(m.instrumentCount, 31) << e.file;
        EXPECT_EQ(m.orderCount, e.orders) << e.file;
    }
}

// jimmy's fifth sample loops 714..4891; reading the end as a length ran the loop on to 5605.
TEST(StmLoader, CorpusLoopEndsWhereTheFileSays) {
    const auto path = test::corpusDir() / "real" / "stm" / "jimmy.stm";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus absent";
    Module m;
    ASSERT_EQ(test::loadBytes(test::readFileBytes(path), m), kOk);
    const SampleRecord& s = m.samples[4];
    EXPECT_EQ(s.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(s.loopStart, 714u);
    EXPECT_EQ(s.loopStart + s.loopLength, 4891u);
}

} // namespace
} // namespace tarnwick

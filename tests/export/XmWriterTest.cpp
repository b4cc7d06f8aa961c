// XM export: written counts, cell and effect conversion, transposition, instruments, envelopes and samples.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "export/ExportFixtures.h"
#include "loaders/StandardRegistry.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::addInstrument;
using test::addPattern;
using test::addSample;
using test::setCell;
using test::startSong;
using test::XmFile;

class XmWriterTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name = "out.xm") { return (dir_.path() / name).string(); }
    // Writes to out.xm in the temporary folder and parses the result. Each call overwrites the
    // same target.
    XmFile exportAndParse(const Module& m) { return XmFile::parse(test::exportXmBytes(m, path())); }

    test::TempDir dir_;
};

// Trailing patterns that are empty and unplayed are not written. Neither are trailing instruments
// that have no sample and no visible name.
TEST_F(XmWriterTest, LeavesOutTrailingEmptyPatternsAndInstruments) {
    Module m;
    startSong(m, 4);
    addPattern(m, 0, 64, 4, 1);
    setCell(m, 0, 0, 0, 49, 1);
    for (int p = 1; p < 4; ++p) addPattern(m, p, 64, 4, 1);
    m.orders[0] = 0;
    // Because pattern 2 is played, patterns 0 to 2 are written and only pattern 3 is dropped.
    m.orders[1] = 2; // empty, but played
    m.orderCount = 2;
    addSample(m, 0, 16);
    addInstrument(m, 0, 0);
    // A name with text among its spaces counts as used. Instrument 2's spaces-only name does not,
    // so the count ends at 2.
    addInstrument(m, 1, -1, "  lead  ");
    addInstrument(m, 2, -1, "   ");
    addInstrument(m, 3, -1);

    XmFile x = exportAndParse(m);
    EXPECT_EQ(x.patternCount, 3);
    EXPECT_EQ(x.instrumentCount, 2);
    // An instrument without samples is written with a 29-byte header.
    EXPECT_EQ(x.instruments[1].headerSize, 29u);
    EXPECT_GT(x.packedSizes[0], 0);
    EXPECT_EQ(x.packedSizes[1], 0) << "an empty pattern is stored without data";
    // The empty pattern keeps its 64 rows.
    EXPECT_EQ(x.rows[1], 64);

    // When every pattern and instrument is empty, one of each is still written, and the pattern
    // keeps its 8 rows.
    Module bare;
    startSong(bare, 2);
    for (int p = 0; p < 3; ++p) addPattern(bare, p, 8, 2, 1);
    addInstrument(bare, 0, -1);
    addInstrument(bare, 1, -1);
    XmFile y = exportAndParse(bare);
    EXPECT_EQ(y.patternCount, 1);
    EXPECT_EQ(y.instrumentCount, 1);
    EXPECT_EQ(y.rows[0], 8);
}

// Each case gives a source code and operand, then the XM effect and operand expected. {0, 0} means
// the effect is dropped. For example, 0x0C 255 becomes 0x0C 64, 0x1C 40 becomes 0x0F 20, and
// unknown codes such as 0x99 give nothing.
TEST(XmCellConverterTest, EffectTable) {
    struct Case {
        int code, operand, effect, xmOperand;
    };
    const Case cases[] = {
        {0x01, 0x12, 0x01, 0x12}, {0x0C, 255, 0x0C, 64},    {0x0C, 128, 0x0C, 32},
        {0x10, 255, 0x10, 64},    {0x0F, 6, 0x0F, 6},       {0x16, 20, 0x0F, 32},
        {0x16, 150, 0x0F, 150},   {0x16, 0, 0, 0},          {0x1C, 40, 0x0F, 20},
        {0x1C, 5, 0x0F, 5},       {0x1C, 0, 0, 0},          {0x19, 0x30, 0x19, 0x30},
        {0x1B, 0x31, 0x1B, 0x31}, {0x1F, 7, 0x09, 7},       {0x2B, 5, 0x0B, 5},
        {0x36, 3, 0x0E, 0x63},    {0x3A, 0x17, 0x0E, 0xA7}, {0x41, 20, 0x21, 0x1F},
        {0x42, 3, 0x21, 0x23},    {0x43, 0xE6, 0x21, 0x13}, {0x44, 0xF6, 0x0E, 0x26},
        {0x47, 0x20, 0x01, 0x20}, {0x48, 0xE6, 0x21, 0x26}, {0x43, 0x20, 0x01, 0x20},
        {0x45, 0xE8, 0x0E, 0xA2}, {0x46, 0xF3, 0x0E, 0xB3}, {0x45, 0x20, 0x0A, 0x80},
        {0x46, 0x20, 0x0A, 0x08}, {0x49, 0x3F, 0x0E, 0xA3}, {0x49, 0xF0, 0x0A, 0xF0},
        {0x49, 0xF4, 0x0E, 0xB4}, {0x49, 0x05, 0x0A, 0x05}, {0x49, 0x34, 0x0A, 0x30},
        {0x4B, 100, 0x0E, 0xAF},  {0x4C, 8, 0x0E, 0xB2},    {0x4D, 9, 0x01, 2},
        {0x4E, 16, 0x02, 4},      {0x70, 0xF5, 0x0F, 5},    {0x70, 0x35, 0, 0},
        {0x14, 3, 0x14, 3},       {0x15, 9, 0x15, 9},       {0x1D, 0x23, 0x1D, 0x23},
        {0x4F, 1, 0, 0},          {0x56, 0x12, 0, 0},       {0x99, 0x12, 0, 0},
        {0x20, 0x37, 0, 0x37},    {0x20, 0, 0, 0},          {0x43, 0, 0, 0},
        {0x49, 0, 0, 0},          {0x1C, 31, 0x0F, 31},     {0x1C, 127, 0x0F, 21},
        {0x1C, 255, 0x0F, 17},
    };
    Module m;
    for (const Case& c : cases) {
        XmCellConverter converter(m); // fresh memories for each case
        CellEffect e = converter.convertEffect(0, static_cast<std::uint8_t>(c.code),
                                               static_cast<std::uint8_t>(c.operand));
        EXPECT_EQ(e,
                  (CellEffect{static_cast<std::uint8_t>(c.effect), static_cast<std::uint8_t>(c.xmOperand)}))
            << "code " << std::hex << c.code << " operand " << c.operand;
    }
}

// A zero operand repeats the last operand seen for the same effect in the same channel.
TEST(XmCellConverterTest, ZeroOperandsReuseTheChannelsMemories) {
    Module m;
    XmCellConverter converter(m);
    EXPECT_EQ(converter.convertEffect(0, Arpeggio, 0x37), (CellEffect{0, 0x37}));
    EXPECT_EQ(converter.convertEffect(0, Arpeggio, 0), (CellEffect{0, 0x37}));
    EXPECT_EQ(converter.convertEffect(1, Arpeggio, 0), (CellEffect{}))
        << "another channel has its own memory";
    // The combined pitch slides share one memory, as do the combined volume slides.
    EXPECT_EQ(converter.convertEffect(0, PortaUpCombo, 0xE3), (CellEffect{0x21, 0x13}));
    // The zero reuses 0xE3 from the line above, which gives 0x21 0x23 beside the earlier 0x21
    // 0x13.
    EXPECT_EQ(converter.convertEffect(0, PortaDownCombo, 0), (CellEffect{0x21, 0x23}));
    EXPECT_EQ(converter.convertEffect(0, VolSlideUpCombo, 0xF2), (CellEffect{0x0E, 0xA2}));
    // The zero reuses 0xF2 from the up slide, which gives 0x0E 0xB2 beside the earlier 0x0E 0xA2.
    EXPECT_EQ(converter.convertEffect(0, VolSlideCombo, 0), (CellEffect{0x0E, 0xB2}));
}

// Maps an XM effect and operand to the volume column byte that does the same, or to 0 when there
// is none. Set volume 0x20 gives 0x30 and 64 gives 0x50. Slides with both nibbles set, and effects
// such as 0x0F or 0x00, give 0 and stay in the effect column.
TEST(XmCellConverterTest, VolumeColumnTable) {
    struct Case {
        int effect, operand, volume;
    };
    const Case cases[] = {
        {0x0C, 0x20, 0x30}, {0x0C, 64, 0x50},   {0x0A, 0, 0x60},    {0x0A, 0x34, 0x64}, {0x0A, 0x30, 0x73},
        {0x0E, 0xA5, 0x95}, {0x0E, 0xB5, 0x85}, {0x0E, 0x65, 0},    {0x04, 0x50, 0xA5}, {0x04, 0x05, 0xB5},
        {0x04, 0x55, 0},    {0x04, 0, 0},       {0x08, 0x9F, 0xC9}, {0x19, 0, 0xD0},    {0x19, 0x34, 0xD4},
        {0x19, 0x30, 0xE3}, {0x03, 0x40, 0xF4}, {0x0F, 6, 0},       {0x00, 0x37, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XmCellConverter::volumeColumnFor(
                      {static_cast<std::uint8_t>(c.effect), static_cast<std::uint8_t>(c.operand)}),
                  c.volume)
            << std::hex << c.effect << " " << c.operand;
}

// XmCell holds note, instrument, volume column, effect and operand, in that order. Each case fills
// up to three effect slots of one cell.
TEST(XmCellConverterTest, DistributesEffectSlotsOverVolumeColumnAndEffect) {
    struct Case {
        std::pair<int, int> a, b, c;
        XmCell expected;
    };
    const Case cases[] = {
        {{0x03, 0}, {0x0A, 0x04}, {}, {0, 0, 0, 0x05, 0x04}},
        {{0x0A, 0x04}, {0x03, 0}, {}, {0, 0, 0, 0x05, 0x04}},
        {{0x04, 0}, {0x0A, 0x20}, {}, {0, 0, 0, 0x06, 0x20}},
        {{0x0C, 255}, {0x0F, 6}, {}, {0, 0, 0x50, 0x0F, 6}},
        {{0x0F, 6}, {0x0C, 255}, {}, {0, 0, 0x50, 0x0F, 6}},
        {{0x0F, 6}, {0x0B, 2}, {}, {0, 0, 0, 0x0F, 6}}, // the jump fits nowhere
        {{0x08, 0x80}, {0x04, 0x55}, {}, {0, 0, 0xC8, 0x04, 0x55}},
        {{0, 0}, {0x0C, 128}, {0x36, 2}, {0, 0, 0, 0x0C, 32}},
        {{0x0A, 0x30}, {0x19, 0x02}, {0x0C, 64}, {0, 0, 0x73, 0x19, 0x02}},
    };
    // 0x03 and 0x0A merge into 0x05 in either order, and 0x04 with 0x0A merge into 0x06. A volume
    // or panning effect moves to the volume column beside another effect. Effects that fit in
    // neither column are lost, such as the third-slot 0x36 and 0x0C 64.
    for (const Case& c : cases) {
        Module m;
        startSong(m, 2);
        addPattern(m, 0, 1, 2, 3);
        setCell(m, 0, 0, 0, 0, 0, {c.a, c.b, c.c});
        XmCellConverter converter(m);
        XmCell out[2];
        // Converts row 0 into two output cells, one per channel.
        converter.convertRow(m.patterns[0], 0, out, 2);
        EXPECT_EQ(out[0], c.expected) << std::hex << c.a.first << "/" << c.b.first << "/" << c.c.first;
        // Channel 1 had no cell data and stays default.
        EXPECT_EQ(out[1], XmCell{});
    }
}

// Instrument 1's highest note, 100, is 4 above 96. So all its notes drop by 4 (100 to 96, 10 to
// 6), and its sample's relative note rises from 3 to 7 to keep the pitch.
TEST_F(XmWriterTest, TransposesInstrumentsPlayedAboveTheXmRange) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 4, 2, 1);
    setCell(m, 0, 0, 0, 100, 1);
    setCell(m, 0, 1, 0, 10, 0); // no instrument number: still instrument 1
    setCell(m, 0, 0, 1, 2, 2);
    setCell(m, 0, 1, 1, 100, 2);
    setCell(m, 0, 2, 1, NoteKeyOff, 0);
    setCell(m, 0, 3, 1, NoteCutValue, 0);
    addSample(m, 0, 32).relativeNote = 3;
    addSample(m, 1, 32).relativeNote = 3;
    addInstrument(m, 0, 0);
    addInstrument(m, 1, 1);

    XmFile x = exportAndParse(m);
    EXPECT_EQ(x.cell(0, 0, 0).note, 96);
    EXPECT_EQ(x.cell(0, 1, 0).note, 6);
    EXPECT_EQ(x.instruments[0].samples[0].relativeNote, 7);
    // Played from note 2: a shift of 4 would leave the range, so notes above 96 are dropped instead.
    EXPECT_EQ(x.cell(0, 0, 1).note, 2);
    // The out-of-range note is cleared, but its instrument number is kept.
    EXPECT_EQ(x.cell(0, 1, 1).note, 0);
    EXPECT_EQ(x.cell(0, 1, 1).instrument, 2);
    // Key off and note cut both become 97.
    EXPECT_EQ(x.cell(0, 2, 1).note, 97);
    EXPECT_EQ(x.cell(0, 3, 1).note, 97);
    EXPECT_EQ(x.instruments[1].samples[0].relativeNote, 3);
}

// Each case gives song flags, source note and instrument, and one effect slot, then the expected
// XM note and volume column. The instrument number is expected to pass through unchanged.
TEST(XmCellConverterTest, InstrumentNumberRules) {
    // Instrument 1 has a sample of volume 128 (0x30 in the volume column); instrument 2 is empty.
    struct Case {
        std::uint16_t songFlags;
        int note, instrument;
        std::pair<int, int> slot;
        int xmNote, volume;
    };
    const Case cases[] = {
        {ModInstrumentRules, 0, 1, {}, 0, 0x30},
        {ModInstrumentRules, 0, 1, {0x0C, 64}, 0, 0x30}, // the volume column is filled even beside a volume
                                                         // effect
        {ModInstrumentRules, 49, 1, {}, 49, 0},
        {ModInstrumentRules, 49, 2, {}, 97, 0},
        {ModInstrumentRules, 0, 2, {}, 97, 0},
        {ModInstrumentRules, 49, 3, {}, 97, 0}, // past the instrument count
        {S3mInstrumentRules, 0, 1, {}, 0, 0x30},
        {S3mInstrumentRules, 0, 2, {}, 0, 0},
        {S3mInstrumentRules, 49, 2, {}, 49, 0},
        {0, 0, 1, {}, 0, 0},
    };
    // Under MOD rules, an instrument with no note writes its sample's volume 128 as 0x30. An empty
    // or out-of-range instrument turns the note into 97. Under S3M rules the note is kept and an
    // empty instrument writes no volume. With no flags, neither happens.
    for (const Case& c : cases) {
        Module m;
        startSong(m, 2);
        m.songFlags = c.songFlags;
        addPattern(m, 0, 1, 2, 1);
        setCell(m, 0, 0, 0, c.note, c.instrument, {c.slot});
        addSample(m, 0, 16).volume = 128;
        addInstrument(m, 0, 0);
        addInstrument(m, 1, -1);
        XmCellConverter converter(m);
        XmCell out[2];
        converter.convertRow(m.patterns[0], 0, out, 2);
        EXPECT_EQ(out[0].note, c.xmNote) << c.songFlags << " " << c.note << " " << c.instrument;
        EXPECT_EQ(out[0].volume, c.volume) << c.songFlags << " " << c.note << " " << c.instrument;
        EXPECT_EQ(out[0].instrument, c.instrument);
    }
}

// A PLM order-and-row jump splits into 0x0B 3 in its own channel and a break 0x0D in the first
// free channel, here channel 2. Its row 12 is written as the digits 0x12.
TEST(XmCellConverterTest, FormatSpecificRowRules) {
    Module plm;
    startSong(plm, 3);
    plm.type = TypePLM;
    addPattern(plm, 0, 1, 3, 2);
    setCell(plm, 0, 0, 0, 0, 0, {{0x0F, 6}});
    setCell(plm, 0, 0, 1, 0, 0, {{PositionJumpRow, 3}, {0, 12}});
    XmCellConverter plmConverter(plm);
    // Four output cells for a three-channel pattern.
    XmCell row[4];
    plmConverter.convertRow(plm.patterns[0], 0, row, 4);
    EXPECT_EQ(row[1], (XmCell{0, 0, 0, 0x0B, 3}));
    EXPECT_EQ(row[2], (XmCell{0, 0, 0, 0x0D, 0x12})) << "the break goes to the first free effect column";

    // For MTM, the sample offset becomes 0x09 and carries the note 49 last played in that channel,
    // with no instrument. The same converter must see both rows.
    Module mtm;
    startSong(mtm, 2);
    mtm.type = TypeMTM;
    addPattern(mtm, 0, 2, 2, 1);
    setCell(mtm, 0, 0, 0, 49, 1);
    setCell(mtm, 0, 1, 0, 0, 0, {{SampleOffset, 4}});
    XmCellConverter mtmConverter(mtm);
    mtmConverter.convertRow(mtm.patterns[0], 0, row, 2);
    mtmConverter.convertRow(mtm.patterns[0], 1, row, 2);
    EXPECT_EQ(row[0], (XmCell{49, 0, 0, 0x09, 4}));
}

// 16-bit lengths and loops are written in bytes: 100 frames become 200, 10 becomes 20, and 40
// becomes 80. Volume 128 becomes 32 and finetune -5 is kept. Panning is 128 without
// SAMPLE_HAS_PANNING and 200 with it.
TEST_F(XmWriterTest, WritesSampleHeadersAndDeltaCodedData) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 1, 2, 1);
    SampleRecord& wide = addSample(m, 0, 100, true);
    wide.loopStart = 10;
    wide.loopLength = 40;
    wide.type |= LOOP_FORWARD;
    wide.volume = 128;
    wide.finetune = -5;
    SampleRecord& narrow = addSample(m, 1, 50, false, -7);
    narrow.flags |= SAMPLE_HAS_PANNING;
    narrow.panning = 200;
    addInstrument(m, 0, 0);
    addInstrument(m, 1, 1);

    XmFile x = exportAndParse(m);
    const XmFile::Sample& w = x.instruments[0].samples[0];
    EXPECT_EQ(w.length, 200u);
    EXPECT_EQ(w.loopStart, 20u);
    EXPECT_EQ(w.loopLength, 80u);
    EXPECT_EQ(w.volume, 32);
    EXPECT_EQ(w.finetune, -5);
    EXPECT_EQ(w.type, SAMPLE_16BIT | LOOP_FORWARD);
    EXPECT_EQ(w.panning, 128);
    ASSERT_EQ(w.data.size(), 200u);
    // The data are differences between neighbouring frames. Summing them with 16-bit wraparound
    // must give back the source frames.
    std::int16_t value = 0;
    for (std::size_t f = 0; f < 100; ++f) {
        value = static_cast<std::int16_t>(value + getU16LE(&w.data[2 * f]));
        ASSERT_EQ(value, static_cast<const std::int16_t*>(m.samples[0].data)[f]) << "frame " << f;
    }
    const XmFile::Sample& n = x.instruments[1].samples[0];
    EXPECT_EQ(n.panning, 200);
    ASSERT_EQ(n.data.size(), 50u);
    // The same running sum in 8 bits for the narrow sample.
    std::int8_t v8 = 0;
    for (std::size_t f = 0; f < 50; ++f) {
        v8 = static_cast<std::int8_t>(v8 + n.data[f]);
        ASSERT_EQ(v8, static_cast<const std::int8_t*>(m.samples[1].data)[f]) << "frame " << f;
    }
}

// The written sample list holds each distinct usable sample the note map names, in ascending
// order. For instrument 0 that is samples 1 and 3.
TEST_F(XmWriterTest, RebuildsInstrumentSampleListsFromTheNoteMap) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 1, 2, 1);
    for (int s = 0; s < 20; ++s) addSample(m, s, 8);
    m.samples[2].length = 0;
    InstrumentRecord& ins = addInstrument(m, 0, -1);
    ins.sampleCount = 4;
    ins.sampleMap[0] = 3;
    ins.sampleMap[1] = 1;
    ins.sampleMap[2] = 2;   // no frames: left out
    ins.sampleMap[3] = 300; // not a sample of the song
    ins.sampleMap[4] = 3;
    InstrumentRecord& wide = addInstrument(m, 1, -1);
    wide.sampleCount = 20;
    // Notes cycle from sample 19 down to sample 0 across all 20 samples.
    for (int n = 0; n < 96; ++n) wide.sampleMap[n] = static_cast<std::int16_t>(19 - n % 20);

    XmFile x = exportAndParse(m);
    ASSERT_EQ(x.instruments[0].samples.size(), 2u);
    // Sample 3 is second in the written list and sample 1 is first.
    EXPECT_EQ(x.instruments[0].keymap[0], 1);
    EXPECT_EQ(x.instruments[0].keymap[1], 0);
    // The frameless sample and sample 300 both map to entry 0.
    EXPECT_EQ(x.instruments[0].keymap[2], 0);
    EXPECT_EQ(x.instruments[0].keymap[3], 0);
    EXPECT_EQ(x.instruments[0].keymap[4], 1);
    // XM instruments hold 16 samples: the lowest 16 are kept and the others' notes fall back to the first.
    ASSERT_EQ(x.instruments[1].samples.size(), 16u);
    EXPECT_EQ(x.instruments[1].keymap[0], 0);  // sample 19
    EXPECT_EQ(x.instruments[1].keymap[4], 14); // sample 15 (sample 2 has no frames)
}

TEST_F(XmWriterTest, SharedSamplesStayWithinWhatASongHolds) {
    // 20 instruments playing the same 16 samples would write 320 sample headers.
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 1, 2, 1);
    for (int s = 0; s < 16; ++s) addSample(m, s, 8);
    for (int i = 0; i < 20; ++i) {
        InstrumentRecord& ins = addInstrument(m, i, 0);
        ins.sampleCount = 16;
        for (int n = 0; n < 96; ++n) ins.sampleMap[n] = static_cast<std::int16_t>(n % 16);
    }
    std::string target = path();
    ASSERT_EQ(exportXm(m, target), kOk);
    XmFile x = XmFile::parse(test::readFileBytes(target));
    // Instruments 0 to 15 fill 256 sample headers. Instruments 16 onward get none.
    EXPECT_EQ(x.instruments[15].samples.size(), 16u);
    EXPECT_EQ(x.instruments[16].samples.size(), 0u);
    Module back;
    ASSERT_EQ(loadStandardModule(target, back), kOk);
    EXPECT_EQ(back.sampleCount, 256);
    // Note 17 of instrument 15 plays its second sample, which after reload is 15 * 16 + 1 = 241.
    EXPECT_EQ(back.instruments[15].sampleMap[17], 241);
    // Instrument 19 lost its samples, so its notes map to -1.
    EXPECT_EQ(back.instruments[19].sampleMap[0], -1);
}

// A 20-point envelope is written as 12 of its points, listed in sampled below. Values are
// quartered: 8j becomes 2j, and 256 becomes 64.
TEST_F(XmWriterTest, ReducesLongEnvelopesToTwelvePoints) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 1, 2, 1);
    Envelope envelope;
    envelope.pointCount = 20;
    for (int j = 0; j < 20; ++j)
        envelope.points[j] = {static_cast<std::uint16_t>(j * 10), static_cast<std::uint16_t>(j * 8)};
    envelope.sustainPoint = 13;
    envelope.loopStart = 2;
    envelope.loopEnd = 19;
    envelope.flags = ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP;
    ASSERT_TRUE(appendEnvelope(m.volumeEnvelopes, envelope));
    Envelope shortOne;
    shortOne.pointCount = 3;
    shortOne.points[1] = {5, 256};
    shortOne.sustainPoint = 1;
    shortOne.flags = ENV_ENABLED;
    ASSERT_TRUE(appendEnvelope(m.volumeEnvelopes, shortOne));
    m.volumeEnvelopeCount = 2;
    // Envelope numbers count from 1, so number 3 lies past the two envelopes stored.
    addSample(m, 0, 8).volumeEnvelope = 1;
    addSample(m, 1, 8).volumeEnvelope = 2;
    addSample(m, 2, 8).volumeEnvelope = 3; // past the table: no envelope
    addInstrument(m, 0, 0);
    addInstrument(m, 1, 1);
    addInstrument(m, 2, 2);

    XmFile x = exportAndParse(m);
    const XmFile::Instrument& reduced = x.instruments[0];
    const int sampled[12] = {0, 1, 3, 4, 6, 8, 9, 11, 13, 14, 16, 18};
    for (int j = 0; j < 12; ++j)
        EXPECT_EQ(reduced.volumePoints[j], std::make_pair(sampled[j] * 10, sampled[j] * 2)) << "point " << j;
    EXPECT_EQ(reduced.volumeCount, 12);
    EXPECT_EQ(reduced.volumeFlags, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP);
    EXPECT_EQ(reduced.volumeSustain, 8); // stored point 13 is written as point 8
    // Loop start 2 becomes written point 1, and loop end 19 becomes point 11, the last kept point
    // (18).
    EXPECT_EQ(reduced.volumeLoopStart, 1);
    EXPECT_EQ(reduced.volumeLoopEnd, 11);

    EXPECT_EQ(x.instruments[1].volumeCount, 3);
    EXPECT_EQ(x.instruments[1].volumePoints[1], std::make_pair(5, 64));
    EXPECT_EQ(x.instruments[1].volumeSustain, 1);
    EXPECT_EQ(x.instruments[2].volumeCount, 0);
    EXPECT_EQ(x.instruments[2].volumeFlags, 0);
}

// 40 channels are kept, and 300 rows are cut to 256. A pattern with rows but no cells gives empty
// rows. Cells of the 60-channel pattern are read within the song's 40 channels.
TEST_F(XmWriterTest, SurvivesSongsTheFormatCannotHoldWhole) {
    Module m;
    startSong(m, 40);
    m.orderCount = 3;
    m.orders[1] = 1;
    m.orders[2] = 2;
    addPattern(m, 0, 300, 40, 2); // more rows than XM holds
    setCell(m, 0, 0, 35, 49, 1, {{0, 0}, {Arpeggio, 0x47}});
    setCell(m, 0, 1, 35, 0, 0, {{0, 0}, {Arpeggio, 0}});
    setCell(m, 0, 299, 39, 50, 1);
    m.patterns[1].rows = 10;    // rows but no cells
    addPattern(m, 2, 4, 60, 0); // more channels than the song, cells without effect slots
    setCell(m, 2, 0, 0, 49, 1);
    setCell(m, 2, 0, 59, 49, 1);
    setCell(m, 2, 1, 0, 0, 1);
    addSample(m, 0, 16);
    InstrumentRecord& ins = addInstrument(m, 0, 0);
    ins.sampleMap[0] = 500; // not a sample of the song: counts as none
    m.songFlags = ModInstrumentRules;

    XmFile x = exportAndParse(m);
    EXPECT_EQ(x.channels, 40);
    ASSERT_EQ(x.patternCount, 3);
    EXPECT_EQ(x.rows[0], 256);
    // The second row's arpeggio of 0 is written with the remembered 0x47.
    EXPECT_EQ(x.cell(0, 1, 35), (XmCell{0, 0, 0, 0, 0x47}));
    EXPECT_EQ(x.rows[1], 10);
    EXPECT_EQ(x.cell(1, 9, 39), XmCell{});
    EXPECT_EQ(x.cell(2, 0, 0), (XmCell{49, 1, 0, 0, 0}));
    // Under MOD rules, instrument 1 counts as empty here, so the cell with an instrument and no
    // note becomes note 97.
    EXPECT_EQ(x.cell(2, 1, 0), (XmCell{97, 1, 0, 0, 0}));
    EXPECT_EQ(x.instruments[0].keymap[0], 0);
}

// The channel count rounds up to an even number (33 becomes 34). 255 is cut to 254 only when the
// last channel is empty. Otherwise the export is refused with a message and no file.
TEST_F(XmWriterTest, WritesOnlyChannelCountsTheLoaderAccepts) {
    struct Case {
        int channels;
        int lastUsed; // channel holding a note, or -1
        int written;  // 0: refused
    };
    const Case cases[] = {
        {2, 1, 2},       {32, 31, 32},    {33, 32, 34},
        {254, 253, 254}, {255, 253, 254}, // the 255th channel is empty, so nothing is lost
        {255, 254, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        Module m;
        startSong(m, c.channels);
        addPattern(m, 0, 2, c.channels, 1);
        setCell(m, 0, 1, c.lastUsed, 49, 1);
        addSample(m, 0, 16);
        addInstrument(m, 0, 0);
        std::string target = path(std::to_string(c.channels) + "-" + std::to_string(c.lastUsed) + ".xm");
        std::string error;
        int rc = exportXm(m, target, &error);
        if (c.written == 0) {
            EXPECT_EQ(rc, kErrNotFormat);
            EXPECT_NE(error.find("254 channels"), std::string::npos) << error;
            EXPECT_FALSE(std::filesystem::exists(target));
            continue;
        }
        ASSERT_EQ(rc, kOk) << error;
        Module back;
        ASSERT_EQ(loadStandardModule(target, back), kOk);
        EXPECT_EQ(back.channelCount, c.written);
        const std::uint8_t* cell = back.patterns[0].cellAt(1, c.lastUsed);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell[0], 49);
    }
}

// A speed above 31 is written smaller, and pattern delays make up the rest. 127 becomes 21 with
// 0xEE5, six rows of 21 ticks, placed in the row's first free effect column. The delay repeats on
// every row until the speed drops back to 31 or less.
TEST_F(XmWriterTest, RowsSlowerThanSpeed31GetPatternDelays) {
    Module m;
    startSong(m, 3);
    m.orderCount = 2;
    m.orders[1] = 1;
    addPattern(m, 0, 5, 3, 1);
    addPattern(m, 1, 2, 3, 1);
    addPattern(m, 2, 2, 3, 1);                    // not played
    setCell(m, 0, 1, 0, 0, 0, {{SetSpeed, 127}}); // written as speed 21, six rows of it
    setCell(m, 0, 2, 0, 0, 0, {{VolSlide, 1}});
    setCell(m, 0, 2, 1, 0, 0, {{PortaUp, 1}});
    setCell(m, 0, 3, 2, 0, 0, {{PatternDelay, 1}});  // two rows of 127 ticks: the most a delay gives
    setCell(m, 0, 4, 0, 0, 0, {{SetSpeedOrBpm, 5}}); // back to a speed XM holds
    setCell(m, 1, 0, 1, 0, 0, {{SetSpeed, 40}});
    setCell(m, 2, 0, 0, 0, 0, {{SetSpeed, 64}});

    XmFile x = exportAndParse(m);
    EXPECT_EQ(x.cell(0, 0, 1), XmCell{});
    EXPECT_EQ(x.cell(0, 1, 0), (XmCell{0, 0, 0, 0x0F, 21}));
    EXPECT_EQ(x.cell(0, 1, 1), (XmCell{0, 0, 0, 0x0E, 0xE5}));
    EXPECT_EQ(x.cell(0, 2, 2), (XmCell{0, 0, 0, 0x0E, 0xE5})) << "the first free effect column";
    // The source delay of one repeat becomes 12 rows of speed 21 in all, written as 0xEEB.
    EXPECT_EQ(x.cell(0, 3, 2), (XmCell{0, 0, 0, 0x0E, 0xEB}));
    EXPECT_EQ(x.cell(0, 3, 0), XmCell{});
    EXPECT_EQ(x.cell(0, 4, 0), (XmCell{0, 0, 0, 0x0F, 5}));
    EXPECT_EQ(x.cell(0, 4, 1), XmCell{});
    // Speed 40 is written as 20 with one extra row, 0xEE1, on this row and the next.
    EXPECT_EQ(x.cell(1, 0, 1), (XmCell{0, 0, 0, 0x0F, 20}));
    EXPECT_EQ(x.cell(1, 0, 0), (XmCell{0, 0, 0, 0x0E, 0xE1}));
    EXPECT_EQ(x.cell(1, 1, 0), (XmCell{0, 0, 0, 0x0E, 0xE1}));
    // The pattern is not played, so 64 is written as 16 with no delay beside it.
    EXPECT_EQ(x.cell(2, 0, 0), (XmCell{0, 0, 0, 0x0F, 16}));
    EXPECT_EQ(x.cell(2, 0, 1), XmCell{}) << "a pattern the song does not play is left as it is";
}

// A song that names no channels (an S3M can) still makes an XM that loads: two empty channels.
TEST_F(XmWriterTest, ASongWithoutChannelsIsWrittenWithTwoEmptyOnes) {
    Module m;
    startSong(m, 0);
    addPattern(m, 0, 64, 0, 1);
    ASSERT_EQ(exportXm(m, path()), kOk);
    Module back;
    ASSERT_EQ(loadStandardModule(path(), back), kOk);
    EXPECT_EQ(back.channelCount, 2);
    EXPECT_EQ(back.orderCount, 1);
}

// The tracker name carries the S3M mark, yet the file still reloads as XM with its title intact.
TEST_F(XmWriterTest, TrackerNamesThatSpellAnotherFormatStillReadBackAsXm) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 1, 2, 1);
    std::snprintf(m.songTitle, sizeof m.songTitle, "%s", "kept title");
    std::snprintf(m.trackerName, sizeof m.trackerName, "%s", "abcdefSCRM"); // S3M's mark at offset 44
    ASSERT_EQ(exportXm(m, path()), kOk);
    Module back;
    ASSERT_EQ(loadStandardModule(path(), back), kOk);
    EXPECT_EQ(back.type, TypeXM);
    EXPECT_STREQ(back.songTitle, "kept title");
}

// Exporting twice gives identical bytes. The arpeggio memory left by the first export does not
// reach the second, so row 0's arpeggio of 0 is still dropped.
TEST_F(XmWriterTest, SameSongGivesIdenticalFiles) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 2, 2, 1);
    setCell(m, 0, 0, 0, 49, 1, {{Arpeggio, 0}});
    setCell(m, 0, 1, 0, 49, 1, {{Arpeggio, 0x12}}); // leaves the arpeggio memory set at the end
    addSample(m, 0, 16);
    addInstrument(m, 0, 0);
    auto first = test::exportXmBytes(m, path("a.xm"));
    auto second = test::exportXmBytes(m, path("b.xm"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(XmFile::parse(second).cell(0, 0, 0), (XmCell{49, 1, 0, 0, 0}));
}

// The target lies in a folder that does not exist. The export fails with a message and creates
// nothing.
TEST_F(XmWriterTest, ReportsAFileThatCannotBeWritten) {
    Module m;
    startSong(m, 2);
    addPattern(m, 0, 1, 2, 1);
    std::string error;
    std::string target = (dir_.path() / "missing" / "out.xm").string();
    EXPECT_NE(exportXm(m, target, &error), kOk);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(target));
}

} // namespace
} // namespace tarnwick

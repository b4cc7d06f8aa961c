// XM loader: header, pattern packing, effect translation, instruments, envelopes, samples and the message.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/EffectTranslation.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/ModuleDump.h"
#include "core/PatternCell.h"
#include "loaders/StandardRegistry.h"
#include "loaders/XmLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::Bytes;
using tarnwick::test::TempFile;

namespace {

// One XM sample as the builder writes it: a 40-byte header from these fields, and separately the
// stored bytes, appended after the instrument's headers. Setting length apart from data.size()
// lets the header claim more frames than the file holds, which the truncation and ADPCM tests rely
// on.
struct XmSample {
    std::vector<std::uint8_t> data; // stored (delta-coded) bytes; length defaults to their count
    std::optional<std::uint32_t> length;
    std::uint32_t loopStart = 0;
    std::uint32_t loopLength = 0;
    // Written as the header's volume byte; the dump test expects a sample written with the default
    // 64 to list volume 255.
    std::uint8_t volume = 64;
    // Type byte: tests put the loop kind and SAMPLE_16BIT here, and the 16-bit bit makes the
    // loader halve lengths and loop bounds.
    std::uint8_t type = 0;
    std::uint8_t reserved = 0; // 0xAD: data packed as 4-bit ADPCM
    std::string name;
};

// An empty data vector gives a header of length 0, and the loader drops such samples (see
// KeepsOnlySamplesWithDataAndMapsNotesToThem).
XmSample sampleOf(std::vector<std::uint8_t> data, std::string name = "") {
    XmSample s;
    s.data = std::move(data);
    s.name = std::move(name);
    return s;
}

// At most 12 points are stored, but count is written on its own, so a test can claim more points
// than exist. Tests brace-initialise it positionally as {points, count, sustain, loopStart,
// loopEnd, type}.
struct XmEnvelope {
    std::vector<std::pair<unsigned, unsigned>> points;
    unsigned count = 0;
    unsigned sustain = 0, loopStart = 0, loopEnd = 0;
    unsigned type = 0;
};

// headerSize goes into the file and also sets how far putInstrument pads with zeros. The default
// 263 leaves 20 zero bytes after the 243 bytes it always writes; 29 stops right after the sample
// count.
struct XmInstrument {
    std::string name;
    std::uint32_t headerSize = 263;
    std::optional<unsigned> sampleCount; // defaults to samples.size()
    // Maps each of the 96 notes to a local sample index; it is zero-filled, so every note names
    // sample 0 unless a test changes it.
    std::array<std::uint8_t, 96> map{};
    XmEnvelope volume, panning;
    unsigned vibratoDepth = 0, fadeout = 0;
    std::vector<XmSample> samples;
};

// Positional init is {rows, packed, headerLength}. packed is raw XM pattern data: a byte with 0x80
// set is a mask of which fields follow (0x01 note, 0x02 instrument, 0x04 volume, 0x08 effect, 0x10
// operand), and any other byte starts a full five-byte cell.
struct XmPattern {
    unsigned rows = 64;
    std::vector<std::uint8_t> packed;
    unsigned headerLength = 0; // 0: the usual 9 (8 for version 0x0102); more is padded with 0xEE
};

// buildXm turns this into bytes. headerSize counts from offset 60 and includes its own four bytes:
// 20 bytes of fixed fields plus the 256-byte order table give the default 276. The optional counts
// override the vector sizes, so a test can declare more or fewer items than it stores.
struct XmSong {
    unsigned version = 0x0104;
    std::uint32_t headerSize = 276;
    std::vector<std::uint8_t> headerExtra; // bytes after the order table inside the declared header
    // A single order that plays pattern 0.
    std::vector<std::uint8_t> orders{0};
    unsigned channels = 2;
    std::optional<unsigned> patternCount, instrumentCount, orderCount;
    // A flags value of 1 is read back as LinearFrequencies in ReadsHeaderThroughTheRegistry.
    unsigned flags = 1, speed = 6, bpm = 125;
    // One 64-row pattern with no packed data.
    std::vector<XmPattern> patterns{XmPattern{}};
    std::vector<XmInstrument> instruments;
    // When set, a "text" block with a 32-bit length follows everything else; textLength can
    // overstate that length.
    std::optional<std::string> text;
    std::optional<std::uint32_t> textLength;
};

// Always writes 12 points of two 16-bit values (48 bytes). It zero-fills missing points and drops
// any past the twelfth, so the header layout stays fixed whatever count claims.
void putEnvelopePoints(Bytes& b, const XmEnvelope& e) {
    for (std::size_t p = 0; p < 12; ++p) {
        b.u16le(p < e.points.size() ? e.points[p].first : 0);
        b.u16le(p < e.points.size() ? e.points[p].second : 0);
    }
}

// Writes the instrument header, then one 40-byte sample header per sample; the sample bytes come
// later from putSampleData, at a place set by the version (see buildXm). After the sample count
// come the sample header size 40, the note map, both envelopes' points, their counts, sustain and
// loop points and types, then vibrato type 1, sweep 2, the depth, rate 4, the fadeout and two zero
// bytes: 243 bytes in all.
void putInstrument(Bytes& b, const XmInstrument& in) {
    const std::size_t start = b.size();
    b.u32le(in.headerSize).text(in.name, 22).u8(0).u16le(in.sampleCount.value_or(in.samples.size()));
    // 29 bytes is exactly size, name, one byte and count (4 + 22 + 1 + 2), so a header this short
    // ends here with no sample headers, even when sampleCount is nonzero.
    if (in.headerSize == 29) return;
    b.u32le(40);
    for (std::uint8_t m : in.map) b.u8(m);
    putEnvelopePoints(b, in.volume);
    putEnvelopePoints(b, in.panning);
    b.u8(in.volume.count).u8(in.panning.count);
    b.u8(in.volume.sustain).u8(in.volume.loopStart).u8(in.volume.loopEnd);
    b.u8(in.panning.sustain).u8(in.panning.loopStart).u8(in.panning.loopEnd);
    b.u8(in.volume.type).u8(in.panning.type);
    b.u8(1).u8(2).u8(in.vibratoDepth).u8(4).u16le(in.fadeout).u16le(0);
    while (b.size() < start + in.headerSize) b.u8(0);
    // Each sample header is three 32-bit values, six single bytes and a 22-byte name: the 40 bytes
    // announced above.
    for (const XmSample& s : in.samples) {
        b.u32le(s.length.value_or(static_cast<std::uint32_t>(s.data.size())))
            .u32le(s.loopStart)
            .u32le(s.loopLength);
        // After the volume come a fixed finetune 0xF0, the type, panning 0x80 and relative note
        // 0xF4, then the reserved byte, where 0xAD marks ADPCM.
        b.u8(s.volume).u8(0xF0).u8(s.type).u8(0x80).u8(0xF4).u8(s.reserved).text(s.name, 22);
    }
}

// Appends each sample's stored bytes back to back with nothing between them, so everything after
// sits where the stored bytes end, whatever the header lengths say.
void putSampleData(Bytes& b, const XmInstrument& in) {
    for (const XmSample& s : in.samples) b.data.insert(b.data.end(), s.data.begin(), s.data.end());
}

// Each pattern header is length, packing type 0, rows and packed size: 9 bytes. Version 0x0102
// uses 8, with rows in one byte holding rows - 1, so 64 rows are stored as 63. A larger
// headerLength adds 0xEE bytes after those fields, which the loader has to skip by the stored
// length.
void putPatterns(Bytes& b, const XmSong& song) {
    for (const XmPattern& p : song.patterns) {
        const unsigned fields = song.version == 0x0102 ? 8 : 9;
        const unsigned length = p.headerLength ? p.headerLength : fields;
        if (song.version == 0x0102)
            b.u32le(length).u8(0).u8(p.rows - 1);
        else
            b.u32le(length).u8(0).u16le(p.rows);
        b.u16le(p.packed.size());
        if (length > fields) b.fill(length - fields, 0xEE);
        b.data.insert(b.data.end(), p.packed.begin(), p.packed.end());
    }
}

// Writes the 60-byte fixed prefix, the header with its order table, then patterns, instruments and
// sample data. Version 0x0104 puts all patterns first and then each instrument followed by its
// sample data. Any other version writes all instrument headers, then the patterns, then all sample
// data; DecodesDeltaSamplesOfBothWidths loads that layout with 0x0103.
std::vector<std::uint8_t> buildXm(const XmSong& song) {
    Bytes b;
    // 17 + 20 + 1 + 20 + 2 bytes, so the header always starts at offset 60.
    b.text("Extended Module: ", 17).text("Test song", 20).u8(0x1A).text("Tracker X", 20).u16le(song.version);
    b.u32le(song.headerSize);
    // The restart position is always written as 1.
    b.u16le(song.orderCount.value_or(song.orders.size())).u16le(1).u16le(song.channels);
    b.u16le(song.patternCount.value_or(song.patterns.size()));
    b.u16le(song.instrumentCount.value_or(song.instruments.size()));
    b.u16le(song.flags).u16le(song.speed).u16le(song.bpm);
    // The order table is always 256 bytes. Unused entries are 0, and orders past 256 are never
    // written, even when orderCount claims 257.
    for (std::size_t i = 0; i < 256; ++i) b.u8(i < song.orders.size() ? song.orders[i] : 0);
    b.data.insert(b.data.end(), song.headerExtra.begin(), song.headerExtra.end());
    // A size under 276 cuts the header short: 12 gives 60 + 12 = 72 bytes, which end right after
    // the pattern count. A larger size is not padded here; headerExtra supplies those bytes.
    if (song.headerSize < 276) b.data.resize(60 + song.headerSize);
    if (song.version == 0x0104) {
        putPatterns(b, song);
        for (const XmInstrument& in : song.instruments) {
            putInstrument(b, in);
            putSampleData(b, in);
        }
    } else {
        for (const XmInstrument& in : song.instruments) putInstrument(b, in);
        putPatterns(b, song);
        for (const XmInstrument& in : song.instruments) putSampleData(b, in);
    }
    if (song.text) {
        // The length written may exceed the bytes that follow, to test reading past the end.
        b.text("text", 4).u32le(song.textLength.value_or(static_cast<std::uint32_t>(song.text->size())));
        b.text(*song.text, song.text->size());
    }
    return b.data;
}

// The zero-filled map sends all 96 notes to the one sample.
XmInstrument oneSampleInstrument(const std::string& name, std::vector<std::uint8_t> data) {
    XmInstrument in;
    in.name = name;
    in.samples.push_back(sampleOf(std::move(data)));
    return in;
}

// Copies one unpacked cell, six bytes in these tests: note, instrument, then the volume-column
// effect and operand, then the effect-column effect and operand. Rows the packed data never reach
// hold no cell, so cellAt returns null and this gives an empty vector.
std::vector<std::uint8_t> cellBytes(const PatternRecord& p, int row, int channel) {
    const std::uint8_t* c = p.cellAt(row, channel);
    return c ? std::vector<std::uint8_t>(c, c + p.cellSize()) : std::vector<std::uint8_t>{};
}

// Gives an empty string when the module has no message, so comparisons need no null check.
std::string message(const Module& m) {
    return m.messageText() ? m.messageText() : "";
}

// One instrument with a looping sample and envelopes, one pattern with a note: the XM row of the
// registry-wide tests.
std::vector<std::uint8_t> minimalXm() {
    XmSong song;
    XmInstrument lead;
    lead.name = "lead";
    XmSample sample = sampleOf(std::vector<std::uint8_t>(32, 1), "lead sample");
    sample.loopStart = 4;
    sample.loopLength = 16;
    sample.type = LOOP_FORWARD;
    lead.samples.push_back(sample);
    // Values in the 0..64 range, count 3, sustain point 1 and loop 0..1, with sustain on but
    // ENV_LOOP not set.
    lead.volume = {{{0, 64}, {10, 32}, {20, 0}}, 3, 1, 0, 1, ENV_ENABLED | ENV_SUSTAIN};
    song.instruments.push_back(lead);
    // 0x31 lacks the 0x80 bit, so it is the note byte of a full cell: note 49, instrument 1,
    // volume 0x40, effect 0x0A, operand 0x21.
    song.patterns[0].packed = {0x31, 1, 0x40, 0x0A, 0x21};
    return buildXm(song);
}
// The correct 16-character magic should be identified as XM, while one that differs only in its
// last character should get an empty name.
std::vector<test::SignatureCase> xmSignatures() {
    return {{"Extended Module:", test::probeWith(0, "Extended Module:"), "XM"},
            {"Extended Module.", test::probeWith(0, "Extended Module."), ""}};
}

// A namespace-scope object, so the row is registered during static initialisation, before any test
// runs.
const tarnwick::test::FormatCaseRegistrar kXmRow{
    {"XM", TypeXM, minimalXm, {58, 60, 64, 68, 70, 72, 336, 363}, "xm", 0, xmSignatures}};

} // namespace

// Loads by file path through the registry, not through XmLoader directly, so the registry itself
// has to choose the XM loader.
TEST(XmLoader, ReadsHeaderThroughTheRegistry) {
    XmSong song;
    song.orders = {0, 1, 0};
    song.patterns = {XmPattern{64, {}}, XmPattern{32, {}}};
    song.channels = 40;
    song.speed = 3;
    song.bpm = 140;
    song.instruments = {oneSampleInstrument("Lead", {1, 2})};
    TempFile file(buildXm(song), ".xm");
    Module m;
    ASSERT_EQ(loadStandardModule(file.path(), m), kOk);
    EXPECT_EQ(m.type, TypeXM);
    EXPECT_STREQ(m.songTitle, "Test song");
    EXPECT_STREQ(m.trackerName, "Tracker X");
    // The signature keeps all 17 bytes, trailing space included.
    EXPECT_EQ(std::string(m.signature, 17), "Extended Module: ");
    EXPECT_EQ(m.titleEnd, 0);
    EXPECT_EQ(m.formatVersion, 0x0104);
    // The 276 that buildXm writes is reported as 272.
    EXPECT_EQ(m.headerSize, 272u);
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.orders[1], 1);
    EXPECT_EQ(m.restartPosition, 1);
    EXPECT_EQ(m.channelCount, 40);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.patterns[1].rows, 32);
    EXPECT_EQ(m.patterns[1].channels, 40);
    // Two effect slots per cell: the volume column and the effect column.
    EXPECT_EQ(m.patterns[1].effectSlots, 2);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_STREQ(m.instruments[0].name, "Lead");
    EXPECT_EQ(m.flags, LinearFrequencies);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.defaultSpeed, 3);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.mainVolume, 255);
    // Only channels 0..31 get the centre pan of 128; channel 32 stays 0 even though the song has
    // 40 channels.
    EXPECT_EQ(m.channelPanning[0], 128);
    EXPECT_EQ(m.channelPanning[31], 128);
    EXPECT_EQ(m.channelPanning[32], 0);
}

TEST(XmLoader, HeaderSizeDecidesWhereThePatternsStart) {
    // A long header: extra bytes are skipped.
    XmSong longHeader;
    // The 20 extra bytes sit inside the declared header, so the pattern starts at offset 60 + 296,
    // not right after the order table.
    longHeader.headerSize = 276 + 20;
    longHeader.headerExtra.assign(20, 0xEE);
    // 0x81 is a mask carrying only a note, here 49.
    longHeader.patterns = {XmPattern{1, {0x81, 49}}};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(longHeader), m), kOk);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 49);

    // A header that stops after the pattern count: the remaining fields read as 0.
    XmSong shortHeader;
    // 60 + 12 bytes hold the size field, order count, restart, channels and pattern count; the
    // order table is cut off as well.
    shortHeader.headerSize = 12;
    shortHeader.patterns = {XmPattern{1, {0x81, 50}}};
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(shortHeader), m), kOk);
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.instrumentCount, 0);
    EXPECT_EQ(m.defaultBpm, 0);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 50);
}

// Each case changes one field of an otherwise loadable one-instrument song. Every case must fail
// with its code and leave m.loaded false.
TEST(XmLoader, RefusesVariantsAndCountsItCannotHold) {
    struct Case {
        const char* what;
        void (*change)(XmSong&);
        int expected;
    };
    // Other tests set the limits: 255 channels and 256 rows load, so 256 channels and 257 rows are
    // the first values refused. Instrument header sizes 32 and 264 both give kErrMemory, while the
    // default 263 loads. A map entry of 2 with one sample is refused, while an entry equal to the
    // sample count loads as "no sample".
    const Case cases[] = {
        {"version 0x0101", [](XmSong& s) { s.version = 0x0101; }, kErrNotFormat},
        {"version 0x0105", [](XmSong& s) { s.version = 0x0105; }, kErrNotFormat},
        {"header size below 4", [](XmSong& s) { s.headerSize = 3; }, kErrNotFormat},
        {"257 orders", [](XmSong& s) { s.orderCount = 257; }, kErrNotFormat},
        {"257 patterns", [](XmSong& s) { s.patternCount = 257; }, kErrNotFormat},
        {"257 instruments", [](XmSong& s) { s.instrumentCount = 257; }, kErrNotFormat},
        {"256 channels", [](XmSong& s) { s.channels = 256; }, kErrNotFormat},
        {"257 rows", [](XmSong& s) { s.patterns[0].rows = 257; }, kErrNotFormat},
        {"instrument header 32", [](XmSong& s) { s.instruments[0].headerSize = 32; }, kErrMemory},
        {"instrument header 264", [](XmSong& s) { s.instruments[0].headerSize = 264; }, kErrMemory},
        {"note map beyond the samples", [](XmSong& s) { s.instruments[0].map[10] = 2; }, kErrNotFormat},
    };
    // A fresh song for every case, so no change carries over into the next case.
    for (const Case& c : cases) {
        XmSong song;
        song.instruments = {oneSampleInstrument("a", {1, 2, 3})};
        c.change(song);
        Module m;
        EXPECT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), c.expected) << c.what;
        EXPECT_FALSE(m.loaded) << c.what;
    }
}

TEST(XmLoader, UnpacksMaskedAndFullCells) {
    XmSong song;
    song.channels = 3;
    // Row 0: 49 starts a full cell (note 49, instrument 3, volume 0x40, effect 0x0E, operand
    // 0x62). 0x89 is a mask for note and effect, so 97 and 0x0C follow and the operand stays 0.
    // 0x80 is an empty cell. Row 1: 0x94 carries volume 0xC8 and operand 0x37, with effect 0.
    song.patterns = {XmPattern{
        2,
        {
            // row 0: full cell; masked cell with note and effect only; mask with nothing
            49,
            3,
            0x40,
            0x0E,
            0x62, //
            0x89,
            97,
            0x0C, //
            0x80,
            // row 1, channel 0: volume column and operand only; the data then ends
            0x94,
            0xC8,
            0x37,
        },
    }};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    const PatternRecord& p = m.patterns[0];
    // Volume 0x40 becomes SetVolume 192, and E with 0x62 becomes PatternLoop 2.
    EXPECT_EQ(cellBytes(p, 0, 0), (std::vector<std::uint8_t>{49, 3, SetVolume, 192, PatternLoop, 2}));
    // Note 97 is a key-off, and effect 0x0C with no operand is SetVolume 0.
    EXPECT_EQ(cellBytes(p, 0, 1), (std::vector<std::uint8_t>{NoteKeyOff, 0, 0, 0, SetVolume, 0}));
    EXPECT_EQ(cellBytes(p, 0, 2), (std::vector<std::uint8_t>(6, 0)));
    // Effect 0 with operand 0x37 is an arpeggio, and volume 0xC8 is panning 136.
    EXPECT_EQ(cellBytes(p, 1, 0), (std::vector<std::uint8_t>{0, 0, SetPanning, 136, Arpeggio, 0x37}));
    // The data end inside row 1, yet the row still holds zeroed cells for the channels after the
    // last one read.
    EXPECT_EQ(cellBytes(p, 1, 1), (std::vector<std::uint8_t>(6, 0)));
}

TEST(XmLoader, NotesPastTheCellRangePlayNothing) {
    // A masked note byte can hold any value; 98..120 are kept, larger ones mean no note.
    XmSong song;
    song.channels = 3;
    // Three masks that each carry only a note: 120, 131 and 0xFF.
    song.patterns = {XmPattern{1, {0x81, 120, 0x81, 131, 0x81, 0xFF}}};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 120);
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[kCellNote], NoteNone);
    EXPECT_EQ(m.patterns[0].cellAt(0, 2)[kCellNote], NoteNone);
    // An empty report from checkModule means the NoteNone cells pass the module's checks.
    EXPECT_EQ(checkModule(m), "");
}

TEST(XmLoader, PackedDataShorterThanThePatternLeavesTheRestEmpty) {
    XmSong song;
    song.channels = 2;
    // A full cell cut after its note and instrument, declared as the whole pattern.
    song.patterns = {XmPattern{4, {60, 1}}};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    // The cell keeps what was read and has zeros for the volume and effect it never got.
    EXPECT_EQ(cellBytes(m.patterns[0], 0, 0), (std::vector<std::uint8_t>{60, 1, 0, 0, 0, 0}));
    EXPECT_EQ(cellBytes(m.patterns[0], 0, 1), (std::vector<std::uint8_t>(6, 0)));
    // Rows the data never reaches hold no cells; they play empty.
    EXPECT_EQ(m.patterns[0].rows, 4);
    for (int row = 1; row < 4; ++row)
        for (int channel = 0; channel < 2; ++channel) EXPECT_EQ(m.patterns[0].cellAt(row, channel), nullptr);
}

// cellRows counts the rows with stored cells: every row up to the last one whose data hold
// anything. Trailing empty rows, or a pattern of nothing but empty masks, store no cells.
TEST(XmLoader, PatternsHoldCellsOnlyForTheRowsTheirDataReaches) {
    struct Case {
        const char* name;
        std::uint16_t version;
        unsigned channels;
        XmPattern pattern;
        int rows;
        std::size_t cellRows;
    } cases[] = {
        // Version 0x0102 stores rows - 1 in one byte.
        {"old version, no data", 0x0102, 2, XmPattern{64, {}}, 64, 0},
        {"no rows", 0x0104, 2, XmPattern{0, {}}, 1, 0},
        {"empty cells only", 0x0104, 2, XmPattern{64, std::vector<std::uint8_t>(128, 0x80)}, 64, 0},
        {"a note in the first row", 0x0104, 255, XmPattern{256, {0x81, 49}}, 256, 1},
        {"a note in the third row", 0x0104, 4,
         XmPattern{64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 50}}, 64, 3},
        {"every row", 0x0104, 1, XmPattern{3, {0x81, 49, 0x80, 0x81, 50}}, 3, 3},
    };
    // Example, "a note in the third row": with 4 channels, eight 0x80 bytes fill rows 0 and 1, a
    // ninth is row 2 channel 0, and 0x81 50 is channel 1. That stores rows 0..2, 3 × 4 × 6 = 72
    // bytes. "no rows" reads back as 1 row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmSong song;
        song.version = c.version;
        song.channels = c.channels;
        song.patterns = {c.pattern};
        Module m;
        ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
        const PatternRecord& p = m.patterns[0];
        EXPECT_EQ(p.rows, c.rows);
        EXPECT_EQ(p.channels, c.channels);
        // Six bytes per cell and one cell per channel in each stored row.
        EXPECT_EQ(p.cells.size(), c.cellRows * c.channels * 6);
    }
}

TEST(XmLoader, PatternsWithoutDataCostNothing) {
    // 256 patterns of 256 rows and 255 channels, none holding data: a few kilobytes of file.
    XmSong song;
    // 255 channels and 256 rows, the largest values the refusal test lets through.
    song.channels = 255;
    song.patterns.assign(256, XmPattern{256, {}});
    const std::vector<std::uint8_t> file = buildXm(song);
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), file, m), kOk);
    std::size_t cellBytes = 0;
    for (int p = 0; p < m.patternCount; ++p) cellBytes += m.patterns[p].cells.size();
    EXPECT_EQ(cellBytes, 0u);
    // Each empty pattern costs a 9-byte header: 336 + 256 × 9 = 2640 bytes.
    EXPECT_LT(file.size(), 8192u);
}

TEST(XmLoader, PatternDataStartWhereTheStoredHeaderLengthSays) {
    XmSong song;
    song.channels = 1;
    // The first header claims 272 bytes, so 263 bytes of 0xEE follow its 9 fields before 0x83 49
    // 2, a mask for note and instrument.
    song.patterns = {XmPattern{2, {0x83, 49, 2}, 272}, XmPattern{2, {0x81, 50}}};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(cellBytes(m.patterns[0], 0, 0), (std::vector<std::uint8_t>{49, 2, 0, 0, 0, 0}));
    EXPECT_EQ(cellBytes(m.patterns[1], 0, 0)[0], 50) << "the next pattern follows the longer header";
}

TEST(XmLoader, TranslatesTheVolumeColumn) {
    // An empty CellEffect means no effect. Volumes 0x10..0x50 give (v - 0x10) × 4, held at 255:
    // 0x40 gives 192, 0x50 gives 256 and so 255. Panning gives the low nibble × 17: 0xC8 gives
    // 136. Slides keep "down" in the low nibble and move "up" to the high nibble (0x75 gives
    // 0x50). Zero-amount slides and vibrato, and 0x51..0x5F, give nothing. Tone porta keeps even 0
    // and shifts its nibble up: 0xF9 gives 0x90.
    const std::pair<std::uint8_t, CellEffect> cases[] = {
        {0x00, {}},
        {0x0F, {}},
        {0x10, {SetVolume, 0}},
        {0x40, {SetVolume, 192}},
        {0x50, {SetVolume, 255}},
        {0x51, {}},
        {0x60, {}},
        {0x63, {VolSlide, 3}},
        {0x75, {VolSlide, 0x50}},
        {0x82, {FineVolSlideDown, 2}},
        {0x9F, {FineVolSlideUp, 15}},
        {0xA4, {Vibrato, 0x40}},
        {0xB7, {Vibrato, 7}},
        {0xB0, {}},
        {0xC0, {SetPanning, 0}},
        {0xC8, {SetPanning, 136}},
        {0xCF, {SetPanning, 255}},
        {0xD3, {PanningSlide, 3}},
        {0xE3, {PanningSlide, 0x30}},
        {0xE0, {}},
        {0xF0, {TonePorta, 0}},
        {0xF9, {TonePorta, 0x90}},
    };
    // The failure message prints the volume byte in hex.
    for (const auto& [volume, expected] : cases)
        EXPECT_EQ(translateXmVolumeColumn(volume), expected) << std::hex << int(volume);
}

TEST(XmLoader, TranslatesTheEffectColumn) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    };
    // 0x0C scales by 4 and holds at 255, so 0x20 gives 128 while 0x40 and 0x99 give 255. 0x10
    // scales by 4 as well. 0x21 picks by the operand's high nibble, 1 up and 2 down, and gives
    // nothing otherwise. 0x12, 0x13 and 0x22 give nothing, and so does 0x00 with operand 0.
    const Case cases[] = {
        {0x00, 0x00, {}},
        {0x00, 0x37, {Arpeggio, 0x37}},
        {0x01, 0x20, {PortaUp, 0x20}},
        {0x0B, 0x05, {PositionJump, 0x05}},
        {0x0C, 0x40, {SetVolume, 255}},
        {0x0C, 0x20, {SetVolume, 128}},
        {0x0C, 0x99, {SetVolume, 255}},
        {0x0E, 0x62, {PatternLoop, 2}},
        {0x0E, 0xA3, {FineVolSlideUp, 3}},
        {0x0F, 0x7D, {SetSpeedOrBpm, 0x7D}},
        {0x10, 0x01, {SetGlobalVolume, 4}},
        {0x11, 0x0F, {GlobalVolSlide, 0x0F}},
        {0x12, 0x11, {}},
        {0x13, 0x11, {}},
        {0x14, 0x03, {KeyOff, 0x03}},
        {0x15, 0x10, {SetEnvelopePosition, 0x10}},
        {0x19, 0x0F, {PanningSlide, 0x0F}},
        {0x1B, 0x31, {MultiRetrig, 0x31}},
        {0x1D, 0x23, {Tremor, 0x23}},
        {0x21, 0x15, {ExtraFinePortaUp, 5}},
        {0x21, 0x27, {ExtraFinePortaDown, 7}},
        {0x21, 0x05, {}},
        {0x21, 0x35, {}},
        {0x21, 0xF5, {}},
        {0x22, 0x11, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translateXmEffect(c.effect, c.operand), c.expected)
            << std::hex << int(c.effect) << " " << int(c.operand);
}

TEST(XmLoader, KeepsOnlySamplesWithDataAndMapsNotesToThem) {
    XmSong song;
    XmInstrument first = oneSampleInstrument("one", {1, 1, 1});
    XmInstrument second;
    second.name = "two";
    second.samples = {sampleOf({}), sampleOf({5, 5})}; // local 0 is empty
    second.map.fill(1);
    second.map[0] = 0; // names the empty sample
    second.map[1] = 2; // equal to the sample count: no sample
    song.instruments = {first, second};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    // The empty local sample is dropped, so the module holds two samples, numbered globally in
    // load order.
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_EQ(m.instruments[0].sampleCount, 1);
    EXPECT_EQ(m.instruments[0].sampleMap[0], 0);
    EXPECT_EQ(m.instruments[1].sampleCount, 1);
    // Notes that name a dropped or nonexistent sample map to -1.
    EXPECT_EQ(m.instruments[1].sampleMap[0], -1);
    EXPECT_EQ(m.instruments[1].sampleMap[1], -1);
    EXPECT_EQ(m.instruments[1].sampleMap[2], 1);
    EXPECT_EQ(m.instruments[1].sampleMap[95], 1);
    // The XM map covers 96 notes; the rest of the 120-entry map stays -1.
    for (int note = 96; note < 120; ++note) EXPECT_EQ(m.instruments[1].sampleMap[note], -1) << note;
    EXPECT_EQ(m.samples[1].length, 2u);
    // The second instrument's sample points at volume envelope 2, one per instrument and numbered
    // from 1, though no envelope is enabled.
    EXPECT_EQ(m.samples[1].volumeEnvelope, 2);
}

TEST(XmLoader, ShortInstrumentHeaderKeepsItsCountButNoSamples) {
    XmSong song;
    XmInstrument bare;
    bare.name = "bare";
    bare.headerSize = 29;
    // The count of 3 is stored though no sample headers follow, and the next instrument has to
    // start right after the 29 bytes.
    bare.sampleCount = 3;
    song.instruments = {bare, oneSampleInstrument("after", {7})};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(m.instruments[0].sampleCount, 3);
    for (int note = 0; note < 120; ++note) EXPECT_EQ(m.instruments[0].sampleMap[note], -1);
    // Only the instrument that yields samples adds an envelope, so "after" gets envelope 1.
    EXPECT_EQ(m.volumeEnvelopes.count, 1u);
    EXPECT_EQ(m.samples[0].volumeEnvelope, 1);
    // Its single delta byte 7 decodes to 7, which shows its data were found where they are.
    EXPECT_EQ(static_cast<std::int8_t*>(m.samples[0].data)[0], 7);
}

TEST(XmLoader, InstrumentListEndsWithTheFile) {
    XmSong song;
    song.instruments = {oneSampleInstrument("only", {1})};
    // Two of the three declared instruments are missing; loading still succeeds and leaves them
    // empty.
    song.instrumentCount = 3;
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.sampleCount, 1);
    EXPECT_EQ(m.instruments[2].sampleMap[48], -1);
}

TEST(XmLoader, ScalesAndLimitsEnvelopes) {
    XmSong song;
    XmInstrument in = oneSampleInstrument("env", {1});
    // Four points with values 64, 32, 0 and 200, sustain point 1 and loop 0..2, all three flags
    // on.
    in.volume = {{{0, 64}, {10, 32}, {20, 0}, {30, 200}}, 4, 1, 0, 2, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP};
    // 20 points claimed, sustain and loop past the points: the count is cut to 12 and both bits cleared.
    in.panning = {{{0, 32}}, 20, 12, 3, 13, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP};
    in.vibratoDepth = 8;
    in.fadeout = 0x100;
    XmInstrument quiet = oneSampleInstrument("no envelope", {1});
    quiet.fadeout = 0x100;
    song.instruments = {in, quiet};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    ASSERT_EQ(m.volumeEnvelopes.count, 2u);
    ASSERT_EQ(m.panningEnvelopeCount, 2);
    const Envelope& v = m.volumeEnvelopes.items[0];
    EXPECT_EQ(v.pointCount, 4);
    // Values are scaled by 4: 64 becomes 256 and 32 becomes 128.
    EXPECT_EQ(v.points[0].value, 256);
    EXPECT_EQ(v.points[1].position, 10);
    EXPECT_EQ(v.points[1].value, 128);
    EXPECT_EQ(v.points[3].value, 256) << "values above 64 are limited to full volume";
    EXPECT_EQ(v.sustainPoint, 1);
    EXPECT_EQ(v.loopEnd, 2);
    EXPECT_EQ(v.flags, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP);
    const Envelope& p = m.panningEnvelopes.items[0];
    EXPECT_EQ(p.pointCount, 12);
    // Panning values scale the same way: 32 becomes 128.
    EXPECT_EQ(p.points[0].value, 128);
    EXPECT_EQ(p.flags, ENV_ENABLED);

    const SampleRecord& s = m.samples[0];
    EXPECT_EQ(s.flags, SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING);
    EXPECT_EQ(s.volumeEnvelope, 1);
    EXPECT_EQ(s.panningEnvelope, 1);
    // Vibrato type, sweep and rate pass through as written (1, 2, 4). Depth 8 doubles to 16, and
    // fadeout 0x100 doubles to 0x200.
    EXPECT_EQ(s.vibratoType, 1);
    EXPECT_EQ(s.vibratoSweep, 2);
    EXPECT_EQ(s.vibratoDepth, 16);
    EXPECT_EQ(s.vibratoRate, 4);
    EXPECT_EQ(s.fadeout, 0x200);
    EXPECT_EQ(m.samples[1].fadeout, 0) << "fade-out applies only with the volume envelope on";
    // "quiet" still gets panning envelope slot 2, one per instrument.
    EXPECT_EQ(m.samples[1].panningEnvelope, 2);
}

TEST(XmLoader, DecodesDeltaSamplesOfBothWidths) {
    for (unsigned version : {0x0104u, 0x0103u}) {
        XmSong song;
        song.version = version;
        // Deltas 1, 1, 1, 0x7C, 1 sum to 1, 2, 3, 127 and then 128, which wraps to -128. The loop
        // 3 + 2 ends at the last frame.
        XmInstrument eight = oneSampleInstrument("8", {1, 1, 1, 0x7C, 0x01});
        eight.samples[0].type = LOOP_FORWARD;
        eight.samples[0].loopStart = 3;
        eight.samples[0].loopLength = 2;
        // Little-endian deltas 0x0100, 0xFFFF (-1) and 0x0002 give 256, 255, 257; six bytes make
        // three frames.
        XmInstrument sixteen = oneSampleInstrument("16", {0x00, 0x01, 0xFF, 0xFF, 0x02, 0x00});
        sixteen.samples[0].type = SAMPLE_16BIT;
        song.instruments = {eight, sixteen};
        Module m;
        ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk) << version;
        const auto* a = static_cast<const std::int8_t*>(m.samples[0].data);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ((std::vector<int>{a[0], a[1], a[2], a[3], a[4]}), (std::vector<int>{1, 2, 3, 127, -128}));
        // The buffer leaves room for at least 8 frames past the data, counted in bytes of the
        // sample width.
        EXPECT_GE(m.samples[0].dataBytes, 5u + 8);
        const auto* b = static_cast<const std::int16_t*>(m.samples[1].data);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(m.samples[1].length, 3u);
        EXPECT_EQ((std::vector<int>{b[0], b[1], b[2]}), (std::vector<int>{256, 255, 257}));
        EXPECT_GE(m.samples[1].dataBytes, (3u + 8) * 2);
    }
}

TEST(XmLoader, DecodesAdpcmPackedSamples) {
    // Step table, then nibbles low first: steps 1 1 -1 -8 3 0 7 127 127 give 1 2 1 -7 -4 -4 3 -126 1.
    const std::vector<std::uint8_t> table = {0,    1,    2,    3,    4,    5,    6,    7,
                                             0xF8, 0x7F, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    // 16 table bytes, then ceil(9 / 2) = 5 bytes of nibbles: 21 stored bytes under a header length
    // of 9 frames.
    std::vector<std::uint8_t> packed = table;
    packed.insert(packed.end(), {0x11, 0x8F, 0x03, 0x97, 0x09});
    const std::vector<int> frames = {1, 2, 1, -7, -4, -4, 3, -126, 1};
    for (unsigned version : {0x0104u, 0x0103u}) {
        XmSong song;
        song.version = version;
        XmInstrument adpcm = oneSampleInstrument("adpcm", packed);
        adpcm.samples[0].length = 9;
        adpcm.samples[0].reserved = 0xAD;
        adpcm.samples[0].type = LOOP_FORWARD;
        adpcm.samples[0].loopStart = 2;
        adpcm.samples[0].loopLength = 20; // clamped to the 9 frames
        XmInstrument wide = oneSampleInstrument("wide", {0x00, 0x01, 0xFF, 0xFF});
        wide.samples[0].type = SAMPLE_16BIT;
        wide.samples[0].reserved = 0xAD; // only 8-bit samples are packed
        XmInstrument plain = oneSampleInstrument("plain", {5, 1, 1});
        // The 16 table bytes plus 0x21, whose nibbles 1 and 2 give frames 1 and 3.
        XmInstrument cut = oneSampleInstrument("cut", {table.begin(), table.end()});
        cut.samples[0].data.push_back(0x21); // two of the 40 frames the header claims
        cut.samples[0].length = 40;
        cut.samples[0].reserved = 0xAD;
        song.instruments = {adpcm, wide, plain, cut};
        Module m;
        ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk) << version;
        ASSERT_EQ(m.sampleCount, 4);
        ASSERT_EQ(m.samples[0].length, 9u);
        const auto* a = static_cast<const std::int8_t*>(m.samples[0].data);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(std::vector<int>(a, a + 9), frames);
        // The loop 2 + 20 is cut at the 9 frames, which leaves 7.
        EXPECT_EQ(m.samples[0].loopLength, 7u);
        const auto* b = static_cast<const std::int16_t*>(m.samples[1].data);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ((std::vector<int>{b[0], b[1]}), (std::vector<int>{256, 255}));
        // "plain" starts right after the 21 packed bytes, so its deltas 5, 1, 1 give 5, 6, 7.
        const auto* c = static_cast<const std::int8_t*>(m.samples[2].data);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ((std::vector<int>{c[0], c[1], c[2]}), (std::vector<int>{5, 6, 7}))
            << "the data stay aligned";
        // The length falls to the 2 frames the data hold.
        EXPECT_EQ(m.samples[3].length, 2u);
        const auto* d = static_cast<const std::int8_t*>(m.samples[3].data);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ((std::vector<int>{d[0], d[1]}), (std::vector<int>{1, 3}));
    }
}

TEST(XmLoader, HalvesSixteenBitLoopsAndClampsLoopsToTheSample) {
    XmSong song;
    XmInstrument wide = oneSampleInstrument("wide", std::vector<std::uint8_t>(1000, 0));
    // 1000 bytes of 16-bit data are 500 frames, and the byte loop 200 + 400 becomes frames 100 +
    // 200.
    wide.samples[0].type = SAMPLE_16BIT | LOOP_FORWARD;
    wide.samples[0].loopStart = 200;
    wide.samples[0].loopLength = 400;
    XmInstrument overlong = oneSampleInstrument("overlong", std::vector<std::uint8_t>(100, 1));
    overlong.samples[0].type = LOOP_PINGPONG;
    overlong.samples[0].loopStart = 90;
    // Starting at 90 in a 100-frame sample, the loop is cut to 10 frames.
    overlong.samples[0].loopLength = 0xFFFFFFF0;
    XmInstrument outside = oneSampleInstrument("outside", std::vector<std::uint8_t>(100, 1));
    outside.samples[0].type = LOOP_FORWARD;
    // A loop that starts at the sample's end leaves no loop: the kind becomes LOOP_NONE and the
    // length 0.
    outside.samples[0].loopStart = 100;
    outside.samples[0].loopLength = 8;
    song.instruments = {wide, overlong, outside};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(m.samples[0].length, 500u);
    EXPECT_EQ(m.samples[0].loopStart, 100u);
    EXPECT_EQ(m.samples[0].loopLength, 200u);
    EXPECT_EQ(m.samples[1].loopStart, 90u);
    EXPECT_EQ(m.samples[1].loopLength, 10u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_PINGPONG);
    EXPECT_EQ(m.samples[2].loopKind(), LOOP_NONE);
    EXPECT_EQ(m.samples[2].loopLength, 0u);
}

TEST(XmLoader, SampleLongerThanTheFileEndsWithTheFile) {
    XmSong song;
    XmInstrument in = oneSampleInstrument("huge", {1, 1, 1, 1});
    in.samples[0].length = 0xFFFFFFF8; // would wrap when 8 guard frames are added
    song.instruments = {in};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    // Only four bytes exist, so the length becomes 4, and the buffer is sized from them, not from
    // the claimed length.
    EXPECT_EQ(m.samples[0].length, 4u);
    EXPECT_LT(m.samples[0].dataBytes, 64u);
    // Deltas 1, 1, 1, 1 end at 4.
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[0].data)[3], 4);
}

TEST(XmLoader, SampleTableHoldsExactly256) {
    // song(n) builds instruments of up to 16 one-byte samples each.
    auto song = [](int samples) {
        XmSong s;
        for (int i = 0; samples > 0; ++i) {
            XmInstrument in;
            in.name = "i" + std::to_string(i);
            for (int k = 0; k < 16 && samples > 0; ++k, --samples) in.samples.push_back(sampleOf({1}));
            s.instruments.push_back(in);
        }
        return s;
    };
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song(256)), m), kOk);
    EXPECT_EQ(m.sampleCount, 256);
    // 256 samples fill 16 instruments, and instrument 15's first sample is global 15 × 16 = 240.
    EXPECT_EQ(m.instruments[15].sampleMap[0], 240);
    // One sample more than the table holds is refused.
    EXPECT_EQ(test::loadChecked(XmLoader(), buildXm(song(257)), m), kErrNotFormat);
}

TEST(XmLoader, InstrumentWithMoreThanSixteenSamples) {
    XmSong song;
    XmInstrument in;
    in.name = "many";
    for (int k = 0; k < 20; ++k) in.samples.push_back(sampleOf({static_cast<std::uint8_t>(k)}));
    // Entry 19 names the last of the 20 samples, which is also global 19 since this is the only
    // instrument.
    in.map[0] = 19;
    song.instruments = {in};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(m.instruments[0].sampleCount, 20);
    EXPECT_EQ(m.instruments[0].sampleMap[0], 19);
}

// An instrument's sample count is 16-bit; only the headers its byte-wide note map can name are taken, and
// loading stays linear however many follow.
TEST(XmLoader, SampleHeadersBeyondWhatTheNoteMapCanNameArePassedOver) {
    XmSong song;
    XmInstrument in;
    in.name = "crowded";
    // 3000 headers for empty samples, each with a name, so every header that is read adds its name
    // to the message.
    for (int k = 0; k < 3000; ++k) in.samples.push_back(sampleOf({}, "name " + std::to_string(k)));
    in.samples[1].data = {7};
    in.map[0] = 1;
    song.instruments = {in};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    // Local sample 1 is the only one with data, so it becomes global 0.
    EXPECT_EQ(m.instruments[0].sampleMap[0], 0);
    EXPECT_EQ(m.sampleCount, 1);
    // Names stop at index 255: the note map can name only 0..255, so headers from 256 on are
    // passed over.
    EXPECT_EQ(std::string(m.messageText()).find("name 256"), std::string::npos);
    EXPECT_NE(std::string(m.messageText()).find("name 255"), std::string::npos);
    in.samples[2999].data = {9};
    song.instruments = {in};
    EXPECT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kErrNotFormat)
        << "data the note map cannot reach";
}

TEST(XmLoader, SampleNamesFormTheMessageUntilATextBlockReplacesThem) {
    XmSong song;
    XmInstrument in;
    in.name = "names";
    in.samples = {sampleOf({1}, "  lead  "), sampleOf({1}), sampleOf({}, "empty sample")};
    song.instruments = {in};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    // Trailing spaces are cut and leading ones kept; the nameless sample adds no line, the empty
    // sample's name still counts, and lines are joined with \r.
    EXPECT_EQ(message(m), "  lead\rempty sample");

    song.text = "Hello\rworld";
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    // A text block takes the place of the sample names entirely.
    EXPECT_EQ(message(m), "Hello\rworld");

    // A length beyond the file takes what is there.
    song.text = "cut";
    song.textLength = 0xFFFFFFFF;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    EXPECT_EQ(message(m), "cut");
}

TEST(ModuleDump, ListsHeaderPatternInstrumentsSamplesAndEnvelopes) {
    XmSong song;
    song.channels = 1;
    song.orders = {0, 0};
    // 0x9F is a mask with all five fields: note 49, instrument 1, volume 0x40, effect 0x0A,
    // operand 0x21. 0x81 97 in row 1 is a key-off, listed as ===.
    song.patterns = {XmPattern{2, {0x9F, 49, 1, 0x40, 0x0A, 0x21, 0x81, 97}}};
    XmInstrument in = oneSampleInstrument("Bass", {1, 2});
    in.samples[0].name = "bass sample";
    in.volume = {{{0, 64}, {8, 16}}, 2, 0, 0, 0, ENV_ENABLED};
    // All 96 notes go to local sample 0, hence "1-96:0 97-120:-" in the dump.
    in.map.fill(0);
    song.instruments = {in};
    Module m;
    ASSERT_EQ(test::loadChecked(XmLoader(), buildXm(song), m), kOk);
    const std::string text = dumpModule(m);
    for (const char* expected : {
             "title: \"Test song\"\n",
             "orders: 2  restart: 1  channels: 1  patterns: 1  instruments: 1  samples: 1\n",
             "orderList: 00 00\n",
             "message:\n  bass sample\n",
             "pattern 0: rows 2  channels 1  slots 2\n",
             "00 | C-4 01 0CC0 0A21 |\n",
             "01 | === 00 0000 0000 |\n",
             "  01 \"Bass\" samples 1  map: 1-96:0 97-120:-\n",
             "  00 \"bass sample\" length 2  loop 0+0  type 0x00  volume 255",
             "volume envelope 1: flags 0x01  sustain 0  loop 0-0  speed 0  points 2: (0,256) (8,64)\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- in ---\n" << text;
    EXPECT_EQ(dumpModule(m, 1).find("\npattern "), std::string::npos) << "no such pattern";
    // Note 1 is C-0 and 120 is B-9, ten octaves of 12. A value past that range gets a leading
    // question mark.
    EXPECT_EQ(noteName(1), "C-0");
    EXPECT_EQ(noteName(120), "B-9");
    EXPECT_EQ(noteName(NoteCutValue), "^^^");
    EXPECT_EQ(noteName(200), "?C8");
}

// MikMod UNI loader: header of both revisions, instruments with envelopes, sample tuning and coding, and the
// run-length coded tracks expanded into patterns.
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

// One envelope as bytes() writes it: five bytes of flags, point count, sustain point, loop start
// and loop end, then 12 (position, value) pairs. Nodes past the twelfth are not written and
// missing ones are written as zeros. The point count is written as given, so it can name more
// points than nodes holds.
struct UniEnvelope {
    std::uint8_t flags = 0, points = 0, sustain = 0, loopStart = 0, loopEnd = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> nodes;
};

// Flags are written raw, and their bits mean different things in revisions 4 and 5. loopEnd is an
// end position in frames, not a length.
struct UniSample {
    std::uint16_t rate = 8363;
    std::uint8_t relativeNote = 0;
    std::uint8_t volume = 64;
    std::uint8_t panning = 128;
    std::uint32_t loopStart = 0, loopEnd = 0;
    std::uint16_t flags = 0;
    std::string name = "sample";
    std::vector<std::uint8_t> data; // stored bytes; the length field counts frames
    // When set, bytes() writes data.size() / 2 as the length, e.g. 6 bytes become 3 frames. It
    // does not touch flags, so tests set the 16-bit flag bit as well.
    bool sixteenBit = false;
};

struct UniInstrument {
    std::string name = "instrument";
    // One index per note for 96 notes, counted within this instrument's samples. The loader turns
    // 0 into the instrument's first sample and an index past its samples into -1.
    std::vector<std::uint8_t> map = std::vector<std::uint8_t>(96, 0);
    UniEnvelope volume, panning;
    // Type, sweep, depth and rate in file order. The loader doubles the depth, so 3 becomes 6.
    std::uint8_t vibrato[4] = {1, 2, 3, 4};
    // The loader doubles the fadeout and stops at 0xFFFF: 0x100 loads as 0x200 and 0x9000 as
    // 0xFFFF.
    std::uint16_t fadeout = 0x100;
    std::vector<UniSample> samples{UniSample{}};
};

using Track = std::vector<std::uint8_t>;

// Builds a UNI file in memory. It writes the header, the three strings, each instrument followed
// by its samples' headers, the row and track-number tables, the tracks, and finally all sample
// data in instrument order. The defaults give one 64-row, two-channel pattern whose channels name
// two empty tracks.
struct UniSong {
    // '5' writes a restart field after the order count and '4' omits it, moving every later header
    // field two bytes earlier. '6' is expected not to be recognised.
    char revision = '5';
    std::uint8_t channels = 2;
    std::vector<std::uint8_t> orders{0};
    std::uint16_t restart = 0;
    // Flag 0x02 loads as LinearFrequencies. Flag 0x01 changes how sample rates are read
    // (SampleTuning).
    std::uint8_t speed = 6, tempo = 125, flags = 0;
    // The loader skips the comment, leaving messageText() null. typeText becomes the signature.
    std::string title = "Uni song", typeText = "Fasttracker 2", comment = "A comment that is skipped";
    std::vector<UniInstrument> instruments{UniInstrument{}};
    // One row count per pattern, and the vector's size is the pattern count in the header.
    std::vector<std::uint16_t> rows{64};
    std::vector<std::uint16_t> trackNumbers{0, 1}; // pattern by pattern, channel by channel
    // Run-length coded byte streams built with entry() and join(). An empty track leaves its
    // channel without cells.
    std::vector<Track> tracks{{}, {}};
    // Offsets of count and size fields, recorded by bytes().
    mutable std::vector<std::size_t> countFields;

    // A 16-bit little-endian length followed by the bytes, with no terminator.
    static void string(Bytes& b, const std::string& s) {
        b.u16le(static_cast<unsigned>(s.size()));
        b.data.insert(b.data.end(), s.begin(), s.end());
    }
    // Always 5 + 12 * 4 = 53 bytes, however many nodes the envelope has.
    static void envelope(Bytes& b, const UniEnvelope& e) {
        b.u8(e.flags).u8(e.points).u8(e.sustain).u8(e.loopStart).u8(e.loopEnd);
        for (std::size_t k = 0; k < 12; ++k)
            b.u16le(k < e.nodes.size() ? e.nodes[k].first : 0)
                .u16le(k < e.nodes.size() ? e.nodes[k].second : 0);
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        // For revision 5, offsets 4, 5, 7, 9, 11 and 13 are the channel count and the order,
        // restart, pattern, track and instrument counts. Revision 4 files have no restart field,
        // so these offsets do not fit them.
        countFields = {4, 5, 7, 9, 11, 13};
        Bytes b;
        // "UN0" plus the revision character forms the four-byte tag.
        b.text("UN0", 3)
            .u8(static_cast<unsigned>(revision))
            .u8(channels)
            .u16le(static_cast<unsigned>(orders.size()));
        if (revision == '5') b.u16le(restart);
        b.u16le(static_cast<unsigned>(rows.size())).u16le(static_cast<unsigned>(tracks.size()));
        b.u16le(static_cast<unsigned>(instruments.size())).u8(speed).u8(tempo);
        // The order table always has 256 entries. A longer orders list raises only the count
        // field, which the loader refuses.
        for (std::size_t i = 0; i < 256; ++i) b.u8(i < orders.size() ? orders[i] : 0);
        b.fill(32, 0x40).u8(flags);
        countFields.push_back(b.size());
        string(b, title);
        string(b, typeText);
        string(b, comment);
        for (const UniInstrument& ins : instruments) {
            // Records the offset of each instrument's sample count.
            countFields.push_back(b.size());
            b.u8(static_cast<unsigned>(ins.samples.size()));
            for (std::uint8_t n : ins.map) b.u8(n);
            // The +1 skips the volume envelope's flags byte, so the recorded offset is its point
            // count.
            countFields.push_back(b.size() + 1);
            envelope(b, ins.volume);
            envelope(b, ins.panning);
            for (std::uint8_t v : ins.vibrato) b.u8(v);
            b.u16le(ins.fadeout);
            string(b, ins.name);
            // Rate, relative note, volume and panning come first, and the recorded offset then
            // marks the 32-bit frame count, followed by loop start, loop end, 16-bit flags and the
            // name.
            for (const UniSample& s : ins.samples) {
                b.u16le(s.rate).u8(s.relativeNote).u8(s.volume).u8(s.panning);
                countFields.push_back(b.size());
                // The length field counts frames: 6 bytes of 16-bit data are written as 3.
                const std::size_t frames = s.sixteenBit ? s.data.size() / 2 : s.data.size();
                b.u32le(static_cast<std::uint32_t>(frames))
                    .u32le(s.loopStart)
                    .u32le(s.loopEnd)
                    .u16le(s.flags);
                string(b, s.name);
            }
        }
        countFields.push_back(b.size());
        // Track numbers run pattern by pattern, channel by channel. With two channels, entry 2 is
        // pattern 1, channel 0.
        for (std::uint16_t r : rows) b.u16le(r);
        for (std::uint16_t t : trackNumbers) b.u16le(t);
        for (const Track& t : tracks) {
            countFields.push_back(b.size());
            b.u16le(static_cast<unsigned>(t.size()));
            b.data.insert(b.data.end(), t.begin(), t.end());
        }
        // Sample data comes last and unaligned, so dropping bytes from the end of the file
        // shortens the final sample.
        for (const UniInstrument& ins : instruments)
            for (const UniSample& s : ins.samples) b.data.insert(b.data.end(), s.data.begin(), s.data.end());
        return b.data;
    }
};

// Track entry: `rows` repeats of the opcode/argument pairs.
Track entry(std::vector<std::uint8_t> opcodes, int rows = 1) {
    Track t;
    // The top three bits hold rows - 1 and the low five the entry's size including this byte, so
    // rows is 1..8 and at most 30 opcode bytes fit. entry({1, 47, 2, 0}, 3) starts with (2 << 5) |
    // 5 = 0x45.
    t.push_back(static_cast<std::uint8_t>(((rows - 1) << 5) | (opcodes.size() + 1)));
    for (std::uint8_t byte : opcodes) t.push_back(byte);
    return t;
}
// The loader reads the entries in order, and each covers its rows starting where the previous one
// ended.
Track join(std::initializer_list<Track> parts) {
    Track t;
    for (const Track& p : parts)
        for (std::uint8_t byte : p) t.push_back(byte);
    return t;
}

// Two channels sharing one pattern, a note with volume and an effect, a looped delta-coded sample and an
// envelope.
UniSong smallSong() {
    UniSong song;
    // Channel 0, row 0: note opcode 1 with 47 (loads as 48), instrument opcode 2 with 0 (loads as
    // 1), volume opcode 15 with 32, and effect 3 + 0x0A with 0x12. Rows 1 to 3 are empty and row 4
    // is key-off (1, 96). Channel 1 is empty for two rows, then row 2 gets note 60 and effect 3 +
    // 0x0F with 6.
    song.tracks = {join({entry({1, 47, 2, 0, 15, 32, 3 + 0x0A, 0x12}), entry({}, 3), entry({1, 96})}),
                   join({entry({}, 2), entry({1, 59, 2, 0, 3 + 0x0F, 6})})};
    UniSample& s = song.instruments[0].samples[0];
    s.name = "looped";
    // Delta-decoded, these become 1..10, so frame 7 reads 8.
    s.data = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    s.loopStart = 2;
    s.loopEnd = 8;
    s.flags = 0x04 | 0x02 | 0x10; // delta, signed, loop
    // Point count 2, sustain point 1, nodes (0, 256) and (10, 64).
    song.instruments[0].volume = {ENV_ENABLED | ENV_SUSTAIN, 2, 1, 0, 0, {{0, 256}, {10, 64}}};
    return song;
}

std::vector<std::uint8_t> minimalUni() {
    return smallSong().bytes();
}

// Builds the file once so the recorded offsets match minimalUni()'s bytes.
std::vector<std::size_t> minimalUniCountFields() {
    const UniSong song = smallSong();
    (void)song.bytes();
    return song.countFields;
}

// Revisions '4' and '5' must be recognised, and '6' must not be.
std::vector<test::SignatureCase> uniSignatures() {
    UniSong song = smallSong();
    std::vector<test::SignatureCase> cases = {{"revision 5", song.bytes(), "UNI"}};
    song.revision = '4';
    cases.push_back({"revision 4", song.bytes(), "UNI"});
    song.revision = '6';
    cases.push_back({"revision 6", song.bytes(), ""});
    return cases;
}

// Registers the format with the shared format cases, passing the count-field offsets recorded for
// minimalUni's file.
const test::FormatCaseRegistrar kUniRow{
    {"UNI", TypeUNI, minimalUni, minimalUniCountFields(), "", 0, uniSignatures}};

// Revision 5 reads restart position 1 and flag 0x02 as LinearFrequencies. The tracker name is
// fixed, whatever the type text says.
TEST(UniLoader, HeaderFieldsOfBothRevisions) {
    UniSong song = smallSong();
    song.restart = 1;
    song.orders = {0, 0, 0};
    song.flags = 0x02;
    song.speed = 4;
    song.tempo = 140;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeUNI);
    EXPECT_STREQ(m.songTitle, "Uni song");
    EXPECT_STREQ(m.signature, "Fasttracker 2");
    EXPECT_STREQ(m.trackerName, "..converted..");
    EXPECT_EQ(m.messageText(), nullptr);
    EXPECT_EQ(m.restartPosition, 1);
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.channelCount, 2);
    EXPECT_EQ(m.defaultSpeed, 4);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.flags, LinearFrequencies);
    EXPECT_EQ(m.channelPanning[1], 192);

    // Without the restart field, the restart position loads as 0. The sample name still reading
    // "looped" shows the header after the order count was found two bytes earlier.
    song.revision = '4';
    song.flags = 0;
    Module old;
    ASSERT_EQ(test::loadBytes(song.bytes(), old), kOk);
    EXPECT_EQ(old.restartPosition, 0);
    EXPECT_EQ(old.flags, 0);
    EXPECT_EQ(old.orderCount, 3);
    EXPECT_STREQ(old.samples[0].name, "looped");
}

// A cell's byte; rows after the last one a track fills hold no cells and read as empty.
std::uint8_t cellByte(const PatternRecord& p, int row, int channel, std::size_t field) {
    const std::uint8_t* cell = p.cellAt(row, channel);
    return cell ? cell[field] : 0;
}

TEST(UniLoader, TracksExpandIntoCellsWithTheirRunLengths) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalUni(), m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 64);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.effectSlots, 2); // the busiest entry has one effect besides the volume
    CellRef first = m.patterns[0].cell(0, 0);
    // Note 47 + 1 = 48 and instrument 0 + 1 = 1. Volume 32 goes to slot 0 and the 3 + 0x0A effect
    // to slot 1.
    EXPECT_EQ(first.noteValue(), 48);
    EXPECT_EQ(cellByte(p, 0, 0, kCellInstrument), 1);
    EXPECT_EQ(first.effectAt(0), (CellEffect{SetVolume, scaleVolume64(32)}));
    EXPECT_EQ(first.effectAt(1), (CellEffect{VolSlide, 0x12}));
    // An empty entry repeated over three rows, then the key-off.
    for (int row = 1; row <= 3; ++row) EXPECT_EQ(cellByte(p, row, 0, kCellNote), 0) << row;
    EXPECT_EQ(cellByte(p, 4, 0, kCellNote), NoteKeyOff);
    EXPECT_EQ(cellByte(p, 5, 0, kCellNote), 0);
    // Cells stop after row 4, the last row a track fills.
    EXPECT_EQ(p.cells.size(), 5u * 2 * p.cellSize());
    // Channel 1 starts after two empty rows; its effect is in slot 1 and slot 0 stays free.
    EXPECT_EQ(cellByte(p, 2, 1, kCellNote), 60);
    EXPECT_EQ(m.patterns[0].cell(2, 1).effectAt(0), (CellEffect{}));
    EXPECT_EQ(m.patterns[0].cell(2, 1).effectAt(1), (CellEffect{SetSpeedOrBpm, 6}));
    EXPECT_EQ(checkModule(m), "");
}

TEST(UniLoader, RunLengthFormsAndSharedTracks) {
    UniSong song = smallSong();
    song.channels = 3;
    song.rows = {8, 4};
    song.orders = {0, 1};
    song.tracks = {
        join({entry({1, 47}, 3), entry({}, 2), entry({2, 4})}), // three notes, two empty rows, an instrument
        join({entry({1, 10}), {0x00}, entry({1, 20})}),         // an entry of length 0 ends the track
        join({entry({1, 30}, 8), entry({1, 31})}),              // repeats past the pattern's rows
        {0x05, 1, 40, 2},                                       // an entry cut by the end of the track
    };
    // Pattern 1 shares track 0 and names a track that does not exist.
    song.trackNumbers = {0, 1, 2, 3, 0, 99};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    const PatternRecord& p0 = m.patterns[0];
    const PatternRecord& p1 = m.patterns[1];
    // Track 0 fills channel 0 of pattern 0 and channel 1 of pattern 1 with the same cells.
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cellByte(p0, row, 0, kCellNote), 48) << row;
        EXPECT_EQ(cellByte(p1, row, 1, kCellNote), 48) << row;
    }
    EXPECT_EQ(cellByte(p0, 3, 0, kCellNote), 0);
    // Row 5 follows three notes and two empty rows. Instrument opcode 2 with 4 loads as 5.
    EXPECT_EQ(cellByte(p0, 5, 0, kCellInstrument), 5);
    // The cut entry still yields its complete note pair, 40 + 1 = 41.
    EXPECT_EQ(cellByte(p1, 0, 0, kCellNote), 41);
    // The zero byte after row 0 stops track 1, so note 21 never appears.
    EXPECT_EQ(cellByte(p0, 0, 1, kCellNote), 11);
    for (int row = 1; row < 8; ++row) EXPECT_EQ(cellByte(p0, row, 1, kCellNote), 0) << row;
    // The eight-row repeat covers all of pattern 0, and the entry after it would start past the
    // last row.
    for (int row = 0; row < 8; ++row) EXPECT_EQ(cellByte(p0, row, 2, kCellNote), 31) << row;
    EXPECT_EQ(p1.rows, 4);
    // Track 99 does not exist, so channel 2 of pattern 1 stays empty.
    for (int row = 0; row < 4; ++row) EXPECT_EQ(cellByte(p1, row, 2, kCellNote), 0) << row;
    EXPECT_EQ(checkModule(m), "");
}

// Each case is one entry on its own row of channel 0. There is no volume, so the result lands in
// slot 1. Opcodes 3..18 carry effects 0..15. Arpeggio 0 is kept while VolSlide 0 yields nothing.
// PatternBreak's 32 becomes 0x32. 3 + 0xE splits its argument: 0xC5 gives NoteCut 5 and 0x12 gives
// FinePortaUp 2.
TEST(UniLoader, TranslatesOpcodes) {
    struct Case {
        std::uint8_t opcode, argument;
        CellEffect expected;
    };
    const std::vector<Case> cases = {
        {3 + 0x0, 0x00, {Arpeggio, 0x00}},
        {3 + 0x0, 0x37, {Arpeggio, 0x37}},
        {3 + 0x1, 0x05, {PortaUp, 0x05}},
        {3 + 0x2, 0x06, {PortaDown, 0x06}},
        {3 + 0x3, 0x10, {TonePorta, 0x10}},
        {3 + 0x4, 0x44, {Vibrato, 0x44}},
        {3 + 0x5, 0x02, {TonePortaVolSlide, 0x02}},
        {3 + 0x6, 0x20, {VibratoVolSlide, 0x20}},
        {3 + 0x7, 0x11, {Tremolo, 0x11}},
        {3 + 0x8, 0x80, {SetPanning, 0x80}},
        {3 + 0x9, 0x10, {SampleOffset, 0x10}},
        {3 + 0xA, 0x00, {}},
        {3 + 0xA, 0x0F, {VolSlide, 0x0F}},
        {3 + 0xB, 0x02, {PositionJump, 0x02}},
        {3 + 0xD, 32, {PatternBreak, 0x32}},
        {3 + 0xE, 0xC5, {NoteCut, 5}},
        {3 + 0xE, 0x12, {FinePortaUp, 2}},
        {3 + 0xF, 0x7D, {SetSpeedOrBpm, 0x7D}},
        {19, 0x06, {SetSpeedOrBpm, 0x06}},
        {20, 0x0F, {VolSlideCombo, 0x0F}},
        {21, 0x12, {PortaDownCombo, 0x12}},
        {22, 0x13, {PortaUpCombo, 0x13}},
        {23, 0x01, {GlissandoControl, 0x01}},
        {24, 0x33, {MultiRetrig, 0x33}},
        {25, 0x90, {SetSpeedOrBpm, 0x90}},
        {26, 0x40, {VolSlide, 0x40}},
        {27, 0x03, {KeyOff, 0x03}},
        {28, 0x21, {PanningSlide, 0x21}},
        {30, 0x05, {MultiRetrig, 0x05}},
        {0xFF, 0x01, {0xFC, 0x01}},
    };
    UniSong song = smallSong();
    Track t;
    // The 30 cases fill rows 0..29, and channel 1 keeps smallSong's track.
    for (const Case& c : cases) t = join({t, entry({c.opcode, c.argument})});
    song.tracks[0] = t;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CellRef cell = m.patterns[0].cell(static_cast<int>(i), 0);
        EXPECT_EQ(cell.effectAt(1), cases[i].expected) << "opcode " << int(cases[i].opcode);
        EXPECT_EQ(cell.effectAt(0), (CellEffect{})) << "opcode " << int(cases[i].opcode);
    }
}

TEST(UniLoader, CellsKeepAsManyEffectColumnsAsThePlayerHas) {
    UniSong song = smallSong();
    // Volume and three effects: four slots.
    song.tracks[0] = entry({15, 64, 3 + 0x0A, 0x12, 3 + 0x0F, 6, 3 + 0x04, 0x44});
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].effectSlots, 4);
    CellRef cell = m.patterns[0].cell(0, 0);
    // Volume 64 loads as 255 in slot 0, and the three effects follow in their stored order.
    EXPECT_EQ(cell.effectAt(0), (CellEffect{SetVolume, 255}));
    EXPECT_EQ(cell.effectAt(1), (CellEffect{VolSlide, 0x12}));
    EXPECT_EQ(cell.effectAt(2), (CellEffect{SetSpeedOrBpm, 6}));
    EXPECT_EQ(cell.effectAt(3), (CellEffect{Vibrato, 0x44}));

    // Eight effects in one entry: the columns stop at four, and the entry is still read to its end.
    song.tracks[0] =
        join({entry({3 + 1, 1, 3 + 2, 2, 3 + 3, 3, 3 + 4, 4, 3 + 7, 7, 3 + 9, 9, 3 + 1, 8, 3 + 2, 9}),
              entry({1, 47})});
    Module busy;
    ASSERT_EQ(test::loadBytes(song.bytes(), busy), kOk);
    // Slot 0 stays reserved for a volume this entry lacks, so only PortaUp, PortaDown and
    // TonePorta fit in slots 1 to 3. The whole 17-byte entry is still skipped, so row 1 gets note
    // 47 + 1.
    EXPECT_EQ(busy.patterns[0].effectSlots, 4);
    EXPECT_EQ(busy.patterns[0].cell(0, 0).effectAt(3), (CellEffect{TonePorta, 3}));
    EXPECT_EQ(busy.patterns[0].cellAt(1, 0)[kCellNote], 48);
    EXPECT_EQ(checkModule(busy), "");
}

TEST(UniLoader, NotesAndInstrumentsFromOpcodes) {
    UniSong song = smallSong();
    // Note 0 loads as 1 and instrument 2 as 3. Note 119 gives 120 and 96 gives key-off, while 200
    // is out of range.
    song.tracks[0] = join({entry({1, 0, 2, 2}), entry({1, 119}), entry({1, 96}), entry({1, 200})});
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(cellByte(p, 0, 0, kCellNote), 1);
    EXPECT_EQ(cellByte(p, 0, 0, kCellInstrument), 3);
    EXPECT_EQ(cellByte(p, 1, 0, kCellNote), 120);
    EXPECT_EQ(cellByte(p, 2, 0, kCellNote), NoteKeyOff);
    EXPECT_EQ(cellByte(p, 3, 0, kCellNote), NoteNone); // no such note
    EXPECT_EQ(checkModule(m), "");
}

TEST(UniLoader, InstrumentsMapNotesAndCarryEnvelopes) {
    UniSong song = smallSong();
    UniInstrument second;
    second.name = "second";
    second.samples = {UniSample{}, UniSample{}};
    second.samples[1].name = "two";
    second.map[0] = 1;
    second.map[1] = 2; // past the instrument's samples
    second.map[95] = 1;
    second.fadeout = 0x9000;
    second.volume = {ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP, 40, 30, 2, 1, {{0, 300}, {5, 128}, {9, 0}}};
    second.panning = {ENV_ENABLED | ENV_LOOP, 3, 0, 0, 2, {{0, 0}, {4, 200}, {8, 64}}};
    song.instruments.push_back(second);
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 2);
    EXPECT_EQ(m.sampleCount, 3);
    const InstrumentRecord& ins = m.instruments[1];
    EXPECT_STREQ(ins.name, "second");
    EXPECT_EQ(ins.sampleCount, 2);
    // Instrument 1's samples start at global index 1. Map value 0 gives 1 and value 1 gives 2,
    // while 2, past its two samples, gives -1. Notes 96 and 119 lie past the 96-entry map and give
    // -1.
    EXPECT_EQ(ins.sampleMap[0], 2);
    EXPECT_EQ(ins.sampleMap[1], -1);
    EXPECT_EQ(ins.sampleMap[2], 1);
    EXPECT_EQ(ins.sampleMap[95], 2);
    EXPECT_EQ(ins.sampleMap[96], -1);
    EXPECT_EQ(ins.sampleMap[119], -1);
    EXPECT_EQ(m.instruments[0].sampleMap[0], 0);
    EXPECT_STREQ(m.samples[2].name, "two");

    const SampleRecord& s = m.samples[2];
    // Envelope numbers count from 1, so 2 is items[1], the second instrument's. Each of the two
    // instruments adds one envelope of each kind, including the first instrument's flagless
    // panning envelope.
    EXPECT_EQ(s.volumeEnvelope, 2);
    EXPECT_EQ(s.panningEnvelope, 2);
    EXPECT_EQ(s.vibratoType, 1);
    EXPECT_EQ(s.vibratoSweep, 2);
    EXPECT_EQ(s.vibratoDepth, 6);
    EXPECT_EQ(s.vibratoRate, 4);
    EXPECT_EQ(s.fadeout, 0xFFFF); // doubled without wrapping
    EXPECT_EQ(m.samples[0].fadeout, 0x200);
    EXPECT_EQ(m.volumeEnvelopeCount, 2);
    EXPECT_EQ(m.panningEnvelopeCount, 2);

    const Envelope& first = m.volumeEnvelopes.items[0];
    EXPECT_EQ(first.flags, ENV_ENABLED | ENV_SUSTAIN);
    EXPECT_EQ(first.pointCount, 2);
    EXPECT_EQ(first.sustainPoint, 1);
    EXPECT_EQ(first.points[1].position, 10);
    EXPECT_EQ(first.points[1].value, 64);
    // Point count cut to the twelve stored points, values to 256, a sustain and a loop that name no point
    // dropped.
    const Envelope& volume = m.volumeEnvelopes.items[1];
    EXPECT_EQ(volume.pointCount, 12);
    EXPECT_EQ(volume.points[0].value, 256);
    EXPECT_EQ(volume.flags, ENV_ENABLED);
    const Envelope& panning = m.panningEnvelopes.items[1];
    // Loop 0..2 names points among the three stored, so it is kept.
    EXPECT_EQ(panning.flags, ENV_ENABLED | ENV_LOOP);
    EXPECT_EQ(panning.loopEnd, 2);
    EXPECT_EQ(panning.points[1].value, 200);
    EXPECT_EQ(checkModule(m), "");
}

TEST(UniLoader, SampleTuning) {
    struct Case {
        std::uint8_t headerFlags;
        std::uint16_t rate;
        std::uint8_t relativeNote;
        std::int8_t finetune, note;
    };
    const NoteAndFinetune other = frequencyToNote(22050);
    // With flag 0, the rate is converted to a note: 8363 gives 0 and 0, 8651 gives finetune 96,
    // 8757 gives 127 and 7895 gives -128. With flag 1, the rate's low byte minus 128 is the
    // finetune and the relative note byte is signed. So 148 gives 20, 0x164's low byte 100 gives
    // -28, and 0xFE gives -2.
    const std::vector<Case> cases = {
        {0, 8363, 0, 0, 0},
        {0, 8651, 0, 96, 0},
        {0, 8757, 0, 127, 0},
        {0, 7895, 0, -128, 0},
        {0, 8280, 0, -16, 0},
        {0, 8413, 0, 16, 0},
        {0, 22050, 0, other.finetune, other.relativeNote},
        {1, 128 + 20, 0xFE, 20, -2},
        {1, 0x0100 | 100, 5, -28, 5},
    };
    for (const Case& c : cases) {
        UniSong song = smallSong();
        song.flags = c.headerFlags;
        song.instruments[0].samples[0].rate = c.rate;
        song.instruments[0].samples[0].relativeNote = c.relativeNote;
        Module m;
        ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
        EXPECT_EQ(m.samples[0].finetune, c.finetune) << c.rate;
        EXPECT_EQ(m.samples[0].relativeNote, c.note) << c.rate;
    }
}

TEST(UniLoader, SampleFlagsSelectLoopAndCoding) {
    struct Case {
        char revision;
        std::uint16_t flags;
        std::uint8_t type;
        std::vector<std::int16_t> frames; // decoded from the stored bytes 1, 1, 1, 1, 0x80, 0
    };
    // Revision 4 uses 0x01 for 16-bit, 0x04 signed, 0x08 loop, 0x10 ping-pong and 0x20 delta.
    // Revision 5 uses 0x01 for 16-bit, 0x02 signed, 0x04 delta and 0x10 loop, and 0x20 means
    // ping-pong only together with 0x10. Delta sums the frames: 0x0101, 0x0202, 0x0282, or 1, 2,
    // 3, 4, 4 + 0x80 = -124, -124.
    const std::vector<Case> cases = {
        {'4', 0x25, SAMPLE_16BIT, {0x0101, 0x0202, 0x0282}}, // 16-bit, signed, delta
        {'4', 0x01, SAMPLE_16BIT, {0x0101 ^ 0x7FFF, 0x0101 ^ 0x7FFF, 0x0080 ^ 0x7FFF}}, // unsigned
        {'4', 0x04 | 0x08, LOOP_FORWARD, {1, 1, 1, 1, -128, 0}},
        {'4', 0x04 | 0x10, LOOP_PINGPONG, {1, 1, 1, 1, -128, 0}},
        {'4', 0x24, LOOP_NONE, {1, 2, 3, 4, -124, -124}},
        {'5', 0x01 | 0x02 | 0x04, SAMPLE_16BIT, {0x0101, 0x0202, 0x0282}},
        {'5', 0x02 | 0x10, LOOP_FORWARD, {1, 1, 1, 1, -128, 0}},
        {'5', 0x02 | 0x30, LOOP_PINGPONG, {1, 1, 1, 1, -128, 0}},
        {'5', 0x02 | 0x20, LOOP_NONE, {1, 1, 1, 1, -128, 0}},
        {'5', 0x00, LOOP_NONE, {0x7E, 0x7E, 0x7E, 0x7E, -1, 0x7F}},
    };
    for (const Case& c : cases) {
        UniSong song = smallSong();
        song.revision = c.revision;
        UniSample& s = song.instruments[0].samples[0];
        s.data = {1, 1, 1, 1, 0x80, 0};
        s.sixteenBit = (c.flags & 0x01) != 0;
        s.flags = c.flags;
        s.loopStart = 1;
        s.loopEnd = 6;
        Module m;
        ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
        const SampleRecord& r = m.samples[0];
        const std::string what = std::string(1, c.revision) + " flags " + std::to_string(c.flags);
        EXPECT_EQ(r.type, c.type) << what;
        // Both flags are expected in every case, whatever the sample flags are.
        EXPECT_EQ(r.flags & (SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING), SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING);
        ASSERT_EQ(r.length, c.frames.size()) << what;
        for (std::size_t k = 0; k < c.frames.size(); ++k) {
            const int frame = r.is16Bit() ? static_cast<const std::int16_t*>(r.data)[k]
                                          : static_cast<const std::int8_t*>(r.data)[k];
            EXPECT_EQ(frame, static_cast<std::int16_t>(c.frames[k])) << what << " frame " << k;
        }
    }
}

TEST(UniLoader, SamplesGetVolumePanningAndSafeLoops) {
    UniSong song = smallSong();
    UniSample& s = song.instruments[0].samples[0];
    s.volume = 32;
    s.panning = 200;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    // Volume 32 is scaled and panning 200 is kept as stored. Loop 2..8 gives length 6.
    EXPECT_EQ(m.samples[0].volume, scaleVolume64(32));
    EXPECT_EQ(m.samples[0].panning, 200);
    EXPECT_EQ(m.samples[0].loopKind(), LOOP_FORWARD);
    EXPECT_EQ(m.samples[0].loopStart, 2u);
    EXPECT_EQ(m.samples[0].loopLength, 6u);
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[0].data)[7], 8); // delta-coded

    struct Case {
        std::uint32_t loopStart, loopEnd;
        std::uint8_t kind;
        std::uint32_t start, loopLength;
    };
    // An end past the 10-frame sample is clipped, so 2..40 gives length 8. An end before the
    // start, or a start past the sample, drops the loop and gives start 0.
    const std::vector<Case> loops = {
        {2, 40, LOOP_FORWARD, 2, 8}, // end past the sample
        {8, 3, LOOP_NONE, 0, 0},     // end before start
        {12, 20, LOOP_NONE, 0, 0},   // start past the sample
        {0, 0xFFFFFFFF, LOOP_FORWARD, 0, 10},
    };
    for (const Case& c : loops) {
        UniSong looped = smallSong();
        looped.instruments[0].samples[0].loopStart = c.loopStart;
        looped.instruments[0].samples[0].loopEnd = c.loopEnd;
        Module lm;
        ASSERT_EQ(test::loadBytes(looped.bytes(), lm), kOk);
        EXPECT_EQ(lm.samples[0].loopKind(), c.kind) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(lm.samples[0].loopStart, c.start) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(lm.samples[0].loopLength, c.loopLength) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(checkModule(lm), "");
    }

    // A length beyond the file keeps the frames it holds.
    std::vector<std::uint8_t> bytes = minimalUni();
    // The sample's 10 bytes are the last in the file, so dropping 4 leaves 6 frames.
    bytes.erase(bytes.end() - 4, bytes.end());
    Module cut;
    ASSERT_EQ(test::loadBytes(bytes, cut), kOk);
    EXPECT_EQ(cut.samples[0].length, 6u);
    EXPECT_EQ(checkModule(cut), "");
}

// The loader refuses any count above its 256-entry tables: 257 orders, patterns or instruments,
// 257 samples summed over instruments, or 257 rows in a pattern. 256 of each loads.
TEST(UniLoader, CountsBeyondTheTablesAreRefused) {
    struct Case {
        const char* what;
        void (*change)(UniSong&);
    };
    const std::vector<Case> cases = {
        {"orders", [](UniSong& s) { s.orders.assign(257, 0); }},
        {"patterns",
         [](UniSong& s) {
             s.rows.assign(257, 1);
             s.trackNumbers.assign(257 * 2, 0);
         }},
        {"instruments", [](UniSong& s) { s.instruments.assign(257, UniInstrument{}); }},
        {"samples",
         [](UniSong& s) {
             // Neither instrument exceeds 256 on its own; only the total of 200 + 57 does.
             s.instruments.assign(2, UniInstrument{});
             s.instruments[0].samples.assign(200, UniSample{});
             s.instruments[1].samples.assign(57, UniSample{});
         }},
        {"rows", [](UniSong& s) { s.rows = {257}; }},
    };
    for (const Case& c : cases) {
        UniSong song = smallSong();
        c.change(song);
        Module m;
        EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat) << c.what;
    }
    // The tables' own sizes are fine.
    UniSong full = smallSong();
    full.instruments.assign(2, UniInstrument{});
    full.instruments[0].samples.assign(200, UniSample{});
    full.instruments[1].samples.assign(56, UniSample{});
    full.rows = {256};
    Module m;
    ASSERT_EQ(test::loadBytes(full.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 256);
    EXPECT_EQ(m.patterns[0].rows, 256);
    EXPECT_EQ(checkModule(m), "");
}

TEST(UniLoader, EmptyPatternsLoad) {
    UniSong song = smallSong();
    // A 0-row pattern has no cells. Pattern 1 still gets its 16 rows although its tracks are
    // missing.
    song.rows = {0, 16};
    song.orders = {0, 1};
    song.trackNumbers = {0, 1, 7, 7}; // pattern 1 names only missing tracks
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_FALSE(m.patterns[0].hasCells());
    EXPECT_EQ(m.patterns[1].rows, 16);
    EXPECT_EQ(checkModule(m), "");
}

TEST(UniLoader, SharedTracksCannotNameAFarLargerSongThanTheFileWarrants) {
    // One track with a note on its last row, named by every channel of 256 patterns of 256 rows.
    UniSong song = smallSong();
    song.channels = 255;
    song.rows.assign(256, 256);
    song.orders = {0};
    Track last;
    // 31 entries of 8 empty rows plus 7 more cover rows 0..254, so the note lands on row 255, the
    // last row. The whole track is 35 bytes.
    for (int k = 0; k < 31; ++k) last = join({last, entry({}, 8)});
    song.tracks = {join({last, entry({}, 7), entry({1, 40})})};
    song.trackNumbers.assign(256 * 255, 0);
    Module m;
    // 65280 references to one 35-byte track would need 255 channels × 256 patterns × 256 rows of
    // cells, and the load fails with kErrMemory.
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrMemory);
    // Tracks with no data name no cells at all, however many rows they claim.
    song.tracks = {{}};
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_FALSE(m.patterns[255].hasCells());
    EXPECT_EQ(checkModule(m), "");
}

} // namespace
} // namespace tarnwick

// DisorderTracker 2 loader: header, the timeline of placed patterns flattened into 64-row patterns, which
// placement wins a cell, cells and effects with order-and-row jumps, samples and damaged files.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/PlmLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

struct PlmBlock {
    int rows = 0;
    int channels = 0;
    std::vector<std::uint8_t> entries; // rows x channels x 5, every volume 255 (none) at first

    // The vector is zero-filled first and then every volume byte is set to 255, so a fresh block
    // has no notes, no effects and no volumes; the cell tests show 255 loading as an empty volume
    // slot.
    PlmBlock(int r, int c) : rows(r), channels(c), entries(static_cast<std::size_t>(r * c * 5), 0) {
        // Index 2 and every fifth byte after it is an entry's volume byte: for 2 rows × 1 channel
        // that touches bytes 2 and 7.
        for (std::size_t i = 2; i < entries.size(); i += 5) entries[i] = 255;
    }
    // Overwrites one whole entry (note, instrument, volume, effect, operand) and returns the block
    // so calls can be chained. The entry starts at byte (row × channels + channel) × 5, e.g. row
    // 1, channel 1 of a 2-channel block starts at 15; .at() throws std::out_of_range for a row
    // past the last one instead of writing outside the vector.
    PlmBlock& set(int row, int channel, std::uint8_t note, std::uint8_t instrument, std::uint8_t volume,
                  std::uint8_t effect = 0, std::uint8_t operand = 0) {
        std::uint8_t* e = &entries.at(static_cast<std::size_t>((row * channels + channel) * 5));
        e[0] = note;
        e[1] = instrument;
        e[2] = volume;
        e[3] = effect;
        e[4] = operand;
        return *this;
    }
};

// One sample record. The sample test shows panning 0–15 scaled by 17 with a panning flag while 16
// leaves panning unset, and marker false writing "PLX" instead of "PLS", which refuses the whole
// file.
struct PlmSample {
    std::string name = "sample name";
    std::string fileName = "SAMPLE.SMP";
    std::uint8_t panning = 16;
    std::uint8_t volume = 64;
    std::uint8_t flags = 0;
    std::uint16_t rate = 8363;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::vector<std::uint8_t> data;
    bool marker = true;
};

// One timeline entry, written as four bytes: the u16 timeline row where the pattern starts, the
// first song channel it covers, and the pattern index; an index with no block covers nothing.
struct Placement {
    std::uint16_t position;
    std::uint8_t channelOffset;
    std::uint8_t pattern;
};

// Builds a complete file from its fields; nullopt entries in patterns or samples still count in
// the header and keep a zero slot in the offset table, but write no block.
struct PlmSong {
    std::string title = "Timeline song";
    std::uint8_t version = 0x10;
    std::uint8_t headerSize = 96;
    std::uint8_t channels = 4;
    std::uint8_t tempo = 140;
    std::uint8_t speed = 5;
    std::array<std::uint8_t, 32> panning{};
    std::vector<Placement> placements;
    std::vector<std::optional<PlmBlock>> patterns;
    std::vector<std::optional<PlmSample>> samples;
    // Replaces a pattern block's stored size (damaged files).
    std::optional<std::uint32_t> firstBlockSize;

    // Offsets handed to the registry-wide tests as count fields; bytes() rebuilds the list on
    // every call, which is why it is mutable, so it means nothing before the first call.
    mutable std::vector<std::size_t> countFields; // filled by bytes()

    // File layout: the header, four bytes per placement, a table of u32 offsets with one slot per
    // pattern and then one per sample, then each present pattern block and sample record. The
    // slots are patched through setU32 once each block's position is known.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        // Bytes 0–53: "PLM", 0x1A, headerSize at 4, version at 5, a 32-byte title and 16 filler
        // bytes; channels then lands at 54, tempo at 58, speed at 59 and the 32 panning bytes at
        // 60–91.
        b.text("PLM", 3).u8(0x1A).u8(headerSize).u8(version).text(title, 32).fill(16);
        b.u8(channels).fill(3).u8(tempo).u8(speed);
        for (std::uint8_t p : panning) b.u8(p);
        // Sample count at 92, pattern count at 93 and the u16 placement count at 94–95 close the
        // 96-byte fixed part; counts come from the vector sizes, absent entries included.
        b.u8(static_cast<unsigned>(samples.size())).u8(static_cast<unsigned>(patterns.size()));
        b.u16le(static_cast<unsigned>(placements.size()));
        // A headerSize above 96 pads the gap so placements start at byte headerSize; a smaller
        // value pads nothing, so placements still start at 96 whatever the field says.
        b.fill(headerSize > 96 ? headerSize - 96u : 0u);
        // By the positions above these are headerSize, channels, sample count, pattern count and
        // placement count; the loop below adds each placement's position field.
        countFields = {4, 54, 92, 93, 94};
        for (const Placement& p : placements) {
            countFields.push_back(b.size());
            b.u16le(p.position).u8(p.channelOffset).u8(p.pattern);
        }
        // Start of the offset table; it is zero-filled here, so the slot of a nullopt pattern or
        // sample stays 0.
        const std::size_t offsets = b.size();
        b.fill(4 * (patterns.size() + samples.size()));
        // Patches a little-endian u32 over bytes already written, e.g. v = 0x0102 writes 02 01 00
        // 00 at at..at+3.
        auto setU32 = [&b](std::size_t at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k) b.data[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            if (!patterns[p]) continue;
            // A pattern's slot holds the offset of its block's size field.
            setU32(offsets + 4 * p, static_cast<std::uint32_t>(b.size()));
            const PlmBlock& block = *patterns[p];
            countFields.push_back(b.size());
            // The stored size counts the 28 bytes after the size field (rows, channels and 26
            // filler) plus the entries, so a 100 × 2 block stores 28 + 1000 = 1028.
            const auto size = static_cast<std::uint32_t>(28 + block.entries.size());
            // firstBlockSize overrides only pattern 0's size and only when pattern 0 is present;
            // the damaged-file test uses it to claim both more than the file holds and one byte
            // too few.
            b.u32le(p == 0 && firstBlockSize ? *firstBlockSize : size);
            // The rows and channels bytes after the size are count fields too.
            countFields.push_back(b.size());
            countFields.push_back(b.size() + 1);
            b.u8(static_cast<unsigned>(block.rows)).u8(static_cast<unsigned>(block.channels)).fill(26);
            b.data.insert(b.data.end(), block.entries.begin(), block.entries.end());
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!samples[i]) continue;
            // Sample slots follow all pattern slots, so sample i sits at slot patterns.size() + i.
            setU32(offsets + 4 * (patterns.size() + i), static_cast<std::uint32_t>(b.size()));
            const PlmSample& s = *samples[i];
            // Record header: a 3-byte marker, 0x1A, 2 filler bytes, a 32-byte name and a 12-byte
            // file name; panning, volume, flags, the u16 rate, a zero u32, loop start and loop end
            // follow, all before the length.
            b.text(s.marker ? "PLS" : "PLX", 3).u8(0x1A).fill(2).text(s.name, 32).text(s.fileName, 12);
            b.u8(s.panning)
                .u8(s.volume)
                .u8(s.flags)
                .u16le(s.rate)
                .u32le(0)
                .u32le(s.loopStart)
                .u32le(s.loopEnd);
            // The u32 data length is a count field; the data bytes follow it directly.
            countFields.push_back(b.size());
            b.u32le(static_cast<std::uint32_t>(s.data.size()));
            b.data.insert(b.data.end(), s.data.begin(), s.data.end());
        }
        return b.data;
    }
};

// n bytes counting up from start and wrapping past 255, e.g. ramp(3, 0xFE) is FE FF 00.
std::vector<std::uint8_t> ramp(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

// Two overlapping placements of a 100-row and a 16-row pattern, one looped sample.
PlmSong smallPlmSong() {
    // The song behind minimalPlm, the header test, the cell test and the damaged-file test; their
    // expected values are traced from what is placed here.
    PlmSong song;
    // Channel c gets panning c % 16, so channel 1 gets 1 and channels 15 and 31 get 15; the header
    // test expects 1 × 17 = 17 and 15 × 17 = 255.
    for (int c = 0; c < 32; ++c)
        song.panning[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c % 16);
    PlmBlock longBlock(100, 2);
    // Row 0, channel 0: note 0x34, volume 32, effect 10 with operand 3; row 99, channel 1: note
    // 0x50, no volume, effect 1 with 0xF2. Placed at row 0, row 99 lands in flattened pattern 1 at
    // row 99 − 64 = 35.
    longBlock.set(0, 0, 0x34, 1, 32, 10, 3).set(99, 1, 0x50, 1, 255, 1, 0xF2);
    PlmBlock shortBlock(16, 1);
    shortBlock.set(4, 0, 0x21, 1, 80, 11, 1).set(15, 0, 0, 0, 64, 12, 2);
    song.patterns = {longBlock, shortBlock};
    // The 16-row block starts at timeline row 70 on channel 2, so its row 4 lands at timeline row
    // 74, which is pattern 1, row 10, channel 2; it overlaps the 100-row block's rows 70–85 on
    // other channels.
    song.placements = {{0, 0, 0}, {70, 2, 1}};
    PlmSample s;
    s.name = "Looped";
    s.panning = 15;
    s.flags = 0;
    s.loopStart = 10;
    s.loopEnd = 41;
    s.data = ramp(60, 0x70);
    song.samples = {s};
    return song;
}

std::vector<std::uint8_t> minimalPlm() {
    return smallPlmSong().bytes();
}

// Calls bytes() only to fill countFields, which match minimalPlm() because both build the same
// song.
std::vector<std::size_t> plmCountFields() {
    const PlmSong song = smallPlmSong();
    (void)song.bytes();
    return song.countFields;
}

// "PLM" followed by 0x1A identifies the format; with 0x1B the probe is expected to name none.
std::vector<test::SignatureCase> plmSignatures() {
    return {{"PLM 0x1A", test::probeWith(0, "PLM\x1A"), "PLM"},
            {"PLM 0x1B", test::probeWith(0, "PLM\x1B"), ""}};
}

// A namespace-scope registrar built during static initialisation, so plmCountFields() also runs
// then.
const test::FormatCaseRegistrar kPlmRow{{"PLM", TypePLM, minimalPlm, plmCountFields(), "", 0, plmSignatures}};

// Reads effect slot k of a cell as two bytes at kCellEffects + 2k; when cellAt returns null, as
// for a row or channel outside the pattern, it returns 0xEE twice, a pair no expectation here
// uses, so a missing cell fails the check.
CellEffect slot(const Module& m, int pattern, int row, int channel, int k) {
    const std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
    if (!c) return {0xEE, 0xEE};
    return {c[kCellEffects + 2 * k], c[kCellEffects + 2 * k + 1]};
}

// Note byte of a cell, with the same 0xEE result for a cell outside the pattern.
std::uint8_t noteAt(const Module& m, int pattern, int row, int channel) {
    const std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
    return c ? c[kCellNote] : 0xEE;
}

// Besides the header fields, the loop shows version 0x11 and channel counts of 0 and 33 each
// refused as not this format.
TEST(PlmLoader, HeaderFieldsAndRefusedVariants) {
    Module m;
    ASSERT_EQ(test::loadChecked(minimalPlm(), m), kOk);
    EXPECT_EQ(m.type, TypePLM);
    EXPECT_STREQ(m.signature, "PLM");
    EXPECT_STREQ(m.songTitle, "Timeline song");
    EXPECT_STREQ(m.trackerName, "DisorderTracker 2");
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.channelPanning[1], 17);
    EXPECT_EQ(m.channelPanning[15], 255);
    EXPECT_EQ(m.channelPanning[31], 255);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.sampleCount, 1);

    // Each case changes one header field of an otherwise valid file, so a refusal can only come
    // from that field.
    for (auto [version, channels] : {std::pair{0x11, 4}, std::pair{0x10, 0}, std::pair{0x10, 33}}) {
        PlmSong song = smallPlmSong();
        song.version = static_cast<std::uint8_t>(version);
        song.channels = static_cast<std::uint8_t>(channels);
        EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrNotFormat) << version << " " << channels;
    }
}

// One 100-row block at row 0 needs two 64-row patterns (rows 0–63 and 64–127), so the orders are 0
// and 1; each flattened pattern takes the song's 4 channels, not the block's 1.
TEST(PlmLoader, TimelineIsFlattenedIntoConsecutive64RowPatterns) {
    PlmSong song;
    PlmBlock block(100, 1);
    // Notes 0x10, 0x11, 0x12 load as 13, 14, 15 (1 × 12 + semitone + 1); rows 70 and 99 land at
    // rows 6 and 35 of pattern 1.
    block.set(0, 0, 0x10, 1, 255).set(70, 0, 0x11, 1, 255).set(99, 0, 0x12, 1, 255);
    song.patterns = {block};
    song.placements = {{0, 0, 0}};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.orderCount, 2);
    EXPECT_EQ(m.orders[0], 0);
    EXPECT_EQ(m.orders[1], 1);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(m.patterns[p].rows, 64);
        EXPECT_EQ(m.patterns[p].effectSlots, 3);
        EXPECT_EQ(m.patterns[p].channels, 4);
    }
    EXPECT_EQ(noteAt(m, 0, 0, 0), 13);
    EXPECT_EQ(noteAt(m, 1, 6, 0), 14);
    EXPECT_EQ(noteAt(m, 1, 35, 0), 15);
    // The block ends at timeline row 99, so rows 36–63 of the second pattern stay empty.
    for (int r = 36; r < 64; ++r) EXPECT_EQ(noteAt(m, 1, r, 0), 0) << r;
}

TEST(PlmLoader, OverlappingPlacementsFollowThePositionThenPatternRule) {
    // Patterns 0..2 each fill one channel with a note of their own.
    PlmSong song;
    song.channels = 4;
    for (std::uint8_t p = 0; p < 3; ++p) {
        // Every cell of pattern p holds note 0x10 + p, so the note a cell loads names the
        // placement that won it.
        PlmBlock block(8, 4);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 4; ++c) block.set(r, c, static_cast<std::uint8_t>(0x10 + p), 1, 255);
        song.patterns.push_back(block);
    }
    // Note 0x10 + p loads as 13 + p, by the same octave × 12 + semitone + 1 rule.
    auto noteOfPattern = [](int p) { return static_cast<std::uint8_t>(13 + p); };
    struct Case {
        std::vector<Placement> placements;
        int row, channel, pattern; // the pattern whose note the cell takes, -1 for none
    } cases[] = {
        // Same position: the higher pattern number wins in either list order.
        {{{0, 0, 2}, {0, 0, 1}}, 3, 0, 2},
        {{{0, 0, 1}, {0, 0, 2}}, 3, 0, 2},
        // Different positions: the later in the list wins.
        {{{0, 0, 2}, {4, 0, 1}}, 5, 0, 1},
        {{{4, 0, 1}, {0, 0, 2}}, 5, 0, 2},
        // Rows the later one does not cover keep the earlier one.
        {{{0, 0, 2}, {4, 0, 1}}, 3, 0, 2},
        // After a placement at another position, an equal position with a lower number still wins.
        {{{0, 0, 2}, {4, 0, 0}, {0, 0, 1}}, 5, 0, 1},
        // Channel offsets move the pattern across; song channels past the song's are dropped.
        {{{0, 2, 0}}, 0, 3, 0},
        {{{0, 2, 0}}, 0, 1, -1},
        // A placement whose pattern number has no block covers nothing.
        {{{0, 0, 7}}, 0, 0, -1},
    };
    // The same song object serves every case; only its placement list changes.
    for (const Case& c : cases) {
        song.placements = c.placements;
        Module m;
        ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
        const std::uint8_t expected = c.pattern >= 0 ? noteOfPattern(c.pattern) : 0;
        // A case may load no pattern at all, as with the missing block; the cell then counts as
        // empty instead of being read from a pattern that does not exist.
        const std::uint8_t got = m.patternCount ? noteAt(m, 0, c.row, c.channel) : 0;
        EXPECT_EQ(got, expected) << "placements " << c.placements.size() << " row " << c.row << " channel "
                                 << c.channel;
        // Each loaded module must also pass checkModule with no message.
        EXPECT_EQ(checkModule(m), "");
    }
}

// From the small song: volume 32 becomes SetVolume 128 (32 × 4) in slot 0, effect 10 becomes
// SetSpeed in slot 1, volume 255 leaves slot 0 empty, and volume 80 (× 4 = 320) caps at 255.
TEST(PlmLoader, CellsNotesInstrumentsAndVolumes) {
    Module m;
    ASSERT_EQ(test::loadChecked(minimalPlm(), m), kOk);
    EXPECT_EQ(noteAt(m, 0, 0, 0), 41); // 0x34: 3 x 12 + 4 + 1
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellInstrument], 1);
    EXPECT_EQ(slot(m, 0, 0, 0, 0), (CellEffect{SetVolume, 128}));
    EXPECT_EQ(slot(m, 0, 0, 0, 1), (CellEffect{SetSpeed, 3}));
    EXPECT_EQ(noteAt(m, 1, 35, 1), 61); // 0x50
    EXPECT_EQ(slot(m, 1, 35, 1, 0), (CellEffect{}));
    EXPECT_EQ(slot(m, 1, 35, 1, 1), (CellEffect{PortaUpCombo, 0xF2}));
    // The 16-row pattern at row 70, channel 2: a volume of 80 is full.
    EXPECT_EQ(noteAt(m, 1, 10, 2), 26);
    EXPECT_EQ(slot(m, 1, 10, 2, 0), (CellEffect{SetVolume, 255}));

    PlmSong song;
    PlmBlock block(3, 1);
    // Three rows probe the top of the note range and a volume of 0, which is kept as SetVolume 0
    // rather than read as no volume.
    block.set(0, 0, 0x9B, 0, 0).set(1, 0, 0xA0, 0, 64).set(2, 0, 0xFF, 0, 64);
    song.patterns = {block};
    song.placements = {{0, 0, 0}};
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(noteAt(m, 0, 0, 0), 120); // 9 x 12 + 11 + 1, the top note
    EXPECT_EQ(slot(m, 0, 0, 0, 0), (CellEffect{SetVolume, 0}));
    EXPECT_EQ(noteAt(m, 0, 1, 0), 0); // 10 x 12 + 1 lies past the top note
    EXPECT_EQ(noteAt(m, 0, 2, 0), 0);
}

// Each effect sits alone in its own row with no note and no volume; the translation lands in slot
// 1 and slot 2 stays empty. Effect 14 multiplies its operand by 17 (0x0F → 255); 11 and 12 are
// absent here because they become jumps, and 23 and 255 load as nothing.
TEST(PlmLoader, EffectTable) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0, 0x12, {}},
        {1, 0x12, {PortaUpCombo, 0x12}},
        {2, 0xE3, {PortaDownCombo, 0xE3}},
        {3, 0x20, {TonePorta, 0x20}},
        {4, 0x0F, {VolSlideCombo, 0x0F}},
        {5, 0x44, {Tremolo, 0x44}},
        {6, 0x45, {Vibrato, 0x45}},
        {7, 0x01, {TremoloWaveform, 1}},
        {8, 0x02, {VibratoWaveform, 2}},
        {9, 0x90, {SetBpm, 0x90}},
        {10, 0x04, {SetSpeed, 4}},
        {13, 0x08, {SampleOffset, 8}},
        {14, 0x0F, {SetPanning, 255}},
        {14, 0x11, {SetPanning, 0x21}}, // 17 x 17 keeps its low 8 bits
        {15, 0x13, {MultiRetrig, 0x13}},
        {16, 0x02, {NoteDelay, 2}},
        {17, 0x03, {NoteCut, 3}},
        {18, 0x01, {PatternDelay, 1}},
        {19, 0x37, {FineVibrato, 0x37}},
        {20, 0x20, {VibratoVolSlide, 0x20}},
        {21, 0x02, {TonePortaVolSlide, 2}},
        {22, 0xC0, {SetPanning, 0xC0}},
        {23, 0x01, {}},
        {255, 0x01, {}},
    };
    PlmSong song;
    // One row per case; the 24 rows fit in one 64-row flattened pattern.
    PlmBlock block(static_cast<int>(std::size(cases)), 1);
    for (int r = 0; r < static_cast<int>(std::size(cases)); ++r)
        block.set(r, 0, 0, 0, 255, cases[r].effect, cases[r].operand);
    song.patterns = {block};
    song.placements = {{0, 0, 0}};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    // Slot 0 belongs to the volume column, empty here since every row's volume is 255.
    for (int r = 0; r < static_cast<int>(std::size(cases)); ++r) {
        EXPECT_EQ(slot(m, 0, r, 0, 1), cases[r].expected) << "effect " << int{cases[r].effect};
        EXPECT_EQ(slot(m, 0, r, 0, 2), (CellEffect{})) << "effect " << int{cases[r].effect};
    }
}

// Effect 11 jumps to the start of the placement its operand indexes; effect 12 jumps to a row of
// the placement after the current one in the list. Both become PositionJumpRow with order =
// timeline row / 64 in slot 1 and the row inside it as effect 0 in slot 2: placement 2 at row 200
// gives order 3, row 200 − 192 = 8.
TEST(PlmLoader, JumpsBecomeOrderAndRowJumps) {
    PlmSong song;
    song.channels = 2;
    PlmBlock jumps(8, 1);
    jumps
        .set(0, 0, 0, 0, 255, 11, 2)  // to the start of placement 2 (row 200)
        .set(1, 0, 0, 0, 255, 12, 5)  // to row 5 of the placement after this one (row 130)
        .set(2, 0, 0, 0, 255, 11, 4)  // placement 4 does not exist
        .set(3, 0, 0, 0, 255, 11, 3); // placement 3 starts past any order the operand can name
    PlmBlock last(4, 1);
    last.set(0, 0, 0, 0, 255, 12, 1); // the last placement has no placement after it
    song.patterns = {jumps, last};
    // The fourth placement names pattern 7, which has no block: it covers nothing, but its
    // timeline row can still be a jump target.
    song.placements = {{0, 0, 0}, {130, 0, 1}, {200, 1, 1}, {65000, 1, 7}};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(slot(m, 0, 0, 0, 1), (CellEffect{PositionJumpRow, 3}));
    EXPECT_EQ(slot(m, 0, 0, 0, 2), (CellEffect{0, 8}));
    // Row 5 of the placement after placement 0 is timeline row 130 + 5 = 135: order 2, row 135 −
    // 128 = 7.
    EXPECT_EQ(slot(m, 0, 1, 0, 1), (CellEffect{PositionJumpRow, 2}));
    EXPECT_EQ(slot(m, 0, 1, 0, 2), (CellEffect{0, 7}));
    // Operand 4 indexes no placement and placement 3 starts at row 65000, order 1015, beyond any
    // order this module holds, so both rows keep slot 1 empty.
    EXPECT_EQ(slot(m, 0, 2, 0, 1), (CellEffect{}));
    EXPECT_EQ(slot(m, 0, 3, 0, 1), (CellEffect{}));
    // Placement 1 (row 130) is followed by placement 2 (row 200): 1 + 200 = 201.
    EXPECT_EQ(slot(m, 2, 2, 0, 1), (CellEffect{PositionJumpRow, 3}));
    // Timeline row 201 splits into order 3 and row 201 − 192 = 9.
    EXPECT_EQ(slot(m, 2, 2, 0, 2), (CellEffect{0, 9}));
    // Placement 2, at row 200, channel 1, is followed by placement 3, whose row 65001 no order can name.
    EXPECT_EQ(slot(m, 3, 8, 1, 1), (CellEffect{}));
    EXPECT_EQ(checkModule(m), "");
}

// Five sample slots, one absent: each slot becomes the instrument of the same index, the absent
// one an instrument with no sample beside a sample record with no data. Instruments take the
// 32-byte name while the sample takes the file name.
TEST(PlmLoader, SamplesPanningVolumeLoopsAndSigns) {
    PlmSong song;
    PlmSample plain;
    plain.name = std::string(32, 'N');
    plain.fileName = "PLAIN.SMP";
    plain.panning = 16;
    plain.volume = 80;
    // Twice 8363 Hz, one octave up: the sample loads with relativeNote 12.
    plain.rate = 16726;
    // The expected bytes equal each stored byte XOR 0x7F (0x80 → 0xFF, i.e. −1; 0x00 → 127), the
    // 8-bit match of the XOR 0x7FFF on the 16-bit words below; volume 80 caps at 255.
    plain.data = {0x80, 0x00, 0xFF, 0x7F};
    PlmSample pingPong;
    pingPong.panning = 15;
    pingPong.volume = 32;
    // Flag 0x02 gives a ping-pong loop; panning 15 becomes 255 and volume 32 becomes 128.
    pingPong.flags = 0x02;
    pingPong.loopStart = 4;
    pingPong.loopEnd = 20;
    pingPong.data = ramp(30);
    PlmSample wide;
    wide.panning = 0;
    wide.flags = 0x01;
    wide.loopStart = 20; // bytes: frame 10
    wide.loopEnd = 1000; // past the end: the loop is cut there
    // Words 0x8000, 0x7FFF, 0x1234 plus 30 more bytes make 36 bytes, 18 frames; flag 0x01 makes
    // the sample 16-bit and the loop runs from frame 10 to the end, length 8.
    wide.data = {0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12};
    for (int i = 0; i < 30; ++i) wide.data.push_back(static_cast<std::uint8_t>(i));
    PlmSample beyond;
    beyond.loopStart = 50;
    beyond.loopEnd = 60;
    beyond.data = ramp(10);
    // The nullopt slot keeps index 1 empty, so the later samples keep their indexes: pingPong is
    // 2, wide 3, beyond 4.
    song.samples = {plain, std::nullopt, pingPong, wide, beyond};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 5);
    EXPECT_EQ(m.sampleCount, 5);
    EXPECT_EQ(0, std::memcmp(m.instruments[0].name, std::string(32, 'N').data(), 32));
    EXPECT_EQ(m.instruments[0].sampleMap[0], 0);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.samples[1].data, nullptr);
    // Instrument 3 maps its notes (77 shown) to sample 3.
    EXPECT_EQ(m.instruments[3].sampleMap[77], 3);

    const SampleRecord& a = m.samples[0];
    EXPECT_STREQ(a.name, "PLAIN.SMP");
    EXPECT_EQ(a.flags, SAMPLE_GLOBAL_VOLUME);
    EXPECT_EQ(a.volume, 255);
    EXPECT_EQ(a.relativeNote, 12);
    EXPECT_EQ(a.loopKind(), LOOP_NONE);
    const auto* bytes = static_cast<const std::int8_t*>(a.data);
    const std::int8_t expected[4] = {-1, 127, -128, 0}; // unsigned data, sign converted
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;

    const SampleRecord& b = m.samples[2];
    EXPECT_EQ(b.flags, SAMPLE_GLOBAL_VOLUME | SAMPLE_HAS_PANNING);
    EXPECT_EQ(b.panning, 255);
    EXPECT_EQ(b.volume, 128);
    EXPECT_EQ(b.loopKind(), LOOP_PINGPONG);
    EXPECT_EQ(b.loopStart, 4u);
    // The test expects 15 from a stored loop start of 4 and end of 20.
    EXPECT_EQ(b.loopLength, 15u);

    const SampleRecord& c = m.samples[3];
    EXPECT_TRUE(c.is16Bit());
    EXPECT_EQ(c.panning, 0);
    EXPECT_EQ(c.flags, SAMPLE_GLOBAL_VOLUME | SAMPLE_HAS_PANNING);
    EXPECT_EQ(c.length, 18u);
    EXPECT_EQ(c.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(c.loopStart, 10u);
    EXPECT_EQ(c.loopLength, 8u);
    const auto* words = static_cast<const std::int16_t*>(c.data);
    EXPECT_EQ(words[0], static_cast<std::int16_t>(0x8000 ^ 0x7FFF));
    EXPECT_EQ(words[1], static_cast<std::int16_t>(0x7FFF ^ 0x7FFF));
    EXPECT_EQ(words[2], static_cast<std::int16_t>(0x1234 ^ 0x7FFF));

    EXPECT_EQ(m.samples[4].loopKind(), LOOP_NONE); // the loop starts past the end
    EXPECT_EQ(checkModule(m), "");
}

// Only the sample's marker changes, and the whole file is refused, not just that sample.
TEST(PlmLoader, SampleWithoutItsMarkerIsRefused) {
    PlmSong song = smallPlmSong();
    song.samples[0]->marker = false;
    Module m;
    EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrNotFormat);
}

// Samples are cleared so the first pattern block is the last thing in the file and a size of
// 100000 runs past its end.
TEST(PlmLoader, DamagedPatternBlocksAndTimelines) {
    // A block that claims more bytes than the file holds keeps what the file holds, and the song says so.
    PlmSong song = smallPlmSong();
    song.samples.clear();
    song.firstBlockSize = 100000;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_TRUE(m.cutShort());
    EXPECT_EQ(noteAt(m, 0, 0, 0), 3 * 12 + 4 + 1); // the block's rows are all in the file

    // A block too small for its rows and channels is absent: its placements cover nothing.
    song.firstBlockSize = 28 + 100 * 2 * 5 - 1;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 2); // the 16-row pattern at row 70 alone
    EXPECT_EQ(noteAt(m, 0, 0, 0), 0);
    EXPECT_EQ(noteAt(m, 1, 10, 2), 26);

    // Positions far along the timeline are cut to 255 patterns; offsets past the channels drop out.
    song = smallPlmSong();
    // Row 16300 is pattern 254, row 16300 − 254 × 64 = 44, and the 16-row block ends at 16315,
    // still inside it; row 65535 lies past the 255-pattern limit, and channel offsets 250 and 255
    // start past the 4 channels.
    song.placements = {{16300, 0, 1}, {65535, 0, 0}, {0, 250, 0}, {0, 255, 1}};
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 255);
    EXPECT_EQ(m.orderCount, 255);
    // Note 0x21 at block row 4 loads as 2 × 12 + 1 + 1 = 26, at row 48 of pattern 254.
    EXPECT_EQ(noteAt(m, 254, 4 + 16300 - 254 * 64, 0), 26);
    EXPECT_EQ(noteAt(m, 0, 0, 0), 0);
    EXPECT_EQ(checkModule(m), "");

    // No usable placement: an empty song.
    song.placements = {{0, 0, 9}};
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 0);
    EXPECT_EQ(m.orderCount, 0);
}

// 65535 placements × 255 rows × 32 channels is about 535 million cells from a file holding a
// single 255 × 32 block; the load is refused with kErrMemory.
TEST(PlmLoader, TimelineCoveringFarMoreCellsThanTheFileHoldsIsRefused) {
    // Thousands of placements of one large block over the same rows would make the load quadratic.
    PlmSong song;
    song.channels = 32;
    song.patterns = {PlmBlock(255, 32)};
    // 65535 is the largest count the u16 placement field can hold.
    song.placements.assign(65535, Placement{0, 0, 0});
    Module m;
    EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrMemory);
    // A few hundred overlapping placements, far more than songs use, still load.
    song.placements.resize(300);
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 4);
}

} // namespace
} // namespace tarnwick

// Polytracker loader: recognition, header, sample headers and data, packed patterns, effects and damaged
// files.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/PtmLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;
using Packed = std::vector<std::uint8_t>;

// Size of the file header as bytes() writes it: 96 bytes of fixed fields, then a 256-byte order
// list at 96 and 128 two-byte pattern pointers at 352. The first 80-byte sample header therefore
// starts at 608.
constexpr std::size_t kHeaderEnd = 608;

// One 80-byte sample header as bytes() writes it: flags, a 12-byte file name, volume, frequency,
// the data offset at 18, length at 22, loop start at 26, loop end at 30, then the 28-byte name and
// the PTMS tag.
struct PtmSample {
    // As the tests read it: 0x00 leaves the header unused, 0x01 makes it a sample, 0x04 turns the
    // loop on, 0x08 with it makes the loop ping-pong, and 0x10 marks 16-bit data, whose byte
    // counts the loader halves.
    std::uint8_t flags = 1;
    std::string fileName;
    std::string name;
    // Ranges 0..64; the loader keeps four times this, so 48 becomes 192.
    std::uint8_t volume = 64;
    // 8363 loads with relative note 0; doubling it to 16726 gives relative note 12.
    std::uint16_t frequency = 8363;
    std::uint32_t length = 0; // bytes
    // Like the length, counted in bytes; the loader keeps loop end - loop start - 1 as the loop
    // length, clipped at the end of the sample.
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::vector<std::uint8_t> data;                         // stored bytes, placed after the patterns
    // An explicit 0 loads as a sample with no data.
    std::optional<std::uint32_t> dataOffset = std::nullopt; // instead of where the data is placed
};

// A Polytracker file: header, sample headers, patterns on paragraph boundaries, then the sample data.
struct PtmSong {
    std::string title = "Poly song";
    std::uint16_t version = 0x0203;
    // The order list; bytes() pads it to 256 entries with 0xFF.
    std::vector<std::uint8_t> orders{0};
    std::uint16_t orderCount = 0xFFFF; // the size of `orders` unless set
    std::uint16_t channels = 4;
    std::vector<Packed> patterns;
    // Replaces the paragraph pointer of pattern i, even past the last pattern, while the pattern
    // bytes stay where the layout pass put them; a 0 makes the loader treat the pattern as absent.
    std::vector<std::optional<std::uint16_t>> pointerOverrides; // by pattern
    std::uint16_t patternCount = 0xFFFF;                        // the size of `patterns` unless set
    std::vector<PtmSample> samples;

    // Works in two passes, because the header that holds the pointers and offsets comes first. The
    // first pass lays out patterns and sample data on 16-byte paragraphs to learn their positions;
    // the second writes everything in file order. For minimalPtm the three sample headers end at
    // 608 + 240 = 848, which is paragraph 53, so the first pattern pointer is 53.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        const std::size_t sampleHeadersEnd = kHeaderEnd + 80 * samples.size();
        std::vector<std::uint16_t> pointers;
        // Rounds up to the next multiple of 16; with one sample, 688 is already a boundary and the
        // first pointer is 43.
        std::size_t at = (sampleHeadersEnd + 15) / 16 * 16;
        for (const Packed& p : patterns) {
            pointers.push_back(static_cast<std::uint16_t>(at / 16));
            // Each pattern ends on a paragraph boundary, so the next pointer, at / 16, is whole;
            // an empty pattern takes no room and shares its pointer with the next.
            at = (at + p.size() + 15) / 16 * 16;
        }
        std::vector<std::uint32_t> dataAt;
        for (const PtmSample& s : samples) {
            // An explicit offset wins, empty data get offset 0, and otherwise the data go at the
            // current paragraph. The bytes are written at the current place even when an explicit
            // offset is given.
            dataAt.push_back(s.dataOffset     ? *s.dataOffset
                             : s.data.empty() ? 0
                                              : static_cast<std::uint32_t>(at));
            at = (at + s.data.size() + 15) / 16 * 16;
        }

        Bytes b;
        // The title padded to 28 bytes, the 0x1A end mark, the version word and one zero byte make
        // 32 bytes, so the counts below start at 32.
        b.text(title, 28).u8(0x1A).u16le(version).u8(0);
        b.u16le(orderCount == 0xFFFF ? static_cast<unsigned>(orders.size()) : orderCount);
        b.u16le(static_cast<unsigned>(samples.size()));
        b.u16le(patternCount == 0xFFFF ? static_cast<unsigned>(patterns.size()) : patternCount);
        // The channel count sits at 38, then four zero bytes, the PTMF tag at 44, and 48 zero
        // bytes up to the order list at 96.
        b.u16le(channels).fill(4).text("PTMF", 4).fill(16).fill(32);
        for (int i = 0; i < 256; ++i) b.u8(i < static_cast<int>(orders.size()) ? orders[i] : 0xFF);
        for (int i = 0; i < 128; ++i) {
            // Slots past the last pattern get pointer 0.
            unsigned pointer = i < static_cast<int>(pointers.size()) ? pointers[i] : 0;
            if (i < static_cast<int>(pointerOverrides.size()) && pointerOverrides[i])
                pointer = *pointerOverrides[i];
            b.u16le(pointer);
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const PtmSample& s = samples[i];
            b.u8(s.flags).text(s.fileName, 12).u8(s.volume).u16le(s.frequency).fill(2);
            // dataAt is in step with samples, since the layout pass pushes one offset per sample.
            b.u32le(dataAt[i]).u32le(s.length).u32le(s.loopStart).u32le(s.loopEnd).fill(14);
            b.text(s.name, 28).text("PTMS", 4);
        }
        for (const Packed& p : patterns) {
            // Uses the same rounding as the layout pass, starting from the same sample-header end,
            // so each pattern lands on the paragraph its pointer names.
            b.fill((16 - b.size() % 16) % 16);
            b.data.insert(b.data.end(), p.begin(), p.end());
        }
        for (const PtmSample& s : samples) {
            // Uses the same padding as the layout pass, so data placed without an explicit offset
            // start exactly at their stored offset.
            b.fill((16 - b.size() % 16) % 16);
            b.data.insert(b.data.end(), s.data.begin(), s.data.end());
        }
        return b.data;
    }
};

// Packed pattern builder: entries and row ends.
struct PackedRows {
    // Packed pattern bytes as the loader reads them; a zero byte ends one row.
    Packed bytes;
    // Writes one lead byte holding the channel in its low bits, plus 0x20 when a note and
    // instrument follow, 0x40 for an effect and operand, and 0x80 for a volume. The fields follow
    // in that order. The channel must stay within 0..31 or it would set flag bits; entry(3, {254,
    // 0}, nullopt, nullopt) writes 0x23, 254, 0.
    PackedRows& entry(int channel, std::optional<std::pair<int, int>> noteInstrument,
                      std::optional<std::pair<int, int>> effect, std::optional<int> volume) {
        std::uint8_t b = static_cast<std::uint8_t>(channel);
        if (noteInstrument) b |= 0x20;
        if (effect) b |= 0x40;
        if (volume) b |= 0x80;
        bytes.push_back(b);
        if (noteInstrument) {
            bytes.push_back(static_cast<std::uint8_t>(noteInstrument->first));
            bytes.push_back(static_cast<std::uint8_t>(noteInstrument->second));
        }
        if (effect) {
            bytes.push_back(static_cast<std::uint8_t>(effect->first));
            bytes.push_back(static_cast<std::uint8_t>(effect->second));
        }
        if (volume) bytes.push_back(static_cast<std::uint8_t>(*volume));
        return *this;
    }
    // Appends n zero bytes, each closing one row. Entries, endRows(1), more entries, then
    // endRows(63) make 64 rows with data in rows 0 and 1.
    PackedRows& endRows(int n) {
        bytes.insert(bytes.end(), static_cast<std::size_t>(n), 0);
        return *this;
    }
};

// Stores each value as its difference from the one before, wrapped to 8 bits, with the first
// measured from 0. {3, 3, 3} becomes {3, 0, 0} and {10, 8} becomes {10, 0xFE}; the loader adds
// them back up.
std::vector<std::uint8_t> deltas(const std::vector<int>& values) {
    std::vector<std::uint8_t> stored;
    int previous = 0;
    for (int v : values) {
        stored.push_back(static_cast<std::uint8_t>(v - previous));
        previous = v;
    }
    return stored;
}

// Two samples (one 16-bit with a ping-pong loop), an unused header between them, two patterns with notes,
// volumes and effects: the PTM row of the registry-wide tests.
std::vector<std::uint8_t> minimalPtm() {
    PtmSong song;
    song.orders = {0, 1, 0};
    // Row 0: channel 0 plays note 49 on instrument 1 with effect 4, operand 0x34 and volume 32,
    // and channel 3 gets note 254. Row 1: channel 1 plays note 60 on instrument 3 with effect 13,
    // operand 0x10.
    song.patterns.push_back(PackedRows()
                                .entry(0, std::pair{49, 1}, std::pair{4, 0x34}, 32)
                                .entry(3, std::pair{254, 0}, std::nullopt, std::nullopt)
                                .endRows(1)
                                .entry(1, std::pair{60, 3}, std::pair{13, 0x10}, std::nullopt)
                                .endRows(63)
                                .bytes);
    song.patterns.push_back(PackedRows().entry(2, std::nullopt, std::pair{11, 0}, 64).endRows(64).bytes);
    // Flags 0x05 give a looping 8-bit sample of 64 bytes that all decode to 3, looping from byte 8
    // to byte 40.
    song.samples.push_back({0x05, "lead.pts", "Lead", 48, 8363, 64, 8, 40, deltas(std::vector<int>(64, 3))});
    // Flags 0 make this header unused: it counts as an instrument but takes no sample index.
    song.samples.push_back({0x00, "", "comment line", 0, 8363, 0, 0, 0, {}});
    // Flags 0x1D give a 16-bit ping-pong loop at twice 8363, so the 80 bytes load as 40 frames
    // with relative note 12.
    song.samples.push_back({0x1D, "pad.pts", "Pad", 64, 16726, 80, 20, 60, std::vector<std::uint8_t>(80, 1)});
    return song.bytes();
}

// The four bytes at 44, where bytes() writes PTMF, decide recognition; PTMX there matches no
// format.
std::vector<test::SignatureCase> ptmSignatures() {
    return {{"PTMF at 44", test::probeWith(44, "PTMF"), "PTM"},
            {"PTMX at 44", test::probeWith(44, "PTMX"), ""}};
}

// The numbers are byte positions in minimalPtm's output: the counts at 32..39, the first pattern
// pointers at 352, and fields of the sample headers at 608, 688 and 768 (data offset +18, length
// +22, loop start +26, loop end +30).
const test::FormatCaseRegistrar kPtmRow{{"PTM",
                                         TypePTM,
                                         minimalPtm,
                                         {32, 33, 34, 36, 38, 39, 352, 353, 354, 608 + 18, 608 + 22, 608 + 24,
                                          608 + 30, 688 + 22, 768 + 22, 768 + 26},
                                         "ptm",
                                         0,
                                         ptmSignatures}};

TEST(PtmLoader, HeaderFillsTheSong) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalPtm(), m), kOk);
    EXPECT_EQ(m.type, TypePTM);
    EXPECT_STREQ(m.songTitle, "Poly song");
    EXPECT_EQ(m.titleEnd, 0x1A);
    EXPECT_EQ(std::string(m.signature), "PTMF");
    EXPECT_STREQ(m.trackerName, "Polytracker");
    ASSERT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.orders[1], 1);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.channelCount, 4);
    // Three headers but two samples: the unused header counts among the instruments only.
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.channelPanning[2], 64);
    EXPECT_EQ(m.channelPanning[3], 192);
    EXPECT_EQ(checkModule(m), "");
}

// Only the default version 0x0203 is shown loading; 0x0202 is reported as another format, not as a
// damaged file.
TEST(PtmLoader, OtherVersionsAreRefused) {
    PtmSong song;
    song.version = 0x0202;
    song.patterns.push_back(PackedRows().endRows(64).bytes);
    Module m;
    EXPECT_EQ(test::loadParts(song.bytes(), m), kErrNotFormat);
}

TEST(PtmLoader, SampleHeaders) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalPtm(), m), kOk);
    EXPECT_STREQ(m.instruments[0].name, "Lead");
    EXPECT_STREQ(m.instruments[1].name, "comment line");
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.instruments[2].sampleCount, 1);
    EXPECT_EQ(m.instruments[2].sampleMap[60], 1); // the unused header takes no sample index

    const SampleRecord& lead = m.samples[0];
    EXPECT_STREQ(lead.name, "lead.pts");
    // 48 times four.
    EXPECT_EQ(lead.volume, 192);
    EXPECT_EQ(lead.panning, 128);
    EXPECT_EQ(lead.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(lead.length, 64u);
    EXPECT_EQ(lead.loopStart, 8u);
    EXPECT_EQ(lead.loopLength, 31u); // loop end - loop start - 1
    EXPECT_EQ(lead.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(lead.relativeNote, 0);
    EXPECT_EQ(lead.finetune, 0);

    const SampleRecord& pad = m.samples[1];
    EXPECT_STREQ(pad.name, "pad.pts");
    EXPECT_TRUE(pad.is16Bit());
    EXPECT_EQ(pad.loopKind(), LOOP_PINGPONG);
    EXPECT_EQ(pad.length, 40u);
    EXPECT_EQ(pad.loopStart, 10u);
    EXPECT_EQ(pad.loopLength, 19u); // (60 - 20 - 2) / 2
    EXPECT_EQ(pad.relativeNote, 12);
}

TEST(PtmLoader, LoopLengths) {
    struct Case {
        std::uint8_t flags;
        std::uint32_t length, loopStart, loopEnd;
        std::uint8_t kind;
        std::uint32_t start, loopLength;
    } cases[] = {
        {0x05, 300, 100, 200, LOOP_FORWARD, 100, 99},
        {0x15, 300, 100, 200, LOOP_FORWARD, 50, 49},
        {0x01, 300, 100, 200, LOOP_NONE, 100, 99},    // no loop bit: the numbers stay, nothing loops
        {0x05, 300, 200, 100, LOOP_NONE, 0, 0},       // end before start
        {0x05, 300, 250, 900, LOOP_FORWARD, 250, 50}, // cut at the end of the sample
        {0x0D, 300, 300, 400, LOOP_NONE, 0, 0},       // starts at the end
        {0x05, 300, 0xFFFFFFF0, 0xFFFFFFFF, LOOP_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        PtmSong song;
        // Stores data of the full length, so no case is cut short by the end of the file.
        song.samples.push_back({c.flags, "s", "s", 64, 8363, c.length, c.loopStart, c.loopEnd,
                                std::vector<std::uint8_t>(c.length)});
        Module m;
        ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
        const SampleRecord& s = m.samples[0];
        EXPECT_EQ(s.loopKind(), c.kind) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(s.loopStart, c.start) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(s.loopLength, c.loopLength) << c.loopStart << ".." << c.loopEnd;
        EXPECT_EQ(checkModule(m), "");
    }
}

TEST(PtmLoader, SampleDataIsDeltaCoded) {
    PtmSong song;
    // The 8-bit deltas add up modulo 256: 10, then 10 + 0xFE = 8, then 8 + 0x80 = 0x88, then 0x88
    // + 1 = 0x89.
    song.samples.push_back({0x01, "8", "", 64, 8363, 4, 0, 0, {10, 0xFE, 0x80, 1}});
    // 16-bit: every byte of the words is a delta to the byte before.
    song.samples.push_back({0x11, "16", "", 64, 8363, 4, 0, 0, {0x01, 0x01, 0x01, 0x01}});
    // The explicit offset 0 stands for no data even though 8 bytes are claimed.
    song.samples.push_back({0x01, "nowhere", "", 64, 8363, 8, 0, 0, {}, 0});
    // As the last sample, its three bytes end the file, so the claimed 100000 shrinks to 3.
    song.samples.push_back({0x01, "short", "", 64, 8363, 100000, 0, 0, {1, 1, 1}});
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    ASSERT_EQ(m.sampleCount, 4);
    const auto* eight = static_cast<const std::int8_t*>(m.samples[0].data);
    ASSERT_NE(eight, nullptr);
    EXPECT_EQ(eight[0], 10);
    EXPECT_EQ(eight[1], 8);
    EXPECT_EQ(eight[2], static_cast<std::int8_t>(0x88));
    EXPECT_EQ(eight[3], static_cast<std::int8_t>(0x89));
    const auto* sixteen = static_cast<const std::int16_t*>(m.samples[1].data);
    ASSERT_NE(sixteen, nullptr);
    // The bytes 1, 1, 1, 1 add up to 1, 2, 3, 4, read as little-endian words.
    EXPECT_EQ(sixteen[0], 0x0201);
    EXPECT_EQ(sixteen[1], 0x0403);
    // No data offset: no data. Data past the end of the file: only what the file holds.
    EXPECT_EQ(m.samples[2].data, nullptr);
    EXPECT_EQ(m.samples[3].length, 3u);
    EXPECT_EQ(checkModule(m), "");
}

TEST(PtmLoader, PatternCells) {
    PtmSong song;
    song.channels = 6;
    song.patterns.push_back(
        PackedRows()
            .entry(0, std::pair{49, 1}, std::pair{4, 0x34}, 32)
            .entry(3, std::pair{254, 2}, std::nullopt, 65)
            .entry(4, std::pair{121, 1}, std::pair{12, 80}, 0)
            .endRows(1)
            .entry(1, std::nullopt, std::pair{0, 0}, std::nullopt)
            .entry(1, std::pair{120, 0}, std::nullopt, std::nullopt) // later entry overwrites
            .endRows(63)
            .bytes);
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 64);
    // Each cell holds six bytes: note, instrument, then two effect slots of code and operand. The
    // volume column fills the first slot and the effect fills the second.
    EXPECT_EQ(p.effectSlots, 2);
    EXPECT_EQ(p.channels, 5); // the highest channel used, plus one
    // Traced: volume 32 becomes SetVolume 128. Note 254 becomes NoteKeyOff, and volume 65, being
    // past 64, is dropped. Note 121 is dropped while volume 0 still gives SetVolume 0, and effect
    // 12 with operand 80 is capped from 320 to 255.
    struct Expect {
        int row, channel;
        std::uint8_t bytes[6];
    } expects[] = {
        {0, 0, {49, 1, SetVolume, 128, Vibrato, 0x34}},
        {0, 3, {NoteKeyOff, 2, 0, 0, 0, 0}},
        {0, 4, {0, 1, SetVolume, 0, SetVolume, 255}},
        {1, 1, {120, 0, 0, 0, 0, 0}},
        {2, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Expect& e : expects) {
        const std::uint8_t* c = p.cellAt(e.row, e.channel);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(0, std::memcmp(c, e.bytes, 6)) << "row " << e.row << " channel " << e.channel;
    }
}

TEST(PtmLoader, PatternChannelCounts) {
    PtmSong song;
    song.channels = 8;
    song.patterns.push_back(
        PackedRows().entry(0, std::pair{1, 1}, std::nullopt, std::nullopt).endRows(64).bytes);
    song.patterns.push_back(
        PackedRows().entry(31, std::pair{1, 1}, std::nullopt, std::nullopt).endRows(64).bytes);
    song.patterns.push_back(PackedRows().endRows(64).bytes);
    song.pointerOverrides = {std::nullopt, std::nullopt, 0}; // stored as absent
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].channels, 2); // only channel 0 named: still two
    EXPECT_EQ(m.patterns[1].channels, 8); // limited by the song
    EXPECT_EQ(m.patterns[2].channels, 1);
    // An absent pattern still loads as 64 empty rows on one channel.
    EXPECT_EQ(m.patterns[2].rows, 64);

    // With a one-channel song, the two-channel floor gives way to the song's limit.
    song.channels = 1;
    Module one;
    ASSERT_EQ(test::loadParts(song.bytes(), one), kOk);
    EXPECT_EQ(one.patterns[0].channels, 1);
}

TEST(PtmLoader, RowsPastTheSixtyFourthAreSkippedWithTheirBytes) {
    PtmSong song;
    song.channels = 4;
    song.patterns.push_back(
        PackedRows()
            .endRows(64)
            .entry(2, std::pair{30, 1}, std::pair{1, 1}, 10) // row 64: consumed, not stored
            .endRows(1)
            .bytes);
    song.patterns.push_back(
        PackedRows().entry(1, std::pair{40, 1}, std::nullopt, std::nullopt).endRows(64).bytes);
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].channels, 3); // the skipped entry still named channel 2
    // Nothing of the skipped row lands in row 63, and the second pattern, read from its own
    // pointer, is intact.
    EXPECT_EQ(m.patterns[0].cellAt(63, 2)[0], 0);
    EXPECT_EQ(m.patterns[1].cellAt(0, 1)[0], 40);
}

TEST(PtmLoader, PatternEnds) {
    // The last pattern ends where the sample data begin: bytes there are never read as entries.
    PtmSong song;
    song.channels = 4;
    song.patterns.push_back(
        PackedRows().entry(0, std::pair{10, 1}, std::nullopt, std::nullopt).endRows(1).bytes);
    // Data bytes 0x23 would read as channel 3 with a note, so a count of two channels shows they
    // were never parsed.
    song.samples.push_back({0x01, "s", "", 64, 8363, 16, 0, 0, std::vector<std::uint8_t>(16, 0x23)});
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[0], 10);
    EXPECT_EQ(m.patterns[0].cellAt(1, 1)[0], 0);
    EXPECT_EQ(m.patterns[0].channels, 2);

    // A pattern followed by one stored before it, or by an absent one, runs on to the end of the file.
    PtmSong unordered;
    unordered.channels = 4;
    unordered.patterns.push_back(PackedRows().endRows(64).bytes);
    unordered.patterns.push_back(
        PackedRows().entry(3, std::pair{20, 1}, std::nullopt, std::nullopt).endRows(64).bytes);
    unordered.patterns.push_back(PackedRows().endRows(64).bytes);
    // Pointer 1 puts the third pattern at byte 16, inside the header and before the second
    // pattern, so the second pattern has no later neighbour to end at.
    unordered.pointerOverrides = {std::nullopt, std::nullopt, 1};
    Module n;
    ASSERT_EQ(test::loadParts(unordered.bytes(), n), kOk);
    EXPECT_EQ(n.patterns[1].cellAt(0, 3)[0], 20);
    EXPECT_EQ(checkModule(n), "");
}

TEST(PtmLoader, EffectTranslation) {
    // Effect 0 gives nothing with operand 0 but an arpeggio with 0x37. Volume operands of 12 and
    // 16 are multiplied by four and capped at 255. Effect 14 with high nibble 8 becomes panning at
    // the low nibble times 16, while the other 14 forms keep only the low nibble. Effect 8, 19 and
    // anything higher give no effect.
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0, 0, {}},
        {0, 0x37, {Arpeggio, 0x37}},
        {1, 0xF2, {PortaUpCombo, 0xF2}},
        {2, 0xE1, {PortaDownCombo, 0xE1}},
        {3, 9, {TonePorta, 9}},
        {4, 0x45, {Vibrato, 0x45}},
        {5, 0x20, {TonePortaVolSlide, 0x20}},
        {6, 0x02, {VibratoVolSlide, 0x02}},
        {7, 0x33, {Tremolo, 0x33}},
        {8, 0x80, {}},
        {9, 0x10, {SampleOffset, 0x10}},
        {10, 0x0F, {VolSlideCombo, 0x0F}},
        {11, 3, {PositionJump, 3}},
        {12, 32, {SetVolume, 128}},
        {12, 200, {SetVolume, 255}},
        {13, 0x12, {PatternBreak, 0x12}},
        {14, 0x84, {SetPanning, 0x40}},
        {14, 0x8F, {SetPanning, 0xF0}},
        {14, 0x13, {FinePortaUp, 3}},
        {14, 0x63, {PatternLoop, 3}},
        {14, 0xC2, {NoteCut, 2}},
        {14, 0xF1, {InvertLoop, 1}},
        {15, 0x7D, {SetSpeedOrBpm, 0x7D}},
        {16, 64, {SetGlobalVolume, 255}},
        {16, 16, {SetGlobalVolume, 64}},
        {17, 0x43, {MultiRetrig, 0x43}},
        {18, 0x28, {FineVibrato, 0x28}},
        {19, 1, {}},
        {255, 1, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translatePtmEffect(c.effect, c.operand), c.expected)
            << int(c.effect) << " " << int(c.operand);
}

TEST(PtmLoader, CountsBeyondTheTables) {
    PtmSong patterns;
    // One more than the 128 pointers the header holds.
    patterns.patternCount = 129;
    Module m;
    EXPECT_EQ(test::loadParts(patterns.bytes(), m), kErrNotFormat);

    PtmSong samples;
    // One more than the 256 headers that load below.
    samples.samples.assign(257, PtmSample{0x00, "", "", 0, 8363, 0, 0, 0, {}});
    Module n;
    EXPECT_EQ(test::loadParts(samples.bytes(), n), kErrNotFormat);

    // The largest counts load; the order list and channels are held to what the song can keep.
    PtmSong edge;
    // No pattern data are written, so all 128 pointers are 0 and each pattern is absent.
    edge.patternCount = 128;
    // Claims 300 orders while the list holds one entry.
    edge.orderCount = 300;
    // 40 channels are held to 32.
    edge.channels = 40;
    edge.samples.assign(256, PtmSample{0x00, "", "", 0, 8363, 0, 0, 0, {}});
    Module e;
    ASSERT_EQ(test::loadParts(edge.bytes(), e), kOk);
    EXPECT_EQ(e.patternCount, 128);
    EXPECT_EQ(e.instrumentCount, 256);
    EXPECT_EQ(e.channelCount, 32);
    EXPECT_LE(e.orderCount, 256);
    EXPECT_EQ(checkModule(e), "");
}

// What the corpus files state, as peers read them too.
TEST(PtmLoader, CorpusSongsMatchTheirHeaders) {
    struct Known {
        const char* file;
        const char* title;
        int orders, patterns, instruments, samples, channels;
    } known[] = {
        {"pattern_jump_ptm_break.ptm", "Bxx + Cxx order", 4, 4, 31, 1, 2},
        {"pattern_loop_ptm.ptm", "Pattern Loop (Poly Tracker)", 13, 9, 12, 1, 2},
        {"pattern_loop_ptm_breakjump.ptm", "Loop/jump/break (PTM)", 12, 7, 17, 1, 16},
        {"rew_vibr.ptm", "Vibrations", 26, 27, 37, 18, 10},
    };
    const auto files = test::corpusFiles("real", "ptm");
    // Without the corpus the test is skipped rather than failed; table files missing from it are
    // passed over.
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const Known& k : known) {
        for (const auto& path : files) {
            if (path.filename() != k.file) continue;
            Module m;
            ASSERT_EQ(test::loadParts(test::readFileBytes(path), m), kOk) << k.file;
            char title[33];
            m.getTitle(title);
            EXPECT_STREQ(title, k.title) << k.file;
            EXPECT_EQ(m.orderCount, k.orders) << k.file;
            EXPECT_EQ(m.patternCount, k.patterns) << k.file;
            EXPECT_EQ(m.instrumentCount, k.instruments) << k.file;
            EXPECT_EQ(m.sampleCount, k.samples) << k.file;
            EXPECT_EQ(m.channelCount, k.channels) << k.file;
        }
    }
}

} // namespace
} // namespace tarnwick

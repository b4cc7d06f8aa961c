// The loader kit: the byte cursor, the chunk walker, the sample and order helpers, cell writes and the
// song invariant check.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/ByteReader.h"
#include "core/ChunkWalker.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Bytes 01 02 read little-endian give 0x0201 and 03 04 read big-endian give 0x0304; the u32le at
// offset 4 finds only 0x05, so the three missing bytes read as zero, the value is 0x05 and the
// overrun flag is set.
TEST(ByteReader, ReadsBothByteOrdersAndZeroFillsPastTheEndWithAStickyFlag) {
    const std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05};
    ByteReader in(data);
    EXPECT_EQ(in.u16le(), 0x0201);
    EXPECT_EQ(in.u16be(), 0x0304);
    EXPECT_FALSE(in.overrun());
    EXPECT_EQ(in.u32le(), 0x05u) << "missing bytes read as 0";
    EXPECT_TRUE(in.overrun());
    EXPECT_EQ(in.remaining(), 0u);
    in.seek(0);
    EXPECT_TRUE(in.overrun()) << "the flag stays set";
    char text[8];
    // After the seek to 0, text copies the five real bytes and zero-fills the rest, so byte 4 is
    // 0x05 and byte 5 is 0.
    in.text(text, sizeof text);
    EXPECT_EQ(text[4], 0x05);
    EXPECT_EQ(text[5], 0);
}

TEST(ByteReader, SubReaderIsClampedAndAdvancesItsParentByTheClaimedSize) {
    const std::vector<std::uint8_t> data = {'S', 'C', 'R', 'M', 9, 8, 7};
    ByteReader in(data);
    EXPECT_TRUE(in.peekIs("SCRM"));
    EXPECT_TRUE(in.expect("SCRM"));
    // sub(2) claims bytes 9 and 8 and moves the parent past them, so the parent's next byte is 7
    // while the block's third read gives 0.
    ByteReader block = in.sub(2);
    EXPECT_EQ(block.size(), 2u);
    EXPECT_EQ(block.u8(), 9);
    EXPECT_EQ(block.u8(), 8);
    EXPECT_EQ(block.u8(), 0) << "a sub-reader cannot run into the next block";
    EXPECT_EQ(in.u8(), 7);
    // With no bytes left, a sub-reader of 1000 is empty and sets the parent's overrun flag.
    ByteReader tooLong = in.sub(1000);
    EXPECT_EQ(tooLong.size(), 0u);
    EXPECT_TRUE(in.overrun());
    // at() clamps to what the data holds: offset 5 leaves 2 bytes, and offset 50 lies past the end
    // and gives none.
    EXPECT_EQ(ByteReader(data).at(5, 100).size(), 2u);
    EXPECT_EQ(ByteReader(data).at(50, 1).size(), 0u);
    ByteReader wrong(data);
    // A failed expect still consumes its four bytes.
    EXPECT_FALSE(wrong.expect("SCRN"));
    EXPECT_EQ(wrong.tell(), 4u);
}

TEST(ChunkWalker, WalksChunksInEitherByteOrderWithBodiesBoundedByTheParent) {
    Bytes b;
    b.text("CMOD", 4).u32be(2).u8(1).u8(2);
    b.text("SAMP", 4).u32be(3).u8(3).u8(4).u8(5);
    // This length claims almost 4 GiB while only one byte follows, so the body is clamped to that
    // byte and marked truncated.
    b.text("SBOD", 4).u32be(0xFFFFFFF0).u8(6);
    // In these cases the layout's first field picks big-endian lengths, the second the identifier
    // width, the third whether the length counts the header, and the fourth the body alignment.
    ChunkWalker walker(ByteReader(b.data), ChunkLayout{true, 4, false, 1});
    Chunk chunk;
    ASSERT_TRUE(walker.next(chunk));
    EXPECT_TRUE(chunk.is("CMOD"));
    EXPECT_EQ(chunk.body.size(), 2u);
    ASSERT_TRUE(walker.next(chunk));
    EXPECT_TRUE(chunk.is("SAMP"));
    EXPECT_EQ(chunk.body.u8(), 3);
    ASSERT_TRUE(walker.next(chunk));
    EXPECT_TRUE(chunk.truncated);
    EXPECT_EQ(chunk.body.size(), 1u);
    EXPECT_FALSE(walker.next(chunk));
    Chunk found;
    // find succeeds after next has run out, so it searches from the first chunk again.
    EXPECT_TRUE(walker.find("SAMP", found));
    EXPECT_EQ(found.body.size(), 3u);
    EXPECT_FALSE(walker.find("PBOD", found));

    Bytes riff;
    // "IN" has a body of one byte, so with an alignment of 2 the byte 0xAA is padding, and the
    // next header starts at "PA".
    riff.text("IN", 2).u32le(1).u8(7).u8(0xAA).text("PA", 2).u32le(10).u8(8);
    ChunkWalker padded(ByteReader(riff.data), ChunkLayout{false, 2, false, 2});
    ASSERT_TRUE(padded.next(chunk));
    EXPECT_TRUE(chunk.is("IN"));
    ASSERT_TRUE(padded.next(chunk)) << "the pad byte after an odd body is skipped";
    EXPECT_TRUE(chunk.is("PA"));
    EXPECT_EQ(chunk.body.u8(), 8);

    Bytes inclusive;
    // These lengths count the 8-byte header: 9 leaves a body of 1 byte, and 3 is smaller than the
    // header, so that chunk has no body.
    inclusive.text("ABCD", 4).u32le(9).u8(1).text("EFGH", 4).u32le(3);
    ChunkWalker counted(ByteReader(inclusive.data), ChunkLayout{false, 4, true, 1});
    ASSERT_TRUE(counted.next(chunk));
    EXPECT_EQ(chunk.body.size(), 1u);
    ASSERT_TRUE(counted.next(chunk));
    EXPECT_EQ(chunk.body.size(), 0u) << "a length smaller than its own header has no body";
}

// The header claims 100 samples but only 40 bytes follow, so the length becomes 40; the loop
// starting at 10 is then cut from 80 to 30 so that it ends at 40.
TEST(ReadSample, CutsTheSampleToWhatTheFileHoldsAndKeepsItsLoopInside) {
    Module m;
    SampleRecord& s = m.samples[0];
    s.length = 100;
    s.loopStart = 10;
    s.loopLength = 80;
    s.type = LOOP_FORWARD;
    const std::vector<std::uint8_t> data(40, 0x80);
    ByteReader in(data);
    ASSERT_EQ(readSample(in, m, 0, DecodeSign), kOk);
    EXPECT_EQ(s.length, 40u);
    EXPECT_EQ(s.loopLength, 30u);
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(static_cast<const std::int8_t*>(s.data)[0], -1);
    // The allocated block is at least 48 bytes, more than the 40 sample bytes.
    EXPECT_GE(s.dataBytes, 48u);
    EXPECT_TRUE(in.overrun());

    // A 16-bit sample whose stored size is odd: the reader moves past all of it.
    Module m16;
    m16.samples[0].length = 2;
    m16.samples[0].type = SAMPLE_16BIT;
    const std::vector<std::uint8_t> odd = {1, 0, 2, 0, 9, 42};
    ByteReader in16(odd);
    // The stored size of 5 is one byte more than two 16-bit samples need; the reader skips all 5,
    // so the next byte is 42, at offset 5.
    ASSERT_EQ(readSample(in16, m16, 0, Decode16Bit, 5), kOk);
    EXPECT_EQ(static_cast<const std::int16_t*>(m16.samples[0].data)[1], 2);
    EXPECT_EQ(in16.u8(), 42);
}

TEST(ReadSample, PackedLengthsBeyondWhatTheDataCanEncodeCostNoMemory) {
    Module m;
    // A near-4 GiB claimed length over 16 bytes of packed data must shrink to at most 32, twice
    // the data bytes, instead of allocating the claimed size.
    m.samples[0].length = 0xFFFFFFF0u;
    const std::vector<std::uint8_t> data(16, 0);
    ByteReader in(data);
    ASSERT_EQ(readSample(in, m, 0, DecodePacked), kOk);
    EXPECT_LE(m.samples[0].length, 32u);
    Module empty;
    empty.samples[3].length = 500;
    // An empty reader leaves the sample with length 0 and no data block.
    ByteReader nothing;
    ASSERT_EQ(readSample(nothing, empty, 3, 0), kOk);
    EXPECT_EQ(empty.samples[3].length, 0u);
    EXPECT_EQ(empty.samples[3].data, nullptr);
}

TEST(ReadOrderList, KeepsAtMost256EntriesUpToTheEndMarkerAndConsumesTheStoredBytes) {
    std::vector<std::uint8_t> data(300, 1);
    data[5] = 255;
    Module m;
    ByteReader in(data);
    // The marker 255 at index 5 stops the list at 5 orders, yet the reader still ends at 10, past
    // every stored byte.
    readOrderList(in, m, 10, 10, 255);
    EXPECT_EQ(m.orderCount, 5);
    EXPECT_EQ(in.tell(), 10u);
    // 290 entries are capped at 256, and once the list is full appendOrder refuses another order.
    readOrderList(in, m, 290, 290);
    EXPECT_EQ(m.orderCount, 256);
    EXPECT_FALSE(appendOrder(m, 0));
}

TEST(CellRef, WritesOutsideThePatternOrItsSlotsAreIgnored) {
    PatternRecord p;
    p.rows = 2;
    p.channels = 2;
    p.effectSlots = 1;
    ASSERT_TRUE(p.allocateCells());
    // With one effect slot, slot 1 is out of range; row 2 and channel -1 are out of the pattern.
    // All three writes are ignored.
    p.cell(1, 1).effect(0, {SetVolume, 9});
    p.cell(1, 1).effect(1, {SetSpeed, 3});
    p.cell(2, 0).note(5);
    p.cell(0, -1).note(5);
    EXPECT_EQ(p.cellAt(1, 1)[kCellEffects + 1], 9);
    // A cell takes 2 bytes plus 2 per effect slot, so one slot gives 4 bytes and 2 × 2 cells give
    // 16.
    EXPECT_EQ(p.cells.size(), 2u * 2u * 4u);
    EXPECT_EQ(p.cellAt(0, 0)[kCellNote], 0);
}

TEST(CheckModule, NamesTheFirstBrokenInvariant) {
    struct Case {
        const char* what;
        void (*breakIt)(Module&);
    };
    // Each case breaks one invariant of a default module that first passes: 300 samples, a loop of
    // 8 + 5 = 13 past a length of 10, a 50-byte block for 100 samples, 3 cell bytes where 4 rows ×
    // 1 channel × 4 bytes need 16, a note map naming sample 3 of an instrument with one sample,
    // and envelope 2 in a module with none.
    const Case cases[] = {
        {"sample count", [](Module& m) { m.sampleCount = 300; }},
        {"loop",
         [](Module& m) {
             m.sampleCount = 1;
             m.samples[0].length = 10;
             m.samples[0].type = LOOP_FORWARD;
             m.samples[0].loopStart = 8;
             m.samples[0].loopLength = 5;
         }},
        {"block",
         [](Module& m) {
             m.sampleCount = 1;
             m.samples[0].length = 100;
             m.samples[0].data = m.allocateSampleData(0, 50);
         }},
        {"cells",
         [](Module& m) {
             m.patternCount = 1;
             m.patterns[0].rows = 4;
             m.patterns[0].channels = 1;
             m.patterns[0].effectSlots = 1;
             m.patterns[0].cells.assign(3, 0);
         }},
        {"note map",
         [](Module& m) {
             m.instrumentCount = 1;
             m.instruments[0].sampleCount = 1;
             m.instruments[0].sampleMap[5] = 3;
         }},
        {"envelope",
         [](Module& m) {
             m.sampleCount = 1;
             m.samples[0].volumeEnvelope = 2;
         }},
    };
    for (const Case& c : cases) {
        Module m;
        EXPECT_EQ(checkModule(m), "");
        c.breakIt(m);
        EXPECT_NE(checkModule(m), "") << c.what;
    }
}

} // namespace
} // namespace tarnwick

// Song model: reset, sample pool, message lines, title, subsong accessors.
#include <gtest/gtest.h>

#include <cstring>

#include "core/Module.h"

using namespace tarnwick;

TEST(Module, ConstructionAndReset) {
    Module m;
    EXPECT_EQ(m.type, -1);
    EXPECT_FALSE(m.loaded);
    ASSERT_TRUE(m.instruments && m.samples && m.patterns);
    // reset reports success and keeps the type, both on a fresh module and after the module has
    // been filled.
    EXPECT_TRUE(m.reset());
    EXPECT_EQ(m.type, -1);

    m.type = 11;
    m.loaded = true;
    m.orderCount = 3;
    m.patternCount = 1;
    m.patterns[0].rows = 64;
    m.patterns[0].channels = 4;
    m.patterns[0].effectSlots = 1;
    ASSERT_TRUE(m.patterns[0].allocateCells());
    // A pattern above patternCount with data (a failed load) is freed too.
    m.patterns[200].rows = 1;
    m.patterns[200].channels = 1;
    m.patterns[200].allocateCells();
    ASSERT_NE(m.allocateSampleMemory(10), nullptr);
    ASSERT_NE(m.allocateSampleMemory(10), nullptr);
    m.appendMessageLine("hello");
    m.reset();
    EXPECT_EQ(m.type, 11) << "reset leaves the type";
    EXPECT_FALSE(m.loaded);
    EXPECT_EQ(m.orderCount, 0);
    EXPECT_FALSE(m.patterns[0].hasCells());
    EXPECT_FALSE(m.patterns[200].hasCells());
    // reset also empties the sample pool and the message, so both message getters report nothing.
    EXPECT_EQ(m.samplePoolCount, 0u);
    EXPECT_EQ(m.messageText(), nullptr);
    EXPECT_EQ(m.nextMessageLine(), -1);
}

TEST(Module, SamplePoolReusesSlotsAndStopsAtItsEnd) {
    Module m;
    // Fills all kTableSize slots of the pool; one more allocation fails.
    for (int i = 0; i < kTableSize; ++i) ASSERT_NE(m.allocateSampleMemory(4), nullptr);
    EXPECT_EQ(m.allocateSampleMemory(4), nullptr) << "the pool has 256 slots";
    // Freeing slot 5 by hand lets the next allocation reuse that slot instead of failing.
    m.samplePool[5].reset();
    const std::uint8_t* reused = m.allocateSampleMemory(4);
    EXPECT_EQ(reused, m.samplePool[5].get());
    m.reset();
    // After reset, allocation starts again at slot 0, and the count is 1.
    const std::uint8_t* first = m.allocateSampleMemory(4);
    EXPECT_EQ(first, m.samplePool[0].get());
    EXPECT_EQ(m.samplePoolCount, 1u);
}

TEST(Module, MessageLines) {
    Module m;
    EXPECT_EQ(m.firstMessageLine(), -1);
    m.appendMessageLine("a");
    // The first append creates a 512-byte block, and lines are joined with '\r'.
    EXPECT_EQ(m.messageCapacity(), 512u);
    m.appendMessageLine("b");
    EXPECT_STREQ(m.messageText(), "a\rb");

    // An 8-byte block replaces the old text. The line iterator returns each line's length, here 1
    // for "a" and 0 for the empty line, then -1 after the last line.
    m.allocateMessage(8);
    m.appendMessageLine("a");
    m.appendMessageLine("");
    EXPECT_STREQ(m.messageText(), "a\r");
    EXPECT_EQ(m.firstMessageLine(), 1);
    char line[8];
    m.copyMessageLine(line);
    EXPECT_STREQ(line, "a");
    EXPECT_EQ(m.nextMessageLine(), 0);
    m.copyMessageLine(line);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(m.nextMessageLine(), -1);

    // A long line grows the block to at least what it needs.
    Module big;
    std::string text(600, 'x');
    big.appendMessageLine("first");
    big.appendMessageLine(text.c_str());
    // The 600-character line does not fit in the 512-byte default, so the block grows to at least
    // 5 + 600 + 4 bytes.
    EXPECT_GE(big.messageCapacity(), 5u + 600u + 4u);
    EXPECT_EQ(std::string(big.messageText()), "first\r" + text);
    EXPECT_EQ(big.firstMessageLine(), 5);
    EXPECT_EQ(big.nextMessageLine(), 600);

    // An empty message block: the iterator never walks off it.
    Module empty;
    // An allocated but empty block has no lines, so both calls return -1.
    empty.allocateMessage(4);
    EXPECT_EQ(empty.firstMessageLine(), -1);
    EXPECT_EQ(empty.nextMessageLine(), -1);
}

TEST(Module, Title) {
    Module m;
    // songTitle is not terminated here; getTitle reads only its 32 bytes and returns an empty
    // title until the module is loaded.
    std::memcpy(m.songTitle, "Song", 4);
    char title[33];
    m.getTitle(title);
    EXPECT_STREQ(title, "") << "not loaded";
    m.loaded = true;
    m.getTitle(title);
    EXPECT_STREQ(title, "Song");
    std::memset(m.songTitle, 'T', 32);
    // The trailing space at byte 31 is trimmed, leaving 31 'T's, and the byte after the 32-byte
    // title ('X' in titleEnd) is never copied.
    m.songTitle[31] = ' ';
    m.titleEnd = 'X';
    m.getTitle(title);
    EXPECT_EQ(std::string(title), std::string(31, 'T'));
}

TEST(Module, SubsongAccessorsOutOfRange) {
    Module m;
    m.subsongCount = 2;
    m.subsongs[0] = {0, 1};
    m.subsongs[1] = {2, 3};
    EXPECT_EQ(m.subsongStartOrder(1), 2);
    EXPECT_EQ(m.subsongEndOrder(1), 3);
    // Any index outside 0 to subsongCount - 1, negative or too large, gives 0 for both the start
    // and the end order.
    for (int i : {-1, 2, 1000}) {
        EXPECT_EQ(m.subsongStartOrder(i), 0);
        EXPECT_EQ(m.subsongEndOrder(i), 0);
    }
}

TEST(Module, DefaultPanningStopsAtTheTable) {
    Module m;
    // channelCount far exceeds the panning table, yet the writes stop at entry 255; entry 0 is 64,
    // and entries 1 and 255 are 192.
    m.channelCount = 0xFFFF;
    m.setDefaultPanning();
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[1], 192);
    EXPECT_EQ(m.channelPanning[255], 192);
}

TEST(PatternRecord, CellAtIsBounded) {
    PatternRecord p;
    p.rows = 2;
    p.channels = 3;
    p.effectSlots = 2;
    ASSERT_TRUE(p.allocateCells());
    // With two effect slots a cell is 2 + 2 × 2 = 6 bytes, so 2 rows × 3 channels take 36 bytes,
    // and cell (1, 2) starts at (1 × 3 + 2) × 6 = 30.
    EXPECT_EQ(p.cells.size(), 2u * 3u * 6u);
    EXPECT_EQ(p.cellAt(1, 2) - p.cells.data(), (1 * 3 + 2) * 6);
    // Row 2, channel 3 and row -1 lie outside the pattern and give nullptr.
    EXPECT_EQ(p.cellAt(2, 0), nullptr);
    EXPECT_EQ(p.cellAt(0, 3), nullptr);
    EXPECT_EQ(p.cellAt(-1, 0), nullptr);
}

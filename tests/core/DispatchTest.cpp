// Load dispatch: identification order, order-list compaction and subsong detection.
#include <gtest/gtest.h>

#include <cstring>

#include "core/ByteReader.h"
#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "support/TestSupport.h"

using namespace tarnwick;

namespace {

// A loader that recognises files starting with its tag and fills a song through a callback.
class FakeLoader : public FormatLoader {
  public:
    FakeLoader(const char* tag, int result) : tag_(tag), result_(result) {}
    const char* identify(const std::uint8_t* header) const override {
        ++identifyCalls;
        return std::memcmp(header, tag_, std::strlen(tag_)) == 0 ? tag_ : nullptr;
    }
    const char* tag_;
    int result_;
    bool tooMany = false;
    mutable int calls = 0;
    mutable int identifyCalls = 0;

  protected:
    int read(ByteReader&, Module& m) const override {
        m.orderCount = 2;
        m.channelCount = 1;
        m.patternCount = 1;
        m.orders[1] = 7; // dropped by compaction
        m.patterns[0].rows = 4;
        m.patterns[0].channels = 1;
        m.patterns[0].effectSlots = 1;
        m.patterns[0].allocateCells();
        if (tooMany) m.sampleCount = 300;
        ++calls;
        return result_;
    }
};

// A song of `patterns` patterns of `rows` rows, one channel, two effect slots, each row holding a note.
void makeSong(Module& m, std::vector<std::uint8_t> orders, int patterns, int rows = 4) {
    m.reset();
    m.loaded = true;
    m.orderCount = static_cast<std::uint16_t>(orders.size());
    std::copy(orders.begin(), orders.end(), m.orders);
    m.patternCount = static_cast<std::uint16_t>(patterns);
    for (int p = 0; p < patterns; ++p) {
        auto& pat = m.patterns[p];
        pat.rows = static_cast<std::uint16_t>(rows);
        pat.channels = 1;
        pat.effectSlots = 2;
        pat.allocateCells();
        for (int r = 0; r < rows; ++r) pat.cellAt(r, 0)[kCellNote] = 49;
    }
}

void setEffect(Module& m, int pattern, int row, int slot, std::uint8_t code, std::uint8_t operand) {
    std::uint8_t* cell = m.patterns[pattern].cellAt(row, 0);
    cell[kCellEffects + 2 * slot] = code;
    cell[kCellEffects + 2 * slot + 1] = operand;
}

} // namespace

TEST(Dispatch, IdentifiesInRegistryOrderAndRunsPostLoadSteps) {
    FakeLoader first("ABCD", kOk), second("AB", kOk);
    FormatRegistry registry;
    registry.add(&first, TypeMOD);
    registry.add(&second, TypeXM);
    test::TempFile f({'A', 'B', 'C', 'D'});
    Module m;
    FormatMatch match;
    ASSERT_EQ(m.load(f.path(), true, registry, &match), kOk);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(first.identifyCalls, 1) << "a load identifies once";
    EXPECT_EQ(second.identifyCalls, 0);
    EXPECT_EQ(match.entry, &registry.entries()[0]);
    EXPECT_STREQ(match.name, "ABCD");
    EXPECT_TRUE(m.loaded);
    EXPECT_EQ(m.type, TypeMOD);
    EXPECT_EQ(m.orderCount, 1) << "order list compacted";

    test::TempFile other({'A', 'B', 'X'});
    Module m2;
    ASSERT_EQ(m2.load(other.path(), true, registry), kOk);
    EXPECT_EQ(m2.type, TypeXM);
}

TEST(Dispatch, Failures) {
    FakeLoader failing("FAIL", kErrMemory), greedy("BIG", kOk);
    greedy.tooMany = true;
    FormatRegistry registry;
    registry.add(&failing, TypeMOD);
    registry.add(&greedy, TypeS3M);

    test::TempFile unknown({'?', '?'});
    test::TempFile empty({});
    test::TempFile fail({'F', 'A', 'I', 'L'});
    test::TempFile big({'B', 'I', 'G'});
    struct Case {
        std::string path;
        int result;
        const char* matched; // what the failed load still reports the file looked like
    };
    for (const auto& c :
         {Case{unknown.path(), kErrNotFormat, nullptr}, Case{empty.path(), kErrNotFormat, nullptr},
          Case{"/nonexistent/file.mod", kErrNotFormat, nullptr}, Case{fail.path(), kErrMemory, "FAIL"},
          Case{big.path(), kErrNotFormat, "BIG"}}) {
        Module m;
        FormatMatch match{&registry.entries()[0], "stale"};
        EXPECT_EQ(m.load(c.path, true, registry, &match), c.result) << c.path;
        EXPECT_FALSE(m.loaded);
        EXPECT_EQ(m.type, -1);
        if (c.matched == nullptr) {
            EXPECT_EQ(match.entry, nullptr) << c.path;
            EXPECT_EQ(match.name, nullptr) << c.path;
        } else {
            ASSERT_NE(match.entry, nullptr) << c.path;
            EXPECT_STREQ(match.name, c.matched) << c.path;
        }
    }
}

namespace {

// A loader whose song has the shape a case asks for, read from a file of `needs` bytes' layout.
struct ShapeLoader : FormatLoader {
    std::size_t needs = 8;
    int orders = 1;   // order entries naming pattern 0 (more name a missing pattern)
    int channels = 1; //
    bool notes = true;
    const char* identify(const std::uint8_t* header) const override {
        return header[0] == 'S' ? "SHAPE" : nullptr;
    }

  protected:
    int read(ByteReader& in, Module& m) const override {
        in.skip(needs);
        m.orderCount = static_cast<std::uint16_t>(orders);
        for (int o = 0; o < orders; ++o) m.orders[o] = orders > 1 ? 9 : 0;
        m.channelCount = static_cast<std::uint16_t>(channels);
        m.patternCount = 1;
        PatternRecord& pattern = m.patterns[0];
        pattern.rows = 4;
        pattern.channels = 1;
        pattern.effectSlots = 1;
        pattern.allocateCells();
        if (notes) pattern.cellAt(2, 0)[kCellNote] = 49;
        return kOk;
    }
};

} // namespace

TEST(Dispatch, ASongWithNothingToPlayIsRefusedUnlessItsFormatAllowsTheGap) {
    struct Case {
        const char* what;
        ModuleType type;
        std::size_t needs;
        int orders, channels;
        bool notes;
        int result;
    };
    const std::vector<std::uint8_t> file(8, 'S');
    for (const Case& c : {
             Case{"intact song", TypeMOD, 8, 1, 1, true, kOk},
             Case{"intact song with empty patterns", TypeMOD, 8, 1, 1, false, kOk},
             Case{"no order names a pattern", TypeMOD, 8, 2, 1, true, kErrNotFormat},
             Case{"no channel", TypeMOD, 8, 1, 0, true, kErrNotFormat},
             Case{"an empty timeline", TypePLM, 8, 0, 1, false, kOk},
             Case{"every channel switched off", TypeS3M, 8, 1, 0, true, kOk},
             Case{"cut short with music left", TypeMOD, 20, 1, 1, true, kOk},
             Case{"cut short with no pattern data left", TypeMOD, 20, 1, 1, false, kErrNotFormat},
             Case{"an empty timeline cut short", TypePLM, 20, 0, 1, false, kErrNotFormat},
         }) {
        ShapeLoader loader;
        loader.needs = c.needs;
        loader.orders = c.orders;
        loader.channels = c.channels;
        loader.notes = c.notes;
        FormatRegistry registry;
        registry.add(&loader, c.type);
        Module m;
        EXPECT_EQ(m.loadBytes(file, true, registry), c.result) << c.what;
        EXPECT_EQ(m.loaded, c.result == kOk) << c.what;
        EXPECT_EQ(m.fileBytes, 8u) << c.what;
        EXPECT_EQ(m.bytesNeeded, c.needs > 8 ? c.needs : 0u) << c.what;
        // Callers that want the parts of a file still get them.
        Module parts;
        EXPECT_EQ(parts.loadBytes(file, true, registry, nullptr, false), kOk) << c.what;
    }
}

TEST(ByteReader, TellsHowFarTheLayoutReachedPastTheEndOfTheFile) {
    const std::vector<std::uint8_t> file(100, 1);
    struct Case {
        const char* what;
        void (*reads)(ByteReader&);
        std::uint64_t needed; // 0: nothing past the end
    };
    for (const Case& c : {
             Case{"reads inside the file", [](ByteReader& in) { in.skip(96), (void)in.u32le(); }, 0},
             Case{"a u32 over the end", [](ByteReader& in) { in.skip(98), (void)in.u32le(); }, 102},
             Case{"a skip, then a read", [](ByteReader& in) { in.skip(150), (void)in.u8(); }, 151},
             Case{"a short block copy, then more",
                  [](ByteReader& in) {
                      std::uint8_t buffer[20];
                      in.seek(90);
                      in.bytes(buffer, sizeof buffer);
                      (void)in.u16le();
                  },
                  112},
             Case{"a seek past the end", [](ByteReader& in) { in.seek(300); }, 300},
             Case{"a whole block read past its own end",
                  [](ByteReader& in) {
                      in.skip(90);
                      ByteReader block = in.sub(10);
                      (void)block.u32le(), (void)block.u32le(), (void)block.u32le();
                  },
                  0},
             Case{"a block the file cuts",
                  [](ByteReader& in) {
                      ByteReader block = in.at(60, 50);
                      block.skip(45), (void)block.u8();
                  },
                  106},
             Case{"an offset past the end", [](ByteReader& in) { (void)in.from(1000).u16le(); }, 1002},
             Case{"a child of a child the file cuts",
                  [](ByteReader& in) {
                      ByteReader outer = in.from(80);
                      outer.skip(10);
                      ByteReader inner = outer.sub(30);
                      inner.skip(8);
                      (void)inner.u32le();
                  },
                  120},
         }) {
        ReadExtent extent;
        ByteReader in(file, &extent);
        c.reads(in);
        EXPECT_EQ(extent.fileBytes, 100u) << c.what;
        EXPECT_EQ(extent.neededBytes, c.needed) << c.what;
        EXPECT_EQ(extent.cutShort(), c.needed != 0) << c.what;
    }
}

TEST(CompactOrderList, DropsMissingPatternsAndRemapsJumps) {
    Module m;
    makeSong(m, {0, 254, 1}, 2);
    setEffect(m, 0, 0, 0, PositionJump, 1);
    setEffect(m, 0, 1, 1, PositionJump, 2);
    setEffect(m, 0, 2, 0, PositionJump, 3); // beyond the list: unchanged
    setEffect(m, 0, 3, 0, PositionJumpRow, 2);
    m.restartPosition = 2;
    m.compactOrderList();
    EXPECT_EQ(m.orderCount, 2);
    EXPECT_EQ(m.orders[0], 0);
    EXPECT_EQ(m.orders[1], 1);
    EXPECT_EQ(m.orders[2], 0);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellEffects + 1], 1);
    EXPECT_EQ(m.patterns[0].cellAt(1, 0)[kCellEffects + 3], 1);
    EXPECT_EQ(m.patterns[0].cellAt(2, 0)[kCellEffects + 1], 3);
    EXPECT_EQ(m.patterns[0].cellAt(3, 0)[kCellEffects + 1], 2);
    EXPECT_EQ(m.restartPosition, 1);

    Module all;
    makeSong(all, {254, 255}, 1);
    setEffect(all, 0, 0, 0, PositionJump, 0);
    all.restartPosition = 1;
    all.compactOrderList();
    EXPECT_EQ(all.orderCount, 0);
    EXPECT_EQ(all.patterns[0].cellAt(0, 0)[kCellEffects + 1], 0);
    EXPECT_EQ(all.restartPosition, 0) << "a restart position past the list is reset";
}

TEST(CompactOrderList, SongsOfOneListKeepTheirBounds) {
    // Raw list: song A (0, 1), separator, song B (2, skip, 1, 2), separator, an empty song, separator.
    // The separators hold pattern numbers and are dropped all the same.
    Module m;
    makeSong(m, {0, 1, 0, 2, 254, 1, 2, 1, 0}, 3);
    m.sectionStarts = {3, 8, 9};
    setEffect(m, 0, 0, 0, PositionJump, 6); // raw order 6 (song B's last) becomes order 4
    setEffect(m, 0, 1, 0, PositionJump, 2); // a separator: the order after it
    m.compactOrderList();
    ASSERT_EQ(m.orderCount, 5);
    EXPECT_EQ((std::vector<int>(m.orders, m.orders + 5)), (std::vector<int>{0, 1, 2, 1, 2}));
    EXPECT_EQ(m.sectionStarts, (std::vector<std::uint16_t>{2}));
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellEffects + 1], 4);
    EXPECT_EQ(m.patterns[0].cellAt(1, 0)[kCellEffects + 1], 2);
    const int bounds[][3] = {{0, 0, 2}, {1, 0, 2}, {2, 2, 5}, {4, 2, 5}};
    for (const auto& [order, start, end] : bounds) {
        EXPECT_EQ(m.sectionStartOrder(order), start) << order;
        EXPECT_EQ(m.sectionEndOrder(order), end) << order;
    }

    Module plain;
    makeSong(plain, {0, 1}, 2);
    plain.compactOrderList();
    EXPECT_TRUE(plain.sectionStarts.empty());
    EXPECT_EQ(plain.sectionEndOrder(1), 2);
}

TEST(DetectSubsongs, EachSongOfTheListIsOne) {
    // Song A: orders 0-1 loop in themselves; song B: orders 2-3, whose jump back into song A is ignored.
    // Each wraps at its own end, so neither runs into the other.
    Module m;
    makeSong(m, {0, 1, 2, 3}, 4);
    m.sectionStarts = {2};
    setEffect(m, 3, 1, 0, PositionJump, 0);
    m.detectSubsongs();
    ASSERT_EQ(m.subsongCount, 2);
    EXPECT_EQ(m.subsongStartOrder(0), 0);
    EXPECT_EQ(m.subsongEndOrder(0), 1);
    EXPECT_EQ(m.subsongStartOrder(1), 2);
    EXPECT_EQ(m.subsongEndOrder(1), 3);
}

TEST(DetectSubsongs, OnePieceHasNoTable) {
    Module m;
    makeSong(m, {0, 1}, 2);
    setEffect(m, 1, 3, 0, PositionJump, 0);
    m.detectSubsongs();
    EXPECT_EQ(m.subsongCount, 0);
}

TEST(DetectSubsongs, SplitsAtBackwardJumps) {
    Module m;
    makeSong(m, {0, 1, 2, 3}, 4);
    setEffect(m, 1, 3, 0, PositionJump, 0);
    setEffect(m, 3, 3, 1, PositionJump, 2);
    m.detectSubsongs();
    ASSERT_EQ(m.subsongCount, 2);
    EXPECT_EQ(m.subsongStartOrder(0), 0);
    EXPECT_EQ(m.subsongEndOrder(0), 1);
    EXPECT_EQ(m.subsongStartOrder(1), 2);
    EXPECT_EQ(m.subsongEndOrder(1), 3);
}

TEST(DetectSubsongs, SilentOrdersNeverStartASubsong) {
    Module m;
    makeSong(m, {0, 1}, 2);
    setEffect(m, 0, 3, 0, PositionJump, 0);
    std::fill(m.patterns[1].cells.begin(), m.patterns[1].cells.end(), 0);
    m.detectSubsongs();
    EXPECT_EQ(m.subsongCount, 0);
}

TEST(DetectSubsongs, BreaksContinueAtTheirRow) {
    // 0x16 continues at row 16 of the next order; 0x99 (row 99) does not exist, so the walk moves on.
    Module m;
    makeSong(m, {0, 1, 2, 3}, 4, 64);
    setEffect(m, 0, 0, 0, PatternBreak, 0x16);
    setEffect(m, 1, 16, 0, PositionJump, 0); // loops back: the rows before 16 of order 1 stay unplayed
    m.detectSubsongs();
    // Order 1 has marked rows, so the next subsong starts at order 2.
    ASSERT_EQ(m.subsongCount, 2);
    EXPECT_EQ(m.subsongEndOrder(0), 1);
    EXPECT_EQ(m.subsongStartOrder(1), 2);

    Module n;
    makeSong(n, {0, 1, 2}, 3, 64);
    setEffect(n, 0, 0, 0, PatternBreak, 0x99);
    setEffect(n, 2, 63, 0, PositionJump, 0);
    n.detectSubsongs();
    // Order 1 is skipped entirely and then becomes a subsong of its own.
    ASSERT_EQ(n.subsongCount, 2);
    EXPECT_EQ(n.subsongStartOrder(1), 1);
}

TEST(DetectSubsongs, PatternWithoutCellsCountsItsRows) {
    // The second subsong breaks into row 2 of the last order, whose pattern holds no cells: those rows
    // play (empty), so the subsong reaches that order.
    Module m;
    makeSong(m, {0, 1, 2, 3}, 4);
    setEffect(m, 1, 3, 0, PositionJump, 0);
    setEffect(m, 2, 3, 0, PatternBreak, 0x02);
    m.patterns[3].cells.clear();
    m.detectSubsongs();
    ASSERT_EQ(m.subsongCount, 2);
    EXPECT_EQ(m.subsongStartOrder(1), 2);
    EXPECT_EQ(m.subsongEndOrder(1), 3);
}

TEST(DetectSubsongs, HostileShapesStaySafe) {
    // No orders at all.
    Module none;
    makeSong(none, {}, 0);
    none.detectSubsongs();
    EXPECT_EQ(none.subsongCount, 0);

    // Rows beyond 256, an empty pattern, a jump beyond the list and a 0x2B in the last slot.
    Module m;
    makeSong(m, {0, 1, 2}, 3, 4);
    m.patterns[0].rows = 300;
    m.patterns[0].allocateCells();
    m.patterns[1].rows = 0;
    m.patterns[1].cells.clear();
    setEffect(m, 2, 0, 0, PositionJump, 200);
    setEffect(m, 2, 1, 1, PositionJumpRow, 0);
    m.detectSubsongs();
    EXPECT_LE(m.subsongCount, 3);

    // A single-slot cell with 0x2B reads its row from the same slot.
    Module one;
    makeSong(one, {0}, 1, 4);
    one.patterns[0].effectSlots = 1;
    one.patterns[0].allocateCells();
    one.patterns[0].cellAt(0, 0)[kCellNote] = 1;
    one.patterns[0].cellAt(0, 0)[kCellEffects] = PositionJumpRow;
    one.detectSubsongs();
    EXPECT_EQ(one.subsongCount, 0);
}

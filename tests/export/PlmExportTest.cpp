// A DisorderTracker 2 song exported to XM keeps its order-and-row jumps: the jump and the row it lands on
// survive the export and the reload, and the song walk follows the same path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "export/ExportFixtures.h"
#include "export/XmWriter.h"
#include "loaders/StandardRegistry.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// One pattern block: `rows` rows of one channel, a note every 8 rows, and the given effect at `effectRow`.
std::vector<std::uint8_t> plmBlock(int rows, int effectRow, std::uint8_t effect, std::uint8_t operand) {
    Bytes b;
    b.u32le(static_cast<std::uint32_t>(28 + rows * 5)).u8(static_cast<unsigned>(rows)).u8(1).fill(26);
    for (int r = 0; r < rows; ++r) {
        const bool note = r % 8 == 0;
        b.u8(note ? 0x40 : 0).u8(note ? 1 : 0).u8(255);
        b.u8(r == effectRow ? effect : 0).u8(r == effectRow ? operand : 0);
    }
    return b.data;
}

// Two channels, pattern A (64 rows of notes) and pattern B (a jump to the start of placement 2 at row 10).
// Placements: A at 0, B at 64, A at 200 (order 3, row 8), A at 128. Five flattened patterns; order 1
// jumps to order 3, row 8.
std::vector<std::uint8_t> plmSongWithJump() {
    Bytes b;
    b.text("PLM", 3).u8(0x1A).u8(96).u8(0x10).text("Jumping song", 32).fill(16);
    b.u8(2).fill(3).u8(125).u8(6).fill(32);
    b.u8(1).u8(2).u16le(4);
    const unsigned placements[4][3] = {{0, 0, 0}, {64, 0, 1}, {200, 0, 0}, {128, 0, 0}};
    for (const auto& p : placements) b.u16le(p[0]).u8(p[1]).u8(p[2]);
    const std::vector<std::uint8_t> blocks[2] = {plmBlock(64, -1, 0, 0), plmBlock(64, 10, 11, 2)};
    std::uint32_t at = static_cast<std::uint32_t>(b.size() + 3 * 4);
    for (const auto& block : blocks) {
        b.u32le(at);
        at += static_cast<std::uint32_t>(block.size());
    }
    b.u32le(at);
    for (const auto& block : blocks) b.data.insert(b.data.end(), block.begin(), block.end());
    b.text("PLS", 3).u8(0x1A).fill(2).text("Square", 32).text("SQUARE.SMP", 12);
    b.u8(7).u8(64).u8(0).u16le(8363).u32le(0).u32le(0).u32le(32).u32le(32);
    for (int i = 0; i < 32; ++i) b.u8(i < 16 ? 0xC0 : 0x40);
    return b.data;
}

// The order and row the jump of (pattern, row) lands on in a reloaded XM song: the position jump's order
// and the pattern break's row, both in the same row. {-1, -1} when the row has no jump.
std::pair<int, int> xmJumpTarget(const Module& m, int pattern, int row) {
    int order = -1;
    int targetRow = -1;
    const PatternRecord& p = m.patterns[pattern];
    for (int c = 0; c < p.channels; ++c) {
        const std::uint8_t* cell = p.cellAt(row, c);
        for (int k = 0; k < p.effectSlots; ++k) {
            const std::uint8_t code = cell[kCellEffects + 2 * k];
            const std::uint8_t operand = cell[kCellEffects + 2 * k + 1];
            if (code == PositionJump) order = operand;
            if (code == PatternBreak) targetRow = (operand >> 4) * 10 + (operand & 0x0F);
        }
    }
    return {order, targetRow};
}

TEST(PlmExport, OrderAndRowJumpLandsOnTheSameRowAfterReload) {
    Module plm;
    ASSERT_EQ(loadStandardModule(plmSongWithJump(), plm), kOk);
    ASSERT_EQ(plm.type, TypePLM);
    ASSERT_EQ(plm.orderCount, 5);
    const std::uint8_t* jump = plm.patterns[1].cellAt(10, 0);
    ASSERT_EQ(jump[kCellEffects + 2], PositionJumpRow);
    ASSERT_EQ(jump[kCellEffects + 3], 3);
    ASSERT_EQ(jump[kCellEffects + 5], 8);

    test::TempDir dir;
    const std::string path = (dir.path() / "jump.xm").string();
    const test::XmFile xm = test::XmFile::parse(test::exportXmBytes(plm, path));
    ASSERT_EQ(xm.patternCount, 5);
    EXPECT_EQ(xm.cell(1, 10, 0).effect, 0x0B);
    EXPECT_EQ(xm.cell(1, 10, 0).operand, 3);
    EXPECT_EQ(xm.cell(1, 10, 1).effect, 0x0D);
    EXPECT_EQ(xm.cell(1, 10, 1).operand, 0x08);

    Module back;
    ASSERT_EQ(loadStandardModule(path, back), kOk);
    EXPECT_EQ(back.type, TypeXM);
    EXPECT_EQ(back.orderCount, plm.orderCount);
    EXPECT_EQ(back.patternCount, plm.patternCount);
    EXPECT_EQ(xmJumpTarget(back, 1, 10), (std::pair{3, 8}));

    // The song walk follows the jump the same way in both songs: order 0, order 1 up to the jump, order 3
    // from row 8 and order 4 make one part; order 2 and the first 8 rows of order 3, which the jump skips,
    // another. A jump that lost its row would take all of order 3 into the first part.
    ASSERT_EQ(plm.subsongCount, 2);
    ASSERT_EQ(back.subsongCount, plm.subsongCount);
    for (int i = 0; i < plm.subsongCount; ++i) {
        EXPECT_EQ(back.subsongStartOrder(i), plm.subsongStartOrder(i)) << i;
        EXPECT_EQ(back.subsongEndOrder(i), plm.subsongEndOrder(i)) << i;
    }
    EXPECT_EQ(plm.subsongStartOrder(1), 2);
    EXPECT_EQ(plm.subsongEndOrder(1), 3);
}

} // namespace
} // namespace tarnwick

// Writers to memory: the same bytes as the file exports, and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "export/ExportFixtures.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::addInstrument;
using test::addPattern;
using test::addSample;
using test::setCell;
using test::startSong;

// Pairs a format's memory and file writers under one name. The tests also use that name as the
// file extension and in traces.
struct Writer {
    const char* name;
    // Fills the vector with the whole file. These tests pass either nullptr or an error string for
    // the third argument, and nullptr for the fourth.
    int (*toMemory)(const Module&, std::vector<std::uint8_t>&, std::string*, std::vector<std::string>*);
    int (*toFile)(const Module&, const std::string&, std::string*, std::vector<std::string>*);
};

// Index 0 is XM and index 1 is MOD. The failure cases pick writers by these positions.
const Writer kWriters[] = {{"xm", writeXm, exportXm}, {"mod", writeMod, exportMod}};

// Four channels, an 8-bit and a 16-bit sample, effects in several slots, and a title that spells another
// format's signature, so the written start is rewritten in place.
void buildSpelledTitleSong(Module& m) {
    startSong(m, 4);
    std::snprintf(m.songTitle, sizeof m.songTitle, "%s", "Extreme Ways");
    addPattern(m, 0, 64, 4, 2);
    setCell(m, 0, 0, 0, 49, 1, {{0x0C, 255}, {0x0F, 6}});
    setCell(m, 0, 1, 1, 61, 2, {{0x03, 0}, {0x0A, 0x04}});
    // Effect 0x1C with operand 40 is one the XM conversion turns into 0x0F 20.
    setCell(m, 0, 5, 3, 0, 1, {{0x1C, 40}});
    addSample(m, 0, 1001);
    // 100 frames of 16-bit data, beside the 8-bit sample above.
    addSample(m, 1, 100, true);
    addInstrument(m, 0, 0, "eight");
    addInstrument(m, 1, 1, "sixteen");
}

// Three channels, notes above the XM range that move an instrument down, a volume envelope, and a
// pattern past the first that the order list plays.
void buildTransposedSong(Module& m) {
    startSong(m, 3);
    m.orderCount = 2;
    m.orders[1] = 1;
    addPattern(m, 0, 32, 3, 1);
    addPattern(m, 1, 128, 3, 1);
    // Note 100 lies above the XM range, so instrument 1 is moved down when it is written as XM.
    setCell(m, 0, 0, 0, 100, 1);
    setCell(m, 1, 100, 2, 10, 1, {{0x20, 0x37}});
    SampleRecord& sample = addSample(m, 0, 300);
    sample.type = LOOP_FORWARD;
    sample.loopStart = 10;
    sample.loopLength = 200;
    // Envelope numbers count from 1, so this names the first envelope appended below.
    sample.volumeEnvelope = 1;
    Envelope envelope;
    envelope.pointCount = 3;
    envelope.points[1] = {10, 128};
    envelope.points[2] = {20, 255};
    envelope.flags = ENV_ENABLED;
    ASSERT_TRUE(appendEnvelope(m.volumeEnvelopes, envelope));
    m.volumeEnvelopeCount = 1;
    addInstrument(m, 0, 0, "moved");
}

class WriteToMemoryTest : public ::testing::Test {
  protected:
    // Counts every entry in the temporary folder, to show that a failed export left nothing
    // behind.
    [[nodiscard]] int filesInFolder() const {
        return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
    }

    test::TempDir dir_;
};

TEST_F(WriteToMemoryTest, GivesTheBytesTheExportWrites) {
    const std::pair<const char*, std::function<void(Module&)>> songs[] = {
        {"spelled title", buildSpelledTitleSong},
        {"transposed", buildTransposedSong},
    };
    // Each song goes through both formats: first to a file, then to memory. The two byte sequences
    // must match.
    for (const auto& [song, build] : songs) {
        Module m;
        build(m);
        for (const Writer& writer : kWriters) {
            SCOPED_TRACE(std::string(song) + " as " + writer.name);
            const std::string target = (dir_.path() / (std::string("song.") + writer.name)).string();
            ASSERT_EQ(writer.toFile(m, target, nullptr, nullptr), kOk);
            std::vector<std::uint8_t> bytes{1, 2, 3}; // what `out` held before is replaced
            ASSERT_EQ(writer.toMemory(m, bytes, nullptr, nullptr), kOk);
            // Every file written here is longer than the 1084-byte MOD header, so an empty or
            // header-only result fails.
            EXPECT_GT(bytes.size(), 1084u);
            EXPECT_EQ(bytes, test::readFileBytes(target));
        }
    }
}

// Each case must fail in both the memory and the file writer with the same code and the same
// message. The memory output must be emptied, and no file may appear.
TEST_F(WriteToMemoryTest, FailuresLeaveNoBytesAndNoFile) {
    struct Case {
        const char* what;
        // Refers into kWriters, which outlives the cases.
        const Writer& writer;
        std::function<void(Module&)> build;
        int code;
    };
    const Case cases[] = {
        {"MOD of 40 channels", kWriters[1], [](Module& m) { startSong(m, 40); }, kErrNotFormat},
        {"XM with a note in channel 255", kWriters[0],
         [](Module& m) {
             // A note in the 255th channel, one past the 254 the XM path accepts.
             startSong(m, 255);
             addPattern(m, 0, 2, 255, 1);
             setCell(m, 0, 1, 254, 49, 0);
         },
         kErrNotFormat},
        // Found only once the header and the first pattern are already built.
        {"XM pattern packing to over 64 KiB", kWriters[0],
         [](Module& m) {
             // 256 rows of 64 channels, each cell with note, instrument and an effect. This packs
             // to more than 64 KiB.
             startSong(m, 64);
             addPattern(m, 0, 1, 64, 1);
             addPattern(m, 1, 256, 64, 1);
             for (int r = 0; r < 256; ++r)
                 for (int c = 0; c < 64; ++c) setCell(m, 1, r, c, 49, 1, {{0x01, 0x12}});
             m.orderCount = 2;
             m.orders[1] = 1;
         },
         kErrMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module m;
        c.build(m);
        // Pre-filled, so the emptiness check shows that the failure cleared it.
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::string memoryError;
        EXPECT_EQ(c.writer.toMemory(m, bytes, &memoryError, nullptr), c.code);
        EXPECT_TRUE(bytes.empty());
        EXPECT_FALSE(memoryError.empty());

        std::string fileError;
        const std::string target = (dir_.path() / (std::string("out.") + c.writer.name)).string();
        EXPECT_EQ(c.writer.toFile(m, target, &fileError, nullptr), c.code);
        // Both paths report the same text for the same failure.
        EXPECT_EQ(fileError, memoryError);
        EXPECT_EQ(filesInFolder(), 0) << "no file, and no partial one";
    }
}

} // namespace
} // namespace tarnwick

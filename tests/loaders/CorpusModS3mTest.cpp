// Real and damaged MOD and S3M files from the corpus: what each file states must survive loading, and
// damaged files must be refused or give a song that is safe to play.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/BinaryFile.h"
#include "core/Module.h"
#include "loaders/ModLoader.h"
#include "loaders/S3mLoader.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::corpusFiles;
using test::readFileBytes;

// Loads every MOD and S3M file in the "real" corpus and checks that title, order count, channel
// count and instrument and sample names match bytes read straight from the file. It also loads
// every file in the "broken" corpus and accepts only one of three result codes. fieldText cuts
// fixed-width fields out of the raw bytes, and s3mFacts gathers what an S3M header states.
// expectSafeSamples runs the table, loop, guard-frame and pattern-size checks after every
// successful load. Each corpus test skips when its directory gives no files.
std::string fieldText(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
    std::string s;
    // The loop stops at the end of the vector, so a field that the file cuts short ends early. The
    // resize below pads it back with NULs. Example: a 20-byte field at offset 10 of a 15-byte
    // vector gives 5 bytes plus 15 NULs.
    for (std::size_t i = 0; i < width && offset + i < bytes.size(); ++i)
        s.push_back(static_cast<char>(bytes[offset + i]));
    s.resize(width, '\0');
    return s;
}

// Every sample block holds its frames plus the guard frames, and every loop lies inside its sample.
void expectSafeSamples(const Module& module) {
    // These are ASSERTs, so the function stops before the loops below index the tables with a
    // count larger than kTableSize.
    ASSERT_LE(module.sampleCount, kTableSize);
    ASSERT_LE(module.instrumentCount, kTableSize);
    ASSERT_LE(module.patternCount, kTableSize);
    ASSERT_LE(module.orderCount, kTableSize);
    for (int i = 0; i < module.sampleCount; ++i) {
        const SampleRecord& s = module.samples[i];
        if (s.loopKind() != LOOP_NONE) {
            EXPECT_LT(s.loopStart, s.length) << "sample " << i;
            // The sum is widened to 64 bits so that a huge loopLength cannot wrap around to a
            // small value and pass.
            EXPECT_LE(static_cast<std::uint64_t>(s.loopStart) + s.loopLength, s.length) << "sample " << i;
        }
        if (s.data) {
            // The buffer must hold the frames plus 8 guard frames, in bytes, doubled for 16-bit.
            // Example: 100 frames of 16-bit need at least (100 + 8) × 2 = 216 bytes.
            EXPECT_GE(s.dataBytes, (static_cast<std::size_t>(s.length) + 8) * (s.is16Bit() ? 2 : 1));
        }
    }
    for (int p = 0; p < module.patternCount; ++p) {
        const PatternRecord& pattern = module.patterns[p];
        // Each pattern's cell buffer must be exactly rows × channels × cellSize bytes, so cell
        // lookups stay inside it.
        EXPECT_EQ(pattern.cells.size(),
                  static_cast<std::size_t>(pattern.rows) * pattern.channels * pattern.cellSize());
    }
}

TEST(CorpusMod, RealFilesLoadWithWhatTheyState) {
    auto files = corpusFiles("real", "mod");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    ModLoader loader;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readFileBytes(path);
        // The byte copy is padded with zeros to at least kProbeSize, so fixed offsets such as 950
        // and 1080 can be read even in a short file. The loader itself reads the file from its
        // path.
        bytes.resize(std::max<std::size_t>(bytes.size(), kProbeSize), 0);
        Module module;
        ASSERT_EQ(loader.load(path.string(), module), kOk);
        // songTitle holds 32 bytes and MOD stores 20, so the expected value is the 20-byte field
        // followed by 12 NULs.
        EXPECT_EQ(std::string(module.songTitle, 32), fieldText(bytes, 0, 20) + std::string(12, '\0'));
        // The order count byte at offset 950 is capped at 128.
        EXPECT_EQ(module.orderCount, std::min<int>(bytes[950], 128));
        // Mod's Grave songs keep the 4-channel tag over 8-channel patterns.
        const bool modsGrave = path.extension() == ".wow";
        // The channel count is decoded from the 4-byte tag at 1080, except for .wow files, which
        // must load with 8 channels whatever their tag says.
        EXPECT_EQ(module.channelCount, modsGrave ? 8 : modTagChannels(bytes.data() + 1080));
        EXPECT_EQ(module.instrumentCount, 31);
        int s = 0;
        for (int i = 0; i < 31; ++i) {
            // There are 31 sample headers of 30 bytes each, starting at offset 20. Each begins
            // with a 22-byte name. Instrument 2, for example, starts at 80.
            std::size_t header = 20 + 30 * static_cast<std::size_t>(i);
            EXPECT_EQ(std::string(module.instruments[i].name, 22), fieldText(bytes, header, 22));
            // If the big-endian word after the name is 0 or 1, the instrument gets no sample, so s
            // advances only for headers above 1. This keeps sample indices packed.
            if (getU16BE(bytes.data() + header + 22) <= 1) continue;
            EXPECT_EQ(std::string(module.samples[s].name, 22), fieldText(bytes, header, 22));
            ++s;
        }
        EXPECT_EQ(module.sampleCount, s);
        expectSafeSamples(module);
    }
}

// The S3M header's own statements, read straight from the bytes.
struct S3mFacts {
    // Holds 28 bytes, padded with NULs.
    std::string title;
    // The order count from the header, capped at 256.
    int orderCount = 0;
    // The count of leading channel bytes at offset 64 that are not 255, at most 32.
    int channelCount = 0;
    std::vector<std::string> sampleNames;     // DOS names of instruments that carry data
    std::vector<std::string> instrumentNames; // 28-byte names, "" for instruments without a header
};

S3mFacts s3mFacts(const std::vector<std::uint8_t>& bytes) {
    S3mFacts facts;
    facts.title = fieldText(bytes, 0, 28);
    // These are little-endian words at offsets 32 and 34. The order list starts at 96, and the
    // instrument pointers follow it.
    const int orders = getU16LE(bytes.data() + 32);
    const int instruments = getU16LE(bytes.data() + 34);
    // The whole list as stored: further songs follow the first 255.
    facts.orderCount = std::min(orders, 256);
    while (facts.channelCount < 32 && bytes[64 + facts.channelCount] != 255) ++facts.channelCount;
    for (int i = 0; i < instruments; ++i) {
        // Pointer i sits after the order list. Example: with 10 orders, pointer 3 is at 96 + 10 +
        // 6 = 112.
        std::size_t at = 96 + orders + 2 * static_cast<std::size_t>(i);
        // A pointer whose two bytes run past the vector counts as 0. A stored pointer is
        // multiplied by 16, so a pointer of 5 means a header at 80.
        std::size_t header = at + 1 < bytes.size() ? getU16LE(bytes.data() + at) * 16u : 0;
        // A header is rejected if it is zero, if its 80 bytes run past the end, or if its type
        // byte is above 1. The instrument is then expected with 28 NUL bytes as its name.
        if (header == 0 || header + 80 > bytes.size() || bytes[header] > 1) {
            facts.instrumentNames.push_back(std::string(28, '\0'));
            continue;
        }
        // The name is 28 bytes at header + 48.
        facts.instrumentNames.push_back(fieldText(bytes, header + 48, 28));
        // The data offset is three bytes: the high byte at +13 and a 16-bit word at +14, times 16.
        // Example: 1 and 0x0002 give (65536 + 2) × 16 = 1048608.
        std::uint32_t offset = (bytes[header + 13] * 65536u + getU16LE(bytes.data() + header + 14)) * 16u;
        std::uint32_t length = getU32LE(bytes.data() + header + 16);
        // When bit 0x04 of the byte at +31 is set, the length is halved before it is tested. A
        // stored length of 1 then becomes 0 and gives no sample.
        if (bytes[header + 31] & 0x04) length /= 2;
        // Only type-1 headers with both a non-zero offset and a non-zero length add a name. This
        // keeps sampleNames in the same order as module.samples.
        if (bytes[header] == 1 && offset != 0 && length != 0)
            facts.sampleNames.push_back(fieldText(bytes, header + 1, 12));
    }
    return facts;
}

TEST(CorpusS3m, RealFilesLoadWithWhatTheyState) {
    auto files = corpusFiles("real", "s3m");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    S3mLoader loader;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readFileBytes(path);
        bytes.resize(std::max<std::size_t>(bytes.size(), kProbeSize), 0);
        // identify must recognise the padded header bytes before load is tried on the path.
        ASSERT_NE(loader.identify(bytes.data()), nullptr);
        Module module;
        ASSERT_EQ(loader.load(path.string(), module), kOk);
        S3mFacts facts = s3mFacts(bytes);
        // The 28-byte S3M title plus 4 NULs fills the 32-byte songTitle.
        EXPECT_EQ(std::string(module.songTitle, 32), facts.title + std::string(4, '\0'));
        EXPECT_EQ(module.orderCount, facts.orderCount);
        EXPECT_EQ(module.channelCount, facts.channelCount);
        // This is an ASSERT because the loop below indexes instruments by the size of the facts
        // list.
        ASSERT_EQ(module.instrumentCount, facts.instrumentNames.size());
        for (std::size_t i = 0; i < facts.instrumentNames.size(); ++i)
            EXPECT_EQ(std::string(module.instruments[i].name, 28), facts.instrumentNames[i])
                << "instrument " << i;
        ASSERT_EQ(module.sampleCount, facts.sampleNames.size());
        for (std::size_t s = 0; s < facts.sampleNames.size(); ++s)
            EXPECT_EQ(std::string(module.samples[s].name, 12), facts.sampleNames[s]) << "sample " << s;
        expectSafeSamples(module);
    }
}

// Shared by the MOD and S3M broken-file tests. A load may only return kOk, kErrMemory or
// kErrNotFormat, and a kOk module must still pass expectSafeSamples. GTEST_SKIP here returns from
// this helper and marks the calling test skipped.
void expectBrokenFilesSafe(const char* format, const FormatLoader& loader) {
    auto files = corpusFiles("broken", format);
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        Module module;
        int result = loader.load(path.string(), module);
        EXPECT_TRUE(result == kOk || result == kErrMemory || result == kErrNotFormat) << result;
        if (result == kOk) {
            expectSafeSamples(module);
        }
    }
}

TEST(CorpusMod, BrokenFilesAreRefusedOrSafe) {
    // The temporary loader lives until the helper returns, so the const reference stays valid for
    // the whole loop.
    expectBrokenFilesSafe("mod", ModLoader{});
}
TEST(CorpusS3m, BrokenFilesAreRefusedOrSafe) {
    expectBrokenFilesSafe("s3m", S3mLoader{});
}

} // namespace
} // namespace tarnwick

// Real and damaged XM files: real songs load and keep what their headers state; damaged ones fail safely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleDump.h"
#include "loaders/StandardRegistry.h"
#include "loaders/XmLoader.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::corpusFiles;
using tarnwick::test::readFileBytes;

namespace {

// Real files that carry a variant the loader refuses (none today: a longer pattern header is positioned by
// its stored length).
const std::set<std::string> kRefused = {};

// Loads every real XM file with XmLoader. The title, order, channel, pattern and instrument counts
// must equal the values at fixed header offsets, and every non-empty instrument name must occur
// somewhere in the file. Every sample must have a buffer with guard frames and a loop that ends
// inside it. Each file is loaded again through loadStandardModule, which must report TypeXM and
// give a non-empty dump. Broken files go through the registry only: they may return one of three
// codes, and a loaded one must have patterns of at most 256 rows that each dump to text. Filenames
// listed in kRefused must fail instead.
bool contains(const std::vector<std::uint8_t>& bytes, const char* text, std::size_t length) {
    // Matches the name as a byte sequence anywhere in the file, since the test does not work out
    // where the instrument headers start.
    return std::search(bytes.begin(), bytes.end(), text, text + length) != bytes.end();
}

} // namespace

TEST(CorpusXm, RealFilesLoadWithWhatTheirHeadersState) {
    const auto files = corpusFiles("real", "xm");
    if (files.empty()) GTEST_SKIP() << "no XM corpus";
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<std::uint8_t> bytes = readFileBytes(path);
        // 80 bytes cover every fixed header offset read below, the highest being the word at 72.
        ASSERT_GE(bytes.size(), 80u);
        Module m;
        const int rc = XmLoader().load(path.string(), m);
        if (kRefused.count(path.filename().string())) {
            EXPECT_NE(rc, kOk);
            continue;
        }
        ASSERT_EQ(rc, kOk);
        // The title is 20 bytes at offset 17, compared byte for byte without NUL handling.
        EXPECT_EQ(std::memcmp(m.songTitle, bytes.data() + 17, 20), 0);
        // These are little-endian words at 64, 68, 70 and 72, compared without any capping.
        EXPECT_EQ(m.orderCount, getU16LE(bytes.data() + 64));
        EXPECT_EQ(m.channelCount, getU16LE(bytes.data() + 68));
        EXPECT_EQ(m.patternCount, getU16LE(bytes.data() + 70));
        EXPECT_EQ(m.instrumentCount, getU16LE(bytes.data() + 72));
        for (int i = 0; i < m.instrumentCount; ++i) {
            // strnlen stops at 22 because the name may fill its field with no NUL. Empty names are
            // skipped, since an empty sequence is found in any non-empty file.
            const std::size_t length = strnlen(m.instruments[i].name, 22);
            if (length) {
                EXPECT_TRUE(contains(bytes, m.instruments[i].name, length)) << "instrument " << i;
            }
        }
        for (int i = 0; i < m.sampleCount; ++i) {
            const SampleRecord& s = m.samples[i];
            // Unlike the MOD/S3M check, every XM sample must have a data buffer.
            ASSERT_NE(s.data, nullptr) << "sample " << i;
            EXPECT_GE(s.dataBytes, (static_cast<std::size_t>(s.length) + 8) * (s.is16Bit() ? 2 : 1));
            if (s.loopKind() != LOOP_NONE) {
                EXPECT_LE(s.loopStart + s.loopLength, s.length) << "sample " << i;
            }
        }

        // A second load through the registry checks that format detection picks the XM loader for
        // the same file.
        Module viaRegistry;
        ASSERT_EQ(loadStandardModule(path.string(), viaRegistry), kOk);
        EXPECT_EQ(viaRegistry.type, TypeXM);
        EXPECT_FALSE(dumpModule(viaRegistry).empty());
    }
}

TEST(CorpusXm, BrokenFilesAreRefusedOrLoadSafely) {
    const auto files = corpusFiles("broken", "xm");
    if (files.empty()) GTEST_SKIP() << "no broken XM corpus";
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Module m;
        const int rc = loadStandardModule(path.string(), m);
        EXPECT_TRUE(rc == kOk || rc == kErrMemory || rc == kErrNotFormat) << rc;
        if (rc != kOk) continue;
        // Row counts above 256 would mean the loader kept a damaged pattern header.
        for (int p = 0; p < m.patternCount; ++p) EXPECT_LE(m.patterns[p].rows, 256) << "pattern " << p;
        // Each pattern is dumped on its own, so every pattern's cells are walked.
        for (int p = 0; p < m.patternCount; ++p) EXPECT_FALSE(dumpModule(m, p).empty());
    }
}

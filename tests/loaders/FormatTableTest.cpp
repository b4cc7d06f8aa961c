// Registry-wide loader tests over the table of formats: each format's minimal song is identified by its own
// loader, its signature variants go to the loader they name and no other, the song loads cleanly, survives
// being cut short or having its counts mangled, and the corpus files of the format load (real) or are refused
// or loaded safely (damaged).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/ModuleCheck.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick::test {
namespace {

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    for (const FormatCase& c : formatCases()) names.push_back(c.name);
    return names;
}

const FormatCase& caseNamed(const std::string& name) {
    for (const FormatCase& c : formatCases())
        if (c.name == name) return c;
    static const FormatCase none;
    return none;
}

std::string paramName(const testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// A load that succeeds must leave a song that keeps every invariant; a refusal must use the two load codes.
void expectSafeLoad(const std::vector<std::uint8_t>& bytes, const std::string& what) {
    Module module;
    const int result = loadBytes(bytes, module);
    EXPECT_TRUE(result == kOk || result == kErrMemory || result == kErrNotFormat) << what << ": " << result;
    if (result == kOk) {
        EXPECT_EQ(checkModule(module), "") << what;
    }
}

class FormatTable : public testing::TestWithParam<std::string> {};

TEST_P(FormatTable, MinimalSongGoesToItsOwnLoaderAndLoads) {
    const FormatCase& c = caseNamed(GetParam());
    const std::vector<std::uint8_t> bytes = c.minimalFile();
    EXPECT_EQ(probeName(bytes), c.name);
    EXPECT_EQ(probeType(bytes), c.type);
    Module module;
    ASSERT_EQ(loadBytes(bytes, module), kOk);
    EXPECT_EQ(module.type, c.type);
    EXPECT_EQ(checkModule(module), "");
}

// Each signature variant is recognised by the one loader the row names, and by no other; a variant no loader
// may take is recognised by none.
TEST_P(FormatTable, SignatureVariantsAreTakenByTheirLoaderOnly) {
    const FormatCase& c = caseNamed(GetParam());
    if (!c.signatureCases) GTEST_SKIP() << "no signature variants for " << c.name;
    for (const SignatureCase& s : c.signatureCases()) {
        std::vector<std::string> expected;
        if (!s.takenBy.empty()) expected.push_back(s.takenBy);
        EXPECT_EQ(acceptingLoaders(s.bytes), expected) << s.what;
    }
}

TEST_P(FormatTable, CutShortOrWithMangledCountsIsRefusedOrSafe) {
    const FormatCase& c = caseNamed(GetParam());
    const std::vector<std::uint8_t> bytes = c.minimalFile();
    // Every length through the headers, then a spread of lengths through the rest.
    std::set<std::size_t> lengths;
    for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 400); ++n) lengths.insert(n);
    for (std::size_t k = 0; k < 64; ++k) lengths.insert(bytes.size() * k / 64);
    for (std::size_t n : lengths)
        expectSafeLoad(
            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
            "cut at " + std::to_string(n));
    for (std::size_t offset : c.countFields) {
        ASSERT_LT(offset, bytes.size());
        for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            std::vector<std::uint8_t> mangled = bytes;
            mangled[offset] = value;
            expectSafeLoad(mangled, "byte " + std::to_string(offset) + " = " + std::to_string(value));
            if (offset + 1 < bytes.size()) {
                mangled[offset + 1] = value;
                expectSafeLoad(mangled, "bytes " + std::to_string(offset) + ".. = " + std::to_string(value));
            }
        }
    }
}

TEST_P(FormatTable, CorpusFilesLoadOrAreRefusedSafely) {
    const FormatCase& c = caseNamed(GetParam());
    if (c.corpusFolder.empty()) GTEST_SKIP() << "no corpus folder for " << c.name;
    const std::vector<std::filesystem::path> real = corpusFiles("real", c.corpusFolder);
    const std::vector<std::filesystem::path> broken = corpusFiles("broken", c.corpusFolder);
    if (real.empty() && broken.empty()) GTEST_SKIP() << "corpus absent";
    int refused = 0;
    for (const auto& path : real) {
        Module module;
        const int result = loadBytes(readFileBytes(path), module);
        if (result != kOk) {
            ++refused;
            EXPECT_TRUE(result == kErrNotFormat || result == kErrMemory) << path << ": " << result;
            continue;
        }
        EXPECT_EQ(module.type, c.type) << path;
        EXPECT_EQ(checkModule(module), "") << path;
    }
    EXPECT_LE(refused, c.refusedRealFiles) << "real " << c.corpusFolder << " files refused";
    for (const auto& path : broken) expectSafeLoad(readFileBytes(path), path.string());
}

// Every format converts: the XM export (and the MOD export where the song has 2 to 32 channels) reloads with
// the same orders and the patterns the writer keeps.
TEST_P(FormatTable, MinimalSongExportsToXmAndModAndReloads) {
    const FormatCase& c = caseNamed(GetParam());
    Module song;
    ASSERT_EQ(loadBytes(c.minimalFile(), song), kOk);
    TempDir dir;
    const std::string xm = (dir.path() / "song.xm").string();
    ASSERT_EQ(exportXm(song, xm), kOk);
    Module fromXm;
    ASSERT_EQ(loadBytes(readFileBytes(xm), fromXm), kOk);
    EXPECT_EQ(fromXm.type, TypeXM);
    EXPECT_EQ(fromXm.orderCount, song.orderCount);
    EXPECT_EQ(fromXm.patternCount, xmWrittenPatternCount(song));
    EXPECT_EQ(checkModule(fromXm), "");
    const std::string mod = (dir.path() / "song.mod").string();
    const int channels = song.channelCount + (song.channelCount % 2);
    if (channels < 2 || channels > 32) {
        EXPECT_EQ(exportMod(song, mod), kErrNotFormat);
        return;
    }
    ASSERT_EQ(exportMod(song, mod), kOk);
    Module fromMod;
    ASSERT_EQ(loadBytes(readFileBytes(mod), fromMod), kOk);
    EXPECT_EQ(fromMod.type, TypeMOD);
    EXPECT_EQ(fromMod.orderCount, std::min<int>(song.orderCount, 128));
    EXPECT_EQ(checkModule(fromMod), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTable, testing::ValuesIn(caseNames()), paramName);

TEST(FormatTableRows, RegistryProbesTheLoadersInItsFixedOrder) {
    const std::vector<ModuleType> expected = {Type669, TypeAMF, TypeAMS, TypeAMS, TypeCBA, TypeDSM,
                                              TypeDSm, TypeFAR, TypeGDM, TypeIMF, TypeMDL, TypeMOD,
                                              TypeMTM, TypeMXM, TypeOKT, TypePLM, TypePSM, TypePSM,
                                              TypePTM, TypeS3M, TypeSTM, TypeUNI, TypeXM};
    std::vector<ModuleType> types;
    for (const FormatRegistryEntry& entry : standardFormatRegistry().entries()) types.push_back(entry.type);
    EXPECT_EQ(types, expected);
}

// Each registry entry, in probing order, is the first to accept its own format's minimal song, so no format's
// file is ever taken by an earlier loader.
TEST(FormatTableRows, EveryLoaderIsTheFirstToAcceptItsOwnSong) {
    const std::vector<std::string> expected = {"669",   "AMF",   "AMSv1", "AMSv2", "CBA", "DSM", "DSm", "FAR",
                                               "GDM",   "IMF",   "MDL",   "MOD",   "MTM", "MXM", "OKT", "PLM",
                                               "PSMv1", "PSMv2", "PTM",   "S3M",   "STM", "UNI", "XM"};
    const auto& entries = standardFormatRegistry().entries();
    std::vector<std::string> names(entries.size());
    for (const FormatCase& c : formatCases()) {
        const FormatMatch match = probeMatch(c.minimalFile());
        const FormatRegistryEntry* first = match.entry;
        ASSERT_NE(first, nullptr) << c.name;
        names[static_cast<std::size_t>(first - entries.data())] = match.name;
        EXPECT_EQ(names[static_cast<std::size_t>(first - entries.data())], c.name);
    }
    EXPECT_EQ(names, expected);
}

} // namespace
} // namespace tarnwick::test

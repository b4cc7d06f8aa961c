// Farandole Composer loader: recognition, header, pattern cells, samples and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "loaders/FarLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Describes one sample header for FarSong::bytes. The index selects a bit in the eight-byte sample
// bitmap, so valid indexes are 0 to 63. Volume is the stored byte, which the loader scales (15
// gives 240).
struct FarSample {
    int index = 0;
    std::uint32_t length = 0;
    std::uint8_t volume = 4;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint8_t type = 0;
    std::uint8_t loopMode = 0;
};

struct FarSong {
    std::string text;
    std::vector<std::uint8_t> orders{0};
    std::uint8_t loopTo = 0;
    // Count of 0xEE filler bytes written after the pattern-size table and included in the header
    // length, so the loader must skip them to reach the first pattern.
    std::uint16_t extraHeader = 0;
    // Raw pattern blocks by index; an empty block is a size of 0.
    std::vector<std::vector<std::uint8_t>> patterns;
    // Headers and data are written in vector order. Every test here lists samples by ascending
    // index, matching the bitmap's bit order.
    std::vector<FarSample> samples;

    // A pattern of `rows` stored rows with the given break byte, all entries empty.
    static std::vector<std::uint8_t> pattern(int rows, std::uint8_t breakRow) {
        // Each row is 16 channels of 4 bytes (64 bytes), after a two-byte prefix whose first byte
        // is the break row; the second stays zero.
        std::vector<std::uint8_t> p(2 + rows * 64, 0);
        p[0] = breakRow;
        return p;
    }
    static void entry(std::vector<std::uint8_t>& p, int row, int channel, std::uint8_t n, std::uint8_t i,
                      std::uint8_t v, std::uint8_t e) {
        // Cell bytes are note, instrument, volume and effect. Callers must keep row and channel
        // inside the buffer, since nothing is checked.
        auto* at = p.data() + 2 + row * 64 + channel * 4;
        at[0] = n;
        at[1] = i;
        at[2] = v;
        at[3] = e;
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        // 869 is the fixed header size: 98 bytes up to and including the text-length word, plus
        // 256 order bytes, 3 count bytes and 512 bytes of pattern sizes.
        const unsigned headerLength = 869 + static_cast<unsigned>(text.size()) + extraHeader;
        b.u8('F').u8('A').u8('R').u8(0xFE).text("Far song", 40).fill(3).u16le(headerLength).fill(47);
        b.u16le(static_cast<unsigned>(text.size()));
        b.data.insert(b.data.end(), text.begin(), text.end());
        // Unused order slots are padded with 0xFF, while the separate order count byte says how
        // many are real.
        for (int i = 0; i < 256; ++i) b.u8(i < static_cast<int>(orders.size()) ? orders[i] : 0xFF);
        b.u8(static_cast<unsigned>(patterns.size())).u8(static_cast<unsigned>(orders.size())).u8(loopTo);
        for (int i = 0; i < 256; ++i)
            b.u16le(i < static_cast<int>(patterns.size()) ? static_cast<unsigned>(patterns[i].size()) : 0);
        b.fill(extraHeader, 0xEE);
        for (const auto& p : patterns) b.data.insert(b.data.end(), p.begin(), p.end());
        std::uint8_t map[8] = {};
        // Index 9, for example, sets bit 1 of map[1]. A duplicate index sets its bit once but
        // still writes two headers.
        for (const auto& s : samples) map[s.index / 8] |= static_cast<std::uint8_t>(1u << (s.index % 8));
        for (auto m : map) b.u8(m);
        for (const auto& s : samples) {
            b.text("far sample " + std::to_string(s.index), 32).u32le(s.length).u8(0).u8(s.volume);
            b.u32le(s.loopStart).u32le(s.loopEnd).u8(s.type).u8(s.loopMode);
            // Data byte i is (i * 3) & 0xFF, so byte 1 is 3 and byte 2 is 6; the sample assertions
            // below rely on this pattern.
            for (std::uint32_t i = 0; i < s.length; ++i) b.u8((i * 3) & 0xFF);
        }
        return b.data;
    }
};

TEST(FarLoader, HeaderTextAndOrders) {
    FarSong song;
    // The embedded NUL checks that the message keeps the text after it: "tail\0end" is expected
    // back as "tail end".
    song.text = std::string(132, 'a') + std::string("tail\0end", 8);
    song.orders = {0, 1, 0};
    song.loopTo = 2;
    song.extraHeader = 5; // skipped before the first pattern
    song.patterns = {FarSong::pattern(1, 0), FarSong::pattern(1, 0)};
    FarSong::entry(song.patterns[0], 0, 0, 1, 0, 0, 0);
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeFAR);
    EXPECT_STREQ(m.signature, "FAR");
    EXPECT_STREQ(m.songTitle, "Far song");
    EXPECT_STREQ(m.trackerName, "Farandole Composer");
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.restartPosition, 2);
    EXPECT_EQ(m.channelCount, 16);
    EXPECT_EQ(m.patternCount, 2);
    // Note byte 1 loads as 37, since stored notes are offset by 36. The value appears only if the
    // pattern block is found after the 5 extra bytes.
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[0], 37); // the extra header bytes were skipped
    ASSERT_NE(m.messageText(), nullptr);
    std::string message = m.messageText();
    EXPECT_EQ(message.find(std::string(132, 'a')), 0u);
    EXPECT_NE(message.find("tail end"), std::string::npos);
}

TEST(FarLoader, PatternGeometryAndCells) {
    FarSong song;
    auto p0 = FarSong::pattern(64, 63);
    FarSong::entry(p0, 0, 0, 12, 0, 16, 0x00);  // note 48, instrument 1, volume 255, command byte 0 kept
    FarSong::entry(p0, 1, 15, 0, 7, 1, 0x35);   // no note: instrument copied, volume 16
    FarSong::entry(p0, 2, 3, 85, 2, 0, 0xF1);   // note past the scale: dropped
    FarSong::entry(p0, 3, 4, 84, 255, 0, 0x00); // top note 120, instrument 255 dropped
    // The five blocks cover a full pattern, a short break row, a zero size, a bare two-byte prefix
    // and a one-byte block. The last three must load as empty patterns with no cells.
    song.patterns = {p0, FarSong::pattern(64, 10), {}, FarSong::pattern(0, 0), {1}};
    song.orders = {0, 1};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 5);
    EXPECT_EQ(m.patterns[0].rows, 64);
    // A break byte of 10 gives 12 rows, although all 64 rows are stored.
    EXPECT_EQ(m.patterns[1].rows, 12);
    for (int p : {2, 3, 4}) {
        EXPECT_EQ(m.patterns[p].rows, 0) << p;
        EXPECT_FALSE(m.patterns[p].hasCells()) << p;
    }
    // Each expected cell is six bytes: note, instrument, volume command, volume, effect command
    // and parameter. Empty cells still carry ComposerCommand with the raw effect byte.
    struct Expect {
        int row, channel;
        std::uint8_t bytes[6];
    } expects[] = {
        {0, 0, {48, 1, SetVolume, 255, ComposerCommand, 0x00}},
        {1, 15, {0, 7, SetVolume, 16, ComposerCommand, 0x35}},
        {2, 3, {0, 3, 0, 0, ComposerCommand, 0xF1}},
        {3, 4, {120, 0, 0, 0, ComposerCommand, 0x00}},
        {4, 0, {0, 0, 0, 0, ComposerCommand, 0x00}},
    };
    for (const Expect& e : expects) {
        const std::uint8_t* c = m.patterns[0].cellAt(e.row, e.channel);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(0, std::memcmp(c, e.bytes, 6)) << "row " << e.row << " channel " << e.channel;
    }
}

// The default song has one order and no pattern blocks; the loader still yields one pattern, with
// no instruments or samples.
TEST(FarLoader, AllPatternSizesZeroGiveOneEmptyPattern) {
    FarSong song;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_FALSE(m.patterns[0].hasCells());
    EXPECT_EQ(m.instrumentCount, 0);
    EXPECT_EQ(m.sampleCount, 0);
}

TEST(FarLoader, SamplesVolumesLoopsAndSixteenBitData) {
    FarSong song;
    song.patterns = {FarSong::pattern(1, 0)};
    song.samples = {
        {1, 100, 15, 10, 50, 0, 0x08},  // 8-bit, looped, volume 240
        {3, 2001, 16, 100, 1100, 1, 8}, // 16-bit with an odd byte count, volume 255
        {4, 100, 1, 60, 20, 0, 8},      // loop end before loop start: no loop
        {9, 100, 0, 90, 500, 0, 8},     // loop beyond the end: clamped
    };
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    // Instrument count is the highest sample index plus one (9 + 1), while only the four present
    // samples become sample records.
    EXPECT_EQ(m.instrumentCount, 10);
    EXPECT_EQ(m.sampleCount, 4);
    EXPECT_EQ(m.instruments[0].sampleCount, 0);
    // Instrument 3 maps to sample record 1, because records are numbered in file order, not by
    // index.
    EXPECT_EQ(m.instruments[3].sampleMap[60], 1);
    EXPECT_STREQ(m.samples[1].name, "far sample 3");

    const SampleRecord& a = m.samples[0];
    EXPECT_EQ(a.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(a.volume, 240);
    EXPECT_EQ(a.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(a.loopStart, 10u);
    EXPECT_EQ(a.loopLength, 40u);
    EXPECT_EQ(static_cast<const std::int8_t*>(a.data)[1], 3); // signed data taken as stored

    const SampleRecord& b = m.samples[1];
    EXPECT_TRUE(b.is16Bit());
    EXPECT_EQ(b.volume, 255);
    // 2001 bytes of 16-bit data give 1000 frames. The loop bytes 100 and 1100 halve to a start of
    // 50 and a length of 500.
    EXPECT_EQ(b.length, 1000u);
    EXPECT_EQ(b.loopStart, 50u);
    EXPECT_EQ(b.loopLength, 500u);
    const auto* frames = static_cast<const std::int16_t*>(b.data);
    // Frame 1 is built from data bytes 2 and 3 (6 and 9), little-endian.
    EXPECT_EQ(frames[1], static_cast<std::int16_t>(6 | (9 << 8)));

    // The odd byte of the 16-bit sample was consumed: the next header and data line up.
    const SampleRecord& c = m.samples[2];
    EXPECT_EQ(c.volume, 16);
    EXPECT_EQ(c.length, 100u);
    EXPECT_EQ(c.loopKind(), LOOP_NONE);
    EXPECT_EQ(static_cast<const std::int8_t*>(c.data)[2], 6);

    // The loop from 90 to 500 is clamped to the 100-byte length, leaving 10.
    EXPECT_EQ(m.samples[3].loopStart, 90u);
    EXPECT_EQ(m.samples[3].loopLength, 10u);
}

TEST(FarLoader, TruncatedSampleKeepsWhatItHas) {
    FarSong song;
    song.patterns = {FarSong::pattern(1, 0)};
    song.samples = {{0, 1000, 4, 0, 900, 0, 8}};
    auto bytes = song.bytes();
    // Cutting 700 bytes leaves 300 of the 1000 data bytes. Both length and loop length shrink to
    // that.
    bytes.resize(bytes.size() - 700);
    Module m;
    ASSERT_EQ(test::loadChecked(bytes, m), kOk);
    EXPECT_EQ(m.samples[0].length, 300u);
    EXPECT_EQ(m.samples[0].loopLength, 300u);
}

TEST(FarLoader, CorpusFilesLoad) {
    auto real = test::corpusFiles("real", "far");
    auto broken = test::corpusFiles("broken", "far");
    // The test is skipped only when neither corpus folder has files.
    if (real.empty() && broken.empty()) GTEST_SKIP() << "corpus not present";
    for (const auto& path : real) {
        Module m;
        EXPECT_EQ(m.load(path.string(), true, standardFormatRegistry()), kOk) << path;
        EXPECT_EQ(m.type, TypeFAR) << path;
    }
    for (const auto& path : broken) {
        Module m;
        int result = m.load(path.string(), true, standardFormatRegistry());
        // For damaged files, any of the three listed results passes; other codes fail.
        EXPECT_TRUE(result == kOk || result == kErrMemory || result == kErrNotFormat) << path;
    }
}

// One looping sample, one pattern with a note: the FAR row of the registry-wide tests.
std::vector<std::uint8_t> minimalFar() {
    FarSong song;
    song.patterns.push_back(FarSong::pattern(4, 3));
    // Note 37 becomes 73 after the offset of 36, with volume byte 0xF and effect byte 0x31.
    FarSong::entry(song.patterns[0], 0, 0, 37, 0, 0xF, 0x31);
    song.samples.push_back({0, 64, 15, 8, 40, 0, 8});
    return song.bytes();
}
std::vector<test::SignatureCase> farSignatures() {
    // With 0xFE after "FAR" the expected signature is "FAR". With 0xFF the expected signature is
    // empty.
    return {{"FAR 0xFE", test::probeWith(0, "FAR\xFE"), "FAR"},
            {"FAR 0xFF", test::probeWith(0, "FAR\xFF"), ""}};
}

// In minimalFar's bytes, offset 47 is the low byte of the header length, 96 and 97 are the text
// length, and 354 to 356 are the pattern count, order count and loop byte.
const test::FormatCaseRegistrar kFarRow{
    {"FAR", TypeFAR, minimalFar, {47, 96, 97, 354, 355, 356}, "far", 0, farSignatures}};

} // namespace
} // namespace tarnwick

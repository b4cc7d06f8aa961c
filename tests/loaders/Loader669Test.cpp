// Composer669 loader: recognition, header, pattern cells, samples and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "loaders/Loader669.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// One sample header as bytes() writes it: three little-endian 32-bit words after the 13-byte name.
// A brace initializer sets length, then loop start, then loop end, in field order.
struct Sample669 {
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    // 0xFFFFF is the loop end the samples test uses for a sample with no loop.
    std::uint32_t loopEnd = 0xFFFFF;
};

// A 669 file with the given samples and patterns; pattern bytes default to empty entries (255, 0, 255).
struct Song669 {
    // Two bytes at offset 0. The tests accept "if" and "JN" and refuse 'X' in the first byte.
    std::string marker = "if";
    std::string message = "Hello";
    // One order pointing at pattern 0. bytes() pads the other entries of the 128 with 255.
    std::vector<std::uint8_t> orders{0};
    std::uint8_t loopOrder = 0;
    // The first tempo, 4, comes back as the default speed. A break row of 63 gives a 64-row
    // pattern.
    std::vector<std::uint8_t> tempos{4};
    std::vector<std::uint8_t> breaks{63};
    std::vector<Sample669> samples;
    // One pattern of 1536 bytes: 64 rows of 8 channels, 3 bytes each.
    std::vector<std::vector<std::uint8_t>> patterns{std::vector<std::uint8_t>(1536)};

    // Sets the 3-byte entry of (row, file channel) in pattern p.
    void entry(int p, int row, int channel, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
        // Entries are row-major, so row 1 channel 7 starts at (1 * 8 + 7) * 3 = 45. p must name an
        // existing pattern, and nothing here checks bounds.
        auto* e = patterns[p].data() + (row * 8 + channel) * 3;
        e[0] = b0;
        e[1] = b1;
        e[2] = b2;
    }

    // Only pattern 0 is filled with empty entries. Patterns added later stay all zero until
    // clearPattern is called on them, and zero bytes are not the empty-entry bytes.
    Song669() { clearPattern(0); }
    void clearPattern(int p) {
        // 512 entries are 64 rows by 8 channels.
        for (int i = 0; i < 512; ++i) {
            patterns[p][i * 3] = 255;
            patterns[p][i * 3 + 1] = 0;
            patterns[p][i * 3 + 2] = 255;
        }
    }

    // Layout: marker at 0, message at 2, sample count at 110, pattern count at 111, loop order at
    // 112, orders at 113, tempos at 241, breaks at 369, 25-byte sample headers from 497, then the
    // patterns, then the sample data in header order.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.text(marker, 2).text(message, 108);
        // The counts come from the vectors' sizes, so adding a sample or pattern keeps the header
        // in step.
        b.u8(static_cast<unsigned>(samples.size())).u8(static_cast<unsigned>(patterns.size())).u8(loopOrder);
        // Missing orders become 255, the end marker. Missing tempos and breaks become 0.
        for (int i = 0; i < 128; ++i) b.u8(i < static_cast<int>(orders.size()) ? orders[i] : 255);
        for (int i = 0; i < 128; ++i) b.u8(i < static_cast<int>(tempos.size()) ? tempos[i] : 0);
        for (int i = 0; i < 128; ++i) b.u8(i < static_cast<int>(breaks.size()) ? breaks[i] : 0);
        // Each header is 13 + 3 * 4 = 25 bytes, which puts the first sample's length at 510 and
        // its loop start at 514.
        for (std::size_t i = 0; i < samples.size(); ++i)
            b.text("sample" + std::to_string(i) + ".wav", 13)
                .u32le(samples[i].length)
                .u32le(samples[i].loopStart)
                .u32le(samples[i].loopEnd);
        for (const auto& p : patterns) b.data.insert(b.data.end(), p.begin(), p.end());
        // Sample bytes form a ramp 0, 1, 2 ... wrapping at 256, so converted values can be checked
        // at known positions.
        for (const auto& s : samples)
            for (std::uint32_t i = 0; i < s.length; ++i) b.u8(i & 0xFF);
        return b.data;
    }
};

// Returns the 6-byte module cell at (row, module channel). The tests read it as note, instrument,
// volume command, volume, effect command and parameter.
const std::uint8_t* cell(const Module& m, int p, int row, int channel) {
    return m.patterns[p].cellAt(row, channel);
}

TEST(Loader669, HeaderOrdersAndMessage) {
    Song669 song;
    // "Second" starts at byte 36 of the 108-byte message, after the 10-byte first line and 26 zero
    // bytes. The song title takes the first line.
    song.message = std::string("First line") + std::string(26, '\0') + "Second";
    song.orders = {0, 0, 0};
    song.loopOrder = 1;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, Type669);
    EXPECT_STREQ(m.signature, "if");
    EXPECT_EQ(std::string(m.songTitle, 10), "First line");
    EXPECT_STREQ(m.trackerName, "Composer669");
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.restartPosition, 1);
    // The 8 file channels shift right by one. Module channel 0 carries the per-order tempo, as the
    // pattern test shows.
    EXPECT_EQ(m.channelCount, 9);
    EXPECT_EQ(m.defaultBpm, 80);
    EXPECT_EQ(m.defaultSpeed, 4);
    EXPECT_EQ(m.flags, LinearFrequencies);
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[1], 192);
    ASSERT_NE(m.messageText(), nullptr);
    EXPECT_EQ(std::string(m.messageText()).find("First line"), 0u);
    EXPECT_NE(std::string(m.messageText()).find("Second"), std::string::npos);

    // An order list without an end marker keeps all 128 entries.
    song.orders.assign(128, 0);
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.orderCount, 128);
}

TEST(Loader669, PatternCellsAndCommands) {
    Song669 song;
    song.samples = {{16}};
    // resize copies a zero-filled pattern, so pattern 1 needs clearPattern to hold empty entries.
    song.patterns.resize(2, std::vector<std::uint8_t>(1536));
    song.clearPattern(1);
    song.orders = {0, 1};
    // Order 1 has tempo 0 and break row 0, so pattern 1 gets a single row and no tempo command.
    song.tempos = {20, 0};
    song.breaks = {63, 0};
    song.entry(0, 0, 0, 0x00, 0x0F, 0x52); // note 0, instrument 0, volume 15; set tempo 2
    song.entry(0, 1, 7, 0x05, 0x13, 0x37); // note 1, instrument 17, volume 3; command 3 is dropped
    song.entry(0, 2, 2, 254, 0x04, 0x14);  // volume only; slide down 4
    song.entry(0, 3, 3, 255, 0x0F, 0x4A);  // nothing but retrigger
    song.entry(0, 4, 4, 0xFC, 0x00, 0x05); // highest note 63, slide up 5
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 64);
    EXPECT_EQ(m.patterns[1].rows, 1);
    EXPECT_EQ(m.patterns[0].channels, 9);
    EXPECT_EQ(m.patterns[0].effectSlots, 2);

    // Notes come out 25 higher (0 -> 25, 63 -> 88) and instruments one higher. Volumes fit (v + 1)
    // * 16 capped at 255: 0 -> 16, 3 -> 64, 4 -> 80, 15 -> 255. Effect high nibbles 0, 1, 4 and 5
    // become 1, 2, 4 and F, keeping the parameter.
    struct Expect {
        int row, channel;
        std::uint8_t bytes[6];
    } expects[] = {
        {0, 0, {0, 0, 0, 0, ComposerCommand, 0xF4}}, // tempo 20 keeps its low four bits
        {0, 1, {25, 1, SetVolume, 255, ComposerCommand, 0xF2}},
        {1, 8, {26, 18, SetVolume, 64, 0, 0}},
        {2, 3, {0, 0, SetVolume, 80, ComposerCommand, 0x24}},
        {3, 4, {0, 0, 0, 0, ComposerCommand, 0x4A}},
        {4, 5, {88, 1, SetVolume, 16, ComposerCommand, 0x15}},
        {5, 1, {0, 0, 0, 0, 0, 0}},
    };
    for (const Expect& e : expects) {
        const std::uint8_t* c = cell(m, 0, e.row, e.channel);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(0, std::memcmp(c, e.bytes, 6)) << "row " << e.row << " channel " << e.channel;
    }
    // Tempo 0 sets nothing.
    EXPECT_EQ(cell(m, 1, 0, 0)[5], 0);
}

TEST(Loader669, SamplesLoopsAndSignConversion) {
    Song669 song;
    song.samples = {{100, 10, 50},      // loop 10..50
                    {0},                // no sample
                    {100, 0, 0xFFFFF},  // no loop
                    {100, 10, 101},     // loop end beyond the length
                    {100, 60, 20},      // loop start after loop end
                    {2000, 100, 1000}}; // long enough for the de-click
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 6);
    // There are six headers but five samples: the zero-length record gets an instrument without a
    // sample.
    EXPECT_EQ(m.sampleCount, 5);
    EXPECT_STREQ(m.instruments[0].name, "sample0.wav");
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    // Instrument 2 maps to sample index 1 because the empty record took no sample slot.
    EXPECT_EQ(m.instruments[2].sampleMap[0], 1);
    EXPECT_EQ(m.instruments[2].sampleMap[119], 1);

    const SampleRecord& looped = m.samples[0];
    EXPECT_EQ(looped.length, 100u);
    EXPECT_EQ(looped.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(looped.loopStart, 10u);
    EXPECT_EQ(looped.loopLength, 40u);
    EXPECT_EQ(looped.flags, 0);
    // Samples 1 to 3 come from records 2 to 4: one without a loop and two whose loops are
    // rejected.
    for (int s = 1; s <= 3; ++s) {
        EXPECT_EQ(m.samples[s].loopKind(), LOOP_NONE) << s;
        EXPECT_EQ(m.samples[s].loopLength, 0u) << s;
    }
    // Unsigned bytes become signed with the waveform inverted: 0 -> 127, 1 -> 126.
    const auto* data = static_cast<const std::int8_t*>(m.samples[1].data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 127);
    EXPECT_EQ(data[1], 126);
    EXPECT_EQ(data[100], data[99]); // guard frame after an unlooped end
}

TEST(Loader669, MarkersLoadIdentically) {
    Song669 song;
    song.samples = {{32, 0, 16}};
    // Note 4, instrument 0, volume 5, command 1 with parameter 3.
    song.entry(0, 0, 0, 0x10, 0x05, 0x13);
    Module a, b;
    ASSERT_EQ(test::loadChecked(song.bytes(), a), kOk);
    song.marker = "JN";
    ASSERT_EQ(test::loadChecked(song.bytes(), b), kOk);
    EXPECT_STREQ(b.signature, "JN");
    // Only the marker differs, so cells and sample data must match byte for byte.
    EXPECT_EQ(a.patterns[0].cells, b.patterns[0].cells);
    EXPECT_EQ(0, std::memcmp(a.samples[0].data, b.samples[0].data, 32));
}

TEST(Loader669, TruncatedFileKeepsWhatItHas) {
    Song669 song;
    song.samples = {{1000, 100, 900}};
    auto bytes = song.bytes();
    // The file is 497 + 25 + 1536 + 1000 bytes. Cutting 950 leaves 50 sample bytes, too short for
    // the loop at 100..900.
    bytes.resize(bytes.size() - 950); // 50 sample bytes remain
    Module m;
    ASSERT_EQ(test::loadChecked(bytes, m), kOk);
    EXPECT_EQ(m.samples[0].length, 50u);
    EXPECT_EQ(m.samples[0].loopKind(), LOOP_NONE);

    // Cut inside the patterns: the missing bytes read as zero notes, the sample has no data.
    bytes.resize(497 + 25 + 100);
    // The header, the sample record and 100 of the 1536 pattern bytes remain. Reusing m checks
    // that the new load replaces the earlier sample.
    ASSERT_EQ(test::loadChecked(bytes, m), kOk);
    EXPECT_EQ(m.samples[0].length, 0u);
    EXPECT_EQ(m.samples[0].data, nullptr);
}

TEST(Loader669, CorpusFilesLoad) {
    auto real = test::corpusFiles("real", "669");
    auto broken = test::corpusFiles("broken", "669");
    // The corpus is optional, and the test is skipped when both lists are empty.
    if (real.empty() && broken.empty()) GTEST_SKIP() << "corpus not present";
    for (const auto& path : real) {
        Module m;
        EXPECT_EQ(m.load(path.string(), true, standardFormatRegistry()), kOk) << path;
        EXPECT_EQ(m.type, Type669) << path;
        EXPECT_GT(m.orderCount, 0) << path;
    }
    for (const auto& path : broken) {
        Module m;
        int result = m.load(path.string(), true, standardFormatRegistry());
        // Broken files may load or fail with a memory or not-format error. Any other result fails
        // the test.
        EXPECT_TRUE(result == kOk || result == kErrMemory || result == kErrNotFormat) << path;
    }
}

// One looping sample, one pattern with a note: the 669 row of the registry-wide tests.
std::vector<std::uint8_t> minimal669() {
    Song669 song;
    // Length 64 with loop 8..40, plus a note in row 0 of file channel 0.
    song.samples.push_back({64, 8, 40});
    song.entry(0, 0, 0, 0x60, 0x04, 0x10);
    return song.bytes();
}
std::vector<test::SignatureCase> signatures669() {
    Song669 song;
    const std::vector<std::uint8_t> good = song.bytes();
    // Each case holds a description, the bytes and the expected format, with an empty format for
    // bytes that must be refused.
    std::vector<test::SignatureCase> cases = {{"marker if", good, "669"}};
    song.marker = "JN";
    cases.push_back({"marker JN", song.bytes(), "669"});
    // A wrong marker, then header fields out of range: sample count, order count, pattern count, an order
    // entry, a tempo, a break row.
    const std::pair<std::size_t, std::uint8_t> refused[] = {
        {0, 'X'}, {110, 65}, {111, 129}, {112, 128}, {113 + 5, 129}, {241 + 7, 33}, {369 + 100, 64}};
    // Each case changes one byte of the accepted file. Offset 118 is order entry 5, 248 the tempo
    // of order 7 and 469 the break row of order 100.
    for (const auto& [offset, value] : refused) {
        std::vector<std::uint8_t> bad = good;
        bad[offset] = value;
        cases.push_back({"byte " + std::to_string(offset) + " = " + std::to_string(value), bad, ""});
    }
    // Entries after the end marker are not checked.
    std::vector<std::uint8_t> endMarker = good;
    // Order 3 becomes the end marker, so order 4 can hold 128 and the file still loads.
    endMarker[113 + 3] = 255;
    endMarker[113 + 4] = 128;
    cases.push_back({"order 128 after the end marker", endMarker, "669"});
    return cases;
}

// The offsets are the sample count, pattern count, loop order, and the first sample header's name,
// length and loop start.
const test::FormatCaseRegistrar k669Row{
    {"669", Type669, minimal669, {110, 111, 112, 497, 510, 514}, "669", 0, signatures669}};

} // namespace
} // namespace tarnwick

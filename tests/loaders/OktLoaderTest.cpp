// Oktalyzer loader: recognition, chunks in file order, pattern cells, effects, samples and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/OktLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;
using Body = std::vector<std::uint8_t>;

// Builds an Oktalyzer file chunk by chunk; offsets of interesting fields are remembered by the caller.
struct OktFile {
    // The file so far, opened with the 8-byte OKTASONG tag.
    Bytes b;
    OktFile() { b.text("OKTASONG", 8); }
    // Writes a 4-byte tag, a big-endian 32-bit length and the body. A declared length unequal to
    // the body's size describes a chunk whose header and content disagree.
    OktFile& chunk(const std::string& tag, const Body& body, std::uint32_t declared) {
        b.text(tag, 4).u32be(declared);
        b.data.insert(b.data.end(), body.begin(), body.end());
        return *this;
    }
    OktFile& chunk(const std::string& tag, const Body& body) {
        return chunk(tag, body, static_cast<std::uint32_t>(body.size()));
    }
    // The chunk's body is one big-endian 16-bit value, the shape SPEE, SLEN and PLEN take.
    OktFile& word(const std::string& tag, unsigned value) { return chunk(tag, Bytes().u16be(value).data); }
    // CMOD holds four 16-bit values. In these tests each non-zero value adds one channel to four:
    // 0 1 0 1 gives 6, 1 0 0 0 gives 5 and all zeros give 4.
    OktFile& channels(unsigned a, unsigned b2, unsigned c, unsigned d) {
        return chunk("CMOD", Bytes().u16be(a).u16be(b2).u16be(c).u16be(d).data);
    }
    // Callers read this before writing a chunk, so they know where its fields will land.
    [[nodiscard]] std::size_t size() const { return b.size(); }
};

// One 32-byte record: a 20-byte name, a 32-bit length, loop start and loop length in 16-bit words,
// then four bytes of which only 29 and 30 are set.
struct OktRecord {
    std::string name;
    std::uint32_t length = 0;
    // Counted in words; the loader doubles them into bytes.
    unsigned loopStartWords = 0;
    unsigned loopLengthWords = 0;
    std::uint8_t volume = 64; // byte 29
    std::uint8_t mode = 0;    // byte 30, the low byte of the field after the volume
};

Body sampleRecords(const std::vector<OktRecord>& records) {
    Bytes b;
    for (const OktRecord& r : records) {
        b.text(r.name, 20).u32be(r.length).u16be(r.loopStartWords).u16be(r.loopLengthWords);
        // Bytes 28 and 31 are always written as zero.
        b.u8(0).u8(r.volume).u8(r.mode).u8(0);
    }
    return b.data;
}

struct OktEntry {
    int row, channel;
    std::uint8_t note, sample, effect, operand;
};

// A big-endian row count, then rows × channels 4-byte cells in row-major order, zero except where
// entries are given. Row 1, channel 5 of a 6-channel pattern sits at 2 + (1 × 6 + 5) × 4 = 46.
Body patternBody(unsigned rows, int channels, const std::vector<OktEntry>& entries) {
    Body body = Bytes().u16be(rows).data;
    body.resize(2 + static_cast<std::size_t>(rows) * channels * 4, 0);
    for (const OktEntry& e : entries) {
        std::size_t at = 2 + (static_cast<std::size_t>(e.row) * channels + e.channel) * 4;
        body[at] = e.note;
        body[at + 1] = e.sample;
        body[at + 2] = e.effect;
        body[at + 3] = e.operand;
    }
    return body;
}

// Byte i holds i × 5 modulo 256, so byte 30 is 150 and reads as -106 when signed.
Body ramp(std::size_t n) {
    Body data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 5);
    return data;
}

// Six channels, three records (one empty), two patterns (one stored empty), orders 0 1 0, two sample
// bodies: the OKT row of the registry-wide tests. `countFields` receives the offsets of its count and
// length fields.
std::vector<std::uint8_t> buildMinimalOkt(std::vector<std::size_t>* countFields) {
    OktFile f;
    f.channels(0, 1, 0, 1);
    // Position of SAMP's 32-bit length field, just past its tag.
    const std::size_t samp = f.size() + 4;
    // Lead is 64 bytes looping from word 8 for 16 words at volume 48. "unused" has no data, and
    // bass is 40 bytes without a loop.
    f.chunk("SAMP", sampleRecords({{"lead", 64, 8, 16, 48}, {"unused", 0}, {"bass", 40, 0, 0, 64}}));
    f.word("SPEE", 5);
    // SLEN's 16-bit value sits past its 4-byte tag and 4-byte length.
    const std::size_t slen = f.size() + 8;
    f.word("SLEN", 2);
    const std::size_t plen = f.size() + 8;
    f.word("PLEN", 3);
    f.chunk("PATT", {0, 1, 0});
    const std::size_t pbod = f.size() + 4;
    // Pattern 0 is 4 rows × 6 channels, with cells at row 0 channel 0, row 1 channel 5 and row 3
    // channel 2.
    f.chunk("PBOD", patternBody(4, 6, {{0, 0, 13, 0, 31, 40}, {1, 5, 25, 2, 1, 3}, {3, 2, 1, 0, 28, 7}}));
    f.chunk("PBOD", {});
    const std::size_t sbod = f.size() + 4;
    // Bodies follow in the order of the records that have data: 64 bytes for lead, then 40 for
    // bass.
    f.chunk("SBOD", ramp(64));
    f.chunk("SBOD", ramp(40));
    if (countFields)
        *countFields = {samp + 2, slen, slen + 1, plen, plen + 1, pbod + 2, pbod + 4, pbod + 5, sbod + 2};
    return f.b.data;
}

std::vector<std::uint8_t> minimalOkt() {
    return buildMinimalOkt(nullptr);
}

std::vector<std::size_t> minimalOktCountFields() {
    std::vector<std::size_t> fields;
    (void)buildMinimalOkt(&fields);
    return fields;
}

TEST(OktLoader, HeaderChunksFillTheSong) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalOkt(), m), kOk);
    EXPECT_EQ(m.type, TypeOKT);
    EXPECT_EQ(std::string(m.signature), "OKTASONG");
    EXPECT_STREQ(m.trackerName, "Oktalyzer");
    EXPECT_EQ(m.channelCount, 6); // flags 0 1 0 1
    EXPECT_EQ(m.defaultSpeed, 5);
    // No chunk sets a tempo, yet the BPM is 125.
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.patternCount, 2);
    ASSERT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.orders[0], 0);
    EXPECT_EQ(m.orders[1], 1);
    EXPECT_EQ(m.orders[2], 0);
    // Panning of the first and the sixth channel.
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[5], 192);
    EXPECT_EQ(checkModule(m), "");
}

TEST(OktLoader, SampleRecordsAndBodies) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalOkt(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    ASSERT_EQ(m.sampleCount, 2);
    EXPECT_STREQ(m.instruments[0].name, "lead");
    EXPECT_STREQ(m.instruments[1].name, "unused");
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.instruments[2].sampleCount, 1);
    EXPECT_EQ(m.instruments[2].sampleMap[0], 1); // the empty record takes no sample index
    // Every note up to 119 names that one sample.
    EXPECT_EQ(m.instruments[2].sampleMap[119], 1);

    const SampleRecord& lead = m.samples[0];
    EXPECT_STREQ(lead.name, "lead");
    EXPECT_EQ(lead.length, 64u);
    // Loop words 8 and 16 double to 16 and 32 bytes.
    EXPECT_EQ(lead.loopStart, 16u);
    EXPECT_EQ(lead.loopLength, 32u);
    EXPECT_EQ(lead.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(lead.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(lead.volume, 192); // 48 of 64
    ASSERT_NE(lead.data, nullptr);
    // ramp byte 3 is 15; byte 30 is 150, which reads as -106 when signed.
    EXPECT_EQ(static_cast<const std::int8_t*>(lead.data)[3], 15);
    EXPECT_EQ(static_cast<const std::int8_t*>(lead.data)[30], static_cast<std::int8_t>(150));

    const SampleRecord& bass = m.samples[1];
    EXPECT_STREQ(bass.name, "bass");
    EXPECT_EQ(bass.loopKind(), LOOP_NONE);
    ASSERT_NE(bass.data, nullptr);
    // 39 × 5 = 195.
    EXPECT_EQ(static_cast<const std::int8_t*>(bass.data)[39], static_cast<std::int8_t>(195));
}

// Byte 30 starts the next field: whatever it holds, the volume is byte 29's.
TEST(OktLoader, VolumeIsByte29Alone) {
    // Volumes above 64 load as 255, the same as 64; byte 30 never changes the result.
    struct Case {
        std::uint8_t byte29, byte30, volume;
    } cases[] = {{0x20, 0x00, 128}, {0x20, 0x01, 128}, {0x00, 0x20, 0},  {0x30, 0x00, 192},
                 {0x40, 0xFF, 255}, {0x01, 0x00, 4},   {0x50, 0x00, 255}};
    for (const Case& c : cases) {
        OktFile f;
        f.chunk("SAMP", sampleRecords({{"s", 4, 0, 0, c.byte29, c.byte30}}));
        Module m;
        ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
        EXPECT_EQ(m.samples[0].volume, c.volume) << int(c.byte29) << " " << int(c.byte30);
    }
}

TEST(OktLoader, LoopsAreKeptOnlyInsideTheSample) {
    struct Case {
        std::uint32_t length;
        unsigned startWords, lengthWords;
        std::uint8_t kind;
        std::uint32_t loopStart, loopLength;
    } cases[] = {
        {100, 10, 20, LOOP_FORWARD, 20, 40}, // words count two bytes
        {100, 10, 1, LOOP_NONE, 20, 2},      // a one-word loop is no loop
        {100, 40, 20, LOOP_FORWARD, 80, 20}, // cut at the end of the sample
        {100, 50, 20, LOOP_NONE, 0, 0},      // starts at the end
        {100, 0xFFFF, 0xFFFF, LOOP_NONE, 0, 0},
    };
    // The body matches the record's length, so only the record's own loop numbers decide the
    // result.
    for (const Case& c : cases) {
        OktFile f;
        f.chunk("SAMP", sampleRecords({{"s", c.length, c.startWords, c.lengthWords}}));
        f.chunk("SBOD", ramp(c.length));
        Module m;
        ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
        const SampleRecord& s = m.samples[0];
        EXPECT_EQ(s.loopKind(), c.kind) << c.startWords << "/" << c.lengthWords;
        EXPECT_EQ(s.loopStart, c.loopStart) << c.startWords << "/" << c.lengthWords;
        EXPECT_EQ(s.loopLength, c.loopLength) << c.startWords << "/" << c.lengthWords;
        EXPECT_EQ(checkModule(m), "");
    }
}

TEST(OktLoader, SampleBodiesAgainstTheirRecords) {
    OktFile f;
    f.chunk("SBOD", ramp(8)); // before any record: it still takes the first sample's turn
    f.chunk("SAMP",
            sampleRecords(
                {{"early", 10}, {"long body", 10}, {"short body", 1000, 0, 400}, {"no body", 30, 0, 10}}));
    f.chunk("SBOD", ramp(30));
    f.chunk("SBOD", ramp(20));
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    ASSERT_EQ(m.sampleCount, 4);
    // The body read before any record is not kept for the first sample.
    EXPECT_EQ(m.samples[0].data, nullptr);
    // A longer body is read, the record keeps its own length.
    EXPECT_EQ(m.samples[1].length, 10u);
    ASSERT_NE(m.samples[1].data, nullptr);
    // ramp byte 9 is 45.
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[1].data)[9], 45);
    // A shorter body gives the frames it holds, and the loop stays inside them.
    EXPECT_EQ(m.samples[2].length, 20u);
    // The 400-word loop is cut to the 20 frames present.
    EXPECT_EQ(m.samples[2].loopLength, 20u);
    EXPECT_EQ(m.samples[3].data, nullptr);
    EXPECT_EQ(checkModule(m), "");
}

TEST(OktLoader, RepeatedSampleRecordsReplaceTheEarlierOnes) {
    OktFile f;
    f.chunk("SAMP", sampleRecords({{"first", 16}, {"second", 16}}));
    f.chunk("SBOD", ramp(16));
    // A second SAMP discards the earlier records, so only "again" remains.
    f.chunk("SAMP", sampleRecords({{"again", 400}}));
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    EXPECT_EQ(m.instrumentCount, 1);
    ASSERT_EQ(m.sampleCount, 1);
    EXPECT_STREQ(m.samples[0].name, "again");
    EXPECT_EQ(m.samples[0].data, nullptr); // the data read for "first" does not pass for 400 frames
    EXPECT_EQ(checkModule(m), "");
}

TEST(OktLoader, PatternCells) {
    OktFile f;
    f.channels(0, 0, 0, 0);
    f.chunk("SAMP", sampleRecords({{"a", 8}, {"b", 8}}));
    f.word("SLEN", 1);
    f.word("PLEN", 1);
    f.chunk("PATT", {0});
    f.chunk("PBOD", patternBody(3, 4,
                                {{0, 0, 1, 1, 0, 0},      // lowest note
                                 {0, 3, 36, 0, 2, 9},     // highest note
                                 {1, 1, 220, 1, 1, 5},    // 220 + 36 wraps to no note
                                 {1, 2, 90, 1, 0, 0},     // past the note range
                                 {2, 0, 0, 1, 31, 64}})); // effect without a note
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 3);
    EXPECT_EQ(p.channels, 4);
    // One slot per cell: note, sample, code, operand.
    EXPECT_EQ(p.effectSlots, 1);
    // Notes load as the stored value plus 36 and samples as the stored number plus 1. A cell whose
    // note is dropped also loses its sample and, at note 90, its effect.
    struct Expect {
        int row, channel;
        std::uint8_t bytes[4];
    } expects[] = {
        {0, 0, {37, 2, 0, 0}}, {0, 3, {72, 1, PortaUp, 9}},    {1, 1, {0, 0, PortaDown, 5}},
        {1, 2, {0, 0, 0, 0}},  {2, 0, {0, 0, SetVolume, 255}},
    };
    for (const Expect& e : expects) {
        const std::uint8_t* c = p.cellAt(e.row, e.channel);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(0, std::memcmp(c, e.bytes, 4)) << "row " << e.row << " channel " << e.channel;
    }
}

TEST(OktLoader, EffectTranslation) {
    // An empty CellEffect means the effect translates to nothing.
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0, 0x12, {}},
        {1, 0x12, {PortaDown, 0x12}},
        {2, 0x12, {PortaUp, 0x12}},
        {10, 0x37, {ArpeggioLowMidHigh, 0x37}},
        {11, 0x37, {ArpeggioMidHighMidLow, 0x37}},
        {12, 0x37, {ArpeggioHighHighMid, 0x37}},
        {13, 3, {NoteSlideDown, 3}},
        {21, 3, {NoteSlideDown, 3}},
        {17, 4, {NoteSlideUp, 4}},
        {30, 4, {NoteSlideUp, 4}},
        {25, 7, {PositionJump, 7}},
        {27, 0x55, {SetPlayMode, 3}},
        {28, 0x40, {SetSpeedOrBpm, 0x40}},
        {31, 0, {SetVolume, 0}},
        {31, 32, {SetVolume, 128}},
        {31, 64, {SetVolume, 255}},
        {31, 65, {VolSlide, 1}},
        {31, 0x50, {VolSlide, 16}},
        {31, 0x51, {VolSlide, 0x10}},
        {31, 0x5F, {VolSlide, 0xF0}},
        {31, 0x60, {VolSlide, 0}},
        {31, 97, {FineVolSlideDown, 1}},
        {31, 112, {FineVolSlideDown, 16}},
        {31, 113, {FineVolSlideUp, 1}},
        {31, 128, {FineVolSlideUp, 16}},
        {31, 129, {}},
        {31, 255, {}},
        {3, 9, {}},
        {24, 9, {}},
        {255, 9, {}},
    };
    // Effects 13 and 21 share a result, as do 17 and 30. Effect 31 is probed on each side of its
    // operand ranges: 64/65, 0x50/0x51, 0x5F/0x60, 96/97, 112/113 and 128/129. Effects such as 3,
    // 24 and 255 give nothing.
    for (const Case& c : cases)
        EXPECT_EQ(translateOktEffect(c.effect, c.operand), c.expected)
            << int(c.effect) << " " << int(c.operand);
}

TEST(OktLoader, PatternGeometryFollowsTheChunksBeforeIt) {
    OktFile f;
    f.chunk("PBOD", patternBody(4, 4, {{0, 0, 1, 0, 0, 0}})); // before CMOD: no channels, no rows
    f.channels(1, 0, 0, 0);
    f.chunk("PBOD", {});                                     // stored empty: 64 rows
    f.chunk("PBOD", patternBody(200, 5, {}), 2 + 2 * 5 * 4); // rows beyond the body are cut
    f.channels(0, 0, 0, 0);                                  // described again, not added to
    f.chunk("PBOD", patternBody(2, 4, {}));
    f.word("SLEN", 4);
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 0);
    EXPECT_EQ(m.patterns[0].channels, 0);
    EXPECT_EQ(m.patterns[1].rows, 64);
    // Takes its channels from the CMOD before it, not from the later one.
    EXPECT_EQ(m.patterns[1].channels, 5);
    EXPECT_TRUE(m.patterns[1].hasCells());
    EXPECT_EQ(m.patterns[2].rows, 2);
    // The fourth pattern has no body of its own but still takes the current channel count from
    // SLEN's four patterns.
    EXPECT_EQ(m.patterns[3].channels, 4);
    // The song's channel count follows the last CMOD.
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(checkModule(m), "");
}

TEST(OktLoader, UnknownTagsAreSkippedFourBytesAtATime) {
    OktFile f;
    f.b.text("JUNK", 4); // no length follows: the next four bytes are the next tag
    f.word("SPEE", 3);
    f.b.u8('S').u8('L'); // a tag cut short ends the chunk list
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    EXPECT_EQ(m.defaultSpeed, 3);
}

TEST(OktLoader, ChunkAfterUnknownBytesAndMissingChunks) {
    OktFile f;
    // Eight zero bytes are skipped as two unknown four-byte tags.
    f.b.fill(8);
    f.word("SPEE", 3);
    f.chunk("SLEN", Bytes().u16be(1).data, 2); // ends inside its body at the file's end
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    EXPECT_EQ(m.defaultSpeed, 3);
    // SLEN's value 1 gives one pattern. Without CMOD and PLEN, the channel and order counts stay
    // 0.
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.channelCount, 0);
    EXPECT_EQ(m.orderCount, 0);

    OktFile cut;
    cut.word("SPEE", 4);
    cut.b.text("PLEN", 4).u8(0).u8(0); // the file ends inside a chunk header
    Module n;
    ASSERT_EQ(test::loadParts(cut.b.data, n), kOk);
    EXPECT_EQ(n.defaultSpeed, 4);
}

TEST(OktLoader, SizeChecksRefuseTheFile) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int result;
    };
    std::vector<Case> cases;
    // Wrong-sized CMOD, SPEE, SLEN and PLEN chunks are each refused.
    cases.push_back({"CMOD of 6 bytes", OktFile().chunk("CMOD", Body(6)).b.data, kErrNotFormat});
    cases.push_back({"SPEE of 4 bytes", OktFile().chunk("SPEE", Body(4)).b.data, kErrNotFormat});
    cases.push_back({"SLEN of 1 byte", OktFile().chunk("SLEN", Body(1)).b.data, kErrNotFormat});
    cases.push_back({"PLEN of 0 bytes", OktFile().chunk("PLEN", {}).b.data, kErrNotFormat});
    cases.push_back({"PATT of 257 bytes", OktFile().chunk("PATT", Body(257)).b.data, kErrNotFormat});
    cases.push_back({"257 patterns", OktFile().word("SLEN", 257).b.data, kErrNotFormat});
    cases.push_back({"257 orders", OktFile().word("PLEN", 257).b.data, kErrNotFormat});
    // The declared length alone, 257 records with no body behind it, is refused.
    cases.push_back({"257 sample records", OktFile().chunk("SAMP", {}, 257 * 32).b.data, kErrNotFormat});
    // A pattern body of 8193 bytes gives kErrMemory rather than kErrNotFormat; 8192 loads below.
    cases.push_back({"pattern body past the buffer", OktFile().chunk("PBOD", Body(8193)).b.data, kErrMemory});
    OktFile many;
    many.channels(0, 0, 0, 0);
    // Each empty body still becomes a pattern, so the 257th is one over the limit.
    for (int i = 0; i < 257; ++i) many.chunk("PBOD", {});
    cases.push_back({"257 pattern bodies", many.b.data, kErrNotFormat});
    for (const Case& c : cases) {
        Module m;
        EXPECT_EQ(test::loadParts(c.bytes, m), c.result) << c.what;
    }

    // The limits themselves load.
    OktFile edge;
    // 256 records, 256 order bytes and counts of 256 all load.
    edge.chunk("SAMP", Body(256 * 32)).chunk("PATT", Body(256)).word("PLEN", 256).word("SLEN", 256);
    edge.chunk("PBOD", Body(8192));
    Module m;
    EXPECT_EQ(test::loadParts(edge.b.data, m), kOk);
    EXPECT_EQ(m.instrumentCount, 256);
}

TEST(OktLoader, NoSpeedChunkPlaysAtSpeedSix) {
    OktFile f;
    f.channels(0, 0, 0, 0);
    Module m;
    ASSERT_EQ(test::loadParts(f.b.data, m), kOk);
    // Without a SPEE chunk the speed is 6.
    EXPECT_EQ(m.defaultSpeed, 6);
}

// What the corpus files state, as counted from their chunks.
TEST(OktLoader, CorpusSongsMatchTheirChunks) {
    struct Known {
        const char* file;
        int orders, patterns, samples, channels;
        const char* firstSample;
    } known[] = {
        {"OKT.Yes-PartII", 15, 16, 14, 8, "blower"},
        {"black_box.okt", 22, 9, 6, 4, "t.-snare"},
        {"distortion.okt", 18, 18, 9, 4, "bassdrum9"},
    };
    const auto files = test::corpusFiles("real", "okt");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const Known& k : known) {
        for (const auto& path : files) {
            // Known files missing from the corpus are passed over without failing.
            if (path.filename() != k.file) continue;
            Module m;
            ASSERT_EQ(test::loadParts(test::readFileBytes(path), m), kOk) << k.file;
            EXPECT_EQ(m.orderCount, k.orders) << k.file;
            EXPECT_EQ(m.patternCount, k.patterns) << k.file;
            EXPECT_EQ(m.sampleCount, k.samples) << k.file;
            EXPECT_EQ(m.channelCount, k.channels) << k.file;
            EXPECT_STREQ(m.samples[0].name, k.firstSample) << k.file;
        }
    }
}

// distortion.okt gives its samples different volumes; playing them all at full made its intro far too loud.
TEST(OktLoader, CorpusSampleVolumesAreTheFilesOwn) {
    const auto files = test::corpusFiles("real", "okt");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const auto& path : files) {
        if (path.filename() != "distortion.okt") continue;
        Module m;
        ASSERT_EQ(test::loadParts(test::readFileBytes(path), m), kOk);
        const int expected[] = {64, 48, 48, 32, 64, 64, 64, 16, 32};
        ASSERT_EQ(m.sampleCount, std::size(expected));
        for (std::size_t s = 0; s < std::size(expected); ++s)
            EXPECT_EQ(m.samples[s].volume, scaleVolume64(static_cast<unsigned>(expected[s]))) << s;
        return;
    }
    // Reached only when the corpus has okt files but not this one.
    GTEST_SKIP() << "distortion.okt absent";
}

std::vector<test::SignatureCase> oktSignatures() {
    // The full 8-byte tag is recognised as OKT; one changed letter gives no match.
    return {{"OKTASONG", test::probeWith(0, "OKTASONG"), "OKT"},
            {"OKTASONS", test::probeWith(0, "OKTASONS"), ""}};
}

const test::FormatCaseRegistrar kOktRow{
    {"OKT", TypeOKT, minimalOkt, minimalOktCountFields(), "okt", 0, oktSignatures}};

} // namespace
} // namespace tarnwick

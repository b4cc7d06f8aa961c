// Loader toolkit: sample decoding, the packed code, note/frequency conversion, loops, envelopes, names.
#include <gtest/gtest.h>

#include <cstring>

#include "core/BinaryFile.h"
#include "core/LoaderToolkit.h"
#include "support/TestSupport.h"

using namespace tarnwick;

namespace {
// Sizes the output to the larger of the byte and frame counts plus 8 zeroed elements of headroom,
// decodes, then trims to `frames` so only decoded frames are compared.
std::vector<std::int8_t> decode8(std::vector<std::uint8_t> bytes, unsigned flags, std::uint32_t frames) {
    std::vector<std::int8_t> out(std::max<std::size_t>(bytes.size(), frames) + 8, 0);
    EXPECT_TRUE(
        decodeSampleData(bytes.data(), out.data(), static_cast<std::uint32_t>(bytes.size()), frames, flags));
    out.resize(frames);
    return out;
}
std::vector<std::int16_t> decode16(std::vector<std::uint8_t> bytes, unsigned flags, std::uint32_t frames) {
    // As decode8 for 16-bit frames: the buffer has at least two elements per frame plus 8, and the
    // resize again leaves exactly `frames` values.
    std::vector<std::int16_t> out(std::max<std::size_t>(bytes.size(), frames * 2) + 8, 0);
    EXPECT_TRUE(
        decodeSampleData(bytes.data(), out.data(), static_cast<std::uint32_t>(bytes.size()), frames, flags));
    out.resize(frames);
    return out;
}
// Packs bits least significant first.
std::vector<std::uint8_t> packBits(const std::vector<int>& bits) {
    // Bit i goes to byte i / 8 at position i % 8, so {0, 1, 1} packs to the single byte 0x06; the
    // byte count rounds up.
    std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return out;
}
} // namespace

TEST(Toolkit, UnpackedDecoding) {
    // The expected values match flipping every bit but the top one: 0x80 becomes 0xFF (-1), 0x00
    // becomes 0x7F (127), 0xFF becomes 0x80 (-128).
    EXPECT_EQ(decode8({0x80, 0x00, 0xFF}, DecodeSign, 3), (std::vector<std::int8_t>{-1, 127, -128}));
    EXPECT_EQ(decode8({1, 1, 1}, DecodeDelta, 3), (std::vector<std::int8_t>{1, 2, 3}));
    // The running sum is kept in 8 bits, so 127 + 1 wraps to -128.
    EXPECT_EQ(decode8({0x7F, 0x01}, DecodeDelta, 2), (std::vector<std::int8_t>{127, -128}));
    // With DecodeByteDelta the sum runs over bytes (1, 2, 3, 4) before they pair into
    // little-endian words 0x0201 and 0x0403.
    EXPECT_EQ(decode16({1, 1, 1, 1}, Decode16Bit | DecodeByteDelta, 2),
              (std::vector<std::int16_t>{0x0201, 0x0403}));
    // Whole-word deltas: 0x7FFF then 0x0001, and 32767 + 1 wraps to -32768.
    EXPECT_EQ(decode16({0xFF, 0x7F, 0x01, 0x00}, Decode16Bit | DecodeDelta, 2),
              (std::vector<std::int16_t>{32767, -32768}));
    EXPECT_EQ(decode16({0x00, 0x80}, Decode16Bit | DecodeSign, 1), (std::vector<std::int16_t>{-1}));
}

TEST(Toolkit, ReadSampleDataFromShortFileZeroFills) {
    test::TempFile f({5, 5});
    BinaryFile file(f.path(), false);
    std::vector<std::int8_t> out(12, 99);
    // The file holds only 2 of the 4 requested bytes, yet the read succeeds.
    ASSERT_TRUE(readSampleData(file, out.data(), 4, 4, DecodeDelta));
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 10);
    EXPECT_EQ(out[2], 10) << "missing bytes decode as 0 deltas";
    EXPECT_EQ(out[3], 10);
}

TEST(Toolkit, PackedCode) {
    // sign 0, short form, value bits 1,0,1 -> 5; then sign 1, short form 1,0,1 -> ~5 = -6.
    auto data = packBits({0, 1, 1, 0, 1, 1, 1, 1, 0, 1});
    PackedBits bits{data.data(), data.size(), 0, 0};
    // Both calls share one reader state, so the second value starts at bit 5, where the first
    // ended.
    EXPECT_EQ(decodePackedValue(bits), 5);
    // Only the low 8 bits are checked: ~5 is -6 as a signed byte.
    EXPECT_EQ(static_cast<std::int8_t>(decodePackedValue(bits)), -6);

    // 5 then 6 give the running sums 5 and 11.
    auto two = packBits({0, 1, 1, 0, 1, 0, 1, 0, 1, 1});
    // DecodePacked stores running sums rather than the raw values: 5, then 5 + 6.
    EXPECT_EQ(decode8(two, DecodePacked, 2), (std::vector<std::int8_t>{5, 11}));

    // Long form: 8 + 16 per zero bit, then 4 bits.
    auto longForm = packBits({0, 0, 0, 1, 1, 0, 0, 0});
    PackedBits lb{longForm.data(), longForm.size(), 0, 0};
    EXPECT_EQ(decodePackedValue(lb), 8 + 16 + 1);

    // 16-bit: low byte raw, high byte packed; frame 0 lands in frame 0.
    auto sixteen = packBits({0, 0, 1, 1, 0, 1, 0, 1, /*high*/ 0, 1, 1, 0, 0});
    EXPECT_EQ(decode16(sixteen, DecodePacked | Decode16Bit, 1), (std::vector<std::int16_t>{0x01AC}));
}

TEST(Toolkit, PackedCodeEndsOnExhaustedData) {
    // All-zero data would loop in the unary part forever; past the end bits read as 1.
    std::vector<std::uint8_t> zeros(4, 0);
    std::vector<std::int8_t> out(1000 + 64, 0);
    // Only that the call ends and reports success is checked; 4 bytes are asked to fill 1000
    // frames, with 64 elements of slack beyond them.
    EXPECT_TRUE(decodeSampleData(zeros.data(), out.data(), 4, 1000, DecodePacked));
    std::vector<std::int16_t> out16(1000 + 64, 0);
    EXPECT_TRUE(decodeSampleData(zeros.data(), out16.data(), 4, 1000, DecodePacked | Decode16Bit));
}

TEST(Toolkit, NoteToFrequency) {
    struct Case {
        int note;
        int fine;
        std::uint32_t hz;
    };
    // Note 0 is 8363 Hz and each 12 notes doubles or halves it, rounded down (4181.5 gives 4181,
    // 8363 / 16 gives 522); fine -128 lands exactly on note -1 and fine 127 just short of a
    // semitone up, so 128 fine steps span a semitone.
    for (auto c : {Case{0, 0, 8363}, Case{12, 0, 16726}, Case{-12, 0, 4181}, Case{0, 127, 8856},
                   Case{0, -128, 7892}, Case{-1, 0, 7892}, Case{-48, 0, 522}})
        EXPECT_EQ(noteToFrequency(c.note, static_cast<std::int8_t>(c.fine)), c.hz) << c.note << "/" << c.fine;
    // Out-of-range notes are clamped, not read outside the tables.
    EXPECT_EQ(noteToFrequency(-128, 0), noteToFrequency(-96, 0));
    // The top of the range must still give a nonzero frequency.
    EXPECT_GT(noteToFrequency(127, 127), 0u);
}

TEST(Toolkit, FrequencyToNote) {
    struct Case {
        std::uint32_t hz;
        int fine;
        int note;
    };
    // Each frequency maps to the nearest note with the rest as finetune: 8000 Hz lies nearer note
    // -1 (7892) than note 0, so it is note -1 raised by 30, and 22050 Hz rounds up to note 17
    // lowered by 28.
    for (auto c : {Case{8363, 0, 0}, Case{8400, 10, 0}, Case{8000, 30, -1}, Case{16726, 0, 12},
                   Case{22050, -28, 17}}) {
        auto r = frequencyToNote(c.hz);
        EXPECT_EQ(r.finetune, c.fine) << c.hz;
        EXPECT_EQ(r.relativeNote, c.note) << c.hz;
    }
}

TEST(Toolkit, CopyTrimmed) {
    // 33 bytes: a 32-byte field copied whole plus the terminator, as the all-'x' case shows.
    char out[33];
    char field[32];
    std::memset(field, ' ', 32);
    field[0] = 'A';
    field[1] = 'b';
    field[5] = 0x01;
    field[9] = static_cast<char>(0xE9);
    // With the last argument true, neither 0x01 nor 0xE9 survives and the trailing trim leaves
    // just "Ab".
    copyTrimmed(out, field, 32, true);
    EXPECT_STREQ(out, "Ab");
    std::memset(field, 'x', 32);
    copyTrimmed(out, field, 32, true);
    EXPECT_EQ(std::strlen(out), 32u);
    // Empty and all-blank fields trim to nothing without leaving the buffer.
    std::memset(field, 0, 32);
    copyTrimmed(out, field, 32, true);
    EXPECT_STREQ(out, "");
    std::memset(field, ' ', 32);
    copyTrimmed(out, field, 32, false);
    EXPECT_STREQ(out, "");
    // Control bytes are kept without replaceControls, but still trimmed at the end.
    const char raw[4] = {'a', 0x07, 'b', 0x7F};
    copyTrimmed(out, raw, 4, false);
    // The literal is split because "\x07b" would be read as one hex escape.
    EXPECT_STREQ(out, "a\x07"
                      "b\x7F");
}

TEST(Toolkit, VolumeScaleAndBlockSizes) {
    // 0..64 maps onto 0..255, with 64 giving 255 and 1 giving 4; anything above 64 is held at 255.
    EXPECT_EQ(scaleVolume64(64), 255);
    EXPECT_EQ(scaleVolume64(1), 4);
    EXPECT_EQ(scaleVolume64(0), 0);
    EXPECT_EQ(scaleVolume64(200), 255);
    // The block holds 8 frames beyond the length: 100 + 8 bytes for 8-bit, (100 + 8) * 2 for
    // 16-bit.
    EXPECT_EQ(sampleBlockBytes(100, false), 108u);
    EXPECT_EQ(sampleBlockBytes(100, true), 216u);
    // 0xFFFFFFF8 + 8 does not fit in 32 bits, so 0 comes back instead of a wrapped small size.
    EXPECT_EQ(sampleBlockBytes(0xFFFFFFF8u, true), 0u) << "sizes that cannot be held are refused";
}

TEST(Toolkit, AppendEnvelopeGrowsByEight) {
    EnvelopeTable table;
    Envelope env;
    env.pointCount = 3;
    // Capacity grows 8 entries at a time: the first append gives 8, the ninth gives 16.
    ASSERT_TRUE(appendEnvelope(table, env));
    EXPECT_EQ(table.capacity, 8u);
    EXPECT_EQ(table.count, 1u);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(appendEnvelope(table, env));
    EXPECT_EQ(table.capacity, 16u);
    EXPECT_EQ(table.count, 9u);
    // byReference counts from 1: 9 is the last of nine entries, while 0 and 10 give null.
    EXPECT_EQ(table.byReference(9)->pointCount, 3);
    EXPECT_EQ(table.byReference(0), nullptr);
    EXPECT_EQ(table.byReference(10), nullptr);
}

namespace {
// An 8-bit sample of `length` frames holding a ramp, with a forward loop.
SampleRecord& makeLoopedSample(Module& m, std::uint32_t length, std::uint32_t loopStart,
                               std::uint32_t loopLength) {
    m.sampleCount = 1;
    SampleRecord& s = m.samples[0];
    s.length = length;
    s.loopStart = loopStart;
    s.loopLength = loopLength;
    s.type = LOOP_FORWARD;
    // The block is length + 8 bytes, room for the guard frames written after the end.
    auto* data = static_cast<std::int8_t*>(m.allocateSampleData(0, sampleBlockBytes(length, false)));
    // i * 7 wraps in 8 bits, so neighbouring frames differ and a copied frame is easy to spot.
    for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<std::int8_t>(i * 7);
    return s;
}
} // namespace

TEST(Toolkit, FixLoopsGuardFramesAndDeClick) {
    struct Case {
        std::uint32_t length, loopLength;
        bool deClicked;
    };
    // Only the 2000-frame sample with a 33-frame loop is de-clicked; a 32-frame loop or a
    // 1024-frame sample leaves the frames before the loop start alone.
    for (auto c : {Case{2000, 32, false}, Case{2000, 33, true}, Case{1024, 33, false}}) {
        Module m;
        SampleRecord& s = makeLoopedSample(m, c.length, 100, c.loopLength);
        auto* d = static_cast<std::int8_t*>(s.data);
        // Frame 96, four before the loop start, shows whether a de-click rewrote the approach to
        // the loop.
        const std::int8_t before = d[96];
        m.fixLoops(true);
        const std::uint32_t le = 100 + c.loopLength;
        // The first frame after the loop end copies the loop start, so a read past the loop end
        // gives the loop start's value.
        EXPECT_EQ(d[le], d[100]);
        if (!c.deClicked) {
            // Without a de-click the second guard frame copies frame 101 as well; it is not
            // checked when de-clicking.
            EXPECT_EQ(d[le + 1], d[101]);
        }
        EXPECT_EQ(d[96] != before, c.deClicked) << c.length << "/" << c.loopLength;
    }
    // Without a loop the last frame repeats once.
    Module m;
    SampleRecord& s = makeLoopedSample(m, 50, 0, 0);
    s.type = LOOP_NONE;
    m.fixLoops(false);
    // Frame 50 lies in the 8 padding bytes and repeats frame 49.
    EXPECT_EQ(static_cast<std::int8_t*>(s.data)[50], static_cast<std::int8_t*>(s.data)[49]);
}

TEST(Toolkit, FixLoopsRejectsLoopsOutsideTheSample) {
    struct Case {
        std::uint32_t loopStart, loopLength, wantStart, wantLength;
        std::uint8_t wantKind;
    };
    // On a 50-frame sample: a loop from 10 running far past the end is cut to the 40 frames left;
    // a start of 60 lies outside; 0xFFFFFFF0 + 0x20 wraps 32 bits to 0x10 and is still refused; a
    // zero length is no loop. Refused loops become start 0, length 0, LOOP_NONE.
    for (auto c : {Case{10, 0xFFFFFFF0u, 10, 40, LOOP_FORWARD}, Case{60, 4, 0, 0, LOOP_NONE},
                   Case{0xFFFFFFF0u, 0x20, 0, 0, LOOP_NONE}, Case{10, 0, 0, 0, LOOP_NONE}}) {
        Module m;
        SampleRecord& s = makeLoopedSample(m, 50, c.loopStart, c.loopLength);
        m.fixLoops(true);
        EXPECT_EQ(s.loopStart, c.wantStart);
        EXPECT_EQ(s.loopLength, c.wantLength);
        EXPECT_EQ(s.loopKind(), c.wantKind);
    }
    // A sample of length 0 with data is skipped.
    Module m;
    makeLoopedSample(m, 0, 0, 0).type = LOOP_NONE;
    // Passes if fixLoops returns; the block holds only the 8 padding bytes.
    m.fixLoops(false);
}

// AMS loaders (Extreme Tracker and Velvet Studio): songs built in code for both variants, the effect table,
// the packed pattern and sample coding, envelopes, shadow samples and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/AmsLoaders.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Writes a name as both formats store it: one length byte, then the characters with no terminator.
void name(Bytes& b, const std::string& text) {
    b.u8(static_cast<unsigned>(text.size()));
    for (char c : text) b.u8(static_cast<unsigned char>(c));
}

// Packs sample bytes the way the trackers store them: the inverse of the delta, bit-plane and run-length
// stages. Returns the whole stored block: unpacked size, packed size, marker, packed bytes.
std::vector<std::uint8_t> packSample(const std::vector<std::uint8_t>& frames, std::uint8_t marker = 0xAA) {
    const std::size_t size = frames.size();
    std::vector<std::uint8_t> work(size);
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Delta stage: each byte holds the previous frame minus the current one, modulo 256, in
        // sign and magnitude form. Going from 0 to 3 gives 253, stored as 0x80 | 3 = 0x83.
        const auto e = static_cast<std::uint8_t>(previous - frames[i]);
        previous = frames[i];
        work[i] = e <= 0x80 ? e : static_cast<std::uint8_t>(0x80 | (256 - e));
    }
    // Bit-plane stage: output byte i gathers eight bits, one from each of eight consecutive work
    // bytes taken cyclically. Each time k wraps back to 0, the bit position read from the work
    // bytes shifts, and the mask is turned on by the number of wraps.
    std::vector<std::uint8_t> runs(size, 0);
    std::uint8_t mask = 0x80;
    std::size_t k = 0;
    for (std::size_t i = 0; i < size; ++i) {
        int wraps = 0;
        for (int t = 0; t < 8; ++t) {
            const int from = std::countr_zero(mask);
            const int to = (from + 8 - (wraps + 8 - t) % 8) % 8;
            if ((work[k] >> to) & 1) runs[i] |= mask;
            mask = std::rotr(mask, 1);
            if (++k == size) {
                k = 0;
                ++wraps;
            }
        }
        mask = std::rotr(mask, wraps);
    }
    // Run-length stage: 3 to 255 equal bytes become marker, count, value. A single byte equal to
    // the marker is written as marker, 0, and anything else is copied.
    std::vector<std::uint8_t> packed;
    for (std::size_t i = 0; i < size;) {
        std::size_t n = 1;
        while (i + n < size && runs[i + n] == runs[i] && n < 255) ++n;
        if (n >= 3) {
            packed.insert(packed.end(), {marker, static_cast<std::uint8_t>(n), runs[i]});
            i += n;
            continue;
        }
        if (runs[i] == marker)
            packed.insert(packed.end(), {marker, 0});
        else
            packed.push_back(runs[i]);
        ++i;
    }
    // This 9-byte header (unpacked size, packed size, marker) is why the tests start the packed
    // data at offset 9 and read the marker from byte 8.
    Bytes b;
    b.u32le(static_cast<std::uint32_t>(size)).u32le(static_cast<std::uint32_t>(packed.size())).u8(marker);
    b.data.insert(b.data.end(), packed.begin(), packed.end());
    return b.data;
}

// Bytes are i × step truncated to 8 bits, so ramp(40, 7) wraps from byte 37 on (37 × 7 = 259
// becomes 3).
std::vector<std::uint8_t> ramp(std::size_t n, int step = 3) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * step);
    return v;
}

// ---- Extreme Tracker songs ----

struct ExtremeSample {
    std::string name = "sample";
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    // In the tests the high nibble is panning and the low nibble finetune: 0x80 gives panning 134,
    // 0xF0 gives 255, and 0x01 gives finetune 16.
    std::uint8_t finetuneAndPanning = 0;
    std::uint16_t frequency = 8363;
    std::uint8_t volume = 127;
    // In the songs below, 0x01 marks packed data and 0x80 marks 16-bit frames.
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> stored; // the bytes in the file, packed block included
};

// Builds an Extreme Tracker file: the "Extreme" signature, version, channel-and-column byte,
// sample count, 16-bit pattern and order counts, a zero byte and a sized extra block. Then come
// the 17-byte sample headers; the title, sample, channel and pattern names; the comment; the
// 16-bit orders; each pattern after a 32-bit size; and finally the stored sample bytes.
struct ExtremeSong {
    std::uint16_t version = 0x0130;
    std::uint8_t channelsAndColumns = 0x23; // 4 channels, 1 effect column
    // Not "Extreme...": a MOD export whose title starts with the AMS signature is taken for an AMS file.
    std::string title = "Far out song";
    std::vector<std::uint8_t> extra;
    std::vector<ExtremeSample> samples;
    std::vector<std::uint8_t> comment; // coded
    // One order to pattern 0, and one pattern that is a single 0xFF byte, the row end the tests
    // use for empty rows.
    std::vector<std::uint16_t> orders{0};
    std::vector<std::vector<std::uint8_t>> patterns{{0xFF}};
    std::uint16_t patternCountField = 0xFFFF; // the stored count, when it should differ from the patterns

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.text("Extreme", 7).u16le(version).u8(channelsAndColumns).u8(static_cast<unsigned>(samples.size()));
        b.u16le(patternCountField != 0xFFFF ? patternCountField : static_cast<unsigned>(patterns.size()));
        b.u16le(static_cast<unsigned>(orders.size())).u8(0).u16le(static_cast<unsigned>(extra.size()));
        b.data.insert(b.data.end(), extra.begin(), extra.end());
        for (const ExtremeSample& s : samples) {
            b.u32le(s.length).u32le(s.loopStart).u32le(s.loopEnd).u8(s.finetuneAndPanning);
            b.u16le(s.frequency).u8(s.volume).u8(s.flags);
        }
        name(b, title);
        for (const ExtremeSample& s : samples) name(b, s.name);
        // One name for each channel: the low five bits plus one, which is 4 for both 0x23 and
        // 0x63. The top three bits give the effect columns, 1 for 0x23 and 3 for 0x63.
        for (int c = 0; c < (channelsAndColumns & 31) + 1; ++c) name(b, "ch" + std::to_string(c));
        for (std::size_t p = 0; p < patterns.size(); ++p) name(b, "pat" + std::to_string(p));
        b.u16le(static_cast<unsigned>(comment.size()));
        b.data.insert(b.data.end(), comment.begin(), comment.end());
        for (std::uint16_t o : orders) b.u16le(o);
        for (const auto& p : patterns) {
            b.u32le(static_cast<std::uint32_t>(p.size()));
            b.data.insert(b.data.end(), p.begin(), p.end());
        }
        // Sample data comes last, in sample order, packed blocks included; a header with nothing
        // in stored writes no bytes.
        for (const ExtremeSample& s : samples) b.data.insert(b.data.end(), s.stored.begin(), s.stored.end());
        return b.data;
    }
};

// A song that exercises most of the loader: an extra block, a plain looping sample, an empty
// header, a packed sample at twice the base rate, a 16-bit sample stored as byte pairs, a comment
// with a space run, and two patterns played 0, 1, 0.
ExtremeSong richExtreme() {
    ExtremeSong song;
    song.channelsAndColumns = 0x63; // 4 channels, 3 effect columns
    // Three bytes after the header, counted by the extra-size field.
    song.extra = {1, 2, 3};
    ExtremeSample plain{"Plain", 40, 8, 24, 0x80, 8363, 127, 0, ramp(40)};
    // Length 0: the loader keeps the instrument but gives it no sample.
    ExtremeSample empty{"Empty", 0, 0, 0, 0x00, 8363, 64, 0, {}};
    // 16726 is 2 × 8363, an octave up, so this sample loads with relative note 12.
    ExtremeSample packed{"Packed", 50, 0, 0, 0xF0, 16726, 64, 0x01, packSample(ramp(50, 5))};
    // Flag 0x80: six 16-bit frames stored little-endian as the pairs (i, 0x80 + i), so frame 5
    // reads 0x8505.
    ExtremeSample wide{"Wide", 6, 0, 0, 0x01, 8363, 32, 0x80, {}};
    for (int i = 0; i < 6; ++i) {
        wide.stored.push_back(static_cast<std::uint8_t>(i));
        wide.stored.push_back(static_cast<std::uint8_t>(0x80 + i));
    }
    song.samples = {plain, empty, packed, wide};
    // 0x83 expands to a run of three spaces, giving "Hi   x".
    song.comment = {'H', 'i', 0x83, 'x'};
    song.orders = {0, 1, 0};
    // Row 0: channel 1 note 0x8D with instrument 1, a volume entry and effect 10; row 1 empty; row 2 an
    // effect-only event on channel 3.
    song.patterns = {{0x81, 0x8D, 0x01, 0xC4, 0x0A, 0x10, 0xFF, 0xC3, 0x0C, 0x7F}, {0xFF}};
    return song;
}

std::vector<std::uint8_t> minimalExtreme() {
    return richExtreme().bytes();
}

// ---- Velvet Studio songs ----

struct VelvetEnvelopeData {
    std::uint8_t speed = 0;
    std::uint8_t sustain = 0;
    std::uint8_t loopStart = 0;
    std::uint8_t loopEnd = 0;
    // Three bytes per point. Positions add up from point to point: in Lead, {44, 1, 64} after {0,
    // 0, 127} loads at 44 + 1 × 256 = 300 with value 129.
    std::vector<std::array<std::uint8_t, 3>> points;
};

struct VelvetSample {
    std::string name = "sample";
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint8_t finetuneAndPanning = 0;
    std::uint16_t frequency = 8363;
    std::int8_t relativeNote = 0;
    std::uint8_t volume = 127;
    // In the tests, 0x08 gives a loop, 0x10 a ping-pong loop, 0x01 packed data, 0x04 16-bit frames
    // and 0x40 backward play.
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> stored;
};

struct VelvetInstrument {
    std::string name = "instrument";
    std::vector<VelvetSample> samples;
    std::vector<std::uint8_t> map; // 120 bytes; all zero when empty
    VelvetEnvelopeData envelopes[3];
    // When non-zero, the instrument's samples borrow their data from the instrument with this
    // number (1 is the first), taking the sample in the same place.
    std::uint8_t shadow = 0;
    // Lead's 0x2000 | 0x123 loads as vibrato shift 2 and a fadeout of 2 × 0x123 = 582.
    std::uint16_t fadeoutWord = 0;
    std::uint16_t envelopeFlags = 0;
    int countOverride = -1; // the stored sample count when it should differ
};

struct VelvetPattern {
    std::uint8_t rowsMinusOne = 63;
    std::uint8_t channelsAndColumns = 0x23;
    std::string name = "pattern";
    std::vector<std::uint8_t> data{0xFF};
    // When non-negative, this replaces the pattern's stored size, for example with a size too
    // small for the pattern's own header.
    std::int64_t sizeOverride = -1;
};

// Builds a Velvet Studio file: "AMShdr" and 0x1A, the title, version, instrument count byte,
// 16-bit pattern and order counts, then tempo, speed and flags in a layout set by the version.
// After that come each instrument with its sample headers, the composer and 32 channel names, the
// comment block, the orders, the patterns, and the sample data of every instrument in order.
struct VelvetSong {
    std::string title = "Velvet";
    std::uint16_t version = 0x0202;
    std::uint16_t tempo = 0x8C00; // BPM 140 in the high byte
    std::uint8_t speed = 5;
    std::uint16_t flags = 0x40;
    std::vector<VelvetInstrument> instruments;
    std::vector<std::uint8_t> comment; // the whole block after its size field; empty = size 0
    std::vector<std::uint16_t> orders{0};
    std::vector<VelvetPattern> patterns{VelvetPattern{}};
    std::uint16_t orderCountField = 0xFFFF;
    // Declared mutable so the const bytes() can record where it put each count and size field. The
    // values are only valid after a call.
    mutable std::vector<std::size_t> countFields; // offsets of count and size fields, filled by bytes()

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        countFields.clear();
        Bytes b;
        b.text("AMShdr", 6).u8(0x1A);
        name(b, title);
        b.u16le(version);
        countFields.push_back(b.size());
        b.u8(static_cast<unsigned>(instruments.size()));
        countFields.push_back(b.size());
        b.u16le(static_cast<unsigned>(patterns.size()));
        countFields.push_back(b.size());
        b.u16le(orderCountField != 0xFFFF ? orderCountField : static_cast<unsigned>(orders.size()));
        // Version 0x0202 stores a 16-bit tempo with the BPM in its high byte, three filler bytes
        // and 16-bit flags; any other version stores one byte each.
        if (version == 0x0202)
            b.u16le(tempo).u8(speed).fill(3).u16le(flags);
        else
            b.u8(tempo).u8(speed).u8(flags);
        for (const VelvetInstrument& in : instruments) {
            name(b, in.name);
            countFields.push_back(b.size());
            b.u8(in.countOverride >= 0 ? static_cast<unsigned>(in.countOverride)
                                       : static_cast<unsigned>(in.samples.size()));
            // An instrument with no samples, and no positive count override, is only a name and a
            // zero count; the map, envelopes and sample headers are left out.
            if (in.samples.empty() && in.countOverride <= 0) continue;
            for (int n = 0; n < 120; ++n) b.u8(n < static_cast<int>(in.map.size()) ? in.map[n] : 0);
            for (const VelvetEnvelopeData& e : in.envelopes) {
                b.u8(e.speed).u8(e.sustain).u8(e.loopStart).u8(e.loopEnd);
                countFields.push_back(b.size());
                b.u8(static_cast<unsigned>(e.points.size()));
                for (const auto& p : e.points) b.u8(p[0]).u8(p[1]).u8(p[2]);
            }
            b.u8(in.shadow).u16le(in.fadeoutWord).u16le(in.envelopeFlags);
            // Sample headers follow the instrument's envelope data. The count byte above can
            // disagree with them through countOverride.
            for (const VelvetSample& s : in.samples) {
                name(b, s.name);
                countFields.push_back(b.size());
                // Length, loop start and loop end, then a 16-bit zero that the builder always
                // writes.
                b.u32le(s.length).u32le(s.loopStart).u32le(s.loopEnd).u16le(0).u8(s.finetuneAndPanning);
                b.u16le(s.frequency).u8(static_cast<std::uint8_t>(s.relativeNote)).u8(s.volume).u8(s.flags);
            }
        }
        name(b, "composer");
        for (int c = 0; c < 32; ++c) name(b, "c" + std::to_string(c));
        countFields.push_back(b.size());
        // The stored block size is the bytes given plus four, and an empty comment stores 0, so a
        // three-byte block claims 7.
        b.u32le(comment.empty() ? 0 : static_cast<std::uint32_t>(comment.size() + 4));
        b.data.insert(b.data.end(), comment.begin(), comment.end());
        for (std::uint16_t o : orders) b.u16le(o);
        for (const VelvetPattern& p : patterns) {
            countFields.push_back(b.size());
            // The size covers the rows byte, the channel byte, the name's length byte, the name
            // and the data: 1 + 7 + 3 = 11 for the default pattern.
            const std::size_t size = p.data.size() + p.name.size() + 3;
            b.u32le(p.sizeOverride >= 0 ? static_cast<std::uint32_t>(p.sizeOverride)
                                        : static_cast<std::uint32_t>(size));
            b.u8(p.rowsMinusOne).u8(p.channelsAndColumns);
            name(b, p.name);
            b.data.insert(b.data.end(), p.data.begin(), p.data.end());
        }
        // Sample bytes follow all the patterns, instrument by instrument. Echo's shadow sample
        // stores none.
        for (const VelvetInstrument& in : instruments)
            for (const VelvetSample& s : in.samples)
                b.data.insert(b.data.end(), s.stored.begin(), s.stored.end());
        return b.data;
    }
};

// A comment block: text length, 3 unused bytes, then the coded text.
std::vector<std::uint8_t> velvetComment(std::uint32_t length, const std::vector<std::uint8_t>& coded) {
    Bytes b;
    b.u32le(length).fill(3);
    b.data.insert(b.data.end(), coded.begin(), coded.end());
    return b.data;
}

// Three instruments. Lead has a forward-looping sample, a packed ping-pong sample, a 16-bit
// backward one, and volume and vibrato envelopes. Echo's one sample borrows Lead's first, and the
// third instrument is empty. There are two patterns, the second of 8 rows and 6 channels.
VelvetSong richVelvet() {
    VelvetSong song;
    VelvetInstrument lead;
    lead.name = "Lead";
    // Finetune-and-panning 0x18: panning nibble 1 loads as 0, and finetune nibble 8 with relative
    // note 12 sits just below note 13.
    VelvetSample a{"Loop", 32, 4, 20, 0x18, 8363, 12, 127, 0x08, ramp(32)};
    VelvetSample b{"PingPongPacked",       40, 0, 30, 0x00, 8363, 0, 64, 0x01 | 0x08 | 0x10,
                   packSample(ramp(40, 7))};
    VelvetSample c{"Backward16", 8, 2, 6, 0x00, 8363, 0, 100, 0x04 | 0x10 | 0x40, {}};
    // 8 frames of 16 bits take 16 bytes; frame 7 is bytes 126 and 135, read as 0x877E.
    for (int i = 0; i < 16; ++i) c.stored.push_back(static_cast<std::uint8_t>(i * 9));
    lead.samples = {a, b, c};
    lead.map.assign(120, 0);
    lead.map[48] = 1;
    lead.map[60] = 2;
    lead.map[61] = 7; // past the instrument's samples
    // Speed 3, sustain at point 1 and a loop from 0 to 1. It loads with sustain only, and its
    // second point lands at 300.
    lead.envelopes[0] = {3, 1, 0, 1, {{0, 0, 127}, {44, 1, 64}}};
    lead.envelopes[2] = {0, 0, 0, 0, {{0, 0, 128}, {10, 0, 200}}};
    lead.fadeoutWord = 0x2000 | 0x123;                               // vibrato shift 2, fadeout 0x123
    lead.envelopeFlags = 0x0004 | 0x0002 | 0x0100 | 0x0040 | 0x0020; // panning enabled but absent
    VelvetInstrument echo;
    echo.name = "Echo";
    echo.shadow = 1;
    echo.samples = {VelvetSample{"Shadow", 32, 0, 0, 0x00, 8363, 0, 127, 0x00, {}}};
    // The third instrument has no samples, so the builder writes only its name and count.
    song.instruments = {lead, echo, VelvetInstrument{"Empty", {}, {}, {}, 0, 0, 0, -1}};
    // The text length is 12, but the coded bytes decode to only 10 characters, "Abzzzzcdef": 255
    // starts a run of the next character, repeated 4 times here.
    song.comment = velvetComment(12, {'A', 'b', 255, 'z', 4, 'c', 'd', 'e', 'f'});
    song.orders = {0, 1};
    VelvetPattern second;
    second.rowsMinusOne = 7;
    second.channelsAndColumns = 0x45; // 6 channels, 2 columns
    // Loads as note 12 with instrument 2 on channel 5, with SetVolume 17 and effect 10 in row 0,
    // and a key-off on channel 0 in row 1.
    second.data = {0x85, 0x8D, 0x02, 0xC4, 0x0A, 0x10, 0x80, 0x01, 0x01};
    song.patterns = {VelvetPattern{}, second};
    return song;
}

std::vector<std::uint8_t> minimalVelvet() {
    return richVelvet().bytes();
}

// Builds the rich Velvet song only to collect the offsets that bytes() records, for the registry
// row.
std::vector<std::size_t> velvetCountFields() {
    const VelvetSong song = richVelvet();
    (void)song.bytes();
    return song.countFields;
}

const std::uint8_t* cellAt(const Module& m, int pattern, int row, int channel) {
    return m.patterns[pattern].cellAt(row, channel);
}

// ---- Extreme Tracker ----

TEST(AmsExtreme, HeaderSamplesAndNamesLandInTheSong) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalExtreme(), m), kOk);
    EXPECT_EQ(m.type, TypeAMS);
    EXPECT_STREQ(m.trackerName, "Extreme Tracker");
    EXPECT_EQ(std::string(m.songTitle, 12), "Far out song");
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.instrumentCount, 4);
    EXPECT_EQ(m.sampleCount, 3); // the empty header takes no sample
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.patterns[0].rows, 64);
    EXPECT_EQ(m.patterns[0].effectSlots, 3);
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[1], 192);

    EXPECT_STREQ(m.instruments[2].name, "Packed");
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.instruments[2].sampleCount, 1);
    // Sample maps hold module sample indices counted from 0: the packed sample is sample 1 and the
    // wide one sample 2.
    EXPECT_EQ(m.instruments[2].sampleMap[0], 1);
    EXPECT_EQ(m.instruments[3].sampleMap[119], 2);
    EXPECT_STREQ(m.samples[1].name, "Packed");

    const SampleRecord& plain = m.samples[0];
    EXPECT_EQ(plain.length, 40u);
    EXPECT_EQ(plain.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(plain.loopStart, 8u);
    EXPECT_EQ(plain.loopLength, 16u);
    EXPECT_EQ(plain.volume, 255);
    EXPECT_EQ(plain.flags, SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING);
    EXPECT_EQ(plain.panning, 134); // nibble 8
    EXPECT_EQ(plain.relativeNote, 0);
    EXPECT_EQ(plain.finetune, 0);
    // ramp(40) ends with 39 × 3 = 117.
    EXPECT_EQ(static_cast<const std::int8_t*>(plain.data)[39], static_cast<std::int8_t>(39 * 3));

    const SampleRecord& packed = m.samples[1];
    EXPECT_EQ(packed.length, 50u);
    EXPECT_EQ(packed.loopKind(), LOOP_NONE);
    EXPECT_EQ(packed.volume, 129);  // 64 of 127
    EXPECT_EQ(packed.panning, 255); // nibble 15 is the rightmost position
    EXPECT_EQ(packed.relativeNote, 12);
    ASSERT_NE(packed.data, nullptr);
    const std::vector<std::uint8_t> expected = ramp(50, 5);
    EXPECT_EQ(0, std::memcmp(packed.data, expected.data(), expected.size()));

    const SampleRecord& wide = m.samples[2];
    EXPECT_TRUE(wide.is16Bit());
    EXPECT_EQ(wide.length, 6u);
    // Finetune nibble 1 gives 16.
    EXPECT_EQ(wide.finetune, 16);
    EXPECT_EQ(static_cast<const std::int16_t*>(wide.data)[5], static_cast<std::int16_t>(0x8505));
    EXPECT_EQ(checkModule(m), "");
}

// Seventy letters, then a run of ten spaces. The first line ends right after the letters, and only
// four spaces begin the next line, before the b.
TEST(AmsExtreme, CommentExpandsSpacesAndIsCutIntoLines) {
    ExtremeSong song = richExtreme();
    song.comment.clear();
    for (int i = 0; i < 70; ++i) song.comment.push_back('a');
    song.comment.push_back(0x80 | 10); // ten spaces straddle the line end
    song.comment.push_back('b');
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    ASSERT_NE(m.messageText(), nullptr);
    EXPECT_EQ(std::string(m.messageText()), std::string(70, 'a') + "\r" + std::string(4, ' ') + "b");

    Module short_;
    ASSERT_EQ(test::loadBytes(minimalExtreme(), short_), kOk);
    EXPECT_STREQ(short_.messageText(), "Hi   x");
}

// Extreme Tracker 0x0130 is accepted; version 0x0131 and a stored pattern count of 257 are
// refused.
TEST(AmsExtreme, RefusesOtherVersionsAndTooManyPatterns) {
    ExtremeSong song = richExtreme();
    song.version = 0x0131;
    Module m;
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat);
    song = richExtreme();
    song.patternCountField = 257;
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat);
}

TEST(AmsExtreme, LoopsOutsideTheSampleAreCutOrDropped) {
    ExtremeSong song = richExtreme();
    song.samples[0].loopStart = 30;
    // Loop end 900 is cut to the sample's end, 40, leaving 40 − 30 = 10.
    song.samples[0].loopEnd = 900; // past the end
    song.samples[3].loopStart = 5;
    song.samples[3].loopEnd = 2; // ends before it starts
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.samples[0].loopKind(), LOOP_FORWARD);
    EXPECT_EQ(m.samples[0].loopStart, 30u);
    EXPECT_EQ(m.samples[0].loopLength, 10u);
    EXPECT_EQ(m.samples[2].loopKind(), LOOP_NONE);
    EXPECT_EQ(m.samples[2].loopLength, 0u);
    EXPECT_EQ(checkModule(m), "");
}

// The rest of a long name is skipped rather than read as the next name, so the following sample
// name and the orders still load correctly.
TEST(AmsExtreme, LongNamesKeep32CharactersAndTheRestIsSkipped) {
    ExtremeSong song = richExtreme();
    song.title = std::string(40, 'T');
    song.samples[0].name = std::string(32, 'n') + "tail";
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(std::string(m.songTitle, 32), std::string(32, 'T'));
    EXPECT_EQ(std::string(m.instruments[0].name, 32), std::string(32, 'n'));
    EXPECT_STREQ(m.instruments[1].name, "Empty");
    EXPECT_EQ(m.orderCount, 3);
}

TEST(AmsExtreme, OrderListKeeps255EntriesAndTheLowBytes) {
    ExtremeSong song = richExtreme();
    // 300 orders of 0x0101: only 255 are kept, each taken from the low byte.
    song.orders.assign(300, 0x0101); // pattern 1 in the low byte
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.orderCount, 255);
    EXPECT_EQ(m.orders[254], 1);
    // The patterns after the whole stored list still load.
    EXPECT_EQ(cellAt(m, 0, 0, 1)[kCellNote], 25);
}

// ---- Pattern data (both variants) ----

TEST(AmsPatterns, EventsFillCellsWithEachVariantsNotes) {
    Module extreme;
    ASSERT_EQ(test::loadBytes(minimalExtreme(), extreme), kOk);
    const std::uint8_t* cell = cellAt(extreme, 0, 0, 1);
    // The same note byte 0x8D loads as 25 here and as 12 in Velvet Studio, because the two
    // variants number their notes differently.
    EXPECT_EQ(cell[kCellNote], 25);
    EXPECT_EQ(cell[kCellInstrument], 1);
    EXPECT_EQ((CellEffect{cell[2], cell[3]}), (CellEffect{SetVolume, 17}));
    EXPECT_EQ((CellEffect{cell[4], cell[5]}), (CellEffect{0x0A, 0x10}));
    cell = cellAt(extreme, 0, 2, 3); // effect-only event after an empty row
    EXPECT_EQ((CellEffect{cell[2], cell[3]}), (CellEffect{SetVolume, 255}));
    EXPECT_EQ(cell[kCellNote], 0);
    EXPECT_EQ(cellAt(extreme, 0, 1, 1)[kCellNote], 0);

    Module velvet;
    ASSERT_EQ(test::loadBytes(minimalVelvet(), velvet), kOk);
    const PatternRecord& p = velvet.patterns[1];
    EXPECT_EQ(p.rows, 8);
    EXPECT_EQ(p.channels, 6);
    EXPECT_EQ(p.effectSlots, 2);
    EXPECT_EQ(velvet.channelCount, 6);
    cell = cellAt(velvet, 1, 0, 5);
    EXPECT_EQ(cell[kCellNote], 12);
    EXPECT_EQ(cell[kCellInstrument], 2);
    EXPECT_EQ((CellEffect{cell[2], cell[3]}), (CellEffect{SetVolume, 17}));
    EXPECT_EQ((CellEffect{cell[4], cell[5]}), (CellEffect{0x0A, 0x10}));
    // Row 1 of the Velvet pattern holds a key-off on channel 0.
    EXPECT_EQ(cellAt(velvet, 1, 1, 0)[kCellNote], NoteKeyOff);
}

TEST(AmsPatterns, VolumeEntriesUseTheDoubledScale) {
    ExtremeSong song = richExtreme();
    // Channel 0, effects only: volume 63 with another entry following, then volume 16.
    song.patterns[0] = {0xC0, 0xFF, 0x50};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    const std::uint8_t* cell = cellAt(m, 0, 0, 0);
    EXPECT_EQ((CellEffect{cell[2], cell[3]}), (CellEffect{SetVolume, 253}));
    EXPECT_EQ((CellEffect{cell[4], cell[5]}), (CellEffect{SetVolume, 65}));
}

// The pattern claims 2 rows, 2 channels and 1 column. An event on channel 9, two extra effects,
// 300 row ends and an event past the last row must all be passed over without writing outside the
// pattern.
TEST(AmsPatterns, ExtraRowsChannelsAndColumnsAreDroppedSafely) {
    VelvetSong song = richVelvet();
    VelvetPattern& p = song.patterns[1];
    p.rowsMinusOne = 1;          // two rows
    p.channelsAndColumns = 0x21; // two channels, one column
    // Channel 9 (not in the pattern), three effects on channel 0 (one column), then many row ends.
    p.data = {0x09, 0x10, 0x01, 0xC0, 0x83, 0x10, 0x84, 0x20, 0x05, 0x01};
    for (int i = 0; i < 300; ++i) p.data.push_back(0xFF);
    p.data.push_back(0x80 | 0x40 | 0x1F); // an event past the last row
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    const std::uint8_t* cell = cellAt(m, 1, 0, 0);
    // Only the first of the three effects fits the single column.
    EXPECT_EQ((CellEffect{cell[2], cell[3]}), (CellEffect{3, 0x10}));
    EXPECT_EQ(checkModule(m), "");
}

TEST(AmsPatterns, NotesPastTheScaleAreDropped) {
    ExtremeSong song = richExtreme();
    // Rows 0 to 2 on channels 0 to 2 hold the Extreme notes 108, 109 and 127.
    song.patterns[0] = {0x80, 108, 1, 0x81, 109, 1, 0x82, 127, 1};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    // 108 is the highest Extreme note and loads as 120, while 109 and above are dropped. In
    // Velvet, 121 loads as 120 and 122 is dropped.
    EXPECT_EQ(cellAt(m, 0, 0, 0)[kCellNote], 120);
    EXPECT_EQ(cellAt(m, 0, 1, 1)[kCellNote], 0);
    EXPECT_EQ(cellAt(m, 0, 2, 2)[kCellNote], 0);

    VelvetSong velvet = richVelvet();
    velvet.patterns[1].data = {0x80, 121, 1, 0x80, 122, 1};
    ASSERT_EQ(test::loadBytes(velvet.bytes(), m), kOk);
    EXPECT_EQ(cellAt(m, 1, 0, 0)[kCellNote], 120);
    EXPECT_EQ(cellAt(m, 1, 1, 0)[kCellNote], 0);
}

// Each row is an effect number and operand, then the cell effect translateAmsEffect should give.
// An empty CellEffect means the effect is dropped, as for 16 with operand 3 and for numbers 20,
// 27, 45 and 63.
TEST(AmsEffects, TranslationTable) {
    struct Row {
        std::uint8_t number, operand;
        CellEffect expected;
    };
    // Volume-like operands are rescaled (127 gives 255, 1 gives 3, 64 gives 129). Effect 26
    // becomes a slide down or up with the nibble doubled (5 gives 10, 0x30 gives 6), and 24 swaps
    // its nibbles.
    const Row rows[] = {
        {0, 0x12, {0x00, 0x12}},
        {4, 0x37, {0x04, 0x37}},
        {15, 0x06, {0x0F, 0x06}},
        {8, 0x0F, {SetPanning, 255}},
        {8, 0x10, {SetPanning, 0x10}},
        {12, 127, {SetVolume, 255}},
        {12, 200, {SetVolume, 255}},
        {12, 1, {SetVolume, 3}},
        {14, 0x80, {SetPlayMode, 3}},
        {14, 0x81, {0x38, 1}},
        {14, 0xD3, {NoteDelay, 3}},
        {16, 2, {SetPlayMode, 2}},
        {16, 3, {}},
        {17, 5, {ExtraFinePortaUp, 5}},
        {18, 5, {ExtraFinePortaDown, 5}},
        {19, 0x23, {MultiRetrig, 0x23}},
        {24, 0x12, {0x18, 0x21}},
        {26, 0x05, {VolSlideDownCombo, 10}},
        {26, 0x30, {VolSlideUpCombo, 6}},
        {26, 0x00, {0x1A, 0}},
        {28, 64, {SetChannelVolume, 129}},
        {30, 0x13, {FinePortaUp, 3}},
        {30, 0x24, {FinePortaDown, 4}},
        {30, 0xA3, {FineVolSlideUpUnscaled, 6}},
        {30, 0xB4, {FineVolSlideDownUnscaled, 8}},
        {30, 0x55, {0x1E, 0x55}},
        {32, 3, {KeyOffAtTick, 3}},
        {33, 9, {PortaUp, 9}},
        {34, 9, {PortaDown, 9}},
        {42, 0x03, {PanGlobalSlide, 0xB6}},
        {42, 0x0F, {PanGlobalSlide, 0xBF}},
        {42, 0x30, {PanGlobalSlide, 0xA6}},
        {42, 0x90, {PanGlobalSlide, 0xAF}},
        {42, 0x00, {PanGlobalSlide, 0}},
        {44, 127, {SetGlobalVolume, 255}},
        {20, 0x11, {}},
        {27, 0x11, {}},
        {45, 0x11, {}},
        {63, 0x11, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(translateAmsEffect(r.number, r.operand), r.expected)
            << "effect " << int(r.number) << " operand " << int(r.operand);
}

// ---- Packed samples ----

TEST(AmsPackedSamples, UnpackerStagesAndBounds) {
    // Run-length output 0x40 0x00 becomes 0x00 0x80 in the bit planes, then 0 and 128.
    EXPECT_EQ(unpackAmsSample(std::vector<std::uint8_t>{0x40, 0x00}, 0xAA, 2),
              (std::vector<std::uint8_t>{0, 128}));
    // Escaped marker, then a run longer than the output: both stop at the size.
    const std::vector<std::uint8_t> runs{0xAA, 0, 0xAA, 200, 0x00};
    EXPECT_EQ(unpackAmsSample(runs, 0xAA, 5).size(), 5u);
    // A marker at the end of the data ends the run-length stage.
    EXPECT_EQ(unpackAmsSample(std::vector<std::uint8_t>{0xAA}, 0xAA, 4), std::vector<std::uint8_t>(4, 0));
    // What the trackers pack comes back unchanged, for sizes that wrap the bit planes in different ways.
    for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 64u, 301u}) {
        std::vector<std::uint8_t> wave(n);
        for (std::size_t i = 0; i < n; ++i) wave[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 2));
        const std::vector<std::uint8_t> block = packSample(wave);
        // Skips the 9-byte header; byte 8 is the marker.
        const std::span<const std::uint8_t> packed(block.data() + 9, block.size() - 9);
        EXPECT_EQ(unpackAmsSample(packed, block[8], n), wave) << n << " bytes";
    }
}

TEST(AmsPackedSamples, ClaimedSizesBeyondTheDataAreCut) {
    ExtremeSong song = richExtreme();
    ExtremeSample& s = song.samples[2];
    // Claims 4 GiB of output from a few bytes, and a packed size past the end of the file.
    s.stored = packSample(ramp(10));
    // Sets the unpacked size to 0xFFFFFFFF and the low byte of the packed size to 0xFF, which
    // reaches past the end of the file.
    s.stored[0] = s.stored[1] = s.stored[2] = s.stored[3] = 0xFF;
    s.stored[4] = 0xFF;
    s.length = 0xFFFFFFF0;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_LT(m.samples[1].dataBytes, 4096u); // what the few bytes left can encode
    EXPECT_EQ(checkModule(m), "");

    // A header length beyond the unpacked size is cut to it.
    song = richExtreme();
    song.samples[2].length = 500;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    // A length of 500 in the sample header is cut to the 50 frames the block unpacks to.
    EXPECT_EQ(m.samples[1].length, 50u);
}

TEST(AmsPackedSamples, UnpackedDataAreBoundByTheFileSize) {
    // Runs of 255 bytes in 3 bytes each: a few kilobytes claim 85 times their size.
    ExtremeSong song = richExtreme();
    ExtremeSample& s = song.samples[2];
    std::vector<std::uint8_t> runs;
    for (int i = 0; i < 3000; ++i) runs.insert(runs.end(), {0xAA, 255, 0x11});
    // 3000 × 255 = 765000 frames claimed from 9000 packed bytes.
    const std::uint32_t claimed = 3000 * 255;
    Bytes block;
    block.u32le(claimed).u32le(static_cast<std::uint32_t>(runs.size())).u8(0xAA);
    block.data.insert(block.data.end(), runs.begin(), runs.end());
    s.stored = block.data;
    s.length = claimed;
    const std::vector<std::uint8_t> file = song.bytes();
    Module m;
    ASSERT_EQ(test::loadBytes(file, m), kOk);
    const SampleRecord& sample = m.samples[1];
    EXPECT_LT(sample.length, claimed);
    // The kept length must lie between 15 and 16 times the file size, well below the claim.
    EXPECT_LE(sample.length, 16 * file.size());
    EXPECT_GE(sample.length, 15 * file.size());
    // What is kept is what the whole unpacking gives for those frames.
    const std::vector<std::uint8_t> whole =
        unpackAmsSample(std::span<const std::uint8_t>(s.stored).subspan(9), 0xAA, sample.length);
    ASSERT_NE(sample.data, nullptr);
    // The first 4096 frames must match the full unpacking of the same length.
    EXPECT_EQ(std::memcmp(sample.data, whole.data(), 4096), 0);
    EXPECT_EQ(checkModule(m), "");
}

TEST(AmsPackedSamples, KeepingAPrefixGivesTheSameBytesAsTheWholeUnpacking) {
    std::vector<std::uint8_t> wave(301);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<std::uint8_t>((i * 53) ^ (i >> 3));
    const std::vector<std::uint8_t> block = packSample(wave);
    const std::span<const std::uint8_t> packed(block.data() + 9, block.size() - 9);
    // Sizes of 0 and 1, sizes near the 8-bit plane width, half the frames and all but the last of
    // the 301.
    for (std::size_t kept : {0u, 1u, 7u, 8u, 9u, 150u, 300u}) {
        // One 0xEE guard byte after the kept frames catches any write past the limit.
        std::vector<std::uint8_t> out(kept + 1, 0xEE);
        unpackAmsSampleInto(packed, block[8], wave.size(), out.data(), kept);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), wave.begin()))
            << kept;
        EXPECT_EQ(out[kept], 0xEE) << kept; // nothing past what is kept is written
    }
}

TEST(AmsPackedSamples, SixteenBitFramesComeFromByteMiniPairs) {
    VelvetSong song = richVelvet();
    VelvetSample& s = song.instruments[0].samples[1];
    s.flags = 0x01 | 0x04; // packed 16-bit, no loop
    s.length = 20;
    // 40 bytes make 20 frames; frame f is the bytes f and 0xF0 − f, so frame 19 reads 0xDD13.
    std::vector<std::uint8_t> bytes(40);
    for (int f = 0; f < 20; ++f) {
        bytes[2 * f] = static_cast<std::uint8_t>(f);
        bytes[2 * f + 1] = static_cast<std::uint8_t>(0xF0 - f);
    }
    s.stored = packSample(bytes);
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    const SampleRecord& sample = m.samples[1];
    EXPECT_TRUE(sample.is16Bit());
    EXPECT_EQ(sample.length, 20u);
    EXPECT_EQ(static_cast<const std::int16_t*>(sample.data)[19], static_cast<std::int16_t>(0xDD13));
}

// ---- Velvet Studio ----

TEST(AmsVelvet, HeaderInstrumentsAndSamplesLandInTheSong) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalVelvet(), m), kOk);
    EXPECT_STREQ(m.trackerName, "Velvet Studio");
    EXPECT_EQ(std::string(m.songTitle, 6), "Velvet");
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.flags, LinearFrequencies);
    EXPECT_EQ(m.songFlags, EnvelopeSpeeds);
    EXPECT_EQ(m.instrumentCount, 3);
    // Four samples: Lead's three and Echo's one, with none from the empty instrument.
    EXPECT_EQ(m.sampleCount, 4);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.orderCount, 2);
    EXPECT_EQ(m.instruments[2].sampleCount, 0);

    const InstrumentRecord& lead = m.instruments[0];
    EXPECT_STREQ(lead.name, "Lead");
    EXPECT_EQ(lead.sampleCount, 3);
    EXPECT_EQ(lead.sampleMap[0], 0);
    EXPECT_EQ(lead.sampleMap[48], 1);
    EXPECT_EQ(lead.sampleMap[60], 2);
    EXPECT_EQ(lead.sampleMap[61], -1); // map byte past the instrument's samples
    // The vibrato shift 2 from Lead's fadeout word lands in loaderScratch[2].
    EXPECT_EQ(lead.loaderScratch[2], 2);
    // Echo's shadow number is kept in reserved.
    EXPECT_EQ(m.instruments[1].reserved, 1);
    EXPECT_EQ(m.instruments[1].sampleMap[0], 3);

    const SampleRecord& loop = m.samples[0];
    EXPECT_STREQ(loop.name, "Loop");
    EXPECT_EQ(loop.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(loop.loopStart, 4u);
    EXPECT_EQ(loop.loopLength, 16u);
    EXPECT_EQ(loop.panning, 0); // nibble 1
    // The stored fadeout 0x123 is doubled.
    EXPECT_EQ(loop.fadeout, 2 * 0x123);
    EXPECT_EQ(loop.flags, SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_PINGPONG);
    EXPECT_EQ(m.samples[1].flags, SAMPLE_HAS_VOLUME | 0x80);
    const std::vector<std::uint8_t> wave = ramp(40, 7);
    EXPECT_EQ(0, std::memcmp(m.samples[1].data, wave.data(), wave.size()));
    const SampleRecord& back = m.samples[2];
    EXPECT_EQ(back.loopKind(), LOOP_PINGPONG);
    EXPECT_EQ(back.type & (SAMPLE_16BIT | SAMPLE_BACKWARD), SAMPLE_16BIT | SAMPLE_BACKWARD);
    EXPECT_EQ(static_cast<const std::int16_t*>(back.data)[7], static_cast<std::int16_t>(0x877E));
    EXPECT_EQ(checkModule(m), "");
}

TEST(AmsVelvet, FinetuneAndRelativeNoteFollowTheSampleRate) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalVelvet(), m), kOk);
    // Relative note 12 and finetune nibble 8 (127/128 of a semitone) give just below note 13.
    EXPECT_EQ(noteToFrequency(m.samples[0].relativeNote, m.samples[0].finetune), noteToFrequency(12, 127));
}

TEST(AmsVelvet, EnvelopesTakePositionsValuesSpeedAndFlags) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalVelvet(), m), kOk);
    ASSERT_EQ(m.volumeEnvelopes.count, 1u);
    EXPECT_EQ(m.panningEnvelopes.count, 0u);
    ASSERT_EQ(m.vibratoEnvelopes.count, 1u);
    EXPECT_EQ(m.volumeEnvelopeCount, 1);
    EXPECT_EQ(m.vibratoEnvelopeCount, 1);
    const Envelope& volume = m.volumeEnvelopes.items[0];
    EXPECT_EQ(volume.pointCount, 2);
    EXPECT_EQ(volume.points[0].position, 0);
    // The second point's bytes 44 and 1 give position 300.
    EXPECT_EQ(volume.points[1].position, 300);
    EXPECT_EQ(volume.points[0].value, 255);
    // Values 127 and 64 load as 255 and 129.
    EXPECT_EQ(volume.points[1].value, 129);
    EXPECT_EQ(volume.speed, 3);
    EXPECT_EQ(volume.sustainPoint, 1);
    EXPECT_EQ(volume.flags, ENV_ENABLED | ENV_SUSTAIN);
    const Envelope& vibrato = m.vibratoEnvelopes.items[0];
    // The vibrato envelope keeps its loop and carries the shift 2 from bit 6 up.
    EXPECT_EQ(vibrato.flags, ENV_ENABLED | ENV_LOOP | (2 << 6));
    EXPECT_EQ(vibrato.points[1].value, 200);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(m.samples[s].volumeEnvelope, 1);
        EXPECT_EQ(m.samples[s].vibratoEnvelope, 1);
        EXPECT_EQ(m.samples[s].panningEnvelope, 0); // enabled, but the instrument has none
    }
    // The second instrument has no envelopes: its flags touch nothing of the first one's.
    EXPECT_EQ(m.samples[3].volumeEnvelope, 0);
}

TEST(AmsVelvet, EnvelopeFlagsNeverReachAnotherInstrumentsEnvelope) {
    VelvetSong song = richVelvet();
    // Flags set on Echo, which has no envelopes, must neither change Lead's envelope nor point
    // Echo's sample at one.
    song.instruments[1].envelopeFlags = 0x0004 | 0x0001 | 0x0200 | 0x0100;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.volumeEnvelopes.items[0].flags, ENV_ENABLED | ENV_SUSTAIN);
    EXPECT_EQ(m.samples[3].volumeEnvelope, 0);
    EXPECT_EQ(m.samples[3].vibratoEnvelope, 0);

    // Sustain and loop points the envelope lacks are not kept.
    song = richVelvet();
    // Sustain 2 and loop end 9 point past the envelope's two points, so both the sustain and the
    // loop are dropped.
    song.instruments[0].envelopes[0].sustain = 2;
    song.instruments[0].envelopes[0].loopEnd = 9;
    song.instruments[0].envelopeFlags |= 0x0001;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.volumeEnvelopes.items[0].flags, ENV_ENABLED);

    // Positions stop at the top of their 16-bit range.
    song = richVelvet();
    // 200 points, each 511 further on, would pass 65535, so the later positions stop there.
    song.instruments[0].envelopes[0].points.assign(200, {255, 1, 64});
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.volumeEnvelopes.items[0].points[199].position, 0xFFFF);
    EXPECT_EQ(checkModule(m), "");
}

TEST(AmsVelvet, ShadowSamplesBorrowTheirData) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalVelvet(), m), kOk);
    const SampleRecord& shadow = m.samples[3];
    EXPECT_EQ(shadow.flags, SAMPLE_HAS_VOLUME | 0x40);
    ASSERT_NE(shadow.data, nullptr);
    // The shadow gets its own copy of the data, not a pointer into Lead's sample.
    EXPECT_NE(shadow.data, m.samples[0].data);
    // The copy is taken before the borrowed sample's loop end gets its guard frames (frames 20 and 21).
    EXPECT_EQ(0, std::memcmp(shadow.data, m.samples[0].data, 20));
    // Frame 31 comes from Lead's ramp(32), past the loop end.
    EXPECT_EQ(static_cast<const std::int8_t*>(shadow.data)[31], static_cast<std::int8_t>(31 * 3));
    EXPECT_EQ(shadow.length, 32u);

    // Longer than the borrowed sample: cut to it.
    VelvetSong song = richVelvet();
    // A claimed length of 100000 is cut to the 32 frames of the borrowed sample.
    song.instruments[1].samples[0].length = 100000;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.samples[3].length, 32u);
    EXPECT_EQ(checkModule(m), "");

    // A shadow instrument that does not exist, or one without a sample in that place, leaves it silent.
    for (std::uint8_t shadowNumber : {3, 4, 200}) {
        song = richVelvet();
        song.instruments[1].shadow = shadowNumber;
        ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk) << int(shadowNumber);
        EXPECT_EQ(m.samples[3].data, nullptr) << int(shadowNumber);
    }
    // A shadow of itself.
    song = richVelvet();
    // Instrument 2 is Echo itself.
    song.instruments[1].shadow = 2;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.samples[3].data, nullptr);
}

TEST(AmsVelvet, CommentBlockIsDecodedToItsLengthAndCutIntoLines) {
    Module m;
    ASSERT_EQ(test::loadBytes(minimalVelvet(), m), kOk);
    EXPECT_STREQ(m.messageText(), "Abzzzzcdef");

    VelvetSong song = richVelvet();
    song.comment = velvetComment(7, {'A', 'b', 255, 'z', 4, 'c', 'd'});
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    // A text length of 7 stops the decoding after seven characters.
    EXPECT_STREQ(m.messageText(), "Abzzzzc");

    std::vector<std::uint8_t> coded{255, 'x', 80, 'y'};
    // A run of 80 x's and a text length of 1000 give the 81 decoded characters, with a carriage
    // return after the first 74.
    song.comment = velvetComment(1000, coded);
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(std::string(m.messageText()), std::string(74, 'x') + "\r" + std::string(6, 'x') + "y");

    // A block too small for its own header, and a run cut off by the block end.
    for (const auto& block : {std::vector<std::uint8_t>{1, 2, 3}, velvetComment(50, {'q', 255, 'z'})}) {
        song.comment = block;
        ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
        // The orders and patterns after the bad block must still load.
        EXPECT_EQ(m.orderCount, 2);
        EXPECT_EQ(cellAt(m, 1, 0, 5)[kCellNote], 12);
    }
}

TEST(AmsVelvet, OlderVersionHasByteTempoAndFlags) {
    VelvetSong song = richVelvet();
    // Version 0x0201 stores tempo, speed and flags in one byte each, so tempo 150 loads as BPM
    // 150.
    song.version = 0x0201;
    song.tempo = 150;
    song.flags = 0;
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.defaultBpm, 150);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.sampleCount, 4);

    song.version = 0x0203;
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat);
}

TEST(AmsVelvet, InstrumentsBeyondTheSampleTablesAreRefused) {
    VelvetSong song = richVelvet();
    // An instrument with 21 samples is refused.
    song.instruments[0].samples.resize(21, song.instruments[0].samples[0]);
    Module m;
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat);

    // Twenty samples each: the thirteenth instrument would pass sample 256.
    song = richVelvet();
    VelvetInstrument wide;
    wide.samples.assign(20, VelvetSample{"s", 1, 0, 0, 0, 8363, 0, 64, 0, {0}});
    // 12 instruments of 20 samples load as 240 samples; a thirteenth would bring the total to 260
    // and is refused.
    song.instruments.assign(12, wide);
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 240);
    song.instruments.push_back(wide);
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat);
}

TEST(AmsVelvet, PatternSizeSmallerThanItsHeaderGivesAnEmptyPattern) {
    VelvetSong song = richVelvet();
    // A stored size of 2 is less than the 3 header bytes, so pattern 0 loads empty with 64 rows
    // and pattern 1 still loads.
    song.patterns[0].sizeOverride = 2;
    song.patterns[0].data.clear();
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 64);
    EXPECT_EQ(cellAt(m, 1, 0, 5)[kCellNote], 12);
}

// After the 7-letter signature and the 16-bit version, the Extreme header's count fields are the
// channel-and-column byte at 9, the sample count at 10, the pattern count at 11, the order count
// at 13 and the extra-block size at 16.
const test::FormatCaseRegistrar kAmsExtremeRow{
    {"AMSv1", TypeAMS, minimalExtreme, {9, 10, 11, 13, 16}, "", 0}};
// The Velvet offsets come from the builder itself, since they move with every name and instrument.
const test::FormatCaseRegistrar kAmsVelvetRow{{"AMSv2", TypeAMS, minimalVelvet, velvetCountFields(), "", 0}};

} // namespace
} // namespace tarnwick

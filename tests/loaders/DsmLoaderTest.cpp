// Digisound Interface Kit (paragraph and RIFF layouts) and Dynamic Studio loaders: header fields, packed
// and plain pattern cells, effect tables, samples, damaged files and the real RIFF songs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/DsmLoaders.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Builds DSM-family songs byte by byte in memory: the paragraph layout (DikSong), the RIFF layout
// (DsmfSong) and Dynamic Studio (DynamicSong). It loads them through test::loadParts or the loader
// itself and checks header fields, decoded pattern cells, translated effects, sample frames and
// loops. PackedRows encodes the pattern streams shared by both DSM layouts; the paragraph builder
// masks their control bytes and the RIFF builder does not. Two FormatCaseRegistrar objects hand a
// minimal song, count-field offsets and signature probes to the shared support. Damage tests cut
// or overwrite bytes and accept either refusal or a module with an empty checkModule report.
std::size_t align16(std::size_t n) {
    // Rounds up to a multiple of 16: 33 becomes 48, and 32 stays 32.
    return (n + 15) & ~std::size_t{15};
}

// Packed rows: control bytes and the data bytes they announce, encoded with the size word in front.
struct PackedRows {
    // Data bytes are never masked; only entries marked true are XORed by encode.
    std::vector<std::pair<std::uint8_t, bool>> bytes; // value, is a control byte

    PackedRows& control(std::uint8_t value) {
        bytes.emplace_back(value, true);
        return *this;
    }
    PackedRows& data(std::uint8_t value) {
        bytes.emplace_back(value, false);
        return *this;
    }
    // The control byte keeps the channel in its low bits and adds 0x80 for a note, 0x40 for an
    // instrument, 0x20 for a volume and 0x10 for an effect. A negative argument leaves that field
    // out, and the data bytes follow in that order. Example: entry(0, 36, 1, 64, 0xC, 0x20) gives
    // 0xF0, 36, 1, 64, 0x0C, 0x20. Channels above 15 would overlap the flag bits.
    PackedRows& entry(int channel, int note, int instrument, int volume, int effect = -1, int operand = 0) {
        unsigned c = static_cast<unsigned>(channel);
        if (note >= 0) c |= 0x80;
        if (instrument >= 0) c |= 0x40;
        if (volume >= 0) c |= 0x20;
        if (effect >= 0) c |= 0x10;
        control(static_cast<std::uint8_t>(c));
        if (note >= 0) data(static_cast<std::uint8_t>(note));
        if (instrument >= 0) data(static_cast<std::uint8_t>(instrument));
        if (volume >= 0) data(static_cast<std::uint8_t>(volume));
        if (effect >= 0) data(static_cast<std::uint8_t>(effect)).data(static_cast<std::uint8_t>(operand));
        return *this;
    }
    // A control byte of 0 ends the row.
    PackedRows& endRow() { return control(0); }

    // Control bytes of the paragraph layout are stored XORed with (3 + their offset).
    [[nodiscard]] std::vector<std::uint8_t> encode(bool masked) const {
        Bytes b;
        // The size word counts itself, so a stream of n bytes is stored as n + 2.
        b.u16le(static_cast<unsigned>(bytes.size() + 2));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            b.u8(bytes[i].second && masked ? bytes[i].first ^ ((3 + i) & 0xFF) : bytes[i].first);
        return b.data;
    }
};

struct DikInstrument {
    std::string name = "inst";
    std::vector<std::uint8_t> frames;
    // When false, no block is written and the instrument's table entry stays 0.
    bool present = true;
    // Chooses between two fixed 32-bit values at the start of the block. False writes the value
    // the loader must not accept.
    bool marker = true;
    // The loop is stored as start and end, not start and length. Example: 8 and 24 give a loop of
    // 16 frames.
    std::uint16_t loopStart = 0;
    std::uint16_t loopEnd = 0;
    std::uint16_t rate = 8363;
    std::uint8_t volume = 64;
};

// A paragraph-layout song: header, paragraph tables, then instrument blocks, pattern blocks and sample
// data, each at the start of a paragraph.
struct DikSong {
    std::string title = "Paragraph song";
    std::uint8_t channels = 4;
    std::vector<std::uint8_t> orders{0};
    std::uint8_t speed = 5;
    std::uint8_t tempo = 130;
    std::uint8_t globalVolume = 32;
    std::vector<DikInstrument> instruments;
    std::vector<std::optional<PackedRows>> patterns;
    // Raw pattern blocks that replace the encoded ones (damaged sizes).
    std::vector<std::optional<std::vector<std::uint8_t>>> rawPatterns;

    // Offsets of fields the damage test mangles, filled by bytes().
    mutable std::vector<std::size_t> countFields;

    // The header is "DSM", 0x10, a 28-byte title and 5 fill bytes. The counts follow at 37
    // (channels), 38 (orders), 39 (instruments) and 40 (patterns), then speed, tempo, global
    // volume and 4 fill bytes. The 128 order bytes run from 48, and the paragraph table starts at
    // 176.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.u8('D').u8('S').u8('M').u8(0x10).text(title, 28).fill(5);
        b.u8(channels).u8(static_cast<unsigned>(orders.size())).u8(static_cast<unsigned>(instruments.size()));
        b.u8(static_cast<unsigned>(patterns.size())).u8(speed).u8(tempo).u8(globalVolume).fill(4);
        for (std::size_t i = 0; i < 128; ++i) b.u8(i < orders.size() ? orders[i] : 0);
        const std::size_t tables = b.size();
        b.fill(2 * (instruments.size() + patterns.size()));
        // Records the four header counts, then one table entry per instrument and pattern. The
        // loops below add each instrument's length word and each pattern's size word.
        countFields = {37, 38, 39, 40};
        for (std::size_t i = 0; i < instruments.size() + patterns.size(); ++i)
            countFields.push_back(tables + 2 * i);

        // Pads to the next 16-byte boundary and returns that paragraph's number. Example: size 181
        // becomes 192, which returns 12.
        auto toParagraph = [&b]() {
            b.fill(align16(b.size()) - b.size());
            return static_cast<unsigned>(b.size() / 16);
        };
        // Patches a little-endian word in bytes already written, for pointers that are known only
        // later.
        auto setU16 = [&b](std::size_t at, unsigned v) {
            b.data[at] = static_cast<std::uint8_t>(v & 0xFF);
            b.data[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        std::vector<std::size_t> dataFields;
        for (std::size_t i = 0; i < instruments.size(); ++i) {
            const DikInstrument& in = instruments[i];
            if (!in.present) continue;
            const unsigned paragraph = toParagraph();
            setU16(tables + 2 * i, paragraph);
            // Block layout: the marker, a 30-byte name, a zero byte, a 3-byte data pointer, the
            // frame-count word, loop start, loop end, rate and volume.
            b.u32le(in.marker ? 0x10495344u : 0x10495345u).text(in.name, 30).u8(0);
            // The data pointer is left as zeros here. The sample frames go after all pattern
            // blocks, so their paragraph is known only in the last loop.
            dataFields.push_back(b.size());
            b.u8(0).u16le(0).u16le(static_cast<unsigned>(in.frames.size()));
            countFields.push_back(b.size() - 2);
            b.u16le(in.loopStart).u16le(in.loopEnd).u16le(in.rate).u8(in.volume);
        }
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            // A raw block replaces the encoded one. A pattern with neither gets no block, so its
            // table entry stays 0.
            const bool raw = p < rawPatterns.size() && rawPatterns[p];
            if (!patterns[p] && !raw) continue;
            setU16(tables + 2 * (instruments.size() + p), toParagraph());
            countFields.push_back(b.size());
            const std::vector<std::uint8_t> block = raw ? *rawPatterns[p] : patterns[p]->encode(true);
            b.data.insert(b.data.end(), block.begin(), block.end());
        }
        std::size_t field = 0;
        for (const DikInstrument& in : instruments) {
            if (!in.present) continue;
            const unsigned paragraph = toParagraph();
            // The 3-byte pointer is stored as the high byte, then the low 16 bits little-endian.
            b.data[dataFields[field]] = static_cast<std::uint8_t>(paragraph >> 16);
            setU16(dataFields[field] + 1, paragraph & 0xFFFF);
            ++field;
            // Each instrument's frames start on a paragraph boundary after every pattern block, in
            // instrument order, matching dataFields.
            b.data.insert(b.data.end(), in.frames.begin(), in.frames.end());
        }
        return b.data;
    }
};

// Values wrap at 256. ramp(40, 1) gives 1 to 40, and ramp(30, 0x80) gives 0x80 to 0x9D.
std::vector<std::uint8_t> ramp(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

// Builds orders 0, 1, 0, one looped 40-frame instrument and two patterns. The second pattern is
// nullopt, so the file holds no block for it.
DikSong smallDikSong() {
    DikSong song;
    song.orders = {0, 1, 0};
    DikInstrument looped;
    looped.name = "Looped";
    looped.frames = ramp(40, 1);
    looped.loopStart = 8;
    looped.loopEnd = 24;
    song.instruments = {looped};
    PackedRows rows;
    // Row 0 has channel 0 with note 36, instrument 1, volume 64 and effect C 0x20, plus channel 2
    // with effect 0 and operand 0x37. Row 1 has channel 1 with note 12, instrument 1 and volume
    // 10.
    rows.entry(0, 36, 1, 64, 0xC, 0x20).entry(2, -1, -1, -1, 0x0, 0x37).endRow().entry(1, 12, 1, 10).endRow();
    song.patterns = {rows, std::nullopt};
    return song;
}

std::vector<std::uint8_t> minimalDik() {
    return smallDikSong().bytes();
}

// Calls bytes() only for its side effect of filling countFields. The offsets match minimalDik
// because both are built from smallDikSong.
std::vector<std::size_t> dikCountFields() {
    const DikSong song = smallDikSong();
    (void)song.bytes();
    return song.countFields;
}

// A RIFF-layout song: SONG, then INST and PATT chunks in order.
struct DsmfInstrument {
    std::string name = "riff inst";
    std::vector<std::uint8_t> frames;
    // In these tests, bit 0x01 gives a forward loop, and bit 0x02 keeps the frames as stored.
    // Without it, the frames are converted from unsigned.
    std::uint16_t flags = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint16_t rate = 8363;
    std::uint8_t volume = 64;
};

struct DsmfSong {
    std::string title = "Riff song";
    std::uint16_t channels = 4;
    std::vector<std::uint8_t> orders{0};
    // 0xFFFF is a sentinel: the stored count is then the size of the matching vector, so a test
    // can state a count that disagrees with the chunks written.
    std::uint16_t instrumentCount = 0xFFFF; // the number of INST chunks unless set
    std::uint16_t patternCount = 0xFFFF;    // the number of PATT chunks unless set
    std::vector<std::uint8_t> panning{0, 0x80, 0x40, 0x20};
    std::vector<DsmfInstrument> instruments;
    std::vector<PackedRows> patterns;
    bool unknownChunk = false;

    // The file is "RIFF", the body length, then a body of "DSMF" followed by chunks. Each chunk is
    // a 4-byte id, a 32-bit length and its data, with no padding. The RIFF length counts only the
    // body.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes body;
        body.text("DSMF", 4);
        auto chunk = [&body](const char* id, const std::vector<std::uint8_t>& data) {
            body.text(id, 4).u32le(static_cast<std::uint32_t>(data.size()));
            body.data.insert(body.data.end(), data.begin(), data.end());
        };
        Bytes song;
        // SONG holds a 28-byte title, 8 fill bytes, then order, instrument, pattern and channel
        // words. Four fixed bytes follow; the tests read 4 as the speed and 140 as the tempo. Then
        // come 16 panning bytes and 128 order bytes.
        song.text(title, 28).fill(8).u16le(static_cast<unsigned>(orders.size()));
        song.u16le(instrumentCount == 0xFFFF ? static_cast<unsigned>(instruments.size()) : instrumentCount);
        song.u16le(patternCount == 0xFFFF ? static_cast<unsigned>(patterns.size()) : patternCount);
        song.u16le(channels).u8(64).u8(0x60).u8(4).u8(140);
        for (std::size_t c = 0; c < 16; ++c) song.u8(c < panning.size() ? panning[c] : 0);
        for (std::size_t i = 0; i < 128; ++i) song.u8(i < orders.size() ? orders[i] : 0);
        chunk("SONG", song.data);
        // The unknown chunk sits between SONG and the first INST, so a loader must step over
        // chunks it does not know to reach the instruments.
        if (unknownChunk) chunk("ABCD", {1, 2, 3});
        for (const DsmfInstrument& in : instruments) {
            Bytes inst;
            // INST holds a 13-byte file name, the flags word, the volume byte, a 32-bit frame
            // count, loop start and end, a fixed 32-bit word, rate, a zero word and a 28-byte
            // name, followed by the frames.
            inst.text("FILE.SMP", 13)
                .u16le(in.flags)
                .u8(in.volume)
                .u32le(static_cast<std::uint32_t>(in.frames.size()));
            inst.u32le(in.loopStart)
                .u32le(in.loopEnd)
                .u32le(0x12340000)
                .u16le(in.rate)
                .u16le(0)
                .text(in.name, 28);
            inst.data.insert(inst.data.end(), in.frames.begin(), in.frames.end());
            chunk("INST", inst.data);
        }
        // PATT streams are written unmasked, unlike the paragraph layout.
        for (const PackedRows& p : patterns) chunk("PATT", p.encode(false));
        Bytes file;
        file.text("RIFF", 4).u32le(static_cast<std::uint32_t>(body.size()));
        file.data.insert(file.data.end(), body.data.begin(), body.data.end());
        return file.data;
    }
};

struct DynamicInstrument {
    std::string name = "dyn";
    // The tests use 8, 16, 0 and 1. Type 16 gives a 16-bit sample, and type 0 gives none.
    std::uint8_t type = 8;
    // Counts frames: type 16 with length 4 takes 8 bytes of sample data.
    std::uint16_t length = 0;
    std::uint8_t finetune = 0;
    std::uint8_t volume = 64;
    std::uint16_t loopStart = 0;
    std::uint16_t loopLength = 0;
};

struct DynamicEntry {
    int pattern, row, channel;
    // One 4-byte cell, written in this order.
    std::uint8_t instrument, note, effect, operand;
};

struct DynamicSong {
    std::string title = "Dynamic song";
    std::uint8_t version = 0x20;
    std::uint8_t channels = 2;
    std::uint8_t globalVolume = 100;
    std::vector<std::uint8_t> panning{0, 15};
    std::vector<std::uint8_t> orders{0};
    std::vector<DynamicInstrument> instruments;
    std::vector<DynamicEntry> entries;
    std::vector<std::uint8_t> sampleData;

    // The header is "DSm", 0x1A, the version, a 20-byte title and 20 fill bytes. The channel,
    // instrument and order counts follow at 45, 46 and 47, then a zero byte, the global volume and
    // 14 fill bytes up to 64. One panning byte per channel and the orders follow.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.u8('D').u8('S').u8('m').u8(0x1A).u8(version).text(title, 20).fill(20);
        b.u8(channels).u8(static_cast<unsigned>(instruments.size())).u8(static_cast<unsigned>(orders.size()));
        b.u8(0).u8(globalVolume).fill(14);
        for (std::size_t c = 0; c < channels; ++c) b.u8(c < panning.size() ? panning[c] : 0);
        for (std::uint8_t o : orders) b.u8(o);
        // The pattern count is the highest order + 1, or 1 when there are no orders. Orders 0, 9,
        // 3 give 10.
        const unsigned patterns = orders.empty() ? 1u : *std::max_element(orders.begin(), orders.end()) + 1u;
        // This block takes 8 bytes per pattern and channel: 2 patterns × 2 channels give 32 bytes
        // of 0xEE before the instruments.
        b.fill(patterns * channels * 8, 0xEE);
        for (const DynamicInstrument& in : instruments) {
            // Each instrument takes 32 bytes. In the minimal song, the first starts at 100, so its
            // type byte is at 122 and its length word at 123.
            b.text(in.name, 22).u8(in.type).u16le(in.length).u8(in.finetune).u8(in.volume);
            b.u16le(in.loopStart).u16le(in.loopLength).u8(0);
        }
        const std::size_t patternStart = b.size();
        // Each pattern is 64 rows of 4-byte cells, so it takes channels × 256 bytes, all zero
        // until entries are written.
        b.fill(patterns * channels * 256);
        for (const DynamicEntry& e : entries) {
            // Example with 2 channels: pattern 1, row 63, channel 1 sits 512 + 504 + 4 = 1020
            // bytes past patternStart.
            const std::size_t at = patternStart + static_cast<std::size_t>(e.pattern) * channels * 256 +
                                   static_cast<std::size_t>(e.row) * channels * 4 +
                                   static_cast<std::size_t>(e.channel) * 4;
            b.data[at] = e.instrument;
            b.data[at + 1] = e.note;
            b.data[at + 2] = e.effect;
            b.data[at + 3] = e.operand;
        }
        b.data.insert(b.data.end(), sampleData.begin(), sampleData.end());
        return b.data;
    }
};

DynamicSong smallDynamicSong() {
    DynamicSong song;
    song.orders = {0, 1};
    song.instruments = {{"Eight", 8, 20, 0, 64, 4, 10}, {"Sixteen", 16, 4, 0, 32, 0, 0}};
    song.entries = {{0, 0, 0, 1, 96, 0x0C, 40}, {1, 63, 1, 2, 2, 0x08, 0x0F}};
    // 28 bytes: 20 frames for "Eight", then 8 bytes for the four 16-bit frames of "Sixteen".
    song.sampleData = ramp(20 + 8, 1);
    return song;
}

std::vector<std::uint8_t> minimalDynamic() {
    return smallDynamicSong().bytes();
}

// The paragraph header with 0x10 and a RIFF with the DSMF form are paired with "DSM". The 0x11
// byte and a WAVE form are paired with an empty string.
std::vector<test::SignatureCase> dsmSignatures() {
    return {{"DSM 0x10", test::probeWith(0, "DSM\x10"), "DSM"},
            {"DSM 0x11", test::probeWith(0, "DSM\x11"), ""},
            {"RIFF DSMF", test::probeWith(0, std::string_view("RIFF\x10\0\0\0DSMF", 12)), "DSM"},
            {"RIFF WAVE", test::probeWith(0, std::string_view("RIFF\x10\0\0\0WAVE", 12)), ""}};
}

std::vector<test::SignatureCase> dynamicSignatures() {
    return {{"DSm 0x1A version 0x20", test::probeWith(0, "DSm\x1A\x20"), "DSm"},
            {"DSm 0x1A version 0x21", test::probeWith(0, "DSm\x1A\x21"), ""}};
}

// dikCountFields() runs during static initialisation. It gives 37 to 40, the two table entries,
// the instrument's length word and the size word of the one stored pattern.
const test::FormatCaseRegistrar kDsmRow{
    {"DSM", TypeDSM, minimalDik, dikCountFields(), "dsm", 0, dsmSignatures}};
// In minimalDynamic's bytes, these are the three header counts, the two order bytes, the first
// instrument's type and length, and the low length byte of the second instrument at 155.
const test::FormatCaseRegistrar kDynamicRow{
    {"DSm", TypeDSm, minimalDynamic, {45, 46, 47, 66, 67, 122, 123, 155}, "", 0, dynamicSignatures}};

// Reinterprets the buffer as signed bytes, so use it only for 8-bit samples.
const std::int8_t* frames8(const Module& m, int s) {
    return static_cast<const std::int8_t*>(m.samples[s].data);
}

// A missing cell returns 0xEE, 0xEE, so it never compares equal to an empty effect or to any
// expected value.
CellEffect slot(const Module& m, int pattern, int row, int channel, int k) {
    const std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
    if (!c) return {0xEE, 0xEE};
    return {c[kCellEffects + 2 * k], c[kCellEffects + 2 * k + 1]};
}

// ---------------------------------------------------------------------------------------------------------
// Paragraph layout

TEST(DsmLoader, ParagraphHeaderOrdersAndSample) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalDik(), m), kOk);
    EXPECT_EQ(m.type, TypeDSM);
    EXPECT_STREQ(m.signature, "DSM");
    EXPECT_STREQ(m.songTitle, "Paragraph song");
    EXPECT_STREQ(m.trackerName, "Digisound Interface Kit");
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.orders[1], 1);
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.defaultBpm, 130);
    // The header's global volume of 32 is expected as 128.
    EXPECT_EQ(m.mainVolume, 128);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[3], 192);

    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.sampleCount, 1);
    EXPECT_STREQ(m.instruments[0].name, "Looped");
    EXPECT_EQ(m.instruments[0].sampleCount, 1);
    // Entry 119 is checked because the single sample must cover the top of the note range, not
    // only low notes.
    EXPECT_EQ(m.instruments[0].sampleMap[119], 0);
    const SampleRecord& s = m.samples[0];
    EXPECT_STREQ(s.name, "Looped");
    EXPECT_EQ(s.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(s.panning, 128);
    // Volume 64 is expected as 255.
    EXPECT_EQ(s.volume, 255);
    EXPECT_EQ(s.length, 40u);
    EXPECT_EQ(s.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(s.loopStart, 8u);
    // The loop end of 24 minus the start of 8 gives 16.
    EXPECT_EQ(s.loopLength, 16u);
    EXPECT_EQ(s.finetune, 0);
    EXPECT_EQ(s.relativeNote, 0);
    EXPECT_EQ(frames8(m, 0)[0], 1); // signed frames as stored
    EXPECT_EQ(frames8(m, 0)[39], 40);
    // Index 24 is the loop end. It must hold frame 8's value of 9 rather than the stored 25.
    EXPECT_EQ(frames8(m, 0)[24], 9); // guard frames repeat the loop start
}

TEST(DsmLoader, ParagraphPatternsDecodeMaskedControlsIntoTwoSlots) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalDik(), m), kOk);
    ASSERT_EQ(m.patternCount, 2);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 64);
    EXPECT_EQ(p.effectSlots, 2);
    // Not the song's 4 channels: the width follows the channels used.
    EXPECT_EQ(p.channels, 3); // highest channel 2, plus one
    const std::uint8_t* c = p.cellAt(0, 0);
    EXPECT_EQ(c[kCellNote], 60); // 36 + 24
    EXPECT_EQ(c[kCellInstrument], 1);
    // The volume byte lands in slot 0 (64 becomes 255), and the effect lands in slot 1 (C 0x20
    // becomes 128).
    EXPECT_EQ(slot(m, 0, 0, 0, 0), (CellEffect{SetVolume, 255}));
    EXPECT_EQ(slot(m, 0, 0, 0, 1), (CellEffect{SetVolume, 128}));
    EXPECT_EQ(slot(m, 0, 0, 2, 0), (CellEffect{}));
    // With no volume byte, slot 0 stays empty, and effect 0 with a non-zero operand is kept as an
    // arpeggio.
    EXPECT_EQ(slot(m, 0, 0, 2, 1), (CellEffect{Arpeggio, 0x37}));
    EXPECT_EQ(p.cellAt(1, 1)[kCellNote], 36);
    // A volume byte of 10 becomes SetVolume 40.
    EXPECT_EQ(slot(m, 0, 1, 1, 0), (CellEffect{SetVolume, 40}));
    // A pattern the file does not hold is one empty channel.
    EXPECT_EQ(m.patterns[1].rows, 64);
    EXPECT_EQ(m.patterns[1].channels, 1);
    EXPECT_TRUE(m.patterns[1].hasCells());
}

TEST(DsmLoader, ParagraphPatternWidthFollowsTheHighestChannel) {
    struct Case {
        int channel;
        std::uint8_t songChannels;
        int width;
    } cases[] = {{0, 4, 2}, {5, 8, 6}, {5, 4, 4}, {15, 16, 16}, {1, 1, 1}};
    for (const Case& c : cases) {
        DikSong song;
        song.channels = c.songChannels;
        PackedRows rows;
        rows.entry(c.channel, 1, 0, -1).endRow();
        song.patterns = {rows};
        Module m;
        ASSERT_EQ(test::loadParts(song.bytes(), m), kOk) << c.channel;
        EXPECT_EQ(m.patterns[0].channels, c.width) << c.channel << " of " << int{c.songChannels};
    }
}

TEST(DsmLoader, ParagraphControlBytesAreUnmaskedByTheirOffset) {
    // 0x84 at offset 0 decodes to 0x87: channel 7 with a note byte following.
    DikSong song;
    song.channels = 8;
    // Size 5 announces three stream bytes after the size word.
    song.rawPatterns = {std::vector<std::uint8_t>{5, 0, 0x84, 30, 0x03}};
    song.patterns = {PackedRows{}};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // Channel 7 + 1 gives 8, which the 8-channel song allows.
    EXPECT_EQ(m.patterns[0].channels, 8);
    EXPECT_EQ(m.patterns[0].cellAt(0, 7)[kCellNote], 54);
    // 0x03 at offset 2 decodes to 0x03 ^ 5 = 6: channel 6 without data, in row 0.
    EXPECT_EQ(m.patterns[0].cellAt(1, 7)[kCellNote], 0);

    // The same three bytes in another order show that the mask depends on position, not value.
    song.rawPatterns = {std::vector<std::uint8_t>{5, 0, 0x03, 0x86, 30}};
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // 0x03 ends row 0; 0x86 ^ 4 = 0x82: channel 2 of row 1 with note 30.
    EXPECT_EQ(m.patterns[0].cellAt(1, 2)[kCellNote], 54);
    EXPECT_EQ(m.patterns[0].cellAt(0, 2)[kCellNote], 0);
}

TEST(DsmLoader, ParagraphNotesOutsideTheRangeAndVolumesBeyond64AreDropped) {
    DikSong song;
    PackedRows rows;
    // Notes 96 and 97 sit on either side of the cut-off. Volumes 65 and 255 both lie above 64.
    rows.entry(0, 96, -1, 65).entry(1, 97, -1, 255).endRow();
    song.patterns = {rows};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // 96 + 24 gives 120, the highest note kept.
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 120);
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[kCellNote], 0);
    EXPECT_EQ(slot(m, 0, 0, 0, 0), (CellEffect{}));
    EXPECT_EQ(slot(m, 0, 0, 1, 0), (CellEffect{}));
}

TEST(DsmLoader, DigisoundEffectTable) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0x0, 0x00, {}},
        {0x0, 0x47, {Arpeggio, 0x47}},
        {0x1, 0x00, {PortaUp, 0}},
        {0x2, 0x10, {PortaDown, 0x10}},
        {0x3, 0x05, {TonePorta, 5}},
        {0x5, 0x00, {TonePorta, 0}},
        {0x5, 0x21, {TonePortaVolSlide, 0x21}},
        {0x6, 0x00, {Vibrato, 0}},
        {0x6, 0x03, {VibratoVolSlide, 3}},
        {0x8, 0x80, {SetPanning, 0x80}},
        {0xA, 0x00, {VolSlide, 0}},
        {0xB, 0x02, {PositionJump, 2}},
        {0xC, 0x40, {SetVolume, 255}},
        {0xC, 0x90, {SetVolume, 255}},
        {0xC, 0x01, {SetVolume, 4}},
        {0xD, 0x16, {PatternBreak, 0x16}},
        {0xE, 0x93, {Retrigger, 3}},
        {0xE, 0x01, {AmigaFilter, 1}},
        {0xF, 0x7D, {SetSpeedOrBpm, 0x7D}},
        {0x16, 0x60, {SetBpm, 0x60}},
    };
    // Each case gets its own row with only an effect, so 20 rows fit in the 64-row pattern.
    DikSong song;
    PackedRows rows;
    for (const Case& c : cases) rows.entry(0, -1, -1, -1, c.effect, c.operand).endRow();
    song.patterns = {rows};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // Slot 1 is read because effects go to the second slot even when no volume byte is present.
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row)
        EXPECT_EQ(slot(m, 0, row, 0, 1), cases[row].expected)
            << "effect " << int{cases[row].effect} << " operand " << int{cases[row].operand};
}

// Covers six instruments: one absent, one with the wrong marker, one with no frames, one with a
// loop end before its start, one with a loop end past its frames, and one with a loop start past
// its frames.
TEST(DsmLoader, ParagraphInstrumentsSkipEmptySlotsAndMakeLoopsSafe) {
    DikSong song;
    DikInstrument absent;
    absent.present = false;
    DikInstrument badMarker;
    badMarker.name = "Bad marker";
    badMarker.marker = false;
    badMarker.frames = ramp(10);
    DikInstrument empty;
    empty.name = "Empty";
    DikInstrument reversedLoop;
    reversedLoop.name = "Reversed";
    reversedLoop.frames = ramp(30, 0x80);
    reversedLoop.loopStart = 20;
    reversedLoop.loopEnd = 10;
    reversedLoop.rate = 16726;
    reversedLoop.volume = 32;
    DikInstrument longLoop;
    longLoop.name = "Long loop";
    longLoop.frames = ramp(30);
    longLoop.loopStart = 10;
    longLoop.loopEnd = 5000;
    DikInstrument lateLoop;
    lateLoop.frames = ramp(30);
    lateLoop.loopStart = 40;
    lateLoop.loopEnd = 50;
    song.instruments = {absent, badMarker, empty, reversedLoop, longLoop, lateLoop};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 6);
    // Only the reversed, long-loop and late-loop instruments have frames that the loader keeps.
    EXPECT_EQ(m.sampleCount, 3);
    EXPECT_EQ(m.instruments[0].sampleCount, 0);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    // The wrong marker loses the name too, while the frameless instrument keeps its name.
    EXPECT_STREQ(m.instruments[1].name, "");
    EXPECT_EQ(m.instruments[2].sampleCount, 0);
    EXPECT_STREQ(m.instruments[2].name, "Empty");
    // The empty instrument left its slot to the next one.
    EXPECT_EQ(m.instruments[3].sampleMap[0], 0);
    EXPECT_EQ(m.instruments[4].sampleMap[0], 1);
    EXPECT_EQ(m.instruments[5].sampleMap[0], 2);
    EXPECT_STREQ(m.samples[0].name, "Reversed");
    EXPECT_EQ(m.samples[0].loopKind(), LOOP_NONE);
    // A loop end below the start, 10 against 20, drops the loop entirely.
    EXPECT_EQ(m.samples[0].loopLength, 0u);
    EXPECT_EQ(m.samples[0].volume, 128);
    // A rate of 16726, twice 8363, is expected as an octave up, and volume 32 as 128.
    EXPECT_EQ(m.samples[0].relativeNote, 12);
    EXPECT_EQ(frames8(m, 0)[0], -128);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_FORWARD);
    // The end of 5000 is clipped to the 30 frames, so 30 − 10 = 20.
    EXPECT_EQ(m.samples[1].loopLength, 20u);
    // A loop start of 40 lies past the 30 frames, so no loop remains.
    EXPECT_EQ(m.samples[2].loopKind(), LOOP_NONE);
    EXPECT_EQ(checkModule(m), "");
}

TEST(DsmLoader, ParagraphDamagedPatternSizesAndShortSamples) {
    DikSong song;
    DikInstrument beyond;
    beyond.frames = ramp(100);
    song.instruments = {beyond};
    // Sizes 0 and 1 announce no data.
    song.rawPatterns = {std::vector<std::uint8_t>{0, 0, 0x83, 1}, std::vector<std::uint8_t>{1, 0, 0x83, 1}};
    song.patterns = {PackedRows{}, PackedRows{}};
    std::vector<std::uint8_t> bytes = song.bytes();
    // Sample frames are the last bytes in the file, so dropping 60 bytes leaves 40 of the 100
    // frames.
    bytes.resize(bytes.size() - 60); // the sample loses its last 60 frames
    Module m;
    ASSERT_EQ(test::loadParts(bytes, m), kOk);
    for (int p : {0, 1}) {
        EXPECT_EQ(m.patterns[p].channels, 2) << p;
        // Both patterns are empty and have the minimum width of 2.
        EXPECT_EQ(m.patterns[p].cellAt(0, 0)[kCellNote], 0) << p;
    }
    EXPECT_EQ(m.samples[0].length, 40u);
    EXPECT_EQ(checkModule(m), "");

    // A size past the end of the file is cut to what the file holds.
    song.instruments.clear();
    song.rawPatterns = {std::vector<std::uint8_t>{0xFF, 0xFF, 0x80, 40}};
    song.patterns = {PackedRows{}};
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // 0x80 ^ 3 = 0x83, which is channel 3 with a note byte of 40. That note becomes 64, and the
    // width becomes 4.
    EXPECT_EQ(m.patterns[0].cellAt(0, 3)[kCellNote], 64);
    EXPECT_EQ(m.patterns[0].channels, 4);
}

TEST(DsmLoader, ParagraphSongWithoutChannelsIsRefused) {
    DikSong song = smallDikSong();
    song.channels = 0;
    Module m;
    // A channel count of 0 must be refused, not loaded as an empty song.
    EXPECT_EQ(test::loadParts(song.bytes(), m), kErrNotFormat);
}

// ---------------------------------------------------------------------------------------------------------
// RIFF layout

DsmfSong smallDsmfSong() {
    DsmfSong song;
    // The 0xFF order entry must be dropped rather than counted.
    song.orders = {1, 0, 0xFF};
    DsmfInstrument unsignedLooped;
    unsignedLooped.name = "Unsigned";
    unsignedLooped.flags = 0x01;
    unsignedLooped.frames = {0x80, 0x00, 0xFF, 0x81, 0x90, 0xA0};
    unsignedLooped.loopStart = 2;
    unsignedLooped.loopEnd = 5;
    unsignedLooped.rate = 8000;
    unsignedLooped.volume = 32;
    DsmfInstrument empty;
    empty.name = "Words only";
    DsmfInstrument signedData;
    signedData.name = "Signed";
    signedData.flags = 0x02;
    signedData.frames = {0x80, 0x00, 0x7F};
    signedData.loopEnd = 3; // no loop flag
    song.instruments = {unsignedLooped, empty, signedData};
    PackedRows first;
    // Row 0 holds channel 1 with note 56, instrument 3, volume 64 and panning 0x40, plus channel 0
    // with note byte 0, instrument 1 and effect C 0x10. Row 1 is empty. Row 2 holds channel 3 with
    // note 121 and panning 0x80.
    first.entry(1, 56, 3, 64, 0x8, 0x40).entry(0, 0, 1, -1, 0xC, 0x10).endRow().endRow();
    first.entry(3, 121, -1, -1, 0x8, 0x80).endRow();
    PackedRows second;
    second.entry(0, 37, 1, 20).endRow();
    song.patterns = {first, second};
    song.unknownChunk = true;
    return song;
}

TEST(DsmLoader, RiffSongHeaderPanningAndOrders) {
    Module m;
    ASSERT_EQ(test::loadParts(smallDsmfSong().bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeDSM);
    EXPECT_STREQ(m.songTitle, "Riff song");
    EXPECT_STREQ(m.trackerName, "Digisound Interface Kit");
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.defaultSpeed, 4);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.mainVolume, 255);
    // Orders 1, 0, 0xFF are stored.
    EXPECT_EQ(m.orderCount, 2); // the 0xFF entry names no pattern
    EXPECT_EQ(m.orders[0], 1);
    // Stored panning 0, 0x80, 0x40, 0x20 is doubled and held at 255: 0x80 × 2 = 256 becomes 255.
    const std::uint8_t panning[4] = {0, 255, 128, 64};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m.channelPanning[c], panning[c]) << c;
}

TEST(DsmLoader, RiffInstrumentsAndSampleSigns) {
    Module m;
    ASSERT_EQ(test::loadParts(smallDsmfSong().bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_STREQ(m.instruments[1].name, "Words only");
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    // Instrument 1 has no frames, so instrument 2's frames become sample 1.
    EXPECT_EQ(m.instruments[2].sampleMap[50], 1);
    const SampleRecord& a = m.samples[0];
    EXPECT_STREQ(a.name, "Unsigned");
    EXPECT_EQ(a.volume, 128);
    // A rate of 8000 is expected as a relative note of −1 with a finetune of 30.
    EXPECT_EQ(a.relativeNote, -1);
    EXPECT_EQ(a.finetune, 30);
    EXPECT_EQ(a.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(a.loopStart, 2u);
    // The loop end of 5 minus the start of 2 gives 3.
    EXPECT_EQ(a.loopLength, 3u);
    const std::int8_t unsignedFrames[4] = {-1, 127, -128, -2}; // unsigned data, sign converted
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames8(m, 0)[i], unsignedFrames[i]) << i;
    const SampleRecord& b = m.samples[1];
    // Instrument 2 has a loop end of 3, but without flag bit 0x01 no loop is made.
    EXPECT_EQ(b.loopKind(), LOOP_NONE);
    EXPECT_EQ(frames8(m, 1)[0], -128);
    EXPECT_EQ(frames8(m, 1)[2], 127);
}

TEST(DsmLoader, RiffPatternsKeepNotesAndScalePanning) {
    Module m;
    ASSERT_EQ(test::loadParts(smallDsmfSong().bytes(), m), kOk);
    ASSERT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.patterns[0].channels, 4);
    EXPECT_EQ(m.patterns[1].channels, 2);
    // RIFF notes keep their stored value, with no + 24 as in the paragraph layout.
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[kCellNote], 56);
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[kCellInstrument], 3);
    EXPECT_EQ(slot(m, 0, 0, 1, 0), (CellEffect{SetVolume, 255}));
    // Panning 0x40 doubles to 128.
    EXPECT_EQ(slot(m, 0, 0, 1, 1), (CellEffect{SetPanning, 128}));
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 0);
    // Operand 0x10 of effect C becomes SetVolume 64. Note byte 0 leaves the cell's note at 0.
    EXPECT_EQ(slot(m, 0, 0, 0, 1), (CellEffect{SetVolume, 64}));
    EXPECT_EQ(m.patterns[0].cellAt(2, 3)[kCellNote], 0); // past the note range
    EXPECT_EQ(slot(m, 0, 2, 3, 1), (CellEffect{SetPanning, 255}));
    EXPECT_EQ(m.patterns[1].cellAt(0, 0)[kCellNote], 37);
}

TEST(DsmLoader, RiffCountsDecideWhichChunksAreTaken) {
    DsmfSong song = smallDsmfSong();
    // The header counts, not the chunks present, decide what the song holds: one instrument from
    // three INST chunks, and four patterns from two PATT chunks.
    song.instrumentCount = 1; // the later INST chunks are not the song's
    song.patternCount = 4;    // the two missing patterns are empty
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.sampleCount, 1);
    EXPECT_EQ(m.patternCount, 4);
    EXPECT_EQ(m.patterns[3].channels, 1);
    EXPECT_TRUE(m.patterns[3].hasCells());

    // Channel counts 0 and 17 are both refused.
    for (unsigned channels : {0u, 17u}) {
        song.channels = static_cast<std::uint16_t>(channels);
        EXPECT_EQ(test::loadParts(song.bytes(), m), kErrNotFormat) << channels;
    }
    song = smallDsmfSong();
    song.patternCount = 257;
    // A count of 257 patterns is refused even though only two PATT chunks follow.
    EXPECT_EQ(test::loadParts(song.bytes(), m), kErrNotFormat);
}

TEST(DsmLoader, RiffWithoutSongChunkOrCutShortIsRefusedOrSafe) {
    std::vector<std::uint8_t> bytes = smallDsmfSong().bytes();
    std::vector<std::uint8_t> noSong = bytes;
    // Offset 12 is the first chunk id, right after "RIFF", the length and "DSMF".
    std::memcpy(noSong.data() + 12, "SANG", 4);
    Module m;
    EXPECT_EQ(test::loadParts(noSong, m), kErrNotFormat);
    // Every prefix from the DSMF form onward must be refused or load into a module with an empty
    // checkModule report.
    for (std::size_t n = 12; n < bytes.size(); ++n) {
        Module cut;
        const int result =
            test::loadParts({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)}, cut);
        EXPECT_TRUE(result == kOk || result == kErrNotFormat || result == kErrMemory) << n;
        if (result == kOk) {
            EXPECT_EQ(checkModule(cut), "") << n;
        }
    }
    // Chunk lengths that lie: every length field set to extreme values.
    for (std::size_t at = 16; at + 4 <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at - 4, "INST", 4) != 0 &&
            std::memcmp(bytes.data() + at - 4, "PATT", 4) != 0)
            continue;
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0xFF}) {
            std::vector<std::uint8_t> damaged = bytes;
            std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                      damaged.begin() + static_cast<std::ptrdiff_t>(at + 4), v);
            Module d;
            const int result = test::loadParts(damaged, d);
            if (result == kOk) {
                EXPECT_EQ(checkModule(d), "") << at;
            }
        }
    }
}

TEST(DsmLoader, RealRiffSongsStateTheirCounts) {
    const auto files = test::corpusFiles("real", "dsm");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    struct Expect {
        const char* file;
        const char* title;
        int orders, patterns, instruments, samples, channels;
        const char* firstSample;
    } expects[] = {
        {"necros_-_spatial_distortion.dsm", "\"Spatial Distortion\"", 46, 28, 28, 16, 8,
         "Heavenly Chord (Minor)"},
        {"popcorn.dsm", "", 9, 10, 31, 9, 4, ""},
    };
    for (const Expect& e : expects) {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const auto& path) { return path.filename() == e.file; });
        if (it == files.end()) continue;
        Module m;
        ASSERT_EQ(test::loadParts(test::readFileBytes(*it), m), kOk) << e.file;
        char title[33];
        m.getTitle(title);
        EXPECT_STREQ(title, e.title) << e.file;
        EXPECT_EQ(m.orderCount, e.orders) << e.file;
        EXPECT_EQ(m.patternCount, e.patterns) << e.file;
        EXPECT_EQ(m.instrumentCount, e.instruments) << e.file;
        EXPECT_EQ(m.sampleCount, e.samples) << e.file;
        EXPECT_EQ(m.channelCount, e.channels) << e.file;
        EXPECT_STREQ(m.samples[0].name, e.firstSample) << e.file;
        EXPECT_EQ(checkModule(m), "") << e.file;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Dynamic Studio

// Another version is not recognised (see the format table); called directly, the loader refuses it itself.
TEST(DynamicDsmLoader, RefusesAnotherVersionWhenCalledDirectly) {
    DynamicSong song = smallDynamicSong();
    // Called directly, so version 0x21 reaches the loader without a signature check first.
    song.version = 0x21;
    Module m;
    EXPECT_EQ(DynamicDsmLoader().loadBytes(song.bytes(), m), kErrNotFormat);
}

TEST(DynamicDsmLoader, HeaderPanningAndPatternCount) {
    DynamicSong song = smallDynamicSong();
    song.orders = {0, 9, 3};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeDSm);
    EXPECT_STREQ(m.signature, "DSm");
    EXPECT_STREQ(m.songTitle, "Dynamic song");
    EXPECT_STREQ(m.trackerName, "Dynamic Studio");
    EXPECT_EQ(m.channelCount, 2);
    EXPECT_EQ(m.orderCount, 3);
    // The highest order of 9 gives 10 patterns.
    EXPECT_EQ(m.patternCount, 10);
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.channelPanning[0], 0);
    // Stored panning 15 becomes 255, which fits × 17.
    EXPECT_EQ(m.channelPanning[1], 255);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.patterns[9].rows, 64);
    EXPECT_EQ(m.patterns[9].channels, 2);
    // Pattern 9 has no entries, yet it still has the full 64 rows of 2 channels.
    EXPECT_EQ(m.patterns[9].effectSlots, 1);

    // Percent 50 is expected as 127 (50 × 255 / 100 = 127.5), 0 as 0, and 255 held at 255.
    for (auto [percent, volume] : {std::pair{50, 127}, std::pair{0, 0}, std::pair{255, 255}}) {
        song.globalVolume = static_cast<std::uint8_t>(percent);
        ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
        EXPECT_EQ(m.mainVolume, volume) << percent;
    }
}

TEST(DynamicDsmLoader, InstrumentsSamplesAndLoops) {
    DynamicSong song;
    song.instruments = {
        {"Eight", 8, 20, 0, 64, 4, 10},       // looped 8-bit
        {"No type", 0, 20, 0, 64, 0, 0},      // empty: slot reused
        {"Too short", 8, 2, 0, 64, 0, 0},     // empty: slot reused
        {"Sixteen", 16, 4, 3, 32, 0, 2},      // 16-bit, loop of 2 is no loop
        {"Wild tune", 1, 8, 0x13, 16, 6, 40}, // finetune byte past the table, loop past the end
    };
    // Neither "No type" nor "Too short" takes bytes here. The 36 bytes are 20 for "Eight", 8 for
    // the four 16-bit frames of "Sixteen", and 8 for "Wild tune".
    song.sampleData = ramp(20, 1);
    const std::vector<std::uint8_t> sixteen = {0x01, 0x02, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12};
    song.sampleData.insert(song.sampleData.end(), sixteen.begin(), sixteen.end());
    const std::vector<std::uint8_t> last = ramp(8, 0xF0);
    song.sampleData.insert(song.sampleData.end(), last.begin(), last.end());
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 5);
    EXPECT_EQ(m.sampleCount, 3);
    EXPECT_STREQ(m.instruments[1].name, "No type");
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.instruments[2].sampleCount, 0);
    // Instruments 1 and 2 hold no sample, so instruments 3 and 4 use samples 1 and 2.
    EXPECT_EQ(m.instruments[3].sampleMap[10], 1);
    EXPECT_EQ(m.instruments[4].sampleMap[10], 2);

    const SampleRecord& a = m.samples[0];
    EXPECT_STREQ(a.name, "Eight");
    EXPECT_EQ(a.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(a.volume, 255);
    EXPECT_EQ(a.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(a.loopStart, 4u);
    EXPECT_EQ(a.loopLength, 10u);
    EXPECT_EQ(frames8(m, 0)[19], 20);

    const SampleRecord& b = m.samples[1];
    EXPECT_STREQ(b.name, "Sixteen");
    EXPECT_TRUE(b.is16Bit());
    EXPECT_EQ(b.loopKind(), LOOP_NONE);
    EXPECT_EQ(b.volume, 128);
    EXPECT_EQ(b.finetune, 44); // finetune step 3 plays at 8529 Hz
    const auto* words = static_cast<const std::int16_t*>(b.data);
    // 16-bit frames are little-endian: bytes 0x01, 0x02 give 0x0201.
    EXPECT_EQ(words[0], 0x0201);
    EXPECT_EQ(words[1], 0x7FFF);
    EXPECT_EQ(words[2], -32768);
    EXPECT_EQ(words[3], 0x1234);

    const SampleRecord& c = m.samples[2];
    EXPECT_EQ(c.finetune, b.finetune); // 0x13 reads as step 3
    EXPECT_EQ(c.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(c.loopStart, 6u);
    // A loop from 6 of length 40 in 8 frames is cut to 8 − 6 = 2.
    EXPECT_EQ(c.loopLength, 2u);
    // 0xF0 read as a signed byte gives −16.
    EXPECT_EQ(frames8(m, 2)[0], -16);
    EXPECT_EQ(checkModule(m), "");
}

TEST(DynamicDsmLoader, NotesInstrumentsAndEffectTable) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0x00, 0x00, {}},
        {0x00, 0x37, {Arpeggio, 0x37}},
        {0x01, 0x00, {}},
        {0x01, 0x05, {PortaUp, 5}},
        {0x02, 0x06, {PortaDown, 6}},
        {0x0A, 0x00, {}},
        {0x0A, 0x20, {VolSlide, 0x20}},
        {0x03, 0x00, {TonePorta, 0}},
        {0x04, 0x44, {Vibrato, 0x44}},
        {0x05, 0x00, {TonePorta, 0}},
        {0x05, 0x02, {TonePortaVolSlide, 2}},
        {0x06, 0x00, {Vibrato, 0}},
        {0x06, 0x30, {VibratoVolSlide, 0x30}},
        {0x07, 0x12, {Tremolo, 0x12}},
        {0x08, 0x0F, {SetPanning, 255}},
        {0x08, 0x01, {SetPanning, 17}},
        {0x08, 0x35, {FinePortaUp, 5}},
        {0x08, 0x46, {FinePortaDown, 6}},
        {0x08, 0x57, {SetPanning, 0x57}},
        {0x09, 0x10, {SampleOffset, 0x10}},
        {0x0B, 0x01, {PositionJump, 1}},
        {0x0C, 0x20, {SetVolume, 128}},
        {0x0C, 0xFF, {SetVolume, 255}},
        {0x0D, 0x10, {PatternBreak, 0x10}},
        {0x0E, 0xC2, {NoteCut, 2}},
        {0x0F, 0x06, {SetSpeedOrBpm, 6}},
        {0x10, 0x40, {}},
        {0x11, 0x00, {}},
        {0x11, 0x08, {PortaUp, 8}},
        {0x12, 0x00, {}},
        {0x12, 0x09, {PortaDown, 9}},
        {0x13, 0x01, {}},
        {0xFF, 0xFF, {}},
    };
    DynamicSong song;
    // Each case goes in its own row of channel 0 with instrument and note 0, so the 33 cases fill
    // rows 0 to 32 and leave rows 40 to 42 free.
    song.channels = 1;
    song.panning = {8};
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row)
        song.entries.push_back({0, row, 0, 0, 0, cases[row].effect, cases[row].operand});
    // Notes read as n / 2 + 24: 48 stays 48, 1 gives 24, 193 gives 120, and 194 would give 121.
    song.entries.push_back({0, 40, 0, 3, 48, 0, 0});
    song.entries.push_back({0, 41, 0, 0, 1, 0, 0});
    song.entries.push_back({0, 42, 0, 0, 193, 0, 0});
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // Stored panning 8 times 17 gives 136.
    EXPECT_EQ(m.channelPanning[0], 136);
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row)
        EXPECT_EQ(slot(m, 0, row, 0, 0), cases[row].expected)
            << "effect " << int{cases[row].effect} << " operand " << int{cases[row].operand};
    EXPECT_EQ(m.patterns[0].cellAt(40, 0)[kCellNote], 48);
    EXPECT_EQ(m.patterns[0].cellAt(40, 0)[kCellInstrument], 3);
    EXPECT_EQ(m.patterns[0].cellAt(41, 0)[kCellNote], 24); // 1 / 2 + 24
    EXPECT_EQ(m.patterns[0].cellAt(42, 0)[kCellNote], 120);
    song.entries = {{0, 0, 0, 0, 194, 0, 0}};
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[kCellNote], 0); // 121 would be a key off
}

TEST(DynamicDsmLoader, SongWithoutChannelsIsRefused) {
    DynamicSong song = smallDynamicSong();
    song.channels = 0;
    Module m;
    // A channel count of 0 must be refused, as in the paragraph layout.
    EXPECT_EQ(test::loadParts(song.bytes(), m), kErrNotFormat);
}

} // namespace
} // namespace tarnwick

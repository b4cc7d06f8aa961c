// MXM loader: header, the two layouts, instruments and envelopes, the pitch field, run-length pattern rows
// with their effects, the shared sample pools, and damaged files.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// The header is 1872 bytes. It holds the 4-byte tag, then 32-bit order count, restart, channels,
// pattern and instrument counts (to offset 24), then speed, BPM and a 16-bit flags word (to 28).
// The sample-data offset and both pool sizes follow (to 40), then 40 padding bytes, 256 order
// bytes, 512 reserved bytes and 256 pattern offsets: 80 + 256 + 512 + 1024.
constexpr std::size_t kHeaderSize = 1872;

struct MxmEnvelope {
    // These tests load a lastPoint of 0 as a disabled envelope with no points, and any other value
    // as lastPoint + 1 points, capped at 12. A value of 0xFF in sustain or the loop fields sets no
    // sustain or loop flag.
    std::uint8_t lastPoint = 0, sustain = 0xFF, loopStart = 0xFF, loopEnd = 0xFF;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> points; // (distance to the next, value)
};

// Start, loop start and end are pool positions (frames of the sample's width) in both layouts.
struct MxmSample {
    std::uint32_t start = 0, loopStart = 0, end = 0;
    // Flag 0x04 puts the sample in the 16-bit pool, 0x08 gives a loop and 0x10 a ping-pong loop.
    // Volume is on a 0..64 scale, so 48 loads as 192, while panning 64 loads as 64.
    std::uint8_t flags = 0, volume = 64, panning = 128;
    // The loader turns this word into relative note and finetune; the expected pairs are tabled in
    // PitchBecomesRelativeNoteAndFinetune.
    std::uint16_t pitch = 0;
};

struct MxmInstrument {
    // Holds one entry per note, naming a sample within this instrument's own list. The loader
    // shifts it to a song-wide index and gives -1 when it names a sample the instrument lacks.
    std::array<std::uint8_t, 96> map{};
    // Loads doubled (100 becomes 200) when the instrument's volume envelope is enabled, and as 0
    // otherwise.
    std::uint16_t fadeout = 100;
    // The defaults are non-zero and distinct so each field can be told apart after loading. Type
    // is renumbered and depth 3 loads as 6.
    std::uint8_t vibratoType = 1, vibratoSweep = 2, vibratoDepth = 3, vibratoRate = 4;
    MxmEnvelope volume, panning;
    std::vector<MxmSample> samples;
    // The sentinel writes the real record count; any other value declares a count that disagrees
    // with the records that follow.
    std::uint32_t declaredSamples = 0xFFFFFFFF; // default: samples.size()
};

struct MxmPattern {
    // This is stored as a 32-bit count. A count of 0 loads as one empty row, 256 loads, and 257 is
    // refused.
    std::uint32_t rows = 4;
    Bytes data; // the row entries, each row ended by a zero byte
};

struct MxmSong {
    // Layout 1 inserts a table of 2048 absolute sample offsets after the header and stores loop
    // start and end relative to the sample's start. Layout 0 stores absolute 24-bit pool
    // positions.
    bool layout1 = false;
    // Orders are written into a 256-byte table; a list of 257 is refused by the loader.
    std::vector<std::uint8_t> orders{0};
    std::uint32_t restart = 0, channels = 4;
    std::uint8_t speed = 6, bpm = 125;
    // Bit 0 loads as LinearFrequencies and bit 2 delta-codes both pools. Setting all eight low
    // bits still gives only LinearFrequencies and no songFlags.
    std::uint16_t flags = 1;
    std::vector<MxmInstrument> instruments;
    std::vector<MxmPattern> patterns{MxmPattern{}};
    // All 8-bit frames back to back. Samples address them only by position, so two samples may
    // overlap.
    std::vector<std::uint8_t> pool8;
    std::vector<std::uint16_t> pool16; // as stored
    // Same sentinel rule as declaredSamples: another value overrides only the header count, while
    // every pattern and instrument is still written.
    std::uint32_t patternCount = 0xFFFFFFFF, instrumentCount = 0xFFFFFFFF;

    [[nodiscard]] std::vector<std::uint8_t> bytes() const;
};

// Writes 52 bytes: four control bytes and exactly 12 point pairs, zero past the given points and
// cut after the twelfth.
void putEnvelope(Bytes& b, const MxmEnvelope& e) {
    b.u8(e.lastPoint).u8(e.sustain).u8(e.loopStart).u8(e.loopEnd);
    for (std::size_t k = 0; k < 12; ++k) {
        b.u16le(k < e.points.size() ? e.points[k].first : 0);
        b.u16le(k < e.points.size() ? e.points[k].second : 0);
    }
}

void putU24(Bytes& b, std::uint32_t v) {
    // Keeps bits 0..23 only, so layout-0 positions must stay below 2^24 to round-trip.
    b.u16le(v & 0xFFFF).u8(v >> 16);
}

// The body is built first because the header needs absolute file positions (pattern offsets,
// sample-data start) that depend on the body. bodyStart adds the header and, in layout 1, the
// 8192-byte offset table.
std::vector<std::uint8_t> MxmSong::bytes() const {
    Bytes body; // instruments, then patterns, then the pools; placed after the header (and table)
    const std::size_t bodyStart = kHeaderSize + (layout1 ? 2048 * 4 : 0);
    // Every sample in song order, so offset-table entry k belongs to song sample k.
    std::vector<const MxmSample*> all;
    for (const MxmInstrument& in : instruments) {
        const std::size_t start = body.size();
        // The sample count, 96-byte map, fadeout and four vibrato bytes take 106 bytes before the
        // two 52-byte envelopes.
        body.u32le(in.declaredSamples == 0xFFFFFFFF ? static_cast<std::uint32_t>(in.samples.size())
                                                    : in.declaredSamples);
        for (std::uint8_t m : in.map) body.u8(m);
        body.u16le(in.fadeout).u8(in.vibratoType).u8(in.vibratoSweep).u8(in.vibratoDepth).u8(in.vibratoRate);
        // The envelopes end the instrument header at 210 bytes. The loop after them pads it to
        // 256, so layout 0's first sample record sits at 1872 + 256.
        putEnvelope(body, in.volume);
        putEnvelope(body, in.panning);
        while (body.size() < start + 256) body.u8(0);
        for (const MxmSample& s : in.samples) {
            all.push_back(&s);
            if (layout1) {
                // Only the loop start and end are stored, relative to the sample's start; the
                // start itself lives in the offset table. Lead (start 0, loop 2, end 10) stores 2
                // and 10.
                body.u32le(s.loopStart - s.start).u32le(s.end - s.start);
            } else {
                // Layout 0 stores three absolute positions, counted in frames of the sample's
                // width.
                putU24(body, s.start);
                putU24(body, s.loopStart);
                putU24(body, s.end);
            }
            // Both layouts pad each record to 16 bytes: 9 + 3 + 2 + 2 in layout 0, and 8 + 3 + 2 +
            // 3 in layout 1.
            body.u8(s.flags).u8(s.volume).u8(s.panning).u16le(s.pitch).fill(layout1 ? 3 : 2);
        }
    }
    std::vector<std::uint32_t> patternOffsets;
    for (const MxmPattern& p : patterns) {
        // Pattern offsets are absolute, so bodyStart is added to the position inside the body.
        patternOffsets.push_back(static_cast<std::uint32_t>(bodyStart + body.size()));
        body.u32le(p.rows);
        // Row bytes are copied as given; nothing here checks them against the declared row count.
        body.data.insert(body.data.end(), p.data.data.begin(), p.data.data.end());
    }
    // The file position of pool8; pool16 begins right after its last byte.
    const auto sampleData = static_cast<std::uint32_t>(bodyStart + body.size());
    for (std::uint8_t v : pool8) body.u8(v);
    for (std::uint16_t v : pool16) body.u16le(v);

    Bytes b;
    b.text("MXM", 4).u32le(static_cast<std::uint32_t>(orders.size())).u32le(restart).u32le(channels);
    b.u32le(patternCount == 0xFFFFFFFF ? static_cast<std::uint32_t>(patterns.size()) : patternCount);
    b.u32le(instrumentCount == 0xFFFFFFFF ? static_cast<std::uint32_t>(instruments.size()) : instrumentCount);
    // Pool sizes are counted in elements: bytes for pool8 and 16-bit values for pool16.
    b.u8(speed).u8(bpm).u16le(flags).u32le(sampleData).u32le(static_cast<std::uint32_t>(pool8.size()));
    b.u32le(static_cast<std::uint32_t>(pool16.size())).fill(40);
    for (std::size_t k = 0; k < 256; ++k) b.u8(k < orders.size() ? orders[k] : 0);
    b.fill(512);
    // Only 256 offsets fit; a 257th pattern would get no table entry.
    for (std::size_t k = 0; k < 256; ++k) b.u32le(k < patternOffsets.size() ? patternOffsets[k] : 0);
    // Each layout-1 entry is an absolute file offset. An 8-bit sample at start s maps to
    // sampleData + s, and a 16-bit one to sampleData + pool8 size + 2s. The minimal song's 16-bit
    // sample (start 0) maps to sampleData + 10. Entries past the last sample stay 0.
    if (layout1)
        for (std::size_t k = 0; k < 2048; ++k) {
            std::uint32_t offset = 0;
            if (k < all.size())
                offset = (all[k]->flags & 4)
                             ? sampleData + static_cast<std::uint32_t>(pool8.size()) + 2 * all[k]->start
                             : sampleData + all[k]->start;
            b.u32le(offset);
        }
    b.data.insert(b.data.end(), body.data.begin(), body.data.end());
    return b.data;
}

// One channel entry of a pattern row.
struct Entry {
    // This goes in the low five bits of the lead byte. The next line's flags are 0x20, 0x40 and
    // 0x80, so a channel above 31 would set them.
    int channel = 0;
    // A negative note, volume or effect leaves that field out. Instrument is written only with a
    // note, and operand only with an effect.
    int note = -1, instrument = 0, volume = -1, effect = -1, operand = 0;
};

// Each entry starts with a lead byte and each row ends with a zero byte. An entry for channel 0
// with no fields writes a zero lead byte and so ends its row early; an empty row is a single zero.
Bytes rows(const std::vector<std::vector<Entry>>& list) {
    Bytes b;
    for (const auto& row : list) {
        for (const Entry& e : row) {
            unsigned lead = static_cast<unsigned>(e.channel);
            if (e.note >= 0) lead |= 0x20;
            if (e.volume >= 0) lead |= 0x40;
            if (e.effect >= 0) lead |= 0x80;
            b.u8(lead);
            if (e.note >= 0) b.u8(static_cast<unsigned>(e.note)).u8(static_cast<unsigned>(e.instrument));
            if (e.volume >= 0) b.u8(static_cast<unsigned>(e.volume));
            if (e.effect >= 0) b.u8(static_cast<unsigned>(e.effect)).u8(static_cast<unsigned>(e.operand));
        }
        b.u8(0);
    }
    return b;
}

// Two instruments over both pools: an 8-bit looped sample and a 16-bit one.
MxmSong minimalSong(bool layout1 = false) {
    MxmSong song;
    song.layout1 = layout1;
    song.orders = {0, 1};
    song.pool8 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    song.pool16 = {100, 200, 300, 400};
    MxmInstrument lead;
    // Lead's volume envelope has lastPoint 2, which enables it, sustain at point 1 and a loop over
    // points 0..1; this is why its sample's fadeout loads doubled.
    lead.volume = {2, 1, 0, 1, {{10, 64}, {20, 32}, {0, 0}}};
    // A forward loop over pool8 frames 2..9, with volume 48, panning 64 and pitch 0x0100.
    lead.samples = {{0, 2, 10, 0x08, 48, 64, 0x0100}};
    MxmInstrument bass;
    // Every note names bass's second sample, the 16-bit one, which is song sample 2.
    bass.map.fill(1);
    // The first sample is empty (start equals end) with a loop flag. The second is 16-bit,
    // ping-pong, spans pool16 values 0..3 and loops from 1.
    bass.samples = {{0, 0, 0, 0x08, 64, 128, 0}, {0, 1, 4, 0x04 | 0x10, 32, 200, 0x0080}};
    song.instruments = {lead, bass};
    // Row 0 has channel 0 with note, instrument, volume 0x40 and effect 0x0F 6, plus channel 5,
    // which lies outside four channels. Row 1 holds note 97 on channel 1, and rows 2 and 3 are
    // empty.
    song.patterns[0].data = rows({{{0, 49, 1, 0x40, 0x0F, 6}, {5, 60, 2}}, {{1, 97, 0}}, {}, {}});
    // Pattern 1 has two rows. Its only entry, on channel 3, has no note, volume 0xF4, effect 38
    // and operand 3.
    song.patterns.push_back(MxmPattern{2, rows({{{3, -1, 0, 0xF4, 38, 3}}, {}})});
    return song;
}

std::vector<std::uint8_t> minimalMxm() {
    return minimalSong().bytes();
}

std::vector<test::SignatureCase> mxmSignatures() {
    // The exact tag is recognised as MXM; one changed letter gives no match.
    return {{"MXM", test::probeWith(0, "MXM"), "MXM"}, {"MXN", test::probeWith(0, "MXN"), ""}};
}

// These are byte offsets in minimalMxm's output: the order, restart, channel, pattern and
// instrument fields, the sample-data offset, both pool sizes, the first pattern offset, the first
// instrument's sample count, and two bytes of its first sample's positions.
const test::FormatCaseRegistrar kMxmRow{{"MXM",
                                         TypeMXM,
                                         minimalMxm,
                                         {4, 8, 12, 16, 20, 28, 32, 36, 848, 1872, 1872 + 256, 1872 + 260},
                                         "",
                                         0,
                                         mxmSignatures}};

TEST(MxmLoader, ReadsTheHeader) {
    MxmSong song = minimalSong();
    song.restart = 1;
    // Restart 1 must come through, and setting all eight flag bits must still give only
    // LinearFrequencies and no songFlags.
    song.flags = 0xFF;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeMXM);
    EXPECT_STREQ(m.signature, "MXM");
    EXPECT_STREQ(m.trackerName, "..converted..");
    EXPECT_EQ(m.orderCount, 2);
    EXPECT_EQ(m.orders[1], 1);
    EXPECT_EQ(m.restartPosition, 1);
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.instrumentCount, 2);
    // Lead's one sample plus bass's two.
    EXPECT_EQ(m.sampleCount, 3);
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.flags, LinearFrequencies);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.channelPanning[0], 0);
}

TEST(MxmLoader, CountsBeyondTheTablesAreRefused) {
    Module m;
    // Each case exceeds one fixed table on its own: 33 channels, or 257 patterns, instruments or
    // orders.
    for (int field : {0, 1, 2, 3}) {
        MxmSong song = minimalSong();
        if (field == 0) song.channels = 33;
        if (field == 1) song.patternCount = 257;
        if (field == 2) song.instrumentCount = 257;
        if (field == 3) song.orders.assign(257, 0);
        EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrNotFormat) << field;
    }
    MxmSong crowded = minimalSong();
    crowded.instruments[1].samples.resize(255); // with the first instrument's sample: 256 in all
    ASSERT_EQ(test::loadChecked(crowded.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 256);
    // This declares 256 where 255 records follow. With lead's sample that makes 257, one over the
    // limit, and the file is refused.
    crowded.instruments[1].declaredSamples = 256;
    EXPECT_EQ(test::loadChecked(crowded.bytes(), m), kErrNotFormat);
    // 1000 bytes end inside the pattern offset table, before the 1872-byte header is complete.
    const std::vector<std::uint8_t> whole = minimalMxm();
    EXPECT_EQ(test::loadBytes(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 1000), m),
              kErrNotFormat);
}

TEST(MxmLoader, BothLayoutsGiveTheSameSong) {
    Module a, b;
    // Layout 0 and layout 1 encode minimalSong differently but must load to identical samples,
    // frame data included.
    ASSERT_EQ(test::loadChecked(minimalSong(false).bytes(), a), kOk);
    ASSERT_EQ(test::loadChecked(minimalSong(true).bytes(), b), kOk);
    ASSERT_EQ(a.sampleCount, b.sampleCount);
    for (int k = 0; k < a.sampleCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(a.samples[k].length, b.samples[k].length);
        EXPECT_EQ(a.samples[k].loopStart, b.samples[k].loopStart);
        EXPECT_EQ(a.samples[k].loopLength, b.samples[k].loopLength);
        EXPECT_EQ(a.samples[k].type, b.samples[k].type);
        // Empty samples carry no data to compare.
        if (a.samples[k].length) {
            EXPECT_EQ(std::memcmp(a.samples[k].data, b.samples[k].data,
                                  a.samples[k].length * (a.samples[k].is16Bit() ? 2u : 1u)),
                      0);
        }
    }
}

TEST(MxmLoader, NoteMapNamingAnotherInstrumentsSampleMeansTheOffsetTableLayout) {
    // The first instrument's map names sample 1 of 1: the bytes at 1872 cannot be an instrument, so the
    // file is read as having a sample offset table and its instruments are not where this file put them.
    MxmSong song = minimalSong();
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 3);
    // This names sample 1 while lead owns only sample 0, so the file is read as layout 1 and the
    // song loads without samples.
    song.instruments[0].map[5] = 1;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 0);

    // A first instrument without samples, whatever its note map, is an instrument.
    song.instruments.insert(song.instruments.begin(), MxmInstrument{});
    // Names sample 9 though it has none; an instrument without samples still keeps layout 0.
    song.instruments[0].map.fill(9);
    // Restores lead's map so only the new instrument's map could change the reading.
    song.instruments[1].map[5] = 0;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 3);
    EXPECT_EQ(m.instruments[0].sampleCount, 0);
    // With no samples, every note maps to -1.
    EXPECT_EQ(m.instruments[0].sampleMap[0], -1);
}

TEST(MxmLoader, InstrumentsMapTheirNotesToTheirOwnSamples) {
    MxmSong song = minimalSong();
    // Entry 10 names bass's first sample, song sample 1. Entry 11 names a third sample bass does
    // not have.
    song.instruments[1].map[10] = 0;
    song.instruments[1].map[11] = 2; // beyond the instrument's two samples
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    const InstrumentRecord& lead = m.instruments[0];
    EXPECT_EQ(lead.sampleCount, 1);
    EXPECT_EQ(lead.sampleMap[0], 0);
    EXPECT_EQ(lead.sampleMap[95], 0);
    // The stored map covers 96 notes, so 96..119 load as -1.
    EXPECT_EQ(lead.sampleMap[96], -1);
    const InstrumentRecord& bass = m.instruments[1];
    EXPECT_EQ(bass.sampleCount, 2);
    // Filled with 1: bass's second sample is song sample 1 + 1 = 2, after lead's one.
    EXPECT_EQ(bass.sampleMap[0], 2);
    EXPECT_EQ(bass.sampleMap[10], 1);
    EXPECT_EQ(bass.sampleMap[11], -1);
    EXPECT_EQ(bass.sampleMap[119], -1);

    const SampleRecord& s = m.samples[0];
    EXPECT_EQ(s.flags, SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING);
    // 48 of 64 loads as 192.
    EXPECT_EQ(s.volume, 192);
    EXPECT_EQ(s.panning, 64);
    // Envelope numbers are 1-based, one per instrument: lead's are 1, and bass's volume envelope
    // is 2.
    EXPECT_EQ(s.volumeEnvelope, 1);
    EXPECT_EQ(s.panningEnvelope, 1);
    // Stored 1 loads as 3 and depth 3 as 6, while sweep and rate stay as stored.
    EXPECT_EQ(s.vibratoType, 3);
    EXPECT_EQ(s.vibratoSweep, 2);
    EXPECT_EQ(s.vibratoDepth, 6);
    EXPECT_EQ(s.vibratoRate, 4);
    EXPECT_EQ(s.fadeout, 200);          // the volume envelope is on
    EXPECT_EQ(m.samples[1].fadeout, 0); // the second instrument's is off
    EXPECT_EQ(m.samples[2].volumeEnvelope, 2);
}

TEST(MxmLoader, VibratoWaveformsAreRenumbered) {
    // Pairs of stored and loaded waveform numbers; stored 4 loads as 0, like stored 0.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {{0, 0}, {1, 3}, {2, 1}, {3, 2}, {4, 0}};
    for (const auto& [stored, expected] : cases) {
        MxmSong song = minimalSong();
        song.instruments[0].vibratoType = stored;
        Module m;
        ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
        EXPECT_EQ(m.samples[0].vibratoType, expected) << int(stored);
    }
}

TEST(MxmLoader, EnvelopesFromDistances) {
    MxmSong song = minimalSong();
    // Distances 10, 20 and 30 give positions 0, 10, 30 and 60. Values load times four, and 99
    // loads as 256 like 64. Sustain and loop at 0xFF leave only ENV_ENABLED.
    song.instruments[0].volume = {3, 0xFF, 0xFF, 0xFF, {{10, 64}, {20, 32}, {30, 16}, {0, 99}}};
    song.instruments[0].panning = {20, 11, 2, 1, {}}; // more points than stored; loop backwards
    // lastPoint 2 with sustain 2 and a loop 1..2 sets all three flags.
    song.instruments[1].volume = {2, 2, 1, 2, {{1, 1}, {1, 1}, {1, 1}}};
    song.instruments.push_back(MxmInstrument{}); // no samples, still two envelopes
    // lastPoint 0 loads as a disabled envelope with no points.
    song.instruments.back().volume.lastPoint = 0;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    // Each of the three instruments yields one volume and one panning envelope.
    ASSERT_EQ(m.volumeEnvelopeCount, 3);
    ASSERT_EQ(m.panningEnvelopeCount, 3);
    ASSERT_EQ(m.volumeEnvelopes.count, 3u);
    const Envelope& v = m.volumeEnvelopes.items[0];
    EXPECT_EQ(v.pointCount, 4);
    EXPECT_EQ(v.flags, ENV_ENABLED);
    const std::array<std::uint16_t, 4> positions = {0, 10, 30, 60};
    const std::array<std::uint16_t, 4> values = {256, 128, 64, 256};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(v.points[k].position, positions[k]);
        EXPECT_EQ(v.points[k].value, values[k]);
    }
    const Envelope& p = m.panningEnvelopes.items[0];
    // lastPoint 20 is capped at the 12 stored points. Sustain 11 is kept, but the backward loop
    // from 2 to 1 sets no loop flag.
    EXPECT_EQ(p.pointCount, 12);
    EXPECT_EQ(p.sustainPoint, 11);
    EXPECT_EQ(p.flags, ENV_ENABLED | ENV_SUSTAIN);
    const Envelope& both = m.volumeEnvelopes.items[1];
    EXPECT_EQ(both.flags, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP);
    EXPECT_EQ(both.sustainPoint, 2);
    EXPECT_EQ(both.loopStart, 1);
    EXPECT_EQ(both.loopEnd, 2);
    EXPECT_EQ(m.volumeEnvelopes.items[2].flags, 0);
    EXPECT_EQ(m.volumeEnvelopes.items[2].pointCount, 0);
}

TEST(MxmLoader, PitchBecomesRelativeNoteAndFinetune) {
    struct Case {
        std::uint16_t pitch;
        int relativeNote, finetune;
    };
    // Each stored pitch is paired with the relative note and finetune it must load as. The values
    // sit on both sides of byte boundaries and include words with the top bit set.
    const std::vector<Case> cases = {{0x0000, 1, -128},    {0x0100, 2, -128},   {0x0080, 0, 64},
                                     {0xFF80, -1, 64},     {0x0081, 0, 0},      {0x9F10, -96, -120},
                                     {0x7F00, -128, -128}, {0xF400, -11, -128}, {0x0C40, 12, 32}};
    MxmSong song = minimalSong();
    MxmInstrument pitches;
    // Every case is an empty sample after minimalSong's three samples, hence index 3 + k below.
    for (const Case& c : cases) pitches.samples.push_back({0, 0, 0, 0, 64, 128, c.pitch});
    song.instruments.push_back(pitches);
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const SampleRecord& s = m.samples[3 + k];
        EXPECT_EQ(s.relativeNote, cases[k].relativeNote) << std::hex << cases[k].pitch;
        EXPECT_EQ(s.finetune, cases[k].finetune) << std::hex << cases[k].pitch;
        EXPECT_EQ(s.length, 0u); // empty samples stay in the song
        EXPECT_EQ(s.data, nullptr);
    }
}

const std::uint8_t* cellOf(const Module& m, int pattern, int row, int channel) {
    // The cell's bytes are note, instrument, then a code and operand for each effect slot.
    return m.patterns[pattern].cellAt(row, channel);
}

TEST(MxmLoader, PatternRowsOfEveryEntryForm) {
    Module m;
    ASSERT_EQ(test::loadChecked(minimalSong().bytes(), m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 4);
    EXPECT_EQ(p.channels, 4);
    // Two slots: the volume column fills slot 0 (bytes 2 and 3) and the effect fills slot 1 (bytes
    // 4 and 5).
    EXPECT_EQ(p.effectSlots, 2);
    const std::uint8_t* c = cellOf(m, 0, 0, 0);
    EXPECT_EQ(c[0], 49);
    EXPECT_EQ(c[1], 1);
    EXPECT_EQ(c[2], SetVolume);
    // Volume-column 0x40 loads as SetVolume 192, and effect 0x0F with 6 as SetSpeedOrBpm 6.
    EXPECT_EQ(c[3], 192);
    EXPECT_EQ(c[4], SetSpeedOrBpm);
    EXPECT_EQ(c[5], 6);
    EXPECT_EQ(cellOf(m, 0, 1, 1)[0], NoteKeyOff); // channel 5 lies outside the song's 4 and is dropped
    // An empty row leaves the cell's note at 0.
    EXPECT_EQ(cellOf(m, 0, 2, 0)[0], 0);
    // Effect 38 stands for E2: fine portamento down; volume column 0xF4 is a tone portamento of 4.
    c = cellOf(m, 1, 0, 3);
    // This entry has no note.
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[2], TonePorta);
    EXPECT_EQ(c[3], 4);
    EXPECT_EQ(c[4], FinePortaDown);
    EXPECT_EQ(c[5], 3);
}

TEST(MxmLoader, VolumeColumnAndEffects) {
    struct Case {
        int volume, effect, operand;
        CellEffect slot0, slot1;
    };
    // Each case puts one volume-column value and one effect on row 0, channel 2. An empty
    // CellEffect means that column yields nothing, as for volume 0xC0, 0xF0 and 0x60 and for
    // effect 0x13.
    const std::vector<Case> cases = {
        {0x50, 0x00, 0x37, {SetVolume, 255}, {Arpeggio, 0x37}},
        {0xC0, 0x13, 0x01, {}, {}},
        {0xC8, 0x0C, 0x20, {SetPanning, 136}, {SetVolume, 128}},
        {0xF0, 0x0E, 0x61, {}, {PatternLoop, 1}},
        {0x60, 0x21, 0x15, {}, {ExtraFinePortaUp, 5}},
        {0x65, 42, 0x02, {VolSlide, 5}, {PatternLoop, 2}},
        {0xA3, 50, 0x0F, {Vibrato, 0x30}, {PatternDelay, 0x0F}},
        {0x91, 36, 0x10, {FineVolSlideUp, 1}, {FinePortaUp, 0}}, // the operand's own high nibble is kept
    };
    for (const Case& k : cases) {
        MxmSong song = minimalSong();
        // Three empty rows follow, so the pattern keeps its four rows.
        song.patterns[0].data = rows({{{2, -1, 0, k.volume, k.effect, k.operand}}, {}, {}, {}});
        Module m;
        ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
        const std::uint8_t* c = cellOf(m, 0, 0, 2);
        SCOPED_TRACE(testing::Message()
                     << "volume 0x" << std::hex << k.volume << " effect " << std::dec << k.effect);
        EXPECT_EQ(c[2], k.slot0.code);
        EXPECT_EQ(c[3], k.slot0.operand);
        EXPECT_EQ(c[4], k.slot1.code);
        EXPECT_EQ(c[5], k.slot1.operand);
    }
}

TEST(MxmLoader, PatternRowCounts) {
    MxmSong song = minimalSong();
    // A zero row count with no row bytes.
    song.patterns[0] = MxmPattern{0, rows({})};
    song.patterns[1] = MxmPattern{256, rows({{{0, 200, 1}, {0, -1, 0, 0x20}}})}; // then the pools
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 1); // no rows: one empty row
    EXPECT_EQ(m.patterns[1].rows, 256);
    // Note 200 comes first, then a volume-only entry for the same channel in the same row.
    const std::uint8_t* c = cellOf(m, 1, 0, 0);
    EXPECT_EQ(c[0], 0); // no note value past the note cut
    EXPECT_EQ(c[1], 1); // a second entry for the channel adds its fields
    EXPECT_EQ(c[2], SetVolume);
    // One row over the 256 limit is refused.
    song.patterns[1].rows = 257;
    EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrNotFormat);
}

TEST(MxmLoader, SamplesComeFromTheSharedPools) {
    MxmSong song = minimalSong();
    song.flags = 1 | 4; // delta-coded pools: running sums over each whole pool
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    const SampleRecord& s8 = m.samples[0];
    EXPECT_EQ(s8.length, 10u);
    EXPECT_EQ(s8.loopStart, 2u);
    EXPECT_EQ(s8.loopLength, 8u);
    EXPECT_EQ(s8.loopKind(), LOOP_FORWARD);
    const auto* frames = static_cast<const std::int8_t*>(s8.data);
    // Running sums of 1..10: frame 3 is 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[3], 10);
    EXPECT_EQ(m.samples[1].length, 0u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_NONE); // an empty sample has nothing to loop
    const SampleRecord& s16 = m.samples[2];
    EXPECT_TRUE(s16.is16Bit());
    EXPECT_EQ(s16.loopKind(), LOOP_PINGPONG); // ping-pong wins over forward
    // Positions 0, 1 and 4 give length 4, loop start 1 and loop length 3.
    EXPECT_EQ(s16.length, 4u);
    EXPECT_EQ(s16.loopStart, 1u);
    EXPECT_EQ(s16.loopLength, 3u);
    // Pitch 0x0080 gives relative note 0 and finetune 64, as in the pitch table.
    EXPECT_EQ(s16.relativeNote, 0);
    EXPECT_EQ(s16.finetune, 64);
    const auto* wide = static_cast<const std::int16_t*>(s16.data);
    EXPECT_EQ(wide[0], 100);
    // The running sum 100 + 200 + 300 + 400.
    EXPECT_EQ(wide[3], 1000);
}

TEST(MxmLoader, SixteenBitStartsCountFromTheFirstSixteenBitSample) {
    MxmSong song = minimalSong();
    // Positions of 16-bit samples that begin past the 8-bit pool in 16-bit units (5 here).
    song.instruments[1].samples = {{5, 5, 7, 0x04 | 0x08, 64, 128, 0}, {7, 7, 9, 0x04, 64, 128, 0}};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    // Start 5 is pool16's first value (100). The second sample starts at 7, two values further on,
    // so its frame 1 is pool16 value 3 (400).
    EXPECT_EQ(static_cast<const std::int16_t*>(m.samples[1].data)[0], 100);
    EXPECT_EQ(static_cast<const std::int16_t*>(m.samples[2].data)[1], 400);
    song.instruments[1].samples[1].start = 4; // before the first 16-bit sample
    EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrNotFormat);
}

TEST(MxmLoader, SamplesOutsideTheirPoolAreRefused) {
    const std::vector<MxmSample> broken = {
        {0, 12, 10, 0x08, 64, 128, 0}, // loop start past the end
        {4, 2, 10, 0x08, 64, 128, 0},  // loop start before the start
        {6, 6, 2, 0x00, 64, 128, 0},   // end before start
        {0, 0, 11, 0x00, 64, 128, 0},  // past the 10-byte pool
        {0, 0, 5, 0x04, 64, 128, 0},   // past the 4-value pool
    };
    // Each broken sample replaces lead's and is the only one in its instrument.
    for (const MxmSample& s : broken) {
        MxmSong song = minimalSong();
        song.instruments[0].samples = {s};
        Module m;
        EXPECT_EQ(test::loadChecked(song.bytes(), m), kErrNotFormat)
            << s.start << " " << s.loopStart << " " << s.end;
    }
    MxmSong loopless = minimalSong();
    loopless.instruments[0].samples = {{0, 99, 10, 0x00, 64, 128, 0}}; // no loop: its loop start is not used
    Module m;
    ASSERT_EQ(test::loadChecked(loopless.bytes(), m), kOk);
    // Without a loop flag the loop start loads as 0, whatever was stored.
    EXPECT_EQ(m.samples[0].loopStart, 0u);
}

TEST(MxmLoader, PoolsLongerThanTheFileAreCut) {
    MxmSong song = minimalSong();
    std::vector<std::uint8_t> bytes = song.bytes();
    bytes.resize(bytes.size() - 6); // the 16-bit pool loses three values
    Module m;
    ASSERT_EQ(test::loadBytes(bytes, m), kOk);
    EXPECT_EQ(checkModule(m), "");
    // Only pool16's first value survives. The 16-bit sample shrinks to one frame, and its loop,
    // which started at 1, is dropped.
    EXPECT_EQ(m.samples[2].length, 1u);
    EXPECT_EQ(m.samples[2].loopKind(), LOOP_NONE);
}

TEST(MxmLoader, OffsetTableEntriesBeforeThePoolAreRefused) {
    // In layout 1, sample 0's file offset is the first table entry, right after the header.
    MxmSong song = minimalSong(true);
    std::vector<std::uint8_t> bytes = song.bytes();
    // Sample 0's offset equals sampleData, which here lies between 10064 and 65536. Clearing its
    // second byte leaves a value under 256, inside the header.
    bytes[kHeaderSize + 1] = 0; // sample 0's offset now lies before the pool
    Module m;
    EXPECT_EQ(test::loadBytes(bytes, m), kErrNotFormat);
}

} // namespace

TEST(MxmLoader, AFileCutInsideItsFirstInstrumentIsRefusedAndOneCutInItsSamplesLoads) {
    for (const bool layout1 : {false, true}) {
        const std::vector<std::uint8_t> whole = minimalSong(layout1).bytes();
        // Instruments start after the header and, in layout 1, after the 8192-byte table. 100
        // bytes in falls inside the first 256-byte instrument header.
        const std::size_t firstInstrument = 1872 + (layout1 ? 2048 * 4 : 0);
        std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + firstInstrument + 100);
        Module m;
        EXPECT_EQ(test::loadBytes(cut, m), kErrNotFormat) << layout1;
        // cutShort is set even though the load is refused.
        EXPECT_TRUE(m.cutShort());

        // Dropping the last byte cuts only pool16's final value.
        cut.assign(whole.begin(), whole.end() - 1);
        ASSERT_EQ(test::loadBytes(cut, m), kOk) << layout1;
        EXPECT_EQ(m.fileBytes, whole.size() - 1);
        // bytesNeeded is the full size the loader expected, one more than fileBytes.
        EXPECT_EQ(m.bytesNeeded, whole.size());
    }
}

} // namespace tarnwick

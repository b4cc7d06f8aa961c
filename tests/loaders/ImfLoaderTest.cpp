// Imago Orpheus loader: recognition, header and channels, packed patterns, effects, multi-sample
// instruments with envelopes, samples, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/ImfLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Envelope as the builder writes it: up to 16 (tick, value) points go into a point table, while
// count, sustain, loop points and flags go into a separate descriptor. The stated count therefore
// need not match the points given; the envelope test claims 20 points while supplying one.
struct ImfEnvelope {
    std::vector<std::pair<unsigned, unsigned>> points; // (tick, value)
    std::uint8_t count = 0, sustain = 0, loopStart = 0, loopEnd = 0, flags = 0;
};

// One sample header and its data. Judged by what the tests expect back, the flag bits are 0x01
// loop, 0x02 ping-pong, 0x04 16-bit and 0x08 own panning.
struct ImfSample {
    std::uint32_t length = 0; // bytes stored and claimed, unless claimedLength is set
    std::uint32_t loopStart = 0, loopEnd = 0;
    std::uint32_t frequency = 8363;
    std::uint8_t volume = 64, panning = 128, flags = 0;
    // At -1 the header states `length`. Any other value is written as the length field while only
    // `length` data bytes follow, which describes a file shorter than it claims.
    std::int64_t claimedLength = -1;
};

// Instrument: a name, a 120-entry note map of instrument-local sample numbers, two envelopes, a
// fadeout and its own samples, which are written straight after its header.
struct ImfInstrument {
    std::string name = "instrument";
    std::vector<std::uint8_t> map = std::vector<std::uint8_t>(120, 0);
    ImfEnvelope volume, panning;
    std::uint16_t fadeout = 0;
    std::vector<ImfSample> samples;
};

// lengthAdjust lets a test state a block length that differs from the packed bytes plus the 4-byte
// pattern header.
struct ImfPattern {
    std::uint16_t rows = 64;
    std::vector<std::uint8_t> packed;
    int lengthAdjust = 0; // added to the stored length field
};

// Whole IMF file in stored order: a 64-byte header with "IM10" at offset 60, 32 channel records of
// 16 bytes and a 256-byte order table. Each pattern and each instrument with its samples follows,
// so the first pattern starts at 832.
struct ImfSong {
    std::string title = "Imf song";
    std::uint16_t orderCount = 1, flags = 1;
    // Added to the real sizes, so a header can state more patterns or instruments than actually
    // follow.
    int patternCountAdjust = 0, instrumentCountAdjust = 0;
    std::uint8_t speed = 6, bpm = 125, volume = 48;
    // Channel statuses. The tests expect the channel count to be one past the last channel whose
    // status is not 2, with a minimum of 1, so muted channels (status 1) still count.
    std::vector<std::uint8_t> status = std::vector<std::uint8_t>(32, 2);
    std::vector<std::uint8_t> orders{0};
    std::vector<ImfPattern> patterns{ImfPattern{}};
    std::vector<ImfInstrument> instruments;

    // Only channels 0 and 1 are on, which gives the two-channel song the header test expects.
    ImfSong() { status[0] = status[1] = 0; }

    // With points true, writes 16 (tick, value) pairs of 4 bytes each, zero-filled past the given
    // points. Otherwise writes the 8-byte descriptor: count, sustain, loop start, loop end, flags
    // and 3 padding bytes.
    static void envelope(Bytes& b, const ImfEnvelope& e, bool points) {
        if (points) {
            for (int k = 0; k < 16; ++k) {
                auto point =
                    k < static_cast<int>(e.points.size()) ? e.points[k] : std::pair<unsigned, unsigned>{};
                b.u16le(point.first).u16le(point.second);
            }
            return;
        }
        b.u8(e.count).u8(e.sustain).u8(e.loopStart).u8(e.loopEnd).u8(e.flags).fill(3);
    }

    // Header offsets: title 0, order count 32, pattern count 34, instrument count 36, flags 38,
    // speed 48, bpm 49 and volume 50. The registry row's count fields point at these.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.text(title, 32).u16le(orderCount);
        b.u16le(static_cast<unsigned>(static_cast<int>(patterns.size()) + patternCountAdjust));
        b.u16le(static_cast<unsigned>(static_cast<int>(instruments.size()) + instrumentCountAdjust));
        b.u16le(flags).fill(8).u8(speed).u8(bpm).u8(volume).fill(9).text("IM10", 4);
        // Each channel record is 16 bytes: a 12-byte name, two zero bytes, panning 128 and the
        // status byte.
        for (int c = 0; c < 32; ++c) b.text("chan", 12).u8(0).u8(0).u8(128).u8(status[c]);
        // Orders past the list are filled with 255, so the table is always 256 bytes whatever
        // orderCount states.
        for (int o = 0; o < 256; ++o) b.u8(o < static_cast<int>(orders.size()) ? orders[o] : 255);
        for (const ImfPattern& p : patterns) {
            // The stored length includes the 4-byte length/rows header, so an empty pattern stores
            // 4.
            b.u16le(static_cast<unsigned>(static_cast<int>(p.packed.size()) + 4 + p.lengthAdjust))
                .u16le(p.rows);
            b.data.insert(b.data.end(), p.packed.begin(), p.packed.end());
        }
        // Instrument layout: name 32, map 120, 8 spare, volume and panning point tables of 64
        // each, 64 spare, then the two 8-byte descriptors at +352 and +360. After 8 more spare
        // bytes come the fadeout at +376, the sample count at +378 and "II10" at +380, for 384
        // bytes in all.
        for (const ImfInstrument& in : instruments) {
            b.text(in.name, 32);
            b.data.insert(b.data.end(), in.map.begin(), in.map.end());
            b.fill(8);
            envelope(b, in.volume, true);
            envelope(b, in.panning, true);
            b.fill(64);
            envelope(b, in.volume, false);
            envelope(b, in.panning, false);
            b.fill(8).u16le(in.fadeout).u16le(static_cast<unsigned>(in.samples.size())).text("II10", 4);
            int n = 0;
            // Sample header: a 13-byte file name plus 3 spare, length at +16, then loop start,
            // loop end and frequency. Volume sits at +32, panning at +33, flags at +48 and "IS10"
            // at +60, giving 64 bytes before the data.
            for (const ImfSample& s : in.samples) {
                // Names restart at smp0 for each instrument because n is declared inside the
                // instrument loop.
                b.text("smp" + std::to_string(n++) + ".wav", 13).fill(3);
                b.u32le(s.claimedLength >= 0 ? static_cast<std::uint32_t>(s.claimedLength) : s.length);
                b.u32le(s.loopStart).u32le(s.loopEnd).u32le(s.frequency);
                b.u8(s.volume).u8(s.panning).fill(14).u8(s.flags).fill(11).text("IS10", 4);
                // Every sample's data follows the ramp (i*7+1) mod 256, starting 1, 8, 15, 22; the
                // data tests check these values.
                for (std::uint32_t i = 0; i < s.length; ++i) b.u8((i * 7 + 1) & 0xFF);
            }
        }
        return b.data;
    }
};

// Packed entry builder: channel, optional note/instrument, optional effects.
struct Entry {
    // A value of -1 for the note or for either effect leaves that part out of the entry.
    int channel = 0;
    int note = -1, instrument = 0;
    int fx1 = -1, op1 = 0, fx2 = -1, op2 = 0;
};
// The mask byte holds the channel in bits 0-4 (channels above 31 wrap), 0x20 for note and
// instrument, 0x40 for the first effect pair and 0x80 for the second. The parts follow in that
// order. A zero byte, pushed separately by the tests, ends a row.
void put(std::vector<std::uint8_t>& packed, const Entry& e) {
    std::uint8_t b = static_cast<std::uint8_t>(e.channel & 31);
    if (e.note >= 0) b |= 0x20;
    if (e.fx1 >= 0) b |= 0x40;
    if (e.fx2 >= 0) b |= 0x80;
    packed.push_back(b);
    if (e.note >= 0) {
        packed.push_back(static_cast<std::uint8_t>(e.note));
        packed.push_back(static_cast<std::uint8_t>(e.instrument));
    }
    if (e.fx1 >= 0) {
        packed.push_back(static_cast<std::uint8_t>(e.fx1));
        packed.push_back(static_cast<std::uint8_t>(e.op1));
    }
    if (e.fx2 >= 0) {
        packed.push_back(static_cast<std::uint8_t>(e.fx2));
        packed.push_back(static_cast<std::uint8_t>(e.op2));
    }
}

// One instrument with a single 8-bit, non-looping sample of `length` bytes and an all-zero map, so
// every note plays that sample.
ImfInstrument oneSampleInstrument(std::uint32_t length = 16) {
    ImfInstrument in;
    in.samples.push_back({});
    in.samples[0].length = length;
    return in;
}

TEST(ImfLoader, HeaderFields) {
    ImfSong song;
    song.instruments.push_back(oneSampleInstrument());
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeIMF);
    EXPECT_STREQ(m.signature, "IM10");
    EXPECT_STREQ(m.songTitle, "Imf song");
    EXPECT_STREQ(m.trackerName, "Imago Orpheus");
    EXPECT_EQ(m.flags, LinearFrequencies);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.mainVolume, 192); // 48 on the 0..255 scale
    EXPECT_EQ(m.channelCount, 2);
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[1], 192);
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.sampleCount, 1);

    song.flags = 0xFFFE; // only bit 0 selects the frequency table
    song.volume = 200;   // limited to 64
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.mainVolume, 255);
}

TEST(ImfLoader, ChannelCountFollowsTheStatuses) {
    struct Case {
        std::vector<std::uint8_t> status;
        int channels;
    } cases[] = {
        {{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 16}, // then 2 x 16
        {{}, 1},                                                // all 32 off
        {{0, 2, 2, 0}, 4},                                      // off channels inside the song stay
        {std::vector<std::uint8_t>(32, 1), 32},                 // muted channels count
        {std::vector<std::uint8_t>(32, 0), 32},
    };
    for (const Case& c : cases) {
        ImfSong song;
        // Each case starts from all 32 channels off and overwrites only the leading statuses it
        // lists.
        song.status.assign(32, 2);
        std::copy(c.status.begin(), c.status.end(), song.status.begin());
        Module m;
        ASSERT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kOk);
        EXPECT_EQ(m.channelCount, c.channels);
        EXPECT_EQ(m.patterns[0].channels, c.channels);
    }
}

TEST(ImfLoader, OrderListKeepsTheStatedCountAndMarks255) {
    ImfSong song;
    song.orderCount = 4;
    song.orders = {0, 255, 0, 9, 0};
    Module m;
    ASSERT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kOk);
    // Through the loader alone all 4 stated entries stay: 255 becomes 254, and 9 stays even though
    // only pattern 0 exists. The fifth written entry lies beyond the count, so orders[4] remains
    // 0.
    EXPECT_EQ(m.orderCount, 4);
    EXPECT_EQ(m.orders[1], 254);
    EXPECT_EQ(m.orders[3], 9);
    EXPECT_EQ(m.orders[4], 0);
    // After loading, entries that name no pattern are gone.
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    // In this one-pattern song, 254 and 9 are removed from {0, 254, 0, 9}, leaving two orders.
    EXPECT_EQ(m.orderCount, 2);
}

TEST(ImfLoader, PackedRowsBecomeCells) {
    ImfSong song;
    song.status[2] = 0; // three channels
    auto& packed = song.patterns[0].packed;
    // Note bytes hold the octave in the high nibble and the semitone in the low one, plus 1: 0x4B
    // gives 4*12 + 11 + 1 = 60, 0x00 gives 1 and 0x9B gives 120. Effect 12 operand 32 becomes
    // SetVolume 128.
    put(packed, {0, 0x4B, 3, 12, 32, 13, 0x0F}); // note 60, instrument 3, both effects
    put(packed, {2, 0xA0, 0});                   // key off
    put(packed, {5, 0x40, 1});                   // channel past the song: dropped
    packed.push_back(0);
    put(packed, {1, 0xFF, 7, -1, 0, 29, 2}); // no note, instrument kept, second effect only
    put(packed, {0, 0x00, 0});               // C of octave 0
    packed.push_back(0);
    put(packed, {0, 0xFE, 0});       // past the note range: no note
    put(packed, {1, 0x9B, 0, 1, 3}); // top note 120, first effect only
    packed.push_back(0);
    // rows is read only when bytes() runs, so setting it here still makes a 3-row pattern, and the
    // next entry falls after its last row.
    song.patterns[0].rows = 3;
    put(packed, {0, 0x30, 1}); // row 3 does not exist: dropped
    packed.push_back(0);
    Module m;
    ASSERT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kOk);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 3);
    EXPECT_EQ(p.effectSlots, 2);
    EXPECT_EQ(p.channels, 3);
    // A cell here is 6 bytes: note, instrument, then two (effect, operand) pairs.
    struct Expect {
        int row, channel;
        std::uint8_t bytes[6];
    } expects[] = {
        {0, 0, {60, 3, SetVolume, 128, VolSlide, 0x0F}},
        {0, 2, {NoteKeyOff, 0, 0, 0, 0, 0}},
        {1, 1, {0, 7, 0, 0, PositionJump, 2}},
        {1, 0, {1, 0, 0, 0, 0, 0}},
        {2, 0, {0, 0, 0, 0, 0, 0}},
        {2, 1, {120, 0, SetSpeed, 3, 0, 0}},
    };
    for (const Expect& e : expects) {
        const std::uint8_t* cell = p.cellAt(e.row, e.channel);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(0, std::memcmp(cell, e.bytes, 6)) << "row " << e.row << " channel " << e.channel;
    }
    EXPECT_EQ(checkModule(m), "");
}

TEST(ImfLoader, EffectTranslation) {
    // The volume-slide combo cases expect 0x30 to become 0x3F and 0x05 to become 0xF5. Operand
    // 0x0F is turned into a fine slide down so that it is not read as 0xFF, a fine slide up.
    struct Case {
        int effect, operand;
        std::uint8_t code, result;
    } cases[] = {
        {0, 0x12, 0, 0},
        {1, 0x05, SetSpeed, 0x05},
        {2, 0x90, SetBpm, 0x90},
        {3, 0x21, TonePorta, 0x21},
        {4, 0x21, TonePortaVolSlide, 0x21},
        {5, 0x44, Vibrato, 0x44},
        {6, 0x21, VibratoVolSlide, 0x21},
        {7, 0x44, FineVibrato, 0x44},
        {8, 0x44, Tremolo, 0x44},
        {9, 0x37, Arpeggio, 0x37},
        {10, 0xC0, SetPanning, 0xC0},
        {11, 0x20, PanningSlide, 0x20},
        {12, 40, SetVolume, 160},
        {12, 80, SetVolume, 255},
        {13, 0x20, VolSlide, 0x20},
        {14, 0x30, VolSlideCombo, 0x3F},
        {14, 0x05, VolSlideCombo, 0xF5},
        {14, 0x00, VolSlideCombo, 0x00},
        {14, 0x0E, VolSlideCombo, 0xFE},
        {14, 0x0F, FineVolSlideDown, 0x0F}, // 0xFF would be a fine slide up
        {14, 0xF0, VolSlideCombo, 0xFF},
        {15, 0x08, SetFinetune, 0x08},
        {16, 0x11, 0, 0},
        {17, 0x11, 0, 0},
        {18, 0x10, PortaUp, 0x10},
        {19, 0x10, PortaDown, 0x10},
        {20, 0x10, ExtraFinePortaUp, 0x10},
        {21, 0x10, ExtraFinePortaDown, 0x10},
        {22, 0x10, 0, 0},
        {23, 0x10, 0, 0},
        {24, 0x80, SampleOffset, 0x80},
        {25, 0x80, 0, 0},
        {26, 0x03, KeyOffAtTick, 0x03},
        {27, 0x43, MultiRetrig, 0x43},
        {28, 0x43, 0, 0},
        {29, 0x02, PositionJump, 0x02},
        {30, 0x16, PatternBreak, 0x16},
        {31, 64, SetGlobalVolume, 255},
        {31, 1, SetGlobalVolume, 4},
        {32, 0x0F, GlobalVolSlide, 0x0F},
        {33, 0xA2, PatternLoop, 2},
        {33, 0xB3, PatternDelay, 3},
        {33, 0xC4, NoteCut, 4},
        {33, 0xD5, NoteDelay, 5},
        {33, 0xE1, 0, 0},
        {33, 0x11, 0, 0},
        {34, 0x11, 0, 0},
        {255, 0x11, 0, 0},
    };
    ImfSong song;
    song.patterns[0].rows = 64;
    // Each case puts the same effect in both slots and ends the row, so row n holds case n; the 48
    // cases fit within the 64 rows.
    for (const Case& c : cases) {
        put(song.patterns[0].packed, {0, -1, 0, c.effect, c.operand, c.effect, c.operand});
        song.patterns[0].packed.push_back(0);
    }
    Module m;
    ASSERT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kOk);
    int row = 0;
    for (const Case& c : cases) {
        const std::uint8_t* cell = m.patterns[0].cellAt(row++, 0);
        ASSERT_NE(cell, nullptr);
        // Both slots must carry the same translation, starting at kCellEffects.
        const std::uint8_t expected[4] = {c.code, c.result, c.code, c.result};
        EXPECT_EQ(0, std::memcmp(cell + kCellEffects, expected, 4))
            << "effect " << c.effect << " operand " << c.operand;
    }
}

TEST(ImfLoader, PatternGeometryAndBadPatternHeaders) {
    ImfSong song;
    song.patterns.resize(4);
    song.patterns[1].rows = 0;   // no rows, no cells
    song.patterns[2].rows = 256; // the largest accepted
    song.patterns[3].rows = 8;
    put(song.patterns[3].packed, {0, 0x40, 1, 1, 2});
    put(song.patterns[3].packed, {1, 0x40, 1}); // cut short by the stored length below
    // One byte short of packed + 4 leaves the second entry's instrument byte outside the pattern
    // block, so that entry is incomplete. The first entry's note 0x40 gives 4*12 + 0 + 1 = 49.
    song.patterns[3].lengthAdjust = -1;
    song.instruments.push_back(oneSampleInstrument());
    Module m;
    ASSERT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 64);
    EXPECT_TRUE(m.patterns[0].hasCells());
    EXPECT_EQ(m.patterns[1].rows, 0);
    EXPECT_FALSE(m.patterns[1].hasCells());
    EXPECT_EQ(m.patterns[2].rows, 256);
    EXPECT_EQ(m.patterns[3].cellAt(0, 0)[kCellNote], 49);
    EXPECT_EQ(m.patterns[3].cellAt(0, 1)[kCellNote], 0); // the cut entry is not used
    // The bytes after the cut length belong to the instruments, which are then misread: only check safety.
    EXPECT_EQ(checkModule(m), "");

    // A row count past 256 or a length that cannot hold the pattern header.
    for (auto [rows, adjust] : {std::pair{257, 0}, std::pair{64, -1}}) {
        // 257 rows exceeds the limit, and adjust -1 on an empty pattern stores a length of 3,
        // which is smaller than the 4-byte header. Either one refuses the load, yet pattern 0,
        // already read into m, keeps its 64 rows.
        ImfSong bad;
        bad.patterns.resize(2);
        bad.patterns[1].rows = static_cast<std::uint16_t>(rows);
        bad.patterns[1].lengthAdjust = adjust;
        EXPECT_EQ(test::loadChecked(ImfLoader(), bad.bytes(), m), kErrNotFormat) << rows << " " << adjust;
        EXPECT_EQ(m.patterns[0].rows, 64); // patterns before it stay
    }
}

TEST(ImfLoader, CountsBeyondTheTablesAreRefused) {
    ImfSong song;
    // The order table holds 256 entries, so 256 is accepted and 257 is refused.
    song.orderCount = 257;
    Module m;
    EXPECT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kErrNotFormat);
    song.orderCount = 256;
    EXPECT_EQ(test::loadChecked(ImfLoader(), song.bytes(), m), kOk);

    ImfSong patterns;
    patterns.patternCountAdjust = 256; // 257 stated
    EXPECT_EQ(test::loadChecked(ImfLoader(), patterns.bytes(), m), kErrNotFormat);
    ImfSong instruments;
    // 257 instruments are stated, though none follow.
    instruments.instrumentCountAdjust = 257;
    EXPECT_EQ(test::loadChecked(ImfLoader(), instruments.bytes(), m), kErrNotFormat);

    // 200 + 56 samples fill the table; one more is refused.
    ImfSong samples;
    // Default samples have length 0, so only headers are added. The 256 limit applies to samples
    // across all instruments together.
    samples.instruments.resize(2);
    samples.instruments[0].samples.resize(200);
    samples.instruments[1].samples.resize(56);
    ASSERT_EQ(test::loadChecked(ImfLoader(), samples.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 256);
    samples.instruments[1].samples.resize(57);
    EXPECT_EQ(test::loadChecked(ImfLoader(), samples.bytes(), m), kErrNotFormat);
}

TEST(ImfLoader, InstrumentsMapNotesToTheirOwnSamples) {
    ImfSong song;
    ImfInstrument first, second, empty;
    first.name = "three";
    first.samples.resize(3);
    second.name = std::string(32, 'n');
    second.samples.resize(2);
    // Map entries are local to the instrument: the second instrument's 0 and 1 become global
    // samples 3 and 4, after the first instrument's three. A local number past its own samples
    // becomes -1.
    second.map[0] = 1;
    second.map[1] = 2;   // past the instrument's two samples
    second.map[119] = 1; // the top note
    empty.name = "empty";
    // An instrument without samples maps every note to -1, whatever its map holds.
    empty.map.assign(120, 0);
    song.instruments = {first, second, empty};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.sampleCount, 5);
    EXPECT_EQ(m.instruments[0].sampleCount, 3);
    EXPECT_STREQ(m.instruments[0].name, "three");
    // The 32-byte name fills its field with no terminator, so exactly 32 characters are compared.
    EXPECT_EQ(std::string(m.instruments[1].name, 32), std::string(32, 'n'));
    EXPECT_EQ(m.instruments[0].sampleMap[5], 0);
    EXPECT_EQ(m.instruments[1].sampleCount, 2);
    EXPECT_EQ(m.instruments[1].sampleMap[0], 4);
    EXPECT_EQ(m.instruments[1].sampleMap[1], -1);
    EXPECT_EQ(m.instruments[1].sampleMap[2], 3);
    EXPECT_EQ(m.instruments[1].sampleMap[119], 4);
    EXPECT_EQ(m.instruments[2].sampleCount, 0);
    for (std::int16_t entry : m.instruments[2].sampleMap) EXPECT_EQ(entry, -1);
    EXPECT_STREQ(m.samples[3].name, "smp0.wav");
    EXPECT_STREQ(m.samples[4].name, "smp1.wav");
}

TEST(ImfLoader, EnvelopesGoIntoTheTables) {
    ImfSong song;
    ImfInstrument a = oneSampleInstrument(), b = oneSampleInstrument(), c = oneSampleInstrument();
    // Volume values are multiplied by 4: 64 gives 256 and 32 gives 128, while 100 is first limited
    // to 64. Flags 0x07 give enabled, sustain and loop, and 0x05 gives enabled and loop.
    a.volume = {{{0, 64}, {10, 32}, {20, 100}}, 3, 1, 0, 2, 0x07};
    a.panning = {{{0, 0}, {5, 200}}, 2, 0, 0, 1, 0x05};
    a.fadeout = 300;
    b.volume = {{{0, 16}}, 20, 16, 3, 2, 0x0F}; // 20 points claimed, sustain and loop outside, bit 3 unused
    b.fadeout = 0x9000;                         // twice that does not fit: the largest step
    c.panning = {{{0, 128}, {4, 130}}, 2, 0, 0, 0, 0x01};
    song.instruments = {a, b, c};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(checkModule(m), "");
    ASSERT_EQ(m.volumeEnvelopes.count, 2u);
    ASSERT_EQ(m.panningEnvelopes.count, 2u);
    EXPECT_EQ(m.volumeEnvelopeCount, 2);
    EXPECT_EQ(m.panningEnvelopeCount, 2);

    const Envelope& va = m.volumeEnvelopes.items[0];
    EXPECT_EQ(va.pointCount, 3);
    EXPECT_EQ(va.points[0].value, 256);
    EXPECT_EQ(va.points[1].position, 10);
    EXPECT_EQ(va.points[1].value, 128);
    EXPECT_EQ(va.points[2].value, 256); // values above 64 are limited
    EXPECT_EQ(va.sustainPoint, 1);
    EXPECT_EQ(va.loopStart, 0);
    EXPECT_EQ(va.loopEnd, 2);
    EXPECT_EQ(va.flags, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP);
    const Envelope& pa = m.panningEnvelopes.items[0];
    EXPECT_EQ(pa.points[1].value, 200); // panning values stay
    EXPECT_EQ(pa.flags, ENV_ENABLED | ENV_LOOP);

    const Envelope& vb = m.volumeEnvelopes.items[1];
    EXPECT_EQ(vb.pointCount, 16);
    EXPECT_EQ(vb.flags, ENV_ENABLED); // sustain at 16 and loop 3..2 dropped

    // Envelope numbers are 1-based, with 0 for none. Each instrument's single sample takes that
    // instrument's envelopes, so c's sample has no volume envelope and panning envelope 2. A
    // fadeout of 300 is doubled to 600.
    EXPECT_EQ(m.samples[0].volumeEnvelope, 1);
    EXPECT_EQ(m.samples[0].panningEnvelope, 1);
    EXPECT_EQ(m.samples[0].fadeout, 600);
    EXPECT_EQ(m.samples[1].volumeEnvelope, 2);
    EXPECT_EQ(m.samples[1].panningEnvelope, 0);
    EXPECT_EQ(m.samples[1].fadeout, 0xFFFF);
    EXPECT_EQ(m.samples[2].volumeEnvelope, 0);
    EXPECT_EQ(m.samples[2].panningEnvelope, 2);
    EXPECT_EQ(m.panningEnvelopes.items[1].points[1].value, 130);
}

TEST(ImfLoader, SampleFieldsLoopsAndData) {
    ImfSong song;
    ImfInstrument in;
    in.samples.resize(6);
    // Fields in order: length, loop start, loop end, frequency, volume, panning, flags.
    in.samples[0] = {100, 10, 90, 16726, 32, 200, 0x09};  // forward loop, own panning
    in.samples[1] = {2000, 100, 1100, 8363, 64, 0, 0x07}; // 16-bit ping-pong: halved
    in.samples[2] = {50, 40, 20, 8363, 64, 0, 0x01};      // end before start: no loop
    in.samples[3] = {50, 10, 500, 8363, 64, 0, 0x01};     // end past the sample: clamped
    in.samples[4] = {0, 0, 0, 8363, 64, 0, 0x01};         // empty
    in.samples[5] = {41, 0, 0, 8000, 80, 0, 0x00};        // no loop; volume limited
    in.map.assign(120, 0);
    song.instruments = {in};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(checkModule(m), "");
    const SampleRecord* s = m.samples.get();

    // Loop 10..90 gives a loop length of 80, volume 32 becomes 128, and 16726 is twice 8363, so
    // the relative note is 12.
    EXPECT_EQ(s[0].length, 100u);
    EXPECT_EQ(s[0].loopStart, 10u);
    EXPECT_EQ(s[0].loopLength, 80u);
    EXPECT_EQ(s[0].loopKind(), LOOP_FORWARD);
    EXPECT_FALSE(s[0].is16Bit());
    EXPECT_EQ(s[0].volume, 128);
    EXPECT_EQ(s[0].panning, 200);
    EXPECT_EQ(s[0].flags, SAMPLE_HAS_VOLUME | SAMPLE_HAS_PANNING);
    EXPECT_EQ(s[0].relativeNote, 12);
    EXPECT_EQ(s[0].finetune, 0);
    ASSERT_NE(s[0].data, nullptr);
    const auto* bytes8 = static_cast<const std::int8_t*>(s[0].data);
    EXPECT_EQ(bytes8[0], 1);
    EXPECT_EQ(bytes8[1], 8);
    EXPECT_EQ(bytes8[99], static_cast<std::int8_t>((99 * 7 + 1) & 0xFF));

    // 16-bit data halves the byte counts: 2000 bytes make 1000 frames, loop start 100 becomes 50,
    // and loop length 1000 becomes 500.
    EXPECT_EQ(s[1].length, 1000u);
    EXPECT_EQ(s[1].loopStart, 50u);
    EXPECT_EQ(s[1].loopLength, 500u);
    EXPECT_EQ(s[1].loopKind(), LOOP_PINGPONG);
    EXPECT_TRUE(s[1].is16Bit());
    EXPECT_EQ(s[1].flags, SAMPLE_HAS_VOLUME);
    ASSERT_NE(s[1].data, nullptr);
    const auto* frames = static_cast<const std::int16_t*>(s[1].data);
    EXPECT_EQ(frames[0], 0x0801);                            // bytes 1, 8, low first
    EXPECT_EQ(frames[1], static_cast<std::int16_t>(0x160F)); // bytes 15, 22

    EXPECT_EQ(s[2].loopKind(), LOOP_NONE);
    EXPECT_EQ(s[2].loopLength, 0u);
    EXPECT_EQ(s[3].loopKind(), LOOP_FORWARD);
    EXPECT_EQ(s[3].loopStart, 10u);
    EXPECT_EQ(s[3].loopLength, 40u);
    EXPECT_EQ(s[4].length, 0u);
    EXPECT_EQ(s[4].data, nullptr);
    EXPECT_EQ(s[5].length, 41u);
    EXPECT_EQ(s[5].volume, 255);
    // 8000 lies just below 8363 and is expected as relative note -1 with finetune 30. Volume 80 is
    // limited before scaling, giving 255.
    EXPECT_EQ(s[5].relativeNote, -1);
    EXPECT_EQ(s[5].finetune, 30);
    // Each sample's data was read from its own place: the last one starts with its own first byte.
    EXPECT_EQ(static_cast<const std::int8_t*>(s[5].data)[0], 1);
}

TEST(ImfLoader, SampleLongerThanTheFileKeepsWhatItHas) {
    ImfSong song;
    ImfInstrument in = oneSampleInstrument(30);
    in.samples[0].claimedLength = 0xFFFFFFF8; // would wrap a 32-bit block size
    in.samples[0].loopStart = 0;
    in.samples[0].loopEnd = 0xFFFFFFF0;
    in.samples[0].flags = 0x01;
    song.instruments = {in};
    Module m;
    // Only the 30 bytes present are kept, and the loop end is clamped to them, so the loop length
    // is 30.
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.samples[0].length, 30u);
    EXPECT_EQ(m.samples[0].loopLength, 30u);
    EXPECT_EQ(checkModule(m), "");

    in.samples[0].flags = 0x05; // 16-bit: an odd byte count keeps the whole frames
    in.samples[0].claimedLength = -1;
    in.samples[0].length = 31;
    song.instruments = {in};
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    // 31 bytes of 16-bit data give 15 whole frames, and the odd byte is dropped.
    EXPECT_EQ(m.samples[0].length, 15u);
    EXPECT_EQ(checkModule(m), "");
}

// What the corpus files state about themselves (cross-checked by hand with other players).
TEST(ImfLoader, CorpusFilesMatchWhatTheyState) {
    struct Known {
        const char* file;
        const char* title;
        int orders, patterns, instruments, samples, channels;
    } known[] = {
        {"astaris.imf", "Astaris (KK)", 32, 39, 50, 60, 30},
        {"finefx_imf.imf", "IMF: no S3M-style fine fx", 1, 2, 8, 2, 2},
        {"imf_smpl_setpan.imf", "Sample Default Panning", 1, 1, 15, 4, 1},
        {"pattern_loop_imf.imf", "Pattern Loop (Imago Orpheus)", 7, 8, 13, 1, 3},
        {"pattern_loop_imf_breakjump.imf", "Loop/jump/break (IMF)", 9, 7, 11, 1, 16},
    };
    const auto files = test::corpusFiles("real", "imf");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    // seen must reach 5, so a known file missing from the corpus fails the test instead of passing
    // silently.
    int seen = 0;
    for (const auto& path : files)
        for (const Known& k : known) {
            if (path.filename() != k.file) continue;
            ++seen;
            Module m;
            ASSERT_EQ(test::loadBytes(test::readFileBytes(path), m), kOk) << k.file;
            char title[33];
            m.getTitle(title);
            EXPECT_STREQ(title, k.title);
            EXPECT_EQ(m.orderCount, k.orders) << k.file;
            EXPECT_EQ(m.patternCount, k.patterns) << k.file;
            EXPECT_EQ(m.instrumentCount, k.instruments) << k.file;
            EXPECT_EQ(m.sampleCount, k.samples) << k.file;
            EXPECT_EQ(m.channelCount, k.channels) << k.file;
            EXPECT_EQ(checkModule(m), "") << k.file;
        }
    EXPECT_EQ(seen, 5);
}

// pattern_loop_imf fades with fine slides down by 15; none of them may turn into a slide up.
TEST(ImfLoader, CorpusFineSlidesDownStayDown) {
    const auto path = test::corpusDir() / "real" / "imf" / "pattern_loop_imf.imf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus absent";
    Module m;
    ASSERT_EQ(test::loadBytes(test::readFileBytes(path), m), kOk);
    int down = 0;
    int up = 0;
    for (int p = 0; p < m.patternCount; ++p) {
        const PatternRecord& pattern = m.patterns[p];
        for (int row = 0; row < pattern.rows; ++row)
            for (int channel = 0; channel < pattern.channels; ++channel)
                for (int slot = 0; slot < pattern.effectSlots; ++slot) {
                    const std::uint8_t* effect = pattern.cellAt(row, channel) + kCellEffects + 2 * slot;
                    // Effect 14 with operand 0x0F must load as FineVolSlideDown 0x0F and never as
                    // VolSlideCombo 0xFF, which the effect table marks as a fine slide up.
                    down += effect[0] == FineVolSlideDown && effect[1] == 0x0F;
                    up += effect[0] == VolSlideCombo && effect[1] == 0xFF;
                }
    }
    EXPECT_EQ(down, 14);
    EXPECT_EQ(up, 0);
}

// Two instruments (one with envelopes and two samples, one empty), a looping sample and a pattern with
// notes and effects: the IMF row of the registry-wide tests.
std::vector<std::uint8_t> minimalImf() {
    ImfSong song;
    // In row 0, channel 0 plays note 0x40 with instrument 1, SetVolume 48 and arpeggio 0x37, and
    // channel 1 uses effect 33 with 0xC2, expected as a note cut at tick 2. Row 1 keys off channel
    // 0.
    put(song.patterns[0].packed, {0, 0x40, 1, 12, 48, 9, 0x37});
    put(song.patterns[0].packed, {1, 0x52, 2, 33, 0xC2});
    song.patterns[0].packed.push_back(0);
    put(song.patterns[0].packed, {0, 0xA0, 0});
    song.patterns[0].packed.push_back(0);
    ImfInstrument in;
    in.samples.resize(2);
    // The first sample is an 8-bit forward loop over 8..64. The second is 16-bit, 32 bytes long
    // (16 frames) and does not loop.
    in.samples[0] = {64, 8, 64, 8363, 64, 128, 0x01};
    in.samples[1] = {32, 0, 0, 16726, 40, 0, 0x04};
    // Note 60 plays the instrument's second sample; every other note plays the first.
    in.map[60] = 1;
    in.volume = {{{0, 64}, {8, 0}}, 2, 0, 0, 1, 0x03};
    in.panning = {{{0, 128}, {8, 255}}, 2, 0, 0, 1, 0x05};
    in.fadeout = 256;
    // The second instrument has no samples, which covers the empty-instrument path.
    song.instruments = {in, ImfInstrument{}};
    return song.bytes();
}
// Count and size fields: order/pattern/instrument counts, the pattern's length and rows, the first
// instrument's point counts and sample count, its first sample's length.
constexpr std::size_t kMinimalInstrumentAt = 832 + 4 + 17;
// "IM10" at offset 60 must be taken by the IMF loader, and "IM11" by none.
std::vector<test::SignatureCase> imfSignatures() {
    return {{"IM10 at 60", test::probeWith(60, "IM10"), "IMF"},
            {"IM11 at 60", test::probeWith(60, "IM11"), ""}};
}

// Fields: name, type, builder, count-field offsets, corpus folder, 0 real files allowed to be
// refused, and the signature cases. The offsets name the three header counts, the pattern length
// and rows, the first instrument's volume and panning point counts, its sample count and its first
// sample's length.
const test::FormatCaseRegistrar kImfRow{
    {"IMF",
     TypeIMF,
     minimalImf,
     {32, 34, 36, 832, 834, kMinimalInstrumentAt + 352, kMinimalInstrumentAt + 360,
      kMinimalInstrumentAt + 378, kMinimalInstrumentAt + 384 + 16},
     "imf",
     0,
     imfSignatures}};

// Confirms "II10" at instrument +380 and "IS10" at +384+60. This shows kMinimalInstrumentAt, which
// is 832 plus the 4-byte pattern header plus 17 packed bytes, really is where the instrument
// starts.
TEST(ImfLoader, MinimalSongFieldsAreWhereTheDamageTestLooks) {
    const std::vector<std::uint8_t> bytes = minimalImf();
    EXPECT_EQ(0, std::memcmp(bytes.data() + kMinimalInstrumentAt + 380, "II10", 4));
    EXPECT_EQ(0, std::memcmp(bytes.data() + kMinimalInstrumentAt + 384 + 60, "IS10", 4));
}

} // namespace
} // namespace tarnwick

// Asylum Music Format loader: recognition (and refusal of the other ".amf" format), header, instrument
// slots, patterns, effects, loops and sample data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/EffectTranslation.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/AmfLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// One of the 64 instrument slots as AmfSong writes it. Volume is stored as given and the loader
// scales it: 40 comes out as 160 in the tests below.
struct AmfInstrument {
    std::string name = "instrument";
    std::uint8_t finetune = 0, volume = 64;
    std::uint32_t length = 0, loopStart = 0, loopLength = 0;
    std::uint32_t stored = ~0u; // data bytes in the file; the length when not set
};

// Builds an Asylum file in memory in the order the loader reads it: a 32-byte signature text, then
// six header bytes (speed, tempo, instrument, pattern and order counts, restart), a 256-byte order
// table, 64 slots of 37 bytes, the 2048-byte patterns and then the sample data. The first pattern
// therefore starts at 32 + 6 + 256 + 64 × 37 = 2662, whatever the number of instruments.
struct AmfSong {
    std::uint8_t speed = 6, tempo = 125, restart = 0;
    // Added to the real instrument count in the header byte only, so a test can claim 65
    // instruments while just 64 slots are written.
    int instrumentCountAdjust = 0;
    std::vector<std::uint8_t> orders{0};
    std::vector<AmfInstrument> instruments;
    // One empty pattern by default: 64 rows of 8 channels of 4 bytes is 2048.
    std::vector<std::vector<std::uint8_t>> patterns{std::vector<std::uint8_t>(2048, 0)};

    // Writes one 4-byte cell (note, instrument, effect, operand) at (row × 8 + channel) × 4, so
    // row 63, channel 7 gives 2044, the last cell. Neither the pattern index nor the row is
    // checked, so both must name an existing pattern and a row below 64.
    void entry(int p, int row, int channel, std::uint8_t note, std::uint8_t instrument, std::uint8_t effect,
               std::uint8_t operand) {
        auto* e = patterns[p].data() + (row * 8 + channel) * 4;
        e[0] = note;
        e[1] = instrument;
        e[2] = effect;
        e[3] = operand;
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.text("ASYLUM Music Format V1.0", 32).u8(speed).u8(tempo);
        // The header count is the vector size plus instrumentCountAdjust, e.g. 64 + 1 = 65.
        b.u8(static_cast<unsigned>(static_cast<int>(instruments.size()) + instrumentCountAdjust));
        b.u8(static_cast<unsigned>(patterns.size())).u8(static_cast<unsigned>(orders.size())).u8(restart);
        // The order table always takes 256 bytes, and entries past the song's orders are zero.
        for (int o = 0; o < 256; ++o) b.u8(o < static_cast<int>(orders.size()) ? orders[o] : 0);
        // All 64 slots are written whatever the count, so an unused slot is 37 bytes of fill.
        for (int i = 0; i < 64; ++i) {
            if (i >= static_cast<int>(instruments.size())) {
                b.fill(37);
                continue;
            }
            const AmfInstrument& in = instruments[i];
            // A 22-byte name, finetune, volume and one zero byte, then length, loop start and loop
            // length as little-endian 32-bit values. That makes 22 + 3 + 12 = 37 bytes and puts
            // the length field 25 bytes into the slot.
            b.text(in.name, 22).u8(in.finetune).u8(in.volume).u8(0);
            b.u32le(in.length).u32le(in.loopStart).u32le(in.loopLength);
        }
        for (const auto& p : patterns) b.data.insert(b.data.end(), p.begin(), p.end());
        // n counts every instrument, dropped or not, so byte k of instrument n's data is (n × 16 +
        // k) & 0xFF. A sample's first byte therefore tells whose data it read: instrument 3 starts
        // with 48.
        int n = 0;
        for (const AmfInstrument& in : instruments) {
            const std::uint32_t stored = in.stored == ~0u ? in.length : in.stored;
            for (std::uint32_t k = 0; k < stored; ++k) b.u8((n * 16 + k) & 0xFF);
            ++n;
        }
        return b.data;
    }
};

// An instrument of the given length and loop, with the default name, finetune 0 and volume 64.
AmfInstrument sampled(std::uint32_t length, std::uint32_t loopStart = 0, std::uint32_t loopLength = 0) {
    AmfInstrument in;
    in.length = length;
    in.loopStart = loopStart;
    in.loopLength = loopLength;
    return in;
}

// A song of the other format with the ".amf" extension: "AMF", a version byte, a title, counts and tables.
std::vector<std::uint8_t> dsmiStyleAmf() {
    Bytes b;
    b.text("AMF", 3).u8(0x0E).text("A song of the other AMF format", 32);
    b.u8(2).u8(1).u16le(4).u8(4);                    // samples, orders, tracks, channels
    b.fill(32, 0x80);                                // channel panning
    b.u8(125).u8(6);                                 // tempo, speed
    b.u16le(64).u16le(1).u16le(2).u16le(3).u16le(4); // pattern rows and its tracks
    b.fill(300, 0x11);
    return b.data;
}

// The other AMF format is recognised by no loader (see the format table).
TEST(AmfLoader, OtherAmfFormatIsRefused) {
    Module m;
    // Through the format table nothing claims the file, and the module stays unloaded.
    EXPECT_EQ(test::loadBytes(dsmiStyleAmf(), m), kErrNotFormat);
    EXPECT_FALSE(m.loaded);
    // Handed to the loader anyway, it is refused rather than misread.
    EXPECT_EQ(AmfLoader().loadBytes(dsmiStyleAmf(), m), kErrNotFormat);
}

TEST(AmfLoader, HeaderFields) {
    AmfSong song;
    song.speed = 5;
    song.tempo = 140;
    // A restart byte of 1 is written, but the loaded restart position is expected to be 0. The
    // file has no title field, so the song title stays empty.
    song.restart = 1;
    song.orders = {0, 0, 0};
    song.instruments = {sampled(10)};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeAMF);
    EXPECT_STREQ(m.signature, "ASYLUM");
    EXPECT_STREQ(m.songTitle, "");
    EXPECT_STREQ(m.trackerName, "..converted..");
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.songFlags, ModInstrumentRules);
    EXPECT_EQ(m.channelCount, 8);
    EXPECT_EQ(m.restartPosition, 0);
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.sampleCount, 1);
    // Channels alternate: even ones at 64, odd ones at 192.
    for (int c = 0; c < 8; ++c) EXPECT_EQ(m.channelPanning[c], c % 2 ? 192 : 64);
}

// Runs the same two-pattern song with 1, 11, 31 and 64 instruments, to show that the pattern
// offset does not depend on the count. Each run also checks that the last sample starts with
// ((used − 1) × 16) & 0xFF, which is 1008 & 0xFF = 240 (read as −16) for 64 instruments.
TEST(AmfLoader, PatternsFollowAllSixtyFourInstrumentSlots) {
    // Whatever the number of instruments in use, the first pattern is at 2662.
    for (int used : {1, 11, 31, 64}) {
        AmfSong song;
        song.instruments.assign(static_cast<std::size_t>(used), sampled(4));
        song.patterns.resize(2, std::vector<std::uint8_t>(2048, 0));
        // Pattern 1 plays first, so the order list does not follow the pattern numbers.
        song.orders = {1, 0};
        // Note 36 loads as 37, and effect 0x0F with operand 6 becomes SetSpeedOrBpm 6.
        song.entry(0, 0, 0, 36, 1, 0x0F, 0x06);
        // The last cell of pattern 1: note 12 loads as 13, and volume effect 0x0C with 40 becomes
        // SetVolume 160, four times the stored value.
        song.entry(1, 63, 7, 12, 2, 0x0C, 40);
        const std::vector<std::uint8_t> bytes = song.bytes();
        // Checks the builder's own layout first: byte 2662 is the note of pattern 0, row 0,
        // channel 0.
        ASSERT_EQ(bytes[2662], 36);
        Module m;
        ASSERT_EQ(test::loadBytes(bytes, m), kOk) << used;
        EXPECT_EQ(m.instrumentCount, used);
        EXPECT_EQ(m.sampleCount, used);
        const PatternRecord& p0 = m.patterns[0];
        EXPECT_EQ(p0.rows, 64);
        EXPECT_EQ(p0.channels, 8);
        EXPECT_EQ(p0.effectSlots, 1);
        const std::uint8_t first[4] = {37, 1, SetSpeedOrBpm, 6};
        EXPECT_EQ(0, std::memcmp(p0.cellAt(0, 0), first, 4)) << used;
        const std::uint8_t last[4] = {13, 2, SetVolume, 160};
        EXPECT_EQ(0, std::memcmp(m.patterns[1].cellAt(63, 7), last, 4)) << used;
        // Each sample's data comes after the patterns, in order.
        EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[used - 1].data)[0],
                  static_cast<std::int8_t>(((used - 1) * 16) & 0xFF));
    }
}

// The header claims 65 instruments, one more than the slots the format has.
TEST(AmfLoader, MoreInstrumentsThanSlotsAreRefused) {
    AmfSong song;
    song.instruments.assign(64, sampled(0));
    song.instrumentCountAdjust = 1;
    Module m;
    EXPECT_EQ(test::loadBytes(song.bytes(), m), kErrNotFormat);
}

// Each case gives a stored effect and operand, then the translated code and operand. Effects 0, 1,
// 2 and A with a zero operand become no effect, while 5 and 6 at zero lose their volume slide.
// Volume C is multiplied by four and stops at 255 (200 gives 255), and E8x takes the nibble times
// 16 (0x8F gives 0xF0).
TEST(AmfLoader, NotesAndEffects) {
    struct Case {
        std::uint8_t effect, operand, code, result;
    } cases[] = {
        {0x0, 0x37, Arpeggio, 0x37},
        {0x0, 0x00, 0, 0},
        {0x1, 0x00, 0, 0},
        {0x1, 0x03, PortaUp, 0x03},
        {0x2, 0x00, 0, 0},
        {0x2, 0x04, PortaDown, 0x04},
        {0x3, 0x00, TonePorta, 0x00},
        {0x4, 0x44, Vibrato, 0x44},
        {0x5, 0x00, TonePorta, 0x00},
        {0x5, 0x02, TonePortaVolSlide, 0x02},
        {0x6, 0x00, Vibrato, 0x00},
        {0x6, 0x20, VibratoVolSlide, 0x20},
        {0x7, 0x22, Tremolo, 0x22},
        {0x8, 0x80, SetPanning, 0x80},
        {0x9, 0x10, SampleOffset, 0x10},
        {0xA, 0x00, 0, 0},
        {0xA, 0x0F, VolSlide, 0x0F},
        {0xB, 0x02, PositionJump, 0x02},
        {0xC, 40, SetVolume, 160},
        {0xC, 200, SetVolume, 255},
        {0xD, 0x16, PatternBreak, 0x16},
        {0xE, 0x84, SetPanning, 0x40},
        {0xE, 0x8F, SetPanning, 0xF0},
        {0xE, 0x93, Retrigger, 0x03},
        {0xE, 0x12, FinePortaUp, 0x02},
        {0xF, 0x7D, SetSpeedOrBpm, 0x7D},
        {0x1B, 0x43, 0x1B, 0x43}, // numbers past the MOD digits stay as they are
        {0x40, 0x01, 0x40, 0x01},
    };
    AmfSong song;
    int row = 0;
    // One case per row on channel 3, with no note or instrument, so row r holds cases[r].
    for (const Case& c : cases) song.entry(0, row++, 3, 0, 0, c.effect, c.operand);
    song.entry(0, 40, 0, 0, 5, 0, 0);   // instrument without a note
    song.entry(0, 40, 1, 119, 0, 0, 0); // top note 120
    song.entry(0, 40, 2, 121, 0, 0, 0); // note cut value, the highest a cell holds
    song.entry(0, 40, 4, 200, 0, 0, 0); // past the cell's notes: no note
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(checkModule(m), "");
    row = 0;
    for (const Case& c : cases) {
        const std::uint8_t* cell = m.patterns[0].cellAt(row++, 3);
        EXPECT_EQ(cell[kCellEffects], c.code) << int(c.effect) << " " << int(c.operand);
        EXPECT_EQ(cell[kCellEffects + 1], c.result) << int(c.effect) << " " << int(c.operand);
    }
    EXPECT_EQ(m.patterns[0].cellAt(40, 0)[kCellNote], 0);
    EXPECT_EQ(m.patterns[0].cellAt(40, 0)[kCellInstrument], 5);
    EXPECT_EQ(m.patterns[0].cellAt(40, 1)[kCellNote], 120);
    EXPECT_EQ(m.patterns[0].cellAt(40, 2)[kCellNote], NoteCutValue);
    EXPECT_EQ(m.patterns[0].cellAt(40, 4)[kCellNote], 0);
}

// Instruments of length 2 and 0 keep their names but get no sample, so four instruments give two
// samples. Every entry of the last instrument's sample map is 1, the index of the second sample.
TEST(AmfLoader, ShortInstrumentsTakeNoSampleSlot) {
    AmfSong song;
    AmfInstrument first = sampled(20), empty = sampled(2), zero = sampled(0), last = sampled(10);
    first.name = "first";
    empty.name = "two bytes";
    last.name = std::string(22, 'z');
    last.volume = 40;
    song.instruments = {first, empty, zero, last};
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 4);
    EXPECT_EQ(m.sampleCount, 2);
    EXPECT_EQ(m.instruments[0].sampleCount, 1);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_STREQ(m.instruments[1].name, "two bytes");
    EXPECT_EQ(m.instruments[2].sampleCount, 0);
    EXPECT_EQ(m.instruments[3].sampleCount, 1);
    for (std::int16_t entry : m.instruments[3].sampleMap) EXPECT_EQ(entry, 1);
    EXPECT_EQ(std::string(m.instruments[3].name, 22), std::string(22, 'z'));
    EXPECT_EQ(std::string(m.samples[1].name), std::string(22, 'z'));
    EXPECT_EQ(m.samples[1].length, 10u);
    // Volume 40 is scaled by four to 160.
    EXPECT_EQ(m.samples[1].volume, 160);
    EXPECT_EQ(m.samples[1].flags, SAMPLE_HAS_VOLUME);
    // The dropped instrument's two stored bytes are passed over, so the last sample reads its own data.
    ASSERT_NE(m.samples[1].data, nullptr);
    // The builder wrote 20, 2 and 0 bytes before the last instrument's data, whose first byte is 3
    // × 16 = 48.
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[1].data)[0], 3 * 16);
}

// Each case gives finetune, length, loop start and loop length, then the loop start, length and
// kind expected. Only the low nibble of finetune counts, so 0x18 tunes like 8.
TEST(AmfLoader, FinetuneStepsAndLoops) {
    struct Case {
        std::uint8_t finetune;
        std::uint32_t length, loopStart, loopLength;
        std::uint32_t wantStart, wantLength;
        std::uint8_t wantKind;
    } cases[] = {
        {0, 200, 2, 100, 0, 100, LOOP_FORWARD},          // start 2 or less becomes 0
        {8, 200, 10, 2, 0, 0, LOOP_NONE},                // length 2 is no loop
        {1, 200, 150, 100, 150, 50, LOOP_FORWARD},       // runs past the end: cut
        {0x18, 512, 0xFFFFFF00, 0x200, 0, 0, LOOP_NONE}, // start past the end (the sum would wrap)
        {15, 200, 200, 10, 0, 0, LOOP_NONE},
        {0, 200, 100, 0xFFFFFFFF, 100, 100, LOOP_FORWARD},
    };
    AmfSong song;
    for (const Case& c : cases) {
        AmfInstrument in = sampled(c.length, c.loopStart, c.loopLength);
        in.finetune = c.finetune;
        song.instruments.push_back(in);
    }
    Module m;
    ASSERT_EQ(test::loadBytes(song.bytes(), m), kOk);
    EXPECT_EQ(checkModule(m), "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const SampleRecord& s = m.samples[i];
        EXPECT_EQ(s.loopStart, c.wantStart) << i;
        EXPECT_EQ(s.loopLength, c.wantLength) << i;
        EXPECT_EQ(s.loopKind(), c.wantKind) << i;
        // The expected tuning is the MOD finetune rate for the nibble, turned into a relative note
        // and a finetune.
        const NoteAndFinetune tuning = frequencyToNote(kModFinetuneRates[c.finetune & 0x0F]);
        EXPECT_EQ(s.finetune, tuning.finetune) << i;
        EXPECT_EQ(s.relativeNote, tuning.relativeNote) << i;
    }
    EXPECT_EQ(m.samples[0].relativeNote, 0);
    EXPECT_EQ(m.samples[0].finetune, 0);
    EXPECT_EQ(m.samples[1].relativeNote, -1); // 7895 Hz, about a semitone down
}

// The first instrument claims 1000 bytes but stores 300; the second claims 50 and stores none.
TEST(AmfLoader, SampleDataPastTheEndOfTheFileIsCut) {
    AmfSong song;
    AmfInstrument in = sampled(1000, 100, 800);
    in.stored = 300;
    song.instruments = {in, sampled(50)};
    song.instruments[1].stored = 0;
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    // The length is cut to the 300 stored bytes, and the loop from 100 to 900 is cut to 300 − 100
    // = 200.
    EXPECT_EQ(m.samples[0].length, 300u);
    EXPECT_EQ(m.samples[0].loopLength, 200u);
    EXPECT_EQ(m.samples[1].length, 0u);
    EXPECT_EQ(m.samples[1].data, nullptr);
    EXPECT_EQ(checkModule(m), "");
}

// What the corpus files state about themselves (cross-checked by hand with other players, which count
// the empty instrument slots as samples).
TEST(AmfLoader, CorpusFilesMatchWhatTheyState) {
    struct Known {
        const char* file;
        int orders, patterns, instruments, samples;
        const char* firstSample;
    } known[] = {
        {"XON_BATT.AMF", 2, 1, 31, 2, "BEEP7.SAM"},
        {"m07.amf", 23, 15, 11, 11, "Bass"},
    };
    const auto files = test::corpusFiles("real", "amf");
    // Without the corpus directory the test is skipped rather than failed.
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    int seen = 0;
    for (const auto& path : files)
        for (const Known& k : known) {
            if (path.filename() != k.file) continue;
            ++seen;
            Module m;
            ASSERT_EQ(test::loadBytes(test::readFileBytes(path), m), kOk) << k.file;
            EXPECT_EQ(m.orderCount, k.orders) << k.file;
            EXPECT_EQ(m.patternCount, k.patterns) << k.file;
            EXPECT_EQ(m.instrumentCount, k.instruments) << k.file;
            EXPECT_EQ(m.sampleCount, k.samples) << k.file;
            EXPECT_STREQ(m.samples[0].name, k.firstSample) << k.file;
            EXPECT_EQ(checkModule(m), "") << k.file;
        }
    // Both listed files must be in the corpus; if one is missing, the test fails here.
    EXPECT_EQ(seen, 2);
}

// Three instruments (one empty), a looping sample and a pattern with notes and effects: the AMF row of
// the registry-wide tests.
std::vector<std::uint8_t> minimalAmf() {
    AmfSong song;
    // The middle instrument is 2 bytes long, the empty one: like any instrument that short, it
    // takes no sample.
    song.instruments = {sampled(64, 8, 40), sampled(2), sampled(16)};
    song.orders = {0, 0};
    // Row 0 sets volume 32, row 1 sets panning nibble 4 through E8x, and row 2 on channel 7 breaks
    // the pattern.
    song.entry(0, 0, 0, 36, 1, 0x0C, 32);
    song.entry(0, 1, 1, 48, 3, 0x0E, 0x84);
    song.entry(0, 2, 7, 0, 0, 0x0D, 0x00);
    return song.bytes();
}
// Count and size fields: instrument, pattern and order counts, the instrument lengths and loops.
std::vector<test::SignatureCase> amfSignatures() {
    // One header that matches, one with the last letter changed, and one file of the other AMF
    // format. The last two are expected to match no format.
    return {{"ASYLUM Music Format", test::probeWith(0, "ASYLUM Music Format"), "AMF"},
            {"ASYLUM Music FormaX", test::probeWith(0, "ASYLUM Music FormaX"), ""},
            {"the other AMF format", dsmiStyleAmf(), ""}};
}

// The offsets are the count and size fields named above. 34 to 36 hold the instrument, pattern and
// order counts. The first slot's length, loop start and loop length sit at 294 + 25, 29 and 33,
// and the lengths of the second and third slots at 294 + 37 + 25 and 294 + 74 + 25.
const test::FormatCaseRegistrar kAmfRow{
    {"AMF",
     TypeAMF,
     minimalAmf,
     {34, 35, 36, 294 + 25, 294 + 29, 294 + 33, 294 + 37 + 25, 294 + 74 + 25},
     "amf",
     0,
     amfSignatures}};

} // namespace
} // namespace tarnwick

// Chuck Biscuits & Black Artist loader: recognition, header, pattern cells, effects, samples and message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/CbaLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

// 332 bytes are the 4-byte signature, the 32-byte title, one zero byte, the 2-byte message length,
// six count, speed and tempo bytes, 32 panning bytes and 255 order slots; the first instrument
// header starts here.
constexpr std::size_t kHeaderSize = 332;

// One 48-byte instrument header plus its sample bytes. By the tests, bit 0x02 of flags marks a
// stored sample and 0x08 a loop; the volume is multiplied by four, so 32 becomes 128, and a rate
// of twice 8363 gives relative note 12.
struct CbaInstrument {
    std::string name = "instrument";
    std::uint8_t flags = 0x02;
    std::uint8_t volume = 64;
    std::uint16_t rate = 8363;
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    // Sample bytes are deltas: each stored byte adds to the previous frame, so the default run of
    // 1s decodes to 1, 2, 3 and so on.
    std::vector<std::uint8_t> data; // stored bytes; `length` bytes of 1 when empty
};

// The five bytes of one stored pattern entry, written in this order.
struct CbaEntry {
    std::uint8_t instrument = 0, note = 0, volume = 0, effect = 0, operand = 0;
};

// A CBA file: header, instrument headers, patterns, sample data of the instruments with samples, message.
struct CbaSong {
    std::string title = "cba song";
    int channels = 4;
    std::uint8_t speed = 6;
    std::uint8_t tempo = 125;
    std::vector<std::uint8_t> orders{0};
    int patterns = 1;
    // The default written by bytes() is channel i times 8, so 0, 8 and so on up to 248.
    std::vector<std::uint8_t> panning; // 32 entries, 16 per step when empty
    std::vector<CbaInstrument> instruments{CbaInstrument{}};
    std::string message;
    // Lets a test store a length that differs from the text actually written, such as 60000 for
    // five bytes.
    int messageLength = -1; // stored length, -1 = the message's size
    // Entries by pattern, row and channel; everything else is zero.
    struct Placed {
        int pattern, row, channel;
        CbaEntry entry;
    };
    std::vector<Placed> entries;

    // Writes the header, every instrument header, all pattern blocks, then the sample bytes of
    // only the instruments that carry samples, and last the raw message with no terminator.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        // The zero byte after the title puts the message length at offset 37, as the registrar row
        // below expects.
        b.u8('C').u8('B').u8('A').u8(0xF9).text(title, 32).u8(0);
        b.u16le(messageLength >= 0 ? static_cast<unsigned>(messageLength)
                                   : static_cast<unsigned>(message.size()));
        // The file holds the highest pattern number, so patterns = 1 stores 0.
        b.u8(static_cast<unsigned>(channels)).u8(static_cast<unsigned>(patterns - 1));
        b.u8(static_cast<unsigned>(orders.size())).u8(static_cast<unsigned>(instruments.size()));
        b.u8(speed).u8(tempo);
        for (int i = 0; i < 32; ++i)
            b.u8(panning.empty() ? static_cast<unsigned>(i * 8) : panning[static_cast<std::size_t>(i)]);
        // Order slots past the song's orders are filled with 0xFF.
        for (int i = 0; i < 255; ++i) b.u8(i < static_cast<int>(orders.size()) ? orders[i] : 0xFF);
        for (const auto& in : instruments) {
            b.text(in.name, 32).u8(in.flags).u8(in.volume).u16le(in.rate);
            b.u32le(in.length).u32le(in.loopStart).u32le(in.loopEnd);
        }
        // Each channel takes 64 rows of 5 bytes, so one pattern of 4 channels is 1280 bytes.
        const std::size_t patternBytes = static_cast<std::size_t>(channels) * 320;
        const std::size_t first = b.size();
        // The pattern area is zero-filled first, so any entry not placed reads as all zeros.
        b.fill(patternBytes * static_cast<std::size_t>(patterns));
        for (const Placed& p : entries) {
            // Entries are stored row-major: with 4 channels, row 2 channel 3 sits (2*4+3)*5 = 55
            // bytes into its pattern.
            std::uint8_t* at = b.data.data() + first + patternBytes * p.pattern +
                               (static_cast<std::size_t>(p.row) * channels + p.channel) * 5;
            at[0] = p.entry.instrument;
            at[1] = p.entry.note;
            at[2] = p.entry.volume;
            at[3] = p.entry.effect;
            at[4] = p.entry.operand;
        }
        for (const auto& in : instruments) {
            // Instruments without bit 0x02 or with length 0 write no bytes, so the next sample's
            // data follows directly.
            if (!(in.flags & 0x02) || in.length == 0) continue;
            if (!in.data.empty())
                b.data.insert(b.data.end(), in.data.begin(), in.data.end());
            else
                b.fill(in.length, 1);
        }
        b.data.insert(b.data.end(), message.begin(), message.end());
        return b.data;
    }
};

// Checks that each header field reaches the module, including panning values that differ from the
// default ramp.
TEST(CbaLoader, HeaderFieldsLandInTheSong) {
    CbaSong song;
    song.channels = 3;
    song.patterns = 2;
    song.orders = {1, 0, 1, 0};
    song.speed = 5;
    song.tempo = 140;
    song.panning.assign(32, 0);
    song.panning[0] = 10;
    song.panning[2] = 250;
    song.panning[31] = 77;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeCBA);
    EXPECT_STREQ(m.signature, "CBA");
    EXPECT_EQ(std::string(m.songTitle), "cba song");
    EXPECT_STREQ(m.trackerName, "..converted..");
    EXPECT_EQ(m.channelCount, 3);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.orderCount, 4);
    EXPECT_EQ(m.orders[0], 1);
    EXPECT_EQ(m.orders[3], 0);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.flags, 0);     // Amiga periods
    EXPECT_EQ(m.songFlags, 0); // no format rules
    // The file's panning stays; there is no default alternation.
    EXPECT_EQ(m.channelPanning[0], 10);
    EXPECT_EQ(m.channelPanning[1], 0);
    EXPECT_EQ(m.channelPanning[2], 250);
    EXPECT_EQ(m.channelPanning[31], 77);
}

// The default song stores highest pattern 0, which must still give one 64-row pattern with two
// effect slots per cell.
TEST(CbaLoader, HighestPatternZeroGivesOnePatternAndNoChannelsIsRefused) {
    CbaSong song;
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 1);
    EXPECT_EQ(m.patterns[0].rows, 64);
    EXPECT_EQ(m.patterns[0].channels, 4);
    EXPECT_EQ(m.patterns[0].effectSlots, 2);

    // A channel count of 0 must make the file unrecognized rather than an empty song.
    song.channels = 0;
    Module none;
    EXPECT_EQ(test::loadChecked(song.bytes(), none), kErrNotFormat);
}

TEST(CbaLoader, ChannelsPastThePanningAreDroppedAndMissingPatternsCostNothing) {
    // 40 stored channels: entries of channels 32 and up are read over, and the patterns after the first
    // are not in the file at all.
    CbaSong song;
    song.channels = 40;
    song.patterns = 1;
    song.instruments.clear();
    // Row 6 channel 0 lies (6*40+0)*5 = 1200 bytes into the pattern, so it is read correctly only
    // if the reader steps over all 40 stored channels per row.
    song.entries = {{0, 5, 31, {0, 49, 0, 0, 0}}, {0, 5, 32, {0, 50, 0, 0, 0}}, {0, 6, 0, {0, 51, 0, 0, 0}}};
    std::vector<std::uint8_t> bytes = song.bytes();
    // Patched after building so the header claims 256 patterns while the file holds pattern data
    // for only one.
    bytes[40] = 255; // highest pattern number
    Module m;
    ASSERT_EQ(test::loadChecked(bytes, m), kOk);
    EXPECT_EQ(m.channelCount, 32);
    ASSERT_EQ(m.patternCount, 256);
    PatternRecord& first = m.patterns[0];
    EXPECT_EQ(first.channels, 32);
    EXPECT_EQ(first.cell(5, 31).noteValue(), 49);
    EXPECT_EQ(first.cell(6, 0).noteValue(), 51); // the stride of 40 entries per row is kept
    std::size_t cells = 0;
    for (int p = 1; p < 256; ++p) {
        EXPECT_EQ(m.patterns[p].rows, 64);
        cells += m.patterns[p].cells.size();
    }
    // Patterns with no data in the file must take no cell storage.
    EXPECT_EQ(cells, 0u);
}

TEST(CbaLoader, CellsTakeNotesVolumesAndPlaceEveryEntry) {
    CbaSong song;
    song.patterns = 2;
    song.orders = {0, 1};
    struct Case {
        int pattern, row, channel;
        CbaEntry entry;
        // The expected six module cell bytes: note, instrument, volume command, volume operand,
        // effect and effect operand.
        std::uint8_t cell[6];
    } cases[] = {
        {0, 0, 0, {1, 49, 0, 0, 0}, {49, 1, 0, 0, 0, 0}},                    // volume 0: slot 0 empty
        {0, 0, 3, {2, 255, 1, 0, 0}, {NoteCutValue, 2, SetVolume, 0, 0, 0}}, // 255 cuts, volume 0
        {0, 5, 1, {0, 0, 65, 0, 0}, {0, 0, SetVolume, 255, 0, 0}},           // no note, volume 64
        {0, 6, 2, {0, 120, 200, 0, 0}, {120, 0, SetVolume, 255, 0, 0}},      // volume beyond 64
        {0, 63, 3, {9, 12, 33, 15, 0x10}, {12, 9, SetVolume, 128, 0, 0}},    // effect 15: none
        {1, 10, 2, {3, 200, 0, 12, 1}, {0, 3, 0, 0, PositionJump, 1}},       // no such note: dropped
        {1, 11, 0, {0, 121, 0, 31, 3}, {NoteKeyOff, 0, 0, 0, SetSpeed, 3}},  // kept as key off
    };
    for (const Case& c : cases) song.entries.push_back({c.pattern, c.row, c.channel, c.entry});
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    for (const Case& c : cases) {
        // Cells are read back by pattern, row and channel; each must exist because every case lies
        // inside the song's two patterns.
        const std::uint8_t* cell = m.patterns[c.pattern].cellAt(c.row, c.channel);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(0, std::memcmp(cell, c.cell, 6))
            << "pattern " << c.pattern << " row " << c.row << " channel " << c.channel;
    }
    // A channel with no entry in row 0 keeps note 0.
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[0], 0);
}

TEST(CbaLoader, EffectTranslation) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0, 0x12, {}},
        {1, 0x37, {Arpeggio, 0x37}},
        {2, 0xF2, {PortaUpCombo, 0xF2}},
        {3, 0xE1, {PortaDownCombo, 0xE1}},
        {4, 0x20, {TonePorta, 0x20}},
        {5, 0x48, {Vibrato, 0x48}},
        {6, 0x0F, {TonePortaVolSlide, 0x0F}},
        {7, 0x20, {VibratoVolSlide, 0x20}},
        {8, 0x33, {Tremolo, 0x33}},
        {9, 0x80, {SetPanning, 0x80}},
        {10, 0x12, {SampleOffset, 0x12}},
        {11, 0x0F, {VolSlideCombo, 0x0F}},
        {12, 0x02, {PositionJump, 2}},
        {13, 0x40, {}},
        {14, 0x16, {PatternBreak, 0x16}},
        {15, 0x01, {}},
        {16, 0x03, {FinePortaUp, 3}},
        {17, 0x04, {FinePortaDown, 4}},
        {18, 0x01, {GlissandoControl, 1}},
        {19, 0x02, {VibratoWaveform, 2}},
        {20, 0x05, {SetFinetune, 5}},
        {21, 0x03, {PatternLoop, 3}},
        {22, 0x01, {TremoloWaveform, 1}},
        {23, 0x0C, {SetPanning, 0xC0}},
        {23, 0x1F, {SetPanning, 0xF0}}, // low 8 bits of operand x 16
        {24, 0x83, {MultiRetrig, 0x83}},
        {25, 0x02, {FineVolSlideUp, 2}},
        {26, 0x03, {FineVolSlideDown, 3}},
        {27, 0x04, {NoteCut, 4}},
        {28, 0x02, {NoteDelay, 2}},
        {29, 0x01, {PatternDelay, 1}},
        {30, 0x09, {}},
        {31, 0x06, {SetSpeed, 6}},
        {32, 0x96, {SetBpm, 0x96}},
        {33, 0x10, {}},
        {255, 0x10, {}},
    };
    CbaSong song;
    int row = 0;
    // One effect per row on channel 1; the 36 cases fit within the 64 rows of pattern 0.
    for (const Case& c : cases) song.entries.push_back({0, row++, 1, {0, 0, 0, c.effect, c.operand}});
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    row = 0;
    for (const Case& c : cases) {
        const std::uint8_t* cell = m.patterns[0].cellAt(row++, 1);
        EXPECT_EQ(cell[4], c.expected.code) << "effect " << int(c.effect);
        EXPECT_EQ(cell[5], c.expected.operand) << "effect " << int(c.effect);
        // No effect code may spill into the volume command byte.
        EXPECT_EQ(cell[2], 0) << "effect " << int(c.effect);
    }
}

TEST(CbaLoader, InstrumentsSamplesLoopsAndDeltaData) {
    CbaSong song;
    CbaInstrument looped;
    // A 32-byte name fills its field with no terminator, so the checks below read all 32 bytes.
    looped.name = std::string(32, 'L'); // all 32 bytes name it
    looped.flags = 0x02 | 0x08;
    looped.volume = 32;
    looped.rate = 16726;
    looped.length = 100;
    looped.loopStart = 10;
    looped.loopEnd = 60;
    looped.data.assign(100, 1); // deltas: 1, 2, 3, ...
    looped.data[3] = 0x7D;      // 3 + 0x7D = 128 wraps to -128
    // Because the module reuses its slot, samples are numbered by instruments with samples only:
    // looped 0, backwards 1, past end 2, plain 3.
    CbaInstrument absent;       // flags bit 1 clear: no sample, the slot is reused
    absent.name = "no sample";
    absent.flags = 0x08;
    absent.length = 50;
    CbaInstrument empty; // length 0: no sample either
    empty.name = "empty";
    CbaInstrument backwards; // loop end below loop start
    backwards.name = "backwards";
    backwards.flags = 0x0A;
    backwards.length = 40;
    backwards.loopStart = 30;
    backwards.loopEnd = 20;
    // Only the first byte is 9, so frame 0 of the decoded sample is 9 exactly when its data starts
    // right after the first sample's 100 bytes.
    backwards.data.assign(40, 0);
    backwards.data[0] = 9;
    CbaInstrument pastEnd; // loop beyond the sample: clamped
    pastEnd.flags = 0x0A;
    pastEnd.length = 50;
    pastEnd.loopStart = 10;
    // The loop end is clamped to the length of 50, giving a loop length of 40.
    pastEnd.loopEnd = 5000;
    CbaInstrument plain; // sample without a loop keeps its loop fields but does not loop
    plain.length = 30;
    plain.loopStart = 5;
    plain.loopEnd = 25;
    song.instruments = {looped, absent, empty, backwards, pastEnd, plain};
    // The message follows 100 + 40 + 50 + 30 = 220 sample bytes, so it is found only if every
    // sample's length is skipped.
    song.message = "after the samples";
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 6);
    EXPECT_EQ(m.sampleCount, 4);

    EXPECT_EQ(std::string(m.instruments[0].name, 32), std::string(32, 'L'));
    EXPECT_EQ(std::string(m.samples[0].name), std::string(32, 'L'));
    EXPECT_STREQ(m.instruments[1].name, "no sample"); // empty instruments keep their names
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.instruments[2].sampleCount, 0);
    EXPECT_EQ(m.instruments[3].sampleCount, 1);
    // The instrument's note map points at sample 1, the second module sample.
    EXPECT_EQ(m.instruments[3].sampleMap[0], 1);
    EXPECT_EQ(m.instruments[5].sampleMap[119], 3);
    EXPECT_STREQ(m.samples[1].name, "backwards");

    const SampleRecord& a = m.samples[0];
    EXPECT_EQ(a.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(a.volume, 128);
    EXPECT_EQ(a.relativeNote, 12);
    EXPECT_EQ(a.finetune, 0);
    EXPECT_EQ(a.length, 100u);
    EXPECT_EQ(a.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(a.loopStart, 10u);
    // Loop length is loop end minus loop start: 60 - 10 = 50.
    EXPECT_EQ(a.loopLength, 50u);
    const auto* frames = static_cast<const std::int8_t*>(a.data);
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[2], 3);
    EXPECT_EQ(frames[3], -128);
    EXPECT_EQ(frames[60], frames[10]); // guard frames repeat the loop start

    // A loop end below its start leaves no loop at all.
    EXPECT_EQ(m.samples[1].loopLength, 0u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_NONE);
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[1].data)[0], 9); // data stays aligned
    EXPECT_EQ(m.samples[2].loopStart, 10u);
    EXPECT_EQ(m.samples[2].loopLength, 40u);
    EXPECT_EQ(m.samples[3].loopKind(), LOOP_NONE);

    ASSERT_NE(m.messageText(), nullptr);
    EXPECT_STREQ(m.messageText(), "after the samples");
}

TEST(CbaLoader, MessageIsStoredAsItIs) {
    CbaSong song;
    // Lines are split at carriage returns, and the text keeps them.
    song.message = "first line\rsecond\r\rlast";
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    ASSERT_NE(m.messageText(), nullptr);
    EXPECT_STREQ(m.messageText(), "first line\rsecond\r\rlast");
    EXPECT_EQ(m.firstMessageLine(), 10);
    EXPECT_EQ(m.nextMessageLine(), 6);
    EXPECT_EQ(m.nextMessageLine(), 0);
    EXPECT_EQ(m.nextMessageLine(), 4);

    // A length of 0 gives an empty message block.
    CbaSong silent;
    Module s;
    ASSERT_EQ(test::loadChecked(silent.bytes(), s), kOk);
    ASSERT_NE(s.messageText(), nullptr);
    EXPECT_STREQ(s.messageText(), "");
    // An empty message has no first line, reported as -1.
    EXPECT_EQ(s.firstMessageLine(), -1);

    // A length beyond the file keeps the text the file holds.
    CbaSong cut;
    cut.message = "short";
    cut.messageLength = 60000;
    Module c;
    ASSERT_EQ(test::loadChecked(cut.bytes(), c), kOk);
    ASSERT_NE(c.messageText(), nullptr);
    EXPECT_STREQ(c.messageText(), "short");
    // The message buffer is sized by the text the file holds, not by the stored length of 60000.
    EXPECT_LE(c.messageCapacity(), 16u);
}

TEST(CbaLoader, TruncatedSampleDataIsCut) {
    CbaSong song;
    // The length claims far more bytes than the 300 stored, and the loop end is just as far out.
    song.instruments[0].length = 0xFFFFFFF0;
    song.instruments[0].flags = 0x0A;
    song.instruments[0].loopStart = 100;
    song.instruments[0].loopEnd = 0xFFFFFFF0;
    song.instruments[0].data.assign(300, 2);
    Module m;
    // Read with loadParts instead of loadChecked because the sample data runs short.
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.samples[0].length, 300u);
    // The loop runs from 100 to the clamped end of 300, a length of 200.
    EXPECT_EQ(m.samples[0].loopLength, 200u);
    // 300 deltas of 2 sum to 600, and only its low byte survives in an 8-bit frame.
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[0].data)[299], static_cast<std::int8_t>(600 & 0xFF));
}

// Two channels, two patterns with notes, volumes and effects, one looped sample and a message: the CBA row of
// the shared tests.
std::vector<std::uint8_t> minimalCba() {
    CbaSong song;
    song.channels = 2;
    song.patterns = 2;
    song.orders = {0, 1, 0};
    song.instruments[0].flags = 0x0A;
    song.instruments[0].length = 64;
    song.instruments[0].loopStart = 8;
    song.instruments[0].loopEnd = 40;
    song.entries = {
        {0, 0, 0, {1, 49, 65, 31, 4}}, {0, 1, 1, {1, 255, 0, 11, 0x0F}}, {1, 0, 0, {1, 61, 33, 14, 0}}};
    song.message = "made by\rsomeone";
    return song.bytes();
}
std::vector<test::SignatureCase> cbaSignatures() {
    // Only the fourth byte 0xF9 is accepted; with 0xF8 the expected format name is empty.
    return {{"CBA 0xF9", test::probeWith(0, "CBA\xF9"), "CBA"},
            {"CBA 0xF8", test::probeWith(0, "CBA\xF8"), ""},
            {"the default song", CbaSong{}.bytes(), "CBA"}};
}

// Message length, channel count, highest pattern, order count, instrument count, the first instrument's
// length and loop start.
const test::FormatCaseRegistrar kCbaRow{{"CBA",
                                         TypeCBA,
                                         minimalCba,
                                         {37, 39, 40, 41, 42, kHeaderSize + 36, kHeaderSize + 40},
                                         "",
                                         0,
                                         cbaSignatures}};

} // namespace
} // namespace tarnwick

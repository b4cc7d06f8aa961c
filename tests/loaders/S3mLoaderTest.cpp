// S3M loader: header and song flags, channel settings, orders, packed patterns, effects and samples.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/EffectTranslation.h"
#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "loaders/S3mLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

struct S3mInstrument {
    // 1 is a sample. As InstrumentsAndSamples shows, type 0 keeps its name but gets no sample, and
    // type 2 loses both.
    std::uint8_t type = 1;
    std::string dosName;
    std::string name;
    // Counted in bytes; 16-bit samples load half as many frames.
    std::uint32_t length = 0;
    std::uint32_t loopBegin = 0;
    std::uint32_t loopEnd = 0;
    // Ranges 0..64 and is kept four times over, so 32 becomes 128.
    std::uint8_t volume = 64;
    // 4 marks 8-bit data as 4-bit delta packed; other values are read as plain data.
    std::uint8_t packing = 0;
    // 0x01 loops and 0x04 marks 16-bit data.
    std::uint8_t flags = 0;
    // 8363 gives relative note 0 and 16726 relative note 12.
    std::uint32_t rate = 8363;
    std::vector<std::uint8_t> data; // stored at a 16-byte boundary after the patterns
    // Leaves the three position bytes zero, which loads as no sample.
    bool noDataPosition = false;
    // The header bytes are still written; only the pointer to them stays 0.
    bool noHeader = false; // parapointer 0
};

// A stored pattern is a two-byte length field followed by packed rows, where a zero byte ends a
// row and any other byte leads an entry.
struct S3mPattern {
    S3mPattern() = default; // parapointer 0
    explicit S3mPattern(std::vector<std::uint8_t> data,
                        std::optional<std::uint16_t> lengthField = std::nullopt)
        : packed(std::move(data)), length(lengthField) {}
    std::optional<std::vector<std::uint8_t>> packed;
    std::optional<std::uint16_t> length; // packed length field; by default it covers the data
};

struct S3mSong {
    std::string title = "s3m song";
    // 16 is the only file type the tests load; 17 is refused.
    std::uint8_t fileType = 16;
    std::uint16_t flags = 0;
    std::uint16_t version = 0x1320;
    std::uint8_t globalVolume = 64;
    std::uint8_t speed = 6;
    std::uint8_t tempo = 125;
    // One byte per channel, padded to 32 with 255; the first 255 ends the song's channels.
    std::vector<std::uint8_t> channelSettings{0, 8, 1, 9};
    std::vector<std::uint8_t> orders{0, 255};
    std::optional<std::uint16_t> instrumentCount; // overrides the real count in the header
    std::optional<std::uint16_t> patternCount;
    std::vector<S3mInstrument> instruments;
    // One empty pattern by default.
    std::vector<S3mPattern> patterns{S3mPattern{std::vector<std::uint8_t>{}}};

    // Writes the 96-byte header, the order list, then a zeroed pointer table. Later steps fill
    // that table with paragraph numbers as instrument headers, patterns and sample data are
    // placed, each on a 16-byte boundary. The header holds counts at 32, 34 and 36, flags at 38,
    // version at 40, SCRM at 44, global volume at 48 and channel settings at 64.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.text(title, 28).u8(0x1A).u8(fileType).u16le(0);
        b.u16le(static_cast<unsigned>(orders.size()));
        b.u16le(instrumentCount.value_or(static_cast<std::uint16_t>(instruments.size())));
        b.u16le(patternCount.value_or(static_cast<std::uint16_t>(patterns.size())));
        b.u16le(flags).u16le(version).u16le(2).text("SCRM", 4);
        b.u8(globalVolume).u8(speed).u8(tempo).u8(0xB0).u8(0).u8(0).fill(8).u16le(0);
        for (std::size_t c = 0; c < 32; ++c) b.u8(c < channelSettings.size() ? channelSettings[c] : 255);
        for (std::uint8_t o : orders) b.u8(o);
        // The table holds two bytes per instrument, then two per pattern; an entry left 0 marks an
        // absent header or pattern.
        const std::size_t pointers = b.size();
        b.fill(2 * (instruments.size() + patterns.size()));
        auto align = [&b] { b.fill((16 - b.size() % 16) % 16); };
        // Stores position / 16, little-endian; every position passed follows align(), so the
        // division is exact.
        auto setPointer = [&b](std::size_t at, std::size_t position) {
            b.data[at] = static_cast<std::uint8_t>((position / 16) & 0xFF);
            b.data[at + 1] = static_cast<std::uint8_t>((position / 16) >> 8);
        };
        // Headers are 80 bytes, or five paragraphs, so after this single align every following
        // header stays on a boundary.
        align();
        std::vector<std::size_t> headerAt;
        for (std::size_t i = 0; i < instruments.size(); ++i) {
            const S3mInstrument& in = instruments[i];
            // Recorded even for noHeader, so that the data position can still be patched in.
            headerAt.push_back(b.size());
            if (!in.noHeader) setPointer(pointers + 2 * i, b.size());
            b.u8(in.type).text(in.dosName, 12).u8(0).u16le(0);
            b.u32le(in.length).u32le(in.loopBegin).u32le(in.loopEnd);
            b.u8(in.volume)
                .u8(0)
                .u8(in.packing)
                .u8(in.flags)
                .u32le(in.rate)
                .fill(12)
                .text(in.name, 28)
                .text("SCRS", 4);
        }
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            const S3mPattern& pattern = patterns[p];
            // An absent pattern writes nothing and keeps pointer 0.
            if (!pattern.packed) continue;
            align();
            setPointer(pointers + 2 * (instruments.size() + p), b.size());
            // The default counts the field's own two bytes, so four packed bytes give 6.
            b.u16le(pattern.length.value_or(static_cast<std::uint16_t>(pattern.packed->size() + 2)));
            b.data.insert(b.data.end(), pattern.packed->begin(), pattern.packed->end());
        }
        for (std::size_t i = 0; i < instruments.size(); ++i) {
            const S3mInstrument& in = instruments[i];
            // Instruments without data bytes keep data position 0.
            if (in.data.empty()) continue;
            align();
            if (!in.noDataPosition) {
                // The paragraph is split with its high byte at 13 and its low 16 bits
                // little-endian at 14..15; paragraph 0x12345 writes 0x01, 0x45, 0x23.
                std::size_t paragraph = b.size() / 16;
                b.data[headerAt[i] + 13] = static_cast<std::uint8_t>(paragraph >> 16);
                b.data[headerAt[i] + 14] = static_cast<std::uint8_t>(paragraph & 0xFF);
                b.data[headerAt[i] + 15] = static_cast<std::uint8_t>((paragraph >> 8) & 0xFF);
            }
            b.data.insert(b.data.end(), in.data.begin(), in.data.end());
        }
        return b.data;
    }
};

TEST(S3mLoader, RefusesOtherFileTypes) {
    S3mSong song;
    song.fileType = 17;
    Module module;
    EXPECT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kErrNotFormat);
    // The title is already filled when the file type refuses the load.
    EXPECT_STREQ(module.songTitle, "s3m song");
}

TEST(S3mLoader, SongFlagsFollowVersionAndHeaderFlag) {
    struct Case {
        std::uint16_t flags, version, songFlags;
    };
    // Each case gives 0x0003 when header flag 0x40 is set or the version is 0x1300, and 0x0022
    // otherwise; 0xBF sets every low bit except 0x40.
    const Case cases[] = {{0x00, 0x1320, 0x0022},
                          {0x40, 0x1320, 0x0003},
                          {0x00, 0x1300, 0x0003},
                          {0x40, 0x1300, 0x0003},
                          {0xBF, 0x1301, 0x0022}};
    for (const Case& c : cases) {
        S3mSong song;
        song.flags = c.flags;
        song.version = c.version;
        Module module;
        ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
        EXPECT_EQ(module.songFlags, c.songFlags) << std::hex << c.flags << " " << c.version;
    }
}

TEST(S3mLoader, HeaderFields) {
    S3mSong song;
    // Exactly 28 characters, so songTitle holds them followed by zeros up to 32 bytes.
    song.title = "a title of twenty-eight char";
    song.globalVolume = 32;
    song.speed = 3;
    song.tempo = 150;
    Module module;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(std::string(module.songTitle, 32), song.title + std::string(4, '\0'));
    EXPECT_EQ(module.titleEnd, 0x1A);
    EXPECT_STREQ(module.signature, "SCRM");
    // 32 times four; below, 100 gives 400, capped at 255.
    EXPECT_EQ(module.mainVolume, 128);
    EXPECT_EQ(module.defaultSpeed, 3);
    EXPECT_EQ(module.defaultBpm, 150);
    EXPECT_EQ(module.flags, 0);
    EXPECT_STREQ(module.trackerName, "Screamtracker 3");

    song.globalVolume = 100;
    Module loud;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), loud), kOk);
    EXPECT_EQ(loud.mainVolume, 255);
}

// Only the position of the first 255 matters; the settings' values (left, right, disabled) do not.
TEST(S3mLoader, ChannelSettingsCountChannels) {
    struct Case {
        std::vector<std::uint8_t> settings;
        int channels;
    };
    const Case cases[] = {
        {{0, 8, 1, 9, 255, 2}, 4},
        {{0x80, 0x10, 0xFE}, 3},
        {std::vector<std::uint8_t>(32, 0), 32},
        {{255, 0, 1}, 0},
    };
    for (const Case& c : cases) {
        S3mSong song;
        song.channelSettings = c.settings;
        // Lead byte 0x3F is 0x20 plus channel 31, so each pattern is as wide as the song's channel
        // count allows.
        song.patterns = {S3mPattern{std::vector<std::uint8_t>{0x3F, 0x40, 1, 0}}}; // a note on channel 31
        Module module;
        ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
        EXPECT_EQ(module.channelCount, c.channels);
        EXPECT_EQ(module.patterns[0].channels, c.channels);
        // Panning alternates 64 and 192 by channel index whatever the setting byte is, and the
        // slot after the last channel stays 0.
        for (int ch = 0; ch < c.channels; ++ch) EXPECT_EQ(module.channelPanning[ch], ch % 2 ? 192 : 64);
        EXPECT_EQ(module.channelPanning[c.channels], 0);
    }
}

TEST(S3mLoader, OrderListKeepsSongsAfterA255AndFitsTheTable) {
    S3mSong song;
    song.orders = {0, 254, 0, 255, 0};
    Module module;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(module.orderCount, 5);
    EXPECT_EQ(module.orders[1], 254);
    EXPECT_EQ(module.orders[3], 255);
    // The 254 and 255 markers stay in place, and the order after the 255 starts a new section.
    EXPECT_EQ(module.sectionStarts, (std::vector<std::uint16_t>{4}));

    song.orders.assign(300, 0);
    Module longList;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), longList), kOk);
    // 300 orders are cut to the 256-entry table.
    EXPECT_EQ(longList.orderCount, 256);
}

TEST(S3mLoader, SongsAfterA255BecomeSubsongs) {
    // Two songs (orders 0-1 and 2) and empty ones after them; each pattern starts a note.
    S3mSong song;
    song.orders = {0, 1, 255, 254, 2, 255, 255};
    const S3mPattern note{std::vector<std::uint8_t>{0x20, 0x40, 1, 0}};
    song.patterns = {note, note, note};
    Module module;
    // Loaded through the loadChecked overload that names no loader, the order list comes back
    // without the 254 and 255 markers that the direct load in the previous test keeps.
    ASSERT_EQ(test::loadChecked(song.bytes(), module), kOk);
    ASSERT_EQ(module.orderCount, 3);
    EXPECT_EQ((std::vector<int>(module.orders, module.orders + 3)), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(module.sectionStarts, (std::vector<std::uint16_t>{2}));
    // The trailing 255s add no third subsong.
    ASSERT_EQ(module.subsongCount, 2);
    EXPECT_EQ(module.subsongStartOrder(0), 0);
    EXPECT_EQ(module.subsongEndOrder(0), 1);
    EXPECT_EQ(module.subsongStartOrder(1), 2);
    EXPECT_EQ(module.subsongEndOrder(1), 2);
}

TEST(S3mLoader, CountsBeyondTheTablesAreRefused) {
    for (int which = 0; which < 2; ++which) {
        S3mSong song;
        (which ? song.patternCount : song.instrumentCount) = 257;
        Module module;
        EXPECT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kErrNotFormat) << which;
    }
    S3mSong full;
    full.instrumentCount = 256;
    full.patternCount = 256;
    Module module;
    // 256 is accepted and kept as stated, although the file holds one pattern and no instruments.
    EXPECT_EQ(test::loadChecked(S3mLoader{}, full.bytes(), module), kOk);
    EXPECT_EQ(module.instrumentCount, 256);
    EXPECT_EQ(module.patternCount, 256);
}

TEST(S3mLoader, PackedPatternsBecomeCells) {
    S3mSong song;
    // Lead bytes hold the channel in the low five bits, plus 0x20 for note and instrument, 0x40
    // for volume, and 0x80 for effect and operand.
    song.patterns = {
        // Row 0: channel 0 note 0x4B instrument 3 volume 32 effect S8F; row 1: channel 0 note cut, volume 65;
        // row 2: channel 0 note 0xA0, effect T with operand 0x80.
        S3mPattern{std::vector<std::uint8_t>{0xE0, 0x4B, 3, 32, 19, 0x8F, 0, 0x60, 254, 0, 65, 0, 0xA0, 0xA0,
                                             0, 20, 0x80, 0}},
        S3mPattern{},                                              // no data: one empty channel
        S3mPattern{std::vector<std::uint8_t>{0x27, 0x31, 1, 0}},   // channel 7 of a 4-channel song
        S3mPattern{std::vector<std::uint8_t>{}, std::uint16_t{1}}, // length too short to cover itself
        S3mPattern{std::vector<std::uint8_t>{0x21, 0x22, 0, 0, 0xE1, 0x30}}, // entry cut short at the end
    };
    // 70 rows, the last ones naming channel 3: stored rows end at 63, the rest is read past.
    std::vector<std::uint8_t> tall;
    // Rows 63..69 each put volume 32 on channel 3 (lead 0x43) before their end byte.
    for (int row = 0; row < 70; ++row) {
        if (row >= 63) tall.insert(tall.end(), {0x43, 32});
        tall.push_back(0);
    }
    song.patterns.push_back(S3mPattern{tall});
    Module module;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
    ASSERT_EQ(module.patternCount, 6);

    const PatternRecord& first = module.patterns[0];
    EXPECT_EQ(first.rows, 64);
    EXPECT_EQ(first.effectSlots, 2);
    // Only channel 0 is used, yet two channels are kept.
    EXPECT_EQ(first.channels, 2);
    const std::uint8_t* c = first.cellAt(0, 0);
    // Note bytes hold the octave in the high nibble and the semitone in the low nibble: 0x4B gives
    // 4 * 12 + 11 + 1 = 60.
    EXPECT_EQ(c[kCellNote], 60);
    EXPECT_EQ(c[kCellInstrument], 3);
    EXPECT_EQ(c[kCellEffects], SetVolume);
    // The volume column fills the first slot and the effect the second; operand 0x8F gives panning
    // 255, its low nibble 15 times 17.
    EXPECT_EQ(c[kCellEffects + 1], 128);
    EXPECT_EQ(c[kCellEffects + 2], SetPanning);
    EXPECT_EQ(c[kCellEffects + 3], 255);
    c = first.cellAt(1, 0);
    // Volume 65 is past 64 and gives no volume effect.
    EXPECT_EQ(c[kCellNote], NoteCutValue);
    EXPECT_EQ(c[kCellEffects], EffectNone);
    c = first.cellAt(2, 0);
    // Note byte 0xA0 gives no note.
    EXPECT_EQ(c[kCellNote], 0);
    EXPECT_EQ(c[kCellEffects + 2], SetBpm);
    EXPECT_EQ(c[kCellEffects + 3], 0x80);
    c = first.cellAt(3, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(c, c + 6), std::vector<std::uint8_t>(6, 0));

    EXPECT_EQ(module.patterns[1].channels, 1);
    EXPECT_EQ(module.patterns[1].rows, 64);
    // Six bytes per cell, for 64 rows of one channel.
    EXPECT_EQ(module.patterns[1].cells.size(), 64u * 6);
    // Channel 7 lies past the song's four channels, which cap the width.
    EXPECT_EQ(module.patterns[2].channels, 4);
    // A length field of 1 cannot cover its own two bytes, yet the pattern still loads with two
    // channels.
    EXPECT_EQ(module.patterns[3].channels, 2);
    EXPECT_EQ(module.patterns[4].channels, 2);
    // The second entry stops after lead byte 0xE1 and one more byte, yet the first entry's note on
    // channel 1 is kept.
    EXPECT_EQ(module.patterns[4].cellAt(0, 1)[kCellNote], 0x22 / 16 * 12 + 2 + 1);
    const PatternRecord& tallPattern = module.patterns[5];
    EXPECT_EQ(tallPattern.channels, 4);
    // Row 63 holds the last stored volume; rows 64..69 are read past.
    EXPECT_EQ(tallPattern.cellAt(63, 3)[kCellEffects + 1], 128);
    EXPECT_EQ(tallPattern.cellAt(0, 3)[kCellEffects], EffectNone);
}

TEST(S3mLoader, EffectTranslation) {
    struct Case {
        std::uint8_t effect, operand, code, result;
    };
    // Operands of 22 are multiplied by four and capped at 255. For 19, high nibble 8 becomes
    // panning at the low nibble times 17, while high nibbles 0xB..0xE keep the low nibble for
    // their listed effects. Other high nibbles, effects 0, 9, 13, 14, 16 and anything past 22 give
    // no effect.
    const Case cases[] = {
        {1, 0x06, SetSpeed, 0x06},         {2, 0x02, PositionJump, 0x02},
        {3, 0x10, PatternBreak, 0x10},     {4, 0x0F, VolSlideCombo, 0x0F},
        {5, 0xF1, PortaDownCombo, 0xF1},   {6, 0xE2, PortaUpCombo, 0xE2},
        {7, 0x20, TonePorta, 0x20},        {8, 0x48, Vibrato, 0x48},
        {9, 0x12, EffectNone, 0},          {10, 0x37, Arpeggio, 0x37},
        {11, 0x01, VibratoVolSlide, 0x01}, {12, 0x10, TonePortaVolSlide, 0x10},
        {13, 0x20, EffectNone, 0},         {14, 0x20, EffectNone, 0},
        {15, 0x80, SampleOffset, 0x80},    {16, 0x11, EffectNone, 0},
        {17, 0x43, MultiRetrig, 0x43},     {18, 0x44, Tremolo, 0x44},
        {19, 0x80, SetPanning, 0},         {19, 0x88, SetPanning, 136},
        {19, 0xB2, PatternLoop, 2},        {19, 0xC0, NoteCut, 0},
        {19, 0xD3, NoteDelay, 3},          {19, 0xE4, PatternDelay, 4},
        {19, 0x91, EffectNone, 0},         {19, 0x31, EffectNone, 0},
        {20, 0x7D, SetBpm, 0x7D},          {21, 0x22, FineVibrato, 0x22},
        {22, 0x20, SetGlobalVolume, 128},  {22, 0x50, SetGlobalVolume, 255},
        {0, 0x10, EffectNone, 0},          {23, 0x10, EffectNone, 0},
        {255, 0x10, EffectNone, 0},
    };
    for (const Case& c : cases) {
        CellEffect e = translateS3mEffect(c.effect, c.operand);
        EXPECT_EQ(e.code, c.code) << int(c.effect) << " " << int(c.operand);
        EXPECT_EQ(e.operand, c.result) << int(c.effect) << " " << int(c.operand);
    }
}

TEST(S3mLoader, InstrumentsAndSamples) {
    S3mSong song;
    S3mInstrument eightBit;
    eightBit.dosName = "EIGHT.SMP";
    eightBit.name = "eight-bit";
    eightBit.length = 6;
    eightBit.loopBegin = 2;
    eightBit.loopEnd = 100; // past the end: clamped
    eightBit.flags = 0x01;
    eightBit.volume = 32;
    eightBit.rate = 16726;
    eightBit.data = {0x80, 0x00, 0xFF, 0x7F, 0x81, 0x01};
    S3mInstrument emptyLength; // data position but no length: no sample
    emptyLength.name = "no length";
    emptyLength.data = {1, 2, 3};
    S3mInstrument header0;
    header0.type = 0;
    header0.name = "type zero";
    S3mInstrument adlib;
    adlib.type = 2;
    adlib.name = "adlib";
    S3mInstrument missing;
    missing.noHeader = true;
    missing.name = "unreachable";
    S3mInstrument sixteenBit;
    sixteenBit.dosName = "SIXTEEN.SMP";
    sixteenBit.length = 1000; // bytes in the field, frames halved
    sixteenBit.loopBegin = 10;
    sixteenBit.loopEnd = 4; // end before begin: no loop length
    sixteenBit.flags = 0x04 | 0x01;
    sixteenBit.rate = 8363;
    for (int k = 0; k < 500; ++k) {
        unsigned word = k == 0 ? 0x8000 : k == 1 ? 0x0000 : 0xFFFF;
        sixteenBit.data.push_back(word & 0xFF);
        sixteenBit.data.push_back(word >> 8);
    }
    S3mInstrument noPosition;
    noPosition.length = 4;
    noPosition.data = {9, 9, 9, 9};
    noPosition.noDataPosition = true;
    S3mInstrument startPastEnd;
    startPastEnd.dosName = "PAST.SMP";
    startPastEnd.length = 4;
    startPastEnd.loopBegin = 4;
    startPastEnd.loopEnd = 8;
    startPastEnd.flags = 0x01;
    startPastEnd.data = {0x90, 0x90, 0x90, 0x90};
    // Only eightBit, sixteenBit and startPastEnd end up with samples. Zero length, type 0, type 2,
    // a zero header pointer or a zero data position each leave none.
    song.instruments = {eightBit, emptyLength, header0, adlib, missing, sixteenBit, noPosition, startPastEnd};
    Module module;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(module.instrumentCount, 8);
    ASSERT_EQ(module.sampleCount, 3);

    EXPECT_STREQ(module.instruments[0].name, "eight-bit");
    EXPECT_STREQ(module.instruments[1].name, "no length");
    EXPECT_STREQ(module.instruments[2].name, "type zero");
    // Type 2 and an unreachable header load with empty names.
    EXPECT_STREQ(module.instruments[3].name, "");
    EXPECT_STREQ(module.instruments[4].name, "");
    const int expectedSample[8] = {0, -1, -1, -1, -1, 1, -1, 2};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(module.instruments[i].sampleCount, expectedSample[i] < 0 ? 0 : 1);
        if (expectedSample[i] >= 0) {
            // Both ends of the map point at the instrument's one sample.
            EXPECT_EQ(module.instruments[i].sampleMap[0], expectedSample[i]);
            EXPECT_EQ(module.instruments[i].sampleMap[119], expectedSample[i]);
        }
    }

    const SampleRecord& s8 = module.samples[0];
    EXPECT_STREQ(s8.name, "EIGHT.SMP");
    EXPECT_EQ(s8.length, 6u);
    EXPECT_EQ(s8.loopStart, 2u);
    // Loop end 100 is clipped to the length 6, leaving 6 - 2 = 4.
    EXPECT_EQ(s8.loopLength, 4u);
    EXPECT_EQ(s8.loopKind(), LOOP_FORWARD);
    EXPECT_FALSE(s8.is16Bit());
    EXPECT_EQ(s8.volume, 128);
    EXPECT_EQ(s8.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(s8.panning, 128);
    EXPECT_EQ(s8.relativeNote, 12);
    EXPECT_EQ(s8.finetune, 0);
    const auto* frames8 = static_cast<const std::int8_t*>(s8.data);
    // Each unsigned byte comes out XORed with 0x7F: 0x80 gives -1 and 0x00 gives 127.
    const std::int8_t expected8[6] = {-1, 127, -128, 0, -2, 126};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(frames8[k], expected8[k]) << k;

    const SampleRecord& s16 = module.samples[1];
    EXPECT_STREQ(s16.name, "SIXTEEN.SMP");
    EXPECT_TRUE(s16.is16Bit());
    // 1000 bytes are halved to 500 frames.
    EXPECT_EQ(s16.length, 500u);
    EXPECT_EQ(s16.loopKind(), LOOP_NONE);
    EXPECT_EQ(s16.relativeNote, 0);
    // At least 16 bytes beyond the 1000 that the frames need.
    EXPECT_GE(s16.dataBytes, 1016u);
    const auto* frames16 = static_cast<const std::int16_t*>(s16.data);
    // Words are XORed with 0x7FFF: 0x8000 gives -1, 0x0000 gives 32767 and 0xFFFF gives -32768.
    EXPECT_EQ(frames16[0], -1);
    EXPECT_EQ(frames16[1], 32767);
    EXPECT_EQ(frames16[499], -32768);

    const SampleRecord& past = module.samples[2];
    // A loop beginning at the length, 4, has nothing to play, so there is no loop.
    EXPECT_EQ(past.loopKind(), LOOP_NONE);
    EXPECT_EQ(past.loopLength, 0u);
    EXPECT_EQ(static_cast<const std::int8_t*>(past.data)[0], static_cast<std::int8_t>(0x90 ^ 0x7F));
}

// A length field can claim far more than the file holds; the sample keeps only the frames present.
TEST(S3mLoader, SampleLengthBeyondTheFileIsCut) {
    S3mSong song;
    S3mInstrument huge;
    huge.length = 0xFFFFFFF0u;
    huge.loopBegin = 100;
    huge.loopEnd = 0xFFFFFFF0u;
    huge.flags = 0x01;
    huge.data = std::vector<std::uint8_t>(300, 0x80);
    S3mInstrument huge16 = huge;
    huge16.flags = 0x05;
    huge16.data.resize(301); // an odd byte count leaves half a frame, which is dropped
    for (const S3mInstrument& in : {huge, huge16}) {
        song.instruments = {in};
        Module module;
        ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
        ASSERT_EQ(module.sampleCount, 1);
        const SampleRecord& s = module.samples[0];
        const std::uint32_t frames = in.flags & 0x04 ? 150 : 300;
        EXPECT_EQ(s.length, frames);
        EXPECT_EQ(s.loopKind(), LOOP_FORWARD);
        // The loop from 100 is clipped to the frames present.
        EXPECT_EQ(s.loopStart + s.loopLength, frames);
        // Room for at least eight frames beyond the length.
        EXPECT_GE(s.dataBytes, (frames + 8u) * (in.flags & 0x04 ? 2 : 1));
    }

    // The data position lies past the end of the file: the sample has no frames.
    song.instruments = {huge};
    // Dropping the last 300 bytes removes the data and leaves the stored position at the end of
    // the file.
    auto bytes = song.bytes();
    bytes.resize(bytes.size() - 300);
    test::TempFile file(bytes, ".s3m");
    Module module;
    ASSERT_EQ(S3mLoader{}.load(file.path(), module), kOk);
    EXPECT_EQ(module.samples[0].length, 0u);
    EXPECT_EQ(module.samples[0].data, nullptr);
}

// Packing 4 stores 8-bit samples as 4-bit deltas: a table of 16 signed steps, then two steps per byte, low
// nibble first. Other packing values, and 16-bit samples, are read as plain data.
TEST(S3mLoader, DeltaPackedSamplesAreDecoded) {
    const std::vector<std::uint8_t> table = {0,    1,    2,    4,    8,    16,   32,   64,
                                             0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80};
    std::vector<std::uint8_t> packed = table;
    // The bytes 0x21, 0x9F, 0x07 give indexes 1, 2, 15, 9, 7, 0 (low nibble first), so the steps
    // are 1, 2, -128, -2, 64, 0.
    packed.insert(packed.end(), {0x21, 0x9F, 0x07});
    S3mInstrument delta;
    delta.length = 6;
    delta.loopBegin = 2;
    delta.loopEnd = 6;
    delta.flags = 0x01;
    delta.packing = 4;
    delta.data = packed;
    S3mInstrument otherPacking = delta; // read as it stands: 19 unsigned bytes, the first 6 of them played
    otherPacking.packing = 1;
    S3mInstrument sixteen = delta; // 16-bit data is never delta packed
    sixteen.flags = 0x04;
    sixteen.length = 12;
    S3mInstrument cut = delta; // claims more frames than its bytes hold
    cut.length = 100;
    cut.loopEnd = 100;
    S3mSong song;
    song.instruments = {delta, otherPacking, sixteen, cut};
    Module module;
    ASSERT_EQ(test::loadChecked(S3mLoader{}, song.bytes(), module), kOk);
    ASSERT_EQ(module.sampleCount, 4);

    // Running sums of those steps from 0.
    const std::int8_t expected[6] = {1, 3, -125, -127, -63, -63};
    const SampleRecord& d = module.samples[0];
    EXPECT_EQ(d.length, 6u);
    EXPECT_EQ(d.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(d.loopLength, 4u);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(static_cast<const std::int8_t*>(d.data)[k], expected[k]) << k;

    const SampleRecord& plain = module.samples[1];
    EXPECT_EQ(plain.length, 6u);
    EXPECT_EQ(static_cast<const std::int8_t*>(plain.data)[1],
              static_cast<std::int8_t>(1 ^ 0x7F)); // plain unsigned data

    const SampleRecord& s16 = module.samples[2];
    EXPECT_TRUE(s16.is16Bit());
    EXPECT_EQ(s16.length, 6u);
    // Bytes 0x00, 0x01 are read plain as the word 0x0100, then XORed with 0x7FFF.
    EXPECT_EQ(static_cast<const std::int16_t*>(s16.data)[0], static_cast<std::int16_t>(0x0100 ^ 0x7FFF));

    const SampleRecord& c = module.samples[3];
    // The three packed bytes hold six steps, so the claimed 100 frames shrink to 6.
    EXPECT_EQ(c.length, 6u);
    EXPECT_EQ(c.loopStart + c.loopLength, 6u);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(static_cast<const std::int8_t*>(c.data)[k], expected[k]) << k;
}

// One looping sample, one pattern with a note and an effect: the S3M row of the registry-wide tests.
std::vector<std::uint8_t> minimalS3m() {
    S3mSong song;
    S3mInstrument lead;
    lead.name = "lead";
    lead.length = 32;
    lead.loopBegin = 4;
    lead.loopEnd = 20;
    lead.flags = 1;
    // 32 bytes of 0x90, looping from 4 to 20.
    lead.data.assign(32, 0x90);
    song.instruments.push_back(lead);
    // Lead byte 0xE1 is channel 1 with note 0x40 (4 * 12 + 0 + 1 = 49), instrument 1, volume 32
    // and effect 4 with operand 0x21, followed by the row end.
    song.patterns = {S3mPattern{{0x20 | 0xC0 | 0x80 | 1, 0x40, 1, 32, 4, 0x21, 0}}};
    return song.bytes();
}
std::vector<test::SignatureCase> s3mSignatures() {
    std::vector<std::uint8_t> other = S3mSong{}.bytes();
    // Byte 47 is the last letter of the SCRM tag at 44, so this copy reads SCRN.
    other[47] = 'N';
    return {{"SCRM", S3mSong{}.bytes(), "S3M"}, {"SCRN", other, ""}};
}

// Positions in minimalS3m's output: the order, instrument and pattern counts at 32, 34 and 36, the
// flags at 38, and the first order at 96.
const test::FormatCaseRegistrar kS3mRow{
    {"S3M", TypeS3M, minimalS3m, {32, 34, 36, 38, 96}, "s3m", 0, s3mSignatures}};

} // namespace
} // namespace tarnwick

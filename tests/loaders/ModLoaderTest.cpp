// MOD loader: tags and channel counts, sample headers and loops, finetune, period recognition, effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/EffectTranslation.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "loaders/ModLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

struct ModSample {
    std::string name;
    unsigned lengthWords = 0;
    unsigned finetune = 0;
    unsigned volume = 64;
    unsigned loopStartWords = 0;
    unsigned loopLengthWords = 0;
    std::uint8_t fill = 0; // data byte k of the sample is fill + k
};

// A MOD file; pattern data default to zero, sample data follow every header's length.
struct ModSong {
    std::string title = "song";
    std::string tag = "M.K.";
    int channels = 4;
    unsigned songLength = 1;
    unsigned restart = 127;
    std::uint8_t orders[128] = {};
    std::vector<ModSample> samples;
    std::vector<std::vector<std::uint8_t>> patterns;
    std::size_t truncateTo = 0; // 0 keeps the whole file

    void cell(int p, int row, int channel, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
              std::uint8_t b3) {
        if (patterns.size() <= static_cast<std::size_t>(p)) patterns.resize(p + 1);
        patterns[p].resize(static_cast<std::size_t>(channels) * 256);
        std::uint8_t* c = patterns[p].data() + (row * channels + channel) * 4;
        c[0] = b0;
        c[1] = b1;
        c[2] = b2;
        c[3] = b3;
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        Bytes b;
        b.text(title, 20);
        for (int i = 0; i < 31; ++i) {
            ModSample s = i < static_cast<int>(samples.size()) ? samples[i] : ModSample{};
            b.text(s.name, 22).u16be(s.lengthWords).u8(s.finetune).u8(s.volume);
            b.u16be(s.loopStartWords).u16be(s.loopLengthWords);
        }
        b.u8(songLength).u8(restart);
        for (std::uint8_t o : orders) b.u8(o);
        b.text(tag, 4);
        int highest = 0;
        for (std::uint8_t o : orders) highest = std::max<int>(highest, o);
        for (int p = 0; p <= highest; ++p) {
            std::vector<std::uint8_t> data(static_cast<std::size_t>(channels) * 256);
            if (p < static_cast<int>(patterns.size()) && !patterns[p].empty()) data = patterns[p];
            b.data.insert(b.data.end(), data.begin(), data.end());
        }
        for (const ModSample& s : samples)
            for (unsigned k = 0; k < s.lengthWords * 2; ++k) b.u8((s.fill + k) & 0xFF);
        if (truncateTo) b.data.resize(truncateTo);
        return b.data;
    }
};

// Every known tag with its channel count, and tags no loader takes (0 channels).
struct TagCase {
    const char* tag;
    int channels;
};
constexpr TagCase kTagCases[] = {
    {"M.K.", 4}, {"M!K!", 4},  {"FLT4", 4},  {"4CHN", 4},  {"FLT8", 8}, {"OKTA", 8}, {"2CHN", 2}, {"6CHN", 6},
    {"8CHN", 8}, {"10CH", 10}, {"16CH", 16}, {"32CH", 32}, {"M&K!", 4}, {"FEST", 4}, {"NSMS", 4}, {"LARD", 4},
    {"CD61", 6}, {"CD81", 8},  {"TDZ1", 1},  {"TDZ3", 3},  {"15CH", 0}, {"34CH", 0}, {"m.k.", 0}};

ModSong songTagged(const TagCase& c) {
    ModSong song;
    song.tag = c.tag;
    song.channels = c.channels ? c.channels : 4;
    return song;
}

// Recognition of the tags is checked in the format table.
TEST(ModLoader, TagsSelectTheChannelCount) {
    for (const TagCase& c : kTagCases) {
        SCOPED_TRACE(c.tag);
        const ModSong song = songTagged(c);
        EXPECT_EQ(modTagChannels(song.bytes().data() + 1080), c.channels);
        Module module;
        const int result = test::loadChecked(ModLoader{}, song.bytes(), module);
        if (c.channels == 0) {
            EXPECT_EQ(result, kErrNotFormat);
            continue;
        }
        ASSERT_EQ(result, kOk);
        EXPECT_EQ(module.channelCount, c.channels);
        EXPECT_EQ(module.patterns[0].channels, c.channels);
        EXPECT_EQ(module.patterns[0].rows, 64);
        EXPECT_EQ(module.patterns[0].effectSlots, 1);
        EXPECT_EQ(std::string(module.signature), c.tag);
        EXPECT_EQ(module.channelPanning[c.channels - 1], (c.channels - 1) % 2 ? 192 : 64);
    }
}

TEST(ModLoader, HeaderFieldsAndSongDefaults) {
    ModSong song;
    song.title = "twenty characters!!!";
    song.restart = 0x7F;
    song.songLength = 3;
    song.orders[0] = 1;
    song.orders[1] = 0;
    song.orders[2] = 1;
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(std::string(module.songTitle, 32), song.title + std::string(12, '\0'));
    EXPECT_EQ(module.orderCount, 3);
    EXPECT_EQ(module.titleEnd, 0x7F);
    EXPECT_EQ(module.restartPosition, 0);
    EXPECT_EQ(module.patternCount, 2);
    EXPECT_EQ(module.instrumentCount, 31);
    EXPECT_EQ(module.songFlags, ModInstrumentRules);
    EXPECT_EQ(module.flags, 0);
    EXPECT_EQ(module.defaultBpm, 125);
    EXPECT_EQ(module.defaultSpeed, 6);
    EXPECT_EQ(module.mainVolume, 255);
    EXPECT_STREQ(module.trackerName, "Protracker");
}

// FLT8 patterns are pairs of 4-channel blocks, and the order list counts blocks.
TEST(ModLoader, Flt8PatternsJoinTwoFourChannelBlocks) {
    ModSong song;
    song.tag = "FLT8";
    song.channels = 4; // the builder stores 4-channel blocks
    song.songLength = 2;
    song.orders[0] = 0;
    song.orders[1] = 2;
    song.orders[2] = 3;                          // past the song length, so the builder stores four blocks
    song.cell(0, 0, 0, 0x01, 0xAC, 0x10, 0x00);  // block 0: channels 0-3 of pattern 0
    song.cell(1, 5, 3, 0x01, 0xAC, 0x20, 0x00);  // block 1: channels 4-7 of pattern 0
    song.cell(3, 63, 0, 0x00, 0xD6, 0x10, 0x00); // block 3: channels 4-7 of pattern 1
    song.samples = {{"after", 4, 0, 64, 0, 0, 10}, {"two", 4, 0, 64, 0, 0, 20}};
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(module.channelCount, 8);
    EXPECT_EQ(module.patternCount, 2);
    EXPECT_EQ(module.orders[0], 0);
    EXPECT_EQ(module.orders[1], 1);
    EXPECT_EQ(module.patterns[0].cellAt(0, 0)[kCellInstrument], 1);
    EXPECT_EQ(module.patterns[0].cellAt(5, 7)[kCellInstrument], 2);
    EXPECT_EQ(module.patterns[1].cellAt(63, 4)[kCellNote], 61);
    EXPECT_EQ(static_cast<const std::int8_t*>(module.samples[0].data)[0], 10)
        << "data follow the four blocks";
}

// "M.K." files whose size fits 8-channel patterns exactly (Mod's Grave) hold 8 channels; a 4-channel file of
// that size, whose sample bytes would be read as those patterns, stays 4 channels.
TEST(ModLoader, MkTagHoldsEightChannelsWhenTheFileSizeSaysSo) {
    ModSong wide;
    wide.channels = 8;
    wide.cell(0, 1, 7, 0x02, 0x1A, 0x10, 0x00); // cell 15 of the pattern
    wide.samples = {{"kick", 32, 0, 64, 0, 0, 5}};
    ModSong narrow;
    narrow.cell(0, 3, 3, 0x01, 0xAC, 0x10, 0x00); // cell 15 as well
    narrow.samples = {{"ramp", 512, 0, 64, 0, 0, 0}};

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t extraBytes;
        int channels;
        std::int8_t firstFrame;
    };
    const Case cases[] = {
        {"8-channel layout", wide.bytes(), 0, 8, 5},
        {"8-channel layout and one stray byte", wide.bytes(), 1, 8, 5},
        {"8-channel layout and two stray bytes", wide.bytes(), 2, 4, 0},
        {"4-channel layout", narrow.bytes(), 0, 4, 0},
        {"4-channel layout and a pattern's worth of trailing bytes", narrow.bytes(), 1024, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.bytes;
        bytes.resize(bytes.size() + c.extraBytes);
        Module module;
        ASSERT_EQ(test::loadChecked(ModLoader{}, bytes, module), kOk);
        EXPECT_EQ(module.channelCount, c.channels);
        EXPECT_EQ(module.patterns[0].channels, c.channels);
        EXPECT_EQ(module.patterns[0].cellAt(15 / c.channels, 15 % c.channels)[kCellInstrument], 1);
        EXPECT_EQ(static_cast<const std::int8_t*>(module.samples[0].data)[0], c.firstFrame);
    }
}

// Unused order entries still name patterns that are stored in the file, and a song length above 128 is cut
// to the 128 entries the order table has.
TEST(ModLoader, PatternCountComesFromAllOrderEntries) {
    ModSong song;
    song.songLength = 200;
    song.orders[0] = 0;
    song.orders[127] = 2;                        // beyond the song length of a normal song, still counted
    song.cell(2, 63, 3, 0x00, 0xD6, 0x00, 0x00); // period 214 in the last cell of pattern 2
    song.samples = {{"after", 4, 0, 64, 0, 0, 10}};
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(module.orderCount, 128);
    EXPECT_EQ(module.patternCount, 3);
    EXPECT_EQ(module.patterns[2].cellAt(63, 3)[kCellNote], 61);
    // The sample data start right after the last pattern.
    const auto* data = static_cast<const std::int8_t*>(module.samples[0].data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 10);
    EXPECT_EQ(data[7], 17);
}

TEST(ModLoader, SampleHeadersFillInstrumentsAndPackedSamples) {
    ModSong song;
    song.samples = {
        {"empty", 0},
        {"one word", 1, 0, 64, 0, 0, 0x50},  // dropped, but its two data bytes are in the file
        {"looped", 120, 15, 70, 100, 50, 1}, // loop clamped to the sample end
        {"short loop", 40, 0x1F, 32, 1, 1, 2},
        {"start past end", 10, 0, 0, 12, 4, 3},
        {"start 1 word", 20, 0, 1, 1, 8, 4},
    };
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    ASSERT_EQ(module.sampleCount, 4);

    EXPECT_EQ(module.instruments[0].sampleCount, 0);
    EXPECT_EQ(module.instruments[1].sampleCount, 0);
    EXPECT_STREQ(module.instruments[1].name, "one word");
    EXPECT_EQ(module.instruments[2].sampleCount, 1);
    EXPECT_EQ(module.instruments[2].sampleMap[0], 0);
    EXPECT_EQ(module.instruments[2].sampleMap[119], 0);
    EXPECT_EQ(module.instruments[5].sampleMap[60], 3);

    const SampleRecord& looped = module.samples[0];
    EXPECT_STREQ(looped.name, "looped");
    EXPECT_EQ(looped.length, 240u);
    EXPECT_EQ(looped.loopStart, 200u);
    EXPECT_EQ(looped.loopLength, 40u);
    EXPECT_EQ(looped.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(looped.volume, 255); // 70 counts as 64
    EXPECT_EQ(looped.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(looped.panning, 128);
    // Data are read after the dropped sample's two bytes.
    const auto* frames = static_cast<const std::int8_t*>(looped.data);
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[199], static_cast<std::int8_t>(200));
    EXPECT_GE(looped.dataBytes, 248u);

    const SampleRecord& shortLoop = module.samples[1];
    EXPECT_EQ(shortLoop.loopStart, 0u);
    EXPECT_EQ(shortLoop.loopLength, 0u);
    EXPECT_EQ(shortLoop.loopKind(), LOOP_NONE);
    EXPECT_EQ(shortLoop.volume, 128);
    EXPECT_EQ(static_cast<const std::int8_t*>(shortLoop.data)[0], 2);

    const SampleRecord& pastEnd = module.samples[2];
    EXPECT_EQ(pastEnd.loopKind(), LOOP_NONE);
    EXPECT_EQ(pastEnd.loopLength, 0u);
    EXPECT_EQ(pastEnd.volume, 0);

    const SampleRecord& startOneWord = module.samples[3];
    EXPECT_EQ(startOneWord.loopStart, 0u);
    EXPECT_EQ(startOneWord.loopLength, 16u);
    EXPECT_EQ(startOneWord.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(startOneWord.volume, 4);
}

// Each finetune byte stands for a middle-C rate; the note and fine tune the loader stores must play it.
TEST(ModLoader, FinetuneBytesBecomeNoteAndFinetune) {
    const std::uint32_t rates[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                     7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};
    ModSong song;
    const unsigned bytes[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x17};
    for (unsigned b : bytes) song.samples.push_back({"", 2, b});
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    ASSERT_EQ(module.sampleCount, 17);
    EXPECT_EQ(module.samples[0].finetune, 0);
    EXPECT_EQ(module.samples[0].relativeNote, 0);
    for (unsigned b = 0; b < 17; ++b) {
        SCOPED_TRACE(b);
        const SampleRecord& s = module.samples[b];
        std::uint32_t rate = rates[bytes[b] & 0x0F]; // bytes above 15 use their low four bits
        long played = noteToFrequency(s.relativeNote, s.finetune);
        EXPECT_LE(std::labs(played - static_cast<long>(rate)), 3);
    }
}

TEST(ModLoader, PeriodsBecomeNotes) {
    struct Case {
        unsigned period;
        int note;
    };
    const Case cases[] = {
        {0, 0},    {6848, 1}, {7000, 1}, {1712, 25}, {856, 37}, {850, 38},  {808, 38},
        {428, 49}, {214, 61}, {113, 72}, {7, 118},   {6, 0},    {4095, 10}, {907, 36},
    };
    for (const Case& c : cases) EXPECT_EQ(modPeriodToNote(c.period), c.note) << c.period;
}

TEST(ModLoader, CellsCarryNoteInstrumentAndEffect) {
    ModSong song;
    song.channels = 8;
    song.tag = "8CHN";
    song.cell(0, 5, 7, 0x13, 0x58, 0xFE, 0x64); // instrument 0x1F, period 0x358 = 856, E64
    song.cell(0, 6, 0, 0x00, 0x00, 0x0C, 0x28); // no note, C28
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    const std::uint8_t* c = module.patterns[0].cellAt(5, 7);
    EXPECT_EQ(c[kCellNote], 37);
    EXPECT_EQ(c[kCellInstrument], 0x1F);
    EXPECT_EQ(c[kCellEffects], PatternLoop);
    EXPECT_EQ(c[kCellEffects + 1], 4);
    c = module.patterns[0].cellAt(6, 0);
    EXPECT_EQ(c[kCellNote], 0);
    EXPECT_EQ(c[kCellEffects], SetVolume);
    EXPECT_EQ(c[kCellEffects + 1], 160);
}

TEST(ModLoader, EffectTranslation) {
    struct Case {
        std::uint8_t effect, operand, code, result;
    };
    const Case cases[] = {
        {0x0, 0x37, Arpeggio, 0x37},
        {0x0, 0x00, EffectNone, 0},
        {0x1, 0x05, PortaUp, 0x05},
        {0x1, 0x00, EffectNone, 0},
        {0x2, 0x06, PortaDown, 0x06},
        {0x2, 0x00, EffectNone, 0},
        {0x3, 0x00, TonePorta, 0},
        {0x4, 0x8F, Vibrato, 0x8F},
        {0x5, 0x02, TonePortaVolSlide, 0x02},
        {0x5, 0x00, TonePorta, 0},
        {0x6, 0x20, VibratoVolSlide, 0x20},
        {0x6, 0x00, Vibrato, 0},
        {0x7, 0x44, Tremolo, 0x44},
        {0x8, 0x80, SetPanning, 0x80},
        {0x9, 0x10, SampleOffset, 0x10},
        {0xA, 0x0F, VolSlide, 0x0F},
        {0xA, 0x00, EffectNone, 0},
        {0xB, 0x03, PositionJump, 0x03},
        {0xC, 0x40, SetVolume, 255},
        {0xC, 0x50, SetVolume, 255},
        {0xC, 0x01, SetVolume, 4},
        {0xD, 0x1A, PatternBreak, 0x1A},
        {0xE, 0x01, AmigaFilter, 1},
        {0xE, 0x6F, PatternLoop, 0xF},
        {0xE, 0xC3, NoteCut, 3},
        {0xE, 0xF2, InvertLoop, 2},
        {0xF, 0x00, SetSpeedOrBpm, 0},
        {0xF, 0x7D, SetSpeedOrBpm, 0x7D},
    };
    for (const Case& c : cases) {
        CellEffect e = translateModEffect(c.effect, c.operand);
        EXPECT_EQ(e.code, c.code) << int(c.effect) << " " << int(c.operand);
        EXPECT_EQ(e.operand, c.result) << int(c.effect) << " " << int(c.operand);
    }
}

// A file that ends inside its sample data loads with the samples cut where the file ends.
TEST(ModLoader, TruncatedSampleDataIsCut) {
    ModSong song;
    song.samples = {{"a", 100, 0, 64, 10, 80, 0}, {"b", 100, 0, 64, 0, 50, 0}};
    const std::size_t dataStart = 1084 + 1024;
    song.truncateTo = dataStart + 200 + 60; // sample b has 60 of its 200 bytes
    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), module), kOk);
    EXPECT_EQ(module.samples[0].length, 200u);
    EXPECT_EQ(module.samples[0].loopLength, 160u);
    const SampleRecord& b = module.samples[1];
    EXPECT_EQ(b.length, 60u);
    EXPECT_EQ(b.loopLength, 60u);
    EXPECT_EQ(b.loopKind(), LOOP_FORWARD);
    EXPECT_GE(b.dataBytes, 68u);

    song.truncateTo = dataStart + 200; // no bytes at all for sample b
    Module bare;
    ASSERT_EQ(test::loadChecked(ModLoader{}, song.bytes(), bare), kOk);
    EXPECT_EQ(bare.samples[1].length, 0u);
    EXPECT_EQ(bare.samples[1].data, nullptr);
}

// A sample whose data start with "ADPCM" is 4-bit ADPCM packed: a step table, then a nibble per frame, low
// nibble first. The samples after it start where its packed bytes end.
TEST(ModLoader, AdpcmMarkedSamplesAreUnpacked) {
    ModSong song;
    song.samples = {{"packed", 4, 0, 64, 0, 0, 0}, {"plain", 2, 0, 64, 0, 0, 7}};
    std::vector<std::uint8_t> bytes = song.bytes();
    const std::size_t dataStart = 1084 + 1024;
    Bytes packed;
    packed.text("ADPCM", 5);
    for (int step : {0, 1, 2, 4, 8, 16, 32, 64, -1, -2, -4, -8, -16, -32, -48, -64})
        packed.u8(static_cast<std::uint8_t>(step));
    packed.u8(0x21).u8(0x93).u8(0xF0).u8(0x00); // steps +1 +2, +4 -2, 0 -64, 0 0
    bytes.erase(bytes.begin() + dataStart, bytes.begin() + dataStart + 8);
    bytes.insert(bytes.begin() + dataStart, packed.data.begin(), packed.data.end());

    Module module;
    ASSERT_EQ(test::loadChecked(ModLoader{}, bytes, module), kOk);
    ASSERT_EQ(module.samples[0].length, 8u);
    const auto* frames = static_cast<const std::int8_t*>(module.samples[0].data);
    EXPECT_EQ(std::vector<int>(frames, frames + 8), (std::vector<int>{1, 3, 7, 5, 5, -59, -59, -59}));
    EXPECT_EQ(static_cast<const std::int8_t*>(module.samples[1].data)[0], 7);
}

// One looping sample, one pattern with a note and an effect: the MOD row of the registry-wide tests.
std::vector<std::uint8_t> minimalMod() {
    ModSong song;
    song.samples.push_back({"lead", 16, 0, 64, 4, 8, 1});
    song.cell(0, 0, 0, 0x01, 0xAC, 0x1C, 0x20);
    return song.bytes();
}
std::vector<test::SignatureCase> modSignatures() {
    std::vector<test::SignatureCase> cases;
    for (const TagCase& c : kTagCases)
        cases.push_back({c.tag, songTagged(c).bytes(), c.channels ? "MOD" : ""});
    cases.push_back({"the default song", ModSong{}.bytes(), "MOD"});
    return cases;
}

const test::FormatCaseRegistrar kModRow{
    {"MOD", TypeMOD, minimalMod, {950, 951, 42, 46, 48}, "mod", 0, modSignatures}};

} // namespace
} // namespace tarnwick

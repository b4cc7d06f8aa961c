// General Digimusic loader: recognition, header, packed multi-effect patterns, effects, samples and damage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/GdmLoader.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;

constexpr std::size_t kHeaderSize = 137;
constexpr std::size_t kSampleHeaderSize = 62;

struct GdmSample {
    std::string name = "instrument";
    std::string fileName = "SAMPLE.RAW";
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint16_t frequency = 8363;
    std::uint8_t volume = 64;
    std::uint8_t flags = 0x01;      // bit 0: the sample loops
    std::vector<std::uint8_t> data; // stored bytes; `length` bytes of a ramp when empty
};

// A GDM file laid out as header, order list, sample headers, patterns, sample data.
struct GdmSong {
    std::string title = "gdm song";
    int channels = 4; // entries after these in the panning map are 255
    std::uint8_t masterVolume = 48;
    std::uint8_t tempo = 6;
    std::uint8_t bpm = 125;
    std::vector<std::uint8_t> orders{0};
    // Packed row bytes per pattern; the stored length is their size + 2 unless overridden.
    std::vector<std::vector<std::uint8_t>> patterns{{}};
    std::vector<int> lengthOverride; // per pattern, -1 = computed
    std::vector<GdmSample> samples{GdmSample{}};

    [[nodiscard]] std::size_t sampleHeaderOffset() const { return kHeaderSize + orders.size(); }
    [[nodiscard]] std::size_t patternOffset() const {
        return sampleHeaderOffset() + samples.size() * kSampleHeaderSize;
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::size_t patternBytes = 0;
        for (const auto& p : patterns) patternBytes += p.size() + 2;
        const std::size_t dataOffset = patternOffset() + patternBytes;

        Bytes b;
        b.u8('G').u8('D').u8('M').u8(0xFE).text(title, 32).text("musician", 32);
        b.u8(0x0D).u8(0x0A).u8(0x1A).text("GMFS", 4).u8(1).u8(0).u8(0).u8(1).u16le(0x0407);
        for (int i = 0; i < 32; ++i) b.u8(i < channels ? 8 : 255);
        b.u8(masterVolume).u8(tempo).u8(bpm).u16le(3);
        b.u32le(static_cast<std::uint32_t>(kHeaderSize)).u8(static_cast<unsigned>(orders.size() - 1));
        b.u32le(static_cast<std::uint32_t>(patternOffset())).u8(static_cast<unsigned>(patterns.size() - 1));
        b.u32le(static_cast<std::uint32_t>(sampleHeaderOffset()))
            .u32le(static_cast<std::uint32_t>(dataOffset));
        b.u8(static_cast<unsigned>(samples.size() - 1));
        for (auto o : orders) b.u8(o);
        for (const auto& s : samples) {
            b.text(s.name, 32).text(s.fileName, 13).u32le(s.length).u32le(s.loopStart).u32le(s.loopEnd);
            b.u8(s.flags).u16le(s.frequency).u8(s.volume).u8(0);
        }
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            int length = static_cast<int>(patterns[p].size()) + 2;
            if (p < lengthOverride.size() && lengthOverride[p] >= 0) length = lengthOverride[p];
            b.u16le(static_cast<unsigned>(length));
            b.data.insert(b.data.end(), patterns[p].begin(), patterns[p].end());
        }
        for (const auto& s : samples) {
            if (s.length <= 2) continue;
            if (!s.data.empty()) {
                b.data.insert(b.data.end(), s.data.begin(), s.data.end());
                continue;
            }
            for (std::uint32_t i = 0; i < s.length; ++i) b.u8(0x80 + (i & 0x3F));
        }
        return b.data;
    }
};

// A packed row entry: channel with note/instrument and/or effect (descriptor, operand) pairs.
struct Entry {
    int channel = 0;
    bool hasNote = false;
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> effects; // descriptor without the "more" bit
};

void put(std::vector<std::uint8_t>& packed, const Entry& e) {
    packed.push_back(
        static_cast<std::uint8_t>(e.channel | (e.hasNote ? 0x20 : 0) | (e.effects.empty() ? 0 : 0x40)));
    if (e.hasNote) {
        packed.push_back(e.note);
        packed.push_back(e.instrument);
    }
    for (std::size_t k = 0; k < e.effects.size(); ++k) {
        const bool more = k + 1 < e.effects.size();
        packed.push_back(static_cast<std::uint8_t>(e.effects[k].first | (more ? 0x20 : 0)));
        packed.push_back(e.effects[k].second);
    }
}

void endRows(std::vector<std::uint8_t>& packed, int count = 1) {
    for (int i = 0; i < count; ++i) packed.push_back(0);
}

std::uint8_t descriptor(int slot, int effect) {
    return static_cast<std::uint8_t>(slot << 6 | effect);
}

TEST(GdmLoader, HeaderFieldsLandInTheSong) {
    GdmSong song;
    song.orders = {1, 0, 1};
    song.patterns = {{}, {}};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeGDM);
    EXPECT_STREQ(m.signature, "GDM");
    EXPECT_EQ(std::string(m.songTitle), "gdm song");
    EXPECT_STREQ(m.trackerName, "General Digimusic");
    EXPECT_EQ(m.mainVolume, 192); // 48 of 64
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.orders[0], 1);
    EXPECT_EQ(m.orders[2], 1);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.instrumentCount, 1);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[3], 192);
}

TEST(GdmLoader, ChannelCountIsTheFirstUnusedEntryAfterTheFirst) {
    struct Case {
        std::vector<std::pair<int, std::uint8_t>> entries; // panning-map writes over an all-used map
        int channels;
    } cases[] = {
        {{{3, 255}}, 3},
        {{{0, 255}, {3, 255}}, 3}, // entry 0 always counts
        {{{1, 255}, {5, 255}}, 1},
        {{}, 32}, // no entry marks an unused channel: all 32 play
    };
    for (const Case& c : cases) {
        GdmSong song;
        song.channels = 32;
        auto bytes = song.bytes();
        for (auto [index, value] : c.entries) bytes[81 + index] = value;
        Module m;
        ASSERT_EQ(test::loadChecked(bytes, m), kOk);
        EXPECT_EQ(m.channelCount, c.channels);
        EXPECT_EQ(m.patterns[0].channels, c.channels);
    }
}

TEST(GdmLoader, PatternKeepsEveryEffectSlotItUses) {
    GdmSong song;
    // Pattern 0: descriptors 0x2C (slot 0, effect 12, more) then 0x4F (slot 1, effect 15), note 0xB2.
    std::vector<std::uint8_t> p0;
    p0.insert(p0.end(), {0x60 | 2, 0xB2, 3, 0x2C, 40, 0x4F, 6});
    endRows(p0);
    // Pattern 1: only slot 3 used; pattern 2: no effects; pattern 3: four effects in one cell.
    std::vector<std::uint8_t> p1;
    put(p1, {1, false, 0, 0, {{descriptor(3, 15), 4}}});
    std::vector<std::uint8_t> p2;
    put(p2, {0, true, 0x40, 1, {}});
    std::vector<std::uint8_t> p3;
    put(p3,
        {3,
         true,
         0x31,
         2,
         {{descriptor(0, 1), 1}, {descriptor(1, 2), 2}, {descriptor(2, 3), 3}, {descriptor(3, 4), 0x44}}});
    song.patterns = {p0, p1, p2, p3};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);

    const PatternRecord& a = m.patterns[0];
    EXPECT_EQ(a.rows, 64);
    EXPECT_EQ(a.channels, 4);
    ASSERT_EQ(a.effectSlots, 2);
    const std::uint8_t expectA[] = {38, 3, SetVolume, 160, SetSpeed, 6};
    EXPECT_EQ(0, std::memcmp(a.cellAt(0, 2), expectA, sizeof expectA));

    ASSERT_EQ(m.patterns[1].effectSlots, 4);
    const std::uint8_t expectB[] = {0, 0, 0, 0, 0, 0, 0, 0, SetSpeed, 4};
    EXPECT_EQ(0, std::memcmp(m.patterns[1].cellAt(0, 1), expectB, sizeof expectB));

    EXPECT_EQ(m.patterns[2].effectSlots, 0);
    EXPECT_EQ(m.patterns[2].cellSize(), 2u);
    EXPECT_EQ(m.patterns[2].cellAt(0, 0)[0], 48);

    ASSERT_EQ(m.patterns[3].effectSlots, 4);
    const std::uint8_t expectD[] = {37, 2, PortaUp, 1, PortaDown, 2, TonePorta, 3, Vibrato, 0x44};
    EXPECT_EQ(0, std::memcmp(m.patterns[3].cellAt(0, 3), expectD, sizeof expectD));
}

TEST(GdmLoader, RowsAdvanceOnZeroAndLaterEntriesReplaceTheCell) {
    GdmSong song;
    std::vector<std::uint8_t> p;
    put(p, {1, true, 0x20, 5, {{descriptor(0, 12), 64}}});
    put(p, {1, true, 0x21, 6, {}}); // replaces the whole cell, effect included
    endRows(p, 3);
    put(p, {0, true, 0x95, 7, {}}); // bit 7 of the note byte is ignored: octave 1, semitone 5
    endRows(p, 61);
    put(p, {2, true, 0x10, 1, {}}); // 64 row ends have been read: this entry is not part of the pattern
    song.patterns = {p};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    const PatternRecord& pattern = m.patterns[0];
    EXPECT_EQ(pattern.effectSlots, 1); // the replaced entry's slot still counts as used
    const std::uint8_t row0[] = {25, 6, 0, 0};
    EXPECT_EQ(0, std::memcmp(pattern.cellAt(0, 1), row0, sizeof row0));
    EXPECT_EQ(pattern.cellAt(3, 0)[0], 17);
    EXPECT_EQ(pattern.cellAt(3, 0)[1], 7);
    for (int row = 0; row < 64; ++row) EXPECT_EQ(pattern.cellAt(row, 2)[0], 0) << row;
}

TEST(GdmLoader, EffectTranslation) {
    struct Case {
        std::uint8_t effect, operand;
        CellEffect expected;
    } cases[] = {
        {0, 0x00, {}},
        {0, 0x37, {Arpeggio, 0x37}},
        {1, 0x00, {PortaUp, 0}},
        {2, 0x05, {PortaDown, 5}},
        {3, 0x10, {TonePorta, 0x10}},
        {4, 0x48, {Vibrato, 0x48}},
        {5, 0x0F, {TonePortaVolSlide, 0x0F}},
        {6, 0x20, {VibratoVolSlide, 0x20}},
        {7, 0x33, {Tremolo, 0x33}},
        {8, 0x80, {}},
        {9, 0x12, {SampleOffset, 0x12}},
        {10, 0xF0, {VolSlide, 0xF0}},
        {11, 0x02, {PositionJump, 2}},
        {12, 64, {SetVolume, 255}},
        {12, 200, {SetVolume, 255}},
        {12, 1, {SetVolume, 4}},
        {13, 0x16, {PatternBreak, 0x16}},
        {14, 0xC3, {NoteCut, 3}},
        {14, 0x8F, {CoarsePanning, 15}},
        {14, 0x05, {AmigaFilter, 5}},
        {15, 0x1F, {SetSpeed, 0x1F}},
        {16, 0x00, {Arpeggio, 0}},
        {17, 0x11, {}},
        {18, 0x03, {Retrigger, 3}},
        {19, 32, {SetGlobalVolume, 128}},
        {20, 0x24, {FineVibrato, 0x24}},
        {21, 0x10, {}},
        {30, 0x10, {}},
        {31, 0x90, {SetBpm, 0x90}},
    };
    GdmSong song;
    std::vector<std::uint8_t> p;
    for (const Case& c : cases) {
        put(p, {0, false, 0, 0, {{descriptor(0, c.effect), c.operand}}});
        endRows(p);
    }
    song.patterns = {p};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    ASSERT_EQ(m.patterns[0].effectSlots, 1);
    int row = 0;
    for (const Case& c : cases) {
        const std::uint8_t* cell = m.patterns[0].cellAt(row++, 0);
        EXPECT_EQ(cell[2], c.expected.code) << "effect " << int(c.effect) << " operand " << int(c.operand);
        EXPECT_EQ(cell[3], c.expected.operand) << "effect " << int(c.effect) << " operand " << int(c.operand);
    }
}

TEST(GdmLoader, DamagedPatternDataStaysInsideTheGrid) {
    GdmSong song;
    song.channels = 2;
    std::vector<std::uint8_t> p0; // an entry for channel 31 of a 2-channel song, with effect slot 3
    put(p0, {31, true, 0x40, 1, {{descriptor(3, 15), 3}}});
    put(p0, {1, true, 0x40, 1, {}});
    std::vector<std::uint8_t> p1 = {0x41, static_cast<std::uint8_t>(descriptor(1, 15) | 0x20), 3}; // cut off
    std::vector<std::uint8_t> p2; // stored length 0
    std::vector<std::uint8_t> p3;
    put(p3, {0, true, 0x22, 2, {{descriptor(2, 12), 10}}});
    song.patterns = {p0, p1, p2, p3};
    song.lengthOverride = {-1, -1, 0, -1};
    song.orders = {0, 1, 2, 3};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].effectSlots, 0); // the dropped entry's slot does not count
    EXPECT_EQ(m.patterns[0].cellAt(0, 1)[0], 48);
    EXPECT_EQ(m.patterns[1].effectSlots, 0);
    EXPECT_EQ(m.patterns[1].cellAt(0, 1)[0], 0);
    // Lengths of 2 or less are empty patterns of 64 rows and four columns; the next block still lines up.
    EXPECT_EQ(m.patterns[2].rows, 64);
    EXPECT_EQ(m.patterns[2].effectSlots, 4);
    ASSERT_EQ(m.patterns[3].effectSlots, 3);
    EXPECT_EQ(m.patterns[3].cellAt(0, 0)[0], 26);
    EXPECT_EQ(m.patterns[3].cellAt(0, 0)[6], SetVolume);
}

TEST(GdmLoader, SamplesTakenDroppedLoopedAndDecoded) {
    GdmSong song;
    GdmSample looped;
    looped.name = std::string(30, 'n') + "XY"; // only the first 30 bytes name the instrument
    looped.fileName = "LOOPED12.RAWZ";         // only the first 12 bytes name the sample
    looped.length = 100;
    looped.loopStart = 10;
    looped.loopEnd = 51; // length 40
    looped.frequency = 16726;
    looped.volume = 32;
    looped.data.assign(100, 0x80);
    looped.data[1] = 0x00;
    looped.data[2] = 0xFF;
    GdmSample dropped;
    dropped.name = "dropped";
    dropped.length = 2;
    GdmSample shortLoop; // loop end - 1 - start = 0: no loop
    shortLoop.length = 50;
    shortLoop.loopStart = 10;
    shortLoop.loopEnd = 11;
    shortLoop.data.assign(50, 0x10);
    GdmSample twoFrameLoop; // a loop of 2 frames does not loop
    twoFrameLoop.length = 50;
    twoFrameLoop.loopStart = 10;
    twoFrameLoop.loopEnd = 13;
    GdmSample pastEnd; // loop beyond the sample is clamped to it
    pastEnd.length = 60;
    pastEnd.loopStart = 20;
    pastEnd.loopEnd = 0xFFFFFFFF;
    song.samples = {looped, dropped, shortLoop, twoFrameLoop, pastEnd};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 5);
    EXPECT_EQ(m.sampleCount, 4);

    EXPECT_EQ(std::string(m.instruments[0].name), std::string(30, 'n'));
    EXPECT_STREQ(m.samples[0].name, "LOOPED12.RAW");
    EXPECT_EQ(m.instruments[0].sampleCount, 1);
    EXPECT_EQ(m.instruments[0].sampleMap[0], 0);
    EXPECT_EQ(m.instruments[0].sampleMap[119], 0);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_STREQ(m.instruments[1].name, "dropped"); // a slot without a sample keeps its name
    EXPECT_EQ(m.instruments[2].sampleMap[60], 1);
    EXPECT_EQ(m.instruments[4].sampleMap[60], 3);

    const SampleRecord& a = m.samples[0];
    EXPECT_EQ(a.flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(a.panning, 128);
    EXPECT_EQ(a.volume, 128);
    EXPECT_EQ(a.relativeNote, 12);
    EXPECT_EQ(a.finetune, 0);
    EXPECT_EQ(a.length, 100u);
    EXPECT_EQ(a.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(a.loopStart, 10u);
    EXPECT_EQ(a.loopLength, 40u);
    const auto* frames = static_cast<const std::int8_t*>(a.data);
    EXPECT_EQ(frames[0], -1); // unsigned data, converted by XOR 0x7F
    EXPECT_EQ(frames[1], 127);
    EXPECT_EQ(frames[2], -128);

    EXPECT_EQ(m.samples[1].loopLength, 0u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_NONE);
    EXPECT_EQ(m.samples[2].loopKind(), LOOP_NONE);
    EXPECT_EQ(m.samples[3].loopKind(), LOOP_FORWARD);
    EXPECT_EQ(m.samples[3].loopStart, 20u);
    EXPECT_EQ(m.samples[3].loopLength, 40u);
    // Data of the later samples follows the dropped one without a gap.
    EXPECT_EQ(static_cast<const std::int8_t*>(m.samples[1].data)[0], 0x10 ^ 0x7F);
}

// Loop points alone do not make a sample loop: one-shot samples carry them too.
TEST(GdmLoader, LoopFlagDecidesWhetherASampleLoops) {
    struct Case {
        std::uint8_t flags, kind;
    } cases[] = {
        {0x01, LOOP_FORWARD}, {0x05, LOOP_FORWARD}, {0x04, LOOP_NONE}, {0x00, LOOP_NONE}, {0xFE, LOOP_NONE}};
    for (const Case& c : cases) {
        GdmSong song;
        song.samples[0].length = 100;
        song.samples[0].loopStart = 10;
        song.samples[0].loopEnd = 101;
        song.samples[0].flags = c.flags;
        Module m;
        ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
        EXPECT_EQ(m.samples[0].loopKind(), c.kind) << int(c.flags);
    }
}

TEST(GdmLoader, LongForwardLoopsAreDeClicked) {
    GdmSong song;
    GdmSample s;
    s.length = 2000;
    s.loopStart = 100;
    s.loopEnd = 141;                 // 40 frames from 100
    s.data.assign(2000, 100 ^ 0x7F); // every frame 100 ...
    s.data[100] = 0x7F;              // ... but the loop start, which is 0
    song.samples = {s};
    Module m;
    ASSERT_EQ(test::loadChecked(song.bytes(), m), kOk);
    const auto* frames = static_cast<const std::int8_t*>(m.samples[0].data);
    EXPECT_EQ(frames[104], 50); // fades in from the loop start's value
    EXPECT_EQ(frames[96], 50);  // the frames before the loop fade towards it
    EXPECT_EQ(frames[140], 0);  // guard frames repeat the loop start
}

TEST(GdmLoader, SampleDataBeyondTheFileIsCut) {
    GdmSong song;
    song.samples[0].length = 0xFFFFFFF0; // far more than the file holds
    song.samples[0].loopStart = 0;
    song.samples[0].loopEnd = 0xFFFFFFF0;
    song.samples[0].data.assign(300, 0x90);
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.samples[0].length, 300u);
    EXPECT_EQ(m.samples[0].loopLength, 300u);

    // Offsets that point past the end leave empty orders, patterns and samples, never stray reads, and
    // the load knows the file did not hold what they name.
    auto bytes = GdmSong{}.bytes();
    for (std::size_t field : {118u, 123u, 128u, 132u}) {
        auto moved = bytes;
        moved[field + 3] = 0x7F;
        Module damaged;
        EXPECT_EQ(test::loadParts(moved, damaged), kOk) << field;
        EXPECT_EQ(damaged.cutShort(), field != 132u) << field; // the song has no sample data to look for
    }
}

// The real files agree with what they state (titles and counts as openmpt123 --info reports them).
TEST(GdmLoader, CorpusFilesKeepTheirStatedCounts) {
    struct Known {
        const char* file;
        const char* title;
        int channels, orders, patterns, instruments;
    } known[] = {
        {"drivin.gdm", "hardrockystuff", 6, 4, 4, 9},
        {"STARDSTM.GDM", "stardust memories", 4, 31, 20, 31},
        {"wreck.gdm", "## wreck ##", 4, 34, 23, 23},
    };
    auto files = test::corpusFiles("real", "gdm");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const Known& k : known) {
        const auto dir = files.front().parent_path();
        Module m;
        ASSERT_EQ(test::loadChecked(test::readFileBytes(dir / k.file), m), kOk) << k.file;
        char title[33];
        m.getTitle(title);
        EXPECT_STREQ(title, k.title) << k.file;
        EXPECT_EQ(m.channelCount, k.channels) << k.file;
        EXPECT_EQ(m.orderCount, k.orders) << k.file;
        EXPECT_EQ(m.patternCount, k.patterns) << k.file;
        EXPECT_EQ(m.instrumentCount, k.instruments) << k.file;
    }
}

// drivin.gdm: five samples play once though they carry loop points; its last slots hold no sample.
// FA-PHOB.GDM keeps its thanks in the names of slots without data.
TEST(GdmLoader, CorpusLoopFlagsAndSlotNames) {
    auto files = test::corpusFiles("real", "gdm");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    const auto dir = files.front().parent_path();
    Module drivin;
    ASSERT_EQ(test::loadChecked(test::readFileBytes(dir / "drivin.gdm"), drivin), kOk);
    const std::uint8_t kinds[] = {LOOP_FORWARD, LOOP_NONE,    LOOP_NONE, LOOP_NONE,   LOOP_NONE,
                                  LOOP_FORWARD, LOOP_FORWARD, LOOP_NONE, LOOP_FORWARD};
    ASSERT_EQ(drivin.sampleCount, std::size(kinds));
    for (std::size_t s = 0; s < std::size(kinds); ++s) EXPECT_EQ(drivin.samples[s].loopKind(), kinds[s]) << s;

    Module phob;
    ASSERT_EQ(test::loadChecked(test::readFileBytes(dir / "FA-PHOB.GDM"), phob), kOk);
    EXPECT_EQ(phob.instruments[14].sampleCount, 0);
    EXPECT_EQ(std::string(phob.instruments[14].name).rfind("especially Pandorra", 0), 0u);
    EXPECT_EQ(std::string(phob.instruments[22].name).rfind("You all rock", 0), 0u);
}

// Two patterns with notes and effects in several slots, one looped sample: the GDM row of the shared tests.
std::vector<std::uint8_t> minimalGdm() {
    GdmSong song;
    std::vector<std::uint8_t> p0;
    put(p0, {0, true, 0x40, 1, {{descriptor(0, 12), 40}, {descriptor(1, 15), 4}}});
    endRows(p0, 2);
    put(p0, {1, true, 0x42, 1, {}});
    std::vector<std::uint8_t> p1;
    put(p1, {2, false, 0, 0, {{descriptor(3, 13), 0}}});
    song.patterns = {p0, p1};
    song.orders = {0, 1};
    song.samples[0].length = 64;
    song.samples[0].loopStart = 8;
    song.samples[0].loopEnd = 41;
    return song.bytes();
}
std::vector<test::SignatureCase> gdmSignatures() {
    return {{"GDM 0xFE", test::probeWith(0, "GDM\xFE"), "GDM"},
            {"GDM 0xFF", test::probeWith(0, "GDM\xFF"), ""},
            {"the default song", GdmSong{}.bytes(), "GDM"}};
}

// Panning entry 1, the order/pattern/sample-header/data offsets and counts, the first sample's length and
// the first pattern's length.
const test::FormatCaseRegistrar kGdmRow{
    {"GDM",
     TypeGDM,
     minimalGdm,
     {82, 118, 122, 123, 127, 128, 132, 136, kHeaderSize + 2 + 45, kHeaderSize + 2 + kSampleHeaderSize},
     "gdm",
     0,
     gdmSignatures}};

} // namespace
} // namespace tarnwick

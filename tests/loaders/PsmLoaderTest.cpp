// Epic Megagames MASI loaders, both generations: header, samples, patterns, effects, songs and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/PatternCell.h"
#include "loaders/PsmLoaders.h"
#include "support/LoaderTestSupport.h"
#include "support/TestSupport.h"

namespace tarnwick {
namespace {

using test::Bytes;
using Blob = std::vector<std::uint8_t>;

// Appends one byte vector to another; the fixtures build files by concatenating fields and chunks
// with it.
void append(Blob& to, const Blob& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Reads effect slot s of a cell as two bytes at kCellEffects + 2s; a null cell gives 0xEE twice, a
// pair no expectation here uses.
CellEffect slot(const Module& m, int pattern, int row, int channel, int s) {
    const std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
    if (!c) return {0xEE, 0xEE};
    return {c[kCellEffects + 2 * s], c[kCellEffects + 2 * s + 1]};
}

// Note byte of a cell, 0xEE when the cell lies outside the pattern.
std::uint8_t note(const Module& m, int pattern, int row, int channel) {
    const std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
    return c ? c[kCellNote] : 0xEE;
}

// Instrument byte of a cell, with the same 0xEE for a missing cell.
std::uint8_t instrument(const Module& m, int pattern, int row, int channel) {
    const std::uint8_t* c = m.patterns[pattern].cellAt(row, channel);
    return c ? c[kCellInstrument] : 0xEE;
}

// ---------------------------------------------------------------------------------------------------------
// Older generation fixtures

constexpr std::size_t kOldHeaderSize = 98;
// Older-format entry flags, ORed with the channel number into one byte (see OldPattern::entry);
// each set bit announces note and instrument, volume, or effect and operand, in that order in the
// file, so a channel of 0x20 or more would collide with these bits.
constexpr std::uint8_t kNoteInstrument = 0x80;
constexpr std::uint8_t kVolume = 0x40;
constexpr std::uint8_t kEffect = 0x20;

// One 64-byte sample header: file name, name, data offset at byte 37, instrument at 45, flags at
// 47, length at 48, loop start at 52, loop end at 56, finetune at 60, volume at 61 and the
// middle-C rate at 62. data holds the bytes as stored; the tests expect them delta-decoded on
// load.
struct OldSample {
    std::string fileName = "smp.001";
    std::string name = "sample";
    std::uint8_t instrument = 1;
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint8_t finetune = 0;
    std::uint8_t volume = 64;
    std::uint16_t middleC = 8363;
    Blob data; // stored (delta) bytes
};

// One pattern: a u16 size, rows and channels bytes, then packed entries where a zero byte ends a
// row. With size −1 the written size is 4 + packed bytes, the 4-byte header included; any other
// value is written as given to fake damage.
struct OldPattern {
    std::uint8_t rows = 4;
    std::uint8_t channels = 4;
    Blob packed;
    int size = -1; // the stored size field when not -1

    // One entry; `fields` are the bytes its flags announce, in file order.
    OldPattern& entry(std::uint8_t flags, int channel, std::initializer_list<std::uint8_t> fields) {
        packed.push_back(static_cast<std::uint8_t>(flags | channel));
        packed.insert(packed.end(), fields);
        return *this;
    }
    OldPattern& endRow() {
        packed.push_back(0);
        return *this;
    }
};

// Builds an older-generation file: the 98-byte header, one byte per order, a 64-byte header per
// sample, the patterns back to back, then all sample data; every offset in the file is computed
// from these sizes.
struct OldSong {
    std::string title = "Old song";
    std::uint8_t speed = 6;
    std::uint8_t bpm = 125;
    Blob orders{0};
    std::vector<OldPattern> patterns;
    std::vector<OldSample> samples;

    // Sample headers start right after the order bytes, which start at byte 98.
    [[nodiscard]] std::size_t sampleHeaderOffset() const { return kOldHeaderSize + orders.size(); }
    [[nodiscard]] std::size_t patternOffset() const { return sampleHeaderOffset() + 64 * samples.size(); }

    [[nodiscard]] Blob bytes() const {
        // Sample data follow every pattern, so the first data offset is the pattern start plus
        // each pattern's 4-byte header and packed bytes; it then grows by each sample's data size
        // as the headers are written.
        std::size_t dataOffset = patternOffset();
        for (const OldPattern& p : patterns) dataOffset += 4 + p.packed.size();
        Bytes b;
        // Bytes 0–3 are 'P' 'S' 'M' 0xFE, the title fills 4–23, speed sits at 67 and BPM at 68.
        b.u8('P').u8('S').u8('M').u8(0xFE).text(title, 20).fill(43).u8(speed).u8(bpm).fill(3);
        // Order count at 72, pattern count at 74 and sample count at 76, each followed by a zero
        // byte or padding.
        b.u8(static_cast<unsigned>(orders.size())).u8(0).u8(static_cast<unsigned>(patterns.size())).u8(0);
        b.u8(static_cast<unsigned>(samples.size())).fill(5);
        // u32 offsets: orders at 82 (always 98 here), a zero at 86, patterns at 90 and sample
        // headers at 94, ending the header at byte 98.
        b.u32le(kOldHeaderSize).u32le(0).u32le(static_cast<std::uint32_t>(patternOffset()));
        b.u32le(static_cast<std::uint32_t>(sampleHeaderOffset()));
        append(b.data, orders);
        for (const OldSample& s : samples) {
            b.text(s.fileName, 12)
                .u8(0)
                .text(s.name, 22)
                .fill(2)
                .u32le(static_cast<std::uint32_t>(dataOffset));
            b.fill(4).u8(s.instrument).u8(0).u8(s.flags).u32le(s.length).u32le(s.loopStart).u32le(s.loopEnd);
            b.u8(s.finetune).u8(s.volume).u16le(s.middleC);
            dataOffset += s.data.size();
        }
        for (const OldPattern& p : patterns) {
            b.u16le(p.size >= 0 ? static_cast<unsigned>(p.size) : static_cast<unsigned>(4 + p.packed.size()));
            b.u8(p.rows).u8(p.channels);
            append(b.data, p.packed);
        }
        // Sample data in sample order, matching the offsets written into the headers.
        for (const OldSample& s : samples) append(b.data, s.data);
        return b.data;
    }
};

// A sample of the given instrument number whose stated length equals its data size.
OldSample oldSample(std::uint8_t instrument, Blob data) {
    OldSample s;
    s.instrument = instrument;
    s.length = static_cast<std::uint32_t>(data.size());
    s.data = std::move(data);
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Newer generation fixtures

constexpr std::uint8_t kNewNote = 0x80;
// Newer-format flags take a byte of their own, with the channel in the next byte (see
// NewPattern::entry).
constexpr std::uint8_t kNewInstrument = 0x40;
constexpr std::uint8_t kNewVolume = 0x20;
constexpr std::uint8_t kNewEffect = 0x10;

// A chunk is a 4-byte tag, a u32 little-endian body length and the body, e.g. a TITL chunk with 4
// bytes of text is 12 bytes long.
Blob chunk(const std::string& tag, const Blob& body) {
    Bytes b;
    b.text(tag, 4).u32le(static_cast<std::uint32_t>(body.size()));
    append(b.data, body);
    return b.data;
}

// One PBOD chunk: a zero u32, a 4-byte name, a u16 row count, then each row as a u16 size followed
// by its entries. A row's size counts its own 2 bytes, so an empty row stores 2; the stated row
// count and the rows written may differ, which the damage tests use.
struct NewPattern {
    std::string name = "P0  ";
    int rows = 4;
    std::vector<Blob> rowEntries{Blob{}};

    // One entry of row `row`; `fields` are the bytes its flags announce, in file order.
    NewPattern& entry(int row, std::uint8_t flags, std::uint8_t channel,
                      std::initializer_list<std::uint8_t> fields) {
        // Rows up to `row` are added empty on demand, so entries may be written in any row order.
        if (rowEntries.size() <= static_cast<std::size_t>(row)) rowEntries.resize(row + 1);
        rowEntries[row].push_back(flags);
        rowEntries[row].push_back(channel);
        rowEntries[row].insert(rowEntries[row].end(), fields);
        return *this;
    }
    // body() without the chunk header lets a test add hand-built rows before wrapping it in a PBOD
    // chunk.
    [[nodiscard]] Blob body() const {
        Bytes b;
        b.u32le(0).text(name, 4).u16le(static_cast<unsigned>(rows));
        for (const Blob& r : rowEntries) {
            b.u16le(static_cast<unsigned>(r.size() + 2));
            append(b.data, r);
        }
        return b.data;
    }
    [[nodiscard]] Blob bytes() const { return chunk("PBOD", body()); }
};

// One DSMP chunk: flags at 0, the 24-byte name at 13, length at 54, loop start at 58, loop end at
// 62, volume at 68 and frequency at 73, 96 bytes before the data. In the tests flag 0x80 turns the
// loop on.
struct NewSample {
    std::string name = "instrument";
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopEnd = 0;
    std::uint8_t volume = 127;
    std::uint16_t frequency = 8363;
    Blob data; // stored (delta) bytes; none makes a 96-byte chunk

    [[nodiscard]] Blob bytes() const {
        Bytes b;
        b.u8(flags).fill(12).text(name, 24).fill(17).u32le(length).u32le(loopStart).u32le(loopEnd).fill(2);
        b.u8(volume).fill(4).u16le(frequency).fill(21);
        append(b.data, data);
        return chunk("DSMP", b.data);
    }
};

// Order-list chunk OPLH: speed follows a 7 byte, BPM follows an 8 byte, and each order is a 1
// followed by a 4-character pattern name, the same shape the hand-built OPLH bodies below use.
Blob orderChunk(std::uint8_t speed, std::uint8_t bpm, const std::vector<std::string>& orders) {
    Bytes b;
    b.u8(0x23).u8(0).u8(7).u8(speed).u8(8).u8(bpm);
    for (const std::string& name : orders) b.u8(1).text(name, 4);
    b.u8(4).u8(3).u8(0).u8(0);
    return chunk("OPLH", b.data);
}

// SONG chunk: an 8-byte name with the channel count at body offset 10, then DATE, OPLH, PATT and
// DSAM subchunks nested inside its body.
Blob songChunk(std::uint8_t channels, std::uint8_t speed, std::uint8_t bpm,
               const std::vector<std::string>& orders) {
    Bytes b;
    b.text("MAINSONG", 8).u8(0x20).u8(1).u8(channels);
    append(b.data, chunk("DATE", {'9', '4', '0', '5', '0', '6'}));
    append(b.data, orderChunk(speed, bpm, orders));
    append(b.data, chunk("PATT", Blob(8, ' ')));
    append(b.data, chunk("DSAM", Blob(8, ' ')));
    return chunk("SONG", b.data);
}

// The outer length covers the "FILE" tag plus all chunks, hence body size + 4.
Blob newFile(const std::vector<Blob>& chunks) {
    Blob body;
    for (const Blob& c : chunks) append(body, c);
    Bytes b;
    b.text("PSM ", 4).u32le(static_cast<std::uint32_t>(body.size() + 4)).text("FILE", 4);
    append(b.data, body);
    return b.data;
}

// A pattern whose row 0, channel 0 holds note 0x40 with instrument byte 0 (loading as note 49,
// instrument 1), padded with empty rows up to `rows`.
NewPattern notePattern(const std::string& name, int rows = 2) {
    NewPattern p;
    p.name = name;
    p.rows = rows;
    p.entry(0, kNewNote | kNewInstrument, 0, {0x40, 0});
    p.rowEntries.resize(static_cast<std::size_t>(rows));
    return p;
}

// Offset of the first occurrence of tag, or bytes.size() when it is absent.
std::size_t findTag(const Blob& bytes, const std::string& tag) {
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    return static_cast<std::size_t>(at - bytes.begin());
}

// ---------------------------------------------------------------------------------------------------------
// Identification

// ---------------------------------------------------------------------------------------------------------
// Older generation

TEST(PsmOldLoader, HeaderOrdersAndSongFields) {
    // Two patterns, only the second holding an entry, on channel 2: the channel count becomes 3,
    // and channels 0 and 1 get panning 64 and 192. The 20-character title fills its field with no
    // terminator, so it is compared over 20 bytes.
    OldSong song;
    song.title = "Twenty chars exactly";
    song.speed = 5;
    song.bpm = 140;
    // Orders keep their pattern numbers as stored, repeats included.
    song.orders = {1, 0, 1};
    song.patterns = {OldPattern{}, OldPattern{}};
    song.patterns[1].entry(kNoteInstrument, 2, {36, 1});
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.type, TypePSM);
    EXPECT_STREQ(m.signature, "PSM");
    EXPECT_EQ(std::string(m.songTitle, 20), "Twenty chars exactly");
    EXPECT_STREQ(m.trackerName, "Epic Megagames MASI <old>");
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.defaultBpm, 140);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.orderCount, 3);
    EXPECT_EQ(m.orders[0], 1);
    EXPECT_EQ(m.orders[2], 1);
    EXPECT_EQ(m.patternCount, 2);
    EXPECT_EQ(m.channelCount, 3); // the highest channel any pattern uses
    EXPECT_EQ(m.channelPanning[0], 64);
    EXPECT_EQ(m.channelPanning[1], 192);
    EXPECT_EQ(m.instrumentCount, 1); // no sample at all still counts one instrument
    EXPECT_EQ(m.sampleCount, 0);
}

// Six headers give six sample records but three instruments, although the empty header names
// instrument 5. For a repeated instrument number the later header sets the instrument.
TEST(PsmOldLoader, SamplesInstrumentsTuningAndLoops) {
    OldSong song;
    song.patterns = {OldPattern{}};
    // Volume 1 loads as 4 (× 4), and the stored bytes 1, 1, 1, 1 decode as running sums 1, 2, 3,
    // 4.
    OldSample first = oldSample(2, {1, 1, 1, 1});
    first.name = "first";
    first.fileName = "first.smp";
    first.volume = 1;
    OldSample noInstrument = oldSample(0, {9, 9});
    OldSample second = oldSample(2, {5, 0xFB}); // same instrument again: the later one wins
    second.name = "second";
    OldSample empty;
    empty.instrument = 5;
    empty.length = 0x80000000; // negative as a signed value: no sample
    OldSample looped = oldSample(1, Blob(8, 1));
    looped.flags = 0x80;
    looped.loopStart = 2;
    looped.loopEnd = 10; // beyond the end: clamped
    looped.finetune = 0xF8;
    looped.middleC = 8363;
    OldSample loopOff = oldSample(3, Blob(8, 1));
    loopOff.flags = 0x80;
    loopOff.loopStart = 6;
    loopOff.loopEnd = 2; // ends before it starts: no loop
    song.samples = {first, noInstrument, second, empty, looped, loopOff};

    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.sampleCount, 6);
    EXPECT_EQ(m.instrumentCount, 3);

    // The sample record takes its name from the file name, the instrument from the sample name.
    EXPECT_STREQ(m.samples[0].name, "first.smp");
    EXPECT_EQ(m.samples[0].volume, 4);
    EXPECT_EQ(m.samples[0].flags, SAMPLE_HAS_VOLUME);
    ASSERT_NE(m.samples[0].data, nullptr);
    const auto* frames = static_cast<const std::int8_t*>(m.samples[0].data);
    EXPECT_EQ(std::vector<int>(frames, frames + 4), (std::vector<int>{1, 2, 3, 4})); // delta decoded

    EXPECT_EQ(m.samples[1].data, nullptr); // instrument number 0
    EXPECT_EQ(m.samples[1].length, 0u);
    EXPECT_EQ(m.samples[3].data, nullptr);
    EXPECT_STREQ(m.instruments[1].name, "second");
    EXPECT_EQ(m.instruments[1].sampleCount, 1);
    // Instrument 2 (index 1) maps every note, 0 through 119, to sample 2; instrument 1 (index 0)
    // maps to sample 4.
    EXPECT_EQ(m.instruments[1].sampleMap[0], 2);
    EXPECT_EQ(m.instruments[1].sampleMap[119], 2);
    EXPECT_EQ(m.instruments[0].sampleMap[60], 4);

    const SampleRecord& l = m.samples[4];
    EXPECT_EQ(l.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(l.loopStart, 2u);
    // Loop end 10 is cut to the 8 bytes held, so the loop length is 8 − 2 = 6.
    EXPECT_EQ(l.loopLength, 6u);
    const NoteAndFinetune tuning = frequencyToNote(7895); // finetune nibble 8 at 8363 Hz
    EXPECT_EQ(l.finetune, tuning.finetune);
    EXPECT_EQ(l.relativeNote, tuning.relativeNote);
    EXPECT_NE(l.finetune, 0);
    EXPECT_EQ(m.samples[5].loopKind(), LOOP_NONE);
}

// Older cells: notes load 24 above their stored value (36 → 60, 1 → 25), 254 becomes a note cut,
// and a note past the scale loads as none while its instrument is kept. Volume 64 becomes
// SetVolume 255 (× 4, capped) and 32 becomes 128, while 65 writes nothing. Untranslated effects
// keep their raw number and operand.
TEST(PsmOldLoader, PatternCellsAndChannelLimit) {
    OldSong song;
    OldPattern p;
    p.rows = 3;
    p.channels = 4;
    p.entry(kNoteInstrument | kVolume | kEffect, 0, {36, 1, 64, 5, 0x12});
    p.entry(kNoteInstrument, 6, {40, 2}); // beyond the header's 4 channels
    p.endRow();
    p.entry(kNoteInstrument, 1, {254, 0});
    p.entry(kNoteInstrument | kVolume, 2, {100, 3, 65}); // past the top of the scale; volume above 64
    p.endRow();
    p.entry(kVolume, 3, {32});
    OldPattern narrow;
    // This pattern declares 8 channels but uses only channel 1 and loads with 2; the song's
    // channel count stays at 4 since channel 6 in the first pattern is dropped.
    narrow.channels = 8;
    narrow.entry(kNoteInstrument, 1, {1, 1});
    song.patterns = {p, narrow};
    song.orders = {0, 1};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    const PatternRecord& first = m.patterns[0];
    EXPECT_EQ(first.rows, 3);
    EXPECT_EQ(first.channels, 4);
    EXPECT_EQ(first.effectSlots, 3);
    EXPECT_EQ(m.patterns[1].channels, 2);
    EXPECT_EQ(m.channelCount, 4);

    EXPECT_EQ(note(m, 0, 0, 0), 60);
    EXPECT_EQ(instrument(m, 0, 0, 0), 1);
    EXPECT_EQ(slot(m, 0, 0, 0, 0), (CellEffect{SetVolume, 255}));
    EXPECT_EQ(slot(m, 0, 0, 0, 1), (CellEffect{0x05, 0x12})); // no translation: kept as it is
    EXPECT_EQ(note(m, 0, 1, 1), NoteCutValue);
    EXPECT_EQ(note(m, 0, 1, 2), 0);
    EXPECT_EQ(instrument(m, 0, 1, 2), 3);
    EXPECT_EQ(slot(m, 0, 1, 2, 0), (CellEffect{}));
    EXPECT_EQ(slot(m, 0, 2, 3, 0), (CellEffect{SetVolume, 128}));
    EXPECT_EQ(note(m, 0, 2, 3), 0);
    EXPECT_EQ(note(m, 1, 0, 1), 25);
}

// One effect-table row: what slots 1 and 2 of the cell hold after loading; an empty CellEffect
// means the slot stays clear.
struct EffectCase {
    std::uint8_t effect;
    CellEffect slot1;
    CellEffect slot2;
};

// Every translated effect with operand 3, so the multipliers show.
const EffectCase kOldEffectCases[] = {
    {1, {FineVolSlideUp, 3}, {}},
    {2, {VolSlideUpCombo, 12}, {}},
    {3, {FineVolSlideDown, 3}, {}},
    {4, {VolSlideDownCombo, 12}, {}},
    {10, {FinePortaUp, 3}, {}},
    {11, {PortaUp, 3}, {}},
    {12, {FinePortaDown, 3}, {}},
    {13, {PortaDown, 3}, {}},
    {14, {TonePorta, 3}, {}},
    {15, {GlissandoControl, 3}, {}},
    {16, {TonePorta, 0}, {VolSlideUpCombo, 12}},
    {17, {TonePorta, 0}, {VolSlideDownCombo, 12}},
    {20, {Vibrato, 3}, {}},
    {21, {VibratoWaveform, 3}, {}},
    {22, {Vibrato, 0}, {VolSlideUpCombo, 12}},
    {23, {Vibrato, 0}, {VolSlideDownCombo, 12}},
    {24, {24, 3}, {}},
    {30, {Tremolo, 3}, {}},
    {31, {TremoloWaveform, 3}, {}},
    {40, {SampleOffset, 3}, {}},
    {41, {MultiRetrig, 3}, {}},
    {42, {NoteCut, 3}, {}},
    {43, {NoteDelay, 3}, {}},
    {50, {PositionJump, 3}, {}},
    {51, {PatternBreak, 3}, {}},
    {52, {PatternLoop, 3}, {}},
    {53, {PatternDelay, 3}, {}},
    {60, {SetSpeed, 3}, {}},
    {61, {SetBpm, 3}, {}},
    {62, {62, 3}, {}},
    {70, {Arpeggio, 3}, {}},
    {71, {SetFinetune, 3}, {}},
    {72, {SetPanning, 51}, {}},
    {5, {5, 3}, {}},
};

// Volume-slide operands are multiplied by 4 (3 → 12) and panning by 17 (3 → 51); tone portamento
// and vibrato combined with a volume slide split into the plain effect with operand 0 in slot 1
// and the slide in slot 2, and numbers with no translation such as 5, 24 and 62 pass through
// unchanged.
TEST(PsmOldLoader, EffectTable) {
    OldSong song;
    OldPattern p;
    p.rows = static_cast<std::uint8_t>(std::size(kOldEffectCases));
    // One effect per row, each with operand 3 on channel 0; the row count equals the case count.
    for (const EffectCase& e : kOldEffectCases) p.entry(kEffect, 0, {e.effect, 3}).endRow();
    song.patterns = {p};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    int row = 0;
    for (const EffectCase& e : kOldEffectCases) {
        EXPECT_EQ(slot(m, 0, row, 0, 1), e.slot1) << "effect " << int(e.effect);
        EXPECT_EQ(slot(m, 0, row, 0, 2), e.slot2) << "effect " << int(e.effect);
        ++row;
    }
}

// Each pointer is patched in a copy of a good file: a pointer whose table cannot fit is refused
// outright, while sample data that run past the end are cut.
TEST(PsmOldLoader, OffsetsOutsideTheFileAreRefusedAndSampleDataCut) {
    OldSong song;
    song.patterns = {OldPattern{}};
    song.samples = {oldSample(1, {1, 2, 3, 4})};
    const Blob good = song.bytes();
    Module m;
    ASSERT_EQ(test::loadParts(good, m), kOk);
    // Writes value little-endian into four bytes of a copy, leaving `good` intact for the next
    // case.
    auto patched = [&](std::size_t at, std::uint32_t value) {
        Blob b = good;
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
        return b;
    };
    const std::size_t sampleHeader = song.sampleHeaderOffset();
    const std::uint32_t size = static_cast<std::uint32_t>(good.size());
    // Orders at the file end leave no room for the one order byte; the 64-byte sample header
    // cannot fit in 10 bytes, nor the 4-byte pattern header in 2.
    EXPECT_EQ(test::loadParts(patched(82, size), m), kErrNotFormat);      // order list
    EXPECT_EQ(test::loadParts(patched(94, size - 10), m), kErrNotFormat); // sample headers
    EXPECT_EQ(test::loadParts(patched(90, size - 2), m), kErrNotFormat);  // pattern header
    // Sample data that run past the end are cut to what the file holds.
    ASSERT_EQ(test::loadParts(patched(sampleHeader + 37, size - 3), m), kOk);
    EXPECT_EQ(m.samples[0].length, 3u);
    EXPECT_TRUE(m.cutShort());
    // Byte 48 is the length field: a length near 2^31 is cut to what the file holds.
    ASSERT_EQ(test::loadParts(patched(sampleHeader + 48, 0x7FFFFFF0), m), kOk);
    EXPECT_LT(m.samples[0].length, size);
    EXPECT_TRUE(m.cutShort());
    // 60 bytes end before the 98-byte header does.
    EXPECT_EQ(test::loadParts(Blob(good.begin(), good.begin() + 60), m),
              kErrNotFormat); // cut in the header
    // A table with no entries may point anywhere.
    OldSong noSamples;
    noSamples.patterns = {OldPattern{}};
    Blob nowhere = noSamples.bytes();
    // Byte 97 is the high byte of the sample-header offset at 94, so the offset points far past
    // the file, which loads when there are no samples.
    nowhere[97] = 0xFF;
    EXPECT_EQ(test::loadParts(nowhere, m), kOk);
    Blob hugePattern = good;
    // A pattern size of 0xFFFF runs past the end of the file and the load is refused as not this
    // format.
    hugePattern[song.patternOffset()] = 0xFF;
    hugePattern[song.patternOffset() + 1] = 0xFF;
    EXPECT_EQ(test::loadParts(hugePattern, m), kErrNotFormat);
}

// A size of 2 (below the 4-byte header) gives a pattern with no entries and the following pattern
// is still found; 300 row ends in a 255-row pattern drop the entry after them; an entry cut by its
// pattern's end is dropped; and the last pattern still loads note 13 as 37.
TEST(PsmOldLoader, DamagedPatternsStayInsideTheGrid) {
    OldSong song;
    OldPattern tiny; // a size too small for its own header: no entries, the next pattern follows it
    tiny.size = 2;
    OldPattern longRows;
    longRows.rows = 255;
    longRows.packed.assign(300, 0); // 300 row ends: entries after row 255 are dropped
    longRows.entry(kNoteInstrument, 0, {12, 1});
    OldPattern cut;
    cut.entry(kNoteInstrument | kVolume | kEffect, 0, {12, 1}); // the pattern ends inside the entry
    OldPattern after;
    after.entry(kNoteInstrument, 0, {13, 1});
    song.patterns = {tiny, longRows, cut, after};
    song.orders = {0, 1, 2, 3};
    Module m;
    ASSERT_EQ(test::loadParts(song.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 4);
    EXPECT_EQ(note(m, 0, 0, 0), 0);
    EXPECT_EQ(m.patterns[1].rows, 255);
    EXPECT_EQ(note(m, 2, 0, 0), 0);
    EXPECT_EQ(note(m, 3, 0, 0), 37);
}

// ---------------------------------------------------------------------------------------------------------
// Newer generation

TEST(PsmNewLoader, TitleSongFieldsAndCounts) {
    // kick carries no data, so its chunk is the bare 96 bytes and it names instrument 1 without a
    // sample. snare has four stored bytes, volume 100, a 16726 Hz rate and a loop.
    NewSample kick;
    kick.name = "kick";
    NewSample snare;
    snare.name = "snare";
    snare.data = {1, 1, 1, 1};
    snare.length = 4;
    snare.volume = 100;
    snare.frequency = 16726;
    snare.flags = 0x80;
    snare.loopStart = 1;
    snare.loopEnd = 9; // past the end: clamped
    // The chunk order is TITL, SDFT, PBOD, SONG, DSMP, DSMP, with the pattern read before the song
    // that names it.
    const Blob file =
        newFile({chunk("TITL", {'N', 'e', 'w', ' ', 's', 'o', 'n', 'g'}),
                 chunk("SDFT", {'M', 'A', 'I', 'N', 'S', 'O', 'N', 'G'}), notePattern("P0  ").bytes(),
                 songChunk(4, 3, 110, {"P0  "}), kick.bytes(), snare.bytes()});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    EXPECT_EQ(m.type, TypePSM);
    EXPECT_STREQ(m.signature, "PSM");
    EXPECT_STREQ(m.songTitle, "New song");
    EXPECT_STREQ(m.trackerName, "Epic Megagames MASI <new>");
    EXPECT_EQ(m.defaultSpeed, 3);
    EXPECT_EQ(m.defaultBpm, 110);
    EXPECT_EQ(m.mainVolume, 255);
    EXPECT_EQ(m.channelCount, 4);
    EXPECT_EQ(m.channelPanning[3], 192);
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.patternCount, 1);

    // A 96-byte chunk names an instrument without a sample.
    EXPECT_EQ(m.instrumentCount, 2);
    EXPECT_EQ(m.sampleCount, 1);
    EXPECT_STREQ(m.instruments[0].name, "kick");
    EXPECT_EQ(m.instruments[0].sampleCount, 0);
    EXPECT_STREQ(m.instruments[1].name, "snare");
    EXPECT_EQ(m.instruments[1].sampleCount, 1);
    EXPECT_EQ(m.instruments[1].sampleMap[40], 0);
    const SampleRecord& s = m.samples[0];
    // Volume 100 loads as 201; the cell volumes below fit the same 2 × volume + 1 (64 → 129, 127 →
    // 255).
    EXPECT_EQ(s.volume, 201);
    EXPECT_EQ(s.flags, SAMPLE_HAS_VOLUME);
    // 16726 Hz is twice 8363 Hz, one octave: relativeNote 12 with finetune 0.
    EXPECT_EQ(s.relativeNote, 12);
    EXPECT_EQ(s.finetune, 0);
    EXPECT_EQ(s.loopKind(), LOOP_FORWARD);
    EXPECT_EQ(s.loopStart, 1u);
    // Loop end 9 is cut to the 4 frames, so the loop runs from frame 1 to 4.
    EXPECT_EQ(s.loopLength, 3u);
    const auto* frames = static_cast<const std::int8_t*>(s.data);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(std::vector<int>(frames, frames + 4), (std::vector<int>{1, 2, 3, 4}));
}

// Two songs, P0 and P1 in the first, P2 in the second. A one-row, two-channel pattern (index 3,
// after the three loaded ones) holding the second song's BPM and speed is placed in the orders
// between them; the module's defaults come from the first song and its channel count from the
// wider second.
TEST(PsmNewLoader, SongsAreJoinedWithATempoPatternBetweenThem) {
    NewPattern last = notePattern("P1  ");
    last.entry(1, kNewEffect, 0, {50, 0}); // the first song jumps back to its start
    const Blob file = newFile({notePattern("P0  ").bytes(), last.bytes(), notePattern("P2  ").bytes(),
                               songChunk(4, 6, 125, {"P0  ", "P1  "}), songChunk(6, 3, 150, {"P2  "})});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    ASSERT_EQ(m.orderCount, 4);
    EXPECT_EQ(std::vector<int>(m.orders, m.orders + 4), (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(m.patternCount, 4);
    EXPECT_EQ(m.defaultSpeed, 6);
    EXPECT_EQ(m.defaultBpm, 125);
    EXPECT_EQ(m.channelCount, 6);
    const PatternRecord& tempo = m.patterns[3];
    EXPECT_EQ(tempo.rows, 1);
    EXPECT_EQ(tempo.channels, 2);
    EXPECT_EQ(slot(m, 3, 0, 0, 1), (CellEffect{SetBpm, 150}));
    EXPECT_EQ(slot(m, 3, 0, 1, 1), (CellEffect{SetSpeed, 3}));
    EXPECT_EQ(note(m, 3, 0, 0), 0);
    ASSERT_EQ(m.subsongCount, 2);
    EXPECT_EQ(m.subsongStartOrder(0), 0);
    EXPECT_EQ(m.subsongEndOrder(0), 1);
    EXPECT_EQ(m.subsongStartOrder(1), 3);
}

// Five order entries load as four orders {1, 0, 0, 0}: "PX  " is not among them, "P12 " resolves
// to pattern index 1 and "P1  " to 0, and "P7  " loads as 0. Only the three PBOD chunks count as
// patterns.
TEST(PsmNewLoader, OrderEntriesFindPatternsByName) {
    Bytes oplh;
    oplh.u8(7).u8(6).u8(8).u8(125).u8(1).text("PX  ", 4); // P and a letter is no pattern name
    oplh.u8(1).text("P12 ", 4).u8(1).text("P1  ", 4).u8(1).text("P7  ", 4).u8(1).text("P1  ", 4);
    oplh.u8(0).fill(4);
    Bytes song;
    song.text("MAINSONG", 8).u8(0).u8(0).u8(4);
    append(song.data, chunk("OPLH", oplh.data));
    // P7 is read only after the song: its entry keeps the value the list held.
    const Blob file = newFile({notePattern("P1  ").bytes(), notePattern("P12 ").bytes(),
                               chunk("SONG", song.data), notePattern("P7  ").bytes()});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    ASSERT_EQ(m.orderCount, 4);
    EXPECT_EQ(std::vector<int>(m.orders, m.orders + 4), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(m.patternCount, 3);
}

// The body ends right after the second entry's name, with no terminating bytes, and only the first
// entry loads.
TEST(PsmNewLoader, OrderEntryAtTheVeryEndOfTheBodyIsNotRead) {
    Bytes oplh;
    oplh.u8(7).u8(6).u8(8).u8(125).u8(1).text("P0  ", 4).u8(1).text("P1  ", 4);
    Bytes song;
    song.text("MAINSONG", 8).u8(0).u8(0).u8(4);
    append(song.data, chunk("OPLH", oplh.data));
    Module m;
    ASSERT_EQ(
        test::loadParts(
            newFile({notePattern("P0  ").bytes(), notePattern("P1  ").bytes(), chunk("SONG", song.data)}), m),
        kOk);
    EXPECT_EQ(m.orderCount, 1);
}

// Newer notes: 0x40 loads as 4 × 12 + 0 + 1 = 49 and 0x00 as 1, 0xFF is a note cut; instruments
// load one higher (7 → 8, 0 → 1) and 255 as 0. Volumes follow 2 × v + 1 capped at 255 (128 → 255),
// and 129 writes nothing.
TEST(PsmNewLoader, CellsNotesInstrumentsAndVolumes) {
    NewPattern p;
    p.rows = 2;
    p.entry(0, kNewNote | kNewInstrument | kNewVolume, 0, {0x40, 0, 127});
    p.entry(0, kNewNote | kNewInstrument | kNewVolume, 1, {0xFF, 255, 64});
    p.entry(0, kNewNote | kNewVolume, 2, {0x9F, 128}); // octave 9, semitone 15: past the top
    p.entry(0, kNewVolume, 3, {129});
    p.entry(1, kNewNote | kNewInstrument, 0, {0x00, 7});
    const Blob file = newFile({p.bytes(), songChunk(4, 6, 125, {"P0  "})});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    EXPECT_EQ(m.patterns[0].channels, 4);
    EXPECT_EQ(m.patterns[0].effectSlots, 3);
    EXPECT_EQ(note(m, 0, 0, 0), 49);
    EXPECT_EQ(instrument(m, 0, 0, 0), 1);
    EXPECT_EQ(slot(m, 0, 0, 0, 0), (CellEffect{SetVolume, 255}));
    EXPECT_EQ(note(m, 0, 0, 1), NoteCutValue);
    EXPECT_EQ(instrument(m, 0, 0, 1), 0);
    EXPECT_EQ(slot(m, 0, 0, 1, 0), (CellEffect{SetVolume, 129}));
    EXPECT_EQ(note(m, 0, 0, 2), 0);
    EXPECT_EQ(slot(m, 0, 0, 2, 0), (CellEffect{SetVolume, 255}));
    EXPECT_EQ(slot(m, 0, 0, 3, 0), (CellEffect{}));
    EXPECT_EQ(note(m, 0, 1, 0), 1);
    EXPECT_EQ(instrument(m, 0, 1, 0), 8);
    EXPECT_EQ(note(m, 0, 1, 1), 0); // untouched cells are empty
}

const EffectCase kNewEffectCases[] = {
    {1, {FineVolSlideUpUnscaled, 6}, {}},
    {2, {VolSlideUpCombo, 6}, {}},
    {3, {FineVolSlideDownUnscaled, 6}, {}},
    {4, {VolSlideDownCombo, 6}, {}},
    {10, {10, 3}, {}},
    {11, {FinePortaUp, 3}, {}},
    {12, {PortaUpUnscaled, 3}, {}},
    {13, {FinePortaDown, 3}, {}},
    {14, {PortaDownUnscaled, 3}, {}},
    {15, {TonePorta, 3}, {}},
    {16, {TonePorta, 0}, {VolSlideUpCombo, 6}},
    {17, {TonePorta, 0}, {VolSlideDownCombo, 6}},
    {20, {20, 3}, {}},
    {21, {Vibrato, 3}, {}},
    {22, {22, 3}, {}},
    {23, {Vibrato, 0}, {VolSlideUpCombo, 6}},
    {24, {Vibrato, 0}, {VolSlideDownCombo, 6}},
    {30, {30, 3}, {}},
    {31, {Tremolo, 3}, {}},
    {40, {40, 3}, {}},
    {42, {MultiRetrig, 3}, {}},
    {43, {NoteCut, 3}, {}},
    {44, {NoteDelay, 3}, {}},
    {50, {PositionJump, 3}, {}},
    {51, {51, 3}, {}},
    {52, {PatternBreak, 3}, {}},
    {53, {PatternLoop, 3}, {}},
    {54, {PatternDelay, 3}, {}},
    {60, {60, 3}, {}},
    {61, {SetSpeed, 3}, {}},
    {62, {SetBpm, 3}, {}},
    {70, {70, 3}, {}},
    {71, {Arpeggio, 3}, {}},
    {72, {72, 3}, {}},
    {73, {SetPanning, 3}, {}},
    {5, {5, 3}, {}},
};

// Volume-slide operands are doubled (3 → 6) instead of multiplied by 4, several effects load as
// unscaled variants, and numbers with no translation keep their raw value and operand. The two
// rows after the table test operands longer than one byte.
TEST(PsmNewLoader, EffectTable) {
    NewPattern p;
    p.rows = static_cast<int>(std::size(kNewEffectCases)) + 2;
    int row = 0;
    // One effect per row on channel 0, each with operand 3.
    for (const EffectCase& e : kNewEffectCases) p.entry(row++, kNewEffect, 0, {e.effect, 3});
    // Multi-byte operands: the last byte counts, and the next entry still lines up.
    p.entry(row, kNewEffect, 0, {41, 1, 2, 3}).entry(row, kNewNote, 1, {0x40});
    p.entry(row + 1, kNewEffect, 0, {45, 1, 2, 3, 4}).entry(row + 1, kNewNote, 1, {0x41});
    const Blob file = newFile({p.bytes(), songChunk(4, 6, 125, {"P0  "})});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    row = 0;
    for (const EffectCase& e : kNewEffectCases) {
        EXPECT_EQ(slot(m, 0, row, 0, 1), e.slot1) << "effect " << int(e.effect);
        EXPECT_EQ(slot(m, 0, row, 0, 2), e.slot2) << "effect " << int(e.effect);
        ++row;
    }
    // Effect 41 with three operand bytes becomes SampleOffset with the last byte, 3, and the note
    // on channel 1 proves the next entry starts after all three; effect 45 keeps its raw number
    // with its fourth byte.
    EXPECT_EQ(slot(m, 0, row, 0, 1), (CellEffect{SampleOffset, 3}));
    EXPECT_EQ(note(m, 0, row, 1), 49);
    EXPECT_EQ(slot(m, 0, row + 1, 0, 1), (CellEffect{45, 4}));
    EXPECT_EQ(note(m, 0, row + 1, 1), 50);
}

// Each file holds a valid pattern plus one bad chunk: a two-byte PPAN, an order list whose BPM
// marker is 9 instead of 8, an order naming "PA  ", and a body ending right after the 8 byte.
TEST(PsmNewLoader, BadChunksAndOrderListsAreRefused) {
    const Blob pattern = notePattern("P0  ").bytes();
    Module m;
    EXPECT_EQ(test::loadParts(newFile({pattern, chunk("PPAN", {0, 0})}), m), kErrNotFormat);
    Bytes noMarker;
    noMarker.u8(7).u8(6).u8(9).u8(125).u8(1).text("P0  ", 4).fill(4);
    EXPECT_EQ(test::loadParts(newFile({pattern, chunk("OPLH", noMarker.data)}), m), kErrNotFormat);
    Bytes noName;
    noName.u8(7).u8(6).u8(8).u8(125).u8(1).text("PA  ", 4).fill(4);
    EXPECT_EQ(test::loadParts(newFile({pattern, chunk("OPLH", noName.data)}), m), kErrNotFormat);
    Bytes markerAtTheEnd;
    markerAtTheEnd.u8(0).u8(7).u8(6).u8(8); // the BPM byte would lie past the body
    EXPECT_EQ(test::loadParts(newFile({pattern, chunk("OPLH", markerAtTheEnd.data)}), m), kErrNotFormat);
    // Five bytes are too short to hold the outer file header.
    EXPECT_EQ(test::loadParts({'P', 'S', 'M', ' ', 1}, m), kErrNotFormat);
}

// A row count of 1000 is cut to 256; the entry on channel 40 is dropped while channel 3 sets the
// pattern's channel count to 4; the entry in row 299 lies past the grid.
TEST(PsmNewLoader, DamagedPatternRowsStayInsideTheGrid) {
    NewPattern p;
    p.rows = 1000;                    // more rows than a pattern may have
    p.entry(0, kNewNote, 40, {0x40}); // channel beyond the grid
    p.entry(0, kNewNote, 3, {0x40});
    p.rowEntries.resize(300); // empty rows past the grid's 256
    p.entry(299, kNewNote, 0, {0x40});
    Blob body = p.body();
    Bytes stuck; // a row size of 0 would never advance: the pattern ends there
    // The row sized 5 holds one note entry; the next size is 0, so the row sized 6 after it is
    // never read and the pattern keeps its stated 4 rows.
    stuck.u32le(0).text("P1  ", 4).u16le(4).u16le(5).u8(kNewNote).u8(0).u8(0x40).u16le(0).u16le(6).fill(6,
                                                                                                        0x80);
    Bytes cut; // the entry's effect operands run past the row
    // Row size 5 covers flags, channel and effect 45 but none of its four operand bytes, and slot
    // 1 stays empty.
    cut.u32le(0).text("P2  ", 4).u16le(2).u16le(5).u8(kNewEffect).u8(0).u8(45);
    const Blob file = newFile({chunk("PBOD", body), chunk("PBOD", stuck.data), chunk("PBOD", cut.data),
                               songChunk(8, 6, 125, {"P0  ", "P1  ", "P2  "})});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 256);
    EXPECT_EQ(m.patterns[0].channels, 4);
    EXPECT_EQ(note(m, 0, 0, 3), 49);
    EXPECT_EQ(note(m, 1, 0, 0), 49);
    EXPECT_EQ(m.patterns[1].rows, 4);
    EXPECT_EQ(slot(m, 2, 0, 0, 1), (CellEffect{}));
}

// Each table stops at 256 entries: a 257th instrument, sample or pattern refuses the file, while
// 256 data-less instruments load.
TEST(PsmNewLoader, TableLimitsAreKept) {
    std::vector<Blob> chunks;
    for (int k = 0; k < 257; ++k) chunks.push_back(NewSample{}.bytes());
    Module m;
    EXPECT_EQ(test::loadParts(newFile(chunks), m), kErrNotFormat); // 257 instruments

    chunks.clear();
    NewSample withData;
    withData.data = {1};
    withData.length = 1;
    // With one data byte each, every chunk adds both an instrument and a sample.
    for (int k = 0; k < 257; ++k) chunks.push_back(withData.bytes());
    EXPECT_EQ(test::loadParts(newFile(chunks), m), kErrNotFormat); // 257 samples

    chunks.clear();
    // 257 PBOD chunks under the same name still count as 257 patterns.
    for (int k = 0; k < 257; ++k) chunks.push_back(notePattern("P0  ").bytes());
    EXPECT_EQ(test::loadParts(newFile(chunks), m), kErrNotFormat); // 257 patterns

    chunks.clear();
    for (int k = 0; k < 256; ++k) chunks.push_back(NewSample{}.bytes());
    EXPECT_EQ(test::loadParts(newFile(chunks), m), kOk);
    EXPECT_EQ(m.instrumentCount, 256);

    // Orders stop at 256, whatever the songs list.
    chunks = {notePattern("P0  ").bytes(), songChunk(4, 6, 125, std::vector<std::string>(200, "P0  ")),
              songChunk(4, 6, 125, std::vector<std::string>(200, "P0  "))};
    // Two songs of 200 orders each would list 400; the order list stops at 256.
    EXPECT_EQ(test::loadParts(newFile(chunks), m), kOk);
    EXPECT_EQ(m.orderCount, 256);
}

// The first sample states 1000 frames but its chunk holds 4, with a loop end of 0xFFFFFFFF; the
// second has a loop ending before it starts; the third shows where the next chunk is read.
TEST(PsmNewLoader, SampleDataAndLoopsCannotLeaveTheChunk) {
    NewSample claimsMore; // states 1000 frames but its chunk holds 4
    claimsMore.name = "short";
    claimsMore.data = {1, 1, 1, 1};
    claimsMore.length = 1000;
    claimsMore.flags = 0x80;
    claimsMore.loopStart = 0;
    claimsMore.loopEnd = 0xFFFFFFFF; // loop end + 1 would wrap
    NewSample backwards;
    backwards.data = {1, 1, 1, 1};
    backwards.length = 4;
    backwards.flags = 0x80;
    backwards.loopStart = 3;
    backwards.loopEnd = 1;
    NewSample next;
    next.name = "next";
    const Blob file = newFile({claimsMore.bytes(), backwards.bytes(), next.bytes()});
    Module m;
    ASSERT_EQ(test::loadParts(file, m), kOk);
    // Length and loop are both cut to the 4 stored frames.
    EXPECT_EQ(m.samples[0].length, 4u);
    EXPECT_EQ(m.samples[0].loopKind(), LOOP_FORWARD);
    EXPECT_EQ(m.samples[0].loopLength, 4u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_NONE);
    EXPECT_STREQ(m.instruments[2].name, "next"); // the next chunk starts where the chunk ends
}

// Bytes 4 and 5 are the low bytes of the SONG chunk's length, making it far longer than the file;
// byte 6 of the OPLH chunk is the third byte of its length. The load still shows the one order and
// speed 6.
TEST(PsmNewLoader, ChunkLengthsAreBoundByTheirParent) {
    // The song claims more than the file holds and its order chunk more than the song: both are cut.
    Blob song = songChunk(4, 6, 125, {"P0  "});
    song[4] = 0xFF;
    song[5] = 0xFF;
    const std::size_t oplh = findTag(song, "OPLH");
    song[oplh + 6] = 0x7F;
    Module m;
    ASSERT_EQ(test::loadParts(newFile({notePattern("P0  ").bytes(), song}), m), kOk);
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.defaultSpeed, 6);
}

// ---------------------------------------------------------------------------------------------------------
// Real files

TEST(PsmLoaders, RealFilesStateTheirCounts) {
    // Expected counts for two real files, checked only when the corpus holds real PSM files; the
    // test is skipped when it holds none, and a listed file it lacks is passed over.
    struct Expect {
        const char* file;
        const char* tracker;
        int orders, patterns, instruments, samples, channels;
    };
    const Expect expects[] = {
        {"silver-song0.psm", "Epic Megagames MASI <old>", 14, 7, 16, 15, 4},
        // Only the 9 chunks that carry data hold a sample; all 31 name an instrument.
        {"ep-song1.psm", "Epic Megagames MASI <new>", 26, 21, 31, 9, 4},
    };
    const auto files = test::corpusFiles("real", "psm");
    if (files.empty()) GTEST_SKIP() << "corpus absent";
    for (const Expect& e : expects) {
        auto path =
            std::find_if(files.begin(), files.end(), [&](const auto& p) { return p.filename() == e.file; });
        if (path == files.end()) continue;
        Module m;
        ASSERT_EQ(test::loadParts(test::readFileBytes(*path), m), kOk) << e.file;
        EXPECT_STREQ(m.trackerName, e.tracker);
        EXPECT_EQ(m.orderCount, e.orders) << e.file;
        EXPECT_EQ(m.patternCount, e.patterns) << e.file;
        EXPECT_EQ(m.instrumentCount, e.instruments) << e.file;
        EXPECT_EQ(m.sampleCount, e.samples) << e.file;
        EXPECT_EQ(m.channelCount, e.channels) << e.file;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Rows of the registry-wide tests

Blob minimalOld() {
    // Minimal older file for the registry row: two patterns using note and instrument, volume,
    // effects, a note cut and a position jump, one looped and one plain sample.
    OldSong song;
    song.orders = {0, 1};
    OldPattern a;
    a.entry(kNoteInstrument | kVolume | kEffect, 0, {36, 1, 48, 2, 4})
        .entry(kNoteInstrument, 1, {40, 2})
        .endRow();
    a.entry(kEffect, 0, {16, 2}).endRow();
    OldPattern b;
    b.entry(kNoteInstrument, 0, {254, 0}).endRow().entry(kEffect, 1, {50, 0});
    song.patterns = {a, b};
    OldSample looped = oldSample(1, Blob(64, 2));
    looped.flags = 0x80;
    looped.loopStart = 8;
    looped.loopEnd = 40;
    song.samples = {looped, oldSample(2, Blob(32, 3))};
    return song.bytes();
}

// These offsets depend only on the order and sample counts, so a song with the same two orders and
// two samples matches minimalOld: the three counts at 72, 74, 76, the offsets at 82, 90, 94, the
// first sample header's data offset, length and loop end, and the first pattern's size field.
std::vector<std::size_t> oldCountFields() {
    OldSong song;
    song.orders = {0, 1};
    song.samples.resize(2);
    const std::size_t sampleHeader = song.sampleHeaderOffset();
    return {72,
            74,
            76,
            82,
            90,
            94,
            sampleHeader + 37,
            sampleHeader + 48,
            sampleHeader + 56,
            song.patternOffset()};
}

// Minimal newer file: a title, two patterns, one song naming both, a looped sample and an
// instrument with a name only.
Blob minimalNew() {
    NewPattern a;
    a.entry(0, kNewNote | kNewInstrument | kNewVolume | kNewEffect, 0, {0x40, 0, 100, 16, 2});
    a.entry(0, kNewNote | kNewInstrument, 1, {0x47, 1}).entry(2, kNewEffect, 0, {41, 0, 0, 8});
    NewPattern b = notePattern("P1  ");
    b.entry(1, kNewEffect, 1, {50, 0});
    NewSample looped;
    looped.name = "looped";
    looped.data = Blob(64, 2);
    looped.length = 64;
    looped.flags = 0x80;
    looped.loopStart = 8;
    looped.loopEnd = 39;
    NewSample named;
    named.name = "named only";
    return newFile({chunk("TITL", {'M', 'i', 'n', 'i'}), a.bytes(), b.bytes(),
                    songChunk(4, 6, 125, {"P0  ", "P1  "}), looped.bytes(), named.bytes()});
}

// Offsets inside minimalNew: the outer length at 4, each tagged chunk's length at tag + 4, then,
// counting from its body at tag + 8, the pattern's row count at 8 and first row size at 10, the
// song's channel count at 10, the sample's length at 54 and loop end at 62. findTag finds the
// first PBOD and DSMP, that is pattern a and the looped sample.
std::vector<std::size_t> newCountFields() {
    const Blob bytes = minimalNew();
    const std::size_t pattern = findTag(bytes, "PBOD");
    const std::size_t song = findTag(bytes, "SONG");
    const std::size_t sample = findTag(bytes, "DSMP");
    return {4,
            findTag(bytes, "TITL") + 4,
            pattern + 4,
            pattern + 8 + 8,
            pattern + 8 + 10,
            song + 4,
            song + 8 + 10,
            findTag(bytes, "OPLH") + 4,
            sample + 4,
            sample + 8 + 54,
            sample + 8 + 62};
}

// "PSM" followed by 0xFE is the older generation; "PSMX" is expected to name no format.
std::vector<test::SignatureCase> oldSignatures() {
    return {{"PSM 0xFE", test::probeWith(0, "PSM\xFE"), "PSMv1"}, {"PSMX", test::probeWith(0, "PSMX"), ""}};
}

// "PSM" followed by a space is the newer generation.
std::vector<test::SignatureCase> newSignatures() {
    return {{"PSM space", test::probeWith(0, "PSM "), "PSMv2"}};
}

// Both rows use TypePSM, one per generation, each with its own builder, count fields and
// signatures.
const test::FormatCaseRegistrar kPsmOldRow{
    {"PSMv1", TypePSM, minimalOld, oldCountFields(), "psm", 0, oldSignatures}};
const test::FormatCaseRegistrar kPsmNewRow{
    {"PSMv2", TypePSM, minimalNew, newCountFields(), "", 0, newSignatures}};

} // namespace
} // namespace tarnwick

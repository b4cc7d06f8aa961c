// MDL loader: header and song information, track decoding, cell and effect translation, instruments of
// both versions, sample data, envelopes, the message, and damaged chunks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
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

// A file of chunks; remembers where the body of each chunk id last began.
struct MdlFile {
    Bytes out;
    std::map<std::string, std::size_t> bodyAt;

    // Each file starts with the four-byte tag and a one-byte version; the default 0x11 builds
    // version 1 songs, and the tests use 0x00 and 0x05 for version 0 and 0x21 for a version the
    // loader refuses.
    explicit MdlFile(unsigned version = 0x11) { out.text("DMDL", 4).u8(version); }
    // The declared length is taken from the body, so the header and the body agree.
    MdlFile& chunk(const std::string& id, const Bytes& body) {
        return chunk(id, body, static_cast<std::uint32_t>(body.size()));
    }
    // Writes a two-character id and a 32-bit little-endian length, then the body. Because the
    // length is passed separately, tests can declare a size that disagrees with the bytes written,
    // as the 0xFFFFFFFF message chunk does.
    MdlFile& chunk(const std::string& id, const Bytes& body, std::uint32_t declared) {
        out.text(id, 2).u32le(declared);
        // Recorded after the header, so the value is the body's first byte. A repeated id
        // overwrites its entry, so bodyAt always points at the latest chunk of that id.
        bodyAt[id] = out.size();
        out.data.insert(out.data.end(), body.data.begin(), body.data.end());
        return *this;
    }
    [[nodiscard]] std::vector<std::uint8_t> bytes() const { return out.data; }
};

// Builds an "IN" chunk body. The title is padded to 32 bytes and the composer to 20, so the order
// count sits at offset 52, which minimalMdlCountFields relies on.
struct Info {
    std::string title = "Mdl song";
    std::vector<std::uint8_t> orders{0};
    std::array<std::uint8_t, 32> channels{};
    // Lets a test write an order count that differs from the number of order bytes actually
    // stored.
    unsigned orderCount = 0; // 0: orders.size()
    unsigned restart = 0, globalVolume = 200, speed = 5, tempo = 130;

    // Channel bytes carry an off bit (0x80) and a panning value in the low seven bits. The default
    // switches on only the first four channels, at panning 0x40, which the loader reports as
    // panning 128.
    Info() {
        channels.fill(0x80);
        for (int c = 0; c < 4; ++c) channels[c] = 0x40;
    }
    [[nodiscard]] Bytes body() const {
        Bytes b;
        b.text(title, 32).text("composer", 20);
        b.u16le(orderCount ? orderCount : static_cast<unsigned>(orders.size())).u16le(restart);
        b.u8(globalVolume).u8(speed).u8(tempo);
        for (std::uint8_t c : channels) b.u8(c);
        for (std::uint8_t o : orders) b.u8(o);
        // One 8-byte channel name is written for each channel up to the last one whose off bit is
        // clear. With the defaults that is 32 bytes for 4 channels; with every channel off no
        // names are written.
        int channelCount = 32;
        while (channelCount > 0 && (channels[channelCount - 1] & 0x80)) --channelCount;
        b.fill(8u * channelCount, 'n');
        return b;
    }
};

// lastRow is stored as written, so 63 gives a 64-row pattern. Track numbers start at 1, and 0
// leaves a channel without a track.
struct PatternV1 {
    unsigned lastRow = 63;
    std::vector<std::uint16_t> tracks;
};

// Layout is a pattern count byte, then for each pattern a channel count, the last row, a 16-byte
// name and one 16-bit track number per listed channel.
Bytes patternsV1(const std::vector<PatternV1>& patterns) {
    Bytes b;
    b.u8(static_cast<unsigned>(patterns.size()));
    for (const PatternV1& p : patterns) {
        b.u8(static_cast<unsigned>(p.tracks.size())).u8(p.lastRow).text("pattern", 16);
        for (std::uint16_t t : p.tracks) b.u16le(t);
    }
    return b;
}

// Layout is a 16-bit track count, then each track's byte count and packed bytes. The first track
// written is the one patterns call track 1.
Bytes tracks(const std::vector<std::vector<std::uint8_t>>& packed) {
    Bytes b;
    b.u16le(static_cast<unsigned>(packed.size()));
    for (const auto& t : packed) {
        b.u16le(static_cast<unsigned>(t.size()));
        b.data.insert(b.data.end(), t.begin(), t.end());
    }
    return b;
}

// A packed row holding every field of a cell.
std::vector<std::uint8_t> fullRow(std::uint8_t note, std::uint8_t instrument, std::uint8_t volume,
                                  std::uint8_t effects, std::uint8_t first, std::uint8_t second) {
    // An entry's low two bits are its kind and its upper six bits a count. Kind 3 is followed by
    // the fields its bits 2 to 7 select, in this order, so 0xFF carries all six.
    return {0xFF, note, instrument, volume, effects, first, second};
}

// Mirrors the 14-byte descriptor record written by instruments(); lastNote closes the note range
// that maps to sample.
struct Descriptor {
    std::uint8_t sample = 1, lastNote = 119, volume = 255, volumeEnvelope = 0x40, panning = 64,
                 panningEnvelope = 0x40;
    std::uint16_t fadeout = 300;
    std::uint8_t vibratoRate = 1, vibratoDepth = 2, vibratoSweep = 3, vibratoType = 4, pitchEnvelope = 0;
};

struct InstrumentV1 {
    unsigned number = 1;
    std::string name = "instrument";
    std::vector<Descriptor> descriptors{Descriptor{}};
};

// Each instrument is written as number, descriptor count and a 32-byte name, followed by its
// descriptors. The byte written before pitchEnvelope is always zero.
Bytes instruments(const std::vector<InstrumentV1>& list) {
    Bytes b;
    b.u8(static_cast<unsigned>(list.size()));
    for (const InstrumentV1& i : list) {
        b.u8(i.number).u8(static_cast<unsigned>(i.descriptors.size())).text(i.name, 32);
        for (const Descriptor& d : i.descriptors) {
            b.u8(d.sample)
                .u8(d.lastNote)
                .u8(d.volume)
                .u8(d.volumeEnvelope)
                .u8(d.panning)
                .u8(d.panningEnvelope);
            b.u16le(d.fadeout).u8(d.vibratoRate).u8(d.vibratoDepth).u8(d.vibratoSweep).u8(d.vibratoType);
            b.u8(0).u8(d.pitchEnvelope);
        }
    }
    return b;
}

struct SampleInfo {
    std::uint8_t number = 1;
    std::string name = "sample", fileName = "SMP.WAV";
    std::uint32_t rate = 8363, length = 0, loopStart = 0, loopLength = 0;
    std::uint8_t volume = 255, flags = 0;
    // The bytes go into "SA" exactly as given, so a test controls raw or packed content and how
    // many bytes the file really holds, whatever length claims.
    std::vector<std::uint8_t> data; // stored bytes in "SA" (after the packed size for packings 1 and 2)
};

// Version 0 records store the rate in 16 bits, version 1 in 32. With the 32-bit rate the length
// field begins 46 bytes into the chunk body, counting the leading record count.
Bytes sampleInfo(const std::vector<SampleInfo>& list, bool version0 = false) {
    Bytes b;
    b.u8(static_cast<unsigned>(list.size()));
    for (const SampleInfo& s : list) {
        b.u8(s.number).text(s.name, 32).text(s.fileName, 8);
        if (version0)
            b.u16le(s.rate);
        else
            b.u32le(s.rate);
        b.u32le(s.length).u32le(s.loopStart).u32le(s.loopLength).u8(s.volume).u8(s.flags);
    }
    return b;
}

Bytes sampleData(const std::vector<SampleInfo>& list) {
    Bytes b;
    for (const SampleInfo& s : list) {
        // Bits 2 and 3 of the flags select the packing. Packing 3 stores no data at all, and
        // packings 1 and 2 are prefixed with their packed byte count.
        const unsigned packing = (s.flags >> 2) & 3;
        if (packing == 3) continue;
        if (packing != 0) b.u32le(static_cast<std::uint32_t>(s.data.size()));
        b.data.insert(b.data.end(), s.data.begin(), s.data.end());
    }
    return b;
}

struct EnvelopeRecord {
    std::uint8_t number = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> points;
    std::uint8_t sustain = 0, loop = 0;
};

// Every record is 33 bytes: a number, 15 step/value pairs padded with zeros, then a sustain byte
// and a loop byte.
Bytes envelopes(const std::vector<EnvelopeRecord>& list) {
    Bytes b;
    b.u8(static_cast<unsigned>(list.size()));
    for (const EnvelopeRecord& e : list) {
        b.u8(e.number);
        for (std::size_t k = 0; k < 15; ++k) {
            b.u8(k < e.points.size() ? e.points[k].first : 0);
            b.u8(k < e.points.size() ? e.points[k].second : 0);
        }
        b.u8(e.sustain).u8(e.loop);
    }
    return b;
}

// Sixteen 8-bit frames rising by 8, so frame 15 holds 120, with a loop over frames 4 to 11.
SampleInfo loopedSample() {
    SampleInfo s;
    s.length = 16;
    s.loopStart = 4;
    s.loopLength = 8;
    for (int i = 0; i < 16; ++i) s.data.push_back(static_cast<std::uint8_t>(i * 8));
    return s;
}

// Version 1 song: one pattern of 4 channels over two tracks, one instrument, one looped sample, envelopes.
MdlFile minimalSong() {
    // Channel 0 and 1 take tracks 1 and 2, and channels 2 and 3 have no track. Track 1 is a full
    // row followed by three empty rows; track 2 is a lone note 61.
    const std::vector<SampleInfo> samples{loopedSample()};
    MdlFile f;
    f.chunk("IN", Info().body());
    f.chunk("PA", patternsV1({{63, {1, 2, 0, 0}}}));
    std::vector<std::uint8_t> first = fullRow(49, 1, 255, 0x41, 0x10, 0x20);
    // Kind 0 with count 2, and the count is one less than the number of empty rows written.
    first.push_back(0x08); // three empty rows
    f.chunk("TR", tracks({first, {0x03 | (1 << 2), 61, 1, 0x02}}));
    f.chunk("II", instruments({InstrumentV1{}}));
    f.chunk("VE", envelopes({{0, {{1, 63}, {4, 32}, {4, 0}}, 0x10, 0x10}}));
    f.chunk("IS", sampleInfo(samples));
    f.chunk("SA", sampleData(samples));
    f.chunk("ME", Bytes().text("hello\rworld", 11));
    return f;
}

std::vector<std::uint8_t> minimalMdl() {
    return minimalSong().bytes();
}

// Offsets of the count and length fields in the minimal song, handed to the shared format cases
// registered below so they can tamper with each one.
std::vector<std::size_t> minimalMdlCountFields() {
    const MdlFile f = minimalSong();
    return {
        f.bodyAt.at("IN") + 52, // order count
        f.bodyAt.at("PA"),      // pattern count
        f.bodyAt.at("PA") + 1,  // channel count of pattern 0
        f.bodyAt.at("TR"),      // track count
        f.bodyAt.at("TR") + 2,  // byte count of track 1
        f.bodyAt.at("II"),      // instrument count
        f.bodyAt.at("II") + 2,  // descriptor count
        f.bodyAt.at("IS"),      // sample record count
        f.bodyAt.at("IS") + 46, // length of sample record 0
        f.bodyAt.at("VE"),      // envelope count
        f.bodyAt.at("SA") - 4,  // length of the SA chunk
        f.bodyAt.at("ME") - 4,  // length of the message
    };
}

// "DMDL" must be recognised as MDL, and a near miss in the last letter must not be.
std::vector<test::SignatureCase> mdlSignatures() {
    return {{"DMDL", test::probeWith(0, "DMDL"), "MDL"}, {"DMDX", test::probeWith(0, "DMDX"), ""}};
}

// Registers the MDL case with the shared loader tests: its name, type, the minimal file builder,
// the count field offsets, the file extension and the signature probes.
const test::FormatCaseRegistrar kMdlRow{
    {"MDL", TypeMDL, minimalMdl, minimalMdlCountFields(), "mdl", 0, mdlSignatures}};

TEST(MdlLoader, ReadsTheSongInformation) {
    Module m;
    ASSERT_EQ(test::loadParts(minimalSong().bytes(), m), kOk);
    EXPECT_EQ(m.type, TypeMDL);
    EXPECT_STREQ(m.signature, "DMDL");
    // The tracker name is fixed by the loader and is not read from the file; the version byte is
    // reported unchanged.
    EXPECT_STREQ(m.trackerName, "Digitracker 3");
    EXPECT_EQ(m.formatVersion, 0x11);
    EXPECT_STREQ(m.songTitle, "Mdl song");
    EXPECT_EQ(m.orderCount, 1);
    EXPECT_EQ(m.mainVolume, 200);
    EXPECT_EQ(m.defaultSpeed, 5);
    EXPECT_EQ(m.defaultBpm, 130);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.songFlags, 0);
    EXPECT_EQ(m.channelCount, 4);
    // The stored panning 0x40 is reported doubled, as 128.
    EXPECT_EQ(m.channelPanning[0], 128);
    EXPECT_STREQ(m.messageText(), "hello\rworld");
}

TEST(MdlLoader, VersionsAndHeader) {
    Module m;
    // A version of 0x21 is refused, and so is a file holding nothing but the tag.
    EXPECT_EQ(test::loadParts(MdlFile(0x21).chunk("IN", Info().body()).bytes(), m), kErrNotFormat);
    EXPECT_EQ(test::loadBytes({'D', 'M', 'D', 'L'}, m), kErrNotFormat);
    MdlFile v0(0x05);
    v0.chunk("IN", Info().body());
    ASSERT_EQ(test::loadParts(v0.bytes(), m), kOk);
    EXPECT_EQ(m.formatVersion, 5);
}

// Channels 30 and 31 are off, so the count ends after channel 29. Channel 5 is off but still
// counted because channels after it are on.
TEST(MdlLoader, ChannelCountEndsAtTheLastChannelSwitchedOn) {
    Info info;
    info.channels.fill(0);
    info.channels[5] = 0x80;
    info.channels[7] = 32;
    info.channels[8] = 127;
    info.channels[30] = 0x80;
    info.channels[31] = 0x80;
    Module m;
    ASSERT_EQ(test::loadParts(MdlFile().chunk("IN", info.body()).bytes(), m), kOk);
    EXPECT_EQ(m.channelCount, 30);
    // Panning is doubled, so 32 gives 64, while 127 goes straight to full right, 255.
    EXPECT_EQ(m.channelPanning[5], 0);
    EXPECT_EQ(m.channelPanning[7], 64);
    EXPECT_EQ(m.channelPanning[8], 255);

    // Filling with 0x80 switches every channel off. The count then stays at 32 instead of dropping
    // to 0.
    info.channels.fill(0x80); // every channel off: none of them is dropped
    ASSERT_EQ(test::loadParts(MdlFile().chunk("IN", info.body()).bytes(), m), kOk);
    EXPECT_EQ(m.channelCount, 32);
}

TEST(MdlLoader, OrderListLongerThanTheTableIsCut) {
    Info info;
    // 300 orders are written, and only the first 256 reach the module.
    info.orders.assign(300, 0);
    Module m;
    ASSERT_EQ(
        test::loadParts(MdlFile().chunk("IN", info.body()).chunk("PA", patternsV1({{63, {}}})).bytes(), m),
        kOk);
    EXPECT_EQ(m.orderCount, 256);
}

// Cells of channel 0 of a one-track pattern built from packed track bytes.
struct TrackResult {
    int rc = 0;
    std::vector<std::array<std::uint8_t, 8>> rows;
};

// The default lastRow of 7 gives eight rows. Each 8-byte cell is note, instrument, volume effect
// and operand, then two effect slots of code and operand.
TrackResult decode(const std::vector<std::uint8_t>& packed, unsigned lastRow = 7) {
    Module m;
    TrackResult result;
    result.rc = test::loadParts(MdlFile()
                                    .chunk("IN", Info().body())
                                    .chunk("PA", patternsV1({{lastRow, {1}}}))
                                    .chunk("TR", tracks({packed}))
                                    .bytes(),
                                m);
    if (result.rc != kOk) return result;
    const PatternRecord& p = m.patterns[0];
    for (int r = 0; r < p.rows; ++r) {
        std::array<std::uint8_t, 8> cell{};
        std::memcpy(cell.data(), p.cellAt(r, 0), 8);
        result.rows.push_back(cell);
    }
    return result;
}

TEST(MdlLoader, TrackEntriesOfEveryKind) {
    // 0x07 is kind 3 carrying only a note. The rows after it stay empty.
    TrackResult t = decode({0x07, 0x31});
    ASSERT_EQ(t.rc, kOk);
    EXPECT_EQ(t.rows[0][0], 0x31);
    EXPECT_EQ(t.rows[1][0], 0);

    t = decode({0x07, 0x31, 0x05}); // kind 1, n = 1: the row above twice
    ASSERT_EQ(t.rc, kOk);
    EXPECT_EQ(t.rows[1][0], 0x31);
    EXPECT_EQ(t.rows[2][0], 0x31);
    EXPECT_EQ(t.rows[3][0], 0);

    // 0x04 is kind 0 with count 1, giving two empty rows. 0x02 is kind 2 with count 0, copying row
    // 0 into row 3.
    t = decode({0x07, 0x31, 0x04, 0x02, 0x07, 40}); // two empty rows, a copy of row 0, then a note
    ASSERT_EQ(t.rc, kOk);
    EXPECT_EQ(t.rows[2][0], 0);
    EXPECT_EQ(t.rows[3][0], 0x31);
    EXPECT_EQ(t.rows[4][0], 40);
    EXPECT_EQ(t.rows[4][1], 0); // kind 3 with only the note: absent fields are 0

    t = decode({0x05, 0x07, 0x31}); // a repeat in row 0 repeats an empty row
    ASSERT_EQ(t.rc, kOk);
    EXPECT_EQ(t.rows[1][0], 0);
    EXPECT_EQ(t.rows[2][0], 0x31);
}

TEST(MdlLoader, BrokenTracksAreRefused) {
    // A lone 0x07 says a note follows, but the track ends first.
    EXPECT_EQ(decode({0x07}).rc, kErrNotFormat);                         // the note lies past the byte count
    // Each 0xFC is kind 0 with count 63, so 64 empty rows. Four of them fill rows 0 to 255 and a
    // fifth runs past the limit.
    EXPECT_EQ(decode({0xFC, 0xFC, 0xFC, 0xFC, 0xFC}).rc, kErrNotFormat); // empty rows past row 255
    EXPECT_EQ(decode({0xFC, 0xFC, 0xFC, 0xFC, 0x07, 60}).rc, kErrNotFormat);
    // With lastRow 255 the pattern has 256 rows, and four 0xFC entries fill it exactly.
    EXPECT_EQ(decode({0xFC, 0xFC, 0xFC, 0xFC}, 255).rc, kOk); // exactly 256 rows
    // 2049 zero bytes are kind 0 entries of one empty row each; the loader refuses this track.
    EXPECT_EQ(decode(std::vector<std::uint8_t>(2049, 0)).rc, kErrNotFormat);
}

TEST(MdlLoader, CellNotesAndVolumes) {
    // 0x1F is kind 3 with note, instrument and volume. The four rows carry note 130 with volume 5,
    // volumes 1 and 2, and finally a note alone.
    TrackResult t = decode({0x1F, 130, 1, 5, 0x1F, 61, 1, 1, 0x1F, 62, 3, 2, 0x07, 60});
    ASSERT_EQ(t.rc, kOk);
    // Note 130 becomes key off and its volume is dropped.
    EXPECT_EQ(t.rows[0][0], NoteKeyOff);
    EXPECT_EQ(t.rows[0][1], 1);
    EXPECT_EQ(t.rows[0][2], 0);
    EXPECT_EQ(t.rows[1][2], SetVolume);
    EXPECT_EQ(t.rows[1][3], 0);
    // Volumes 1 and 2 give volume operands 0 and 1.
    EXPECT_EQ(t.rows[2][3], 1);
    EXPECT_EQ(t.rows[3][2], 0); // no volume, no volume effect
}

// One row of the effects, first and second operand bytes, with the two effect slots the loader
// must produce. A default slot expects code 0 and operand 0.
struct EffectCase {
    std::uint8_t effects, first, second;
    CellEffect slot1, slot2;
};

TEST(MdlLoader, EffectColumnsTranslate) {
    const std::vector<EffectCase> cases = {
        {0x41, 0x10, 0x20, {0x43, 0x10}, {0x07, 0x20}},
        {0x0E, 0xF3, 0x40, {0x1F, 0x40}, {0x00, 0x03}},
        {0x1E, 0xF3, 0x40, {0x1F, 0x40}, {0x45, 0x40}},
        {0xE0, 0x40, 0xF5, {0x1F, 0x40}, {0x00, 0x05}},
        {0x21, 0x11, 0x22, {0x43, 0x11}, {0x46, 0x22}},
        {0x12, 0x11, 0x22, {0x44, 0x11}, {0x45, 0x22}},
        {0x33, 0x11, 0x22, {0x03, 0x11}, {0x1B, 0x22}},
        {0x44, 0x12, 0x34, {0x04, 0x12}, {0x07, 0x34}},
        {0x55, 0x37, 0x22, {0x20, 0x37}, {}},
        {0x66, 0x37, 0x22, {}, {}},
        {0x77, 0x80, 0x90, {0x16, 0x80}, {0x16, 0x90}},
        {0x88, 0x40, 0xC8, {0x08, 0x80}, {0x08, 0xFF}},
        {0x9A, 0x01, 0x02, {}, {}},
        {0xBB, 0x03, 0x04, {0x0B, 0x03}, {0x0B, 0x04}},
        {0xCC, 0x00, 0x80, {0x10, 0x00}, {0x10, 0x7F}},
        {0xDD, 0x16, 0x32, {0x0D, 0x16}, {0x0D, 0x32}},
        {0xFF, 0x06, 0x1F, {0x1C, 0x06}, {0x1C, 0x1F}},
        {0xEE, 0x1A, 0xA3, {0x1E, 0x1A}, {0x1E, 0xA3}},
        {0xEE, 0x63, 0x74, {0x36, 0x03}, {0x37, 0x04}},
        {0xEE, 0x95, 0xC6, {0x39, 0x05}, {0x3C, 0x06}},
        {0xEE, 0xD7, 0xE8, {0x3D, 0x07}, {0x3E, 0x08}},
        {0xEE, 0x01, 0x31, {}, {}},
        {0xEE, 0x45, 0x81, {}, {}},
    };
    // 0xE3 is kind 3 carrying the effects byte and both operands.
    for (const EffectCase& c : cases) {
        // The trace is set up after the return code is checked, so a decoding failure reports no
        // case detail.
        TrackResult t = decode({0xE3, c.effects, c.first, c.second});
        ASSERT_EQ(t.rc, kOk);
        SCOPED_TRACE(testing::Message() << "effects 0x" << std::hex << int(c.effects) << " operands 0x"
                                        << int(c.first) << " 0x" << int(c.second));
        EXPECT_EQ(t.rows[0][4], c.slot1.code);
        EXPECT_EQ(t.rows[0][5], c.slot1.operand);
        EXPECT_EQ(t.rows[0][6], c.slot2.code);
        EXPECT_EQ(t.rows[0][7], c.slot2.operand);
    }
}

TEST(MdlLoader, PatternChannelsWithoutTracksStayEmpty) {
    Info info;
    // Six channels are switched on, more than pattern 0 lists, so the extra channels must come out
    // empty.
    for (int c = 0; c < 6; ++c) info.channels[c] = 0x40;
    std::vector<std::uint16_t> many(40, 1);
    many[32] = 7; // the channels past 32 are passed over and the next pattern still reads right
    MdlFile f;
    f.chunk("IN", info.body());
    // Pattern 0 has 4 rows and names track 9, which does not exist. Pattern 1 lists 40 channels,
    // and pattern 2 has a single row.
    f.chunk("PA", patternsV1({{3, {1, 9, 1, 1}}, {1, many}, {0, {1, 1}}}));
    f.chunk("TR", tracks({{0x07, 50}}));
    Module m;
    ASSERT_EQ(test::loadParts(f.bytes(), m), kOk);
    EXPECT_EQ(m.patternCount, 3);
    const PatternRecord& p = m.patterns[0];
    EXPECT_EQ(p.rows, 4);
    EXPECT_EQ(p.channels, 6);
    // A pattern keeps three effect slots for each cell: the volume effect and the two effect
    // columns.
    EXPECT_EQ(p.effectSlots, 3);
    EXPECT_EQ(p.cellAt(0, 0)[0], 50);
    EXPECT_EQ(p.cellAt(0, 1)[0], 0); // track 9 does not exist
    EXPECT_EQ(p.cellAt(0, 3)[0], 50);
    EXPECT_EQ(p.cellAt(0, 4)[0], 0); // the pattern lists 4 channels of 6
    EXPECT_EQ(p.cellAt(0, 5)[0], 0);
    // Channel 5 of pattern 1 uses track 1 even though the entry at index 32 names track 7, so
    // reading stopped at the song's channels without losing its place.
    EXPECT_EQ(m.patterns[1].cellAt(0, 5)[0], 50);
    EXPECT_EQ(m.patterns[2].rows, 1);
    EXPECT_EQ(m.patterns[2].cellAt(0, 1)[0], 50);

    // Without a track chunk every channel is empty.
    Module n;
    ASSERT_EQ(
        test::loadParts(MdlFile().chunk("IN", info.body()).chunk("PA", patternsV1({{3, {1, 1}}})).bytes(), n),
        kOk);
    EXPECT_EQ(n.patterns[0].cellAt(0, 0)[0], 0);
}

TEST(MdlLoader, Version0PatternsHave64RowsOf32Tracks) {
    Bytes pa;
    // A version 0 pattern chunk is a pattern count followed by exactly 32 track numbers per
    // pattern, with no channel count, row count or name.
    pa.u8(1).u16le(1);
    for (int c = 1; c < 32; ++c) pa.u16le(0);
    MdlFile f(0x00);
    f.chunk("IN", Info().body()).chunk("PA", pa).chunk("TR", tracks({{0x07, 12}}));
    Module m;
    ASSERT_EQ(test::loadParts(f.bytes(), m), kOk);
    EXPECT_EQ(m.patterns[0].rows, 64);
    // The pattern is 64 rows long, and its width comes from the four channels switched on in "IN"
    // rather than from the 32 stored tracks.
    EXPECT_EQ(m.patterns[0].channels, 4);
    EXPECT_EQ(m.patterns[0].cellAt(0, 0)[0], 12);
}

// A version 1 song with the given instruments and sample records (and their data).
MdlFile instrumentSong(const std::vector<InstrumentV1>& list, const std::vector<SampleInfo>& samples) {
    MdlFile f;
    f.chunk("IN", Info().body()).chunk("II", instruments(list));
    f.chunk("IS", sampleInfo(samples)).chunk("SA", sampleData(samples));
    return f;
}

// Each frame byte is 1; the length doubles as the byte count of the stored data.
SampleInfo numbered(std::uint8_t number, std::uint32_t length = 4) {
    SampleInfo s;
    s.number = number;
    s.length = length;
    s.data.assign(length, 1);
    return s;
}

TEST(MdlLoader, DescriptorsMapNoteRangesToSamples) {
    InstrumentV1 one;
    one.descriptors.assign(2, Descriptor{});
    one.descriptors[0].sample = 2;
    one.descriptors[0].lastNote = 47;
    one.descriptors[1].sample = 1;
    one.descriptors[1].lastNote = 100;
    InstrumentV1 two;
    two.number = 3;
    two.descriptors.assign(2, Descriptor{});
    // Sample 9 has no record, so its notes fall to the next sample actually built; instrument 3's
    // map below shows every note 0 to 119 pointing at index 3.
    two.descriptors[0].sample = 9; // matches no record: its range names the next sample built
    two.descriptors[0].lastNote = 10;
    two.descriptors[1].sample = 1;
    two.descriptors[1].lastNote = 200; // past the note map
    Module m;
    ASSERT_EQ(test::loadParts(
                  instrumentSong({one, two}, {numbered(1, 4), numbered(2, 6), numbered(1, 8)}).bytes(), m),
              kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    const InstrumentRecord& a = m.instruments[0];
    EXPECT_EQ(a.sampleCount, 2);
    EXPECT_EQ(a.sampleMap[0], 0);
    EXPECT_EQ(a.sampleMap[47], 0);
    EXPECT_EQ(a.sampleMap[48], 1); // the first of the two records numbered 1
    EXPECT_EQ(a.sampleMap[100], 1);
    // Descriptor 1 ends at note 100, so notes above it map to -1.
    EXPECT_EQ(a.sampleMap[101], -1); // above the last range: no sample
    const InstrumentRecord& b = m.instruments[2];
    EXPECT_EQ(b.sampleMap[0], 3);
    EXPECT_EQ(b.sampleMap[10], 3);
    EXPECT_EQ(b.sampleMap[11], 3);
    EXPECT_EQ(b.sampleMap[119], 3);
    // Every matching record yields a sample: 2, 1, 1 for the first instrument, 1, 1 for the second.
    ASSERT_EQ(m.sampleCount, 5);
    EXPECT_EQ(m.samples[0].length, 6u);
    EXPECT_EQ(m.samples[1].length, 4u);
    EXPECT_EQ(m.samples[2].length, 8u);
    EXPECT_EQ(m.samples[3].length, 4u);
    EXPECT_EQ(m.samples[4].length, 8u);
    // Two samples built from the same record still get buffers of their own.
    EXPECT_NE(m.samples[3].data, m.samples[1].data);
}

TEST(MdlLoader, DescriptorFieldsBecomeSampleDefaults) {
    InstrumentV1 i;
    i.name = "lead";
    Descriptor& d = i.descriptors[0];
    d.volume = 128;
    // Bit 0x80 turns the envelope on and the low bits choose envelope 1. The loader reports the
    // 1-based envelope index, so 2.
    d.volumeEnvelope = 0x80 | 0x40 | 1; // envelope 1, which the VE chunk holds
    d.panning = 200;                    // past 127: full right
    d.panningEnvelope = 0x80 | 5;       // envelope 5 does not exist
    d.pitchEnvelope = 0x80;
    SampleInfo s = numbered(1, 8);
    s.name = "pluck";
    // Twice 8363, one octave up, so the expected relative note is 12 with finetune 0.
    s.rate = 16726;
    MdlFile f = instrumentSong({i}, {s});
    f.chunk("VE", envelopes({{1, {{1, 63}, {4, 16}}}}));
    // The "FE" chunk holds envelope 0, which pitchEnvelope 0x80 points to; the sample reports it
    // as envelope 1.
    f.chunk("FE", envelopes({{0, {{1, 32}}}}));
    Module m;
    ASSERT_EQ(test::loadParts(f.bytes(), m), kOk);
    EXPECT_EQ(std::string(m.instruments[0].name, 4), "lead");
    const SampleRecord& smp = m.samples[0];
    EXPECT_STREQ(smp.name, "pluck");
    EXPECT_EQ(smp.flags, SAMPLE_HAS_VOLUME);
    // A stored volume of 128 becomes 127, and panning 200 is clamped to full right, 255.
    EXPECT_EQ(smp.volume, 127);
    EXPECT_EQ(smp.panning, 255);
    EXPECT_EQ(smp.volumeEnvelope, 2);
    EXPECT_EQ(smp.panningEnvelope, 0);
    EXPECT_EQ(smp.pitchEnvelope, 1);
    EXPECT_EQ(smp.relativeNote, 12);
    EXPECT_EQ(smp.finetune, 0);
    EXPECT_EQ(smp.fadeout, 300);
    EXPECT_EQ(smp.vibratoRate, 1);
    EXPECT_EQ(smp.vibratoDepth, 2);
    EXPECT_EQ(smp.vibratoSweep, 3);
    EXPECT_EQ(smp.vibratoType, 4);
    // The flat envelope is appended after the file's two records.
    ASSERT_EQ(m.volumeEnvelopeCount, 3);
    const Envelope& flat = m.volumeEnvelopes.items[2];
    EXPECT_EQ(flat.pointCount, 2);
    EXPECT_EQ(flat.points[1].position, 128);
    EXPECT_EQ(flat.points[1].value, 256);
    EXPECT_EQ(flat.flags, ENV_ENABLED | ENV_LOOP);
}

TEST(MdlLoader, SamplesWithoutTheirOwnVolumeEnvelopeUseTheFlatOne) {
    InstrumentV1 i;
    // 0x3F has the 0x80 enable bit clear, so the sample falls back to the flat envelope. That
    // envelope is the only one, so it is index 1.
    i.descriptors[0].volumeEnvelope = 0x3F; // envelope bit off
    i.descriptors[0].volume = 0;
    i.descriptors[0].panningEnvelope = 0;
    Module m;
    ASSERT_EQ(test::loadParts(instrumentSong({i}, {numbered(1)}).bytes(), m), kOk);
    EXPECT_EQ(m.volumeEnvelopeCount, 1);
    EXPECT_EQ(m.samples[0].volumeEnvelope, 1);
    EXPECT_EQ(m.samples[0].volume, 0); // a stored 0 is silence, not full volume
    EXPECT_EQ(m.samples[0].flags, 0);
}

TEST(MdlLoader, BrokenInstrumentsAreRefused) {
    InstrumentV1 zero;
    // An instrument numbered 0 makes the whole file fail.
    zero.number = 0;
    Module m;
    EXPECT_EQ(test::loadParts(instrumentSong({zero}, {}).bytes(), m), kErrNotFormat);
    InstrumentV1 crowded;
    // 17 descriptors are one more than the loader takes.
    crowded.descriptors.assign(17, Descriptor{});
    EXPECT_EQ(test::loadParts(instrumentSong({crowded}, {}).bytes(), m), kErrNotFormat);
    // 16 descriptors each matching 16 records ask for more samples than the song can hold.
    InstrumentV1 greedy;
    greedy.descriptors.assign(16, Descriptor{});
    // 16 descriptors times 16 matching records gives 256 samples, which still loads; 17 records
    // would need 272 and are refused.
    EXPECT_EQ(test::loadParts(instrumentSong({greedy}, std::vector<SampleInfo>(16, numbered(1))).bytes(), m),
              kOk);
    EXPECT_EQ(m.sampleCount, 256);
    EXPECT_EQ(test::loadParts(instrumentSong({greedy}, std::vector<SampleInfo>(17, numbered(1))).bytes(), m),
              kErrNotFormat);
}

TEST(MdlLoader, Version0MakesOneInstrumentPerSampleRecord) {
    // The records are numbered 1, 3 and 0. A version 0 song turns each numbered record into the
    // instrument of that number.
    SampleInfo first = numbered(1, 6);
    first.volume = 1;
    SampleInfo third = numbered(3, 6);
    third.fileName = "DRUM.SMP";
    SampleInfo none = numbered(0, 6);
    const std::vector<SampleInfo> samples{first, third, none};
    InstrumentV1 ignored; // version 0 songs take their instruments from the sample records only
    ignored.number = 2;
    MdlFile f(0x00);
    f.chunk("IN", Info().body()).chunk("II", instruments({ignored}));
    // true writes the 16-bit rate of version 0 records.
    f.chunk("IS", sampleInfo(samples, true)).chunk("SA", sampleData(samples));
    Module m;
    ASSERT_EQ(test::loadParts(f.bytes(), m), kOk);
    EXPECT_EQ(m.instrumentCount, 3);
    EXPECT_EQ(m.sampleCount, 3);
    EXPECT_EQ(m.instruments[0].sampleCount, 1);
    EXPECT_EQ(m.instruments[1].sampleCount, 0);
    EXPECT_EQ(m.instruments[2].sampleMap[0], 1);
    EXPECT_EQ(m.instruments[2].sampleMap[119], 1);
    // The instrument takes its name from the record name, and the sample takes its name from the
    // record's file name.
    EXPECT_EQ(std::string(m.instruments[2].name, 6), "sample");
    EXPECT_STREQ(m.samples[1].name, "DRUM.SMP");
    // A stored volume of 1 comes out as 0, yet the sample is still flagged as having a volume.
    EXPECT_EQ(m.samples[0].volume, 0);
    EXPECT_EQ(m.samples[0].flags, SAMPLE_HAS_VOLUME);
    EXPECT_EQ(m.samples[2].length, 6u); // the record numbered 0 keeps its sample but names no instrument
    EXPECT_EQ(m.volumeEnvelopeCount, 0);
}

// Reads a sample's data as signed 8-bit frames; frames16 below reads it as signed 16-bit frames.
const std::int8_t* frames8(const Module& m, int i) {
    return static_cast<const std::int8_t*>(m.samples[i].data);
}
const std::int16_t* frames16(const Module& m, int i) {
    return static_cast<const std::int16_t*>(m.samples[i].data);
}

TEST(MdlLoader, SampleDataOfEveryPacking) {
    SampleInfo raw8 = loopedSample();
    // Bit 1 makes the loop ping-pong.
    raw8.flags = 0x02; // ping-pong
    SampleInfo raw16 = numbered(1, 8);
    // Bit 0 marks 16-bit data. The 8 stored bytes become 4 frames, and the byte-based loop of 2
    // and 4 is reported as 1 and 2 frames.
    raw16.flags = 0x01;
    raw16.data = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x00, 0x80};
    raw16.loopStart = 2;
    raw16.loopLength = 4;
    SampleInfo packed8 = numbered(1, 2);
    packed8.flags = 0x04;
    // Sign 0, short form, 3 bits 5; then sign 0, short form, 6: running sums 5 and 11.
    packed8.data = {0x56, 0x03};
    SampleInfo packed16 = numbered(1, 4);
    packed16.flags = 0x01 | 0x08;
    // Frame 0: low byte 0x34, high value 5; frame 1: low byte 0x12, high value 0.
    packed16.data = {0x34, 0x56, 0x42, 0x00};
    SampleInfo empty = numbered(1, 100);
    // Packing 3 stores no bytes, so the sample is expected to end up with length 0 and no data.
    empty.flags = 0x0C;
    empty.data.clear();
    InstrumentV1 i;
    i.descriptors[0].sample = 1;
    Module m;
    ASSERT_EQ(test::loadParts(instrumentSong({i}, {raw8, raw16, packed8, packed16, empty}).bytes(), m), kOk);
    ASSERT_EQ(m.sampleCount, 5);

    EXPECT_EQ(m.samples[0].length, 16u);
    EXPECT_EQ(m.samples[0].loopKind(), LOOP_PINGPONG);
    EXPECT_EQ(frames8(m, 0)[15], 120);

    EXPECT_TRUE(m.samples[1].is16Bit());
    EXPECT_EQ(m.samples[1].length, 4u);
    EXPECT_EQ(m.samples[1].loopStart, 1u);
    EXPECT_EQ(m.samples[1].loopLength, 2u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_FORWARD);
    EXPECT_EQ(frames16(m, 1)[0], 0x0201);
    // The bytes FF FF read little-endian as a signed 16-bit frame give -1.
    EXPECT_EQ(frames16(m, 1)[2], -1);

    ASSERT_EQ(m.samples[2].length, 2u);
    EXPECT_EQ(frames8(m, 2)[0], 5);
    EXPECT_EQ(frames8(m, 2)[1], 11);

    ASSERT_TRUE(m.samples[3].is16Bit());
    EXPECT_EQ(m.samples[3].length, 2u);
    EXPECT_EQ(frames16(m, 3)[0], 0x0534);
    EXPECT_EQ(frames16(m, 3)[1], 0x0512);

    EXPECT_EQ(m.samples[4].length, 0u);
    EXPECT_EQ(m.samples[4].data, nullptr);
}

TEST(MdlLoader, ClaimedSampleSizesNeverOutgrowTheFile) {
    SampleInfo packed = numbered(1, 10);
    // The claimed frame counts are far beyond the 10 and 20 stored bytes, so the loader must limit
    // them to the data actually present.
    packed.length = 0xFFFFFFF0u;
    packed.flags = 0x04;
    SampleInfo raw = numbered(1, 20);
    raw.length = 0x7FFFFFFFu;
    // The loop of 30 to 40 lies past the 20 frames kept, so it is dropped.
    raw.loopStart = 30; // past the frames the file holds
    raw.loopLength = 10;
    InstrumentV1 i;
    Module m;
    ASSERT_EQ(test::loadParts(instrumentSong({i}, {packed, raw}).bytes(), m), kOk);
    EXPECT_LE(m.samples[0].length, 20u);
    EXPECT_EQ(m.samples[1].length, 20u);
    EXPECT_EQ(m.samples[1].loopKind(), LOOP_NONE);
}

TEST(MdlLoader, EnvelopesFillTheRecordOfTheirNumber) {
    // Record 2 has steps 1 and 4, and then a step of 0, which ends the point list so only two
    // points survive. Sustain 0x31 and loop 0x10 enable sustain point 1 and a loop from point 0 to
    // 1.
    EnvelopeRecord steps{2, {{1, 63}, {4, 32}, {0, 9}, {5, 5}}, 0x10 | 0x20 | 1, 0x10};
    // Sustain point 3 and loop 0x21, which runs from point 1 to 2, both fall outside this record's
    // single point.
    EnvelopeRecord outOfRange{0, {{2, 16}}, 0x10 | 0x20 | 3, 0x21};
    Module m;
    ASSERT_EQ(
        test::loadParts(
            MdlFile().chunk("IN", Info().body()).chunk("PE", envelopes({steps, outOfRange})).bytes(), m),
        kOk);
    // Records 0 to 2 exist because the highest number is 2, and record 1 is created empty.
    ASSERT_EQ(m.panningEnvelopeCount, 3);
    ASSERT_EQ(m.panningEnvelopes.count, 3u);
    const Envelope& e = m.panningEnvelopes.items[2];
    EXPECT_EQ(e.pointCount, 2);
    EXPECT_EQ(e.points[0].position, 0);
    // The first point sits at position 0 and the next at 0 plus its step of 4. Values 63 and 32
    // become 256 and 130.
    EXPECT_EQ(e.points[0].value, 256);
    EXPECT_EQ(e.points[1].position, 4);
    EXPECT_EQ(e.points[1].value, 130);
    EXPECT_EQ(e.sustainPoint, 1);
    EXPECT_EQ(e.loopStart, 0);
    EXPECT_EQ(e.loopEnd, 1);
    EXPECT_EQ(e.flags, ENV_ENABLED | ENV_SUSTAIN | ENV_LOOP);
    EXPECT_EQ(m.panningEnvelopes.items[1].pointCount, 0);
    // Sustain and loop points past the envelope's points are dropped.
    const Envelope& cut = m.panningEnvelopes.items[0];
    EXPECT_EQ(cut.points[0].position, 1);
    EXPECT_EQ(cut.points[0].value, 65);
    EXPECT_EQ(cut.flags, ENV_ENABLED);
}

TEST(MdlLoader, ChunksThatLieOrRepeat) {
    const std::vector<SampleInfo> samples{loopedSample()};
    MdlFile f = minimalSong();
    // The repeated "SA" chunk holds the same bytes, and the song still ends with one sample and
    // one pool entry, not two.
    f.chunk("SA", sampleData(samples)); // a second data chunk replaces the first
    f.chunk("XX", Bytes().fill(5));     // unknown: skipped
    Info second;
    second.title = "Second";
    f.chunk("IN", second.body());
    // The declared length runs past the end of the file, so only the 3 bytes actually present are
    // taken as the message.
    f.chunk("ME", Bytes().text("cut", 3), 0xFFFFFFFFu); // longer than the file
    Module m;
    ASSERT_EQ(test::loadParts(f.bytes(), m), kOk);
    EXPECT_STREQ(m.songTitle, "Second");
    EXPECT_EQ(m.sampleCount, 1);
    EXPECT_EQ(m.samplePoolCount, 1u);
    EXPECT_STREQ(m.messageText(), "cut");
}

// Counts the real files state, checked by hand against two other players.
struct RealFile {
    const char* name;
    const char* title;
    int orders, patterns, instruments, samples, channels;
};

TEST(MdlLoader, RealFilesLoadWithTheCountsTheyState) {
    const std::vector<RealFile> files = {
        {"PERIOD.MDL", "", 1, 1, 2, 2, 2},
        {"breaking.mdl", "Breaking the walls", 21, 18, 17, 17, 8},
        {"chip zone.mdl", "Chip Zone", 8, 6, 4, 4, 6},
        {"the spring.mdl", "The Spring", 35, 41, 12, 10, 18},
    };
    const auto real = test::corpusFiles("real", "mdl");
    // The test is skipped, not failed, when the corpus directory is missing.
    if (real.empty()) GTEST_SKIP() << "corpus absent";
    for (const RealFile& f : files) {
        SCOPED_TRACE(f.name);
        Module m;
        ASSERT_EQ(test::loadBytes(test::readFileBytes(test::corpusDir() / "real" / "mdl" / f.name), m), kOk);
        EXPECT_EQ(checkModule(m), "");
        // Room for a 32-character title and its terminating zero.
        char title[33];
        m.getTitle(title);
        EXPECT_STREQ(title, f.title);
        EXPECT_EQ(m.orderCount, f.orders);
        EXPECT_EQ(m.patternCount, f.patterns);
        EXPECT_EQ(m.instrumentCount, f.instruments);
        EXPECT_EQ(m.sampleCount, f.samples);
        EXPECT_EQ(m.channelCount, f.channels);
    }
}

} // namespace
} // namespace tarnwick

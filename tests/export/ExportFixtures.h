// Small song builders and an XM file reader for the export tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/BinaryFile.h"
#include "core/Module.h"
#include "core/PatternCell.h"
#include "export/XmCellConverter.h"
#include "export/XmWriter.h"
#include "support/TestSupport.h"

namespace tarnwick::test {

// Gives pattern p the geometry and zeroed cells, and counts it in patternCount.
inline PatternRecord& addPattern(Module& m, int p, int rows, int channels, int slots) {
    PatternRecord& pattern = m.patterns[p];
    pattern.rows = static_cast<std::uint16_t>(rows);
    pattern.channels = static_cast<std::uint8_t>(channels);
    pattern.effectSlots = static_cast<std::uint8_t>(slots);
    pattern.allocateCells();
    // patternCount only grows: adding pattern 3 after pattern 5 leaves it at 6, and any skipped
    // index still counts.
    if (m.patternCount <= p) m.patternCount = static_cast<std::uint16_t>(p + 1);
    return pattern;
}

// Sets a cell: note, instrument, then (code, operand) per slot.
inline void setCell(Module& m, int p, int row, int channel, int note, int instrument,
                    std::initializer_list<std::pair<int, int>> slots = {}) {
    // A cell is a byte run: note, instrument, then one code/operand pair per effect slot from byte
    // 2. ASSERT_NE leaves only this helper, not the calling test.
    std::uint8_t* cell = m.patterns[p].cellAt(row, channel);
    ASSERT_NE(cell, nullptr);
    cell[0] = static_cast<std::uint8_t>(note);
    cell[1] = static_cast<std::uint8_t>(instrument);
    // Bytes of slots not given stay as they were; the caller must pass no more pairs than the
    // pattern has effect slots.
    int k = 0;
    for (auto [code, operand] : slots) {
        cell[2 + 2 * k] = static_cast<std::uint8_t>(code);
        cell[3 + 2 * k] = static_cast<std::uint8_t>(operand);
        ++k;
    }
}

// Adds sample s with `frames` frames whose values are frame * step (8-bit) or frame * step * 97 (16-bit).
inline SampleRecord& addSample(Module& m, int s, std::uint32_t frames, bool sixteenBit = false,
                               int step = 3) {
    SampleRecord& sample = m.samples[s];
    sample.length = frames;
    // Type is only 0 or SAMPLE_16BIT, so the sample starts without a loop; volume 255 comes with
    // SAMPLE_HAS_VOLUME.
    sample.type = sixteenBit ? SAMPLE_16BIT : 0;
    sample.volume = 255;
    sample.flags = SAMPLE_HAS_VOLUME;
    // Allocates 8 frames beyond the length, each 1 or 2 bytes wide.
    void* data = m.allocateSampleData(s, (frames + 8) * (sixteenBit ? 2u : 1u));
    EXPECT_NE(data, nullptr);
    // Values wrap to the sample width: with step 3, 8-bit frame 43 stores 129, read back as -127.
    for (std::uint32_t f = 0; f < frames; ++f) {
        if (sixteenBit)
            static_cast<std::int16_t*>(data)[f] = static_cast<std::int16_t>(f * step * 97);
        else
            static_cast<std::int8_t*>(data)[f] = static_cast<std::int8_t>(f * step);
    }
    // sampleCount grows to cover s and never shrinks.
    if (m.sampleCount <= s) m.sampleCount = static_cast<std::uint16_t>(s + 1);
    return sample;
}

// Instrument i (0-based) playing sample s on every note (or no sample when s is -1).
inline InstrumentRecord& addInstrument(Module& m, int i, int s, const char* name = "") {
    InstrumentRecord& instrument = m.instruments[i];
    // snprintf cuts an overlong name to the buffer and always terminates it.
    std::snprintf(instrument.name, sizeof instrument.name, "%s", name);
    instrument.sampleCount = s >= 0 ? 1 : 0;
    // Every key maps to s, so s = -1 fills the whole map with -1.
    for (auto& entry : instrument.sampleMap) entry = static_cast<std::int16_t>(s);
    if (m.instrumentCount <= i) m.instrumentCount = static_cast<std::uint16_t>(i + 1);
    return instrument;
}

// A song of `channels` channels, one order entry naming pattern 0.
inline void startSong(Module& m, int channels) {
    m.channelCount = static_cast<std::uint16_t>(channels);
    // orders[0] is left as the Module holds it.
    m.orderCount = 1;
    m.defaultSpeed = 6;
    m.defaultBpm = 125;
}

inline std::vector<std::uint8_t> exportXmBytes(const Module& m, const std::string& path) {
    // EXPECT rather than ASSERT: the file is read even when the export reported an error.
    EXPECT_EQ(exportXm(m, path), kOk);
    return readFileBytes(path);
}

// The parts of a written XM file the tests look at, read independently of the loader.
struct XmFile {
    struct Sample {
        std::uint32_t length = 0, loopStart = 0, loopLength = 0;
        std::uint8_t volume = 0, type = 0, panning = 0;
        std::int8_t finetune = 0, relativeNote = 0;
        std::vector<std::uint8_t> data; // as stored (delta-coded)
    };
    struct Instrument {
        std::uint32_t headerSize = 0;
        // The 96 note-to-sample bytes of an instrument header.
        std::vector<std::uint8_t> keymap;
        // Twelve (x, y) pairs as stored, whatever volumeCount says.
        std::vector<std::pair<int, int>> volumePoints;
        std::uint8_t volumeCount = 0, volumeSustain = 0, volumeLoopStart = 0, volumeLoopEnd = 0,
                     volumeFlags = 0;
        std::vector<Sample> samples;
    };
    std::uint16_t orderCount = 0, channels = 0, patternCount = 0, instrumentCount = 0;
    std::vector<std::uint16_t> rows, packedSizes;
    std::vector<std::vector<XmCell>> patterns; // rows x channels cells each
    std::vector<Instrument> instruments;

    // Cells are stored row by row, so (row, channel) sits at row * channels + channel; at() throws
    // on a bad index.
    const XmCell& cell(int p, int row, int channel) const {
        return patterns.at(p).at(static_cast<std::size_t>(row) * channels + channel);
    }

    static XmFile parse(const std::vector<std::uint8_t>& b) {
        XmFile x;
        std::size_t at = 64;
        // Song header offsets: order count at 64, channels at 68, patterns at 70, instruments at
        // 72.
        x.orderCount = getU16LE(&b.at(64));
        x.channels = getU16LE(&b.at(68));
        x.patternCount = getU16LE(&b.at(70));
        x.instrumentCount = getU16LE(&b.at(72));
        // The 32-bit header size at 60 counts from 60 itself, so the first pattern begins at 60 +
        // size.
        at = 60 + getU32LE(&b.at(60));
        for (int p = 0; p < x.patternCount; ++p) {
            // Each pattern header is taken as 9 bytes, with rows at +5 and the packed byte count
            // at +7.
            std::uint16_t rows = getU16LE(&b.at(at + 5));
            std::uint16_t packed = getU16LE(&b.at(at + 7));
            at += 9;
            std::size_t end = at + packed;
            std::vector<XmCell> cells;
            while (at < end) {
                XmCell c;
                // A byte with the top bit set is a mask of which of the five fields follow; any
                // other byte is the note itself, so the read steps back and takes all five.
                // Example: 0x83 brings note and instrument, 0x30 starts a full five-byte cell with
                // note 0x30.
                std::uint8_t first = b.at(at++);
                std::uint8_t mask = (first & 0x80) ? first : 0x1F;
                if (!(first & 0x80)) --at;
                if (mask & 1) c.note = b.at(at++);
                if (mask & 2) c.instrument = b.at(at++);
                if (mask & 4) c.volume = b.at(at++);
                if (mask & 8) c.effect = b.at(at++);
                if (mask & 16) c.operand = b.at(at++);
                cells.push_back(c);
            }
            // A packed size of 0 stands for a pattern of empty cells.
            if (packed == 0)
                cells.assign(static_cast<std::size_t>(rows) * x.channels, XmCell{}); // empty pattern
            // Flags packed data that decodes to a different number of cells than rows times
            // channels.
            EXPECT_EQ(cells.size(), static_cast<std::size_t>(rows) * x.channels) << "pattern " << p;
            x.rows.push_back(rows);
            x.packedSizes.push_back(packed);
            x.patterns.push_back(std::move(cells));
        }
        for (int i = 0; i < x.instrumentCount; ++i) {
            Instrument ins;
            std::size_t start = at;
            ins.headerSize = getU32LE(&b.at(at));
            // The instrument's sample count sits at +27.
            int n = getU16LE(&b.at(at + 27));
            // A 29-byte header has no samples and nothing after it.
            if (ins.headerSize == 29) {
                at += 29;
                x.instruments.push_back(ins);
                continue;
            }
            // Keymap bytes 33..128, then 12 envelope points of two 16-bit values each from 129.
            ins.keymap.assign(b.begin() + static_cast<long>(at + 33),
                              b.begin() + static_cast<long>(at + 129));
            for (int j = 0; j < 12; ++j)
                ins.volumePoints.emplace_back(getU16LE(&b.at(at + 129 + 4 * j)),
                                              getU16LE(&b.at(at + 131 + 4 * j)));
            ins.volumeCount = b.at(at + 225);
            ins.volumeSustain = b.at(at + 227);
            ins.volumeLoopStart = b.at(at + 228);
            ins.volumeLoopEnd = b.at(at + 229);
            ins.volumeFlags = b.at(at + 233);
            // The rest of the header is skipped by its declared size, however long.
            at = start + ins.headerSize;
            // Sample headers follow one another, 40 bytes each.
            for (int s = 0; s < n; ++s, at += 40) {
                Sample sm;
                sm.length = getU32LE(&b.at(at));
                sm.loopStart = getU32LE(&b.at(at + 4));
                sm.loopLength = getU32LE(&b.at(at + 8));
                sm.volume = b.at(at + 12);
                sm.finetune = static_cast<std::int8_t>(b.at(at + 13));
                sm.type = b.at(at + 14);
                sm.panning = b.at(at + 15);
                sm.relativeNote = static_cast<std::int8_t>(b.at(at + 16));
                ins.samples.push_back(sm);
            }
            // All sample data follows the last sample header, in header order; length here is a
            // byte count.
            for (Sample& sm : ins.samples) {
                sm.data.assign(b.begin() + static_cast<long>(at),
                               b.begin() + static_cast<long>(at + sm.length));
                at += sm.length;
            }
            x.instruments.push_back(std::move(ins));
        }
        // The file must end exactly after the last sample's data.
        EXPECT_EQ(at, b.size()) << "bytes after the last instrument";
        return x;
    }
};

} // namespace tarnwick::test

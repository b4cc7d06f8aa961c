// Loader for Screamtracker 3 (S3M) modules.
//
// File layout (little-endian; a parapointer counts 16-byte units from the start of the file):
//   0    28 bytes  song title
//   28   u8        end-of-text marker
//   29   u8        file type, 16 for a module
//   30   2 bytes   reserved
//   32   u16       order count (bytes in the order list)
//   34   u16       instrument count
//   36   u16       pattern count
//   38   u16       flags; 0x40 = fast volume slides
//   40   u16       tracker version; 0x1300 also means fast volume slides
//   42   u16       sample format (samples are always read as unsigned)
//   44   4 bytes   "SCRM"
//   48   u8        global volume 0..64
//   49   u8        initial speed
//   50   u8        initial tempo
//   51   u8        master volume
//   52   u8        click removal
//   53   u8        default-panning marker
//   54   8 bytes   reserved
//   62   u16       special pointer
//   64   32 bytes  channel settings; the first 255 ends the channels in use
//   96   order list (order count bytes; 255 ends a song, 254 is skipped), then instrument parapointers
//        (u16 each), then pattern parapointers (u16 each). Game soundtracks put further songs after the
//        first 255; each one becomes a subsong of its own.
//
// Instrument header: 80 bytes at its parapointer (see S3mInstrumentHeader below).
//
// Pattern (at its parapointer): u16 packed length L counting itself, then L - 2 bytes of rows. Each entry
// starts with a byte b: 0 ends the row; otherwise the channel is b & 31, followed by note and instrument
// bytes when b & 0x20, a volume byte when b & 0x40, and effect and operand bytes when b & 0x80.
//
// Sample data: at each instrument's data offset, unsigned 8-bit bytes or unsigned 16-bit words; 8-bit
// samples whose packing byte is 4 are stored as 4-bit deltas instead (a 16-byte table of signed steps,
// then two steps per byte, low nibble first).
#include "loaders/S3mLoader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ByteReader.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kS3mRows = 64;
constexpr int kS3mGridChannels = 32;
constexpr std::size_t kInstrumentHeaderSize = 80;
constexpr std::uint8_t kS3mNoNote = 255;
constexpr std::uint8_t kS3mSongEnd = 255; // in the order list
constexpr std::uint8_t kS3mNoteCut = 254;
constexpr std::uint8_t kS3mNoVolume = 255;
constexpr std::uint8_t kS3mNoEffect = 255;

struct S3mHeader {
    char title[28];                   //  0  song title
    std::uint8_t titleEnd;            // 28  end-of-text marker
    std::uint8_t fileType;            // 29  16 for a module
    std::uint16_t orderBytes;         // 32  bytes in the order list
    std::uint16_t instrumentCount;    // 34
    std::uint16_t patternCount;       // 36
    std::uint16_t flags;              // 38  0x40 = fast volume slides
    std::uint16_t trackerVersion;     // 40  0x1300 also means fast volume slides
    char signature[4];                // 44  "SCRM"
    std::uint8_t globalVolume;        // 48  0..64
    std::uint8_t speed;               // 49
    std::uint8_t tempo;               // 50
    std::uint8_t channelSettings[32]; // 64  the first 255 ends the channels in use

    // False without the "SCRM" signature.
    bool read(ByteReader& in) {
        in.text(title, sizeof title);
        titleEnd = in.u8();
        fileType = in.u8();
        in.skip(2); // 30  reserved
        orderBytes = in.u16le();
        instrumentCount = in.u16le();
        patternCount = in.u16le();
        flags = in.u16le();
        trackerVersion = in.u16le();
        in.skip(2); // 42  sample format (samples are always read as unsigned)
        in.text(signature, sizeof signature);
        globalVolume = in.u8();
        speed = in.u8();
        tempo = in.u8();
        in.skip(13); // 51  master volume, click removal, panning marker, reserved, special
        in.bytes(channelSettings, sizeof channelSettings);
        return std::memcmp(signature, "SCRM", 4) == 0;
    }
};

struct S3mInstrumentHeader {
    std::uint8_t type;         //  0  1 sampled, 0 empty, anything else is skipped
    char dosName[12];          //  1  DOS file name
    std::uint32_t dataOffset;  // 13  u8 high byte, u16 low word: (high x 65536 + low) x 16
    std::uint32_t length;      // 16  frames (twice the frames for 16-bit data)
    std::uint32_t loopBegin;   // 20
    std::uint32_t loopEnd;     // 24
    std::uint8_t volume;       // 28  0..64
    std::uint8_t packing;      // 30  4 = 4-bit deltas; other values are read as plain data
    std::uint8_t flags;        // 31  0x01 loop, 0x02 stereo (ignored), 0x04 16-bit
    std::uint32_t middleCRate; // 32  Hz
    char name[28];             // 48  sample name

    void read(ByteReader in) {
        type = in.u8();
        in.text(dosName, sizeof dosName);
        const std::uint32_t high = in.u8();
        dataOffset = (high * 65536u + in.u16le()) * 16u;
        length = in.u32le();
        loopBegin = in.u32le();
        loopEnd = in.u32le();
        volume = in.u8();
        in.skip(1); // 29  reserved
        packing = in.u8();
        flags = in.u8();
        middleCRate = in.u32le();
        in.skip(12); // 36  internal
        in.text(name, sizeof name);
    }
};

constexpr std::uint8_t kDeltaPacked = 4;

// Where a taken sample's data lies and how it is stored.
struct SampleSource {
    std::uint32_t offset = 0;
    std::uint8_t packing = 0;
};

struct GridEntry {
    std::uint8_t note = kS3mNoNote;
    std::uint8_t instrument = 0;
    std::uint8_t volume = kS3mNoVolume;
    std::uint8_t effect = kS3mNoEffect;
    std::uint8_t operand = 0;
};

using Grid = std::vector<GridEntry>; // kS3mRows x kS3mGridChannels

// Decodes packed rows into the grid and returns the highest channel named. Entries past the last row are
// consumed but not stored, and an entry cut short by the end of the data ends decoding.
int decodePackedRows(ByteReader packed, Grid& grid) {
    int highest = 1;
    int row = 0;
    while (!packed.atEnd()) {
        const std::uint8_t b = packed.u8();
        if (b == 0) {
            ++row;
            continue;
        }
        const std::size_t need = ((b & 0x20) ? 2u : 0u) + ((b & 0x40) ? 1u : 0u) + ((b & 0x80) ? 2u : 0u);
        if (!packed.canRead(need)) break;
        const int channel = b & 31;
        GridEntry unused;
        GridEntry& entry =
            row < kS3mRows ? grid[static_cast<std::size_t>(row) * kS3mGridChannels + channel] : unused;
        if (b & 0x20) {
            entry.note = packed.u8();
            entry.instrument = packed.u8();
        }
        if (b & 0x40) entry.volume = packed.u8();
        if (b & 0x80) {
            entry.effect = packed.u8();
            entry.operand = packed.u8();
        }
        highest = std::max(highest, channel);
    }
    return highest;
}

std::uint8_t convertNote(std::uint8_t note) {
    if (note == kS3mNoNote) return NoteNone;
    if (note == kS3mNoteCut) return NoteCutValue;
    unsigned value = (note >> 4) * 12u + (note & 0x0Fu) + 1u;
    return value <= NoteMax ? static_cast<std::uint8_t>(value) : NoteNone;
}

SampleRecord sampleFrom(const S3mInstrumentHeader& h) {
    SampleRecord sample;
    std::memcpy(sample.name, h.dosName, sizeof h.dosName);
    sample.flags = SAMPLE_HAS_VOLUME;
    sample.panning = 128;
    sample.length = h.length;
    sample.loopStart = h.loopBegin;
    sample.loopLength = h.loopEnd > h.loopBegin ? h.loopEnd - h.loopBegin : 0;
    sample.volume = scaleVolume64(h.volume);
    if (h.flags & 0x01) sample.type = LOOP_FORWARD;
    if (h.flags & 0x04) {
        sample.type |= SAMPLE_16BIT;
        sample.length /= 2;
        sample.loopStart /= 2;
        sample.loopLength /= 2;
    }
    const NoteAndFinetune tuning = frequencyToNote(h.middleCRate);
    sample.finetune = tuning.finetune;
    sample.relativeNote = tuning.relativeNote;
    // Loop ends past the sample's end are common; the loop is kept only where it lies inside the sample.
    sanitizeLoop(sample);
    return sample;
}

// Reads the instrument headers; samples with data become sample records in instrument order. Returns where
// each taken sample's data lies.
std::vector<SampleSource> readInstruments(const ByteReader& file, const std::vector<std::uint16_t>& pointers,
                                          Module& module) {
    std::vector<SampleSource> sources;
    // Until a sample is found, a note on the instrument must not sound another instrument's sample.
    for (std::size_t i = 0; i < pointers.size(); ++i)
        std::fill(std::begin(module.instruments[i].sampleMap), std::end(module.instruments[i].sampleMap), -1);
    for (std::size_t i = 0; i < pointers.size(); ++i) {
        if (pointers[i] == 0) continue;
        S3mInstrumentHeader h;
        h.read(file.at(pointers[i] * 16u, kInstrumentHeaderSize));
        if (h.type != 0 && h.type != 1) continue;
        std::memcpy(module.instruments[i].name, h.name, sizeof h.name);
        if (h.type == 0) continue;
        const SampleRecord sample = sampleFrom(h);
        if (h.dataOffset == 0 || sample.length == 0) continue;
        const int s = static_cast<int>(sources.size());
        module.samples[s] = sample;
        mapWholeInstrument(module.instruments[i], s);
        sources.push_back({h.dataOffset, h.packing});
    }
    return sources;
}

void writeCells(const Grid& grid, PatternRecord& pattern) {
    for (int row = 0; row < kS3mRows; ++row) {
        for (int c = 0; c < pattern.channels; ++c) {
            const GridEntry& in = grid[static_cast<std::size_t>(row) * kS3mGridChannels + c];
            CellRef cell = pattern.cell(row, c);
            cell.note(convertNote(in.note));
            cell.instrument(in.instrument);
            if (in.volume <= 64) cell.effect(0, {SetVolume, scaleVolume64(in.volume)});
            cell.effect(1, translateS3mEffect(in.effect, in.operand));
        }
    }
}

} // namespace

const char* S3mLoader::identify(const std::uint8_t* header) const {
    return probeAccepts<S3mHeader>(header) ? "S3M" : nullptr;
}

int S3mLoader::read(ByteReader& in, Module& module) const {
    S3mHeader h;
    if (!h.read(in)) return kErrNotFormat;
    std::memcpy(module.songTitle, h.title, sizeof h.title);
    module.titleEnd = h.titleEnd;
    if (h.fileType != 16) return kErrNotFormat;
    std::memcpy(module.signature, h.signature, sizeof h.signature);
    // The instrument and pattern tables hold 256 records each.
    if (h.instrumentCount > kTableSize || h.patternCount > kTableSize) return kErrNotFormat;
    module.instrumentCount = h.instrumentCount;
    module.patternCount = h.patternCount;
    module.songFlags =
        (h.trackerVersion == 0x1300 || (h.flags & 0x40)) ? FastVolumeSlides : S3mInstrumentRules;
    module.songFlags |= IgnoreNoteCutZero;
    module.flags = 0;
    module.mainVolume = scaleVolume64(h.globalVolume);
    module.defaultSpeed = h.speed;
    module.defaultBpm = h.tempo;
    int channels = 0;
    while (channels < kS3mGridChannels && h.channelSettings[channels] != 255) ++channels;
    module.channelCount = static_cast<std::uint16_t>(channels);

    readOrderList(in, module, h.orderBytes, h.orderBytes);
    for (int i = 0; i < module.safeOrderCount(); ++i)
        if (module.orders[i] == kS3mSongEnd)
            module.sectionStarts.push_back(static_cast<std::uint16_t>(i + 1));
    std::vector<std::uint16_t> instrumentPointers(h.instrumentCount);
    std::vector<std::uint16_t> patternPointers(h.patternCount);
    for (std::uint16_t& pointer : instrumentPointers) pointer = in.u16le();
    for (std::uint16_t& pointer : patternPointers) pointer = in.u16le();

    const std::vector<SampleSource> sources = readInstruments(in, instrumentPointers, module);

    Grid grid(static_cast<std::size_t>(kS3mRows) * kS3mGridChannels);
    for (int p = 0; p < h.patternCount; ++p) {
        std::fill(grid.begin(), grid.end(), GridEntry{});
        int highest = 0; // a pattern without data has one channel
        if (patternPointers[p] != 0) {
            ByteReader block = in.from(patternPointers[p] * 16u);
            const std::uint16_t packedLength = block.u16le();
            // A length below 2 cannot even cover itself: the pattern is empty.
            highest = decodePackedRows(block.sub(packedLength >= 2 ? packedLength - 2u : 0u), grid);
        }
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = kS3mRows;
        pattern.effectSlots = 2;
        pattern.channels = static_cast<std::uint8_t>(std::min(highest + 1, channels));
        if (pattern.allocateCells()) writeCells(grid, pattern); // no cells when no channel is in use
    }

    for (std::size_t s = 0; s < sources.size(); ++s) {
        ByteReader data = in.from(sources[s].offset);
        const int index = static_cast<int>(s);
        const bool sixteenBit = module.samples[s].is16Bit();
        const int rc =
            sources[s].packing == kDeltaPacked && !sixteenBit
                ? readAdpcm4Sample(data, module, index)
                : readSample(data, module, index, sixteenBit ? (Decode16Bit | DecodeSign) : DecodeSign);
        if (rc != kOk) return rc;
    }

    module.sampleCount = static_cast<std::uint16_t>(sources.size());
    std::strncpy(module.trackerName, "Screamtracker 3", sizeof module.trackerName);
    module.setDefaultPanning();
    module.fixLoops(false);
    return kOk;
}

} // namespace tarnwick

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
//   96   order list (order count bytes, 255 ends it), then instrument parapointers (u16 each), then
//        pattern parapointers (u16 each)
//
// Instrument header (80 bytes at its parapointer):
//   0    u8        type: 1 sampled, 0 empty, anything else is skipped
//   1    12 bytes  DOS file name
//   13   u8        data position, high byte
//   14   u16       data position, low word; data offset = (high x 65536 + low) x 16
//   16   u32       length in frames (bytes for 8-bit data, twice the frames in the field for 16-bit data)
//   20   u32       loop begin
//   24   u32       loop end
//   28   u8        volume 0..64
//   29   u8        reserved
//   30   u8        packing
//   31   u8        flags: 0x01 loop, 0x02 stereo (ignored), 0x04 16-bit
//   32   u32       middle-C rate in Hz
//   36   12 bytes  internal
//   48   28 bytes  sample name
//   76   4 bytes   tag
//
// Pattern (at its parapointer): u16 packed length L counting itself, then L - 2 bytes of rows. Each entry
// starts with a byte b: 0 ends the row; otherwise the channel is b & 31, followed by note and instrument
// bytes when b & 0x20, a volume byte when b & 0x40, and effect and operand bytes when b & 0x80.
//
// Sample data: at each instrument's data offset, unsigned 8-bit bytes or unsigned 16-bit words.
#include "loaders/S3mLoader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/BinaryFile.h"
#include "core/EffectTranslation.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {

constexpr int kS3mRows = 64;
constexpr int kS3mGridChannels = 32;
constexpr int kInstrumentHeaderRest = 79; // the header after its type byte
constexpr std::uint8_t kS3mNoNote = 255;
constexpr std::uint8_t kS3mNoteCut = 254;
constexpr std::uint8_t kS3mNoVolume = 255;
constexpr std::uint8_t kS3mNoEffect = 255;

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
int decodePackedRows(const std::vector<std::uint8_t>& packed, Grid& grid) {
    int highest = 1;
    int row = 0;
    std::size_t pos = 0;
    const std::size_t size = packed.size();
    while (pos < size) {
        std::uint8_t b = packed[pos++];
        if (b == 0) {
            ++row;
            continue;
        }
        std::size_t need = ((b & 0x20) ? 2u : 0u) + ((b & 0x40) ? 1u : 0u) + ((b & 0x80) ? 2u : 0u);
        if (need > size - pos) break;
        int channel = b & 31;
        GridEntry unused;
        GridEntry& entry =
            row < kS3mRows ? grid[static_cast<std::size_t>(row) * kS3mGridChannels + channel] : unused;
        if (b & 0x20) {
            entry.note = packed[pos++];
            entry.instrument = packed[pos++];
        }
        if (b & 0x40) entry.volume = packed[pos++];
        if (b & 0x80) {
            entry.effect = packed[pos++];
            entry.operand = packed[pos++];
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

} // namespace

const char* S3mLoader::identify(const std::uint8_t* header) const {
    return std::memcmp(header + 44, "SCRM", 4) == 0 ? "S3M" : nullptr;
}

int S3mLoader::read(ByteReader& in, Module& module) const {
    BinaryFile file = BinaryFile::fromMemory({in.data().begin(), in.data().end()});
    if (!file.isOpen()) return kErrNotFormat;

    std::uint8_t header[96];
    file.read(header, 1, sizeof header);
    std::memcpy(module.songTitle, header, 28);
    module.titleEnd = header[28];
    if (header[29] != 16) return kErrNotFormat;
    const std::uint16_t orderBytes = getU16LE(header + 32);
    const std::uint16_t instrumentCount = getU16LE(header + 34);
    const std::uint16_t patternCount = getU16LE(header + 36);
    const std::uint16_t headerFlags = getU16LE(header + 38);
    const std::uint16_t trackerVersion = getU16LE(header + 40);
    std::memcpy(module.signature, header + 44, 4);
    const std::uint8_t globalVolume = header[48];
    const std::uint8_t* channelSettings = header + 64;
    // The instrument and pattern tables hold 256 records each.
    if (instrumentCount > kTableSize || patternCount > kTableSize) return kErrNotFormat;
    module.instrumentCount = instrumentCount;
    module.patternCount = patternCount;

    module.songFlags =
        (trackerVersion == 0x1300 || (headerFlags & 0x40)) ? FastVolumeSlides : S3mInstrumentRules;
    module.songFlags |= IgnoreNoteCutZero;
    module.flags = 0;
    module.mainVolume = scaleVolume64(globalVolume);
    module.defaultSpeed = header[49];
    module.defaultBpm = header[50];
    int channels = 0;
    while (channels < kS3mGridChannels && channelSettings[channels] != 255) ++channels;
    module.channelCount = static_cast<std::uint16_t>(channels);

    std::vector<std::uint8_t> orderList(orderBytes);
    file.read(orderList.data(), 1, orderList.size());
    int orders = 0;
    while (orders < static_cast<int>(orderList.size()) && orders < kTableSize && orderList[orders] != 255) {
        module.orders[orders] = orderList[orders];
        ++orders;
    }
    module.orderCount = static_cast<std::uint16_t>(orders);

    std::vector<std::uint16_t> instrumentPointers(instrumentCount);
    std::vector<std::uint16_t> patternPointers(patternCount);
    file.readU16Array(instrumentPointers.data(), instrumentPointers.size());
    file.readU16Array(patternPointers.data(), patternPointers.size());

    std::vector<std::uint32_t> dataOffsets(instrumentCount, 0);
    std::vector<int> takenInstruments; // instrument of each taken sample, in sample order
    for (int i = 0; i < instrumentCount; ++i) {
        if (instrumentPointers[i] == 0) continue;
        file.seek(instrumentPointers[i] * 16u);
        std::uint8_t type = file.readU8();
        if (type != 0 && type != 1) continue;
        std::uint8_t fields[kInstrumentHeaderRest];
        file.read(fields, 1, sizeof fields);
        // Offsets below are those of the header minus its type byte.
        std::memcpy(module.instruments[i].name, fields + 47, 28);
        if (type == 0) continue;

        SampleRecord sample;
        std::memcpy(sample.name, fields, 12);
        dataOffsets[i] = (fields[12] * 65536u + getU16LE(fields + 13)) * 16u;
        const std::uint32_t loopBegin = getU32LE(fields + 19);
        const std::uint32_t loopEnd = getU32LE(fields + 23);
        const std::uint8_t sampleFlags = fields[30];
        sample.flags = SAMPLE_HAS_VOLUME;
        sample.panning = 128;
        sample.length = getU32LE(fields + 15);
        sample.loopStart = loopBegin;
        sample.loopLength = loopEnd > loopBegin ? loopEnd - loopBegin : 0;
        sample.volume = scaleVolume64(fields[27]);
        if (sampleFlags & 0x01) sample.type = LOOP_FORWARD;
        if (sampleFlags & 0x04) {
            sample.type |= SAMPLE_16BIT;
            sample.length /= 2;
            sample.loopStart /= 2;
            sample.loopLength /= 2;
        }
        NoteAndFinetune tuning = frequencyToNote(getU32LE(fields + 31));
        sample.finetune = tuning.finetune;
        sample.relativeNote = tuning.relativeNote;
        // Loop ends past the sample's end are common; the loop is kept only where it lies inside the sample.
        sanitizeLoop(sample);
        if (dataOffsets[i] == 0 || sample.length == 0) continue;

        const int s = static_cast<int>(takenInstruments.size());
        module.samples[s] = sample;
        module.instruments[i].sampleCount = 1;
        for (std::int16_t& entry : module.instruments[i].sampleMap) entry = static_cast<std::int16_t>(s);
        takenInstruments.push_back(i);
    }

    Grid grid(static_cast<std::size_t>(kS3mRows) * kS3mGridChannels);
    std::vector<std::uint8_t> packed;
    for (int p = 0; p < patternCount; ++p) {
        std::fill(grid.begin(), grid.end(), GridEntry{});
        int highest = 0; // a pattern without data has one channel
        if (patternPointers[p] != 0) {
            file.seek(patternPointers[p] * 16u);
            std::uint16_t packedLength = file.readU16();
            // A length below 2 cannot even cover itself: the pattern is empty.
            packed.assign(packedLength >= 2 ? packedLength - 2u : 0u, 0);
            file.read(packed.data(), 1, packed.size());
            highest = decodePackedRows(packed, grid);
        }
        PatternRecord& pattern = module.patterns[p];
        pattern.rows = kS3mRows;
        pattern.effectSlots = 2;
        pattern.channels = static_cast<std::uint8_t>(std::min(highest + 1, channels));
        if (!pattern.allocateCells()) continue; // no channels in use
        for (int row = 0; row < kS3mRows; ++row) {
            for (int c = 0; c < pattern.channels; ++c) {
                const GridEntry& in = grid[static_cast<std::size_t>(row) * kS3mGridChannels + c];
                std::uint8_t* out = pattern.cellAt(row, c);
                out[kCellNote] = convertNote(in.note);
                out[kCellInstrument] = in.instrument;
                if (in.volume <= 64) {
                    out[kCellEffects] = SetVolume;
                    out[kCellEffects + 1] = scaleVolume64(in.volume);
                }
                CellEffect effect = translateS3mEffect(in.effect, in.operand);
                out[kCellEffects + 2] = effect.code;
                out[kCellEffects + 3] = effect.operand;
            }
        }
    }

    for (int s = 0; s < static_cast<int>(takenInstruments.size()); ++s) {
        SampleRecord& sample = module.samples[s];
        const bool sixteenBit = sample.is16Bit();
        const std::uint32_t frameBytes = sixteenBit ? 2 : 1;
        file.seek(dataOffsets[takenInstruments[s]]);
        // A length that claims more than the file holds is cut to the frames actually present.
        if (sample.length > file.remaining() / frameBytes) {
            sample.length = file.remaining() / frameBytes;
            sanitizeLoop(sample);
        }
        if (sample.length == 0) continue;
        void* block = module.allocateSampleData(s, sampleBlockBytes(sample.length, sixteenBit));
        if (!block) return kErrMemory;
        const unsigned decode = sixteenBit ? (Decode16Bit | DecodeSign) : DecodeSign;
        if (!readSampleData(file, block, sample.length * frameBytes, sample.length, decode))
            return kErrMemory;
    }

    module.sampleCount = static_cast<std::uint16_t>(takenInstruments.size());
    std::strncpy(module.trackerName, "Screamtracker 3", sizeof module.trackerName);
    module.setDefaultPanning();
    module.fixLoops(false);
    file.close();
    return kOk;
}

} // namespace tarnwick

// The in-memory song: header, order list, instruments, samples, patterns, envelopes, message and subsongs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/PatternCell.h"
#include "core/ResultCodes.h"

namespace tarnwick {

class FormatRegistry;
struct FormatMatch;

constexpr int kTableSize = 256;

// Module::flags
constexpr std::uint16_t LinearFrequencies = 0x0001;

// Module::songFlags
constexpr std::uint16_t FastVolumeSlides = 0x0001;
constexpr std::uint16_t IgnoreNoteCutZero = 0x0002;
constexpr std::uint16_t AbsoluteArpeggio = 0x0004;
constexpr std::uint16_t EnvelopeSpeeds = 0x0008;
constexpr std::uint16_t ModInstrumentRules = 0x0010;
constexpr std::uint16_t S3mInstrumentRules = 0x0020;

// Envelope::flags
constexpr std::uint8_t ENV_ENABLED = 0x01;
constexpr std::uint8_t ENV_SUSTAIN = 0x02;
constexpr std::uint8_t ENV_LOOP = 0x04;
constexpr std::uint8_t ENV_LOOP_WHILE_HELD = 0x08;

// SampleRecord::flags
constexpr std::uint8_t SAMPLE_HAS_VOLUME = 0x01;
constexpr std::uint8_t SAMPLE_HAS_PANNING = 0x02;
constexpr std::uint8_t SAMPLE_GLOBAL_VOLUME = 0x04;

// SampleRecord::type
constexpr std::uint8_t LOOP_NONE = 0;
constexpr std::uint8_t LOOP_FORWARD = 1;
constexpr std::uint8_t LOOP_PINGPONG = 2;
constexpr std::uint8_t LOOP_KIND_MASK = 0x03;
constexpr std::uint8_t SAMPLE_16BIT = 0x10;
constexpr std::uint8_t SAMPLE_BACKWARD = 0x80;

struct EnvelopePoint {
    std::uint16_t position = 0;
    std::uint16_t value = 0;
};

struct Envelope {
    std::array<EnvelopePoint, 256> points{};
    std::uint8_t pointCount = 0;
    std::uint8_t sustainPoint = 0;
    std::uint8_t loopStart = 0;
    std::uint8_t loopEnd = 0;
    std::uint8_t flags = 0;
    std::uint8_t speed = 0;
};

// Records are added only through appendEnvelope, which grows capacity in steps of 8.
struct EnvelopeTable {
    std::vector<Envelope> items; // items.size() == count
    std::uint32_t capacity = 0;
    std::uint32_t count = 0;

    // The envelope a 1-based sample reference names, or null for 0 or a reference past the table.
    [[nodiscard]] const Envelope* byReference(std::uint16_t ref) const {
        return (ref == 0 || ref > count) ? nullptr : &items[ref - 1];
    }
};

struct InstrumentRecord {
    std::uint32_t headerSize = 0;
    char name[32] = {};
    std::uint8_t type = 0;
    std::uint16_t sampleCount = 0;
    std::uint32_t sampleHeaderSize = 0;
    std::int16_t sampleMap[120] = {};
    std::uint16_t reserved = 0;
    std::uint8_t loaderScratch[20] = {};
};

struct SampleRecord {
    std::uint32_t length = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t loopLength = 0;
    std::uint8_t flags = 0;
    std::uint8_t volume = 0;
    std::int8_t finetune = 0;
    std::uint8_t type = 0;
    std::uint8_t panning = 0;
    std::int8_t relativeNote = 0;
    std::uint16_t volumeEnvelope = 0;
    std::uint16_t panningEnvelope = 0;
    std::uint16_t pitchEnvelope = 0;
    std::uint16_t vibratoEnvelope = 0;
    std::uint8_t vibratoType = 0;
    std::uint8_t vibratoSweep = 0;
    std::uint8_t vibratoDepth = 0;
    std::uint8_t vibratoRate = 0;
    std::uint16_t fadeout = 0;
    std::uint8_t reserved = 0;
    char name[33] = {};
    // Decoded frames inside a pool block (not owned); null when the sample has no data.
    void* data = nullptr;
    // Size in bytes of the block behind `data`, so consumers can check length and guard frames against it.
    std::size_t dataBytes = 0;

    [[nodiscard]] bool is16Bit() const { return (type & SAMPLE_16BIT) != 0; }
    [[nodiscard]] std::uint8_t loopKind() const { return type & LOOP_KIND_MASK; }
};

struct PatternRecord {
    std::uint32_t headerLength = 0;
    std::uint8_t packing = 0;
    std::uint16_t rows = 0;
    std::uint8_t effectSlots = 0;
    std::uint8_t channels = 0;
    std::uint16_t packedSize = 0;
    // rows x channels cells of (2 + 2 x effectSlots) bytes; empty when the pattern has no data.
    std::vector<std::uint8_t> cells;

    [[nodiscard]] std::size_t cellSize() const { return 2u + 2u * effectSlots; }
    [[nodiscard]] bool hasCells() const { return !cells.empty(); }
    // Allocates zeroed cells for the current geometry; false when the geometry is empty.
    bool allocateCells();
    // Pointer to the cell at (row, channel), or null when it lies outside the pattern's data.
    [[nodiscard]] std::uint8_t* cellAt(int row, int channel);
    [[nodiscard]] const std::uint8_t* cellAt(int row, int channel) const;
    // Write access for loaders; empty (every write ignored) outside the pattern's cells.
    [[nodiscard]] CellRef cell(int row, int channel) { return {cellAt(row, channel), effectSlots}; }
};

struct SubsongEntry {
    std::uint8_t startOrder = 0;
    std::uint8_t endOrder = 0;
};

// Fields from signature through channelPanning; reset clears it in one step.
struct ModuleHeader {
    char signature[17] = {};
    char songTitle[32] = {};
    std::uint8_t titleEnd = 0;
    char trackerName[32] = {};
    std::uint16_t formatVersion = 0;
    std::uint32_t headerSize = 0;
    std::uint16_t orderCount = 0;
    std::uint16_t restartPosition = 0;
    std::uint16_t channelCount = 0;
    std::uint16_t patternCount = 0;
    std::uint16_t instrumentCount = 0;
    std::uint16_t sampleCount = 0;
    std::uint16_t volumeEnvelopeCount = 0;
    std::uint16_t panningEnvelopeCount = 0;
    std::uint16_t pitchEnvelopeCount = 0;
    std::uint16_t vibratoEnvelopeCount = 0;
    std::uint16_t flags = 0;
    std::uint16_t songFlags = 0;
    std::uint16_t defaultSpeed = 0;
    std::uint16_t defaultBpm = 0;
    std::uint16_t mainVolume = 0;
    std::uint8_t orders[256] = {};
    std::uint8_t channelPanning[256] = {};
};

class Module : public ModuleHeader {
  public:
    Module();
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::int32_t type = -1;
    bool loaded = false;
    // Bytes the file held, and how many its layout needed when a read ran past the end (else 0). A song cut
    // short may still load; what was missing reads as 0.
    std::uint64_t fileBytes = 0;
    std::uint64_t bytesNeeded = 0;
    [[nodiscard]] bool cutShort() const { return bytesNeeded > fileBytes; }

    std::array<std::unique_ptr<std::uint8_t[]>, kTableSize> samplePool;
    std::array<std::size_t, kTableSize> samplePoolSizes{};
    std::uint32_t samplePoolCount = 0;

    std::array<SubsongEntry, kTableSize> subsongs{};
    std::int32_t subsongCount = 0;

    // Some order lists hold several songs one after another with a separator between them. These are the
    // first orders of the songs after the first, ascending; empty for a list of one song. A loader records
    // positions in the list as stored (each one just after its separator, which compactOrderList always
    // drops) and compactOrderList maps them onto the orders it keeps.
    std::vector<std::uint16_t> sectionStarts;

    std::unique_ptr<InstrumentRecord[]> instruments;
    std::unique_ptr<SampleRecord[]> samples;
    std::unique_ptr<PatternRecord[]> patterns;

    EnvelopeTable volumeEnvelopes;
    EnvelopeTable panningEnvelopes;
    EnvelopeTable pitchEnvelopes;
    EnvelopeTable vibratoEnvelopes;

    bool reset();

    // Reads the probe, picks the first loader of `registry` that recognises it and runs the post-load
    // steps. `match`, when given, receives what identification found, even when the load then fails.
    // Loading with the built-in formats is loadStandardModule (loaders/StandardRegistry.h).
    [[nodiscard]] int load(const std::string& path, bool detectSubsongs, const FormatRegistry& registry,
                           FormatMatch* match = nullptr);
    // The same for a file already in memory (tests, fuzzing, embedding programs). A load that leaves no song
    // to play (no order, no channel, or a file cut short with no pattern data left) is refused with -8
    // unless requireSong is false, for callers that want a file's samples and instruments alone.
    [[nodiscard]] int loadBytes(std::span<const std::uint8_t> bytes, bool detectSubsongs,
                                const FormatRegistry& registry, FormatMatch* match = nullptr,
                                bool requireSong = true);

    // A block of `size` bytes owned by the Module (not cleared); null when it cannot be had.
    [[nodiscard]] std::uint8_t* allocateSampleMemory(std::size_t size);
    // Allocates `bytes` from the pool for sample `index` and records data and dataBytes; null on failure.
    [[nodiscard]] void* allocateSampleData(int index, std::size_t bytes);

    // Song message: lines separated by CR, NUL-terminated.
    void allocateMessage(std::uint32_t size);
    void appendMessageLine(const char* text);
    [[nodiscard]] int firstMessageLine();
    [[nodiscard]] int nextMessageLine();
    void copyMessageLine(char* buffer) const;
    [[nodiscard]] const char* messageText() const {
        return messageBlock_.empty() ? nullptr : messageBlock_.data();
    }
    [[nodiscard]] std::uint32_t messageCapacity() const {
        return static_cast<std::uint32_t>(messageBlock_.size());
    }

    // buffer holds 33 bytes.
    void getTitle(char* buffer) const;

    [[nodiscard]] int subsongStartOrder(int index) const;
    [[nodiscard]] int subsongEndOrder(int index) const;
    // First order of the song in the list that holds `order`, and one past its last: playback wraps and a
    // pass ends there. The whole list when it holds one song.
    [[nodiscard]] int sectionStartOrder(int order) const;
    [[nodiscard]] int sectionEndOrder(int order) const;

    void compactOrderList();
    void detectSubsongs();

    // Loader helpers.
    void fixLoops(bool deClick);
    void setDefaultPanning();

    // Counts clamped to the 256-entry tables they index.
    [[nodiscard]] int safeOrderCount() const { return orderCount < kTableSize ? orderCount : kTableSize; }
    [[nodiscard]] int safePatternCount() const {
        return patternCount < kTableSize ? patternCount : kTableSize;
    }
    [[nodiscard]] int safeInstrumentCount() const {
        return instrumentCount < kTableSize ? instrumentCount : kTableSize;
    }
    [[nodiscard]] int safeSampleCount() const { return sampleCount < kTableSize ? sampleCount : kTableSize; }

  private:
    std::vector<char> messageBlock_;
    std::ptrdiff_t messageCursor_ = -1; // offset into messageBlock_, -1 when unset
    std::size_t messageLength_ = 0;     // characters before the terminating zero
};

} // namespace tarnwick

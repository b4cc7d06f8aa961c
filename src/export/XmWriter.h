// XM export: writes a Module as a Fasttracker 2 module (version 0x0104), and the XM cell conversion
// that the MOD writer shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/PatternCell.h"

namespace tarnwick {

class Module;
struct PatternRecord;

// One XM pattern cell: note (1-96, 97 key off), instrument, volume column, effect, operand.
struct XmCell {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = 0;
    std::uint8_t effect = 0;
    std::uint8_t operand = 0;

    friend bool operator==(const XmCell&, const XmCell&) = default;
};

// Turns pattern cells into XM cells. It carries the per-channel memories (last note, last instrument,
// arpeggio, combined volume slide and combined pitch slide operands) of one export; every export uses a
// fresh converter so the same song always gives the same file.
class XmCellConverter {
  public:
    static constexpr int kChannels = 256;

    explicit XmCellConverter(const Module& module);

    // Semitones added to the notes of instrument number `instrument` (1-based); 0 or negative.
    void setTransposition(int instrument, std::int8_t semitones);
    [[nodiscard]] std::int8_t transposition(int instrument) const;

    // Gives each of the first `instrumentCount` instruments the transposition that brings the notes it
    // plays in patterns 0 to patternCount-1 into the XM range, when its lowest note allows it.
    void fitNotesToXmRange(int patternCount, int instrumentCount, int channels);

    // Converts row `row` of `pattern` into `channels` XM cells at `out`. Channels the pattern does not
    // have, rows it does not have and patterns without cells give empty cells. With the pattern's number
    // in the song, rows that play at a speed above XM's 31 also get the pattern delay that keeps their
    // length.
    void convertRow(const PatternRecord& pattern, int row, XmCell* out, int channels, int patternIndex = -1);

    // The speed written for a speed command of `speed` ticks per row. XM speeds stop at 31, so a higher
    // one is written as the divisor that a pattern delay of at most 16 rows multiplies back closest to it.
    [[nodiscard]] static std::uint8_t xmSpeedFor(std::uint8_t speed);

    // One effect slot through the effect table; updates the channel's memories.
    [[nodiscard]] CellEffect convertEffect(int channel, std::uint8_t code, std::uint8_t operand);
    // The volume column byte for an XM effect, or 0 when the volume column cannot express it.
    [[nodiscard]] static std::uint8_t volumeColumnFor(CellEffect effect);

  private:
    struct ChannelMemory {
        std::uint8_t lastNote = 0;
        std::uint8_t lastInstrument = 0;
        std::uint8_t arpeggio = 0;
        std::uint8_t volumeSlide = 0;
        std::uint8_t pitchSlide = 0;
    };

    // Speeds of a row when it is first reached: the song's and the written one (0 when they agree).
    struct RowSpeed {
        bool reached = false;
        std::uint8_t song = 0;
        std::uint8_t written = 0;
    };

    void planSlowRows();
    void keepRowLength(int patternIndex, int row, XmCell* out, int channels) const;
    [[nodiscard]] std::uint8_t xmNote(int channel, std::uint8_t note) const;
    void convertSlots(int channel, const std::uint8_t* slots, int slotCount, XmCell& cell);
    [[nodiscard]] int firstSampleOf(int instrument, int noteIndex) const;

    const Module& module_;
    std::array<std::int8_t, 256> transposition_{};
    std::array<ChannelMemory, kChannels> memory_{};
    // Per pattern and row, for songs that set speeds above 31: empty otherwise.
    std::vector<RowSpeed> rowSpeeds_;
};

// Patterns and instruments an XM export writes: trailing ones that hold nothing are left out.
[[nodiscard]] int xmWrittenPatternCount(const Module& module);
[[nodiscard]] int xmWrittenInstrumentCount(const Module& module);
// Channels an XM export writes: the song's count rounded up to even, at most 254.
[[nodiscard]] int xmWrittenChannelCount(const Module& module);

// A free-text field of a written file: offset and size in bytes.
struct TextField {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Makes the start of a written file (`bytes`, at least its first 2048) read back as `type` when another of
// the program's loaders would claim it first (a title or name that spells another format's signature):
// the first of `fields` whose blanking alone is enough is blanked, else all of them. False when the bytes
// still read as another format.
[[nodiscard]] bool keepFormatIdentity(std::vector<std::uint8_t>& bytes, int type,
                                      std::span<const TextField> fields);

// Writes `module` as an XM file at `path`. The target is replaced only by a complete file.
// Returns kOk; kErrNotFormat, writing nothing, when the song holds notes or effects in channels past the
// 254 that XM holds (or its file would read as another format); kErrMemory when the song does not fit the
// format (a packed pattern over 64 KiB) or the file could not be written. `error`, when given, then receives
// the reason.
[[nodiscard]] int exportXm(const Module& module, const std::string& path, std::string* error = nullptr);

} // namespace tarnwick

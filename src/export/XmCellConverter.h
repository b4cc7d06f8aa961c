// XM cell conversion: turns the song's pattern cells into XM cells, for the XM and the MOD writer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/PatternCell.h"

namespace tarnwick {

class Module;
struct PatternRecord;

// The XM note that keys a note off.
constexpr std::uint8_t kXmKeyOff = 97;

// What a conversion of a song with its own tempo rules (Composer669, Farandole) says about them.
inline constexpr const char* kOwnTempoRulesChange =
    "the song's tracker counts tempo its own way, which speed and BPM commands only approximate: the length "
    "can change";

// Rows an XM pattern holds.
constexpr int kXmMaxRows = 256;

// A 0-255 volume on the 0-64 scale of XM cells and sample headers.
[[nodiscard]] constexpr std::uint8_t xmVolume(std::uint8_t v) {
    return static_cast<std::uint8_t>(v * 64 / 255);
}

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

    // Effect slots and notes the converted rows could not hold so far: for the conversion's report.
    [[nodiscard]] int droppedEffects() const { return droppedEffects_; }
    [[nodiscard]] int droppedNotes() const { return droppedNotes_; }
    // One line for each speed above 31 that the written speed and pattern delay cannot give exactly: its
    // rows play a few ticks shorter or longer, and the song's length changes with them. Known once a row
    // was converted with its pattern's number.
    [[nodiscard]] std::vector<std::string> inexactSpeeds() const;

    // One effect slot through the effect table; updates the channel's memories.
    [[nodiscard]] CellEffect convertEffect(int channel, std::uint8_t code, std::uint8_t operand);
    // A cell's `slotCount` effect slots (code, operand pairs at `slots`) into the volume column and effect of
    // `cell`, as many as the two hold.
    void convertSlots(int channel, const std::uint8_t* slots, int slotCount, XmCell& cell);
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
    [[nodiscard]] int firstSampleOf(int instrument, int noteIndex) const;

    const Module& module_;
    std::array<std::int8_t, 256> transposition_{};
    std::array<ChannelMemory, kChannels> memory_{};
    // Per pattern and row, for songs that set speeds above 31: empty otherwise.
    std::vector<RowSpeed> rowSpeeds_;
    bool slowRowsPlanned_ = false;
    std::array<bool, 256> inexact_{}; // speeds whose rows the conversion cannot keep at their length
    int droppedEffects_ = 0;
    int droppedNotes_ = 0;
};

} // namespace tarnwick

// Pattern cell layout, note values and the internal effect numbering shared by loaders, players and writers.
#pragma once

#include <cstdint>

namespace tarnwick {

// Cell byte layout: note, instrument, then (effect code, operand) per effect slot.
constexpr int kCellNote = 0;
constexpr int kCellInstrument = 1;
constexpr int kCellEffects = 2;
constexpr int kMaxEffectSlots = 4; // the tracker player keeps state for this many columns

constexpr std::uint8_t NoteNone = 0;
constexpr std::uint8_t NoteMin = 1;
constexpr std::uint8_t NoteMax = 120;
constexpr std::uint8_t NoteKeyOff = 121;
constexpr std::uint8_t NoteCutValue = 122;

// Read-only view of one cell.
struct PatternCell {
    const std::uint8_t* bytes = nullptr;
    int slots = 0;

    [[nodiscard]] std::uint8_t note() const { return bytes[kCellNote]; }
    [[nodiscard]] std::uint8_t instrument() const { return bytes[kCellInstrument]; }
    [[nodiscard]] std::uint8_t effect(int slot) const { return bytes[kCellEffects + 2 * slot]; }
    [[nodiscard]] std::uint8_t operand(int slot) const { return bytes[kCellEffects + 2 * slot + 1]; }
};

// One effect column: an effect number and its operand. Loaders and the player use EffectCode numbers; the
// writers also use it for a file format's own effect numbers. Code 0 means nothing.
struct CellEffect {
    std::uint8_t code = 0;
    std::uint8_t operand = 0;
    friend bool operator==(const CellEffect&, const CellEffect&) = default;
};

// Write access to one cell for loaders. A reference to a cell outside its pattern is empty and every write
// to it, or to an effect slot the pattern does not have, is ignored, so a loader cannot write past its cells.
class CellRef {
  public:
    CellRef() = default;
    CellRef(std::uint8_t* bytes, int slots) : bytes_(bytes), slots_(slots) {}
    [[nodiscard]] bool valid() const { return bytes_ != nullptr; }
    [[nodiscard]] int slots() const { return bytes_ ? slots_ : 0; }
    void note(std::uint8_t value) {
        if (bytes_) bytes_[kCellNote] = value;
    }
    void instrument(std::uint8_t value) {
        if (bytes_) bytes_[kCellInstrument] = value;
    }
    void effect(int slot, CellEffect value) {
        if (!bytes_ || slot < 0 || slot >= slots_) return;
        bytes_[kCellEffects + 2 * slot] = value.code;
        bytes_[kCellEffects + 2 * slot + 1] = value.operand;
    }
    [[nodiscard]] std::uint8_t noteValue() const { return bytes_ ? bytes_[kCellNote] : 0; }
    [[nodiscard]] CellEffect effectAt(int slot) const {
        if (!bytes_ || slot < 0 || slot >= slots_) return {};
        return {bytes_[kCellEffects + 2 * slot], bytes_[kCellEffects + 2 * slot + 1]};
    }

  private:
    std::uint8_t* bytes_ = nullptr;
    int slots_ = 0;
};

enum EffectCode : std::uint8_t {
    EffectNone = 0x00,
    PortaUp = 0x01,
    PortaDown = 0x02,
    TonePorta = 0x03,
    Vibrato = 0x04,
    TonePortaVolSlide = 0x05,
    VibratoVolSlide = 0x06,
    Tremolo = 0x07,
    SetPanning = 0x08,
    SampleOffset = 0x09,
    VolSlide = 0x0A,
    PositionJump = 0x0B,
    SetVolume = 0x0C,
    PatternBreak = 0x0D,
    SetSpeedOrBpm = 0x0F,
    SetGlobalVolume = 0x10,
    GlobalVolSlide = 0x11,
    KeyOff = 0x14,
    SetEnvelopePosition = 0x15,
    SetBpm = 0x16,
    PanningSlide = 0x19,
    MultiRetrig = 0x1B,
    SetSpeed = 0x1C,
    Tremor = 0x1D,
    PanGlobalSlide = 0x1E,
    SampleOffsetHigh = 0x1F,
    Arpeggio = 0x20,
    PositionJumpRow = 0x2B,
    AmigaFilter = 0x30,
    FinePortaUp = 0x31,
    FinePortaDown = 0x32,
    GlissandoControl = 0x33,
    VibratoWaveform = 0x34,
    SetFinetune = 0x35,
    PatternLoop = 0x36,
    TremoloWaveform = 0x37,
    CoarsePanning = 0x38,
    Retrigger = 0x39,
    FineVolSlideUp = 0x3A,
    FineVolSlideDown = 0x3B,
    NoteCut = 0x3C,
    NoteDelay = 0x3D,
    PatternDelay = 0x3E,
    InvertLoop = 0x3F,
    ExtraFinePortaUp = 0x41,
    ExtraFinePortaDown = 0x42,
    PortaUpComboHalf = 0x43,
    PortaDownComboHalf = 0x44,
    VolSlideUpCombo = 0x45,
    VolSlideDownCombo = 0x46,
    PortaUpCombo = 0x47,
    PortaDownCombo = 0x48,
    VolSlideCombo = 0x49,
    FineVibrato = 0x4A,
    FineVolSlideUpUnscaled = 0x4B,
    FineVolSlideDownUnscaled = 0x4C,
    PortaUpUnscaled = 0x4D,
    PortaDownUnscaled = 0x4E,
    SetPlayMode = 0x4F,
    SetChannelVolume = 0x50,
    KeyOffAtTick = 0x51,
    NoteSlideDown = 0x54,
    NoteSlideUp = 0x55,
    ArpeggioLowMidHigh = 0x56,
    ArpeggioMidHighMidLow = 0x57,
    ArpeggioHighHighMid = 0x58,
    ComposerCommand = 0x70,
};

// Effects whose zero operand reuses the last non-zero operand of their group (one byte per group and column).
enum class MemoryGroup : std::uint8_t {
    None,
    PitchSlide,
    TonePortamento,
    FinePitchSlide,
    ExtraFinePitchSlide,
    VolumeSlide,
    FineVolumeSlide,
    GlobalVolumeSlide,
    PanningSlide,
    Arpeggio,
    MultiRetrigger,
    SampleOffset,
};
constexpr int kMemoryGroupCount = 12;

[[nodiscard]] constexpr MemoryGroup memoryGroupOf(std::uint8_t code) {
    switch (code) {
    case PortaUp:
    case PortaDown:
    case PortaUpComboHalf:
    case PortaDownComboHalf:
    case PortaUpCombo:
    case PortaDownCombo:
    case PortaUpUnscaled:
    case PortaDownUnscaled: return MemoryGroup::PitchSlide;
    case TonePorta: return MemoryGroup::TonePortamento;
    case FinePortaUp:
    case FinePortaDown: return MemoryGroup::FinePitchSlide;
    case ExtraFinePortaUp:
    case ExtraFinePortaDown: return MemoryGroup::ExtraFinePitchSlide;
    case TonePortaVolSlide:
    case VibratoVolSlide:
    case VolSlide:
    case VolSlideUpCombo:
    case VolSlideDownCombo:
    case VolSlideCombo: return MemoryGroup::VolumeSlide;
    case FineVolSlideUp:
    case FineVolSlideDown:
    case FineVolSlideUpUnscaled:
    case FineVolSlideDownUnscaled: return MemoryGroup::FineVolumeSlide;
    case GlobalVolSlide: return MemoryGroup::GlobalVolumeSlide;
    case PanningSlide: return MemoryGroup::PanningSlide;
    case Arpeggio: return MemoryGroup::Arpeggio;
    case MultiRetrig: return MemoryGroup::MultiRetrigger;
    case SampleOffset: return MemoryGroup::SampleOffset;
    default: return MemoryGroup::None;
    }
}

// Vibrato and tremolo keep a speed and a depth per column; each non-zero nibble replaces the stored one.
[[nodiscard]] constexpr bool keepsSpeedAndDepth(std::uint8_t code) {
    return code == Vibrato || code == VibratoVolSlide || code == FineVibrato || code == Tremolo;
}

} // namespace tarnwick

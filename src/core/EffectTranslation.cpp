// Effect and note translations shared by loaders and writers.
#include "core/EffectTranslation.h"

#include "core/LoaderToolkit.h"

namespace tarnwick {

// Scans notes from lowest to highest and returns the first note whose threshold the period
// reaches. Thresholds only fall as k rises, so a longer period gives a lower note. A period below
// every threshold up to NoteMax gives NoteNone.
std::uint8_t modPeriodToNote(unsigned period) {
    if (period == 0) return NoteNone;
    for (unsigned k = 0; k < NoteMax; ++k) {
        // Halves the base period once per octave, then divides by 4. For k = 48 this gives 1712*16
        // = 27392, then 27392>>4 = 1712, then 1712>>2 = 428, so period 428 is note 49. Period 427
        // misses that threshold and reaches k = 49's threshold of 404, so it becomes note 50.
        unsigned threshold = ((kModOctavePeriods[k % 12] * 16u) >> (k / 12)) >> 2;
        if (period >= threshold) return static_cast<std::uint8_t>(k + 1);
    }
    return NoteNone;
}

CellEffect translateModEffect(std::uint8_t effect, std::uint8_t operand) {
    // Only the low nibble counts, so 0x1F is read as digit F.
    switch (effect & 0x0F) {
    // A zero operand on arpeggio, portamento or volume slide yields the empty effect.
    case 0x0: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
    case 0x1: return operand ? CellEffect{PortaUp, operand} : CellEffect{};
    case 0x2: return operand ? CellEffect{PortaDown, operand} : CellEffect{};
    case 0x3: return {TonePorta, operand};
    case 0x4: return {Vibrato, operand};
    // With a zero operand, the combined effects fall back to the plain tone portamento or vibrato
    // with operand 0.
    case 0x5: return operand ? CellEffect{TonePortaVolSlide, operand} : CellEffect{TonePorta, 0};
    case 0x6: return operand ? CellEffect{VibratoVolSlide, operand} : CellEffect{Vibrato, 0};
    case 0x7: return {Tremolo, operand};
    case 0x8: return {SetPanning, operand};
    case 0x9: return {SampleOffset, operand};
    case 0xA: return operand ? CellEffect{VolSlide, operand} : CellEffect{};
    case 0xB: return {PositionJump, operand};
    case 0xC: return {SetVolume, scaleVolume64(operand)};
    case 0xD: return {PatternBreak, operand};
    // The high nibble of the operand picks one of 16 codes counted from AmigaFilter, and the low
    // nibble becomes the operand. Operand 0x93 gives AmigaFilter+9 with operand 3.
    case 0xE:
        return {static_cast<std::uint8_t>(AmigaFilter + (operand >> 4)),
                static_cast<std::uint8_t>(operand & 0x0F)};
    // The only digit left is F.
    default: return {SetSpeedOrBpm, operand};
    }
}

// S3M letters that have no case (I, M, N, P and those past V) yield the empty effect.
CellEffect translateS3mEffect(std::uint8_t effect, std::uint8_t operand) {
    const auto x = static_cast<std::uint8_t>(operand & 0x0F);
    switch (effect) {
    case 1: return {SetSpeed, operand};
    case 2: return {PositionJump, operand};
    case 3: return {PatternBreak, operand};
    case 4: return {VolSlideCombo, operand};
    case 5: return {PortaDownCombo, operand};
    case 6: return {PortaUpCombo, operand};
    case 7: return {TonePorta, operand};
    case 8: return {Vibrato, operand};
    case 10: return {Arpeggio, operand};
    case 11: return {VibratoVolSlide, operand};
    case 12: return {TonePortaVolSlide, operand};
    case 15: return {SampleOffset, operand};
    case 17: return {MultiRetrig, operand};
    case 18: return {Tremolo, operand};
    case 19:
        switch (operand >> 4) {
        // x*17 stretches 0..15 over 0..255, so 15 gives 255.
        case 0x8: return {SetPanning, static_cast<std::uint8_t>(x * 17)};
        case 0xB: return {PatternLoop, x};
        case 0xC: return {NoteCut, x};
        case 0xD: return {NoteDelay, x};
        case 0xE: return {PatternDelay, x};
        default: return {};
        }
    case 20: return {SetBpm, operand};
    case 21: return {FineVibrato, operand};
    case 22: return {SetGlobalVolume, scaleVolume64(operand)};
    default: return {};
    }
}

CellEffect translateXmVolumeColumn(std::uint8_t volume) {
    // Bytes 0x10..0x50 are volumes 0..64.
    if (volume >= 0x10 && volume <= 0x50) return {SetVolume, scaleVolume64(volume - 0x10u)};
    const auto y = static_cast<std::uint8_t>(volume & 0x0F);
    const auto y16 = static_cast<std::uint8_t>(y * 16);
    switch (volume >> 4) {
    case 0x6: return y ? CellEffect{VolSlide, y} : CellEffect{};
    // The 0x7 row puts its slide amount in the high nibble (y*16), and the 0xA, 0xE and 0xF rows
    // do the same.
    case 0x7: return y ? CellEffect{VolSlide, y16} : CellEffect{};
    case 0x8: return y ? CellEffect{FineVolSlideDown, y} : CellEffect{};
    case 0x9: return y ? CellEffect{FineVolSlideUp, y} : CellEffect{};
    case 0xA: return y ? CellEffect{Vibrato, y16} : CellEffect{};
    case 0xB: return y ? CellEffect{Vibrato, y} : CellEffect{};
    case 0xC: return {SetPanning, static_cast<std::uint8_t>(y * 17)};
    case 0xD: return y ? CellEffect{PanningSlide, y} : CellEffect{};
    case 0xE: return y ? CellEffect{PanningSlide, y16} : CellEffect{};
    // Unlike the other rows, a zero here still yields a tone portamento with operand 0.
    case 0xF: return {TonePorta, y16};
    default: return {};
    }
}

CellEffect translateXmEffect(std::uint8_t effect, std::uint8_t operand) {
    const auto x = static_cast<std::uint8_t>(operand >> 4);
    const auto y = static_cast<std::uint8_t>(operand & 0x0F);
    switch (effect) {
    case 0x00: return operand ? CellEffect{Arpeggio, operand} : CellEffect{};
    case 0x0C: return {SetVolume, scaleVolume64(operand)};
    case 0x10: return {SetGlobalVolume, scaleVolume64(operand)};
    // Subcommand x becomes code 0x30+x, with y as its operand.
    case 0x0E: return {static_cast<std::uint8_t>(0x30 + x), y};
    // Only X1 and X2 (extra-fine slides) exist; other high nibbles are undefined.
    case 0x21: return (x == 1 || x == 2) ? CellEffect{static_cast<std::uint8_t>(0x40 + x), y} : CellEffect{};
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0D:
    case 0x0F:
    case 0x11:
    case 0x14:
    case 0x15:
    case 0x19:
    case 0x1B:
    // These numbers pass through unchanged, with the same code and operand.
    case 0x1D: return {effect, operand};
    default: return {};
    }
}

} // namespace tarnwick

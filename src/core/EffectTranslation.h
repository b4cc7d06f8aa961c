// Effect and note translations shared by the loaders of MOD-like and S3M-like formats and by the writers:
// the MOD effect digits, the S3M effect letters, the XM volume column and effect numbers, and the Amiga
// period and finetune tables.
#pragma once

#include <cstdint>

#include "core/PatternCell.h"

namespace tarnwick {

// Amiga periods of the octave below C-1 (C to B), from which every octave's periods are derived.
inline constexpr std::uint16_t kModOctavePeriods[12] = {1712, 1616, 1524, 1440, 1356, 1280,
                                                        1208, 1140, 1076, 1016, 960,  907};
// Middle-C rate of each MOD finetune step 0..15 (0..7 = 0..+7, 8..15 = -8..-1 eighths of a semitone).
inline constexpr std::uint32_t kModFinetuneRates[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                                        7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};

// The note (1..120, 0 for none) that an Amiga period plays.
[[nodiscard]] std::uint8_t modPeriodToNote(unsigned period);

// The MOD effect digit (low nibble) and operand as an internal effect.
[[nodiscard]] CellEffect translateModEffect(std::uint8_t effect, std::uint8_t operand);
// The S3M effect letter (1 = A, 2 = B, ...) and operand as an internal effect.
[[nodiscard]] CellEffect translateS3mEffect(std::uint8_t effect, std::uint8_t operand);
// The XM volume column byte as an effect (the XM loader puts it in slot 0).
[[nodiscard]] CellEffect translateXmVolumeColumn(std::uint8_t volume);
// The XM effect number and operand as an internal effect (slot 1 in XM songs).
[[nodiscard]] CellEffect translateXmEffect(std::uint8_t effect, std::uint8_t operand);

} // namespace tarnwick

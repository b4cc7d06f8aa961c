// Loader for AMS modules of Extreme Tracker and AMS modules of Velvet Studio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/PatternCell.h"

namespace tarnwick {

class AmsExtremeLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

class AmsVelvetLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

// Translates an AMS effect number (0..63) and its operand into the song's effect codes.
[[nodiscard]] CellEffect translateAmsEffect(std::uint8_t number, std::uint8_t operand);

// The same into `out`, of which only the first `kept` bytes (at most size) are made.
void unpackAmsSampleInto(std::span<const std::uint8_t> packed, std::uint8_t marker, std::size_t size,
                         std::uint8_t* out, std::size_t kept);

// Unpacks `size` bytes of AMS packed sample data (run-length with `marker`, bit planes, deltas).
[[nodiscard]] std::vector<std::uint8_t> unpackAmsSample(std::span<const std::uint8_t> packed,
                                                        std::uint8_t marker, std::size_t size);

} // namespace tarnwick

// Loader for Polytracker (PTM) modules.
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"
#include "core/PatternCell.h"

namespace tarnwick {

// The format's effect number and operand as an internal effect.
[[nodiscard]] CellEffect translatePtmEffect(std::uint8_t effect, std::uint8_t operand);

class PtmLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

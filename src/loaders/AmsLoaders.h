// Loader for AMS modules of Extreme Tracker and AMS modules of Velvet Studio.
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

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

} // namespace tarnwick

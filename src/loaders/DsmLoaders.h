// Loader for Digisound Interface Kit (DSM) modules and Dynamic Studio (DSM) modules.
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

namespace tarnwick {

class DsmLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

class DynamicDsmLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

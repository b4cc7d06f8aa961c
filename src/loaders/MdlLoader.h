// Loader for Digitrakker 3 (MDL) modules.
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

namespace tarnwick {

class MdlLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

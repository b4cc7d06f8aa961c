// Loader for DisorderTracker 2 (PLM) modules.
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

namespace tarnwick {

class PlmLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

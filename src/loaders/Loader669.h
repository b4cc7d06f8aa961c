// Composer669 loader: plain ("if") and extended ("JN") modules.
#pragma once

#include "core/FormatRegistry.h"

namespace tarnwick {

class Loader669 final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

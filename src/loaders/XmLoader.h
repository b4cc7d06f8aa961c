// Fasttracker 2 extended module loader (XM versions 0x0102 to 0x0104).
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

namespace tarnwick {

class XmLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

// Loader for older-generation Epic Megagames MASI (PSM) modules and newer-generation Epic Megagames MASI
// (PSM) modules.
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

namespace tarnwick {

class PsmOldLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

class PsmNewLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

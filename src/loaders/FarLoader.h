// Farandole Composer loader.
#pragma once

#include "core/FormatRegistry.h"

namespace tarnwick {

// Reads Farandole modules: sixteen fixed channels, patterns sized by the header, samples chosen by
// a bitmap.
class FarLoader final : public FormatLoader {
  public:
    // Returns "FAR" when the FarHeader probe accepts the header bytes, otherwise nullptr.
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;
    [[nodiscard]] int load(const std::string& path, Module& module) const override;
};

} // namespace tarnwick

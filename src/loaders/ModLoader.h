// Loader for 31-sample Protracker MOD modules and their multi-channel relatives.
#pragma once

#include <cstdint>
#include <string>

#include "core/FormatRegistry.h"

namespace tarnwick {

// Channels selected by the 4-byte format tag at offset 1080; 0 when the tag is not a known one.
[[nodiscard]] int modTagChannels(const std::uint8_t* tag);

class ModLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

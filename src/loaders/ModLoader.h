// Loader for 31-sample Protracker MOD modules and their multi-channel relatives.
#pragma once

#include <cstdint>
#include <string>

#include "core/FormatRegistry.h"

namespace tarnwick {

// Channels selected by the 4-byte format tag at offset 1080; 0 when the tag is not a known one.
[[nodiscard]] int modTagChannels(const std::uint8_t* tag);

// The MOD effect digit and operand as an internal effect code and operand.
struct ModEffect {
    std::uint8_t code = 0;
    std::uint8_t operand = 0;
};
[[nodiscard]] ModEffect translateModEffect(std::uint8_t effect, std::uint8_t operand);

// The note (1..120, 0 for none) that an Amiga period plays.
[[nodiscard]] std::uint8_t modPeriodToNote(unsigned period);

class ModLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;
    [[nodiscard]] int load(const std::string& path, Module& module) const override;
};

} // namespace tarnwick

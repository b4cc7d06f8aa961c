// Fasttracker 2 extended module loader (XM versions 0x0102 to 0x0104).
#pragma once

#include <cstdint>

#include "core/FormatRegistry.h"

namespace tarnwick {

class XmLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;
    [[nodiscard]] int load(const std::string& path, Module& module) const override;
};

// One translated effect column: an EffectCode and its operand; code 0 means nothing.
struct XmEffect {
    std::uint8_t code = 0;
    std::uint8_t operand = 0;
    friend bool operator==(const XmEffect&, const XmEffect&) = default;
};

// The volume column byte as an effect for slot 0.
[[nodiscard]] XmEffect translateXmVolumeColumn(std::uint8_t volume);
// The effect column (XM effect number and operand) as an effect for slot 1.
[[nodiscard]] XmEffect translateXmEffect(std::uint8_t effect, std::uint8_t operand);

} // namespace tarnwick

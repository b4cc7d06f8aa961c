// Loader for Screamtracker 3 (S3M) modules.
#pragma once

#include <cstdint>
#include <string>

#include "core/FormatRegistry.h"

namespace tarnwick {

// The S3M effect byte (1 = A, 2 = B, ...) and operand as an internal effect code and operand.
struct S3mEffect {
    std::uint8_t code = 0;
    std::uint8_t operand = 0;
};
[[nodiscard]] S3mEffect translateS3mEffect(std::uint8_t effect, std::uint8_t operand);

class S3mLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;
    [[nodiscard]] int load(const std::string& path, Module& module) const override;
};

} // namespace tarnwick

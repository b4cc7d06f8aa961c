// Loader for Screamtracker 3 (S3M) modules.
#pragma once

#include <cstdint>
#include <string>

#include "core/FormatRegistry.h"

namespace tarnwick {

// Declares the S3M loader: identify returns "S3M" when its header probe accepts the bytes and null
// otherwise, and read, kept protected, fills a Module from the whole file.
class S3mLoader final : public FormatLoader {
  public:
    [[nodiscard]] const char* identify(const std::uint8_t* header) const override;

  protected:
    [[nodiscard]] int read(ByteReader& in, Module& module) const override;
};

} // namespace tarnwick

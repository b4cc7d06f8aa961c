// Loading a song with every built-in format: identification through the standard registry, then the load.
#pragma once

#include "core/FormatRegistry.h"

#include <cstdint>
#include <span>
#include <string>

namespace tarnwick {

class Module;

// Loads `bytes` into `module` with the built-in formats, subsongs detected: 0 or the loader's code (-8 when
// no loader recognises the bytes). `match`, when given, receives what identification found, even when the
// load then fails.
[[nodiscard]] int loadStandardModule(std::span<const std::uint8_t> bytes, Module& module,
                                     FormatMatch* match = nullptr);
// The same for a file on disk (-8 when it cannot be read or is empty).
[[nodiscard]] int loadStandardModule(const std::string& path, Module& module, FormatMatch* match = nullptr);

} // namespace tarnwick

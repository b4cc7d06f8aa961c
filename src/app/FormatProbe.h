// Recognising a file's format without loading it, and the readable names of the module types.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarnwick {

// The short format name that the first recognising loader gives for the file's first 2048 bytes ("MOD",
// "XM", "AMSv2"...), or "" when no loader recognises them or the file cannot be read. `type`, when given,
// receives the ModuleType of the recognising loader, or -1. Only those first bytes are read.
[[nodiscard]] std::string probeFormatName(const std::string& path, int* type = nullptr);
// The same for a file already in memory.
[[nodiscard]] std::string formatNameOf(std::span<const std::uint8_t> bytes, int* type = nullptr);

// A readable name of a ModuleType ("Fasttracker 2"...); "" for -1 and unknown values.
[[nodiscard]] const char* moduleTypeDescription(int type);

} // namespace tarnwick

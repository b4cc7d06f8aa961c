// MOD export: writes a Module as a 31-sample Protracker module of 2 to 32 channels.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

class Module;

// Length or loop value in frames as a MOD word count: rounded up to even frames, halved,
// and 0xFFFF when that does not fit.
[[nodiscard]] std::uint16_t modWordLength(std::uint32_t frames);

// The Amiga period written for an XM note (1-96); 0 for no note and key off.
[[nodiscard]] std::uint16_t modPeriodForNote(std::uint8_t note);

// Writes `module` as a MOD file at `path`. The target is replaced only by a complete file.
// Returns kOk; kErrNotFormat, writing nothing, when the channel count (rounded up to even) is not
// 2 to 32 (or the file would read as another format even without its title and sample names); kErrMemory when
// the file could not be written, with the reason in `error` when given.
[[nodiscard]] int exportMod(const Module& module, const std::string& path, std::string* error = nullptr);

} // namespace tarnwick

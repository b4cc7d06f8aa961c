// MOD export: a Module as a 31-sample Protracker module of 2 to 32 channels, in memory or as a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

class Module;

// Length or loop value in frames as a MOD word count: rounded up to even frames, halved,
// and 0xFFFF when that does not fit.
[[nodiscard]] std::uint16_t modWordLength(std::uint32_t frames);

// The Amiga period written for an XM note (1-96); 0 for no note and key off.
[[nodiscard]] std::uint16_t modPeriodForNote(std::uint8_t note);

// Builds the MOD file of `module` in `out`. A pattern longer than 64 rows is split over as many MOD patterns
// as it needs and a shorter one ends with a pattern break on its last row, so the song keeps its length; what
// the file still cannot keep (effects MOD does not have, a break with no free slot...) is listed in
// `changes`, when given, one sentence each.
// Returns kOk; kErrNotFormat when the channel count (rounded up to even) is not 2 to 32 (or the file would
// read as another format even without its title and sample names). On failure `out` is empty and `error`,
// when given, receives the reason.
[[nodiscard]] int writeMod(const Module& module, std::vector<std::uint8_t>& out, std::string* error = nullptr,
                           std::vector<std::string>* changes = nullptr);

// Writes the MOD file of `module` at `path`, with the results of writeMod; kErrMemory when the file could
// not be written. The target is replaced only by a complete file, and not touched on failure.
[[nodiscard]] int exportMod(const Module& module, const std::string& path, std::string* error = nullptr,
                            std::vector<std::string>* changes = nullptr);

} // namespace tarnwick

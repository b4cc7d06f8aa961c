// XM export: a Module as a Fasttracker 2 module (version 0x0104), in memory or as a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

class Module;

// Patterns and instruments an XM export writes: trailing ones that hold nothing are left out.
[[nodiscard]] int xmWrittenPatternCount(const Module& module);
[[nodiscard]] int xmWrittenInstrumentCount(const Module& module);
// Channels an XM export writes: the song's count rounded up to even, at least 2 and at most 254.
[[nodiscard]] int xmWrittenChannelCount(const Module& module);

// Builds the XM file of `module` in `out`.
// Returns kOk; kErrNotFormat when the song holds notes or effects in channels past the 254 that XM holds
// (or its file would read as another format); kErrMemory when the song does not fit the format (a packed
// pattern over 64 KiB, a file over 2 GiB). On failure `out` is empty and `error`, when given, receives the
// reason. What the file cannot keep of the song (rows past 256, effects without a place, notes out of range,
// samples past 16 an instrument) is listed in `changes`, when given, one sentence each.
[[nodiscard]] int writeXm(const Module& module, std::vector<std::uint8_t>& out, std::string* error = nullptr,
                          std::vector<std::string>* changes = nullptr);

// Writes the XM file of `module` at `path`, with the results of writeXm; kErrMemory also when the file
// could not be written. The target is replaced only by a complete file, and not touched on failure.
[[nodiscard]] int exportXm(const Module& module, const std::string& path, std::string* error = nullptr,
                           std::vector<std::string>* changes = nullptr);

} // namespace tarnwick

// A readable text listing of a loaded Module, for tests and the command line.
#pragma once

#include <string>

#include "core/Module.h"

namespace tarnwick {

// Header fields, order list, the cells of one pattern, instruments, samples, envelopes, message and subsongs.
// A pattern number outside the song lists no cells.
[[nodiscard]] std::string dumpModule(const Module& module, int pattern = 0);

// A cell note as text: "C-4", "C#4", "..." for none, "===" for key off, "^^^" for note cut.
[[nodiscard]] std::string noteName(std::uint8_t note);

} // namespace tarnwick

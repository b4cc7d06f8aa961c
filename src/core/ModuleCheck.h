// The invariants every loaded song keeps, whatever file it came from: counts inside their tables, cells
// inside patterns, loops inside samples, sample blocks as large as they claim.
#pragma once

#include <string>

#include "core/Module.h"

namespace tarnwick {

// An empty string when the song keeps every invariant, else a description of the first one it breaks.
[[nodiscard]] std::string checkModule(const Module& module);

} // namespace tarnwick

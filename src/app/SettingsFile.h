// Where the command and the window keep the listener's settings: one file both read and the window writes.
#pragma once

#include <string>

namespace tarnwick {

// $XDG_CONFIG_HOME/tarnwick/tarnwick.conf, or ~/.config/tarnwick/tarnwick.conf; "" when neither variable
// is set. A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
[[nodiscard]] std::string settingsFilePath();

} // namespace tarnwick

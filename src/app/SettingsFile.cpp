#include "app/SettingsFile.h"

#include <cstdlib>

namespace tarnwick {

std::string settingsFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/tarnwick/tarnwick.conf";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != 0) return std::string(home) + "/.config/tarnwick/tarnwick.conf";
    return {};
}

} // namespace tarnwick

/*
 * Finds the settings file from the environment and splits its lines into key and value.
 * settingsFilePath uses an absolute XDG_CONFIG_HOME and otherwise falls back to a non-empty HOME.
 * readSettingsLine trims each line through trimBlanks before classifying it, and it fills key and
 * value only when it returns Entry.
 */
#include "app/SettingsFile.h"

#include <cstdlib>

namespace tarnwick {

std::string settingsFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Testing config[0] == '/' turns away both an empty value and a relative one.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/tarnwick/tarnwick.conf";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != 0) return std::string(home) + "/.config/tarnwick/tarnwick.conf";
    return {};
}

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    // last is found whenever first is, so the length is at least 1: " a\t" gives first 1 and last
    // 1, which is "a".
    return text.substr(first, last - first + 1);
}

SettingsLine readSettingsLine(const std::string& line, std::string& key, std::string& value) {
    const std::string text = trimBlanks(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') return SettingsLine::Nothing;
    const auto equals = text.find('=');
    if (equals == std::string::npos) return SettingsLine::Malformed;
    // Only the first '=' splits the line, so "a = b = c" gives key "a" and value "b = c". An empty
    // key is accepted as well.
    key = trimBlanks(text.substr(0, equals));
    value = trimBlanks(text.substr(equals + 1));
    return SettingsLine::Entry;
}

} // namespace tarnwick

// Where the command and the window keep the listener's settings: one file both read and the window writes.
#pragma once

#include <string>

namespace tarnwick {

// $XDG_CONFIG_HOME/tarnwick/tarnwick.conf, or ~/.config/tarnwick/tarnwick.conf; "" when neither variable
// is set. A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
[[nodiscard]] std::string settingsFilePath();

// `text` without the blanks (spaces, tabs, carriage returns) at either end.
[[nodiscard]] std::string trimBlanks(const std::string& text);

// What one line of the settings file holds. Blank lines and lines starting with # or ; hold nothing; any
// other line is `key = value`, both trimmed of blanks; a line without '=' is malformed.
enum class SettingsLine { Nothing, Entry, Malformed };
[[nodiscard]] SettingsLine readSettingsLine(const std::string& line, std::string& key, std::string& value);

} // namespace tarnwick

// What the window remembers between runs, kept in the settings file the command line reads: the sound
// options under the command line's own keys, the window's own under keys starting with "window-".
#pragma once

#include "gui/PlayQueue.h"

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gui {

struct WindowSettings {
    static constexpr int kMaxRecentFiles = 8;
    // Shared with the command line; absent means the program's default.
    std::optional<int> volume;
    std::optional<std::string> device;
    std::optional<std::string> interpolation;
    std::optional<int> stereoSeparation;
    std::optional<double> gainDb;
    // The window's own.
    std::optional<std::string> geometry; // "x,y,width,height" and ",maximized" when it was
    std::optional<std::string> lastFolder;
    std::vector<std::string> recentFiles; // most recent first
    std::optional<RepeatMode> repeat;
};

// The settings in a settings file's text. Values that do not parse are left out (the command line names
// them when it reads the file).
[[nodiscard]] WindowSettings parseWindowSettings(const std::string& text);

// The file's text with the window's settings in it: lines of keys the window keeps are replaced where they
// were (or dropped when the setting is absent), new ones are appended, and every other line (comments, the
// other commands' keys) stays as it was.
[[nodiscard]] std::string mergeWindowSettings(const std::string& oldText, const WindowSettings& settings);

// Puts `path` first in the list, without duplicates, at most kMaxRecentFiles long.
void addRecentFile(WindowSettings& settings, const std::string& path);

// Geometry as text and back; nullopt for text that is not one.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};
[[nodiscard]] std::string geometryText(const WindowGeometry& geometry);
[[nodiscard]] std::optional<WindowGeometry> parseGeometry(const std::string& text);

// Reads a whole file; false with the reason when it exists but cannot be read (a missing file reads as "").
bool readTextFile(const std::string& path, std::string& text, std::string& error);
// Writes the file through a temporary one beside it that replaces it at once, so that a crash or a full
// disk never leaves half a file; makes the folders on the way. False with the reason.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);

} // namespace tarnwick::gui

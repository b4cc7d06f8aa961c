// The window's decisions that need no window: texts, the play button's states, slider maths and export
// naming.
#pragma once

#include "app/PlaybackSnapshot.h"

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gui {

inline constexpr const char* kPlayText = "&Play";
inline constexpr const char* kPauseText = "&Pause";
inline constexpr const char* kResumeText = "&Resume";
inline constexpr const char* kIdleStatus = "Status: Idle";
inline constexpr const char* kPausedStatus = "Status: Paused";

// Every format the player opens, as description and pattern pairs separated by '|': all of them first, then
// one entry per format.
[[nodiscard]] std::string openFilter();
inline constexpr const char* kExportFilter = "Fasttracker 2 (*.xm)|*.xm|Protracker (*.mod)|*.mod||";
inline constexpr const char* kExportDefaultExtension = ".xm";

inline constexpr const char* kLoadErrorCaption = "Error while loading file";
inline constexpr const char* kLoadErrorAdvice =
    "This might be a corrupt module, a different subversion, or no module at all.";
inline constexpr const char* kExportErrorCaption = "Error while exporting";
inline constexpr const char* kPlayErrorCaption = "Error while playing";

// The load error box's text: the file and the reason as the command line words them; for a file that could
// be read but not loaded, followed by the classic advice.
[[nodiscard]] std::string loadErrorText(const std::string& path, const std::string& reason,
                                        bool fileReadable);
// The export error box's text: the file and the writer's reason.
[[nodiscard]] std::string exportErrorText(const std::string& path, const std::string& reason);
// The text shown when the sound device cannot be opened: the device, why, and how to pick another.
[[nodiscard]] std::string deviceErrorText(const std::string& device, const std::string& reason);

// Keys a slider answers: arrows step by a hundredth of the range (at least 1), Page Up and Down by a tenth,
// Home and End go to the ends. Right, Up and Page Up go towards the maximum.
enum class SliderKey { Left, Right, Up, Down, PageUp, PageDown, Home, End };
[[nodiscard]] int sliderValueForKey(SliderKey key, int value, int minimum, int maximum);

// The status line: idle, paused, or the position, channels and tempo of the playing song. The loaded song's
// warnings follow the idle and paused texts; the playing line has no room for them.
[[nodiscard]] std::string statusText(const PlaybackSnapshot& view,
                                     const std::vector<std::string>& warnings = {});

// "current/count" (current 0-based) for songs with subsongs, "n/a" for the others.
[[nodiscard]] std::string subsongCounterText(bool hasSubsongs, int currentSubsong, int subsongCount);

// What the play button does, decided by whether a song plays and by the button's own text.
enum class PlayAction { Pause, Resume, Start };
[[nodiscard]] PlayAction playToggleAction(bool playing, const std::string& buttonText);

// The slider value under a point at `coord` on a channel from `left` to `right` for a range min..max, rounded
// half up; may lie outside the range when the point is outside the channel. Empty for a channel without
// width.
[[nodiscard]] std::optional<int> sliderValueAtPoint(int coord, int left, int right, int minimum, int maximum);

// The position slider's value for a playing position of `percent` (0..100).
[[nodiscard]] int positionSliderValue(float percent);
// The percentage a position slider value seeks to.
[[nodiscard]] float seekPercentForSlider(int sliderValue);

// The name proposed for an export: the loaded path without the extension of its file name.
[[nodiscard]] std::string exportDefaultName(const std::string& loadedPath);

// The pattern of the 0-based `index`-th type of a '|'-separated filter without its first character
// ("*.xm" gives ".xm"); empty when the filter has no such type.
[[nodiscard]] std::optional<std::string> filterExtension(const std::string& filter, int index);

// The file name shown in the export dialog once the type changes from oldExtension to newExtension: a name
// ending in the old type's extension (any case) gets the new one; any other name is left as typed.
[[nodiscard]] std::string nameForType(const std::string& name, const std::string& oldExtension,
                                      const std::string& newExtension);

// The filter in the form the toolkit's file dialogs take (no closing "||").
[[nodiscard]] std::string toolkitFilter(const std::string& filter);

// Where an export goes once the user confirmed `chosenPath` with the type's `extension`.
struct ExportTarget {
    std::string path;
    // The name had no extension, so the dialog's own overwrite check did not see the final name.
    bool askBeforeOverwrite = false;
};
[[nodiscard]] ExportTarget exportTarget(const std::string& chosenPath, const std::string& extension);

// "Tarnwick v1.2.3" from a dotted version text; the name alone when the text holds no version.
[[nodiscard]] std::string versionLine(const std::string& name, const std::string& version);

} // namespace tarnwick::gui

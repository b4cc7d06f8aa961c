// What the terminal player shows above its status line on a key: the pattern playing, channel meters, the
// instruments, the samples or the message. Each view is plain text fitted to the terminal, so nothing wraps.
#pragma once

#include "core/Module.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::cli {

enum class PlayView { None, Pattern, Meters, Instruments, Samples, Message };

// The view a --view name or a key stands for; nullopt for a name or key that is none.
[[nodiscard]] std::optional<PlayView> playViewNamed(const std::string& name);
[[nodiscard]] std::optional<PlayView> playViewForKey(char key);
// The names --view takes, for its help.
[[nodiscard]] const std::vector<std::string>& playViewNames();

// Lines a view may take on a terminal `rows` high: what is left under the status line and a spare line,
// at most 32; 0 when too little is left.
[[nodiscard]] int viewLinesFor(int rows);

// The pattern that `order` plays, around `row` (marked with '>'): a heading and lines-1 rows, channels from
// firstChannel as columns, as many as fit `columns` (cells narrow to note and instrument, then note only,
// when fewer than four would fit in full).
[[nodiscard]] std::vector<std::string> patternView(const Module& module, int order, int row, int firstChannel,
                                                   int columns, int lines);

// One bar per channel from firstChannel for the levels (0..1) of what each channel adds, in as many columns
// as the lines need; muted channels are marked. Channels that do not fit are left out.
[[nodiscard]] std::vector<std::string> meterView(const std::vector<float>& levels,
                                                 std::uint64_t mutedChannels, int firstChannel, int columns,
                                                 int lines);

// A titled list, `lines` lines at most, from item `first` on; the heading says which items show.
[[nodiscard]] std::vector<std::string>
listView(const std::string& title, const std::vector<std::string>& items, int first, int columns, int lines);

} // namespace tarnwick::cli

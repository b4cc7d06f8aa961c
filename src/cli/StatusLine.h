// The text the terminal player shows: its status line, the short keys hint and the keys help, each fitted
// to the terminal's width so that nothing wraps.
#pragma once

#include "app/PlaybackSnapshot.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::cli {

// Columns a text takes on a terminal: one per character (UTF-8 sequences count once).
[[nodiscard]] int displayWidth(const std::string& text);
// The text cut so that it takes fewer than `columns` columns: the last column stays free, because writing
// there makes some terminals wrap. A cut text ends in "...".
[[nodiscard]] std::string fitToWidth(const std::string& text, int columns);

// "m:ss", or "h:mm:ss" from an hour on.
[[nodiscard]] std::string clockText(double seconds);

// The status line for a terminal `columns` wide. Less important fields give way first (channels, volume,
// subsong, tempo), and a progress bar fills what room is left on wide terminals.
[[nodiscard]] std::string statusLine(const PlaybackSnapshot& status, int columns);

// One line pointing at the keys, as much of the list as fits.
[[nodiscard]] std::string keysHint(int columns);
// The full list of keys, one per line, each fitted to the width.
[[nodiscard]] std::vector<std::string> keysHelp(int columns);
// The same list for --help.
[[nodiscard]] std::string keysHelpText();

} // namespace tarnwick::cli

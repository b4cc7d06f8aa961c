// The text the terminal player shows: its status line, the short keys hint and the keys help, each fitted
// to the terminal's width so that nothing wraps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::cli {

struct PlayStatus {
    bool paused = false;
    double elapsedSeconds = 0.0;
    double totalSeconds = 0.0;
    bool totalKnown = false; // false: the song runs on past what was measured
    int order = 0;           // counted from 0, as the window shows it
    int orderCount = 0;
    int row = 0;
    int activeChannels = 0;
    int mixedChannels = 0;
    int bpm = 0;
    int speed = 0;
    int subsong = 0; // 1-based; 0 when the song has no subsongs
    int subsongCount = 0;
    int volume = 0;
    bool loop = false;
    std::uint32_t mutedChannels = 0; // bit c: channel c + 1 is muted
};

// Columns a text takes on a terminal: one per character (UTF-8 sequences count once).
[[nodiscard]] int displayWidth(const std::string& text);
// The text cut so that it takes fewer than `columns` columns: the last column stays free, because writing
// there makes some terminals wrap. A cut text ends in "...".
[[nodiscard]] std::string fitToWidth(const std::string& text, int columns);

// "m:ss", or "h:mm:ss" from an hour on.
[[nodiscard]] std::string clockText(double seconds);

// The status line for a terminal `columns` wide. Less important fields give way first (channels, volume,
// subsong, tempo), and a progress bar fills what room is left on wide terminals.
[[nodiscard]] std::string statusLine(const PlayStatus& status, int columns);

// One line pointing at the keys, as much of the list as fits.
[[nodiscard]] std::string keysHint(int columns);
// The full list of keys, one per line, each fitted to the width.
[[nodiscard]] std::vector<std::string> keysHelp(int columns);
// The same list for --help.
[[nodiscard]] std::string keysHelpText();

} // namespace tarnwick::cli

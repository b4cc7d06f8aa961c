// Building the terminal player's lines: fields in order of importance, dropped from the least important
// until the line fits.
#include "cli/StatusLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarnwick::cli {

namespace {
struct KeyEntry {
    const char* keys;
    const char* action;
};

// The rows are shown in this order by keysHelp and keysHelpText.
constexpr KeyEntry kKeys[] = {
    {"space", "pause / resume"},
    {", .  Down Up", "seek back / forward 10 seconds"},
    {"Left Right", "previous / next order"},
    {"p n", "previous / next subsong"},
    {"< b  > Enter", "previous / next file"},
    {"l", "loop on / off"},
    {"v m", "pattern view / channel meters"},
    {"i s c", "instruments / samples / message"},
    {"[ ]", "move the view's channels, scroll its list"},
    {"1..9 0", "mute / unmute channel 1..10"},
    {"+ -", "volume up / down"},
    {"h ?", "show these keys"},
    {"q", "quit"},
};

// UTF-8 continuation bytes have the form 10xxxxxx. Lead bytes and ASCII do not.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

struct Field {
    std::string text;
    int rank; // 0 always stays; higher ranks give way first
};
} // namespace

// Counts code points, not bytes: "é" is two bytes but one column. Every character counts as one
// column.
int displayWidth(const std::string& text) {
    int width = 0;
    for (char c : text)
        if (!isContinuationByte(c)) ++width;
    return width;
}

// The room is columns minus one. For example, 20 columns and a 25-character text give a room of
// 19: 16 characters plus "...". Below 4 columns of room the text is cut with no ellipsis.
std::string fitToWidth(const std::string& text, int columns) {
    const int room = std::max(columns - 1, 0);
    if (displayWidth(text) <= room) return text;
    const std::string ellipsis = room >= 4 ? "..." : "";
    const int keep = room - static_cast<int>(ellipsis.size());
    std::size_t end = 0;
    // Stops at the first lead byte after keep characters, so a multibyte character is never split.
    for (int width = 0; end < text.size(); ++end) {
        if (isContinuationByte(text[end])) continue;
        if (width == keep) break;
        ++width;
    }
    return text.substr(0, end) + ellipsis;
}

std::string clockText(double seconds) {
    // NaN fails the comparison too, so negative and NaN times both show 0:00.
    if (!(seconds > 0.0)) seconds = 0.0;
    // Capped at 359999 seconds, which shows as 99:59:59.
    const auto whole = static_cast<long>(std::floor(std::min(seconds, 359999.0)));
    char text[32];
    // For example, 3725 seconds gives 1:02:05, and 125 gives 2:05.
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, (whole / 60) % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

std::string statusLine(const PlaybackSnapshot& s, int columns) {
    std::vector<Field> fields;
    // "Paused " is padded to the width of "Playing", so the fields after it do not shift on pause.
    fields.push_back({s.paused ? "Paused " : "Playing", 0});
    fields.push_back(
        {clockText(s.elapsedSeconds) + "/" + (s.pieceComplete ? clockText(s.pieceSeconds) : "?:??"), 0});
    if (s.repeat) fields.push_back({"Loop", 1});
    fields.push_back({"Ord " + std::to_string(s.order) + "/" + std::to_string(s.orderCount) + " Row " +
                          std::to_string(s.row),
                      1});
    fields.push_back({"BPM " + std::to_string(s.bpm), 2});
    fields.push_back({"Spd " + std::to_string(s.speed), 2});
    if (s.hasSubsongs)
        fields.push_back({"Sub " + std::to_string(s.subsong + 1) + "/" + std::to_string(s.subsongCount), 3});
    if (s.mutedChannels != 0) {
        std::string muted = "Mute";
        char separator = ' ';
        // Bit c stands for channel c+1. For example, a mask of 0b101 gives "Mute 1,3".
        for (int c = 0; c < 64; ++c)
            if ((s.mutedChannels >> c) & 1u) {
                muted += separator + std::to_string(c + 1);
                separator = ',';
            }
        fields.push_back({muted, 1}); // asked for by a key, so it stays as long as it can
    }
    fields.push_back({"Vol " + std::to_string(s.volume), 4});
    fields.push_back({"Ch " + std::to_string(s.activeChannels) + "/" + std::to_string(s.mixedChannels), 5});

    const int room = std::max(columns - 1, 0);
    // Each field's width plus one separating space, minus the space that the last field does not
    // need.
    const auto width = [&fields] {
        int total = 0;
        for (const Field& f : fields) total += displayWidth(f.text) + 1;
        return total - 1;
    };
    // Ends once the fields fit or only rank-0 fields remain. fitToWidth then cuts whatever is
    // still too wide.
    while (width() > room) {
        // The last of the highest rank goes first.
        auto drop = fields.end();
        for (auto f = fields.begin(); f != fields.end(); ++f)
            if (f->rank > 0 && (drop == fields.end() || f->rank >= drop->rank)) drop = f;
        if (drop == fields.end()) break;
        fields.erase(drop);
    }
    std::string line;
    for (const Field& f : fields) line += (line.empty() ? "" : " ") + f.text;
    // A bar for what room is left: at least ten cells, at most forty.
    const int left = room - displayWidth(line) - 3;
    if (left >= 10 && s.pieceComplete && s.pieceSeconds > 0.0) {
        const int cells = std::min(left, 40);
        const double fraction = std::clamp(s.elapsedSeconds / s.pieceSeconds, 0.0, 1.0);
        const int filled = static_cast<int>(fraction * cells);
        line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(cells - filled), '-') + "]";
    }
    return fitToWidth(line, columns);
}

std::string keysHint(int columns) {
    std::string hint = "Keys: h or ? lists them, q quits";
    const std::string full = "Keys: space pause  ,. seek  <> file  l loop  1-0 mute  +- vol  h help  q quit";
    // The comparison is strictly less than columns, so the full list is used only if it leaves the
    // last column free.
    if (displayWidth(full) < columns) hint = full;
    return fitToWidth(hint, columns);
}

std::vector<std::string> keysHelp(int columns) {
    std::vector<std::string> lines;
    for (const KeyEntry& k : kKeys) {
        std::string keys = k.keys;
        // Pads the keys to 14 characters, so that actions line up in one column unless a key text
        // is longer.
        keys.resize(std::max<std::size_t>(keys.size(), 14), ' ');
        lines.push_back(fitToWidth("  " + keys + k.action, columns));
    }
    return lines;
}

std::string keysHelpText() {
    std::string text = "Keys while playing in a terminal:\n";
    // A width of 1000 keeps any line from being cut.
    for (const std::string& line : keysHelp(1000)) text += line + "\n";
    return text;
}

} // namespace tarnwick::cli

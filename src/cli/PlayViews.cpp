// The views of the terminal player, as pure text: the play loop draws them and tests read them.
#include "cli/PlayViews.h"

#include "app/PatternText.h"
#include "cli/StatusLine.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::cli {

namespace {

// Upper bound on view lines, whatever the terminal's height.
constexpr int kMaxViewLines = 32;

struct ViewName {
    PlayView view;
    const char* name;
    char key;
};

// One table drives name lookup, key lookup and the names listed for --view; the order here is the
// order of the help list.
constexpr ViewName kViews[] = {
    {PlayView::Pattern, "pattern", 'v'},         {PlayView::Meters, "meters", 'm'},
    {PlayView::Instruments, "instruments", 'i'}, {PlayView::Samples, "samples", 's'},
    {PlayView::Message, "message", 'c'},
};

// Pads to at least two digits: 7 becomes "07", while 123 stays "123".
std::string twoDigits(int value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// A row number as wide as the pattern's longest, as the status line counts them.
std::string rowNumber(int row, int rowCount) {
    // Three digits when the pattern has more than 100 rows: row 5 of 64 is "05", and of 128 is
    // "005".
    std::string text = std::to_string(row);
    const std::size_t width = rowCount > 100 ? 3 : 2;
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

// The part of a full cell text that a narrow column shows.
std::string cellPart(const std::string& cell, int width) {
    // A column narrower than a full cell shows note and instrument if they fit, and otherwise the
    // note only.
    if (width >= kPatternCellWidth) return cell;
    if (width >= kCellInstrumentAt + kCellInstrumentWidth)
        return cell.substr(0, kCellInstrumentAt + kCellInstrumentWidth);
    return cell.substr(0, kCellNoteWidth);
}

} // namespace

std::optional<PlayView> playViewNamed(const std::string& name) {
    for (const ViewName& v : kViews)
        if (name == v.name) return v.view;
    return std::nullopt;
}

std::optional<PlayView> playViewForKey(char key) {
    for (const ViewName& v : kViews)
        if (key == v.key) return v.view;
    return std::nullopt;
}

const std::vector<std::string>& playViewNames() {
    // Built once, on the first call, from the view table.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const ViewName& v : kViews) list.emplace_back(v.name);
        return list;
    }();
    return names;
}

int viewLinesFor(int rows) {
    // Two rows are kept for the status line and a spare one. Examples: 24 rows give 22, 60 give
    // 32, and 3 give 1, which becomes 0 since a view needs a heading and a line.
    const int lines = std::min(rows - 2, kMaxViewLines);
    return lines >= 2 ? lines : 0;
}

std::vector<std::string> patternView(const Module& module, int order, int row, int firstChannel, int columns,
                                     int lines) {
    std::vector<std::string> out;
    if (lines <= 0 || columns <= 1) return out;
    const int pattern = patternAtOrder(module, order);
    const int channels = module.channelCount;
    firstChannel = std::clamp(firstChannel, 0, std::max(channels - 1, 0));
    // The last column stays unused, and 4 columns go to the '>' marker and a row number of up to
    // three digits. Each cell also costs one '|'.
    const int room = columns - 1 - 4; // the row number and its marker
    const int remaining = std::max(channels - firstChannel, 0);
    int cellWidth = kPatternCellWidth;
    // Takes the widest cell width at which min(remaining, 4) channels fit. If none does, the loop
    // ends on the note-only width.
    for (const int width : {kPatternCellWidth, kCellInstrumentAt + kCellInstrumentWidth, kCellNoteWidth}) {
        cellWidth = width;
        if (room / (width + 1) >= std::min(remaining, 4)) break;
    }
    const int shown = std::clamp(room / (cellWidth + 1), 0, remaining);

    std::string heading = "Ord " + std::to_string(order) + "/" + std::to_string(module.orderCount);
    heading += pattern >= 0 ? "  Pat " + std::to_string(pattern) : "  no pattern";
    if (shown > 0)
        heading += "  Ch " + std::to_string(firstChannel + 1) + "-" + std::to_string(firstChannel + shown) +
                   " of " + std::to_string(channels);
    if (shown < channels) heading += "  [ ] move";
    out.push_back(fitToWidth(heading, columns));
    if (pattern < 0) return out;

    const int rowsShown = lines - 1;
    const int rowCount = patternRows(module, pattern);
    // Centres the playing row: with 21 rows shown, firstRow is row-10 and the playing row is the
    // eleventh line.
    const int firstRow = row - (rowsShown - 1) / 2;
    const auto cells = patternText(module, pattern, firstRow, rowsShown, firstChannel, shown);
    for (int r = 0; r < rowsShown; ++r) {
        const int at = firstRow + r;
        std::string line;
        // Rows before the start or past the end of the pattern stay blank so the playing row keeps
        // its place.
        if (at >= 0 && at < rowCount) {
            line = (at == row ? ">" : " ") + rowNumber(at, rowCount);
            for (const std::string& cell : cells[static_cast<std::size_t>(r)])
                line += "|" + cellPart(cell, cellWidth);
        }
        out.push_back(fitToWidth(line, columns));
    }
    return out;
}

std::vector<std::string> meterView(const std::vector<float>& levels, std::uint64_t mutedChannels,
                                   int firstChannel, int columns, int lines) {
    std::vector<std::string> out;
    if (lines <= 0 || columns <= 1) return out;
    const int channels = static_cast<int>(levels.size());
    firstChannel = std::clamp(firstChannel, 0, std::max(channels - 1, 0));
    const int rows = lines - 1;
    // An entry is "NN" and a mute mark, then its bar; at least six cells of bar.
    constexpr int kLabel = 4;
    constexpr int kMinBar = 6;
    const int room = columns - 1;
    // Each entry needs at least 10 cells plus a one-cell gap, and the last entry has no gap, hence
    // room+1. At 80 columns, room is 79 and 80/11 gives 7 columns at most.
    const int maxColumns = std::max(1, (room + 1) / (kLabel + kMinBar + 1));
    const int remaining = std::max(channels - firstChannel, 0);
    // Uses as many columns as needed to fit the channels in `rows`, rounding up. With 16 channels,
    // 9 rows and 80 columns: 2 columns, each entry 80/2-1 = 39 wide with a 35-cell bar, and all 16
    // channels shown.
    const int meterColumns = std::clamp((remaining + rows - 1) / std::max(rows, 1), 1, maxColumns);
    const int entryWidth = (room + 1) / meterColumns - 1;
    const int bar = entryWidth - kLabel;
    const int shown = std::min(remaining, meterColumns * rows);

    std::string heading = "Channel levels";
    if (shown > 0)
        heading += "  " + std::to_string(firstChannel + 1) + "-" + std::to_string(firstChannel + shown) +
                   " of " + std::to_string(channels);
    if (shown < channels) heading += "  [ ] move";
    out.push_back(fitToWidth(heading, columns));
    if (bar < 1) return out;
    const int usedRows = std::min(rows, shown);
    for (int r = 0; r < usedRows; ++r) {
        std::string line;
        for (int col = 0; col < meterColumns; ++col) {
            // Channels fill each column top to bottom: with 16 channels over 9 used rows, column 0
            // holds channels 1-9 and column 1 holds 10-16.
            const int index = col * usedRows + r;
            if (index >= shown) break;
            const int channel = firstChannel + index;
            // The mute mask has 64 bits, so channels from 64 up are never marked muted.
            const bool muted = channel < 64 && ((mutedChannels >> channel) & 1u) != 0;
            const float level = std::clamp(levels[static_cast<std::size_t>(channel)], 0.0f, 1.0f);
            // Loudness is heard on a log scale: the bar spans 48 dB, so quiet channels still show.
            const double db = level > 0.0f ? 20.0 * std::log10(level) : -100.0;
            // Maps -48..0 dB onto 0..bar cells. With a 35-cell bar, level 1 fills all 35; level
            // 0.5 (about -6 dB) gives 41.98/48*35 = 30.6, rounded to 31; silence (-100) is clamped
            // to 0.
            const int filled = std::clamp(static_cast<int>(std::lround((db + 48.0) / 48.0 * bar)), 0, bar);
            std::string entry = twoDigits(channel + 1) + (muted ? "M " : "  ");
            entry += std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(bar - filled), '.');
            line += (col == 0 ? "" : " ") + entry;
        }
        out.push_back(fitToWidth(line, columns));
    }
    return out;
}

std::vector<std::string> listView(const std::string& title, const std::vector<std::string>& items, int first,
                                  int columns, int lines) {
    std::vector<std::string> out;
    if (lines <= 0 || columns <= 1) return out;
    const int count = static_cast<int>(items.size());
    const int rows = lines - 1;
    // Keeps the window on the last full page: 30 items in 9 rows start at item 21 at most.
    first = std::clamp(first, 0, std::max(count - rows, 0));
    const int shown = std::min(rows, count - first);
    std::string heading = title;
    // An empty list says "none"; the range and scroll hint appear only when not every item fits.
    if (count == 0)
        heading += ": none";
    else if (shown < count)
        heading += "  " + std::to_string(first + 1) + "-" + std::to_string(first + shown) + " of " +
                   std::to_string(count) + "  [ ] scroll";
    out.push_back(fitToWidth(heading, columns));
    for (int i = 0; i < shown; ++i)
        out.push_back(fitToWidth(items[static_cast<std::size_t>(first + i)], columns));
    return out;
}

} // namespace tarnwick::cli

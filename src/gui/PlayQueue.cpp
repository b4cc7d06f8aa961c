// The songs queued in the window and what plays after each.
#include "gui/PlayQueue.h"

#include <cmath>
#include <cstdio>

namespace tarnwick::gui {

// Queue is handled after the switch, so every path returns a word. repeatModeNamed relies on these
// exact words to map back.
const char* repeatModeWord(RepeatMode mode) {
    switch (mode) {
    case RepeatMode::Off: return "off";
    case RepeatMode::Song: return "song";
    case RepeatMode::Queue: break;
    }
    return "queue";
}

// Only an exact, case-sensitive match with one of the three words is accepted. Anything else
// answers nullopt.
std::optional<RepeatMode> repeatModeNamed(const std::string& word) {
    for (RepeatMode mode : {RepeatMode::Off, RepeatMode::Song, RepeatMode::Queue})
        if (word == repeatModeWord(mode)) return mode;
    return std::nullopt;
}

// first is the size before appending, which is the index of the first new entry. An empty list of
// paths adds nothing and answers -1. New entries start undescribed.
int PlayQueue::add(const std::vector<std::string>& paths) {
    const int first = size();
    for (const std::string& path : paths) {
        QueueEntry entry;
        entry.path = path;
        items.push_back(std::move(entry));
    }
    return size() > first ? first : -1;
}

void PlayQueue::clear() {
    items.clear();
    currentIndex = -1;
}

// An index outside the queue clears the current entry instead of keeping a stale one.
void PlayQueue::setCurrent(int index) {
    currentIndex = index >= 0 && index < size() ? index : -1;
}

// Removing an entry before the current one shifts the index down so it still names the same song.
// For example, current 3 with entry 1 removed becomes 2. Out-of-range indices are ignored.
void PlayQueue::remove(int index) {
    if (index < 0 || index >= size()) return;
    items.erase(items.begin() + index);
    if (index == currentIndex)
        currentIndex = -1;
    else if (index < currentIndex)
        --currentIndex;
}

int PlayQueue::nextUndescribed() const {
    for (int i = 0; i < size(); ++i)
        if (!items[static_cast<std::size_t>(i)].described) return i;
    return -1;
}

// A lone song in Queue mode counts as repeating, because wrapping to the first entry would reload
// the same file.
bool PlayQueue::songRepeats(RepeatMode mode) const {
    return mode == RepeatMode::Song || (mode == RepeatMode::Queue && size() <= 1);
}

std::optional<int> PlayQueue::afterPassEnds(RepeatMode mode) const {
    if (songRepeats(mode)) return std::nullopt; // the player itself goes round again
    return next(mode);
}

// With no current entry (-1), the first entry is next. At the last entry, only Queue mode wraps to
// 0.
std::optional<int> PlayQueue::next(RepeatMode mode) const {
    if (empty()) return std::nullopt;
    if (currentIndex + 1 < size()) return currentIndex + 1;
    if (mode == RepeatMode::Queue) return 0;
    return std::nullopt;
}

// With the current entry at 0 or none, Queue mode wraps to the last entry and the other modes
// answer nothing.
std::optional<int> PlayQueue::previous(RepeatMode mode) const {
    if (empty()) return std::nullopt;
    if (currentIndex > 0) return currentIndex - 1;
    if (mode == RepeatMode::Queue) return size() - 1;
    return std::nullopt;
}

std::string clockText(double seconds) {
    // The negated test also rejects NaN, which fails every comparison.
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) return "--:--";
    // Fractions are dropped: 83.9 seconds gives "1:23" and 3723 gives "1:02:03".
    const auto whole = static_cast<long long>(seconds);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string timeText(double elapsed, double length, bool complete) {
    // A length of zero or less gives "--:--" and never gets the "+".
    const std::string total = length > 0.0 ? clockText(length) + (complete ? "" : "+") : "--:--";
    return clockText(elapsed) + " / " + total;
}

std::string windowTitle(const std::string& songTitle) {
    if (songTitle.empty()) return "Tarnwick";
    return songTitle + " \u2014 Tarnwick";
}

} // namespace tarnwick::gui

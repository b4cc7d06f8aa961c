// The songs queued in the window and what plays after each: the order, the repeat mode and the step taken
// when a song's pass ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gui {

// Off: the queue plays once. Song: the song playing repeats. Queue: the queue starts again after its last
// song (a queue of one song repeats that song).
enum class RepeatMode { Off, Song, Queue };

[[nodiscard]] const char* repeatModeWord(RepeatMode mode);
[[nodiscard]] std::optional<RepeatMode> repeatModeNamed(const std::string& word);

struct QueueEntry {
    std::string path;
    // Filled once the file was read for the list; until then the list shows the file name.
    bool described = false;
    bool loadable = false;
    std::string title;
    std::string format;
    double seconds = 0.0;
    bool complete = true;
};

class PlayQueue {
  public:
    // Appends the files; answers the index of the first one added (-1 when none was).
    int add(const std::vector<std::string>& paths);
    void clear();
    [[nodiscard]] int size() const { return static_cast<int>(items.size()); }
    [[nodiscard]] bool empty() const { return items.empty(); }
    [[nodiscard]] const QueueEntry& at(int index) const { return items.at(static_cast<std::size_t>(index)); }
    [[nodiscard]] QueueEntry& at(int index) { return items.at(static_cast<std::size_t>(index)); }
    // The entry playing or last played; -1 before any.
    [[nodiscard]] int current() const { return currentIndex; }
    void setCurrent(int index);
    // Removes one entry, keeping the current one current (or none, when it was removed).
    void remove(int index);
    // The first entry not yet described, or -1.
    [[nodiscard]] int nextUndescribed() const;

    // The player repeats the song by itself in Song mode and for a queue of one song in Queue mode.
    [[nodiscard]] bool songRepeats(RepeatMode mode) const;
    // What plays once the current song's pass has ended: the next entry, the first again in Queue mode,
    // or nothing.
    [[nodiscard]] std::optional<int> afterPassEnds(RepeatMode mode) const;
    // The Next and Previous buttons: they wrap around in Queue mode and stop at the ends otherwise.
    [[nodiscard]] std::optional<int> next(RepeatMode mode) const;
    [[nodiscard]] std::optional<int> previous(RepeatMode mode) const;

  private:
    std::vector<QueueEntry> items;
    int currentIndex = -1;
};

// "1:23" (and "1:02:03" past an hour); "--:--" for an unknown length.
[[nodiscard]] std::string clockText(double seconds);
// "1:23 / 3:41"; the length gets a "+" when the song runs on past what was measured, and is "--:--" when
// unknown (0).
[[nodiscard]] std::string timeText(double elapsed, double length, bool complete);
// "Title — Tarnwick", or "Tarnwick" without a song.
[[nodiscard]] std::string windowTitle(const std::string& songTitle);

} // namespace tarnwick::gui

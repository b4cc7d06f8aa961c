// Playlists and the order of play.
#include "cli/PlayQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarnwick::cli {

// Appends to `entries` without clearing it, so several playlists pile up in order; entries read
// before a failure stay appended.
bool readPlaylist(const std::string& path, std::vector<std::string>& entries,
                  std::vector<std::string>& skipped, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A folder is reported with its own reason before any attempt to read it.
    if (fs::is_directory(path, ec)) {
        error = "is a folder, not a playlist";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot read the playlist: ") + std::strerror(errno);
        return false;
    }
    const fs::path folder = fs::path(path).parent_path();
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // A UTF-8 byte order mark is stripped, and only at the start of the first line.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        // Trailing carriage returns (from CRLF files), spaces and tabs are trimmed. Blank lines
        // and lines starting with '#', such as M3U directives, are then skipped.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line.erase(0, start);
        // Any entry containing "://" is treated as a URL and goes to `skipped`.
        if (line.find("://") != std::string::npos) {
            skipped.push_back(line);
            continue;
        }
        const fs::path entry(line);
        // Relative entries are joined to the playlist's folder: entry "x.mod" in "music/a.m3u"
        // becomes "music/x.mod".
        entries.push_back(entry.is_absolute() ? line : (folder / entry).string());
    }
    // bad() is set by a read error, not by reaching the end of the file normally.
    if (in.bad()) {
        error = "cannot read the playlist to its end";
        return false;
    }
    return true;
}

PlayQueue::PlayQueue(std::vector<std::string> files, bool shuffle, bool loopAll, std::uint32_t seed)
    : order_(std::move(files)), shuffle_(shuffle), loopAll_(loopAll), random_(seed) {
    // An empty list ends at once, so current() returns null from the start.
    ended_ = order_.empty();
    if (shuffle_) std::shuffle(order_.begin(), order_.end(), random_);
}

void PlayQueue::shuffleOrder() {
    const std::vector<std::string> last = order_;
    // A pass that repeats the last one would not sound shuffled; a few tries make that all but impossible.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::shuffle(order_.begin(), order_.end(), random_);
        // Lists of zero or one file stop after one try, since only one order exists.
        if (order_ != last || order_.size() < 2) break;
    }
}

const std::string* PlayQueue::current() const {
    return ended_ ? nullptr : &order_[index_];
}

void PlayQueue::next() {
    if (ended_) return;
    if (++index_ < order_.size()) return;
    // Without loopAll, moving past the last file ends the queue; with it, index returns to 0, the
    // pass count rises and, when shuffling, a fresh order is drawn.
    if (!loopAll_) {
        ended_ = true;
        index_ = 0;
        return;
    }
    index_ = 0;
    ++pass_;
    if (shuffle_) shuffleOrder();
}

void PlayQueue::previous() {
    if (ended_) return;
    // Across a pass boundary only the index and pass count move back: the current order stands in
    // for the previous pass, so the file reached is this order's last.
    if (index_ > 0) {
        --index_;
    } else if (loopAll_ && pass_ > 0) {
        // The order of the pass before is gone once reshuffled; its end is this order's end.
        --pass_;
        index_ = order_.size() - 1;
    }
}

} // namespace tarnwick::cli

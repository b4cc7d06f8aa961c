// The files play goes through: the command line's and those of M3U playlists, in order or shuffled, once
// or again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::cli {

// The entries of the M3U playlist at `path`: comment and blank lines skipped, paths relative to the list's
// folder made from it. A list is data only: entries are file names, never run or fetched (a URL is left out
// and named in `skipped`). False with the reason in `error` when the list cannot be read.
[[nodiscard]] bool readPlaylist(const std::string& path, std::vector<std::string>& entries,
                                std::vector<std::string>& skipped, std::string& error);

class PlayQueue {
  public:
    // With shuffle, each pass plays every file once in a random order, a new one each pass (different from
    // the last when the list has more than one file); with loopAll, passes follow each other for ever.
    PlayQueue(std::vector<std::string> files, bool shuffle, bool loopAll, std::uint32_t seed);

    // The file to play, or null once the queue has ended.
    [[nodiscard]] const std::string* current() const;
    // On to the next file (the next pass after the last one, when looping).
    void next();
    // Back to the previous file; at the first file of the first pass it stays there (the last of the pass
    // before, when looping past the first pass).
    void previous();
    [[nodiscard]] bool atFirst() const { return index_ == 0 && (pass_ == 0 || !loopAll_); }
    [[nodiscard]] std::size_t size() const { return order_.size(); }
    [[nodiscard]] int pass() const { return pass_; }
    // The files of the current pass in the order they play.
    [[nodiscard]] const std::vector<std::string>& order() const { return order_; }

  private:
    void shuffleOrder();

    std::vector<std::string> order_;
    std::size_t index_ = 0;
    int pass_ = 0;
    bool shuffle_;
    bool loopAll_;
    bool ended_ = false;
    std::mt19937 random_;
};

} // namespace tarnwick::cli

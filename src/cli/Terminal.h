// Raw keyboard input on a terminal, restored on every way out: return, exception, stop and interrupt signals.
#pragma once

#include <csignal>
#include <cstddef>
#include <deque>
#include <string>

namespace tarnwick::cli {

enum class Key { None, Space, Left, Right, Up, Down, Enter, Char };

struct KeyPress {
    Key key = Key::None;
    char ch = 0; // for Key::Char
};

// Turns the bytes a terminal sends into key presses. One read may hold several keys (typed quickly, or
// pasted), and an escape sequence may be split between reads.
class KeyDecoder {
  public:
    // Decodes `count` bytes and appends the keys they complete to `keys`.
    void feed(const unsigned char* bytes, std::size_t count, std::deque<KeyPress>& keys);
    // True while the start of an escape sequence waits for the rest.
    [[nodiscard]] bool waiting() const { return !pending_.empty(); }
    // Drops an unfinished sequence (nothing more came), so the next byte is a key of its own.
    void expire() { pending_.clear(); }

  private:
    std::string pending_; // the start of an escape sequence
};

// Puts standard input into non-canonical, no-echo mode for the life of the object. Ctrl-C still raises
// SIGINT. On Ctrl-Z the terminal is restored before the process stops and made raw again when it continues.
class RawTerminal {
  public:
    RawTerminal();
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    [[nodiscard]] bool active() const { return active_; }
    // The next key: one already read, or the first to come within timeoutMs; Key::None when none came.
    [[nodiscard]] KeyPress readKey(int timeoutMs);

  private:
    bool active_ = false;
    KeyDecoder decoder_;
    std::deque<KeyPress> keys_; // read but not handed out yet
};

// Columns of the terminal on standard output; 0 when it is no terminal or does not say.
[[nodiscard]] int terminalColumns();
// Rows of that terminal; 0 likewise.
[[nodiscard]] int terminalRows();

// Notes window size changes (SIGWINCH) for the life of the object; the handler only sets a flag.
class ResizeWatch {
  public:
    ResizeWatch();
    ~ResizeWatch();
    ResizeWatch(const ResizeWatch&) = delete;
    ResizeWatch& operator=(const ResizeWatch&) = delete;
    // True once after each change.
    [[nodiscard]] static bool takeResized();

  private:
    struct sigaction previous_ {};
};

} // namespace tarnwick::cli

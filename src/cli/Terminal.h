// Raw keyboard input on a terminal, restored on every way out: return, exception, stop and interrupt signals.
#pragma once

namespace tarnwick::cli {

enum class Key { None, Space, Left, Right, Enter, Char };

struct KeyPress {
    Key key = Key::None;
    char ch = 0; // for Key::Char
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
    // Waits up to timeoutMs for a key; Key::None when none came.
    [[nodiscard]] KeyPress readKey(int timeoutMs);

  private:
    bool active_ = false;
};

} // namespace tarnwick::cli

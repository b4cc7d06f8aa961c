// Raw terminal mode with restoration from signal handlers, decoding of keys and arrow sequences, and the
// terminal's width with its changes.
#include "cli/Terminal.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tarnwick::cli {

namespace {
// Shared with the signal handlers, which may only use async-signal-safe calls on them.
termios savedMode{};
termios rawMode{};
volatile std::sig_atomic_t rawActive = 0;
struct sigaction previousStop {};
struct sigaction previousContinue {};

extern "C" void onStop(int) {
    if (rawActive) tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    // Stop for real with the default action; the continue handler puts raw mode back.
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
}

extern "C" void onContinue(int);

void installStopHandler() {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
}

extern "C" void onContinue(int) {
    if (rawActive) tcsetattr(STDIN_FILENO, TCSANOW, &rawMode);
    installStopHandler();
}

void restoreAtExit() {
    if (rawActive) tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}
} // namespace

RawTerminal::RawTerminal() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &savedMode) != 0) return;
    rawMode = savedMode;
    rawMode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawMode.c_cc[VMIN] = 0;
    rawMode.c_cc[VTIME] = 0;
    sigaction(SIGTSTP, nullptr, &previousStop);
    sigaction(SIGCONT, nullptr, &previousContinue);
    installStopHandler();
    struct sigaction action {};
    action.sa_handler = onContinue;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCONT, &action, nullptr);
    static bool registered = false;
    if (!registered) registered = std::atexit(restoreAtExit) == 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &rawMode) != 0) {
        sigaction(SIGTSTP, &previousStop, nullptr);
        sigaction(SIGCONT, &previousContinue, nullptr);
        return;
    }
    rawActive = 1;
    active_ = true;
}

RawTerminal::~RawTerminal() {
    if (!active_) return;
    rawActive = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    sigaction(SIGTSTP, &previousStop, nullptr);
    sigaction(SIGCONT, &previousContinue, nullptr);
}

void KeyDecoder::feed(const unsigned char* bytes, std::size_t count, std::deque<KeyPress>& keys) {
    constexpr unsigned char kEscape = 0x1B;
    constexpr std::size_t kLongestSequence = 16;
    for (std::size_t i = 0; i < count;) {
        const unsigned char c = bytes[i];
        if (pending_.empty()) {
            ++i;
            if (c == kEscape)
                pending_.push_back(static_cast<char>(c));
            else if (c == ' ')
                keys.push_back({Key::Space, ' '});
            else if (c == '\n' || c == '\r')
                keys.push_back({Key::Enter, 0});
            else
                keys.push_back({Key::Char, static_cast<char>(c)});
            continue;
        }
        if (pending_.size() == 1) {
            // ESC [ and ESC O start a sequence; anything else means Escape was pressed on its own, which does
            // nothing, and the byte is a key of its own.
            if (c == '[' || c == 'O') {
                pending_.push_back(static_cast<char>(c));
                ++i;
            } else {
                pending_.clear();
            }
            continue;
        }
        if (c >= 0x40 && c <= 0x7E) {
            // The final byte. Arrows are ESC [ A..D (ESC O A..D in application mode); other keys (function
            // keys, arrows with modifiers) do nothing here.
            if (pending_.size() == 2 && c == 'C') keys.push_back({Key::Right, 0});
            if (pending_.size() == 2 && c == 'D') keys.push_back({Key::Left, 0});
            if (pending_.size() == 2 && c == 'A') keys.push_back({Key::Up, 0});
            if (pending_.size() == 2 && c == 'B') keys.push_back({Key::Down, 0});
            pending_.clear();
            ++i;
        } else if (c >= 0x20 && c <= 0x3F && pending_.size() < kLongestSequence) {
            pending_.push_back(static_cast<char>(c));
            ++i;
        } else {
            // Not a sequence after all: drop what was gathered and read the byte afresh.
            pending_.clear();
        }
    }
}

KeyPress RawTerminal::readKey(int timeoutMs) {
    // A terminal sends a whole sequence at once; a start left alone this long (Alt+[ sends ESC [) is no
    // sequence, and waiting on would swallow the next key.
    constexpr int kSequenceWaitMs = 75;
    if (keys_.empty()) {
        const bool waiting = decoder_.waiting();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, waiting ? std::min(timeoutMs, kSequenceWaitMs) : timeoutMs) <= 0 ||
            (input.revents & POLLIN) == 0) {
            if (waiting) decoder_.expire();
            return {};
        }
        unsigned char bytes[64];
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) return {};
        decoder_.feed(bytes, static_cast<std::size_t>(got), keys_);
        if (keys_.empty()) return {};
    }
    const KeyPress press = keys_.front();
    keys_.pop_front();
    return press;
}

int terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

int terminalRows() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

namespace {
volatile std::sig_atomic_t resized = 0;

extern "C" void onResize(int) {
    resized = 1;
}
} // namespace

ResizeWatch::ResizeWatch() {
    resized = 0;
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, &previous_);
}

ResizeWatch::~ResizeWatch() {
    sigaction(SIGWINCH, &previous_, nullptr);
}

bool ResizeWatch::takeResized() {
    if (resized == 0) return false;
    resized = 0;
    return true;
}

} // namespace tarnwick::cli

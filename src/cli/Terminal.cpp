// Raw terminal mode with restoration from signal handlers, and decoding of keys and arrow sequences.
#include "cli/Terminal.h"

#include <csignal>
#include <cstdlib>
#include <poll.h>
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

KeyPress RawTerminal::readKey(int timeoutMs) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, timeoutMs) <= 0 || (input.revents & POLLIN) == 0) return {};
    unsigned char bytes[8];
    const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) return {};
    if (bytes[0] == 0x1B) {
        // Arrow keys arrive as ESC [ C / ESC [ D (or ESC O C / ESC O D in application mode).
        if (got >= 3 && (bytes[1] == '[' || bytes[1] == 'O')) {
            if (bytes[2] == 'C') return {Key::Right, 0};
            if (bytes[2] == 'D') return {Key::Left, 0};
        }
        return {};
    }
    if (bytes[0] == ' ') return {Key::Space, ' '};
    if (bytes[0] == '\n' || bytes[0] == '\r') return {Key::Enter, 0};
    return {Key::Char, static_cast<char>(bytes[0])};
}

} // namespace tarnwick::cli

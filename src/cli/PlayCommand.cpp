// tarnwick play: songs through the sound card, with a live status line and keys on a terminal.
#include "app/CPlayerApp.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"
#include "cli/StatusLine.h"
#include "cli/Terminal.h"

#ifdef TARNWICK_HAVE_ALSA
#include "platform/DeviceFactory.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace tarnwick::cli {

#ifdef TARNWICK_HAVE_ALSA

namespace {

constexpr int kVolumeStep = 16;
constexpr double kSeekSeconds = 10.0;
constexpr int kFallbackColumns = 80;

enum class Outcome { Finished, NextFile, PreviousFile, Quit };

int columnsNow() {
    const int columns = terminalColumns();
    return columns > 0 ? columns : kFallbackColumns;
}

// Plays the loaded song until it ends, the user moves on or quits, or a signal arrives. The status line is
// redrawn in place and never reaches the last column, so it cannot wrap.
Outcome playInteractively(CPlayerApp& app, RawTerminal& terminal, int& columns) {
    std::string shown;
    for (;;) {
        if (InterruptGuard::signal() != 0) return Outcome::Quit;
        if (ResizeWatch::takeResized()) {
            columns = columnsNow();
            shown.clear();
        }
        if (std::string line = statusLine(app.snapshot(true), columns); line != shown) {
            std::cout << "\r\033[K" << line << std::flush;
            shown = std::move(line);
        }
        if (app.hasSongEnded()) return Outcome::Finished;
        const KeyPress press = terminal.readKey(100);
        switch (press.key) {
        case Key::Space:
            if (app.isPaused())
                app.resume();
            else
                app.pause();
            break;
        case Key::Left: app.previousOrder(); break;
        case Key::Right: app.nextOrder(); break;
        case Key::Up: app.seekBySeconds(kSeekSeconds); break;
        case Key::Down: app.seekBySeconds(-kSeekSeconds); break;
        case Key::Enter: return Outcome::NextFile;
        case Key::Char:
            switch (press.ch) {
            case 'q':
            case 'Q': return Outcome::Quit;
            case 'p': app.previousSubsong(); break;
            case 'n': app.nextSubsong(); break;
            case '+':
            case '=': app.setVolume(app.getVolume() + kVolumeStep); break;
            case '-':
            case '_': app.setVolume(app.getVolume() - kVolumeStep); break;
            case ',': app.seekBySeconds(-kSeekSeconds); break;
            case '.': app.seekBySeconds(kSeekSeconds); break;
            case '<':
            case 'b':
            case 'B': return Outcome::PreviousFile;
            case '>': return Outcome::NextFile;
            case 'l':
            case 'L': app.setRepeat(!app.getRepeat()); break;
            case 'h':
            case 'H':
            case '?':
                std::cout << "\r\033[K";
                for (const std::string& line : keysHelp(columns)) std::cout << line << '\n';
                shown.clear();
                break;
            default:
                if (press.ch >= '0' && press.ch <= '9') {
                    // 1..9 are channels 1..9 and 0 is channel 10, as on the keyboard's row.
                    const int channel = press.ch == '0' ? 9 : press.ch - '1';
                    app.setChannelMuted(channel, !app.isChannelMuted(channel));
                }
                break;
            }
            break;
        default: break;
        }
    }
}

Outcome playPlainly(CPlayerApp& app) {
    while (!app.hasSongEnded()) {
        if (InterruptGuard::signal() != 0) return Outcome::Quit;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Outcome::Finished;
}

// Two lines about the song: file, title, format and length; then its warnings, channels, orders, tracker and
// subsongs.
// On a terminal (columns > 0) each is fitted to the width, the path shortened to its file name first.
std::string songHeading(const CPlayerApp& app, const std::string& path, int startOrder, int columns) {
    const SongFacts facts = app.song().facts(false);
    bool complete = false;
    const double length = app.measureDuration(startOrder, kLongestPassSeconds, &complete);
    std::string about = ": \"" + facts.title + "\" (" + facts.format + ", " + facts.typeName;
    if (complete) about += ", " + formatDuration(length);
    about += ")";
    std::string first = printable(path) + about;
    if (columns > 0 && displayWidth(first) >= columns)
        first = fitToWidth(printable(std::filesystem::path(path).filename().string()) + about, columns);
    // Warnings come first, so a narrow terminal cuts the counts rather than them.
    std::string second = "  ";
    for (const std::string& warning : facts.warnings) second += warning + ". ";
    second += std::to_string(facts.channels) + " channels, " + std::to_string(facts.orders) + " orders";
    if (!facts.tracker.empty()) second += ", made with " + facts.tracker;
    if (!facts.subsongs.empty()) second += ", " + std::to_string(facts.subsongs.size()) + " subsongs";
    if (columns > 0) second = fitToWidth(second, columns);
    return first + "\n" + second;
}

} // namespace

int runPlay(const PlayOptions& options) {
    CPlayerApp app(alsaDeviceFactory(options.device));
    if (options.volume >= 0) app.setVolume(options.volume);
    app.setSound(options.sound.settings());
    const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    InterruptGuard interrupts;
    std::unique_ptr<RawTerminal> terminal;
    int columns = interactive ? columnsNow() : 0;
    std::unique_ptr<ResizeWatch> resizes;
    if (interactive) {
        terminal = std::make_unique<RawTerminal>();
        resizes = std::make_unique<ResizeWatch>();
        std::cout << keysHint(columns) << '\n';
    }
    int status = kExitOk;
    bool loop = options.loop;
    // Files are played in turn; the previous-file key walks back, past files that cannot be played.
    int step = 1;
    for (std::size_t index = 0; index < options.files.size();) {
        const auto moveOn = [&] {
            if (step < 0 && index == 0) step = 1;
            if (step < 0)
                --index;
            else
                ++index;
        };
        const std::string& path = options.files[index];
        if (std::string problem = loadSong(app, path); !problem.empty()) {
            if (interactive) std::cout << "\r\033[K" << std::flush;
            reportError(path, problem);
            status = kExitFailed;
            moveOn();
            continue;
        }
        int startOrder = 0;
        if (options.subsong > 0) {
            const int count = std::max(1, app.getSubsongCount());
            if (options.subsong > count) {
                reportError(path, app.hasSubsongs()
                                      ? "has " + std::to_string(count) + " subsongs; --subsong " +
                                            std::to_string(options.subsong) + " is out of range"
                                      : "has no subsongs; only --subsong 1 is possible");
                status = kExitFailed;
                moveOn();
                continue;
            }
            startOrder = app.getSubsongStartOrder(options.subsong - 1);
        }
        // Sound starts first; the heading's length is measured while it plays.
        const int result = app.playFrom(loop, startOrder);
        std::cout << songHeading(app, path, startOrder, interactive ? columns : 0) << std::endl;
        if (result != kOk) {
            std::string reason = app.getPlayError();
            if (reason.empty())
                reason = "The audio device could not be opened (error " + std::to_string(result) + ").";
            terminal.reset();
            reportError(
                "", reason + " Pick another device with --device NAME (for example --device null), or write "
                             "the song to a file with `tarnwick render FILE -o FILE.wav`.");
            return kExitNoAudio;
        }
        if (!app.isPlaying()) {
            reportError(path,
                        "cannot play: there is no player for the " + app.getFormatName() + " format yet");
            status = kExitFailed;
            moveOn();
            continue;
        }
        const Outcome outcome =
            interactive && terminal->active() ? playInteractively(app, *terminal, columns) : playPlainly(app);
        loop = app.getRepeat();
        if (interactive) std::cout << "\r\033[K" << std::flush;
        if (outcome == Outcome::Quit) {
            app.stop();
            break;
        }
        // A finished song drains what is queued; a skipped one stops at once.
        app.stop();
        if (!interactive) std::cout << "Finished " << printable(path) << std::endl;
        if (outcome == Outcome::PreviousFile) {
            // At the first file, the previous file is that one again.
            step = -1;
            if (index == 0) continue;
            --index;
        } else {
            step = 1;
            ++index;
        }
    }
    terminal.reset();
    if (const int signal = InterruptGuard::signal(); signal != 0) return kExitInterrupted + signal;
    return status;
}

#else

// Sound goes out through ALSA only, and this build has none.
int runPlay(const PlayOptions&) {
    reportError(
        "",
        "this build has no sound output; use `tarnwick render FILE -o FILE.wav` to write a song to a file");
    return kExitNoAudio;
}

#endif

} // namespace tarnwick::cli

// tarnwick play: songs through the sound card, with a live status line and keys on a terminal.
#include "app/CPlayerApp.h"
#include "app/FormatProbe.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"
#include "cli/Terminal.h"

#ifdef TARNWICK_HAVE_ALSA
#include "platform/DeviceFactory.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace tarnwick::cli {

namespace {

constexpr int kVolumeStep = 16;

enum class Outcome { Finished, NextFile, Quit };

std::string statusLine(CPlayerApp& app) {
    char text[160];
    const char* state = app.isPaused() ? "Paused " : "Playing";
    std::string subsong = "n/a";
    if (app.hasSubsongs())
        subsong = std::to_string(app.getCurrentSubsong() + 1) + "/" + std::to_string(app.getSubsongCount());
    std::snprintf(text, sizeof text, "%s %i/%i [%i], Chn:%i/%i, BPM:%i, Speed:%i, Subsong:%s, Vol:%i", state,
                  app.getOrder(), app.getOrderCount(), app.getRow(), app.getActiveChannelCount(),
                  app.getMixedChannelCount(), app.getBpm(), app.getSpeed(), subsong.c_str(), app.getVolume());
    return text;
}

// Plays the loaded song until it ends, the user moves on or quits, or a signal arrives.
Outcome playInteractively(CPlayerApp& app, RawTerminal& terminal) {
    for (;;) {
        if (InterruptGuard::signal() != 0) return Outcome::Quit;
        std::cout << "\r\033[K" << statusLine(app) << std::flush;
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
            default: break;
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

std::string songHeading(CPlayerApp& app, const std::string& path, int startOrder) {
    bool complete = false;
    const double length = app.measureDuration(startOrder, 4 * 3600.0, &complete);
    std::string heading = path + ": \"" + app.getTitle() + "\" (" + app.getFormatName() + ", " +
                          moduleTypeDescription(app.getModuleType());
    if (complete) heading += ", " + formatDuration(length);
    return heading + ")";
}

} // namespace

int runPlay(const PlayOptions& options) {
#ifndef TARNWICK_HAVE_ALSA
    (void)options;
    reportError(
        "",
        "this build has no sound output; use `tarnwick render FILE -o FILE.wav` to write a song to a file");
    return kExitNoAudio;
#else
    CPlayerApp app(alsaDeviceFactory(options.device));
    if (options.volume >= 0) app.setVolume(options.volume);
    const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    InterruptGuard interrupts;
    std::unique_ptr<RawTerminal> terminal;
    if (interactive) {
        terminal = std::make_unique<RawTerminal>();
        std::cout << "Keys: space pause/resume, left/right order, p/n subsong, +/- volume, Enter next file, "
                     "q quit\n";
    }
    int status = kExitOk;
    for (const std::string& path : options.files) {
        if (std::string problem = loadSong(app, path); !problem.empty()) {
            reportError(path, problem);
            status = kExitFailed;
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
                continue;
            }
            startOrder = app.getSubsongStartOrder(options.subsong - 1);
        }
        std::cout << songHeading(app, path, startOrder) << std::endl;
        if (const int result = app.playFrom(options.loop, startOrder); result != kOk) {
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
            continue;
        }
        const Outcome outcome =
            interactive && terminal->active() ? playInteractively(app, *terminal) : playPlainly(app);
        if (interactive) std::cout << "\r\033[K" << std::flush;
        if (outcome == Outcome::Quit) {
            app.stop();
            break;
        }
        // A finished song drains what is queued; a skipped one stops at once.
        app.stop();
        if (!interactive) std::cout << "Finished " << path << std::endl;
    }
    terminal.reset();
    if (const int signal = InterruptGuard::signal(); signal != 0) return kExitInterrupted + signal;
    return status;
#endif
}

} // namespace tarnwick::cli

// tarnwick play: songs through the sound card, with a live status line and keys on a terminal.
#include "app/CPlayerApp.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"
#include "cli/PlayQueue.h"
#include "cli/PlayViews.h"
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
#include <random>
#include <thread>
#include <unistd.h>

namespace tarnwick::cli {

#ifdef TARNWICK_HAVE_ALSA

namespace {

// Amount added to or taken from the app's volume for each press of '+'/'=' or '-'/'_'; the sum is
// passed to setVolume without any limit applied here.
constexpr int kVolumeStep = 16;
// Seconds moved by each seek key: Up and '.' go forward, Down and ',' go back.
constexpr double kSeekSeconds = 10.0;
constexpr int kFallbackColumns = 80;

// How one song's playback ended; runPlay advances the queue on Finished and NextFile, steps back
// on PreviousFile and leaves the loop on Quit.
enum class Outcome { Finished, NextFile, PreviousFile, Quit };

// terminalColumns reporting zero or less falls back to 80 columns, so the views and status line
// always get a usable width.
int columnsNow() {
    const int columns = terminalColumns();
    return columns > 0 ? columns : kFallbackColumns;
}

// The same fallback for height: a terminal reporting no rows is treated as 24 rows high.
int rowsNow() {
    constexpr int kFallbackRows = 24;
    const int rows = terminalRows();
    return rows > 0 ? rows : kFallbackRows;
}

// The view shown above the status line and what it needs across redraws.
struct ViewState {
    PlayView view = PlayView::None;
    // First channel shown by the pattern and meter views; the '[' and ']' keys move it by one.
    int firstChannel = 0;
    // First list item shown; viewLines clamps it to the last page after each draw.
    int scroll = 0;
    int drawnLines = 0;             // lines drawn above the status line
    std::vector<std::string> items; // the list of an instruments, samples or message view
    // The view that `items` was built for; None forces a rebuild, which playInteractively sets for
    // each new song so its lists come from that song.
    PlayView itemsOf = PlayView::None;
    // Buffer refilled by channelLevels on every meter redraw and kept between frames.
    std::vector<float> levels;
};

// Builds the lines of a list view once. For instruments and samples, numbers are padded to two
// digits, so instrument 3 named "Bass" becomes "03 Bass" and 12 stays "12".
std::vector<std::string> listItems(CPlayerApp& app, PlayView view) {
    std::vector<std::string> items;
    const auto numbered = [](int number, const std::string& name) {
        std::string label = std::to_string(number);
        if (label.size() < 2) label.insert(0, "0");
        return label + " " + printable(name);
    };
    if (view == PlayView::Instruments) {
        for (int i = 0; i < app.getInstrumentCount(); ++i)
            items.push_back(numbered(i + 1, app.getInstrumentName(i)));
    } else if (view == PlayView::Samples) {
        for (int i = 0; i < app.getSampleCount(); ++i) items.push_back(numbered(i + 1, app.getSampleName(i)));
    } else if (view == PlayView::Message) {
        // Bounds how much of a very long song message is held and listed.
        constexpr std::size_t kMaxMessageLines = 10000;
        std::string line;
        for (bool more = app.getFirstMessageLine(line); more && items.size() < kMaxMessageLines;
             more = app.getNextMessageLine(line))
            items.push_back(printable(line));
    }
    return items;
}

// Produces the lines above the status line for the current view; pattern and meters are rebuilt
// each frame, while list items are cached in `state` until the view changes.
std::vector<std::string> viewLines(CPlayerApp& app, const PlaybackSnapshot& status, ViewState& state,
                                   int columns, int lines) {
    switch (state.view) {
    case PlayView::None: return {};
    case PlayView::Pattern:
        return patternView(*app.getModule(), status.order, status.row, state.firstChannel, columns, lines);
    case PlayView::Meters:
        app.channelLevels(state.levels);
        return meterView(state.levels, status.mutedChannels, state.firstChannel, columns, lines);
    case PlayView::Instruments:
    case PlayView::Samples:
    case PlayView::Message: {
        // A list is built only when the shown view changes, and scrolling restarts at the top of
        // the new list.
        if (state.itemsOf != state.view) {
            state.items = listItems(app, state.view);
            state.itemsOf = state.view;
            state.scroll = 0;
        }
        // Indexed by the PlayView value: Instruments is 3, Samples 4 and Message 5, so the first
        // three entries are never read.
        static constexpr const char* titles[] = {"", "", "", "Instruments", "Samples", "Message"};
        const std::vector<std::string> shown =
            listView(titles[static_cast<int>(state.view)], state.items, state.scroll, columns, lines);
        // Scrolling stops at the last page.
        state.scroll =
            std::clamp(state.scroll, 0, std::max(static_cast<int>(state.items.size()) - (lines - 1), 0));
        return shown;
    }
    }
    // Reached only if `view` holds a value outside the enumerators.
    return {};
}

// Moves the cursor back over what was drawn and clears it, so that other output starts on a clean line.
void eraseFrame(ViewState& state) {
    // The cursor sits on the status line, so drawnLines counts only the view lines above it;
    // moving up by that count reaches the top of the frame.
    std::cout << '\r';
    if (state.drawnLines > 0) std::cout << "\033[" << state.drawnLines << 'A';
    // Clears from the top of the frame to the end of the screen. drawnLines is then zeroed so the
    // next draw does not move up again.
    std::cout << "\033[J" << std::flush;
    state.drawnLines = 0;
}

// Plays the loaded song until it ends, the user moves on or quits, or a signal arrives. The view and the
// status line are redrawn in place; no line reaches the last column, so none wraps.
Outcome playInteractively(CPlayerApp& app, RawTerminal& terminal, int& columns, ViewState& state) {
    // The frame last written; clearing it forces the next iteration to redraw.
    std::string shown;
    int rows = rowsNow();
    state.itemsOf = PlayView::None;
    // Channel meters are measured only while the meter view is shown.
    app.setChannelMeters(state.view == PlayView::Meters);
    for (;;) {
        // A nonzero signal from InterruptGuard ends playback as Quit; runPlay turns it into its
        // exit status after the loop.
        if (InterruptGuard::signal() != 0) {
            eraseFrame(state);
            return Outcome::Quit;
        }
        // After a resize, the sizes are read again and a full redraw is forced.
        if (ResizeWatch::takeResized()) {
            columns = columnsNow();
            rows = rowsNow();
            shown.clear();
        }
        const PlaybackSnapshot status = app.snapshot(true);
        const std::vector<std::string> view = viewLines(app, status, state, columns, viewLinesFor(rows));
        std::string frame;
        // Each view line ends with a clear-to-end-of-line so text left from a longer earlier line
        // disappears. The status line comes last without a newline, so the cursor stays on it, and
        // the clear-to-end-of-screen removes view lines left over when the view shrinks.
        for (const std::string& line : view) frame += line + "\033[K\n";
        frame += statusLine(status, columns) + "\033[K\033[J";
        // The frame is written only when its text changes; the cursor first moves up over the
        // previous frame's view lines, then drawnLines records the new count.
        if (frame != shown) {
            std::cout << '\r';
            if (state.drawnLines > 0) std::cout << "\033[" << state.drawnLines << 'A';
            std::cout << frame << std::flush;
            state.drawnLines = static_cast<int>(view.size());
            shown = std::move(frame);
        }
        // Every exit path erases the frame first, so runPlay's messages and the next heading start
        // on a clean line.
        const auto leave = [&state](Outcome outcome) {
            eraseFrame(state);
            return outcome;
        };
        // The end check comes after drawing, so the final state is on screen before leaving.
        if (app.hasSongEnded()) return leave(Outcome::Finished);
        const bool moving = state.view == PlayView::Pattern || state.view == PlayView::Meters;
        // The pattern and meter views change as the song plays, so the key wait is shorter (40
        // rather than 100) and they redraw more often.
        const KeyPress press = terminal.readKey(moving ? 40 : 100);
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
        case Key::Enter: return leave(Outcome::NextFile);
        case Key::Char:
            // View keys are checked before the other characters, so 'v', 'm', 'i', 's' and 'c'
            // never reach the switch below.
            if (const auto chosen = playViewForKey(press.ch)) {
                // The key of the view shown closes it.
                state.view = state.view == *chosen ? PlayView::None : *chosen;
                app.setChannelMeters(state.view == PlayView::Meters);
                break;
            }
            switch (press.ch) {
            case 'q':
            case 'Q': return leave(Outcome::Quit);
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
            case 'B': return leave(Outcome::PreviousFile);
            case '>': return leave(Outcome::NextFile);
            case 'l':
            case 'L': app.setRepeat(!app.getRepeat()); break;
            case '[':
            case ']': {
                // In the pattern and meter views, the keys move the first channel by one, kept
                // within 0..channels-1. In list views they scroll by a page of
                // viewLinesFor(rows)-1 items (at least 1): at 24 rows that is 22-1 = 21 items.
                // Overshoot is clamped at the next draw.
                const int direction = press.ch == '[' ? -1 : 1;
                if (moving) {
                    state.firstChannel =
                        std::clamp(state.firstChannel + direction, 0, std::max(app.getChannelCount() - 1, 0));
                } else {
                    state.scroll += direction * std::max(viewLinesFor(rows) - 1, 1);
                }
                break;
            }
            case 'h':
            case 'H':
            case '?':
                // The help is printed where the frame was and stays above it. drawnLines is now 0,
                // so the redraw forced by clearing `shown` starts below the help instead of over
                // it.
                eraseFrame(state);
                for (const std::string& line : keysHelp(columns)) std::cout << line << '\n';
                shown.clear();
                break;
            default:
                if (press.ch >= '0' && press.ch <= '9') {
                    // 1..9 are channels 1..9 and 0 is channel 10, as on the keyboard's row.
                    const int channel = press.ch == '0' ? 9 : press.ch - '1';
                    // Digits for channels past getChannelCount are ignored.
                    if (channel < app.getChannelCount())
                        app.setChannelMuted(channel, !app.isChannelMuted(channel));
                }
                break;
            }
            break;
        default: break;
        }
    }
}

// Without a terminal there are no keys or display: the loop only checks every 50 ms for the song's
// end or a signal.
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
    // Length is measured from the starting order within kLongestPassSeconds, and the heading shows
    // it only when the measurement reports it complete.
    const double length = app.measureDuration(startOrder, kLongestPassSeconds, &complete);
    std::string about = ": \"" + facts.title + "\" (" + facts.format + ", " + facts.typeName;
    if (complete) about += ", " + formatDuration(length);
    about += ")";
    std::string first = printable(path) + about;
    // The check uses `>=` because no line may reach the last column. A full-path line that is too
    // wide is rebuilt with just the file name, then fitted.
    if (columns > 0 && displayWidth(first) >= columns)
        first = fitToWidth(printable(std::filesystem::path(path).filename().string()) + about, columns);
    // Warnings come first, so a narrow terminal cuts the counts rather than them.
    std::string second = "  ";
    for (const std::string& warning : facts.warnings) second += warning + ". ";
    second += std::to_string(facts.channels) + " channels, " + std::to_string(facts.orders) + " orders";
    if (!facts.tracker.empty()) second += ", made with " + facts.tracker;
    if (!facts.subsongs.empty()) second += ", " + std::to_string(facts.subsongs.size()) + " subsongs";
    // With columns 0, as when not on a terminal, both lines are printed in full.
    if (columns > 0) second = fitToWidth(second, columns);
    return first + "\n" + second;
}

// The files to play: the command line's, then each playlist's; a playlist that cannot be read is reported.
std::vector<std::string> playList(const PlayOptions& options, int& status) {
    // Command-line files come first, followed by each playlist's entries in order. A playlist that
    // fails marks the run as failed, but the rest are still read, and entries read before a
    // mid-file failure are kept.
    std::vector<std::string> files = options.files;
    for (const std::string& list : options.playlists) {
        std::vector<std::string> skipped;
        std::string error;
        if (!readPlaylist(list, files, skipped, error)) {
            reportError(list, error);
            status = kExitFailed;
        }
        for (const std::string& entry : skipped)
            reportError(list, "skips \"" + printable(entry) + "\": only local files are played");
    }
    return files;
}

} // namespace

int runPlay(const PlayOptions& options) {
    int status = kExitOk;
    const std::vector<std::string> files = playList(options, status);
    // If a playlist error was already reported, no second message is printed; either way the
    // result is a usage exit.
    if (files.empty()) {
        if (status == kExitOk)
            reportError("",
                        "nothing to play; give module files or --playlist LIST (see tarnwick play --help)");
        return kExitUsage;
    }
    CPlayerApp app(alsaDeviceFactory(options.device));
    if (options.volume >= 0) app.setVolume(options.volume);
    app.setSound(options.sound.settings());
    // Keys and in-place redraw need both input and output on a terminal; otherwise songs play
    // plainly and the headings are not fitted.
    const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    InterruptGuard interrupts;
    std::unique_ptr<RawTerminal> terminal;
    // Zero columns means "do not fit to width" for songHeading.
    int columns = interactive ? columnsNow() : 0;
    std::unique_ptr<ResizeWatch> resizes;
    if (interactive) {
        terminal = std::make_unique<RawTerminal>();
        resizes = std::make_unique<ResizeWatch>();
        std::cout << keysHint(columns) << '\n';
    }
    ViewState views;
    // An unknown --view name falls back to showing no view.
    views.view = playViewNamed(options.view).value_or(PlayView::None);
    // Carried from song to song through getRepeat, so the 'l' key's choice outlasts the current
    // song.
    bool loop = options.loop;
    // Seeded from random_device, so shuffled order differs from run to run.
    PlayQueue queue(files, options.shuffle, options.loopAll, std::random_device{}());
    // Files are played in turn; the previous-file key walks back, past files that cannot be played. A whole
    // list that cannot be played ends the command instead of looping over it.
    int step = 1;
    // Consecutive failures. Once they reach the queue size, no file in a whole run through the
    // list could be played, and the loop stops rather than cycling forever under loopAll: with 3
    // files, the third failure in a row ends it.
    std::size_t failedInARow = 0;
    while (const std::string* current = queue.current()) {
        const std::string path = *current;
        // Walking back from the first file turns forward, because previous() would stay on the
        // same failing file and retry it without end.
        const auto moveOn = [&] {
            if (step < 0 && queue.atFirst()) step = 1;
            if (step < 0)
                queue.previous();
            else
                queue.next();
        };
        const auto failed = [&] {
            status = kExitFailed;
            return ++failedInARow >= queue.size();
        };
        // loadSong returns an empty string on success and a problem description otherwise.
        if (std::string problem = loadSong(app, path); !problem.empty()) {
            if (interactive) std::cout << "\r\033[K" << std::flush;
            reportError(path, problem);
            if (failed()) break;
            moveOn();
            continue;
        }
        int startOrder = 0;
        // --subsong counts from 1, and a song without subsongs counts as having one, so --subsong
        // 1 always works. With 3 subsongs, --subsong 4 is reported and --subsong 2 starts at
        // getSubsongStartOrder(1).
        if (options.subsong > 0) {
            const int count = std::max(1, app.getSubsongCount());
            if (options.subsong > count) {
                reportError(path, app.hasSubsongs()
                                      ? "has " + std::to_string(count) + " subsongs; --subsong " +
                                            std::to_string(options.subsong) + " is out of range"
                                      : "has no subsongs; only --subsong 1 is possible");
                if (failed()) break;
                moveOn();
                continue;
            }
            startOrder = app.getSubsongStartOrder(options.subsong - 1);
        }
        // Sound starts first; the heading's length is measured while it plays.
        const int result = app.playFrom(loop, startOrder);
        std::cout << songHeading(app, path, startOrder, interactive ? columns : 0) << std::endl;
        // A failure here ends the whole command with kExitNoAudio instead of moving on. The
        // terminal is released first so the message prints on a normal terminal.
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
        // playFrom succeeded but nothing is playing: the format has no player, and this counts as
        // a failed file.
        if (!app.isPlaying()) {
            reportError(path,
                        "cannot play: there is no player for the " + app.getFormatName() + " format yet");
            if (failed()) break;
            moveOn();
            continue;
        }
        // A song that plays ends the failure streak.
        failedInARow = 0;
        // Interactive mode also needs the raw terminal to be active; otherwise the song plays
        // plainly.
        const Outcome outcome = interactive && terminal->active()
                                    ? playInteractively(app, *terminal, columns, views)
                                    : playPlainly(app);
        loop = app.getRepeat();
        if (interactive) std::cout << "\r\033[K" << std::flush;
        if (outcome == Outcome::Quit) {
            app.stop();
            break;
        }
        // A finished song drains what is queued; a skipped one stops at once.
        app.stop();
        if (!interactive) std::cout << "Finished " << printable(path) << std::endl;
        // Stepping back sets direction -1. At the first file of the first pass, previous() leaves
        // the queue where it is, so that file plays again.
        if (outcome == Outcome::PreviousFile) {
            // At the first file, the previous file is that one again.
            step = -1;
            queue.previous();
        } else {
            step = 1;
            queue.next();
        }
    }
    terminal.reset();
    // A signal overrides the collected status: the exit code is kExitInterrupted plus the signal
    // number.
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

// Shared pieces of the tarnwick command: exit statuses, messages about files, signals, times.
#pragma once

#include "app/LoadReport.h"

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // some files could not be handled
constexpr int kExitUsage = 2;   // the command line itself is wrong
constexpr int kExitNoAudio = 3; // no sound device could be opened
constexpr int kExitInterrupted = 128;

// Prints "tarnwick: <path>: <reason>" (or "tarnwick: <reason>" for an empty path) on standard error.
void reportError(const std::string& path, const std::string& reason);
// `text` (a file name, or a sentence holding one) with every control character shown as '?', so that a
// name holding terminal escape sequences cannot reach the terminal as commands.
[[nodiscard]] std::string printable(std::string_view text);

// Flushes standard output and answers `status`, or kExitFailed after saying "cannot write to standard
// output" when anything written there was lost (a full disk, /dev/full, a closed file).
[[nodiscard]] int finishStandardOutput(int status);

// inputProblem, loadSong and loadFailureReason (app/LoadReport.h) give the reasons for files that cannot be
// read, in the same words as the window.

// True when both paths name the same file (or would, for an output that does not exist yet).
[[nodiscard]] bool samePath(const std::string& a, const std::string& b);

// Mistakes of the command line about where output goes (exit status 2), worded alike by every command;
// "" when there is none. For a folder given to hold outputs: it does not exist or is no folder.
[[nodiscard]] std::string outputFolderProblem(const std::string& folder);
// For an output file written from `input`: it is a folder, its folder does not exist, or it is the input
// file itself. Report it with the output's name. An input that cannot be read is left to fail as such (exit
// status 1), so this answers "" for it.
[[nodiscard]] std::string outputFileProblem(const std::string& input, const std::string& output);

// Lower-case extension with its dot ("" when none).
[[nodiscard]] std::string lowerExtension(const std::string& path);

// The folder a file would be created in ("." for a bare name), and whether it exists as a folder.
[[nodiscard]] std::string parentFolder(const std::string& path);
[[nodiscard]] bool isFolder(const std::string& path);

// "m:ss.s", or "h:mm:ss" for an hour and more.
[[nodiscard]] std::string formatDuration(double seconds);

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT for the life of the object: the signal is recorded instead of
// ending the process, so the command can clean up and restore the terminal before it leaves.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    // The signal received, or 0.
    [[nodiscard]] static int signal();

  private:
    struct sigaction previous_[4];
};

// Runs run(0) .. run(count - 1) on `jobs` threads (0: one per processor, never more than count), each once,
// and starts no more once an interrupt arrives. With `progress`, the calling thread calls it about ten
// times a second while the others work, until it returns false; without, the calling thread works too.
void runInParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& run,
                   const std::function<bool()>& progress = {});

} // namespace tarnwick::cli

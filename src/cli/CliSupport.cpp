// Messages about input files, path checks, signal capture, JSON strings and time formatting.
#include "cli/CliSupport.h"

#include "app/LoadReport.h"
#include "core/BinaryFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::cli {

namespace fs = std::filesystem;

// Works byte by byte. The pair 0xC2 followed by 0x80..0x9F is the UTF-8 form of a C1 control and
// becomes a single '?'. Other bytes below 0x20, and 0x7F, also become '?'. All other bytes pass
// through, so valid UTF-8 names stay readable: "a\x1b[31m" gives "a?[31m".
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast makes bytes from 0x80 up compare as 128..255 rather than as negative chars.
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls written in UTF-8 (U+0080..U+009F) act as escapes on some terminals too.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            out += '?';
            // Skips the second byte of the pair, so the whole control yields one '?'.
            ++i;
        } else {
            out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

void reportError(const std::string& path, const std::string& reason) {
    if (path.empty())
        std::cerr << "tarnwick: " << printable(reason) << '\n';
    else
        std::cerr << "tarnwick: " << printable(path) << ": " << printable(reason) << '\n';
}

int finishStandardOutput(int status) {
    std::cout.flush();
    // Checks the iostream state, then flushes and tests the C stdio stream as well, since a write
    // error held in the stdio buffer only shows up there.
    const bool lost = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!lost) return status;
    reportError("", "cannot write to standard output");
    return kExitFailed;
}

bool samePath(const std::string& a, const std::string& b) {
    std::error_code ec;
    // When both exist, equivalent compares file identity, so hard links and differently spelled
    // paths match. Otherwise the weakly_canonical forms are compared, which resolve the existing
    // part of each path and normalise the rest.
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

std::string outputFolderProblem(const std::string& folder) {
    std::error_code ec;
    // exists answers false on an error too, so an unreachable path gets this message rather than
    // an exception.
    if (!fs::exists(folder, ec)) return "the folder " + folder + " does not exist";
    if (!fs::is_directory(folder, ec)) return folder + " is not a folder";
    return {};
}

std::string outputFileProblem(const std::string& input, const std::string& output) {
    if (!inputProblem(input).empty()) return {};
    // Tested before the parent folder, so a path naming an existing folder gets the more precise
    // message.
    if (isFolder(output)) return "is a folder; give the name of the file to write";
    if (std::string problem = outputFolderProblem(parentFolder(output)); !problem.empty()) return problem;
    if (samePath(input, output)) return "is the input file itself; choose another output name or folder";
    return {};
}

std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string parentFolder(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    // The parent of a bare name such as "song.xm" is empty, which would not name a folder, so "."
    // stands for the current one.
    return parent.empty() ? std::string(".") : parent.string();
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string formatDuration(double seconds) {
    // Written as !(seconds > 0.0) so NaN, which compares false, is caught along with zero and
    // negatives.
    if (!(seconds > 0.0)) seconds = 0.0;
    char text[32];
    if (seconds >= 3600.0) {
        // Truncates to whole seconds: 3725.9 gives 3725, shown as "1:02:05".
        const auto whole = static_cast<long>(seconds);
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, (whole / 60) % 60, whole % 60);
    } else {
        // Floor on tenths never rounds up into the next minute: 75.46 gives 754 tenths, so 754/600
        // = 1, (754/10)%60 = 15, 754%10 = 4, shown as "1:15.4".
        const auto tenths = static_cast<long>(std::floor(seconds * 10.0));
        std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, (tenths / 10) % 60, tenths % 10);
    }
    return text;
}

namespace {
volatile std::sig_atomic_t receivedSignal = 0;
constexpr int kCaught[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void recordSignal(int number) {
    // Keeps only the latest signal number, so a second signal replaces the first.
    receivedSignal = number;
}
} // namespace

InterruptGuard::InterruptGuard() {
    // Cleared so a signal caught under an earlier guard does not count for this one.
    receivedSignal = 0;
    struct sigaction action {};
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    // No flags are set, so SA_RESTART is off. The old handlers are saved by index in kCaught
    // order, and the destructor restores them by the same index.
    for (int i = 0; i < 4; ++i) sigaction(kCaught[i], &action, &previous_[i]);
}

InterruptGuard::~InterruptGuard() {
    for (int i = 0; i < 4; ++i) sigaction(kCaught[i], &previous_[i], nullptr);
}

int InterruptGuard::signal() {
    return receivedSignal;
}

void runInParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& run,
                   const std::function<bool()>& progress) {
    if (count == 0) return;
    // hardware_concurrency may answer 0, hence the floor of one worker.
    unsigned workers = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
    // Never more threads than items: 8 workers for 3 items gives 3.
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        // The interrupt is checked before each new index. A run already started still finishes.
        while (InterruptGuard::signal() == 0) {
            // fetch_add hands each index to exactly one worker. The counter may pass count, which
            // only ends that worker.
            const std::size_t index = next.fetch_add(1);
            if (index >= count) return;
            run(index);
        }
    };
    std::vector<std::thread> threads;
    // With progress, every worker is a new thread. Without it, one thread fewer is started because
    // the caller works too: 4 workers gives 3 threads plus the caller.
    for (unsigned i = progress ? 0 : 1; i < workers; ++i) threads.emplace_back(work);
    if (progress) {
        while (progress()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
        work();
    }
    // All threads are joined before returning, because work refers to locals of this frame.
    for (std::thread& thread : threads) thread.join();
}

} // namespace tarnwick::cli

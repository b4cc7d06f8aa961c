// tarnwick convert: modules to XM or MOD through the writers, several files at once, failures listed at the
// end.
#include "app/LoadReport.h"
#include "app/SongSession.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

namespace tarnwick::cli {

namespace {

namespace fs = std::filesystem;

// One conversion. Jobs are built on the main thread, each is filled in by a single worker, and all
// are read only after runInParallel returns.
struct Job {
    std::string input;
    std::string output;
    std::string extension;            // ".xm" or ".mod"
    std::string failure;              // set when the job failed (or was refused before it ran)
    std::vector<std::string> changes; // what the written file could not keep of the song
    bool done = false;
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What stops a job whose command line was right; "" when it may run.
std::string refusal(const Job& job, bool force) {
    if (std::string problem = inputProblem(job.input); !problem.empty()) return problem;
    std::error_code ec;
    // Checked in the worker just before writing, so it sees files created by earlier jobs or by
    // others in the meantime.
    if (!force && fs::exists(job.output, ec))
        return "the output " + job.output + " already exists; use --force to replace it";
    return {};
}

void convertOne(Job& job, bool force) {
    if (std::string problem = refusal(job, force); !problem.empty()) {
        job.failure = problem;
        return;
    }
    // Each job loads its own SongSession; workers share nothing but their own Job.
    SongSession song;
    if (std::string problem = loadSong(song, job.input); !problem.empty()) {
        job.failure = problem;
        return;
    }
    std::string error;
    // Any extension other than ".mod" is exported as XM.
    const ExportType format = job.extension == ".mod" ? ExportType::Mod : ExportType::Xm;
    const int result = song.exportFile(format, job.output, &error, &job.changes);
    if (result == kOk) {
        job.done = true;
        return;
    }
    // Drops the dot: ".mod" becomes "MOD".
    const std::string label = upper(job.extension.substr(1));
    // A MOD export answering kErrNotFormat is explained by the channel count. Any other failure
    // names the output and type, adding the writer's text when there is some.
    if (result == kErrNotFormat && format == ExportType::Mod)
        job.failure = "cannot be written as MOD: it has " + std::to_string(song.module()->channelCount) +
                      " channels, and MOD holds 2 to 32";
    else
        job.failure = "cannot write " + job.output + " as " + label + (error.empty() ? "" : ": " + error);
}

} // namespace

int runConvert(const ConvertOptions& options) {
    std::vector<Job> jobs;
    if (!options.output.empty()) {
        if (options.files.size() != 1) {
            reportError("", "-o names one output file, but " + std::to_string(options.files.size()) +
                                " inputs were given; use --to xm|mod with --out-dir for several files");
            return kExitUsage;
        }
        const std::string ext = lowerExtension(options.output);
        // ext is already lower-case, so "TUNE.MOD" is accepted and keeps the MOD format in its
        // job.
        if (ext != ".xm" && ext != ".mod") {
            reportError(options.output, "the output name must end in .xm or .mod");
            return kExitUsage;
        }
        jobs.push_back({options.files[0], options.output, ext, {}, {}, false});
    } else {
        // An empty outDir means each output goes beside its input, so only a named folder is
        // checked.
        if (!options.outDir.empty()) {
            if (std::string problem = outputFolderProblem(options.outDir); !problem.empty()) {
                reportError("", problem);
                return kExitUsage;
            }
        }
        std::string ext = "." + options.to;
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& input : options.files) {
            // "music/tune.it" with --to XM becomes "music/tune.xm", or "<outDir>/tune.xm".
            fs::path name = fs::path(input).filename();
            name.replace_extension(ext);
            const fs::path folder =
                options.outDir.empty() ? fs::path(parentFolder(input)) : fs::path(options.outDir);
            jobs.push_back({input, (folder / name).string(), ext, {}, {}, false});
        }
    }
    // An output that is its own input, a folder, or in a folder that does not exist is a mistake of the
    // command line: nothing is converted.
    bool usageMistake = false;
    // Every job is checked and every problem reported before giving up, so all mistakes show at
    // once.
    for (const Job& job : jobs) {
        if (std::string problem = outputFileProblem(job.input, job.output); !problem.empty()) {
            reportError(job.output, problem);
            usageMistake = true;
        }
    }
    if (usageMistake) return kExitUsage;
    if (options.output.empty()) {
        // Two inputs that map to one output would overwrite each other; the later ones are refused.
        std::map<std::string, std::string> claimed;
        for (Job& job : jobs) {
            std::error_code ec;
            // weakly_canonical makes "a/../x.xm" and "x.xm" collide. The first job listed keeps
            // the name, and later ones are failed without running.
            const std::string key = fs::weakly_canonical(job.output, ec).string();
            if (auto [it, fresh] = claimed.emplace(key, job.input); !fresh)
                job.failure = "its output " + job.output + " is also the output of " + it->second;
        }
    }

    InterruptGuard interrupts;
    // Keeps one job's success line and its change lines together. endl flushes each line as it is
    // written.
    std::mutex printing;
    runInParallel(jobs.size(), options.jobs, [&](std::size_t index) {
        Job& job = jobs[index];
        // Jobs failed by the duplicate check are not run but still count as failed below.
        if (job.failure.empty()) convertOne(job, options.force);
        if (job.done) {
            std::lock_guard lock(printing);
            std::cout << job.input << " -> " << job.output << std::endl;
            for (const std::string& change : job.changes)
                std::cerr << "tarnwick: " << job.input << ": " << change << '\n';
        }
    });

    std::size_t failed = 0;
    std::size_t skipped = 0;
    for (const Job& job : jobs) {
        // convertOne always sets done or failure, so a job with neither was never started because
        // an interrupt stopped the hand-out.
        if (!job.failure.empty())
            ++failed;
        else if (!job.done)
            ++skipped;
    }
    if (failed > 0) {
        std::cerr << "tarnwick: " << failed << " of " << jobs.size()
                  << (jobs.size() == 1 ? " file" : " files") << " could not be converted:\n";
        for (const Job& job : jobs)
            if (!job.failure.empty()) std::cerr << "  " << job.input << ": " << job.failure << '\n';
    }
    // Checked after the failure list is printed, so failures are shown even when interrupted.
    // SIGINT (2) exits with 130.
    if (const int signal = InterruptGuard::signal(); signal != 0) {
        reportError("", "interrupted; " + std::to_string(skipped) + " files were not converted");
        return kExitInterrupted + signal;
    }
    return failed > 0 ? kExitFailed : kExitOk;
}

} // namespace tarnwick::cli

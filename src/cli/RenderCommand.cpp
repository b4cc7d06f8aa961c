// tarnwick render: one pass of a song, as fast as the machine allows, to an audio file or raw to stdout.
#include "app/LoadReport.h"
#include "app/SongSession.h"
#include "cli/AudioFileWriter.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tarnwick::cli {

namespace {

// Frames handed from the song to the output per round: about a tenth of a second at 44100 Hz.
constexpr std::size_t kChunkFrames = 4096;

// A one-line bar on standard error, redrawn at most ten times a second; silent when stderr is no terminal.
class ProgressBar {
  public:
    // The bar is enabled only when the caller wants it and stderr is a terminal. A batch (shown
    // false) or a redirected stderr makes every update and finish a no-op.
    explicit ProgressBar(double totalSeconds, bool shown = true)
        : total_(totalSeconds), enabled_(shown && ::isatty(STDERR_FILENO) == 1) {}
    // Clears the bar on every return path, early error returns included, so a message written
    // after it starts on an empty line.
    ~ProgressBar() { finish(); }

    void update(double seconds) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // The first call always draws. Later calls within 100 ms of the last drawing return at
        // once, which keeps redrawing to ten times a second.
        if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        // A zero total shows 0%. For example, 30 of 120 seconds gives 0.25: 7 of the 30 cells are
        // filled (7.5 truncated) and the bar shows 25%.
        const double fraction = total_ > 0.0 ? std::clamp(seconds / total_, 0.0, 1.0) : 0.0;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(fraction * kWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '-');
        std::fprintf(stderr, "\r[%s] %3d%%  %s / %s", bar.c_str(), static_cast<int>(fraction * 100.0),
                     formatDuration(seconds).c_str(), formatDuration(total_).c_str());
        std::fflush(stderr);
    }
    void finish() {
        // \r goes back to the line's start and ESC [K erases to its end. Resetting drawn_ makes a
        // second finish, such as the destructor's, write nothing.
        if (enabled_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

  private:
    double total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Where normalising puts the song's peak: -1 dBFS.
constexpr double kNormalizedPeak = 0.8912509381337456;

// Only "24" and "32f" select wider formats. Any other text, empty included, means 16-bit PCM.
SampleFormat sampleFormatFor(const std::string& bits) {
    return bits == "24" ? SampleFormat::Pcm24 : bits == "32f" ? SampleFormat::Float32 : SampleFormat::Pcm16;
}

// The line that says what a successful render wrote.
std::string renderSummary(const RenderOptions& options, std::uint64_t frames, double normalizedDb) {
    // The length is frames divided by rate; for example, 88200 frames at 44100 Hz is two seconds.
    const std::string length = formatDuration(static_cast<double>(frames) / options.rate);
    const std::string rate = std::to_string(options.rate) + " Hz";
    const SampleFormat format = sampleFormatFor(options.bits);
    const std::string depth = format == SampleFormat::Pcm24     ? "24-bit"
                              : format == SampleFormat::Float32 ? "32-bit float"
                                                                : "16-bit";
    std::string summary;
    if (options.output == "-") {
        summary = "Wrote " + length + " of raw " + depth + " little-endian stereo at " + rate +
                  " to standard output";
    } else {
        std::string type = AudioFileWriter::typeName(options.output);
        // The depth is named only for output types that AudioFileWriter says carry one. Other
        // types show their name alone.
        if (AudioFileWriter::carriesDepth(options.output)) type += " " + depth;
        summary = "Wrote " + printable(options.output) + ": " + length + ", " + type + " stereo, " + rate;
    }
    if (options.normalize) {
        char gain[32];
        std::snprintf(gain, sizeof gain, "%+.1f dB", normalizedDb);
        summary += ", normalised (" + std::string(gain) + ")";
    }
    return summary;
}

// Raw little-endian 24-bit or float interleaved stereo.
bool writeRawWide(const float* samples, std::size_t frames, SampleFormat format) {
    // Three bytes per 24-bit sample, four per float, and two samples per stereo frame.
    const std::size_t width = format == SampleFormat::Pcm24 ? 3 : 4;
    std::vector<unsigned char> bytes(frames * 2 * width);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        // A float keeps its exact bit pattern through bit_cast. A 24-bit value from toPcm24 is
        // converted to unsigned, and its low three bytes are taken below.
        const std::uint32_t value = format == SampleFormat::Pcm24
                                        ? static_cast<std::uint32_t>(toPcm24(samples[i]))
                                        : std::bit_cast<std::uint32_t>(samples[i]);
        // The least significant byte goes first, which gives little-endian output whatever the
        // machine's own order.
        for (std::size_t b = 0; b < width; ++b)
            bytes[i * width + b] = static_cast<unsigned char>(value >> (8 * b));
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// Raw signed 16-bit little-endian interleaved stereo, independent of the machine's byte order.
bool writeRaw(const std::int16_t* samples, std::size_t frames) {
    // On a little-endian machine the int16 buffer already has the wire layout. It is written as
    // frames of four bytes, so the count compared is frames, not bytes.
    if constexpr (std::endian::native == std::endian::little) {
        return std::fwrite(samples, 4, frames, stdout) == frames;
    }
    std::vector<unsigned char> bytes(frames * 4);
    // Elsewhere each sample is split by hand, low byte first, into a buffer of four bytes per
    // frame.
    for (std::size_t i = 0; i < frames * 2; ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// Summaries of a batch's renders come from several threads; each is written whole.
std::mutex printing;

// Checks that need no song run first and return a usage error: raw output to a terminal, an
// unknown output type, a WAV that cannot hold the length, and a bad output path. Load and subsong
// problems then return failed.
int renderOne(const RenderOptions& options) {
    const bool raw = options.output == "-";
    // Raw PCM to a terminal would fill it with binary, so this is refused before the song is
    // loaded.
    if (raw && ::isatty(STDOUT_FILENO) == 1) {
        reportError(
            "", "refusing to write raw audio to a terminal; redirect standard output or give -o FILE.wav");
        return kExitUsage;
    }
    if (!raw) {
        if (!AudioFileWriter::supports(options.output)) {
            reportError(options.output,
                        "unknown output type; give a name ending in .wav, .flac or .ogg, or - for raw PCM on "
                        "standard output");
            return kExitUsage;
        }
        // A length that cannot fit is known before anything is rendered.
        if (options.seconds > 0.0 &&
            !AudioFileWriter::holds(options.output,
                                    static_cast<std::uint64_t>(std::ceil(options.seconds * options.rate)),
                                    sampleFormatFor(options.bits))) {
            // Reached when the frame count, seconds times rate rounded up, is more than the output
            // type holds at this sample format. For example, 10.5 s at 44100 Hz is 463050 frames.
            reportError(options.output,
                        "a WAV file holds at most 4 GiB of sound, less than --seconds asks at " +
                            std::to_string(options.rate) + " Hz; give a shorter --seconds or write .flac");
            return kExitUsage;
        }
        // outputFileProblem is given the input path as well as the output path.
        if (std::string problem = outputFileProblem(options.file, options.output); !problem.empty()) {
            reportError(options.output, problem);
            return kExitUsage;
        }
    }

    SongSession song;
    if (std::string problem = loadSong(song, options.file); !problem.empty()) {
        reportError(options.file, problem);
        return kExitFailed;
    }
    const Module& module = *song.module();
    RenderRequest request;
    request.sampleRate = options.rate;
    if (options.subsong > 0) {
        // A module with no subsongs counts as one, so --subsong 1 is still accepted. With
        // subsongCount 3, --subsong 4 fails. --subsong 0 skips this block and leaves the start
        // order as it is.
        const int count = std::max(1, static_cast<int>(module.subsongCount));
        if (options.subsong > count) {
            reportError(options.file, module.subsongCount != 0
                                          ? "has " + std::to_string(count) + " subsongs; --subsong " +
                                                std::to_string(options.subsong) + " is out of range"
                                          : "has no subsongs; only --subsong 1 is possible");
            return kExitFailed;
        }
        // --subsong counts from 1, while subsongStartOrder takes an index from 0.
        request.startOrder = module.subsongStartOrder(options.subsong - 1);
    }
    // A zero or negative --seconds means no limit other than kLongestPassSeconds.
    request.maxSeconds = options.seconds > 0.0 ? options.seconds : kLongestPassSeconds;

    // Measuring the length runs the sequencer through the whole song once more, so only a progress bar,
    // which needs its total, pays for it; the song's end itself comes from the player that renders it.
    double barSeconds = request.maxSeconds;
    // The length is capped at maxSeconds. When --seconds cuts the song short, the bar therefore
    // reaches its end at the cut.
    if (!options.inBatch && ::isatty(STDERR_FILENO) == 1)
        barSeconds = std::min(
            song.measureDuration(request.startOrder, std::min(request.maxSeconds, kLongestPassSeconds)),
            request.maxSeconds);

    const SampleFormat format = sampleFormatFor(options.bits);
    if (!raw) {
        // An output type that cannot carry the chosen sample format is refused before the writer
        // opens anything.
        if (std::string problem = AudioFileWriter::formatProblem(options.output, format); !problem.empty()) {
            reportError(options.output, problem);
            return kExitUsage;
        }
    }
    request.sound = options.sound.settings();

    // A batch catches the signals once for all its renders.
    std::optional<InterruptGuard> interrupts;
    // In a batch the optional stays empty, because renderBatch's guard is already live.
    if (!options.inBatch) interrupts.emplace();
    // Checked once per chunk. On a signal it clears the bar, stops the player, abandons the writer
    // and returns kExitInterrupted plus the signal number; with no signal it returns 0 and the
    // loop goes on.
    const auto interrupted = [&](ProgressBar& progress, AudioFileWriter& writer) {
        const int signal = InterruptGuard::signal();
        if (signal == 0) return 0;
        progress.finish();
        song.stopRender();
        writer.abandon();
        reportError(raw ? std::string() : options.output,
                    raw ? "interrupted" : "interrupted; nothing was written under this name");
        return kExitInterrupted + signal;
    };

    AudioFileWriter writer;
    std::string error;
    double normalizedDb = 0.0;
    if (options.normalize) {
        // A first pass finds the peak; the render then runs again with the gain that puts it at -1 dBFS.
        if (song.startRender(request, &error) != kOk) {
            reportError(options.file, "cannot render: " + error);
            return kExitFailed;
        }
        // The bar's total spans both passes, so the measuring pass fills its first half.
        ProgressBar measuring(barSeconds * 2.0, !options.inBatch);
        std::vector<float> chunk(kChunkFrames * 2);
        float peak = 0.0f;
        std::uint64_t measured = 0;
        for (;;) {
            if (const int status = interrupted(measuring, writer); status != 0) return status;
            const std::size_t frames = song.renderFloat(chunk.data(), kChunkFrames);
            // renderFloat returning no frames marks the end of the song or of maxSeconds.
            if (frames == 0) break;
            // The peak is the largest absolute sample over both channels.
            for (std::size_t i = 0; i < frames * 2; ++i) peak = std::max(peak, std::abs(chunk[i]));
            measured += frames;
            measuring.update(static_cast<double>(measured) / options.rate);
        }
        song.stopRender();
        measuring.finish();
        // A silent song (peak 0) would put log10 at infinity, so its gain is left alone and the
        // summary reports 0 dB.
        if (peak > 0.0f) {
            // The gain is added to the --gain already asked for. For example, a peak of 0.5 gives
            // 20*log10(0.891/0.5) = +5.0 dB, and a peak above 0.891 gives a negative gain.
            normalizedDb = 20.0 * std::log10(kNormalizedPeak / static_cast<double>(peak));
            request.sound.gainDb += normalizedDb;
        }
    }

    // The file is opened only after the measuring pass, so a failure or interruption during that
    // pass leaves no output behind.
    if (!raw && !writer.open(options.output, options.rate, error, format)) {
        reportError(options.output, error);
        return kExitFailed;
    }
    if (song.startRender(request, &error) != kOk) {
        writer.abandon();
        reportError(options.file, "cannot render: " + error);
        return kExitFailed;
    }

    const double passes = options.normalize ? 2.0 : 1.0;
    ProgressBar progress(barSeconds * passes, !options.inBatch);
    // With normalising, the second pass's bar starts at barSeconds, where the measuring pass left
    // it: halfway.
    const double progressStart = options.normalize ? barSeconds : 0.0;
    std::uint64_t written = 0;
    // Only the buffer for the chosen sample format gets storage; the other stays empty.
    std::vector<std::int16_t> samples(format == SampleFormat::Pcm16 ? kChunkFrames * 2 : 0);
    std::vector<float> wide(format == SampleFormat::Pcm16 ? 0 : kChunkFrames * 2);
    for (;;) {
        if (const int status = interrupted(progress, writer); status != 0) return status;
        bool ok = true;
        std::size_t frames = 0;
        if (format == SampleFormat::Pcm16) {
            frames = song.render(samples.data(), kChunkFrames);
            if (frames == 0) break;
            ok = raw ? writeRaw(samples.data(), frames) : writer.write(samples.data(), frames, error);
        } else {
            frames = song.renderFloat(wide.data(), kChunkFrames);
            if (frames == 0) break;
            ok = raw ? writeRawWide(wide.data(), frames, format) : writer.write(wide.data(), frames, error);
        }
        // A write failure gets the same cleanup as an interruption. For raw output the message is
        // replaced, because the writer was never used and holds no error text.
        if (!ok) {
            progress.finish();
            song.stopRender();
            writer.abandon();
            if (raw) error = "cannot write to standard output";
            reportError(raw ? std::string() : options.output,
                        error + (raw ? "" : "; nothing was written under this name"));
            return kExitFailed;
        }
        written += frames;
        progress.update(progressStart + static_cast<double>(written) / options.rate);
    }
    song.stopRender();
    progress.finish();
    // An audio file of no sound would look like a render that worked.
    if (written == 0) {
        writer.abandon();
        reportError(options.file,
                    "cannot render: the song produced 0 frames of sound" +
                        std::string(raw ? "" : "; nothing was written under " + options.output));
        return kExitFailed;
    }
    if (raw) {
        // Raw samples may still sit in stdout's buffer. Flushing here reveals a write error that
        // buffering had hidden, before success is reported.
        if (std::fflush(stdout) != 0) {
            reportError("", "cannot write to standard output");
            return kExitFailed;
        }
        // In raw mode the summary goes to stderr, since stdout carries the audio.
        if (!options.quiet) std::cerr << renderSummary(options, written, normalizedDb) << '\n';
        return kExitOk;
    }
    // The file stands under its name only after a successful commit, as the error messages say.
    if (!writer.commit(error)) {
        reportError(options.output, error + "; nothing was written under this name");
        return kExitFailed;
    }
    if (!options.quiet) {
        const std::string summary = renderSummary(options, written, normalizedDb) + "\n";
        // Holding the lock keeps a batch's concurrent summaries and its bar redraws from
        // interleaving.
        std::lock_guard lock(printing);
        // The line goes above the batch's bar, which is drawn again after it.
        if (options.inBatch && ::isatty(STDERR_FILENO) == 1) std::fputs("\r\033[K", stderr);
        std::cout << summary << std::flush;
    }
    return kExitOk;
}

// Several files into a folder, rendered side by side, with one bar for the whole batch on a terminal.
int renderBatch(const RenderOptions& options) {
    namespace fs = std::filesystem;
    // -o names one file, which cannot serve several inputs, so it is refused together with
    // --out-dir.
    if (!options.output.empty()) {
        reportError("",
                    "-o names one output; with --out-dir every file gets NAME." + options.type + " there");
        return kExitUsage;
    }
    if (std::string problem = outputFolderProblem(options.outDir); !problem.empty()) {
        reportError(options.outDir, problem);
        return kExitUsage;
    }
    struct Job {
        RenderOptions options;
        int status = -1; // -1: not rendered
        std::string failure;
    };
    std::vector<Job> jobs;
    std::map<std::string, std::string> claimed;
    for (const std::string& input : options.files) {
        // Each job copies every option, then overrides the input, the output and the batch flag.
        Job job{options, -1, {}};
        job.options.file = input;
        // The output is DIR/STEM.TYPE. For example, out and songs/a.mod with type wav give
        // out/a.wav.
        job.options.output =
            (fs::path(options.outDir) / fs::path(input).stem()).string() + "." + options.type;
        job.options.inBatch = true;
        std::error_code ec;
        // weakly_canonical resolves . and .. and existing parts of the path, so two spellings of
        // one output give the same key. Its error is ignored.
        const std::string key = fs::weakly_canonical(job.options.output, ec).string();
        // The first input that claims an output keeps it. For example, a/x.mod and b/x.mod both
        // map to out/x.wav: the second is marked failed here and is never rendered.
        if (auto [it, fresh] = claimed.emplace(key, input); !fresh) {
            job.failure = "its output " + printable(job.options.output) + " is also the output of " +
                          printable(it->second);
            job.status = kExitFailed;
        }
        jobs.push_back(std::move(job));
    }
    InterruptGuard interrupts;
    std::atomic<std::size_t> finished{0};
    // The bar counts finished files; it is drawn between summaries under the same lock.
    const bool bar = ::isatty(STDERR_FILENO) == 1;
    // The first callable renders one job by index. The second draws the batch bar and returns
    // false once there is nothing to draw: no terminal, all jobs finished, or a signal caught.
    runInParallel(
        jobs.size(), options.jobs,
        [&](std::size_t index) {
            Job& job = jobs[index];
            if (job.failure.empty()) job.status = renderOne(job.options);
            // Every job counts, pre-failed duplicates too, so finished can reach jobs.size().
            finished.fetch_add(1);
        },
        [&]() {
            if (!bar || finished.load() >= jobs.size() || InterruptGuard::signal() != 0) return false;
            std::lock_guard lock(printing);
            const std::size_t done = finished.load();
            constexpr std::size_t kWidth = 30;
            // For example, 3 of 8 files done fills 3*30/8 = 11 cells.
            const std::size_t filled = done * kWidth / jobs.size();
            std::fprintf(stderr, "\r[%s%s] %zu of %zu files\033[K", std::string(filled, '#').c_str(),
                         std::string(kWidth - filled, '-').c_str(), done, jobs.size());
            std::fflush(stderr);
            return true;
        });
    if (bar) std::fputs("\r\033[K", stderr);

    std::size_t failed = 0;
    std::size_t skipped = 0;
    for (const Job& job : jobs) {
        // Duplicate-output failures are reported only after the run, so they never break into the
        // bar.
        if (!job.failure.empty()) reportError(job.options.file, job.failure);
        // A status still at -1 means renderOne never ran for that job. Duplicates were given
        // kExitFailed, so they count as failed, not skipped.
        if (job.status < 0)
            ++skipped;
        else if (job.status != kExitOk)
            ++failed;
    }
    // An interrupt decides the exit code ahead of any failures.
    if (const int signal = InterruptGuard::signal(); signal != 0) {
        reportError("", "interrupted; " + std::to_string(skipped) + " files were not rendered");
        return kExitInterrupted + signal;
    }
    if (failed > 0) {
        reportError("", std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                            (jobs.size() == 1 ? " file" : " files") + " could not be rendered");
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

// --out-dir always takes the batch path, even for a single file. Otherwise there must be exactly
// one input and an -o.
int runRender(const RenderOptions& options) {
    if (!options.outDir.empty()) return renderBatch(options);
    if (options.files.size() > 1) {
        reportError("",
                    "several files need --out-dir DIR (each is written there as NAME." + options.type + ")");
        return kExitUsage;
    }
    if (options.output.empty()) {
        reportError(
            "", "give the output with -o/--output FILE (or - for raw PCM), or a folder with --out-dir DIR");
        return kExitUsage;
    }
    RenderOptions one = options;
    // The one input may arrive in files rather than in file.
    if (one.file.empty() && !one.files.empty()) one.file = one.files.front();
    return renderOne(one);
}

} // namespace tarnwick::cli

// The tarnwick command end to end: info, render, convert, probe, play on the null device and in a terminal,
// exit statuses; and the decoding of keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/StatusLine.h"
#include "cli/Terminal.h"
#include "core/PatternCell.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "mixer/RateConverter.h"
#include "support/SongBuilder.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::loopedNoteSong;
using tarnwick::test::SongBuilder;
using tarnwick::test::TempDir;
namespace fs = std::filesystem;

namespace {

// status is the exit code, or 128 plus the signal number when the child died of a signal; -1 is
// only the initial value. out is empty when standard output was sent to a file of the caller's
// choosing.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes into a string, with no newline translation. A file that cannot be
// opened reads as an empty string, which the tests then compare or search like any other output.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each static maker below sets one option and leaves the rest at their defaults, so a test changes
// only the setting it needs.
struct RunOptions {
    int signalAfterMs = 0; // with `signal`: sent once that time has passed
    int signal = SIGTERM;
    std::string stdoutPath;       // standard output goes there instead of being captured
    std::size_t addressSpace = 0; // a limit on the child's memory, in bytes (0: none)
    std::string configHome;       // XDG_CONFIG_HOME; an empty folder when not given, so no settings apply

    static RunOptions signalAfter(int ms, int number = SIGTERM) {
        RunOptions options;
        options.signalAfterMs = ms;
        options.signal = number;
        return options;
    }
    static RunOptions memoryLimit(std::size_t bytes) {
        RunOptions options;
        options.addressSpace = bytes;
        return options;
    }
    static RunOptions stdoutTo(const std::string& path) {
        RunOptions options;
        options.stdoutPath = path;
        return options;
    }
};

// Runs the command with standard input from /dev/null and both outputs captured.
CommandResult tarnwickRun(const std::vector<std::string>& args, const RunOptions& options = {}) {
    // Both outputs go to files in a fresh temporary folder instead of pipes. The parent never has
    // to read while the child runs, and reads the files only after waitpid has returned.
    TempDir capture;
    const fs::path outPath =
        options.stdoutPath.empty() ? capture.path() / "out" : fs::path(options.stdoutPath);
    const fs::path errPath = capture.path() / "err";
    // argv must outlive execv: pointers holds raw pointers into these strings, so the strings are
    // built first and never resized afterwards.
    std::vector<std::string> argv{TARNWICK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t child = fork();
    // Only the child runs this branch. It swaps its standard streams for /dev/null and the two
    // capture files, then sets its environment and limits before replacing itself with the
    // program.
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // By default XDG_CONFIG_HOME points at the capture folder, which holds only the out and
        // err files. No tarnwick settings file is found there, so the user's own settings never
        // change a result.
        setenv("XDG_CONFIG_HOME",
               options.configHome.empty() ? capture.path().c_str() : options.configHome.c_str(), 1);
        if (options.addressSpace != 0) {
            // Soft and hard limits are set to the same value, so the child cannot raise its
            // address-space limit again.
            const rlimit limit{options.addressSpace, options.addressSpace};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(pointers[0], pointers.data());
        // If execv fails, _exit(127) ends the child at once. Without it the child would return
        // into the test framework and run the remaining tests a second time.
        _exit(127);
    }
    CommandResult run;
    // The signal follows a fixed sleep, not any sign from the child. A child that has already
    // ended is still an unreaped zombie at this point, so its pid cannot have been reused.
    if (options.signalAfterMs > 0) {
        usleep(static_cast<useconds_t>(options.signalAfterMs) * 1000);
        kill(child, options.signal);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Same convention as a shell: SIGTERM gives 143 and SIGKILL gives 137. The interrupt test
    // compares against 128 + signal.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (options.stdoutPath.empty()) run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

// The sanitizers reserve far more address space than a limit for the program itself would allow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This is reached only by compilers that offer __has_feature, which is how sanitizer builds are
// detected when the GCC-style macros above are absent.
#define TARNWICK_TEST_SANITIZED 1
#endif
#endif
#ifdef TARNWICK_TEST_SANITIZED
// Under a sanitizer the probe test passes 0, meaning no memory limit, in place of its 256 MiB cap.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Two 4-row patterns at speed 6, 125 BPM: 48 ticks, 0.96 s; a titled sample and a named instrument.
std::unique_ptr<Module> shortSong() {
    // Four channels and one forward-looping sample that loops over all 2000 of its frames. Each of
    // the two patterns starts a note on channel 0, 49 then 50, so both orders make sound. At speed
    // 6 that is 2 × 4 × 6 = 48 ticks.
    SongBuilder song(4, 1);
    song.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    for (int p = 0; p < 2; ++p) {
        song.addPattern(4);
        song.cell(p, 0, 0, 49 + p, 1);
    }
    song.orders({0, 1});
    Module& m = song.module();
    // Exactly 16 characters are copied, with no terminator. The title has quotes for the JSON
    // escaping check and a trailing tab, which the info test expects to be gone from the shown
    // title.
    std::memcpy(m.songTitle, "Quote \"and\" tab\t", 16);
    std::memcpy(m.samples[0].name, "Square", 6);
    std::memcpy(m.instruments[0].name, "Square", 6);
    return song.build();
}

// Used to initialise the fixture's song path. A failed export is recorded as a test failure but
// the path is still returned.
std::string writeXm(const fs::path& path) {
    EXPECT_EQ(exportXm(*shortSong(), path.string()), kOk);
    return path.string();
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian read of four bytes; the bytes 10 00 00 00 give 16. The top byte is widened to 32
// bits before its shift of 24, so a byte of 0x80 or more does not shift into the sign bit of an
// int.
std::uint32_t u32At(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// The 44-byte header of 16-bit stereo PCM at `rate`, its lengths matching the file's size.
void expectWavHeader(const std::string& bytes, std::uint32_t rate) {
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // RIFF size is the file size less the 8 bytes of the RIFF tag and size field.
    EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32At(bytes, 16), 16u);
    // The low 16 bits are the format tag, 1 for PCM, and the high 16 bits are the channel count.
    EXPECT_EQ(u32At(bytes, 20), 0x00020001u); // PCM, two channels
    EXPECT_EQ(u32At(bytes, 24), rate);
    // Byte rate is two channels of two bytes each: 44100 Hz gives 176400.
    EXPECT_EQ(u32At(bytes, 28), rate * 4);
    EXPECT_EQ(u32At(bytes, 32), 0x00100004u); // four bytes a frame, 16 bits a sample
    EXPECT_EQ(bytes.substr(36, 4), "data");
    // The data chunk must run exactly to the end of the file, so the header was finished after the
    // last sample was written.
    EXPECT_EQ(u32At(bytes, 40), bytes.size() - 44);
}

// A copy of `from` grown to `size` bytes without taking disk space (the file system keeps the hole).
fs::path sparseCopy(const fs::path& from, const fs::path& to, std::uintmax_t size) {
    // copy_file fails if the target exists, so each call needs a new name.
    fs::copy_file(from, to);
    // Growing the file appends zero bytes past the copied song, so the start still reads as an XM
    // file.
    fs::resize_file(to, size);
    return to;
}

// Names in a folder, to show that nothing half-written was left behind.
std::vector<std::string> listing(const fs::path& folder) {
    // Sorted so that comparisons against expected vectors do not depend on the order in which the
    // directory is read.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own temporary folder and the short song written there. The name has a space
// and a non-ASCII letter, so every command is run against such a path. dir must be declared before
// song, since members are initialised in order and writeXm needs the folder.
class Cli : public ::testing::Test {
  protected:
    TempDir dir;
    std::string song = writeXm(dir.path() / "short song é.xm");
};

} // namespace

// "durationSeconds": 0.9 matches as a prefix of the 0.96-second length. "type": 21 is checked
// here, while the text form of info must not show a type number.
TEST_F(Cli, InfoJsonDescribesTheSong) {
    const CommandResult run = tarnwickRun({"info", "--json", song});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* key :
         {"\"file\"", "\"format\": \"XM\"", "\"type\": 21", "\"tracker\"", "\"channels\": 4", "\"orders\": 2",
          "\"patterns\": 2", "\"instruments\": 1", "\"samples\": 1", "\"subsongs\": []",
          "\"instrumentNames\"", "\"sampleNames\"", "\"message\"", "\"durationSeconds\": 0.9", "\"Square\""})
        EXPECT_NE(run.out.find(key), std::string::npos) << key << "\n" << run.out;
    EXPECT_NE(run.out.find("\"title\": \"Quote \\\"and\\\" tab\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("short song é.xm"), std::string::npos);
    EXPECT_EQ(run.out.front(), '{');

    // Two files give a JSON array of indented objects instead of a single object, ending with "]"
    // and a newline.
    const CommandResult two = tarnwickRun({"info", "--json", song, song});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.out.front(), '[');
    EXPECT_EQ(two.out.substr(two.out.size() - 2), "]\n");
    EXPECT_NE(two.out.find("\n  {\n    \"file\": "), std::string::npos) << two.out;

    // One object a line, a file that cannot be read among them.
    const CommandResult lines = tarnwickRun({"info", "--jsonl", song, (dir.path() / "gone.xm").string()});
    EXPECT_EQ(lines.status, 1);
    std::istringstream stream(lines.out);
    std::vector<std::string> objects;
    for (std::string line; std::getline(stream, line);) objects.push_back(line);
    ASSERT_EQ(objects.size(), 2u) << lines.out;
    EXPECT_EQ(objects[0].front(), '{');
    EXPECT_EQ(objects[0].back(), '}');
    EXPECT_NE(objects[0].find("\"channels\":4,\"orders\":2"), std::string::npos) << objects[0];
    EXPECT_NE(objects[1].find("\"error\":\"no such file\""), std::string::npos) << objects[1];
}

TEST_F(Cli, FilesCutShortLoadWithAWarningOrAreRefusedWhenNoSongIsLeft) {
    const std::string whole = slurp(song);
    const fs::path cut = dir.path() / "cut.xm";
    writeBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.end() - 10));
    // Puts a comma before every third digit from the right: 1234 gets one at index 1 and becomes
    // 1,234, and 1000000 becomes 1,000,000.
    const auto grouped = [](std::size_t n) {
        std::string digits = std::to_string(n);
        for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
        return digits;
    };
    // Above 1000 bytes, both numbers in the warning need a separator, so the check covers the
    // grouping.
    ASSERT_GT(whole.size(), 1000u) << "the numbers below show their thousands separator";
    const std::string warning = "cut short: " + grouped(whole.size() - 10) + " of " + grouped(whole.size()) +
                                " bytes; parts are missing";

    // The warning shows in the text form on its own "Warnings:" line, and in JSON as a one-element
    // array. An undamaged file gives an empty array in JSON and no Warnings line in the text form.
    const CommandResult text = tarnwickRun({"info", cut.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nWarnings:    " + warning + "\n"), std::string::npos) << text.out;
    const CommandResult json = tarnwickRun({"info", "--json", cut.string()});
    EXPECT_NE(json.out.find("\"warnings\": [\n    \"" + warning + "\"\n  ]"), std::string::npos) << json.out;
    const CommandResult sound = tarnwickRun({"info", "--json", song});
    EXPECT_NE(sound.out.find("\"warnings\": []"), std::string::npos) << sound.out;
    EXPECT_EQ(tarnwickRun({"info", song}).out.find("Warnings:"), std::string::npos);

    // Cut inside its first pattern, the file holds no song.
    const fs::path header = dir.path() / "header.xm";
    // With only its first 340 bytes, no song can be built from the file, so info exits with 1 and
    // names the format it looked like and the byte counts.
    writeBytes(header, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 340));
    const CommandResult refused = tarnwickRun({"info", header.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(
        refused.err.find("file is damaged: it looks like XM (Fasttracker 2), but it is cut short (340 of "),
        std::string::npos)
        << refused.err;
}

TEST_F(Cli, ARenderOfNoSoundFailsAndWritesNothing) {
    // A DisorderTracker file with nothing placed on its timeline: an empty song, which loads.
    std::vector<std::uint8_t> plm(96, 0);
    std::memcpy(plm.data(), "PLM\x1A", 4);
    plm[4] = 96;   // the (empty) placement list follows the header
    plm[5] = 0x10; // version
    plm[54] = 4;   // channels
    plm[58] = 125, plm[59] = 6;
    const fs::path empty = dir.path() / "empty.plm";
    writeBytes(empty, plm);
    ASSERT_EQ(tarnwickRun({"info", empty.string()}).status, 0);

    const fs::path wav = dir.path() / "empty.wav";
    // The empty song loads, but rendering it fails with status 1 and leaves no output file.
    // Writing raw sound to standard output also fails.
    const CommandResult run = tarnwickRun({"render", empty.string(), "-o", wav.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot render: the song produced 0 frames of sound"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(tarnwickRun({"render", "-q", empty.string(), "-o", "-"},
                          RunOptions::stdoutTo((dir.path() / "raw").string()))
                  .status,
              1);
}

// Three samples, only the second named. The text form gives the count, says how many are unnamed,
// and lists just "Bass" under its one-based number 2. The song from the fixture has one named
// sample, so no unnamed note appears for it.
TEST_F(Cli, InfoTextNamesTheFormatAndListsOnlyNamedSamples) {
    SongBuilder builder(2, 1);
    for (int i = 0; i < 3; ++i) builder.addSample(100);
    builder.addPattern(4);
    builder.orders({0});
    std::memcpy(builder.module().samples[1].name, "Bass", 4);
    std::memcpy(builder.module().instruments[1].name, "Bass", 4);
    const std::string path = (dir.path() / "names.xm").string();
    ASSERT_EQ(exportXm(*builder.build(), path), kOk);

    const CommandResult run = tarnwickRun({"info", path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Format:      XM (Fasttracker 2)\n"), std::string::npos) << run.out;
    // The text form names the format as a word and tracker, without the numeric type that JSON
    // shows.
    EXPECT_EQ(run.out.find("type "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Samples:     3 (2 unnamed, not listed)\n    2  Bass\nMessage"), std::string::npos)
        << run.out;

    const CommandResult named = tarnwickRun({"info", song});
    EXPECT_NE(named.out.find("Samples:     1\n    1  Square\n"), std::string::npos) << named.out;
}

TEST_F(Cli, RendersOnePassToWav) {
    const fs::path wav = dir.path() / "out.wav";
    const CommandResult run = tarnwickRun({"render", song, "-o", wav.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = slurp(wav);
    // 0.96 s at 44100 Hz is 42336 frames of 4 bytes, 169344 bytes of data, which the existing
    // comment says spans more than one write buffer.
    expectWavHeader(bytes, 44100); // more than one write buffer: the header is completed at the end
    // One pass is 0.96 s, written to the end of its last tick.
    const double seconds = static_cast<double>(bytes.size() - 44) / (44100.0 * 4);
    EXPECT_NEAR(seconds, 0.96, 0.005);
    bool sound = false;
    // Scans the 16-bit samples after the header until it finds a non-zero byte pair, which shows
    // the notes were mixed in and not only silence written.
    for (std::size_t i = 44; i + 1 < bytes.size() && !sound; i += 2)
        sound = bytes[i] != 0 || bytes[i + 1] != 0;
    EXPECT_TRUE(sound);
    // Only the new WAV sits beside the song, so no temporary or partial file was left in the
    // folder.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"out.wav", "short song é.xm"}));
}

TEST_F(Cli, RendersACappedLengthAtAnotherRateAndRawToStdout) {
    const fs::path wav = dir.path() / "half.wav";
    ASSERT_EQ(tarnwickRun({"render", song, "-o", wav.string(), "--seconds", "0.5", "--rate", "22050"}).status,
              0);
    const std::string bytes = slurp(wav);
    expectWavHeader(bytes, 22050);
    // 0.5 s at 22050 Hz is 11025 frames of 4 bytes after the 44-byte header.
    EXPECT_EQ(bytes.size() - 44, 11025u * 4);

    // FLAC and Ogg Vorbis come from the sound library, loaded for them; the summary names the type written.
    const struct {
        const char* name;
        const char* magic;
        const char* type;
    } files[] = {{"q.flac", "fLaC", "FLAC 16-bit stereo"},
                 {"q.ogg", "OggS", "Ogg Vorbis stereo"},
                 {"q.oga", "OggS", "Ogg Vorbis stereo"},
                 {"Q.WAV", "RIFF", "WAV 16-bit stereo"}};
    // The type comes from the extension, letter case ignored, as Q.WAV shows. The check is the
    // file's first four bytes and the type named in the summary on standard output.
    for (const auto& f : files) {
        const fs::path out = dir.path() / f.name;
        const CommandResult run = tarnwickRun({"render", song, "-o", out.string(), "--seconds", "0.25"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(slurp(out).substr(0, 4), f.magic) << f.name;
        EXPECT_NE(run.out.find(f.type), std::string::npos) << run.out;
    }

    // "-o -" writes headerless samples to standard output, so 0.25 s at the default 44100 Hz is
    // exactly 11025 × 4 bytes. The summary then goes to standard error, showing the length cut to
    // tenths as 0:00.2.
    const CommandResult raw = tarnwickRun({"render", song, "-o", "-", "--seconds", "0.25"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out.size(), 11025u * 4);
    EXPECT_NE(raw.err.find("Wrote 0:00.2 of raw 16-bit little-endian stereo at 44100 Hz"), std::string::npos)
        << raw.err;
}

// The sample format of a WAV header: format tag, bytes a frame, bits a sample; float (not PCM) has an
// 18-byte fmt chunk and a fact chunk with the frame count, which put the data at 58.
void expectWavFormat(const std::string& bytes, std::uint32_t tag, std::uint32_t frameBytes) {
    // For float, data sits at 58: 12 bytes of RIFF header, an 8-byte fmt header with an 18-byte
    // body (to 38), a 12-byte fact chunk (to 50), then the 8-byte data header.
    const std::size_t data = tag == 3 ? 58 : 44;
    ASSERT_GE(bytes.size(), data);
    EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u32At(bytes, 16), tag == 3 ? 18u : 16u);
    // The low half is the format tag (1 for PCM, 3 for float) and the high half is two channels.
    EXPECT_EQ(u32At(bytes, 20), 0x00020000u | tag);
    EXPECT_EQ(u32At(bytes, 28), 44100 * frameBytes);
    // Block align is in the low half. Bits per sample in the high half is frameBytes × 4, because
    // each of the two channels gets frameBytes / 2 bytes: 6 gives 24 bits, 8 gives 32.
    EXPECT_EQ(u32At(bytes, 32), (frameBytes * 4) << 16 | frameBytes);
    if (tag == 3) {
        EXPECT_EQ(bytes.substr(38, 4), "fact");
        // The fact chunk's count is the number of frames in the data chunk.
        EXPECT_EQ(u32At(bytes, 46), (bytes.size() - data) / frameBytes);
    }
    EXPECT_EQ(bytes.substr(data - 8, 4), "data");
    EXPECT_EQ(u32At(bytes, data - 4), bytes.size() - data);
    EXPECT_EQ((bytes.size() - data) % frameBytes, 0u);
}

float floatAt(const std::string& bytes, std::size_t at) {
    // Same little-endian word, reinterpreted as an IEEE float of the same size.
    return std::bit_cast<float>(u32At(bytes, at));
}

TEST_F(Cli, RendersTwentyFourBitAndFloatAndNormalises) {
    const fs::path plain = dir.path() / "plain.wav";
    const fs::path wide = dir.path() / "wide.wav";
    const fs::path deep = dir.path() / "deep.wav";
    ASSERT_EQ(tarnwickRun({"render", song, "-o", plain.string()}).status, 0);
    ASSERT_EQ(tarnwickRun({"render", song, "-o", wide.string(), "--bits", "32f"}).status, 0);
    ASSERT_EQ(tarnwickRun({"render", song, "-o", deep.string(), "--bits", "24"}).status, 0);
    const std::string p = slurp(plain), w = slurp(wide), d = slurp(deep);
    expectWavFormat(w, 3, 8);
    expectWavFormat(d, 1, 6);
    // The float file must have exactly as many frames as the 16-bit one, or the per-frame
    // comparison below would pair unrelated samples.
    ASSERT_EQ((w.size() - 58) / 8, (p.size() - 44) / 4);
    // The same mix: 16 bits are its top bits, 24 bits the same with 8 more, float the same unrounded.
    for (std::size_t frame = 0; frame < (p.size() - 44) / 4; frame += 997) {
        const auto sixteen = static_cast<std::int16_t>(u32At(p, 44 + 4 * frame) & 0xFFFF);
        const float value = floatAt(w, 58 + 8 * frame);
        // The 16-bit value is the float scaled by 32768 and floored, so -0.00001 gives -1 and not
        // 0.
        EXPECT_EQ(sixteen, static_cast<std::int16_t>(std::floor(value * 32768.0f))) << frame;
        const std::uint32_t low = u32At(d, 44 + 6 * frame) & 0xFFFFFF;
        // Shifting left by 8 and then arithmetically right by 8 sign-extends the 24-bit value:
        // 0xFFFFFF becomes -1.
        const auto twentyFour = static_cast<std::int32_t>(low << 8) >> 8;
        EXPECT_NEAR(twentyFour, value * 8388608.0f, 0.5f) << frame;
    }

    // Normalised: the loudest sample lands at -1 dBFS, 16-bit (dithered) or float.
    const fs::path loud = dir.path() / "loud.wav";
    const fs::path loudFloat = dir.path() / "loud-float.wav";
    const CommandResult run = tarnwickRun({"render", song, "-o", loud.string(), "--normalize"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("normalised (+"), std::string::npos) << run.out;
    ASSERT_EQ(tarnwickRun({"render", song, "-o", loudFloat.string(), "--normalize", "--bits", "32f"}).status,
              0);
    const std::string n = slurp(loud), f = slurp(loudFloat);
    int peak = 0;
    for (std::size_t at = 44; at + 1 < n.size(); at += 2)
        peak = std::max(peak,
                        std::abs(static_cast<int>(static_cast<std::int16_t>(
                            static_cast<std::uint8_t>(n[at]) | static_cast<std::uint8_t>(n[at + 1]) << 8))));
    // -1 dBFS is 10^(-1/20) = 0.891251 of full scale. 32768 × 0.891251 is about 29205, which
    // dither may move by a step or two.
    EXPECT_NEAR(peak, 29205, 2);
    float floatPeak = 0.0f;
    for (std::size_t at = 58; at + 3 < f.size(); at += 4)
        floatPeak = std::max(floatPeak, std::abs(floatAt(f, at)));
    EXPECT_NEAR(floatPeak, 0.891251f, 1e-5f);

    // Formats that cannot hold the depth are refused before anything is written.
    for (const char* name : {"x.flac", "x.ogg"}) {
        const CommandResult refused =
            tarnwickRun({"render", song, "-o", (dir.path() / name).string(), "--bits", "32f"});
        // FLAC and Ogg Vorbis cannot take 32-bit float, so these are usage errors (status 2) and
        // no file is made. The FLAC check that follows shows that 24 bits are accepted.
        EXPECT_EQ(refused.status, 2) << name;
        EXPECT_FALSE(fs::exists(dir.path() / name));
    }
    const CommandResult flac =
        tarnwickRun({"render", song, "-o", (dir.path() / "x.flac").string(), "--bits", "24"});
    EXPECT_EQ(flac.status, 0) << flac.err;
    EXPECT_NE(flac.out.find("FLAC 24-bit"), std::string::npos) << flac.out;
}

TEST_F(Cli, RenderWritesSeveralFilesIntoAFolder) {
    const fs::path second = dir.path() / "second.xm";
    fs::copy_file(song, second);
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    // -j 2 lets the two inputs render at once. Each output takes its input's stem with the
    // extension from --type.
    const CommandResult run = tarnwickRun({"render", "--out-dir", out.string(), "--type", "flac", "-j", "2",
                                           "--seconds", "0.25", song, second.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path first = out / (fs::path(song).stem().string() + ".flac");
    EXPECT_EQ(slurp(first).substr(0, 4), "fLaC");
    EXPECT_EQ(slurp(out / "second.flac").substr(0, 4), "fLaC");
    EXPECT_NE(run.out.find("second.flac: 0:00.2, FLAC 16-bit stereo"), std::string::npos) << run.out;

    // Two inputs of one name would write one output: the second is refused, the first still rendered.
    fs::create_directory(dir.path() / "other");
    fs::copy_file(second, dir.path() / "other" / "second.xm");
    // The first second.xm renders to second.wav, the default type. The same stem in another folder
    // would give the same output, so it is refused, and the missing file fails too, so 2 of 3 fail
    // and the status is 1.
    const CommandResult clash =
        tarnwickRun({"render", "--out-dir", out.string(), "--seconds", "0.25", second.string(),
                     (dir.path() / "other" / "second.xm").string(), (dir.path() / "gone.xm").string()});
    EXPECT_EQ(clash.status, 1);
    EXPECT_TRUE(fs::exists(out / "second.wav"));
    EXPECT_NE(clash.err.find("is also the output of"), std::string::npos) << clash.err;
    EXPECT_NE(clash.err.find("2 of 3 files could not be rendered"), std::string::npos) << clash.err;

    // Mistakes of the command line.
    EXPECT_EQ(tarnwickRun({"render", song, second.string()}).status, 2);
    EXPECT_EQ(tarnwickRun({"render", song}).status, 2);
    EXPECT_EQ(tarnwickRun({"render", "--out-dir", (dir.path() / "nowhere").string(), song}).status, 2);
    EXPECT_EQ(tarnwickRun({"render", "--out-dir", out.string(), "-o", "x.wav", song}).status, 2);
}

TEST_F(Cli, SoundOptionsComeFromTheSettingsFileAndTheCommandLineWins) {
    // Renders half a second of raw sound to standard output with extra options. The config folder
    // given here, or the empty capture folder by default, decides which settings file applies.
    const auto raw = [&](std::vector<std::string> extra, const std::string& home = {}) {
        std::vector<std::string> args{"render", song, "-o", "-", "--seconds", "0.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions options;
        options.configHome = home;
        return tarnwickRun(args, options);
    };
    // With no options, and with --interpolation linear under a settings file of sinc, the output
    // is the same, so this is the linear output.
    const std::string linear = raw({}).out;
    const std::string sinc = raw({"--interpolation", "sinc"}).out;
    ASSERT_EQ(sinc.size(), linear.size());
    EXPECT_NE(sinc, linear);
    // Mono: both sides the same in every frame, but for the dither of the last bit.
    const std::string mono = raw({"--stereo-separation", "0"}).out;
    const auto sample = [](const std::string& bytes, std::size_t at) {
        return static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                          static_cast<std::uint8_t>(bytes[at + 1]) << 8));
    };
    ASSERT_EQ(mono.size(), linear.size());
    // Compares left with right in every 4-byte frame. Zero separation allows a difference of up to
    // 2 for dither.
    for (std::size_t at = 0; at + 3 < mono.size(); at += 4)
        ASSERT_LE(std::abs(sample(mono, at) - sample(mono, at + 2)), 2) << at;

    const fs::path home = dir.path() / "config";
    fs::create_directories(home / "tarnwick");
    std::ofstream(home / "tarnwick" / "tarnwick.conf")
        << "# listening settings\ninterpolation = sinc\nloop = true\n";
    // The settings file alone gives the sinc output, and --interpolation linear on the command
    // line overrides it. The file's loop = true does not change these half-second renders.
    EXPECT_EQ(raw({}, home.string()).out, sinc);
    EXPECT_EQ(raw({"--interpolation", "linear"}, home.string()).out, linear);

    std::ofstream(home / "tarnwick" / "tarnwick.conf") << "gain = 40\n";
    // A value the program rejects is a usage error (status 2), reported with the file name, line
    // number and the line itself.
    CommandResult bad = raw({}, home.string());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("tarnwick.conf: line 1: gain = 40"), std::string::npos) << bad.err;
    std::ofstream(home / "tarnwick" / "tarnwick.conf") << "loudness = 3\n";
    bad = raw({}, home.string());
    // An unknown key is only a warning on standard error. The render still succeeds.
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.err.find("unknown setting \"loudness\""), std::string::npos) << bad.err;
    // The window's own keys share the file without a word.
    std::ofstream(home / "tarnwick" / "tarnwick.conf")
        << "window-geometry = 1,2,300,400\nwindow-recent-file = /m/a.xm\ninterpolation = sinc\n";
    const CommandResult shared = raw({}, home.string());
    EXPECT_EQ(shared.status, 0);
    // Keys starting with window- bring no message at all, and the sinc setting from the same file
    // still applies.
    EXPECT_EQ(shared.err.find("window-"), std::string::npos) << shared.err;
    EXPECT_EQ(shared.out, sinc);
}

TEST_F(Cli, RendersAtAnyRateWithTheSongsOwnTiming) {
    // A looped note cut at row 32 of 64: sound for 3.84 s of a 7.68 s song.
    SongBuilder builder(1, 1);
    builder.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    builder.addPattern(64);
    builder.cell(0, 0, 0, 49, 1);
    builder.cell(0, 32, 0, 0, 0, {{SetVolume, 0}});
    builder.orders({0});
    const std::string cut = (dir.path() / "cut.xm").string();
    ASSERT_EQ(exportXm(*builder.build(), cut), kOk);
    // Where the sound stops, in seconds: the last frame louder than the filter's ringing.
    const auto soundEnds = [](const std::string& bytes, int rate) {
        std::size_t last = 0;
        for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
            const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                         static_cast<std::uint8_t>(bytes[i + 1]) << 8);
            if (std::abs(value) > 256) last = (i - 44) / 4;
        }
        return static_cast<double>(last) / rate;
    };
    const struct {
        int rate;
        bool quiet;
    } cases[] = {{44100, false}, {48000, false}, {96000, true}, {8000, false}, {32000, true}};
    // The song as the mixer times it at 44100 Hz (a tick is a whole number of its blocks) is the measure.
    double length = 0.0;
    double sounding = 0.0;
    for (const auto& c : cases) {
        const fs::path wav = dir.path() / ("cut" + std::to_string(c.rate) + ".wav");
        std::vector<std::string> args{"render", cut, "-o", wav.string(), "--rate", std::to_string(c.rate)};
        // --quiet must leave standard output empty. Otherwise the summary shows 7.68 s cut to
        // 0:07.6, not rounded, followed by the rate.
        if (c.quiet) args.push_back("--quiet");
        const CommandResult run = tarnwickRun(args);
        ASSERT_EQ(run.status, 0) << c.rate << run.err;
        const std::string bytes = slurp(wav);
        // The header keeps the rate asked for, even though the mix itself may run at another rate.
        EXPECT_EQ(u32At(bytes, 24), static_cast<std::uint32_t>(c.rate));
        if (c.rate == 44100) {
            length = static_cast<double>(bytes.size() - 44) / (c.rate * 4.0);
            sounding = soundEnds(bytes, c.rate);
            EXPECT_NEAR(length, 7.68, 0.03);
            EXPECT_NEAR(sounding, 3.84, 0.015);
        }
        EXPECT_NEAR(static_cast<double>(bytes.size() - 44) / (c.rate * 4.0), length, length * 0.001)
            << c.rate;
        EXPECT_NEAR(soundEnds(bytes, c.rate), sounding, sounding * 0.001) << c.rate;
        const std::string summary =
            "Wrote " + wav.string() + ": 0:07.6, WAV 16-bit stereo, " + std::to_string(c.rate) + " Hz\n";
        EXPECT_EQ(run.out, c.quiet ? "" : summary) << c.rate;
    }
}

TEST(CliRates, ConversionKeepsWhatTheLowerRateHoldsAndDropsTheRest) {
    // All five cases fit the smallest multiple of 11025 that is not below the rate asked for:
    // 48000 gives 5 × 11025 = 55125, 8000 gives 11025, and 192000 gives 18 × 11025 = 198450.
    EXPECT_EQ(RateConverter::mixingRateFor(44100), 44100);
    EXPECT_EQ(RateConverter::mixingRateFor(88200), 88200);
    EXPECT_EQ(RateConverter::mixingRateFor(48000), 55125);
    EXPECT_EQ(RateConverter::mixingRateFor(8000), 11025);
    EXPECT_EQ(RateConverter::mixingRateFor(192000), 198450);
    // Amplitude of a tone of `hertz` after conversion from 55125 Hz to `rate`, fed in uneven pieces.
    const auto convertedAmplitude = [](double hertz, int rate, std::size_t* frames) {
        constexpr int kIn = 55125;
        RateConverter converter(kIn, rate);
        std::vector<std::int16_t> out;
        std::vector<std::int16_t> piece;
        std::vector<std::int16_t> got;
        for (int i = 0; i < kIn; ++i) {
            const auto v =
                static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * hertz * i / kIn)));
            piece.push_back(v);
            piece.push_back(static_cast<std::int16_t>(-v));
            // Feeds the converter whenever the buffered frames reach 1 + i % 977, so piece sizes
            // keep changing. Results must not depend on where the input is split.
            if (piece.size() == 2 * static_cast<std::size_t>(1 + i % 977)) {
                converter.convert(piece, got);
                out.insert(out.end(), got.begin(), got.end());
                piece.clear();
            }
        }
        converter.convert(piece, got);
        out.insert(out.end(), got.begin(), got.end());
        // finish flushes what the converter still holds. Without it the frame count would fall
        // short of one second's worth.
        converter.finish(got);
        out.insert(out.end(), got.begin(), got.end());
        *frames = out.size() / 2;
        int loudest = 0;
        // Away from the edges, where the tone starts and stops.
        for (std::size_t i = out.size() / 8 * 2; i < out.size() * 3 / 4; i += 2) {
            loudest = std::max(loudest, std::abs(static_cast<int>(out[i])));
            EXPECT_EQ(out[i], -out[i + 1]);
        }
        return loudest;
    };
    std::size_t frames = 0;
    // Tones below the new Nyquist limit keep their 16000 amplitude to within 1 %. 26 kHz is above
    // 48000 / 2, and 5 kHz above 8000 / 2, so both drop below 1 %.
    EXPECT_NEAR(convertedAmplitude(1000.0, 48000, &frames), 16000, 160);
    EXPECT_EQ(frames, 48000u); // one second in, one second out
    EXPECT_NEAR(convertedAmplitude(10000.0, 47999, &frames), 16000, 160);
    EXPECT_EQ(frames, 47999u);
    EXPECT_LT(convertedAmplitude(26000.0, 48000, &frames), 160); // above 24 kHz: gone
    EXPECT_LT(convertedAmplitude(5000.0, 8000, &frames), 160);
}

TEST_F(Cli, RenderRefusesBadOutputsAndKeepsTheInput) {
    const std::string before = slurp(song);
    const struct {
        std::string output;
        int status;
        const char* message;
    } cases[] = {
        {song, 2, "unknown output type"},
        {(dir.path() / "missing" / "x.wav").string(), 2, "does not exist"},
        {dir.path().string(), 2, "unknown output type"},
        {(dir.path() / "x.mp3").string(), 2, "unknown output type"},
    };
    for (const auto& c : cases) {
        const CommandResult run = tarnwickRun({"render", song, "-o", c.output, "--seconds", "0.1"});
        EXPECT_EQ(run.status, c.status) << c.output << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // An output named like the input (by another spelling of its path) is refused before anything is written.
    const fs::path sameWav = dir.path() / "same.wav";
    fs::copy_file(song, sameWav);
    const CommandResult same =
        tarnwickRun({"render", sameWav.string(), "-o", (dir.path() / "." / "same.wav").string()});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("is the input file itself"), std::string::npos) << same.err;
    EXPECT_EQ(slurp(sameWav), before);
    EXPECT_EQ(slurp(song), before);
}

TEST_F(Cli, InterruptedRenderLeavesNothingBehind) {
    // 256 orders of a 256-row pattern at speed 31, 32 BPM: hours of music, cut at four hours.
    SongBuilder slow(1, 1);
    // Speed 31 at 32 BPM makes each tick long, so the render is still running when the signal
    // arrives after one second.
    slow.speed(31).bpm(32);
    slow.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    slow.addPattern(256);
    slow.cell(0, 0, 0, 49, 1);
    Module& m = slow.module();
    m.orderCount = 256;
    const fs::path long_song = dir.path() / "long.xm";
    ASSERT_EQ(exportXm(*slow.build(), long_song.string()), kOk);
    const fs::path flac = dir.path() / "long.flac";
    // A three-byte file already sits at the output name, so the test can see whether the
    // interrupted render replaced it.
    writeBytes(flac, {9, 9, 9});

    // Stopped by a signal it catches, or killed outright: either way no file is left behind.
    for (const int signal : {SIGTERM, SIGKILL}) {
        const CommandResult run = tarnwickRun({"render", long_song.string(), "-o", flac.string()},
                                              RunOptions::signalAfter(1000, signal));
        // SIGTERM is caught yet the exit still reads as 143. SIGKILL cannot be caught at all. In
        // both cases the folder listing shows no extra name and the old output keeps its three
        // bytes.
        EXPECT_EQ(run.status, 128 + signal) << run.err;
        EXPECT_EQ(fs::file_size(flac), 3u); // the old file is untouched
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"long.flac", "long.xm", "short song é.xm"}))
            << signal;
    }
}

TEST_F(Cli, ConvertsToXmAndModInParallelAndListsFailures) {
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const fs::path broken = dir.path() / "broken.xm";
    std::string bytes = slurp(song);
    // Bytes 58 and 59 are overwritten so that loading fails, as the expected "file is damaged"
    // message confirms.
    bytes[58] = 0x00, bytes[59] = 0x02; // a version no loader takes
    writeBytes(broken, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

    // One good and one damaged input at two jobs: the good one becomes a .mod named after its
    // stem, the damaged one is listed by name, and the status is 1.
    const CommandResult run =
        tarnwickRun({"convert", "--to", "mod", "--out-dir", out.string(), "-j", "2", song, broken.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("1 of 2 files could not be converted"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("broken.xm: file is damaged"), std::string::npos) << run.err;
    const fs::path mod = out / "short song é.mod";
    EXPECT_EQ(listing(out), (std::vector<std::string>{"short song é.mod"}));

    const fs::path xm = dir.path() / "again.xm";
    // Converting the MOD back to XM and reading both with info shows the sample name surviving the
    // round trip.
    ASSERT_EQ(tarnwickRun({"convert", mod.string(), "-o", xm.string()}).status, 0);
    const CommandResult info = tarnwickRun({"info", "--json", mod.string(), xm.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"format\": \"MOD\""), std::string::npos);
    EXPECT_NE(info.out.find("\"format\": \"XM\""), std::string::npos);
    EXPECT_NE(info.out.find("\"Square\""), std::string::npos);

    // An existing output is replaced only with --force.
    writeBytes(xm, {1, 2, 3});
    // Without --force an existing output is refused with status 1 and keeps its three bytes; -f
    // then replaces it.
    const CommandResult refused = tarnwickRun({"convert", mod.string(), "-o", xm.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("already exists; use --force"), std::string::npos) << refused.err;
    EXPECT_EQ(fs::file_size(xm), 3u);
    EXPECT_EQ(tarnwickRun({"convert", "-f", mod.string(), "-o", xm.string()}).status, 0);
    EXPECT_GT(fs::file_size(xm), 3u);
}

TEST_F(Cli, ConvertKeepsTheLengthAndSaysWhatTheMODCannotHold) {
    std::unique_ptr<Module> m = shortSong();
    // One key-off is placed in pattern 1. MOD has no key-off, so conversion warns with the count
    // but succeeds.
    m->patterns[1].cellAt(2, 0)[kCellNote] = NoteKeyOff;
    const fs::path source = dir.path() / "keyoff.xm";
    ASSERT_EQ(exportXm(*m, source.string()), kOk);
    const fs::path mod = dir.path() / "keyoff.mod";
    const CommandResult run = tarnwickRun({"convert", source.string(), "-o", mod.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("keyoff.xm: 1 key-offs are left out (MOD has none)"), std::string::npos)
        << run.err;
    const CommandResult info = tarnwickRun({"info", "--json", mod.string()});
    // The converted length stays 0.9x seconds, so the two 4-row patterns were not padded to 64
    // rows each.
    EXPECT_NE(info.out.find("\"durationSeconds\": 0.9"), std::string::npos)
        << "two 4-row patterns, not 64" << info.out;
}

TEST_F(Cli, ConvertRefusesUsageMistakes) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"convert", song}, "give -o OUT.xm|OUT.mod or --to xm|mod"},
        {{"convert", song, "-o", song}, "is the input file itself"},
        {{"convert", song, song, "-o", (dir.path() / "x.xm").string()}, "-o names one output file"},
        {{"convert", song, "-o", (dir.path() / "x.s3m").string()}, "must end in .xm or .mod"},
        {{"convert", song, "--to", "mod", "--out-dir", (dir.path() / "nowhere").string()}, "does not exist"},
        {{"convert", song, "--to", "it"}, "--to"},
        {{"convert", "--to", "xm", song}, "is the input file itself"},
        {{"convert", "--to", "mod", "--out-dir", song, song}, "is not a folder"},
    };
    // Each mistake is a usage error (status 2) with its own message. The listing afterwards shows
    // that none of them wrote a file.
    for (const auto& c : cases) {
        const CommandResult run = tarnwickRun(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"short song é.xm"}));
}

TEST_F(Cli, RenderAndConvertJudgeOutputsAlike) {
    const fs::path missing = dir.path() / "missing";
    fs::create_directory(dir.path() / "taken.wav");
    fs::create_directory(dir.path() / "taken.xm");
    // A module under a .wav name is a valid render input, so only the "./" spelling of its path
    // can be the reason render refuses it.
    const fs::path songAsWav = dir.path() / "song.wav"; // a module under an audio file's name
    fs::copy_file(song, songAsWav);
    const std::string otherSpelling = (dir.path() / "." / "short song é.xm").string();
    const struct {
        std::string renderInput, renderOutput, convertOutput;
        int status;
        std::string message;
    } cases[] = {
        {song, (missing / "x.wav").string(), (missing / "x.xm").string(), 2,
         "the folder " + missing.string() + " does not exist"},
        {song, (dir.path() / "taken.wav").string(), (dir.path() / "taken.xm").string(), 2,
         "is a folder; give the name of the file to write"},
        {songAsWav.string(), (dir.path() / "." / "song.wav").string(), otherSpelling, 2,
         "is the input file itself"},
        {song, "/proc/x.wav", "/proc/x.xm", 1, "cannot create a file in /proc: "},
    };
    // Render and convert get the same kind of bad output and must give the same status and
    // message.
    for (const auto& c : cases) {
        const CommandResult render =
            tarnwickRun({"render", c.renderInput, "-o", c.renderOutput, "--seconds", "0.1"});
        EXPECT_EQ(render.status, c.status) << c.renderOutput << render.err;
        EXPECT_NE(render.err.find(c.message), std::string::npos) << render.err;
        const CommandResult convert = tarnwickRun({"convert", song, "-o", c.convertOutput});
        EXPECT_EQ(convert.status, c.status) << c.convertOutput << convert.err;
        EXPECT_NE(convert.err.find(c.message), std::string::npos) << convert.err;
    }
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"short song é.xm", "song.wav", "taken.wav", "taken.xm"}));

    // A FIFO under the output name is never replaced, not even with --force.
    const std::string fifoWav = (dir.path() / "pipe.wav").string();
    const std::string fifoXm = (dir.path() / "pipe.xm").string();
    // A FIFO at the output name makes both commands fail with status 1. The FIFO must still be
    // there afterwards, even for convert with --force.
    ASSERT_EQ(::mkfifo(fifoWav.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(fifoXm.c_str(), 0644), 0);
    const CommandResult render = tarnwickRun({"render", song, "-o", fifoWav, "--seconds", "0.1"});
    EXPECT_EQ(render.status, 1) << render.err;
    EXPECT_NE(render.err.find("it is a FIFO, not a regular file"), std::string::npos) << render.err;
    const CommandResult convert = tarnwickRun({"convert", "--force", song, "-o", fifoXm});
    EXPECT_EQ(convert.status, 1) << convert.err;
    EXPECT_NE(convert.err.find("it is a FIFO, not a regular file"), std::string::npos) << convert.err;
    EXPECT_TRUE(fs::is_fifo(fifoWav));
    EXPECT_TRUE(fs::is_fifo(fifoXm));
}

TEST_F(Cli, RenderLengthsMustBeFiniteAndFitTheFile) {
    // Values that are not a finite number above zero get the same usage message, and it stays
    // under 300 bytes, so a value such as 1e999 is not echoed at length.
    for (const char* seconds : {"nan", "0", "-3", "inf", "1e999", "ten"}) {
        const CommandResult run =
            tarnwickRun({"render", song, "-o", (dir.path() / "x.wav").string(), "--seconds", seconds});
        EXPECT_EQ(run.status, 2) << seconds;
        EXPECT_NE(run.err.find("must be a number of seconds above 0"), std::string::npos) << run.err;
        EXPECT_LT(run.err.size(), 300u) << run.err;
    }
    // Six hours at 192 kHz need more than a WAV file holds: refused before anything is rendered.
    const CommandResult big = tarnwickRun(
        {"render", song, "-o", (dir.path() / "x.wav").string(), "--seconds", "21600", "--rate", "192000"});
    EXPECT_EQ(big.status, 2);
    EXPECT_NE(big.err.find("a WAV file holds at most 4 GiB"), std::string::npos) << big.err;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"short song é.xm"});
}

TEST_F(Cli, FileNamesReachTheTerminalWithoutTheirControlCharacters) {
    const std::string name = (dir.path() / "evil\x1b]0;owned\x07\x1b[2J.xm").string();
    fs::copy_file(song, name);
    const CommandResult info = tarnwickRun({"info", name});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
    EXPECT_NE(info.out.find("evil?]0;owned??[2J.xm"), std::string::npos) << info.out;
    // The same replacement applies in the error message for a missing file, including the extra
    // escape sequence added to the name.
    const CommandResult missing = tarnwickRun({"info", name + "\x1b[31m"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.find('\x1b'), std::string::npos);
    EXPECT_NE(missing.err.find("evil?]0;owned??[2J.xm?[31m"), std::string::npos) << missing.err;
}

TEST_F(Cli, ReportsEachBadInputInWords) {
    const fs::path empty = dir.path() / "empty.mod";
    writeBytes(empty, {});
    const fs::path text = dir.path() / "notes.txt";
    writeBytes(text, std::vector<std::uint8_t>(3000, 'a'));
    // An XM header on 3 GiB: too large for a module, whatever its first bytes say.
    const fs::path huge = sparseCopy(song, dir.path() / "huge.xm", std::uintmax_t{3} << 30);
    const struct {
        std::string file;
        const char* message;
    } cases[] = {
        {(dir.path() / "missing.xm").string(), "missing.xm: no such file"},
        {dir.path().string(), "is a folder"},
        {empty.string(), "is empty"},
        {text.string(), "notes.txt: not a module file of any supported format"},
        {huge.string(), "huge.xm: is too large to be a module file (3221225472 bytes; the limit is 1 GiB)"},
    };
    // Info, render and convert must each fail with status 1 and the same message for every bad
    // input. The final listing shows that none of them wrote an output.
    for (const char* command : {"info", "render", "convert"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args{command, c.file};
            if (std::string(command) == "render")
                args.insert(args.end(), {"-o", (dir.path() / "r.wav").string()});
            if (std::string(command) == "convert")
                args.insert(args.end(), {"-o", (dir.path() / "c.xm").string()});
            const CommandResult run = tarnwickRun(args);
            EXPECT_EQ(run.status, 1) << command << " " << c.file;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << command << ": " << run.err;
        }
    }
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"empty.mod", "huge.xm", "notes.txt", "short song é.xm"}));
}

TEST_F(Cli, ProbeNamesFormatsOrSaysNotRecognised) {
    const fs::path text = dir.path() / "readme.txt";
    writeBytes(text, {'h', 'e', 'l', 'l', 'o'});
    const CommandResult run = tarnwickRun({"probe", song, text.string()});
    // Probe writes one line per file on standard output and exits with 1 when any file is not
    // recognised, 0 when all are.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("short song é.xm: XM (Fasttracker 2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("readme.txt: not recognised"), std::string::npos) << run.out;
    EXPECT_EQ(tarnwickRun({"probe", song}).status, 0);

    // Probing looks at the first 2 KiB only: a 900 MB file goes through in a quarter of that memory. A file
    // above the limit for modules is named as such.
    const fs::path big = sparseCopy(song, dir.path() / "big.xm", 900'000'000);
    const fs::path huge = sparseCopy(song, dir.path() / "huge.xm", std::uintmax_t{3} << 30);
    const CommandResult bigRun =
        tarnwickRun({"probe", big.string()}, RunOptions::memoryLimit(kSanitized ? 0 : 256u << 20));
    EXPECT_EQ(bigRun.status, 0) << bigRun.err;
    EXPECT_NE(bigRun.out.find("big.xm: XM (Fasttracker 2)"), std::string::npos) << bigRun.out;
    const CommandResult hugeRun = tarnwickRun({"probe", huge.string()});
    EXPECT_EQ(hugeRun.status, 1);
    EXPECT_NE(hugeRun.err.find("huge.xm: is too large to be a module file"), std::string::npos)
        << hugeRun.err;
}

TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure) {
    // Writes to /dev/full fail with no space left, so each command must notice the failed write
    // and exit with 1 instead of 0.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::vector<std::string> cases[] = {
        {"info", song},
        {"info", "--json", song},
        {"info", "--json", song, song},
        {"probe", song},
    };
    for (const auto& args : cases) {
        const CommandResult run = tarnwickRun(args, RunOptions::stdoutTo("/dev/full"));
        EXPECT_EQ(run.status, 1) << args[0] << " " << args[1];
        EXPECT_NE(run.err.find("tarnwick: cannot write to standard output"), std::string::npos) << run.err;
    }
}

TEST(CliUsage, ExitStatusesForHelpVersionAndMistakes) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* text; // expected in stdout or stderr
    } cases[] = {
        {{"--version"}, 0, TARNWICK_VERSION},
        {{"info", "--version"}, 0, TARNWICK_VERSION},
        {{"--help"}, 0, "convert"},
        {{"render", "--help"}, 0, "--seconds"},
        {{}, 2, "tarnwick FILE..."}, // the usage, not only what is missing
        {{"inof", "x.xm"}, 2, "unknown command \"inof\""},
        {{"play", "--help"}, 0, "< b  > Enter  previous / next file"},
        {{"info", "--frob", "x.xm"}, 2, "--frob"},
        {{"info"}, 2, "FILE"},
        {{"render", "x.xm"}, 2, "--output"},
        {{"play", "--volume", "300", "x.xm"}, 2, "--volume"},
        {{"render", "x.xm", "-o", "y.wav", "--rate", "7999"}, 2, "--rate"},
        {{"render", "x.xm", "-o", "y.wav", "--rate", "192001"}, 2, "--rate"},
    };
    for (const auto& c : cases) {
        const CommandResult run = tarnwickRun(c.args);
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
    // The keys belong to play alone.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"render", "--help"},
                                                 {"info", "--help"},
                                                 {"convert", "--help"}}) {
        const CommandResult run = tarnwickRun(args);
        EXPECT_EQ(run.out.find("mute / unmute"), std::string::npos) << run.out;
    }
}

TEST_F(Cli, PlaysThroughTheNullDeviceAndExplainsAMissingDevice) {
    // An unknown device is exit status 3, and the message points at --device and at tarnwick
    // render as another way to get the sound.
    const CommandResult missing = tarnwickRun({"play", "--device", "no-such-device", song});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("--device"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("tarnwick render"), std::string::npos) << missing.err;

    const CommandResult run =
        tarnwickRun({"play", "--device", "null", song, (dir.path() / "gone.xm").string()});
    // Status 3 here means the null device could not be opened, so the rest of the test is skipped
    // instead of failed.
    if (run.status == 3) GTEST_SKIP() << "ALSA null device unavailable: " << run.err;
    // One file plays to the end and the other is missing, so the status is 1. The title is shown
    // as written, with its quotes and without the trailing tab, followed by format, tracker and
    // length.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("\"Quote \"and\" tab\" (XM, Fasttracker 2, 0:00.9)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Finished"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("gone.xm: no such file"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("  4 channels, 2 orders"), std::string::npos) << run.out;

    // A file named straight after the command plays it.
    const CommandResult shortForm = tarnwickRun({"--device", "null", song});
    EXPECT_EQ(shortForm.status, 0) << shortForm.err;
    EXPECT_NE(shortForm.out.find("Finished"), std::string::npos) << shortForm.out;

    // A playlist's entries are found from its folder; a URL is named and left out.
    const fs::path list = fs::path(song).parent_path() / "list.m3u";
    // The playlist names the song relative to its own folder. The URL is not played and is named
    // on standard error, and the exit status stays 0.
    std::ofstream(list) << "#EXTM3U\n"
                        << fs::path(song).filename().string() << "\nhttp://example.org/a.mod\n";
    const CommandResult listed =
        tarnwickRun({"play", "--device", "null", "--shuffle", "--playlist", list.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("Finished"), std::string::npos) << listed.out;
    EXPECT_NE(listed.err.find("skips \"http://example.org/a.mod\""), std::string::npos) << listed.err;
    // A list of which nothing plays ends even when looping; nothing at all to play is a usage error.
    const CommandResult none =
        tarnwickRun({"play", "--device", "null", "--loop-all", "gone1.xm", "gone2.xm"});
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_EQ(tarnwickRun({"play", "--device", "null"}).status, 2);
}

// A status line never reaches the full column count: its display width must be strictly below it.
// As the width shrinks, fields give way in a fixed order while the time stays.
TEST(CliStatus, LinesNeverReachTheLastColumn) {
    PlaybackSnapshot status;
    status.elapsedSeconds = 83.4;
    status.pieceSeconds = 225.0;
    status.pieceComplete = true;
    status.order = 12;
    status.orderCount = 42;
    status.row = 17;
    status.activeChannels = 6;
    status.mixedChannels = 8;
    status.bpm = 125;
    status.speed = 6;
    status.hasSubsongs = true;
    status.subsong = 0;
    status.subsongCount = 3;
    status.volume = 192;
    status.repeat = true;
    // Bits 0 and 2 set: channels 1 and 3, which the line lists as "Mute 1,3".
    status.mutedChannels = 0b101;
    const struct {
        int columns;
        std::vector<std::string> shown;  // each field expected on the line
        std::vector<std::string> hidden; // fields that gave way
    } cases[] = {
        {50, {"Playing 1:23/3:45", "Loop", "Ord 12/42 Row 17", "Mute 1,3"}, {"Vol", "Ch ", "Sub", "["}},
        {80, {"1:23/3:45", "Ord 12/42 Row 17", "BPM 125", "Spd 6", "Sub 1/3", "Mute 1,3", "Vol 192"}, {"["}},
        {120, {"Ch 6/8", "Vol 192", " [##########"}, {}},
        {20, {"Playing 1:23/3:45"}, {"Ord"}},
        {8, {}, {}},
    };
    for (const auto& c : cases) {
        const std::string line = cli::statusLine(status, c.columns);
        EXPECT_LT(cli::displayWidth(line), c.columns) << line;
        for (const std::string& field : c.shown) EXPECT_NE(line.find(field), std::string::npos) << line;
        for (const std::string& field : c.hidden) EXPECT_EQ(line.find(field), std::string::npos) << line;
        // The key hint and every line of the key help obey the same width rule at each size.
        EXPECT_LT(cli::displayWidth(cli::keysHint(c.columns)), c.columns);
        for (const std::string& help : cli::keysHelp(c.columns))
            EXPECT_LT(cli::displayWidth(help), c.columns);
    }
    // The whole key list fits 80 columns; a narrower terminal points at h.
    EXPECT_NE(cli::keysHint(80).find("1-0 mute"), std::string::npos);
    EXPECT_EQ(cli::keysHint(50), "Keys: h or ? lists them, q quits");
    // Half way through: half the bar filled. A song of unknown length has no bar.
    status.elapsedSeconds = 112.5;
    const std::string wide = cli::statusLine(status, 200);
    const std::size_t bar = wide.find('[');
    ASSERT_NE(bar, std::string::npos);
    // 112.5 of 225 seconds is half, so the 40-cell bar has 20 filled cells and 20 empty.
    EXPECT_EQ(wide.substr(bar), "[" + std::string(20, '#') + std::string(20, '-') + "]");
    status.pieceComplete = false;
    EXPECT_EQ(cli::statusLine(status, 200).find('['), std::string::npos);
    EXPECT_NE(cli::statusLine(status, 200).find("1:52/?:??"), std::string::npos);

    // 3725 s is 1 h 2 min 5 s; hours appear only when needed.
    EXPECT_EQ(cli::clockText(3725.0), "1:02:05");
    EXPECT_EQ(cli::fitToWidth("short é.xm", 11), "short é.xm");
    // é takes one column. Nine of them do not fit 8 columns, so four are kept plus "...", 7
    // columns in all, below the limit.
    EXPECT_EQ(cli::fitToWidth("ééééééééé", 8), "éééé...");
}

// The decoder takes bytes in reads of any size, keeps an unfinished escape sequence across reads,
// and expire drops it after a pause. Sequences it does not know, and Escape on its own, give no
// key, and their bytes are not repeated as characters.
TEST(CliKeys, EveryKeyOfAReadIsDecoded) {
    using cli::Key;
    const struct {
        std::vector<std::string> reads; // what each read of the terminal returned
        std::string keys;               // characters as such, S space, E Enter, < > U D the arrows
    } cases[] = {
        {{"nq"}, "nq"},
        {{"+ +\r"}, "+S+E"},
        {{"\x1b[C\x1b[Dq"}, "><q"},
        {{"\x1bOCp"}, ">p"},
        {{"\x1b[", "C", "\x1b", "[D"}, "><"}, // sequences split between reads
        {{"\x1b[A\x1bOB"}, "UD"},
        {{"\x1b[1;5Cn", "\x1b[Hq"}, "nq"}, // other sequences do nothing
        {{"\x1bq", "\x1b\x1b[C"}, "q>"},   // Escape on its own does nothing
        {{"\x1b[12\nq"}, "Eq"},            // a broken sequence gives way to the keys after it
        {{"\x1b[", "", "q"}, "q"},         // "" is a pause: an unfinished sequence is dropped, q counts
        {{"\x1bO", "", "q", "\x1b[C"}, "q>"},
    };
    for (const auto& c : cases) {
        cli::KeyDecoder decoder;
        std::deque<cli::KeyPress> keys;
        for (const std::string& read : c.reads) {
            // An empty read stands for a pause: expire is called only while a sequence is pending,
            // then the empty feed adds nothing.
            if (read.empty() && decoder.waiting()) decoder.expire();
            decoder.feed(reinterpret_cast<const unsigned char*>(read.data()), read.size(), keys);
        }
        std::string got;
        for (const cli::KeyPress& k : keys) {
            switch (k.key) {
            case Key::Space: got += 'S'; break;
            case Key::Enter: got += 'E'; break;
            case Key::Left: got += '<'; break;
            case Key::Right: got += '>'; break;
            case Key::Up: got += 'U'; break;
            case Key::Down: got += 'D'; break;
            case Key::Char: got += k.ch; break;
            case Key::None: got += '?'; break;
            }
        }
        // Key::None would show as "?", so a case only passes when every key decoded was one of
        // those the test names.
        EXPECT_EQ(got, c.keys) << c.reads[0];
    }
}

// The program run on a pseudo-terminal of the given width, as a person at a terminal would run it.
class TerminalSession {
  public:
    TerminalSession(std::vector<std::string> args, int columns) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal. On any failure child stays -1, and started() reports it.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        // 24 rows and the given width, set before the fork so the program reads its size on its
        // first query.
        const winsize size{24, static_cast<unsigned short>(columns), 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
        const std::string terminal = ptsname(master);
        args.insert(args.begin(), TARNWICK_BINARY);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        child = fork();
        if (child == 0) {
            // setsid gives the child a new session with no terminal. Opening the slave side
            // afterwards, without O_NOCTTY, makes it the child's controlling terminal, as an
            // interactive run would have.
            setsid();
            const int slave = open(terminal.c_str(), O_RDWR);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // A child still running is killed and reaped. An already-reaped child is left alone, since its
    // pid may belong to another process by then.
    ~TerminalSession() {
        if (child > 0 && !ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        if (master >= 0) close(master);
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    [[nodiscard]] bool started() const { return child > 0; }
    // Reads what the program shows until `until` appears after the last keys typed, or the time is up.
    bool readUntil(const std::string& until, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!seen(until) && std::chrono::steady_clock::now() < deadline) {
            pollfd output{master, POLLIN, 0};
            if (poll(&output, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return seen(until);
    }
    [[nodiscard]] bool seen(const std::string& text) const {
        return shown.find(text, mark) != std::string::npos;
    }
    // Moves mark to the end of what has been read before writing the keys, so readUntil waits for
    // a screen that follows them and does not match an older one.
    bool type(const std::string& keys) {
        mark = shown.size();
        return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    // Waits for the program to end; its exit status, or -1 when it did not end in time.
    int finish(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            readUntil("\x01", 50); // keeps the terminal drained
            ended = waitpid(child, &status, WNOHANG) == child;
        }
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The widest piece of text shown between line starts (new lines and carriage returns), escape
    // sequences left out.
    [[nodiscard]] int widestLine() const {
        int widest = 0;
        std::string line;
        for (std::size_t i = 0; i <= shown.size(); ++i) {
            if (i == shown.size() || shown[i] == '\n' || shown[i] == '\r') {
                widest = std::max(widest, cli::displayWidth(line));
                line.clear();
            } else if (shown[i] == '\x1b') {
                while (i + 1 < shown.size() && !std::isalpha(static_cast<unsigned char>(shown[i + 1]))) ++i;
                ++i;
            } else {
                line += shown[i];
            }
        }
        return widest;
    }

    // Public so that tests can search it and print it in failure messages.
    std::string shown;

  private:
    int master = -1;
    pid_t child = -1;
    int status = 0;
    bool ended = false;
    std::size_t mark = 0; // where the output after the last keys typed starts
};

TEST_F(Cli, KeysTypedTogetherInATerminalAllWork) {
    // `play --loop` in a terminal: "n" and "q" arrive in one read, and the q must end the program.
    TerminalSession session({"play", "--loop", "--device", "null", song}, 80);
    ASSERT_TRUE(session.started());
    // The key list is printed once the terminal is in raw mode; the status line once the song plays.
    if (!session.readUntil("Playing", 10000)) {
        if (session.shown.find("--device") != std::string::npos)
            GTEST_SKIP() << "ALSA null device unavailable";
        FAIL() << session.shown;
    }
    // Both keys in one write, so they are likely to arrive in a single read of the terminal.
    ASSERT_TRUE(session.type("nq"));
    EXPECT_EQ(session.finish(5000), 0) << "q was lost after n: " << session.shown;
}

TEST_F(Cli, EveryKeyWorksAndNothingWrapsInANarrowTerminal) {
    // Four 64-row patterns: 30.72 seconds; and the short song after it.
    const std::string longSong = (dir.path() / "a rather long name for a thirty second song.xm").string();
    ASSERT_EQ(exportXm(*loopedNoteSong(4), longSong), kOk);

    // `tarnwick FILE...` plays, as `tarnwick play FILE...` does.
    TerminalSession session({"--device", "null", longSong, song}, 50);
    ASSERT_TRUE(session.started());
    if (!session.readUntil("Playing 0:00/0:30", 10000)) {
        if (session.shown.find("--device") != std::string::npos)
            GTEST_SKIP() << "ALSA null device unavailable";
        FAIL() << session.shown;
    }
    EXPECT_NE(session.shown.find("4 channels, 4 orders"), std::string::npos) << session.shown;
    const struct {
        const char* keys;
        const char* shows; // what the screen shows once the keys have worked
    } steps[] = {
        {".", "Playing 0:10/0:30"},           // seek forward about 10 s
        {"\x1b[A", "Playing 0:20/0:30"},      // and with the up arrow
        {",", "Playing 0:10/0:30"},           // back again
        {"\x1b[B", "Playing 0:00/0:30"},      // and with the down arrow
        {"13", "Mute 1,3"},                   // digits mute channels...
        {"3", "Mute 1\x1b[K"},                // ... and unmute them (the line ends there)
        {"l", "Loop"},                        // loop on
        {"?", "mute / unmute channel 1..10"}, // the keys
        {"v", "Ord 0/4  Pat 0  Ch 1-4 of 4"}, // the pattern view
        {"m", "Channel levels"},              // the meters
        {"i", "Instruments\x1b[K"},           // the instruments
        {"c", "Message: none"},               // the message
        {"c", "Playing"},                     // the same key closes it
        {">", "short song"},                  // the next file
        {"b", "a rather long name"},          // and back
        {"<", "a rather long name"},          // at the first file: that file again
    };
    // Each key must bring its screen within 5 s. Matching starts after the keys, so a repeated
    // text, such as the second "Playing 0:10/0:30", must appear again.
    for (const auto& step : steps) {
        ASSERT_TRUE(session.type(step.keys));
        EXPECT_TRUE(session.readUntil(step.shows, 5000)) << step.keys << "\n" << session.shown;
    }
    ASSERT_TRUE(session.type("q"));
    EXPECT_EQ(session.finish(5000), 0) << session.shown;
    // No displayed line may reach 50 columns, or the terminal would wrap it.
    EXPECT_LT(session.widestLine(), 50) << session.shown;
}

// The options a command's --help lists: the first word of each option line, split at commas.
std::vector<std::string> helpOptions(const std::string& help) {
    std::vector<std::string> options;
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines starting with two spaces and a dash are options. The first word is split at
        // commas, so a word such as "-j,--jobs" would give both spellings.
        if (line.rfind("  -", 0) != 0) continue;
        std::string first = line.substr(2, line.find(' ', 2) - 2);
        std::istringstream parts(first);
        for (std::string option; std::getline(parts, option, ',');) options.push_back(option);
    }
    return options;
}

TEST(CliDocs, ManPageAndCompletionsFollowTheHelp) {
    const fs::path packaging = fs::path(TARNWICK_SOURCE_DIR) / "packaging";
    std::string man = slurp(packaging / "man" / "tarnwick.1");
    // roff writes a minus as \-.
    for (std::size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at))
        man.erase(at, 1);
    const std::string bash = slurp(packaging / "completion" / "tarnwick");
    const std::string fish = slurp(packaging / "completion" / "tarnwick.fish");
    // A whole-word match: the characters before and after must not be a letter, digit or dash, so
    // "--seconds" is not found inside "--seconds-x".
    const auto word = [](const std::string& text, const std::string& w) {
        for (std::size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) {
            const std::size_t end = at + w.size();
            const auto edge = [&](std::size_t i) {
                return i >= text.size() ||
                       !(std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-');
            };
            if ((at == 0 || edge(at - 1)) && edge(end)) return true;
        }
        return false;
    };
    for (const char* command : {"play", "info", "render", "convert", "probe"}) {
        const CommandResult help = tarnwickRun({command, "--help"});
        ASSERT_EQ(help.status, 0) << command;
        const std::vector<std::string> options = helpOptions(help.out);
        EXPECT_FALSE(options.empty()) << command;
        for (const std::string& option : options) {
            EXPECT_TRUE(word(man, option)) << command << " " << option << " is missing from the man page";
            EXPECT_TRUE(word(bash, option))
                << command << " " << option << " is missing from the bash completion";
            const bool longOption = option.rfind("--", 0) == 0;
            // The fish file names long options as "-l name" and short ones as "-s c". Both the
            // bare name as a whole word and the full form must appear.
            const std::string fishForm = longOption ? "-l " + option.substr(2) : "-s " + option.substr(1);
            EXPECT_TRUE(word(fish, fishForm.substr(3)) && fish.find(fishForm) != std::string::npos)
                << command << " " << option << " is missing from the fish completion";
        }
    }
    // Every key play lists, with what it does.
    std::istringstream keys(cli::keysHelpText());
    std::string line;
    // The first line of keysHelpText is skipped. On each later line the text from column 16 on is
    // the key's action, and that text must appear in the man page.
    std::getline(keys, line);
    while (std::getline(keys, line)) {
        const std::string action = line.substr(16);
        EXPECT_NE(man.find(action), std::string::npos) << "the man page lacks the key for " << action;
    }
}

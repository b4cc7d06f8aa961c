// The tarnwick command end to end: info, render, convert, probe, play on the null device, exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/PatternCell.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "support/SongBuilder.h"
#include "support/TestSupport.h"

using namespace tarnwick;
using tarnwick::test::SongBuilder;
using tarnwick::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the command with standard input from /dev/null and both outputs captured; with interruptAfterMs,
// sends SIGTERM once that time has passed.
CommandResult tarnwickRun(const std::vector<std::string>& args, int interruptAfterMs = 0) {
    TempDir capture;
    const fs::path outPath = capture.path() / "out";
    const fs::path errPath = capture.path() / "err";
    std::vector<std::string> argv{TARNWICK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    CommandResult run;
    if (interruptAfterMs > 0) {
        usleep(static_cast<useconds_t>(interruptAfterMs) * 1000);
        kill(child, SIGTERM);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

// Two 4-row patterns at speed 6, 125 BPM: 48 ticks, 0.96 s; a titled sample and a named instrument.
std::unique_ptr<Module> shortSong() {
    SongBuilder song(4, 1);
    song.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    for (int p = 0; p < 2; ++p) {
        song.addPattern(4);
        song.cell(p, 0, 0, 49 + p, 1);
    }
    song.orders({0, 1});
    Module& m = song.module();
    std::memcpy(m.songTitle, "Quote \"and\" tab\t", 16);
    std::memcpy(m.samples[0].name, "Square", 6);
    std::memcpy(m.instruments[0].name, "Square", 6);
    return song.build();
}

std::string writeXm(const fs::path& path) {
    EXPECT_EQ(exportXm(*shortSong(), path.string()), kOk);
    return path.string();
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t u32At(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// Names in a folder, to show that nothing half-written was left behind.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Cli : public ::testing::Test {
  protected:
    TempDir dir;
    std::string song = writeXm(dir.path() / "short song é.xm");
};

} // namespace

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

    const CommandResult two = tarnwickRun({"info", "--json", song, song});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.out.front(), '[');
    EXPECT_EQ(two.out.substr(two.out.size() - 2), "]\n");
}

TEST_F(Cli, RendersOnePassToWav) {
    const fs::path wav = dir.path() / "out.wav";
    const CommandResult run = tarnwickRun({"render", song, "-o", wav.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = slurp(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    EXPECT_EQ(u32At(bytes, 24), 44100u);
    // One pass is 0.96 s, written to the end of its last tick.
    const double seconds = static_cast<double>(bytes.size() - 44) / (44100.0 * 4);
    EXPECT_NEAR(seconds, 0.96, 0.005);
    bool sound = false;
    for (std::size_t i = 44; i + 1 < bytes.size() && !sound; i += 2)
        sound = bytes[i] != 0 || bytes[i + 1] != 0;
    EXPECT_TRUE(sound);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"out.wav", "short song é.xm"}));
}

TEST_F(Cli, RendersACappedLengthAtAnotherRateAndRawToStdout) {
    const fs::path wav = dir.path() / "half.wav";
    ASSERT_EQ(tarnwickRun({"render", song, "-o", wav.string(), "--seconds", "0.5", "--rate", "22050"}).status,
              0);
    const std::string bytes = slurp(wav);
    EXPECT_EQ(u32At(bytes, 24), 22050u);
    EXPECT_EQ(bytes.size() - 44, 11025u * 4);

    const CommandResult raw = tarnwickRun({"render", song, "-o", "-", "--seconds", "0.25"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out.size(), 11025u * 4);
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
    slow.speed(31).bpm(32);
    slow.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    slow.addPattern(256);
    slow.cell(0, 0, 0, 49, 1);
    Module& m = slow.module();
    m.orderCount = 256;
    const fs::path long_song = dir.path() / "long.xm";
    ASSERT_EQ(exportXm(*slow.build(), long_song.string()), kOk);
    const fs::path flac = dir.path() / "long.flac";
    writeBytes(flac, {9, 9, 9});

    const CommandResult run = tarnwickRun({"render", long_song.string(), "-o", flac.string()}, 1000);
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(fs::file_size(flac), 3u); // the old file is untouched
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"long.flac", "long.xm", "short song é.xm"}));
}

TEST_F(Cli, ConvertsToXmAndModInParallelAndListsFailures) {
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const fs::path broken = dir.path() / "broken.xm";
    std::string bytes = slurp(song);
    bytes[58] = 0x00, bytes[59] = 0x02; // a version no loader takes
    writeBytes(broken, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

    const CommandResult run =
        tarnwickRun({"convert", "--to", "mod", "--out-dir", out.string(), "-j", "2", song, broken.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("1 of 2 files could not be converted"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("broken.xm: file is damaged"), std::string::npos) << run.err;
    const fs::path mod = out / "short song é.mod";
    EXPECT_EQ(listing(out), (std::vector<std::string>{"short song é.mod"}));

    const fs::path xm = dir.path() / "again.xm";
    ASSERT_EQ(tarnwickRun({"convert", mod.string(), "-o", xm.string()}).status, 0);
    const CommandResult info = tarnwickRun({"info", "--json", mod.string(), xm.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"format\": \"MOD\""), std::string::npos);
    EXPECT_NE(info.out.find("\"format\": \"XM\""), std::string::npos);
    EXPECT_NE(info.out.find("\"Square\""), std::string::npos);

    // An existing output is replaced only with --force.
    writeBytes(xm, {1, 2, 3});
    const CommandResult refused = tarnwickRun({"convert", mod.string(), "-o", xm.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("already exists; use --force"), std::string::npos) << refused.err;
    EXPECT_EQ(fs::file_size(xm), 3u);
    EXPECT_EQ(tarnwickRun({"convert", "-f", mod.string(), "-o", xm.string()}).status, 0);
    EXPECT_GT(fs::file_size(xm), 3u);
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
    };
    for (const auto& c : cases) {
        const CommandResult run = tarnwickRun(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"short song é.xm"}));
}

TEST_F(Cli, ReportsEachBadInputInWords) {
    const fs::path empty = dir.path() / "empty.mod";
    writeBytes(empty, {});
    const fs::path text = dir.path() / "notes.txt";
    writeBytes(text, std::vector<std::uint8_t>(3000, 'a'));
    const struct {
        std::string file;
        const char* message;
    } cases[] = {
        {(dir.path() / "missing.xm").string(), "missing.xm: no such file"},
        {dir.path().string(), "is a folder"},
        {empty.string(), "is empty"},
        {text.string(), "notes.txt: not a module file of any supported format"},
    };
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
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"empty.mod", "notes.txt", "short song é.xm"}));
}

TEST_F(Cli, ProbeNamesFormatsOrSaysNotRecognised) {
    const fs::path text = dir.path() / "readme.txt";
    writeBytes(text, {'h', 'e', 'l', 'l', 'o'});
    const CommandResult run = tarnwickRun({"probe", song, text.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("short song é.xm: XM (Fasttracker 2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("readme.txt: not recognised"), std::string::npos) << run.out;
    EXPECT_EQ(tarnwickRun({"probe", song}).status, 0);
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
        {{}, 2, "subcommand"},
        {{"info", "--frob", "x.xm"}, 2, "--frob"},
        {{"info"}, 2, "FILE"},
        {{"render", "x.xm"}, 2, "--output"},
        {{"play", "--volume", "300", "x.xm"}, 2, "--volume"},
        {{"render", "x.xm", "-o", "y.wav", "--rate", "48000"}, 2, "--rate"},
    };
    for (const auto& c : cases) {
        const CommandResult run = tarnwickRun(c.args);
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

TEST_F(Cli, PlaysThroughTheNullDeviceAndExplainsAMissingDevice) {
    const CommandResult missing = tarnwickRun({"play", "--device", "no-such-device", song});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("--device"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("tarnwick render"), std::string::npos) << missing.err;

    const CommandResult run =
        tarnwickRun({"play", "--device", "null", song, (dir.path() / "gone.xm").string()});
    if (run.status == 3) GTEST_SKIP() << "ALSA null device unavailable: " << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("\"Quote \"and\" tab\" (XM, Fasttracker 2, 0:00.9)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Finished"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("gone.xm: no such file"), std::string::npos) << run.err;
}

// The tarnwick command line: parses the subcommand and its options and runs it.
#include "cli/CliSupport.h"
#include "cli/Commands.h"
#include "cli/PlayViews.h"
#include "cli/SoundOptions.h"
#include "cli/StatusLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tarnwick::cli;

namespace {
// Gives every option of `command` that the command line left out the value the settings file holds for it:
// keys are long option names, the command line wins. False (after saying why) for a value the option
// refuses. Keys of the other commands and the window's (window-...) are skipped; keys no one knows are named
// on stderr and skipped.
bool applySettings(CLI::App& app, CLI::App& command, const std::string& path,
                   const std::vector<Setting>& settings) {
    // Each key becomes a long option name by putting "--" in front of it. For example, the line
    // "volume = 128" is looked up as --volume on the command being run.
    for (const Setting& setting : settings) {
        const std::string name = "--" + setting.key;
        const std::string where = path + ": line " + std::to_string(setting.line);
        // The "help" key is never applied as an option, so a settings file cannot make a command
        // print its help and exit.
        CLI::Option* option = setting.key == "help" ? nullptr : command.get_option_no_throw(name);
        if (option == nullptr) {
            // This asks every subcommand of the app whether it owns an option of that name. A
            // non-empty result means the key belongs to a command that is not being run, such as a
            // render key while playing, and is skipped without a message.
            const bool otherCommand = !app.get_subcommands([&](const CLI::App* other) {
                                              return other->get_option_no_throw(name) != nullptr;
                                          })
                                           .empty();
            // The window keeps its own settings (size, recent files...) in the same file.
            const bool windowSetting = setting.key.rfind("window-", 0) == 0;
            // A key is reported only when no command knows it and it is not a window key. Either
            // way it is skipped and processing goes on with the next key.
            if (!otherCommand && !windowSetting)
                reportError(where, "unknown setting \"" + setting.key + "\" (ignored)");
            continue;
        }
        // A count above zero means the command line already gave this option, so the file's value
        // is dropped. This is what makes the command line win.
        if (option->count() > 0) continue;
        try {
            // add_result feeds the text in as if it had been typed. run_callback then runs the
            // option's checks (ranges, member lists, the seconds validator) and stores the value
            // in the bound field. A refused value throws ParseError.
            option->add_result(setting.value);
            option->run_callback();
        } catch (const CLI::ParseError& error) {
            reportError(where, setting.key + " = " + setting.value + ": " + error.what());
            // The loop stops at the first refused value, so later settings are left unapplied and
            // main exits with kExitUsage.
            return false;
        }
    }
    return true;
}

// True for a word that names an existing file or has the shape of a file name (a dot or a slash).
bool looksLikeFile(const std::string& word) {
    // Either test is enough on its own. "song.mod" passes by its dot even when it does not exist,
    // and an existing file with no dot or slash passes through stat.
    struct stat info {};
    return ::stat(word.c_str(), &info) == 0 || word.find_first_of("./") != std::string::npos;
}
} // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Tarnwick plays tracker music modules (tarnwick FILE...), shows what they contain and converts "
        "them.",
        "tarnwick"};
    app.set_version_flag("--version", std::string("tarnwick ") + TARNWICK_VERSION,
                         "Print the version and exit");
    // Exactly one subcommand must be given. main inserts "play" before a bare list of files, so
    // this still holds for "tarnwick FILE...".
    app.require_subcommand(1, 1);
    // With fallthrough, options the subcommand does not know are passed up to the main app, so a
    // flag such as --version is also accepted after a subcommand.
    app.fallthrough();
    app.footer(
        "tarnwick FILE... is short for tarnwick play FILE...; tarnwick play --help lists the keys while "
        "playing.\n\nExit status: 0 success, 1 some files failed, 2 usage error, 3 audio device "
        "unavailable.");

    PlayOptions play;
    CLI::App* playCommand = app.add_subcommand("play", "Play modules through the sound card");
    playCommand->add_option("FILE", play.files, "Module files, played one after another");
    playCommand->add_option(
        "--playlist", play.playlists,
        "Also play the files of an M3U playlist (paths relative to its folder); may be repeated");
    playCommand->add_flag("--shuffle", play.shuffle, "Play the files in a random order, each once per pass");
    playCommand->add_flag("--loop-all", play.loopAll,
                          "Play the whole list again and again (shuffled anew each pass with --shuffle)");
    playCommand->footer(keysHelpText());
    playCommand->add_flag("--loop", play.loop,
                          "Repeat each song endlessly (in a terminal, l turns it off and Enter moves on)");
    playCommand->add_option(
        "--device", play.device,
        "ALSA device, e.g. default, null, plughw:1 (default: $TARNWICK_AUDIO_DEVICE or default)");
    // These checks apply to settings-file values too, because applySettings runs each option's
    // callback.
    playCommand->add_option("--subsong", play.subsong, "Play subsong K (1-based)")->check(CLI::Range(1, 256));
    playCommand->add_option("--volume", play.volume, "Volume 0..256 (default 192)")
        ->check(CLI::Range(0, 256));
    playCommand
        ->add_option(
            "--view", play.view,
            "Show a view from the start: pattern, meters, instruments, samples or message (keys v, m, "
            "i, s, c)")
        ->check(CLI::IsMember(playViewNames()));
    // play and render both call addSoundOptions, so the same sound options can be given to either,
    // and the same settings keys apply to both.
    addSoundOptions(*playCommand, play.sound);

    InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Show what modules contain");
    infoCommand->add_option("FILE", info.files, "Module files")->required();
    infoCommand->add_flag("--json", info.json, "Print JSON (an array when several files are given)");
    infoCommand->add_flag("--jsonl", info.jsonLines,
                          "Print one JSON object per file, one a line, as each file is read (for indexing)");

    RenderOptions render;
    CLI::App* renderCommand =
        app.add_subcommand("render", "Render one pass of a module to WAV, FLAC, Ogg Vorbis or raw PCM");
    renderCommand->add_option("FILE", render.files, "Module files (several with --out-dir)")->required();
    renderCommand->add_option(
        "-o,--output", render.output,
        "Output file: .wav, .flac or .ogg; - writes raw signed 16-bit little-endian stereo to stdout");
    renderCommand->add_option("--out-dir", render.outDir, "Render every file to NAME.TYPE in this folder");
    renderCommand->add_option("--type", render.type, "Output type with --out-dir: wav (default), flac or ogg")
        ->check(CLI::IsMember({"wav", "flac", "ogg"}));
    renderCommand
        ->add_option("-j,--jobs", render.jobs,
                     "Files rendered at once with --out-dir (default: one per core)")
        ->check(CLI::Range(1u, 1024u));
    // A finite length above 0: "nan" would mean no limit, and the range check would print its bound in full.
    const CLI::Validator positiveSeconds(
        [](std::string& text) -> std::string {
            // strtod sets end to the first character it did not use.
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The tests reject, in order: text with no number at all, trailing text such as "30s",
            // "inf" and "nan", and 0 or negative values. For example "90.5" passes, while "0" and
            // "1e999" fail.
            if (end == text.c_str() || *end != 0 || !std::isfinite(value) || value <= 0.0)
                return "must be a number of seconds above 0, such as 30 or 90.5 (got " + text + ")";
            // An empty string tells CLI11 the value is accepted.
            return {};
        },
        "SECONDS");
    renderCommand->add_option("--seconds", render.seconds, "Stop after N seconds")->check(positiveSeconds);
    renderCommand->add_option("--subsong", render.subsong, "Render subsong K (1-based)")
        ->check(CLI::Range(1, 256));
    renderCommand
        ->add_option("--rate", render.rate,
                     "Sample rate in Hz, 8000 to 192000 (default 44100; 44100, 22050 and 11025 keep the "
                     "song's timing exactly, other rates within 0.1%)")
        ->check(CLI::Range(8000, 192000));
    renderCommand->add_flag("-q,--quiet", render.quiet, "Print nothing when the render succeeds");
    addSoundOptions(*renderCommand, render.sound);
    renderCommand->add_flag("--normalize", render.normalize,
                            "Measure the song's peak first and scale it to peak at -1 dBFS (nothing clips)");
    renderCommand
        ->add_option("--bits", render.bits,
                     "Sample format: 16 (default), 24 (WAV, FLAC, raw) or 32f (float WAV or raw)")
        ->check(CLI::IsMember({"16", "24", "32f"}, CLI::ignore_case));

    ConvertOptions convert;
    CLI::App* convertCommand = app.add_subcommand("convert", "Convert modules to XM or MOD");
    convertCommand->add_option("FILE", convert.files, "Module files")->required();
    CLI::Option* output =
        convertCommand->add_option("-o,--output", convert.output, "Output file, .xm or .mod");
    CLI::Option* to =
        convertCommand->add_option("--to", convert.to, "Output format for every file: xm or mod")
            ->check(CLI::IsMember({"xm", "mod"}, CLI::ignore_case));
    convertCommand
        ->add_option("--out-dir", convert.outDir,
                     "Folder for the outputs of --to (default: beside each input)")
        ->needs(to);
    // -o and --to cannot be given together. Each run either writes one named output or one output
    // per input file.
    output->excludes(to);
    convertCommand->add_option("-j,--jobs", convert.jobs, "Files converted at once (default: one per core)")
        ->check(CLI::Range(1u, 1024u));
    convertCommand->add_flag("-f,--force", convert.force, "Replace existing output files");

    ProbeOptions probe;
    CLI::App* probeCommand = app.add_subcommand("probe", "Print the recognised format of each file");
    probeCommand->add_option("FILE", probe.files, "Files to recognise")->required();

    // argc of 1 or less means only the program name was given.
    if (argc <= 1) {
        // Nothing to do: show what there is to do rather than only that something is missing.
        std::cerr << app.help();
        return kExitUsage;
    }
    // This drops the program name. args is not empty here because argc is at least 2.
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto isCommand = [&](const std::string& word) {
        return !app.get_subcommands([&](const CLI::App* command) { return command->get_name() == word; })
                    .empty();
    };
    // No word anywhere names a command, so the words are treated as files to play, or the first
    // word is rejected below.
    if (std::none_of(args.begin(), args.end(), isCommand)) {
        // `tarnwick FILE...` plays, as other module players do. A bare word that is no file is more likely
        // a mistyped command.
        if (args[0][0] != '-' && !looksLikeFile(args[0])) {
            reportError("", "unknown command \"" + args[0] +
                                "\"; the commands are play, info, render, convert and probe, or give module "
                                "files to play (see tarnwick --help)");
            return kExitUsage;
        }
        // When every word only asks for help or the version, "play" is not inserted. This way
        // "tarnwick --help" shows the whole program's help rather than play's.
        const bool onlyAsking = std::all_of(args.begin(), args.end(), [](const std::string& a) {
            return a == "-h" || a == "--help" || a == "--version";
        });
        // For example, "tarnwick a.mod --loop" becomes "play a.mod --loop".
        if (!onlyAsking) args.insert(args.begin(), "play");
    } else if (args[0][0] != '-' && !isCommand(args[0]) && !looksLikeFile(args[0])) {
        reportError("",
                    "unknown command \"" + args[0] +
                        "\"; the commands are play, info, render, convert and probe (see tarnwick --help)");
        return kExitUsage;
    }
    try {
        // CLI11 takes the arguments last first.
        std::reverse(args.begin(), args.end());
        app.parse(args);
        // Exactly one of -o and --to is required. needs and excludes cannot express this, so it is
        // checked after parsing and thrown so it is reported like any other usage error.
        if (convertCommand->parsed() && convert.output.empty() && convert.to.empty())
            throw CLI::ValidationError("convert", "give -o OUT.xm|OUT.mod or --to xm|mod");
    } catch (const CLI::ParseError& error) {
        // app.exit prints the message, or the help or version text, and returns CLI11's code. 0
        // (help and version requests) maps to kExitOk, and every other code maps to kExitUsage.
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }
    // The settings file is read only for play and render. It is read after parsing, so that
    // count() in applySettings reflects what the command line gave. info, convert and probe do not
    // use it.
    for (CLI::App* command : {playCommand, renderCommand}) {
        if (!command->parsed()) continue;
        const std::string path = tarnwick::settingsFilePath();
        std::string problem;
        const auto settings = readSettingsFile(path, problem);
        // When readSettingsFile returns nothing, the reason is in problem and the run stops with
        // the usage code before anything plays or renders.
        if (!settings) {
            reportError(path, problem);
            return kExitUsage;
        }
        if (!applySettings(app, *command, path, *settings)) return kExitUsage;
    }

    // require_subcommand(1, 1) leaves exactly one of these parsed. The final return is reached
    // only if none of them is.
    if (playCommand->parsed()) return runPlay(play);
    if (infoCommand->parsed()) return runInfo(info);
    if (renderCommand->parsed()) return runRender(render);
    if (convertCommand->parsed()) return runConvert(convert);
    if (probeCommand->parsed()) return runProbe(probe);
    return kExitUsage;
}

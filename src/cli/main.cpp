// The tarnwick command line: parses the subcommand and its options and runs it.
#include "cli/CliSupport.h"
#include "cli/Commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <thread>

using namespace tarnwick::cli;

int main(int argc, char** argv) {
    CLI::App app{"Tarnwick plays tracker music modules, shows what they contain and converts them.",
                 "tarnwick"};
    app.set_version_flag("--version", std::string("tarnwick ") + TARNWICK_VERSION,
                         "Print the version and exit");
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.footer("Exit status: 0 success, 1 some files failed, 2 usage error, 3 audio device unavailable.");

    PlayOptions play;
    CLI::App* playCommand = app.add_subcommand("play", "Play modules through the sound card");
    playCommand->add_option("FILE", play.files, "Module files, played one after another")->required();
    playCommand->add_flag("--loop", play.loop, "Repeat each song endlessly (in a terminal, Enter moves on)");
    playCommand->add_option(
        "--device", play.device,
        "ALSA device, e.g. default, null, plughw:1 (default: $TARNWICK_AUDIO_DEVICE or default)");
    playCommand->add_option("--subsong", play.subsong, "Play subsong K (1-based)")->check(CLI::Range(1, 256));
    playCommand->add_option("--volume", play.volume, "Volume 0..256 (default 192)")
        ->check(CLI::Range(0, 256));

    InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Show what modules contain");
    infoCommand->add_option("FILE", info.files, "Module files")->required();
    infoCommand->add_flag("--json", info.json, "Print JSON (an array when several files are given)");

    RenderOptions render;
    CLI::App* renderCommand =
        app.add_subcommand("render", "Render one pass of a module to WAV, FLAC, Ogg Vorbis or raw PCM");
    renderCommand->add_option("FILE", render.file, "Module file")->required();
    renderCommand
        ->add_option(
            "-o,--output", render.output,
            "Output file: .wav, .flac or .ogg; - writes raw signed 16-bit little-endian stereo to stdout")
        ->required();
    renderCommand->add_option("--seconds", render.seconds, "Stop after N seconds")
        ->check(CLI::PositiveNumber);
    renderCommand->add_option("--subsong", render.subsong, "Render subsong K (1-based)")
        ->check(CLI::Range(1, 256));
    renderCommand->add_option("--rate", render.rate, "Sample rate: 44100, 22050 or 11025")
        ->check(CLI::IsMember({44100, 22050, 11025}));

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
    output->excludes(to);
    convertCommand->add_option("-j,--jobs", convert.jobs, "Files converted at once (default: one per core)")
        ->check(CLI::Range(1u, 1024u));
    convertCommand->add_flag("-f,--force", convert.force, "Replace existing output files");

    ProbeOptions probe;
    CLI::App* probeCommand = app.add_subcommand("probe", "Print the recognised format of each file");
    probeCommand->add_option("FILE", probe.files, "Files to recognise")->required();

    if (argc > 1 && argv[1][0] != '-' &&
        app.get_subcommands([&](const CLI::App* command) { return command->get_name() == argv[1]; })
            .empty()) {
        reportError("",
                    std::string("unknown command \"") + argv[1] +
                        "\"; the commands are play, info, render, convert and probe (see tarnwick --help)");
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
        if (convertCommand->parsed() && convert.output.empty() && convert.to.empty())
            throw CLI::ValidationError("convert", "give -o OUT.xm|OUT.mod or --to xm|mod");
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (playCommand->parsed()) return runPlay(play);
    if (infoCommand->parsed()) return runInfo(info);
    if (renderCommand->parsed()) return runRender(render);
    if (convertCommand->parsed()) return runConvert(convert);
    if (probeCommand->parsed()) return runProbe(probe);
    return kExitUsage;
}

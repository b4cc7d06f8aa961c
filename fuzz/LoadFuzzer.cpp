// libFuzzer entry: every input is loaded from memory as the library and the command load it, checked against
// the song invariants, described, rendered for about a second, sequenced further without mixing and exported
// as XM and MOD to memory; every export must load again and keep the invariants too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/SongSession.h"
#include "core/ModuleCheck.h"
#include "core/ModuleDump.h"

namespace {

// Stops the run with `what` when a song breaks an invariant.
void expectSound(const tarnwick::Module& module, const char* what) {
    const std::string broken = tarnwick::checkModule(module);
    if (broken.empty()) return;
    std::fprintf(stderr, "%s: song invariant broken: %s\n", what, broken.c_str());
    std::abort();
}

// An export the writer completed must load again, into a song that keeps every invariant.
void expectReloads(const tarnwick::SongSession& song, tarnwick::ExportType type, const char* format) {
    std::vector<std::uint8_t> bytes;
    if (song.exportBytes(type, bytes) != tarnwick::kOk) return;
    tarnwick::SongSession reloaded;
    if (const int result = reloaded.load(bytes); result != tarnwick::kOk) {
        std::fprintf(stderr, "the %s export does not load again: %d\n", format, result);
        std::abort();
    }
    expectSound(*reloaded.module(), format);
}

// About a second of sound at 44100 Hz, then five minutes of the song's sequencing without mixing.
void play(tarnwick::SongSession& song) {
    tarnwick::RenderRequest request;
    request.maxSeconds = 1.0;
    if (song.startRender(request) == tarnwick::kOk) {
        std::vector<std::int16_t> buffer(2 * 4096);
        while (song.render(buffer.data(), 4096) > 0) {
        }
        song.stopRender();
    }
    (void)song.measureDuration(0, 300.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::SongSession song;
    if (song.load({data, size}) != tarnwick::kOk) return 0;
    // A loaded song must keep every invariant, whatever the input.
    expectSound(*song.module(), "loaded song");
    // The listing walks every table the loader filled, so it catches counts that outrun their data.
    const std::string listing = tarnwick::dumpModule(*song.module());
    (void)listing;
    (void)song.facts(false);
    play(song);
    expectReloads(song, tarnwick::ExportType::Xm, "XM");
    expectReloads(song, tarnwick::ExportType::Mod, "MOD");
    return 0;
}

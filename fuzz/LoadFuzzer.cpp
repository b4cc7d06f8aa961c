// libFuzzer entry: every input is loaded from memory through the standard registry, checked against the
// song invariants, played for a few seconds and exported as XM and MOD; every export must load again and
// keep the invariants too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/Module.h"
#include "core/ModuleCheck.h"
#include "core/ModuleDump.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "loaders/StandardRegistry.h"
#include "mixer/CaptureOutputDevice.h"
#include "player/PlaybackController.h"

namespace {

// The writers write files, so exports go to one per-process file.
const std::string& exportPath() {
    static const std::string path = [] {
        std::error_code error;
        std::filesystem::path dir = std::filesystem::temp_directory_path(error);
        if (error) dir = "/tmp";
        return (dir / ("tarnwick-fuzz-" + std::to_string(getpid()) + ".out")).string();
    }();
    return path;
}

void removeScratch() {
    std::error_code error;
    std::filesystem::remove(exportPath(), error);
}

// Stops the run with `what` when a song breaks an invariant.
void expectSound(const tarnwick::Module& module, const char* what) {
    const std::string broken = tarnwick::checkModule(module);
    if (broken.empty()) return;
    std::fprintf(stderr, "%s: song invariant broken: %s\n", what, broken.c_str());
    std::abort();
}

// A file a writer completed must load again, into a song that keeps every invariant.
void expectReloads(int exported, const char* format) {
    if (exported != tarnwick::kOk) return;
    tarnwick::Module reloaded;
    const int result = loadStandardModule(exportPath(), reloaded);
    if (result != tarnwick::kOk) {
        std::fprintf(stderr, "the %s export does not load again: %d\n", format, result);
        std::abort();
    }
    expectSound(reloaded, format);
}

// About a second of sound at 44100 Hz, then the rest of the song's sequencing without mixing.
void play(const tarnwick::Module& module) {
    tarnwick::CaptureOutputDevice* capture = nullptr;
    tarnwick::PlaybackController controller(44100, [&capture] {
        auto device = std::make_unique<tarnwick::CaptureOutputDevice>();
        capture = device.get();
        return std::unique_ptr<tarnwick::OutputDevice>(std::move(device));
    });
    if (controller.setBufferBlocks(30) != tarnwick::kOk) return;
    controller.setMixRoutine(3);
    if (controller.start(&module, false, 0, 0, -1, false, -1) != tarnwick::kOk || !capture) return;
    for (int i = 0; i < 8 && capture->renderNext(); ++i) {
    }
    controller.advanceBlocksWithoutMixing(250 * 300);
    controller.stop();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The paths are made before the exit handler is registered, so it is destroyed after the handler ran.
    static const bool registered = [] {
        exportPath();
        return std::atexit(removeScratch) == 0;
    }();
    (void)registered;
    tarnwick::Module module;
    if (loadStandardModule(std::span<const std::uint8_t>{data, size}, module) == tarnwick::kOk) {
        // A loaded song must keep every invariant, whatever the input.
        expectSound(module, "loaded song");
        // The listing walks every table the loader filled, so it catches counts that outrun their data.
        const std::string listing = tarnwick::dumpModule(module);
        (void)listing;
        play(module);
        expectReloads(tarnwick::exportXm(module, exportPath()), "XM");
        expectReloads(tarnwick::exportMod(module, exportPath()), "MOD");
    }
    return 0;
}

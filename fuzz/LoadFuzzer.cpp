// libFuzzer entry: every input is written to a scratch file and loaded through the standard registry.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/Module.h"
#include "core/ModuleDump.h"

namespace {

// Loaders open files by path, so the input takes a round trip through one per-process file.
const std::string& scratchPath() {
    static const std::string path = [] {
        std::error_code error;
        std::filesystem::path dir = std::filesystem::temp_directory_path(error);
        if (error) dir = "/tmp";
        return (dir / ("tarnwick-fuzz-" + std::to_string(getpid()) + ".bin")).string();
    }();
    return path;
}

void removeScratch() {
    std::error_code error;
    std::filesystem::remove(scratchPath(), error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The path is made before the exit handler is registered, so it is destroyed after the handler ran.
    static const bool registered = [] {
        scratchPath();
        return std::atexit(removeScratch) == 0;
    }();
    (void)registered;
    {
        std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return 0;
    }
    tarnwick::Module module;
    if (module.load(scratchPath()) == tarnwick::kOk) {
        // The listing walks every table the loader filled, so it catches counts that outrun their data.
        const std::string listing = tarnwick::dumpModule(module);
        (void)listing;
    }
    return 0;
}

// Prints a full text listing of each song given (every pattern, a checksum of every sample's frames) so two
// builds can be compared file by file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Module.h"
#include "core/ModuleDump.h"
#include "loaders/StandardRegistry.h"

namespace {

// 64-bit FNV-1a starts from the offset basis and, for each byte, XORs it in and multiplies by the
// FNV prime, wrapping mod 2^64. Empty input returns the basis unchanged.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

void dumpOne(const char* path) {
    tarnwick::Module module;
    const int result = loadStandardModule(path, module);
    // The header line with result code and type is printed even when loading fails, so a failed
    // file still shows up in a diff.
    std::printf("== %s: %d type %d\n", path, result, static_cast<int>(module.type));
    if (result != tarnwick::kOk) return;
    // Pattern 0 is listed in full, while later patterns only get a hash of their dump text.
    std::fputs(tarnwick::dumpModule(module, 0).c_str(), stdout);
    for (int p = 1; p < module.safePatternCount(); ++p) {
        const std::string text = tarnwick::dumpModule(module, p);
        std::printf("-- pattern %d %016llx\n", p,
                    static_cast<unsigned long long>(
                        fnv1a(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    for (int s = 0; s < module.safeSampleCount(); ++s) {
        const tarnwick::SampleRecord& sample = module.samples[s];
        const std::size_t frameBytes = sample.is16Bit() ? 2 : 1;
        // The hash covers length + 2 frames, e.g. 100 frames of 16-bit data hash 204 bytes. When
        // there is no data, or the block is smaller than that, 0 is printed instead.
        const std::size_t bytes = sample.data ? (sample.length + 2) * frameBytes : 0;
        std::printf(
            "-- sample %d frames %u %016llx\n", s, sample.length,
            static_cast<unsigned long long>(sample.data && bytes <= sample.dataBytes
                                                ? fnv1a(static_cast<const std::uint8_t*>(sample.data), bytes)
                                                : 0));
    }
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) dumpOne(argv[i]);
    return 0;
}

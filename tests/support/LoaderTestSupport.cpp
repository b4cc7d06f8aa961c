// Loading from memory, probing and the format table for the loader tests.
#include "support/LoaderTestSupport.h"

#include <algorithm>
#include <cstring>

namespace tarnwick::test {

int loadBytes(const std::vector<std::uint8_t>& bytes, Module& module) {
    return module.loadBytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

namespace {
const FormatRegistryEntry* probeEntry(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t probe[kProbeSize] = {};
    std::memcpy(probe, bytes.data(), std::min(bytes.size(), kProbeSize));
    return standardFormatRegistry().identify(probe);
}
} // namespace

std::string probeName(const std::vector<std::uint8_t>& bytes) {
    const FormatRegistryEntry* entry = probeEntry(bytes);
    if (!entry) return {};
    std::uint8_t probe[kProbeSize] = {};
    std::memcpy(probe, bytes.data(), std::min(bytes.size(), kProbeSize));
    return entry->loader->identify(probe);
}

ModuleType probeType(const std::vector<std::uint8_t>& bytes) {
    const FormatRegistryEntry* entry = probeEntry(bytes);
    return entry ? entry->type : TypeNone;
}

std::vector<FormatCase>& formatCases() {
    static std::vector<FormatCase> cases;
    return cases;
}

} // namespace tarnwick::test

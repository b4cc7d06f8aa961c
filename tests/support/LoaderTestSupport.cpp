// Loading from memory, probing and the format table for the loader tests.
#include "support/LoaderTestSupport.h"

#include "loaders/StandardRegistry.h"

#include <algorithm>
#include <cstring>

namespace tarnwick::test {

int loadBytes(const std::vector<std::uint8_t>& bytes, Module& module) {
    return loadStandardModule(std::span<const std::uint8_t>(bytes.data(), bytes.size()), module);
}

int loadParts(const std::vector<std::uint8_t>& bytes, Module& module) {
    return module.loadBytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()), true,
                            standardFormatRegistry(), nullptr, false);
}

FormatMatch probeMatch(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t probe[kProbeSize] = {};
    std::memcpy(probe, bytes.data(), std::min(bytes.size(), kProbeSize));
    return standardFormatRegistry().identify(probe);
}

std::string probeName(const std::vector<std::uint8_t>& bytes) {
    const FormatMatch match = probeMatch(bytes);
    return match.name ? match.name : "";
}

ModuleType probeType(const std::vector<std::uint8_t>& bytes) {
    const FormatMatch match = probeMatch(bytes);
    return match.entry ? match.entry->type : TypeNone;
}

std::vector<FormatCase>& formatCases() {
    static std::vector<FormatCase> cases;
    return cases;
}

} // namespace tarnwick::test

// Loading from memory, probing and the format table for the loader tests.
#include "support/LoaderTestSupport.h"

#include <gtest/gtest.h>

#include "core/ModuleCheck.h"
#include "loaders/StandardRegistry.h"

#include <algorithm>
#include <cstring>

namespace tarnwick::test {

int loadBytes(const std::vector<std::uint8_t>& bytes, Module& module) {
    return loadStandardModule(std::span<const std::uint8_t>(bytes.data(), bytes.size()), module);
}

// checkModule() returns "" when every invariant holds. EXPECT_EQ records a failure but lets the
// test go on, and the load result is returned either way. Only successful loads are checked.
int loadChecked(const std::vector<std::uint8_t>& bytes, Module& module) {
    const int result = loadBytes(bytes, module);
    if (result == kOk) {
        EXPECT_EQ(checkModule(module), "");
    }
    return result;
}

int loadChecked(const FormatLoader& loader, const std::vector<std::uint8_t>& bytes, Module& module) {
    const int result = loader.loadBytes(bytes, module);
    if (result == kOk) {
        EXPECT_EQ(checkModule(module), "");
    }
    return result;
}

// Calls Module::loadBytes directly with the standard registry instead of going through
// loadStandardModule. As in loadChecked, only a successful load is checked.
int loadParts(const std::vector<std::uint8_t>& bytes, Module& module) {
    const int result = module.loadBytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()), true,
                                        standardFormatRegistry(), nullptr, false);
    if (result == kOk) {
        EXPECT_EQ(checkModule(module), "");
    }
    return result;
}

// At most kProbeSize bytes are copied into a zeroed buffer, so a short file is padded with zeros
// and a long one is cut off. A 10-byte file probes as those 10 bytes followed by zeros.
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

// Asks each entry's loader directly instead of using identify(), so every matching loader is
// listed, not only the first. Entries without a loader are skipped.
std::vector<std::string> acceptingLoaders(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t probe[kProbeSize] = {};
    std::memcpy(probe, bytes.data(), std::min(bytes.size(), kProbeSize));
    std::vector<std::string> names;
    for (const FormatRegistryEntry& entry : standardFormatRegistry().entries())
        if (const char* name = entry.loader ? entry.loader->identify(probe) : nullptr)
            names.emplace_back(name);
    return names;
}

// The probe is at least kProbeSize long and grows only when the text runs past it. An offset of
// kProbeSize - 2 with four characters gives kProbeSize + 2 bytes.
std::vector<std::uint8_t> probeWith(std::size_t offset, std::string_view text) {
    std::vector<std::uint8_t> probe(std::max(kProbeSize, offset + text.size()), 0);
    std::memcpy(probe.data() + offset, text.data(), text.size());
    return probe;
}

// A function-local static is built on first use. FormatCaseRegistrar objects in other files can
// therefore push rows during static initialisation, whatever order translation units initialise
// in.
std::vector<FormatCase>& formatCases() {
    static std::vector<FormatCase> cases;
    return cases;
}

} // namespace tarnwick::test

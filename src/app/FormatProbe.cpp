// Format recognition through the standard registry, and the module type names.
#include "app/FormatProbe.h"

#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarnwick {

namespace {
std::string nameFromProbe(const std::uint8_t* probe, int* type) {
    const FormatMatch match = standardFormatRegistry().identify(probe);
    if (match.entry == nullptr) return {};
    if (type != nullptr) *type = match.entry->type;
    return match.name;
}
} // namespace

std::string probeFormatName(const std::string& path, int* type) {
    if (type != nullptr) *type = TypeNone;
    std::array<std::uint8_t, kProbeSize> probe{};
    if (BinaryFile::readHead(path, probe.data(), probe.size()) <= 0) return {};
    return nameFromProbe(probe.data(), type);
}

std::string formatNameOf(std::span<const std::uint8_t> bytes, int* type) {
    if (type != nullptr) *type = TypeNone;
    if (bytes.empty()) return {};
    // Bytes the file does not supply read as 0, as in the load itself.
    std::array<std::uint8_t, kProbeSize> probe{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), probe.size()), probe.begin());
    return nameFromProbe(probe.data(), type);
}

const char* moduleTypeDescription(int type) {
    const FormatInfo* format = formatInfo(type);
    return format != nullptr ? format->description : "";
}

} // namespace tarnwick

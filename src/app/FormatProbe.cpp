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
    const FormatRegistryEntry* entry = standardFormatRegistry().identify(probe);
    if (entry == nullptr) return {};
    const char* name = entry->loader->identify(probe);
    if (type != nullptr) *type = entry->type;
    return name != nullptr ? name : "";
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
    switch (type) {
    case Type669: return "Composer669";
    case TypeAMF: return "Asylum Music Format";
    case TypeAMS: return "Velvet Studio / Extreme Tracker";
    case TypeCBA: return "Chuck Biscuits & Black Artist";
    case TypeDSM: return "Digisound Interface Kit";
    case TypeDSm: return "Dynamic Studio";
    case TypeFAR: return "Farandole Composer";
    case TypeGDM: return "General Digimusic";
    case TypeIMF: return "Imago Orpheus";
    case TypeMDL: return "Digitrakker 3";
    case TypeMOD: return "Protracker";
    case TypeMTM: return "Multitracker";
    case TypeMXM: return "Cubic Tiny XM";
    case TypeOKT: return "Oktalyzer";
    case TypePLM: return "DisorderTracker 2";
    case TypePSM: return "Epic Megagames MASI";
    case TypePTM: return "Polytracker";
    case TypeS3M: return "Screamtracker 3";
    case TypeSTM: return "Screamtracker 2";
    case TypeUNI: return "MikMod";
    case TypeXM: return "Fasttracker 2";
    default: return "";
    }
}

} // namespace tarnwick

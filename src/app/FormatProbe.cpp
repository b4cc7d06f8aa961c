// Format recognition through the standard registry, and the module type names.
#include "app/FormatProbe.h"

#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"

#include <array>
#include <cstdint>

namespace tarnwick {

std::string probeFormatName(const std::string& path, int* type) {
    if (type != nullptr) *type = TypeNone;
    std::array<std::uint8_t, kProbeSize> probe{};
    BinaryFile file(path, false);
    const int got = file.read(probe.data(), 1, probe.size());
    file.close();
    if (got <= 0) return {};
    const FormatRegistryEntry* entry = standardFormatRegistry().identify(probe.data());
    if (entry == nullptr) return {};
    const char* name = entry->loader->identify(probe.data());
    if (type != nullptr) *type = entry->type;
    return name != nullptr ? name : "";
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

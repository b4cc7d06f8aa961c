// Keeping a written file recognisable as its own format: blanking free text that reads as another format.
#include "export/FormatIdentity.h"

#include <algorithm>
#include <array>

#include "core/FormatRegistry.h"

namespace tarnwick {

bool keepFormatIdentity(std::vector<std::uint8_t>& bytes, int type, std::span<const TextField> fields) {
    auto readsAs = [&bytes, type] {
        std::array<std::uint8_t, kProbeSize> probe{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), probe.size()), probe.begin());
        const FormatRegistryEntry* entry = standardFormatRegistry().identify(probe.data()).entry;
        return entry != nullptr && entry->type == type;
    };
    auto blank = [&bytes](const TextField& field) {
        const std::size_t end = std::min(bytes.size(), field.offset + field.size);
        for (std::size_t at = field.offset; at < end; ++at) bytes[at] = 0;
    };
    if (readsAs()) return true;
    // One field alone is blanked when that is enough, so the others keep their text.
    for (const TextField& field : fields) {
        const std::size_t end = std::min(bytes.size(), field.offset + field.size);
        if (field.offset >= end) continue;
        const std::vector<std::uint8_t> kept(bytes.begin() + static_cast<std::ptrdiff_t>(field.offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
        blank(field);
        if (readsAs()) return true;
        std::copy(kept.begin(), kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(field.offset));
    }
    for (const TextField& field : fields) blank(field);
    return readsAs();
}

} // namespace tarnwick

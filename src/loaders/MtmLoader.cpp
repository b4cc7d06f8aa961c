// Loader for Multitracker (MTM) modules.
#include "loaders/MtmLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* MtmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int MtmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

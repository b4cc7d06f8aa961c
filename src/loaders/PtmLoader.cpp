// Loader for Polytracker (PTM) modules.
#include "loaders/PtmLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* PtmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int PtmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

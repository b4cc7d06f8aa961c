// Loader for DisorderTracker 2 (PLM) modules.
#include "loaders/PlmLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* PlmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int PlmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

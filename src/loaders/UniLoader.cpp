// Loader for MikMod (UNI) modules.
#include "loaders/UniLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* UniLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int UniLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

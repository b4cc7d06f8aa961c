// Loader for Digisound Interface Kit (DSM) modules and Dynamic Studio (DSM) modules.
#include "loaders/DsmLoaders.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* DsmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int DsmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

const char* DynamicDsmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int DynamicDsmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

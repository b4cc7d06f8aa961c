// Loader for older-generation Epic Megagames MASI (PSM) modules and newer-generation Epic Megagames MASI
// (PSM) modules.
#include "loaders/PsmLoaders.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* PsmOldLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int PsmOldLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

const char* PsmNewLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int PsmNewLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

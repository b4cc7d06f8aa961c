// Loader for Asylum Music Format (AMF).
#include "loaders/AmfLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* AmfLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int AmfLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

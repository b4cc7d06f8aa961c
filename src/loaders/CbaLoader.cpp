// Loader for Chuck Biscuits & Black Artist (CBA) modules.
#include "loaders/CbaLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* CbaLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int CbaLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

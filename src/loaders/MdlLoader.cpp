// Loader for Digitrakker 3 (MDL) modules.
#include "loaders/MdlLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* MdlLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int MdlLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

// Loader for Cubic Tiny XM (MXM) modules.
#include "loaders/MxmLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* MxmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int MxmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

// Loader for Imago Orpheus (IMF) modules.
#include "loaders/ImfLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* ImfLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int ImfLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

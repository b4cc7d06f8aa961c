// Loader for General Digimusic (GDM) modules.
#include "loaders/GdmLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* GdmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int GdmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

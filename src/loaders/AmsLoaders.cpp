// Loader for AMS modules of Extreme Tracker and AMS modules of Velvet Studio.
#include "loaders/AmsLoaders.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* AmsExtremeLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int AmsExtremeLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

const char* AmsVelvetLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int AmsVelvetLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

// Loader for Screamtracker 2 (STM) modules.
#include "loaders/StmLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* StmLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int StmLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

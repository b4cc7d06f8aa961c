// Loader for Oktalyzer (OKT) modules.
#include "loaders/OktLoader.h"

#include "core/ByteReader.h"
#include "core/Module.h"

namespace tarnwick {

const char* OktLoader::identify(const std::uint8_t*) const {
    return nullptr;
}

int OktLoader::read(ByteReader&, Module&) const {
    return kErrNotFormat;
}

} // namespace tarnwick

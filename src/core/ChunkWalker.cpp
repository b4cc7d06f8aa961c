// Chunk walking for IFF/RIFF-style formats.
#include "core/ChunkWalker.h"

#include <algorithm>
#include <cstdint>

namespace tarnwick {

bool ChunkWalker::next(Chunk& chunk) {
    const std::size_t headerBytes = static_cast<std::size_t>(layout_.idBytes) + 4;
    if (!region_.canRead(headerBytes)) return false;
    chunk = Chunk{};
    chunk.offset = region_.tell();
    region_.text(chunk.id, static_cast<std::size_t>(layout_.idBytes));
    chunk.declaredLength = layout_.bigEndian ? region_.u32be() : region_.u32le();
    std::uint64_t length = chunk.declaredLength;
    if (layout_.lengthIncludesHeader) length = length >= headerBytes ? length - headerBytes : 0;
    chunk.truncated = length > region_.remaining();
    // A body that runs past the region is clamped; asking for all of it lets a file cut short be noticed.
    chunk.body = region_.sub(static_cast<std::size_t>(std::min<std::uint64_t>(length, SIZE_MAX)));
    if (layout_.align > 1) {
        const std::uint64_t pad = (layout_.align - length % layout_.align) % layout_.align;
        region_.skip(static_cast<std::size_t>(std::min<std::uint64_t>(pad, region_.remaining())));
    }
    return true;
}

bool ChunkWalker::find(std::string_view tag, Chunk& chunk) const {
    ChunkWalker walker(region_, layout_);
    walker.rewind();
    Chunk candidate;
    while (walker.next(candidate)) {
        if (candidate.is(tag)) {
            chunk = candidate;
            return true;
        }
    }
    return false;
}

} // namespace tarnwick

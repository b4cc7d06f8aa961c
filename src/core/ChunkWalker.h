// Walks the chunks of IFF/RIFF-style formats: an identifier, a length in either byte order, a body. Every
// body is a reader clamped to its parent, so a chunk that claims more than its parent holds cannot lead a
// loader outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ByteReader.h"

namespace tarnwick {

struct ChunkLayout {
    bool bigEndian = false; // byte order of the length field
    int idBytes = 4;        // 2 or 4 identifier bytes
    bool lengthIncludesHeader = false;
    std::size_t align = 1; // bodies are padded to a multiple of this (2 for RIFF)
};

struct Chunk {
    char id[5] = {}; // the identifier as text (2 or 4 characters)
    std::uint32_t declaredLength = 0;
    std::size_t offset = 0; // of the chunk header within the walked region
    ByteReader body;        // clamped to the region
    bool truncated = false; // the region ended before the declared length

    [[nodiscard]] bool is(std::string_view tag) const { return tag == std::string_view(id); }
};

class ChunkWalker {
  public:
    ChunkWalker(ByteReader region, ChunkLayout layout) : region_(region), layout_(layout) {}

    // The next chunk in file order; false when no complete chunk header is left.
    bool next(Chunk& chunk);
    // The first chunk with this identifier, searched from the start of the region; the walk position is
    // not changed. False when there is none.
    [[nodiscard]] bool find(std::string_view tag, Chunk& chunk) const;
    // Starts the walk again from the beginning of the region.
    void rewind() { region_.seek(0); }

  private:
    ByteReader region_;
    ChunkLayout layout_;
};

} // namespace tarnwick

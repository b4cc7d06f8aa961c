// Keeping a written file recognisable as its own format when its free text spells another's signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// A free-text field of a written file: offset and size in bytes.
struct TextField {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Makes the start of a written file (`bytes`, at least its first 2048) read back as `type` when another of
// the program's loaders would claim it first (a title or name that spells another format's signature):
// the first of `fields` whose blanking alone is enough is blanked, else all of them. False when the bytes
// still read as another format.
[[nodiscard]] bool keepFormatIdentity(std::vector<std::uint8_t>& bytes, int type,
                                      std::span<const TextField> fields);

} // namespace tarnwick

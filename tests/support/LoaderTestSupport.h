// Loader test support: loading from memory, probing, and the table of formats that the registry-wide tests
// (corpus loading, damaged files, identification) walk. A loader's test file adds its format's row with a
// FormatCaseRegistrar; the shared tests then cover it without copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/FormatRegistry.h"
#include "core/Module.h"

namespace tarnwick::test {

// Loads through the standard registry and its post-load steps, straight from memory.
[[nodiscard]] int loadBytes(const std::vector<std::uint8_t>& bytes, Module& module);
// The same, and a song that loads must keep every invariant of the model (a test failure otherwise).
[[nodiscard]] int loadChecked(const std::vector<std::uint8_t>& bytes, Module& module);
// Through `loader` alone, without identification or the post-load steps, so fields those steps change
// (order entries naming no pattern, the type) stay as the loader left them.
[[nodiscard]] int loadChecked(const FormatLoader& loader, const std::vector<std::uint8_t>& bytes,
                              Module& module);
// loadChecked without the dispatch's check that a song is left to play, for fixtures that hold only the parts
// a test looks at (samples, instruments, a header).
[[nodiscard]] int loadParts(const std::vector<std::uint8_t>& bytes, Module& module);
// What the standard registry finds for the bytes (as a load probes them).
[[nodiscard]] FormatMatch probeMatch(const std::vector<std::uint8_t>& bytes);
// The identify text of the first loader that recognises the bytes (as the registry probes them), or "".
[[nodiscard]] std::string probeName(const std::vector<std::uint8_t>& bytes);
// The ModuleType of the first loader that recognises the bytes, or TypeNone.
[[nodiscard]] ModuleType probeType(const std::vector<std::uint8_t>& bytes);

// The identify text of every registry loader that recognises the bytes' probe, in registry order.
[[nodiscard]] std::vector<std::string> acceptingLoaders(const std::vector<std::uint8_t>& bytes);
// A zeroed probe with `text` at `offset`.
[[nodiscard]] std::vector<std::uint8_t> probeWith(std::size_t offset, std::string_view text);

// The start of a file and the one loader that must recognise it ("" when none may).
struct SignatureCase {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string takenBy;
};

struct FormatCase {
    std::string name; // identify text
    ModuleType type = TypeNone;
    std::vector<std::uint8_t> (*minimalFile)() = nullptr; // a small valid song of this format
    // Offsets of count and size fields in the minimal file; the damage test sets them to extreme values.
    std::vector<std::size_t> countFields;
    std::string corpusFolder; // real/<folder> and broken/<folder>, "" when none
    int refusedRealFiles = 0; // real files in variants the loader rightly refuses
    // Signatures and header variants around this format's, each with the loader that must take it.
    std::vector<SignatureCase> (*signatureCases)() = nullptr;
};

[[nodiscard]] std::vector<FormatCase>& formatCases();

struct FormatCaseRegistrar {
    explicit FormatCaseRegistrar(FormatCase formatCase) { formatCases().push_back(std::move(formatCase)); }
};

} // namespace tarnwick::test

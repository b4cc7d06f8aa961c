// The ordered table of format loaders and the ModuleType each one stands for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

class ByteReader;
class Module;

enum ModuleType : std::int32_t {
    TypeNone = -1,
    Type669 = 1,
    TypeAMF = 2,
    TypeAMS = 3,
    TypeCBA = 4,
    TypeDSM = 5,
    TypeDSm = 6,
    TypeFAR = 7,
    TypeGDM = 8,
    TypeIMF = 9,
    TypeMDL = 10,
    TypeMOD = 11,
    TypeMTM = 12,
    TypeMXM = 13,
    TypeOKT = 14,
    TypePLM = 15,
    TypePSM = 16,
    TypePTM = 17,
    TypeS3M = 18,
    TypeSTM = 19,
    TypeUNI = 20,
    TypeXM = 21,
};

constexpr std::size_t kProbeSize = 2048;

// One loader per format variant. Loaders are stateless. A loader implements `identify` and `read`; opening
// the file and resetting the Module happen once, here, for every format.
class FormatLoader {
  public:
    virtual ~FormatLoader() = default;
    // Short constant name of the format when the 2048 probe bytes are recognised, else null.
    [[nodiscard]] virtual const char* identify(const std::uint8_t* header) const = 0;
    // Resets the Module, fills it from the file and returns 0, -7 or -8 (-8 also for a file that cannot be
    // opened).
    [[nodiscard]] int load(const std::string& path, Module& module) const;
    // The same from bytes already in memory.
    [[nodiscard]] int loadBytes(std::span<const std::uint8_t> bytes, Module& module) const;

  protected:
    // Fills a freshly reset Module (its tables present) from the whole file: 0, -7 or -8.
    [[nodiscard]] virtual int read(ByteReader& in, Module& module) const = 0;
};

struct FormatRegistryEntry {
    const FormatLoader* loader = nullptr;
    ModuleType type = TypeNone;
};

class FormatRegistry {
  public:
    void add(const FormatLoader* loader, ModuleType type) { entries_.push_back({loader, type}); }
    [[nodiscard]] const std::vector<FormatRegistryEntry>& entries() const { return entries_; }
    // The first entry whose loader recognises the probe, or null.
    [[nodiscard]] const FormatRegistryEntry* identify(const std::uint8_t* header) const;

  private:
    std::vector<FormatRegistryEntry> entries_;
};

// The program's registry with every built-in loader in probing order (defined with the loaders).
const FormatRegistry& standardFormatRegistry();

} // namespace tarnwick

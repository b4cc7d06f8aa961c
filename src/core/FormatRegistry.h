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

// The player a format's songs need.
enum PlayerKind : int {
    PlayerNone = -1,
    PlayerTracker = 0,
    PlayerComposer = 1,
};

// What an intact file of a format may lack and still load (FormatInfo::mayLack). Without these, a load that
// leaves no order or no channel is a damaged file.
enum SongGap : unsigned {
    MayLackNothing = 0,
    MayLackOrders = 1,   // an empty song: nothing placed on its timeline yet
    MayLackChannels = 2, // every channel switched off in the header
};

// One format's facts, the single place the program, the window and the packaging take them from.
struct FormatInfo {
    ModuleType type = TypeNone;
    const char* description = ""; // readable name ("Fasttracker 2")
    const char* extensions = "";  // file name extensions without the dot, ';'-separated ("okt;okta")
    PlayerKind playerKind = PlayerNone;
    const char* mimeType = "";        // the desktop's file type
    const char* filterName = nullptr; // name in the open dialog when it differs from the description
    unsigned mayLack = MayLackNothing;
};

// Every format, in ModuleType order.
[[nodiscard]] std::span<const FormatInfo> formatTable();
// The row of a ModuleType, or null for -1 and unknown values.
[[nodiscard]] const FormatInfo* formatInfo(int type);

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
    const FormatInfo* format = nullptr; // the row of `type`; shared by a format's variant loaders
};

// What identification found: the first entry whose loader recognised the probe and the short name that
// loader gave ("MOD", "AMSv2"...); both null when no loader did.
struct FormatMatch {
    const FormatRegistryEntry* entry = nullptr;
    const char* name = nullptr;
};

class FormatRegistry {
  public:
    void add(const FormatLoader* loader, ModuleType type) {
        entries_.push_back({loader, type, formatInfo(type)});
    }
    [[nodiscard]] const std::vector<FormatRegistryEntry>& entries() const { return entries_; }
    // Asks each loader in order, once, and stops at the first that recognises the probe.
    [[nodiscard]] FormatMatch identify(const std::uint8_t* header) const;

  private:
    std::vector<FormatRegistryEntry> entries_;
};

// The program's registry with every built-in loader in probing order (defined with the loaders).
const FormatRegistry& standardFormatRegistry();

} // namespace tarnwick

// Load dispatch: probe, identify, load, then compact the order list and find the subsongs.
#include "core/FormatRegistry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/BinaryFile.h"
#include "core/ByteReader.h"
#include "core/Module.h"
#include "core/PatternCell.h"

namespace tarnwick {

namespace {
constexpr FormatInfo kFormats[] = {
    {Type669, "Composer669", "669", PlayerComposer, "audio/x-mod"},
    {TypeAMF, "Asylum Music Format", "amf", PlayerTracker, "audio/x-amf"},
    {TypeAMS, "Velvet Studio / Extreme Tracker", "ams", PlayerTracker, "audio/x-ams"},
    {TypeCBA, "Chuck Biscuits & Black Artist", "cba", PlayerTracker, "audio/x-cba"},
    {TypeDSM, "Digisound Interface Kit", "dsm", PlayerTracker, "audio/x-dsm"},
    {TypeDSm, "Dynamic Studio", "dsm", PlayerTracker, "audio/x-dsm"},
    {TypeFAR, "Farandole Composer", "far", PlayerComposer, "audio/x-far"},
    {TypeGDM, "General Digimusic", "gdm", PlayerTracker, "audio/x-gdm"},
    {TypeIMF, "Imago Orpheus", "imf", PlayerTracker, "audio/x-imf"},
    {TypeMDL, "Digitrakker 3", "mdl", PlayerTracker, "audio/x-mdl"},
    {TypeMOD, "Protracker", "mod", PlayerTracker, "audio/x-mod"},
    {TypeMTM, "Multitracker", "mtm", PlayerTracker, "audio/x-mod"},
    {TypeMXM, "Cubic Tiny XM", "mxm", PlayerTracker, "audio/x-mxm"},
    {TypeOKT, "Oktalyzer", "okt;okta", PlayerTracker, "audio/x-okt"},
    // The open dialog has always named it without the version.
    {TypePLM, "DisorderTracker 2", "plm", PlayerTracker, "audio/x-plm", "DisorderTracker", MayLackOrders},
    {TypePSM, "Epic Megagames MASI", "psm", PlayerTracker, "audio/x-psm"},
    {TypePTM, "Polytracker", "ptm", PlayerTracker, "audio/x-ptm"},
    {TypeS3M, "Screamtracker 3", "s3m", PlayerTracker, "audio/x-s3m", nullptr, MayLackChannels},
    {TypeSTM, "Screamtracker 2", "stm", PlayerTracker, "audio/x-stm"},
    {TypeUNI, "MikMod", "uni", PlayerTracker, "audio/x-mod"},
    {TypeXM, "Fasttracker 2", "xm", PlayerTracker, "audio/x-xm"},
};
} // namespace

std::span<const FormatInfo> formatTable() {
    return kFormats;
}

const FormatInfo* formatInfo(int type) {
    for (const FormatInfo& format : kFormats)
        if (format.type == type) return &format;
    return nullptr;
}

FormatMatch FormatRegistry::identify(const std::uint8_t* header) const {
    for (const auto& entry : entries_) {
        if (!entry.loader) continue;
        if (const char* name = entry.loader->identify(header)) return {&entry, name};
    }
    return {};
}

namespace {
bool anyPatternData(const Module& module) {
    for (int p = 0; p < module.safePatternCount(); ++p)
        for (const std::uint8_t byte : module.patterns[p].cells)
            if (byte != 0) return true;
    return false;
}

// A loader may succeed on a damaged file and leave nothing to play: no order that names a pattern, no
// channel, or, in a file cut short, no pattern data at all. Such a file is refused here, once for every
// format; an intact song whose patterns are merely empty still loads.
bool holdsSong(const Module& module, const FormatInfo* format) {
    const unsigned mayLack = format ? format->mayLack : MayLackNothing;
    if (module.orderCount == 0 && (mayLack & MayLackOrders) == 0) return false;
    if (module.channelCount == 0 && (mayLack & MayLackChannels) == 0) return false;
    return !module.cutShort() || anyPatternData(module);
}
} // namespace

int FormatLoader::load(const std::string& path, Module& module) const {
    module.reset();
    if (!module.instruments || !module.samples || !module.patterns) return kErrMemory;
    BinaryFile file(path, false);
    if (!file.isOpen()) return kErrNotFormat;
    return loadBytes(file.reader().data(), module);
}

int FormatLoader::loadBytes(std::span<const std::uint8_t> bytes, Module& module) const {
    module.reset();
    if (!module.instruments || !module.samples || !module.patterns) return kErrMemory;
    // Every read of the loader goes through this reader or its children, so it alone can tell whether the
    // layout reached past the end of the file.
    ReadExtent extent;
    ByteReader in(bytes, &extent);
    const int result = read(in, module);
    module.fileBytes = extent.fileBytes;
    module.bytesNeeded = extent.neededBytes;
    return result;
}

int Module::load(const std::string& path, bool detect, const FormatRegistry& registry, FormatMatch* match) {
    if (match) *match = {};
    BinaryFile file(path, false);
    if (!file.isOpen() || file.size() <= 0) return kErrNotFormat;
    return loadBytes(file.reader().data(), detect, registry, match);
}

int Module::loadBytes(std::span<const std::uint8_t> bytes, bool detect, const FormatRegistry& registry,
                      FormatMatch* match, bool requireSong) {
    if (match) *match = {};
    if (bytes.empty()) return kErrNotFormat;
    // Bytes the file does not supply stay 0, so identification never looks at stale memory.
    std::uint8_t probe[kProbeSize] = {};
    std::memcpy(probe, bytes.data(), std::min(bytes.size(), kProbeSize));
    const FormatMatch found = registry.identify(probe);
    // Reported before loading, so a caller can say what a file that then fails looked like.
    if (match) *match = found;
    const FormatRegistryEntry* entry = found.entry;
    if (!entry) return kErrNotFormat;
    int result = entry->loader->loadBytes(bytes, *this);
    if (result != kOk) return result;
    // No player or writer may see counts beyond the 256-entry tables.
    if (orderCount > kTableSize || patternCount > kTableSize || instrumentCount > kTableSize ||
        sampleCount > kTableSize) {
        loaded = false;
        return kErrNotFormat;
    }
    compactOrderList();
    if (requireSong && !holdsSong(*this, entry->format)) return kErrNotFormat;
    loaded = true;
    type = entry->type;
    if (detect) detectSubsongs();
    return kOk;
}

void Module::compactOrderList() {
    const int n = safeOrderCount();
    const int p = safePatternCount();
    // A separator between two songs of the list is dropped whatever its value.
    bool separator[kTableSize] = {};
    for (const std::uint16_t start : sectionStarts)
        if (start >= 1 && start <= n) separator[start - 1] = true;
    auto keep = [&](int i) { return orders[i] < p && !separator[i]; };
    int newIndex[kTableSize];
    std::uint8_t kept[kTableSize] = {};
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (keep(i)) {
            newIndex[i] = k;
            kept[k++] = orders[i];
        } else {
            newIndex[i] = -1;
        }
    }
    // A dropped entry takes the new index of the first kept entry after it, or 0 when none follows.
    int next = -1;
    for (int i = n - 1; i >= 0; --i) {
        if (keep(i))
            next = newIndex[i];
        else
            newIndex[i] = next >= 0 ? next : 0;
    }
    // Songs left without orders vanish: each start that remains begins a song of at least one order.
    std::vector<std::uint16_t> starts;
    for (const std::uint16_t start : sectionStarts) {
        if (start >= n) continue;
        const int mapped = newIndex[start];
        if (mapped > 0 && mapped < k && (starts.empty() || mapped > starts.back()))
            starts.push_back(static_cast<std::uint16_t>(mapped));
    }
    sectionStarts = std::move(starts);
    for (int pat = 0; pat < p; ++pat) {
        PatternRecord& pattern = patterns[pat];
        if (!pattern.hasCells()) continue;
        const std::size_t cellSize = pattern.cellSize();
        for (std::size_t off = 0; off + cellSize <= pattern.cells.size(); off += cellSize) {
            for (int s = 0; s < pattern.effectSlots; ++s) {
                std::uint8_t* fx = &pattern.cells[off + kCellEffects + 2 * s];
                if (fx[0] == PositionJump && fx[1] < n)
                    fx[1] = static_cast<std::uint8_t>(newIndex[fx[1]] & 0xFF);
            }
        }
    }
    // A restart position must name an order that still exists.
    if (restartPosition < n) restartPosition = static_cast<std::uint16_t>(newIndex[restartPosition]);
    if (restartPosition >= k) restartPosition = 0;
    orderCount = static_cast<std::uint16_t>(k);
    std::memset(orders, 0, sizeof(orders));
    std::memcpy(orders, kept, static_cast<std::size_t>(k));
}

namespace {
// Rows the subsong walk visits, as the player plays them: every declared row (at most 256), with or
// without cells, and one empty row for a pattern of none.
int walkRows(const PatternRecord& pattern) {
    if (pattern.rows == 0) return 1;
    return std::min<int>(pattern.rows, kTableSize);
}

bool patternHasNote(const PatternRecord& pattern) {
    if (pattern.rows == 0 || !pattern.hasCells()) return false;
    const std::size_t cellSize = pattern.cellSize();
    for (std::size_t off = 0; off + cellSize <= pattern.cells.size(); off += cellSize)
        if (pattern.cells[off + kCellNote] != 0) return true;
    return false;
}
} // namespace

void Module::detectSubsongs() {
    if (!loaded) return;
    const int n = safeOrderCount();
    const int p = safePatternCount();
    if (n == 0) return;
    std::vector<std::uint8_t> visited(static_cast<std::size_t>(n) * kTableSize, 0);
    auto mark = [&](int o, int r) -> std::uint8_t& {
        return visited[static_cast<std::size_t>(o) * kTableSize + r];
    };
    auto markAll = [&](int o) { std::memset(&mark(o, 0), 1, kTableSize); };
    // The order after `o`, wrapping at the end of the song of the list that holds it.
    auto following = [&](int o) { return o + 1 < sectionEndOrder(o) ? o + 1 : sectionStartOrder(o); };

    subsongCount = 0;
    subsongs[0] = {0, 0};
    int highest = -1;
    int o = 0;
    int r = 0;
    for (;;) {
        // Walk one subsong until it reaches a row it has already played.
        for (;;) {
            if (orders[o] >= p) {
                if (mark(o, 0)) break;
                markAll(o);
                o = following(o);
                r = 0;
                continue;
            }
            if (mark(o, r)) break;
            mark(o, r) = 1;
            const PatternRecord& pattern = patterns[orders[o]];
            bool jump = false, brk = false;
            int jumpOrder = 0, jumpRow = 0, breakRow = 0;
            const int slots = pattern.effectSlots;
            if (pattern.hasCells() && r < pattern.rows) {
                for (int c = 0; c < pattern.channels; ++c) {
                    const std::uint8_t* cell = pattern.cellAt(r, c);
                    if (!cell) continue;
                    for (int s = 0; s < slots; ++s) {
                        std::uint8_t code = cell[kCellEffects + 2 * s];
                        std::uint8_t operand = cell[kCellEffects + 2 * s + 1];
                        if (code == PositionJump) {
                            jump = true;
                            jumpOrder = operand;
                            jumpRow = 0;
                        } else if (code == PatternBreak) {
                            brk = true;
                            breakRow = ((operand >> 4) * 10 + (operand & 15)) & 0xFF;
                        } else if (code == PositionJumpRow) {
                            jump = true;
                            jumpOrder = operand;
                            jumpRow = cell[kCellEffects + 2 * ((s + 1) % slots) + 1];
                        }
                    }
                }
            }
            highest = std::max(highest, o);
            if (brk) {
                if (!jump) o = following(o);
                r = breakRow - 1;
            }
            if (jump) {
                if (!brk) r = jumpRow - 1;
                // A jump out of the song of the list being walked is ignored, as one past the list's end.
                if (jumpOrder >= sectionStartOrder(o) && jumpOrder < sectionEndOrder(o)) o = jumpOrder;
            }
            ++r;
            if (r >= walkRows(patterns[orders[o]])) {
                o = following(o);
                r = 0;
            }
        }
        subsongs[subsongCount].endOrder = static_cast<std::uint8_t>(highest & 0xFF);
        ++subsongCount;
        if (subsongCount >= kTableSize) break;

        bool started = false;
        for (int i = 0; i < n && !started; ++i) {
            if (orders[i] >= p) continue;
            const PatternRecord& pattern = patterns[orders[i]];
            bool anyMarked = false;
            for (int row = 0; row < walkRows(pattern); ++row) anyMarked = anyMarked || mark(i, row);
            if (anyMarked) continue;
            if (patternHasNote(pattern)) {
                subsongs[subsongCount] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)};
                highest = i;
                o = i;
                r = 0;
                started = true;
            } else {
                markAll(i);
            }
        }
        if (!started) break;
    }
    if (subsongCount == 1) subsongCount = 0;
}

} // namespace tarnwick

// MOD export: sample headers from each instrument's first sample, Amiga periods, 64-row patterns, 8-bit data.
#include "export/ModWriter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/BinaryFile.h"
#include "core/EffectTranslation.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "core/SongRules.h"
#include "export/FormatIdentity.h"
#include "export/XmCellConverter.h"

namespace tarnwick {

namespace {

constexpr int kModInstruments = 31;
constexpr int kModOrderBytes = 128;
constexpr int kModRows = 64;
constexpr std::uint8_t kOrderSkip = 254;
constexpr std::uint8_t kOrderEnd = 255;

constexpr std::uint16_t kThreeOctavePeriods[36] = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320,
    302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};

// Big-endian output assembled in memory.
class ByteSink {
  public:
    void u8(unsigned v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void u16be(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void text(const char* s, std::size_t width, std::size_t available) {
        std::size_t n = 0;
        while (n < width && n < available && s[n] != '\0') ++n;
        bytes_.insert(bytes_.end(), s, s + n);
        bytes_.insert(bytes_.end(), width - n, 0);
    }
    void raw(const std::vector<std::uint8_t>& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    [[nodiscard]] std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

const char* formatTag(int channels) {
    static const char* const kTags[16] = {"2CHN", "M.K.", "6CHN", "8CHN", "10CH", "12CH", "14CH", "16CH",
                                          "18CH", "20CH", "22CH", "24CH", "26CH", "28CH", "30CH", "32CH"};
    return kTags[channels / 2 - 1];
}

// The sample a MOD header describes for instrument index i: the first entry of its note map, or -1.
int describedSample(const Module& module, int i) {
    if (i >= module.safeInstrumentCount()) return -1;
    const InstrumentRecord& instrument = module.instruments[i];
    if (instrument.sampleCount == 0) return -1;
    for (std::int16_t entry : instrument.sampleMap) {
        if (entry < 0) continue;
        return entry < module.safeSampleCount() ? entry : -1;
    }
    return -1;
}

std::uint8_t finetuneIndex(const SampleRecord& sample) {
    std::uint32_t rate = noteToFrequency(sample.relativeNote, sample.finetune);
    int best = 0;
    for (int i = 1; i < 16; ++i) {
        auto distance = [rate](std::uint32_t r) { return r > rate ? r - rate : rate - r; };
        if (distance(kModFinetuneRates[i]) < distance(kModFinetuneRates[best])) best = i;
    }
    return static_cast<std::uint8_t>(best);
}

void writeSampleHeader(const Module& module, int i, ByteSink& out) {
    char empty[32] = {};
    const char* name = i < module.safeInstrumentCount() ? module.instruments[i].name : empty;
    out.text(name, 22, 32);
    int s = describedSample(module, i);
    if (s < 0) {
        out.u16be(1);
        out.u8(0);
        out.u8(0);
        out.u16be(1);
        out.u16be(1);
        return;
    }
    const SampleRecord& sample = module.samples[s];
    out.u16be(modWordLength(sample.length));
    out.u8(finetuneIndex(sample));
    out.u8(sample.volume * 64 / 255);
    if (sample.loopKind() != LOOP_NONE) {
        out.u16be(modWordLength(sample.loopStart));
        out.u16be(modWordLength(sample.loopLength));
    } else {
        out.u16be(1);
        out.u16be(1);
    }
}

// 2 x (word length) signed 8-bit frames of a sample; 16-bit frames give their high byte, and bytes
// the sample's block does not hold are written as silence.
void writeSampleData(const SampleRecord& sample, ByteSink& out) {
    std::size_t count = 2u * modWordLength(sample.length);
    std::size_t frameBytes = sample.is16Bit() ? 2 : 1;
    std::size_t available = 0;
    if (sample.data)
        available =
            sample.dataBytes != 0 ? sample.dataBytes / frameBytes : static_cast<std::size_t>(sample.length);
    for (std::size_t f = 0; f < count; ++f) {
        if (f >= available) {
            out.u8(0);
        } else if (sample.is16Bit()) {
            out.u8(static_cast<std::uint16_t>(static_cast<const std::int16_t*>(sample.data)[f]) >> 8);
        } else {
            out.u8(static_cast<const std::uint8_t*>(sample.data)[f]);
        }
    }
}

// The rows a pattern plays; a pattern without rows is written as 64 empty ones.
int sourceRows(const PatternRecord& pattern) {
    return pattern.rows == 0 ? kModRows : pattern.rows;
}

// How the song's orders and patterns become MOD orders and 64-row MOD patterns: a pattern longer than 64
// rows takes as many MOD patterns as it needs, in a row of orders.
struct ModLayout {
    std::vector<int> chunks;          // per song pattern: the MOD patterns it takes
    std::vector<std::uint8_t> orders; // the MOD order list
    int songLength = 0;
    std::array<int, 256> orderAt{}; // song order index -> MOD order index, for position jumps
    std::vector<int> next;          // per song pattern: the MOD order after it, -1 when that differs
    std::vector<int> first;         // per song pattern: its first MOD pattern
    std::vector<int> plays;         // per song pattern: how often the song's orders play it

    [[nodiscard]] int firstOf(int pattern) const { return first[static_cast<std::size_t>(pattern)]; }
};

ModLayout planLayout(const Module& module, std::vector<std::string>* changes) {
    ModLayout layout;
    struct Entry {
        int order;
        int pattern;
    };
    std::vector<Entry> entries;
    // A list that holds several songs gives MOD its first: MOD plays one.
    const int lengthLimit = std::min<int>(module.sectionEndOrder(0), kModOrderBytes);
    if (changes && !module.sectionStarts.empty())
        changes->push_back("the " + std::to_string(module.sectionStarts.size()) +
                           " songs after the first in the order list are left out (MOD holds one)");
    // Entries past the song's length play only through a jump there, which ends the song: they are left out.
    for (int o = 0; o < lengthLimit; ++o) {
        const std::uint8_t entry = module.orders[o];
        // A loaded song's list names only patterns, and a song of 256 patterns has a 254 and a 255: they are
        // markers only where no pattern has their number.
        if (entry >= module.safePatternCount()) {
            if (entry == kOrderEnd) break;
            if (entry == kOrderSkip) continue;
        }
        entries.push_back({o, entry});
    }
    const int songEntries = static_cast<int>(entries.size());
    int lastPattern = 0;
    for (const Entry& e : entries) lastPattern = std::max(lastPattern, e.pattern);

    PatternRecord none;
    auto rowsOf = [&](int p) {
        return sourceRows(p < module.safePatternCount() ? module.patterns[p] : none);
    };
    layout.chunks.assign(static_cast<std::size_t>(lastPattern) + 1, 1);
    std::size_t patterns = 0;
    std::size_t orders = 0;
    for (int p = 0; p <= lastPattern; ++p) {
        layout.chunks[p] = (rowsOf(p) + kModRows - 1) / kModRows;
        patterns += static_cast<std::size_t>(layout.chunks[p]);
    }
    for (const Entry& e : entries) orders += static_cast<std::size_t>(layout.chunks[e.pattern]);
    if (patterns > 256 || orders > kModOrderBytes) {
        for (int p = 0; p <= lastPattern; ++p) {
            if (layout.chunks[p] > 1 && changes)
                changes->push_back("pattern " + std::to_string(p) + " has " + std::to_string(rowsOf(p)) +
                                   " rows and MOD patterns hold 64: rows 64 to " +
                                   std::to_string(rowsOf(p) - 1) +
                                   " are left out (the song has too many orders to split them)");
            layout.chunks[p] = 1;
        }
    }
    std::vector<int>& first = layout.first;
    first.assign(layout.chunks.size(), 0);
    for (std::size_t p = 1; p < first.size(); ++p) first[p] = first[p - 1] + layout.chunks[p - 1];
    layout.plays.assign(layout.chunks.size(), 0);
    for (int i = 0; i < songEntries; ++i) ++layout.plays[static_cast<std::size_t>(entries[i].pattern)];

    layout.orderAt.fill(-1);
    std::vector<int> startOf(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        startOf[i] = static_cast<int>(layout.orders.size());
        layout.orderAt[static_cast<std::size_t>(entries[i].order)] = startOf[i];
        for (int k = 0; k < layout.chunks[entries[i].pattern]; ++k)
            layout.orders.push_back(static_cast<std::uint8_t>(first[entries[i].pattern] + k));
        if (static_cast<int>(i) + 1 == songEntries)
            layout.songLength = static_cast<int>(layout.orders.size());
    }
    // A jump to a skipped entry lands on the next one that plays; past the list, past the MOD list.
    int following = static_cast<int>(layout.orders.size());
    for (int o = 255; o >= 0; --o) {
        if (layout.orderAt[o] < 0)
            layout.orderAt[o] = following;
        else
            following = layout.orderAt[o];
    }
    layout.next.assign(layout.chunks.size(), -2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int after = static_cast<int>(i) + 1 < songEntries ? startOf[i + 1] : layout.songLength;
        int& next = layout.next[entries[i].pattern];
        next = next == -2 || next == after ? after : -1;
    }
    return layout;
}

struct ModCell {
    unsigned period = 0;
    unsigned instrument = 0;
    unsigned effect = 0;
    unsigned operand = 0;
};

// What a MOD file cannot hold of the XM cells: counted for the conversion's report.
struct LostParts {
    int effects = 0;
    std::string letters;
    int volumes = 0;
    int keyOffs = 0;
    int instruments = 0;
};

ModCell modCell(const XmCell& cell, LostParts& lost) {
    ModCell m;
    m.period = modPeriodForNote(cell.note);
    if (cell.note == kXmKeyOff) ++lost.keyOffs;
    m.instrument = cell.instrument;
    if (m.instrument > kModInstruments) {
        m.instrument = 0;
        ++lost.instruments;
    }
    m.effect = cell.effect;
    m.operand = cell.operand;
    if (m.effect > 15) {
        ++lost.effects;
        const char letter = static_cast<char>(m.effect < 36 ? 'A' + (m.effect - 10) : '?');
        if (lost.letters.find(letter) == std::string::npos) lost.letters += letter;
        m.effect = m.operand = 0;
    }
    if (cell.volume >= 0x10 && cell.volume <= 0x50) {
        if (m.effect == 0 && m.operand == 0) {
            m.effect = 0x0C;
            m.operand = cell.volume - 0x10u;
        } else {
            ++lost.volumes;
        }
    } else if (cell.volume != 0) {
        ++lost.volumes;
    }
    return m;
}

// A pattern loop back (E6x with x above 0) on the row.
bool loopsBack(const std::vector<ModCell>& cells) {
    return std::any_of(cells.begin(), cells.end(), [](const ModCell& c) {
        return c.effect == 0x0E && (c.operand >> 4) == 6 && (c.operand & 0x0F) != 0;
    });
}

bool endsPattern(const std::vector<ModCell>& cells) {
    return std::any_of(cells.begin(), cells.end(),
                       [](const ModCell& c) { return c.effect == PositionJump || c.effect == PatternBreak; });
}

// Puts an effect in the first free effect slot of the row; false when every slot is taken.
bool placeEffect(std::vector<ModCell>& cells, unsigned effect, unsigned operand) {
    for (ModCell& c : cells) {
        if (c.effect != 0 || c.operand != 0) continue;
        c.effect = effect;
        c.operand = operand;
        return true;
    }
    return false;
}

// Keeps jumps and breaks going where they went in the song once patterns are split and skip marks dropped.
void fixFlow(const ModLayout& layout, int pattern, int row, bool lastChunk, std::vector<ModCell>& cells,
             std::vector<std::string>& notes) {
    const bool jumps =
        std::any_of(cells.begin(), cells.end(), [](const ModCell& c) { return c.effect == PositionJump; });
    for (ModCell& c : cells) {
        if (c.effect == PositionJump)
            c.operand = static_cast<unsigned>(std::min(layout.orderAt[c.operand], 255));
    }
    for (ModCell& c : cells) {
        if (c.effect != PatternBreak) continue;
        const unsigned target = (c.operand >> 4) * 10 + (c.operand & 0x0F);
        const std::string where = "pattern " + std::to_string(pattern) + " row " + std::to_string(row);
        if (target >= kModRows)
            notes.push_back(where + ": a break to row " + std::to_string(target) +
                            ", which a 64-row MOD pattern does not have");
        if (lastChunk || jumps) continue;
        // The break must leave the song pattern, not only the 64 rows it was split into.
        const int next = layout.next[static_cast<std::size_t>(pattern)];
        if (next >= 0 && next < 256) {
            const unsigned breakOperand = c.operand;
            c.effect = PositionJump;
            c.operand = static_cast<unsigned>(next);
            if (target == 0 || placeEffect(cells, PatternBreak, breakOperand)) continue;
            c.effect = PatternBreak;
            c.operand = breakOperand;
        }
        notes.push_back(where + ": a break inside a pattern split for MOD goes on in the same pattern");
    }
}

// MOD songs start at speed 6 and 125 BPM; a song that starts otherwise says so on its first row.
// True when it wrote a speed or tempo.
bool setStartingTempo(const Module& module, std::vector<ModCell>& cells, std::vector<std::string>& notes) {
    constexpr unsigned kModSpeed = 6;
    constexpr unsigned kModBpm = 125;
    constexpr unsigned kFirstBpm = 32;
    bool hasSpeed = false;
    bool hasBpm = false;
    for (const ModCell& c : cells) {
        if (c.effect != SetSpeedOrBpm || c.operand == 0) continue;
        (c.operand < kFirstBpm ? hasSpeed : hasBpm) = true;
    }
    bool placed = false;
    bool lost = false;
    const unsigned speed =
        XmCellConverter::xmSpeedFor(static_cast<std::uint8_t>(std::min<unsigned>(module.defaultSpeed, 255)));
    if (!hasSpeed && module.defaultSpeed != 0 && speed != kModSpeed) {
        const bool ok = placeEffect(cells, SetSpeedOrBpm, speed);
        placed |= ok;
        lost |= !ok;
    }
    if (!hasBpm && module.defaultBpm != 0 && module.defaultBpm != kModBpm) {
        const bool ok = module.defaultBpm >= kFirstBpm && module.defaultBpm <= 255 &&
                        placeEffect(cells, SetSpeedOrBpm, module.defaultBpm);
        placed |= ok;
        lost |= !ok;
    }
    if (lost)
        notes.push_back("the song's starting speed " + std::to_string(module.defaultSpeed) + " and tempo " +
                        std::to_string(module.defaultBpm) + " BPM find no place on its first row");
    return placed;
}

// The pattern data of a MOD of `channels` channels, with what it cannot keep: `misses` are the tempo and
// breaks that found no free effect slot.
struct PatternOutput {
    ByteSink bytes;
    std::vector<std::string> notes;
    std::vector<std::string> misses;
    LostParts lost;
};

PatternOutput writePatterns(const Module& module, const ModLayout& layout, int channels) {
    PatternOutput result;
    ByteSink& out = result.bytes;
    std::vector<std::string>& notes = result.notes;
    LostParts& lost = result.lost;
    XmCellConverter converter(module);
    PatternRecord none;
    std::vector<XmCell> row(static_cast<std::size_t>(channels));
    std::vector<ModCell> cells(row.size());
    bool tempoChanges = false;
    int tempoSet = -1;      // the pattern that sets the starting tempo, when one had to
    bool breakLate = false; // the pattern's last row loops back: the row after it ends the pattern
    for (int p = 0; p < static_cast<int>(layout.chunks.size()); ++p) {
        const PatternRecord& pattern = p < module.safePatternCount() ? module.patterns[p] : none;
        const int rows = sourceRows(pattern);
        for (int chunk = 0; chunk < layout.chunks[p]; ++chunk) {
            const bool lastChunk = chunk + 1 == layout.chunks[p];
            for (int r = 0; r < kModRows; ++r) {
                const int sourceRow = chunk * kModRows + r;
                if (sourceRow < rows)
                    converter.convertRow(pattern, sourceRow, row.data(), channels, p);
                else
                    std::fill(row.begin(), row.end(), XmCell{});
                for (std::size_t c = 0; c < row.size(); ++c) cells[c] = modCell(row[c], lost);
                fixFlow(layout, p, sourceRow, lastChunk, cells, notes);
                tempoChanges |= std::any_of(cells.begin(), cells.end(),
                                            [](const ModCell& c) { return c.effect == SetSpeedOrBpm; });
                if (chunk == 0 && r == 0 && !layout.orders.empty() && layout.orders[0] == layout.firstOf(p))
                    tempoSet = setStartingTempo(module, cells, result.misses) ? p : -1;
                // A pattern shorter than 64 rows ends on its own last row, as it did in the song. A break
                // beside a loop back would leave the pattern instead of looping: then the row after it ends
                // the pattern, one row late.
                const bool endRow =
                    lastChunk && rows % kModRows != 0 &&
                    (sourceRow + 1 == rows ? !loopsBack(cells) : sourceRow == rows && breakLate);
                if (sourceRow + 1 == rows) breakLate = lastChunk && loopsBack(cells);
                if (endRow && !endsPattern(cells) && !placeEffect(cells, PatternBreak, 0))
                    result.misses.push_back("pattern " + std::to_string(p) + " has " + std::to_string(rows) +
                                            " rows and no free effect slot on its last row: it plays " +
                                            std::to_string(kModRows - rows % kModRows) + " empty rows more");
                for (const ModCell& cell : cells) {
                    out.u8((cell.instrument & 0xF0) + ((cell.period >> 8) & 0x0F));
                    out.u8(cell.period & 0xFF);
                    out.u8((cell.instrument & 0x0F) * 16 + cell.effect);
                    out.u8(cell.operand);
                }
            }
        }
    }
    for (const std::string& line : converter.inexactSpeeds()) notes.push_back(line);
    if (tempoSet >= 0 && tempoChanges && layout.plays[static_cast<std::size_t>(tempoSet)] > 1)
        notes.push_back("pattern " + std::to_string(tempoSet) +
                        " starts the song and plays again later: each time it sets the starting tempo again");
    return result;
}

} // namespace

std::uint16_t modWordLength(std::uint32_t frames) {
    std::uint64_t even = (static_cast<std::uint64_t>(frames) + 1) & ~std::uint64_t{1};
    return even >= 0x20000 ? 0xFFFF : static_cast<std::uint16_t>(even / 2);
}

std::uint16_t modPeriodForNote(std::uint8_t note) {
    if (note == 0 || note > 96) return 0;
    int k = note - 1;
    if (k >= 36 && k < 72) return kThreeOctavePeriods[k - 36];
    return static_cast<std::uint16_t>(((kModOctavePeriods[k % 12] * 16) >> (k / 12)) >> 2);
}

int writeMod(const Module& module, std::vector<std::uint8_t>& result, std::string* error,
             std::vector<std::string>* changes) {
    result.clear();
    if (changes) changes->clear();
    int channels = (module.channelCount + 1) & ~1;
    if (channels < 2 || channels > 32) {
        if (error)
            *error = "MOD files hold 2 to 32 channels; this song has " + std::to_string(module.channelCount);
        return kErrNotFormat;
    }

    ByteSink out;
    out.text(module.songTitle, 20, sizeof module.songTitle);
    for (int i = 0; i < kModInstruments; ++i) writeSampleHeader(module, i, out);

    const ModLayout layout = planLayout(module, changes);
    // A MOD of song length 0 is not a MOD: no reader would load it.
    if (layout.songLength == 0) {
        if (error) *error = "the song has no orders to play";
        return kErrNotFormat;
    }
    std::uint8_t orders[kModOrderBytes] = {};
    std::copy(layout.orders.begin(), layout.orders.end(), orders);
    out.u8(static_cast<unsigned>(layout.songLength));
    out.u8(127);
    for (std::uint8_t entry : orders) out.u8(entry);

    // Tempo and breaks the song's own channels have no free effect slot for go into two more channels.
    PatternOutput patterns = writePatterns(module, layout, channels);
    if (!patterns.misses.empty() && channels + 2 <= 32) {
        channels += 2;
        patterns = writePatterns(module, layout, channels);
        patterns.notes.insert(patterns.notes.begin(),
                              "two channels are added for the tempo and pattern breaks that the song's own "
                              "channels have no free effect slot for");
    }
    out.text(formatTag(channels), 4, 4);
    out.raw(patterns.bytes.bytes());
    if (changes) {
        for (auto* list : {&patterns.notes, &patterns.misses})
            changes->insert(changes->end(), list->begin(), list->end());
        if (playsAsComposerSong(module)) changes->push_back(kOwnTempoRulesChange);
        const LostParts& lost = patterns.lost;
        auto count = [](int n, const char* what) { return std::to_string(n) + " " + what; };
        if (lost.effects > 0)
            changes->push_back(count(lost.effects, "effects MOD does not have are left out (") +
                               lost.letters + ")");
        if (lost.volumes > 0)
            changes->push_back(
                count(lost.volumes, "volume column entries find no free effect slot and are left out"));
        if (lost.keyOffs > 0) changes->push_back(count(lost.keyOffs, "key-offs are left out (MOD has none)"));
        if (lost.instruments > 0)
            changes->push_back(
                count(lost.instruments, "notes of instruments past 31 play without an instrument"));
    }

    // Every header is followed by its data, the one-word empty headers included, so readers stay aligned.
    for (int i = 0; i < kModInstruments; ++i) {
        int s = describedSample(module, i);
        if (s >= 0) {
            writeSampleData(module.samples[s], out);
        } else {
            out.u8(0);
            out.u8(0);
        }
    }

    auto& bytes = out.bytes();
    // The title and the sample names are free text that may spell another format's signature.
    std::array<TextField, 1 + kModInstruments> freeText{};
    freeText[0] = {0, 20};
    for (int i = 0; i < kModInstruments; ++i) freeText[1 + i] = {20 + 30 * static_cast<std::size_t>(i), 22};
    if (!keepFormatIdentity(bytes, TypeMOD, freeText)) {
        if (error) *error = "the MOD file would read as another format";
        return kErrNotFormat;
    }
    result.swap(bytes);
    return kOk;
}

int exportMod(const Module& module, const std::string& path, std::string* error,
              std::vector<std::string>* changes) {
    std::vector<std::uint8_t> bytes;
    const int result = writeMod(module, bytes, error, changes);
    if (result != kOk) return result;
    return writeFileAtomically(path, bytes, error) ? kOk : kErrMemory;
}

} // namespace tarnwick

// XM cell conversion: effect table, volume column, instrument rules, note range transposition and the
// pattern delays that keep rows above XM's top speed at their length.
#include "export/XmCellConverter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/Module.h"
#include "core/PatternCell.h"
#include "core/SongRules.h"

namespace tarnwick {

namespace {

constexpr int kXmMaxNote = 96;
constexpr int kXmMaxSpeed = 31;     // higher speed commands set the BPM
constexpr int kXmMaxDelayRows = 16; // a pattern delay plays a row up to 16 times

// Rows of `speed` ticks that a row of `ticks` ticks comes closest to, 1 to 16.
int delayRowsFor(int ticks, int speed) {
    // Rounds ticks/speed to the nearest whole row count, so speed must be at least 1. For example,
    // 48 ticks at speed 31 give (48+15)/31 = 2 rows, and 40 ticks give 55/31 = 1 row. The result
    // is clamped to the 1 to 16 plays a pattern delay can give.
    return std::clamp((ticks + speed / 2) / speed, 1, kXmMaxDelayRows);
}

// Whether a sampleMap entry names a sample the song has.
bool isValidSample(const Module& module, int entry) {
    // A negative entry means the note map names no sample.
    return entry >= 0 && entry < module.safeSampleCount();
}

// Channels of `pattern` whose cells are converted: none for a pattern without cells.
int cellsConverted(const PatternRecord& pattern, int channels) {
    // Channels past both the pattern's width and the requested width are left as empty cells.
    return pattern.hasCells() ? std::min<int>(pattern.channels, channels) : 0;
}

} // namespace

// Only a reference to the module is kept, so the module must outlive the converter.
XmCellConverter::XmCellConverter(const Module& module) : module_(module) {}

// Speeds 0 to 31 pass unchanged; only higher ones are searched.
std::uint8_t XmCellConverter::xmSpeedFor(std::uint8_t speed) {
    if (speed <= kXmMaxSpeed) return speed;
    int best = kXmMaxSpeed;
    // Starts above any reachable error: rows times s is at most 16*31 = 496, and speed is at most
    // 255.
    int bestError = 256 * kXmMaxDelayRows;
    // Ties keep the higher speed: finer ticks for the slides.
    for (int s = kXmMaxSpeed; s >= 1; --s) {
        // For example, speed 48: s = 31 gives 2 rows = 62 ticks (error 14), and s = 24 gives 2
        // rows = 48 (error 0). No higher s is exact, so 24 is returned.
        int error = std::abs(delayRowsFor(speed, s) * s - speed);
        if (error < bestError) {
            bestError = error;
            best = s;
        }
    }
    return static_cast<std::uint8_t>(best);
}

// Walks one pass of the song in play order (breaks and jumps taken, each order once) and notes, for every
// row reached while the song's speed is above what XM writes, both speeds; a row reached several times
// keeps what it had the first time. Songs that never set a speed above 31 need nothing.
void XmCellConverter::planSlowRows() {
    const Module& m = module_;
    const int patternCount = m.safePatternCount();
    // A pattern may claim more effect slots than a cell holds; reads stop at kMaxEffectSlots.
    auto slots = [](const PatternRecord& pattern) {
        return std::min<int>(pattern.effectSlots, kMaxEffectSlots);
    };
    bool slow = false;
    for (int p = 0; p < patternCount && !slow; ++p) {
        const PatternRecord& pattern = m.patterns[p];
        const std::size_t size = pattern.cellSize();
        // Steps a whole cell at a time; trailing bytes shorter than a cell are not read.
        for (std::size_t at = 0; at + size <= pattern.cells.size() && !slow; at += size) {
            const std::uint8_t* cell = pattern.cells.data() + at;
            for (int k = 0; k < slots(pattern); ++k)
                if (cell[kCellEffects + 2 * k] == SetSpeed && cell[kCellEffects + 2 * k + 1] > kXmMaxSpeed)
                    slow = true;
        }
    }
    if (!slow) return;

    // One entry per pattern and row, indexed pattern*256 + row. Rows past 256 are never noted.
    rowSpeeds_.assign(static_cast<std::size_t>(kTableSize) * kXmMaxRows, RowSpeed{});
    // The exported file plays the first song of the order list.
    const int orderCount = m.sectionEndOrder(0);
    // Each order is entered at most once, so a jump back to an earlier order ends the walk instead
    // of looping.
    std::vector<bool> visited(static_cast<std::size_t>(orderCount), false);
    // songSpeed is the tick count the original plays, and writtenSpeed is what the XM file will
    // say. They differ only after a speed above 31.
    int songSpeed = m.defaultSpeed;
    int writtenSpeed = m.defaultSpeed; // the header keeps the default as it is
    int order = 0;
    int startRow = 0;
    // The walk also ends when a jump or the last order leads outside the first song's orders.
    while (order >= 0 && order < orderCount && !visited[order]) {
        visited[order] = true;
        const int p = m.orders[order];
        int nextOrder = order + 1;
        int nextRow = 0;
        // Order entries that name no pattern are passed over and lead to the next order.
        if (p < patternCount) {
            const PatternRecord& pattern = m.patterns[p];
            // A pattern break into this order starts at its target row instead of row 0.
            for (int r = startRow; r < pattern.rows && r < kXmMaxRows; ++r) {
                bool leave = false;
                for (int c = 0; c < pattern.channels; ++c) {
                    const std::uint8_t* cell = pattern.cellAt(r, c);
                    for (int k = 0; cell && k < slots(pattern); ++k) {
                        const std::uint8_t code = cell[kCellEffects + 2 * k];
                        const std::uint8_t v = cell[kCellEffects + 2 * k + 1];
                        // SetSpeed 0 changes nothing. SetSpeedOrBpm counts as a speed only for 1
                        // to 31.
                        if ((code == SetSpeed && v != 0) ||
                            (code == SetSpeedOrBpm && v >= 1 && v <= kXmMaxSpeed)) {
                            songSpeed = v;
                            writtenSpeed = xmSpeedFor(v);
                        } else if (code == PositionJump || code == PositionJumpRow) {
                            nextOrder = v;
                            leave = true;
                        } else if (code == PatternBreak) {
                            // The break operand is decimal in its two nibbles: 0x12 gives row 1*10
                            // + 2 = 12. A jump and a break in the same row combine into the target
                            // order and row.
                            nextRow = (v >> 4) * 10 + (v & 15);
                            leave = true;
                        }
                    }
                }
                RowSpeed& noted = rowSpeeds_[static_cast<std::size_t>(p) * kXmMaxRows + r];
                // The first visit decides. Later visits under another speed keep the first speeds,
                // which is all one converted row can carry.
                if (!noted.reached) {
                    noted.reached = true;
                    // Rows at matching speeds keep written = 0, which keepRowLength reads as no
                    // delay needed.
                    if (songSpeed != writtenSpeed) {
                        noted.song = static_cast<std::uint8_t>(songSpeed);
                        noted.written = static_cast<std::uint8_t>(writtenSpeed);
                        // For example, speed 37 is written as 19, and 2 rows of 19 give 38 ticks,
                        // so 37 is marked inexact.
                        if (delayRowsFor(songSpeed, writtenSpeed) * writtenSpeed != songSpeed)
                            inexact_[static_cast<std::size_t>(songSpeed)] = true;
                    }
                }
                // The row holding the break or jump is noted before leaving, so its own speed
                // change is kept.
                if (leave) break;
            }
        }
        order = nextOrder;
        startRow = nextRow;
    }
}

std::vector<std::string> XmCellConverter::inexactSpeeds() const {
    std::vector<std::string> lines;
    // Only speeds 32 to 255 can be inexact, since lower speeds are written as they are.
    for (int speed = kXmMaxSpeed + 1; speed < 256; ++speed) {
        if (!inexact_[static_cast<std::size_t>(speed)]) continue;
        // Recomputes the written speed and rows the same way planSlowRows did, so the line reports
        // the actual length, for example 38 ticks for speed 37.
        const int written = xmSpeedFor(static_cast<std::uint8_t>(speed));
        lines.push_back("rows at speed " + std::to_string(speed) + " last " +
                        std::to_string(delayRowsFor(speed, written) * written) +
                        " ticks (speeds stop at 31, and a pattern delay repeats a row whole)");
    }
    return lines;
}

// Gives a row that plays slower than its written speed the pattern delay that brings it closest to its
// length, multiplying a delay the row already has; the delay takes the first free effect column.
void XmCellConverter::keepRowLength(int patternIndex, int row, XmCell* out, int channels) const {
    // Nothing is done without a plan (no speed above 31), or for a pattern or row outside the
    // table.
    if (rowSpeeds_.empty() || patternIndex < 0 || patternIndex >= kTableSize || row < 0 || row >= kXmMaxRows)
        return;
    const RowSpeed speeds = rowSpeeds_[static_cast<std::size_t>(patternIndex) * kXmMaxRows + row];
    // Rows never reached, and rows whose speeds match, carry written = 0.
    if (speeds.written == 0) return;
    // XM effect E with subcommand E is a pattern delay; its low nibble is the number of extra
    // plays.
    auto isDelay = [](const XmCell& cell) { return cell.effect == 0x0E && (cell.operand >> 4) == 0xE; };
    int repeats = 1;
    for (int c = 0; c < channels; ++c)
        if (isDelay(out[c])) repeats = (out[c].operand & 0x0F) + 1;
    const auto operand =
        static_cast<std::uint8_t>(0xE0 + delayRowsFor(speeds.song * repeats, speeds.written) - 1);
    bool placed = false;
    // Every existing delay receives the same operand, so no channel's smaller delay is left to
    // disagree.
    for (int c = 0; c < channels; ++c) {
        if (!isDelay(out[c])) continue;
        out[c].operand = operand;
        placed = true;
    }
    // 0xE0 means a single play, so a row that needs no extra play gets no new effect.
    if (placed || operand == 0xE0) return;
    // The delay goes into the first channel with no effect and no operand. When every channel is
    // occupied, the row gets no delay.
    for (int c = 0; c < channels; ++c) {
        if (out[c].effect != 0 || out[c].operand != 0) continue;
        out[c].effect = 0x0E;
        out[c].operand = operand;
        return;
    }
}

// Shifts instruments played above the XM note range down, when their lowest note allows it.
void XmCellConverter::fitNotesToXmRange(int patternCount, int instrumentCount, int channels) {
    const Module& module = module_;
    std::array<int, kTableSize> highest{};
    std::array<int, kTableSize> lowest;
    // Lowest starts at NoteMax so that any real note lowers it.
    lowest.fill(NoteMax);
    // A note without an instrument belongs to the channel's last instrument, as it will be played.
    std::array<std::uint8_t, kChannels> lastInstrument{};
    for (int p = 0; p < std::min(patternCount, kTableSize); ++p) {
        const PatternRecord& pattern = module.patterns[p];
        int width = cellsConverted(pattern, channels);
        for (int r = 0; r < pattern.rows && r < kXmMaxRows; ++r) {
            for (int c = 0; c < width; ++c) {
                const std::uint8_t* cell = pattern.cellAt(r, c);
                if (!cell) continue;
                if (cell[kCellInstrument] != 0) lastInstrument[c] = cell[kCellInstrument];
                int note = cell[kCellNote];
                int i = lastInstrument[c];
                // Key offs, cuts and empty notes say nothing about an instrument's range.
                if (i == 0 || note < NoteMin || note > NoteMax) continue;
                highest[i - 1] = std::max(highest[i - 1], note);
                lowest[i - 1] = std::min(lowest[i - 1], note);
            }
        }
    }
    for (int i = 0; i < std::min(instrumentCount, kTableSize); ++i) {
        // The shift is how far the highest note lies above 96. An instrument never played has
        // highest 0 and gets shift 0.
        int shift = highest[i] > kXmMaxNote ? highest[i] - kXmMaxNote : 0;
        // A shift is applied only if it keeps the lowest note at 1 or more. For example, notes 10
        // to 100 give shift 4 and become 6 to 96. Notes 3 to 100 are left as they are, and their
        // notes above 96 are dropped later. Earlier transpositions of these instruments are
        // overwritten, including with 0.
        setTransposition(i + 1, static_cast<std::int8_t>(shift < lowest[i] ? -shift : 0));
    }
}

void XmCellConverter::setTransposition(int instrument, std::int8_t semitones) {
    // Instrument numbers outside 1 to 256 are ignored.
    if (instrument >= 1 && instrument <= kTableSize) transposition_[instrument - 1] = semitones;
}

std::int8_t XmCellConverter::transposition(int instrument) const {
    return (instrument >= 1 && instrument <= kTableSize) ? transposition_[instrument - 1] : 0;
}

std::uint8_t XmCellConverter::xmNote(int channel, std::uint8_t note) const {
    // The channel's last instrument is used, so convertRow must update it before calling this.
    int instrument = memory_[channel].lastInstrument;
    if (instrument != 0 && note <= NoteMax)
        note = static_cast<std::uint8_t>(note + transposition_[instrument - 1]);
    if (note == NoteKeyOff || note == NoteCutValue) return kXmKeyOff;
    // Notes still above 96 after transposition become 0, which convertRow counts as dropped.
    return note > kXmMaxNote ? 0 : note;
}

// Sample named by entry `noteIndex` of instrument number `instrument`; -1 for none, an empty
// instrument or an instrument the song does not have.
int XmCellConverter::firstSampleOf(int instrument, int noteIndex) const {
    if (instrument < 1 || instrument > module_.safeInstrumentCount()) return -1;
    const InstrumentRecord& record = module_.instruments[instrument - 1];
    // The note map has 120 entries, so indices outside 0 to 119 give no sample.
    if (record.sampleCount == 0 || noteIndex < 0 || noteIndex >= 120) return -1;
    int entry = record.sampleMap[noteIndex];
    return isValidSample(module_, entry) ? entry : -1;
}

CellEffect XmCellConverter::convertEffect(int channel, std::uint8_t code, std::uint8_t operand) {
    ChannelMemory& m = memory_[channel];
    // An operand of 0 reuses the channel's last nonzero one, and that value is written out
    // explicitly.
    auto remember = [operand](std::uint8_t& memory) {
        if (operand != 0) memory = operand;
        return memory;
    };
    auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
    switch (code) {
    case SetVolume:
    // The 0 to 255 scale becomes 0 to 64: 255 gives 64, and 128 gives 32.
    case SetGlobalVolume: return {code, xmVolume(operand)};
    case SetBpm:
        if (operand == 0) return {};
        // XM reads F values below 32 as a speed, so smaller BPMs are raised to 32.
        return {SetSpeedOrBpm, std::max<std::uint8_t>(operand, 32)};
    case PanningSlide:
    case MultiRetrig:
    case KeyOff:
    case SetEnvelopePosition:
    case Tremor: return {code, operand};
    case SetSpeed:
        if (operand == 0) return {};
        // Speeds above 31 are reduced here, and keepRowLength adds the pattern delay that restores
        // their length.
        return {SetSpeedOrBpm, xmSpeedFor(operand)};
    case SampleOffsetHigh: return {SampleOffset, operand};
    case Arpeggio: return {0, remember(m.arpeggio)};
    case PositionJumpRow: return {PositionJump, operand};
    // XM's X1y and X2y take only a 4-bit amount, so the operand is capped at 15.
    case ExtraFinePortaUp: return {0x21, byte(0x10 + std::min(operand, std::uint8_t{15}))};
    case ExtraFinePortaDown: return {0x21, byte(0x20 + std::min(operand, std::uint8_t{15}))};
    case PortaUpComboHalf:
    case PortaDownComboHalf:
    case PortaUpCombo:
    case PortaDownCombo: {
        std::uint8_t v = remember(m.pitchSlide);
        if (v == 0) return {};
        bool up = code == PortaUpComboHalf || code == PortaUpCombo;
        bool half = code == PortaUpComboHalf || code == PortaDownComboHalf;
        int base = up ? 0x10 : 0x20;
        int y = v & 0x0F;
        // An E-prefixed operand becomes an extra fine slide (X1y/X2y); the half variants halve y,
        // so 0xE6 gives X13.
        if ((v & 0xF0) == 0xE0) return {0x21, byte(base + (half ? y / 2 : y))};
        // An F-prefixed operand becomes a fine slide, E1y or E2y.
        if ((v & 0xF0) == 0xF0) return {0x0E, byte(base + y)};
        return {up ? PortaUp : PortaDown, v};
    }
    case VolSlideUpCombo:
    case VolSlideDownCombo: {
        std::uint8_t v = remember(m.volumeSlide);
        if (v == 0) return {};
        bool up = code == VolSlideUpCombo;
        int y = v & 0x0F;
        // An E-prefixed operand becomes a fine slide EAy/EBy at a quarter of y; F-prefixed keeps
        // y.
        if ((v & 0xF0) == 0xE0) return {0x0E, byte((up ? 0xA0 : 0xB0) + y / 4)};
        if ((v & 0xF0) == 0xF0) return {0x0E, byte((up ? 0xA0 : 0xB0) + y)};
        // Other operands are quartered into one nibble: 0x20 gives 8, written as 0x80 for up and
        // 0x08 for down.
        int amount = (v / 4) % 16;
        return {VolSlide, byte(up ? amount * 16 : amount)};
    }
    case VolSlideCombo: {
        std::uint8_t v = remember(m.volumeSlide);
        if (v == 0) return {};
        int x = v >> 4;
        int y = v & 0x0F;
        // x is the up amount and y the down amount, with 15 marking a fine slide. xF becomes EAx.
        // F0 becomes a normal slide up of 15. Fy becomes EBy.
        if (x > 0 && y == 15) return {0x0E, byte(0xA0 + x)};
        if (x == 15 && y == 0) return {VolSlide, 0xF0};
        if (x == 15) return {0x0E, byte(0xB0 + y)};
        if (x == 0) return {VolSlide, byte(y)};
        // When both nibbles are set and neither is 15, only the up amount x is kept.
        return {VolSlide, byte(x * 16)};
    }
    // Unscaled amounts are quartered and capped at 15 to fit XM's nibble.
    case FineVolSlideUpUnscaled: return {0x0E, byte(0xA0 + std::min(operand / 4, 15))};
    case FineVolSlideDownUnscaled: return {0x0E, byte(0xB0 + std::min(operand / 4, 15))};
    case PortaUpUnscaled: return {PortaUp, byte(operand / 4)};
    case PortaDownUnscaled: return {PortaDown, byte(operand / 4)};
    case ComposerCommand:
        // Only a high nibble of F carries meaning here, as a speed of the low nibble.
        if ((operand & 0xF0) == 0xF0) return {SetSpeedOrBpm, byte(operand & 0x0F)};
        return {};
    default: break;
    }
    // Codes 0x01 to 0x11 already match XM's numbering.
    if (code >= 0x01 && code <= 0x11) return {code, operand};
    // Codes 0x30 to 0x3F become Exy: 0x3A with operand 5 gives E, 0xA5.
    if (code >= 0x30 && code <= 0x3F) return {0x0E, byte((code - 0x30) * 16 + (operand & 0x0F))};
    // Anything else returns empty, which convertSlots counts as a dropped effect.
    return {};
}

std::uint8_t XmCellConverter::volumeColumnFor(CellEffect e) {
    int x = e.operand >> 4;
    int y = e.operand & 0x0F;
    auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
    switch (e.code) {
    // Set volume becomes 0x10 plus the volume; values above 64 cannot go in the column.
    case 0x0C: return e.operand <= 64 ? byte(0x10 + e.operand) : 0;
    case 0x0A:
        // In a volume slide a nonzero low nibble (down) takes precedence: A05 gives 0x65, A30
        // gives 0x73.
        if (e.operand == 0) return 0x60;
        if (y > 0) return byte(0x60 + y);
        return byte(0x70 + x);
    case 0x0E:
        if (x == 0xA) return byte(0x90 + y);
        if (x == 0xB) return byte(0x80 + y);
        return 0;
    case 0x04:
        // Vibrato fits only when one of speed or depth is set: 430 gives 0xA3, 405 gives 0xB5.
        if (x > 0 && y == 0) return byte(0xA0 + x);
        if (x == 0 && y > 0) return byte(0xB0 + y);
        return 0;
    // Only the high nibble of the panning survives.
    case 0x08: return byte(0xC0 + x);
    case 0x19:
        if (e.operand == 0) return 0xD0;
        if (y > 0) return byte(0xD0 + y);
        return byte(0xE0 + x);
    // Tone portamento keeps only the high nibble of its speed.
    case 0x03: return byte(0xF0 + x);
    default: return 0;
    }
}

void XmCellConverter::convertSlots(int channel, const std::uint8_t* slots, int slotCount, XmCell& cell) {
    if (slotCount <= 0) return;
    // A single slot goes straight to the effect column, without trying the volume column.
    if (slotCount == 1) {
        CellEffect e = convertEffect(channel, slots[0], slots[1]);
        cell.effect = e.code;
        cell.operand = e.operand;
        if ((slots[0] != 0 || slots[1] != 0) && e.code == 0 && e.operand == 0) ++droppedEffects_;
        return;
    }
    // A cell holds at most 255 slots (its count is a byte); a fixed table keeps the conversion free of
    // allocations.
    std::array<CellEffect, 256> table;
    // At most 256 slots are converted; a byte count never exceeds that.
    const std::span<CellEffect> converted(table.data(), static_cast<std::size_t>(std::min(slotCount, 256)));
    int wanted = 0;
    for (int k = 0; k < static_cast<int>(converted.size()); ++k) {
        converted[k] = convertEffect(channel, slots[2 * k], slots[2 * k + 1]);
        // wanted counts the source slots that held something; it is compared with kept to count
        // drops.
        if (slots[2 * k] != 0 || slots[2 * k + 1] != 0) ++wanted;
    }
    // A portamento or vibrato that continues beside a volume slide is one XM effect.
    for (CellEffect& slot : converted) {
        // Only a continuing tone portamento or vibrato (operand 0) merges, taking the first
        // nonzero volume slide as its operand.
        if (slot.operand != 0 || (slot.code != TonePorta && slot.code != Vibrato)) continue;
        for (CellEffect& other : converted) {
            if (other.code != VolSlide || other.operand == 0) continue;
            slot = {static_cast<std::uint8_t>(slot.code == TonePorta ? TonePortaVolSlide : VibratoVolSlide),
                    other.operand};
            other = {};
            // Two source slots became one effect, so one fewer needs a place.
            --wanted;
            break;
        }
    }
    auto effectFree = [&cell] { return cell.effect == 0 && cell.operand == 0; };
    int kept = 0;
    for (int k = 0; k < static_cast<int>(converted.size()); ++k) {
        CellEffect e = converted[k];
        std::uint8_t volume = volumeColumnFor(e);
        const bool something = e.code != 0 || e.operand != 0;
        // The first slot prefers the volume column, leaving the effect column to the next slot.
        // For example, volume 255 then PortaUp 3 give volume 0x50 and effect PortaUp.
        if (k == 0) {
            if (volume != 0 && cell.volume == 0) {
                cell.volume = volume;
                ++kept;
            } else if (effectFree()) {
                cell.effect = e.code;
                cell.operand = e.operand;
                // An empty first slot is placed, but counts as nothing kept.
                kept += something ? 1 : 0;
            }
        } else if (something && effectFree()) {
            cell.effect = e.code;
            cell.operand = e.operand;
            ++kept;
        } else if (volume != 0 && cell.volume == 0) {
            cell.volume = volume;
            ++kept;
        }
    }
    if (wanted > kept) droppedEffects_ += wanted - kept;
}

void XmCellConverter::convertRow(const PatternRecord& pattern, int row, XmCell* out, int channels,
                                 int patternIndex) {
    // All requested channels are cleared first, so skipped channels and rows come out empty.
    std::fill(out, out + channels, XmCell{});
    if (row < 0 || row >= pattern.rows) return;
    int width = cellsConverted(pattern, channels);
    int breakRow = -1;
    for (int c = 0; c < width; ++c) {
        const std::uint8_t* bytes = pattern.cellAt(row, c);
        // An empty cell gives an empty XM cell and changes no memory.
        if (!bytes || std::all_of(bytes, bytes + pattern.cellSize(), [](std::uint8_t b) { return b == 0; }))
            continue;
        ChannelMemory& m = memory_[c];
        std::uint8_t note = bytes[kCellNote];
        std::uint8_t instrument = bytes[kCellInstrument];
        int slots = pattern.effectSlots;
        // The memories are updated before xmNote, so a note uses the transposition of this cell's
        // instrument.
        if (note != 0) m.lastNote = note;
        if (instrument != 0) m.lastInstrument = instrument;

        XmCell& cell = out[c];
        // The transposed note before the XM range is applied, for the note map lookups below.
        std::uint8_t transposed = note;
        if (m.lastInstrument != 0 && note <= NoteMax)
            transposed = static_cast<std::uint8_t>(note + transposition_[m.lastInstrument - 1]);
        cell.note = xmNote(c, note);
        // Only real notes that become 0 count as dropped; empty cells and key offs do not.
        if (note >= NoteMin && note <= NoteMax && cell.note == 0) ++droppedNotes_;
        cell.instrument = instrument;
        convertSlots(c, bytes + kCellEffects, slots, cell);

        // When the song's jumps carry a row, the row sits in the slot after PositionJumpRow
        // (wrapping to slot 0). It is written as a pattern break after all channels are converted.
        if (jumpsCarryRows(module_) && cell.effect == PositionJump) {
            for (int k = 0; k < slots; ++k) {
                if (bytes[kCellEffects + 2 * k] != PositionJumpRow) continue;
                int next = (k + 1) % slots;
                breakRow = bytes[kCellEffects + 2 * next + 1];
                break;
            }
        }

        if (instrument != 0) {
            // The volume of the sample that note map entry 0 names is written when an instrument
            // arrives without a note.
            int firstSample = firstSampleOf(instrument, 0);
            std::uint8_t sampleVolume =
                firstSample >= 0
                    ? static_cast<std::uint8_t>(0x10 + xmVolume(module_.samples[firstSample].volume))
                    : 0;
            // Under MOD rules, an instrument without a note resets the volume, or keys off when
            // the instrument has no sample. With a note, an empty instrument or an unmapped
            // transposed note keys off.
            if (module_.songFlags & ModInstrumentRules) {
                if (note == 0) {
                    if (firstSample < 0)
                        cell.note = kXmKeyOff;
                    else if (cell.volume == 0)
                        cell.volume = sampleVolume;
                } else {
                    bool empty = instrument > module_.safeInstrumentCount() ||
                                 module_.instruments[instrument - 1].sampleCount == 0;
                    bool unmapped = transposed >= NoteMin && transposed <= NoteMax &&
                                    firstSampleOf(instrument, transposed - 1) < 0;
                    if (empty || unmapped) cell.note = kXmKeyOff;
                }
            } else if (note == 0 && (module_.songFlags & S3mInstrumentRules)) {
                if (firstSample >= 0 && cell.volume == 0) cell.volume = sampleVolume;
            }
        }

        // An offset without a note gets the channel's last note, so XM starts the sample again at
        // the offset.
        if (offsetRestartsSample(module_) && note == 0 && cell.effect == SampleOffset)
            cell.note = xmNote(c, m.lastNote);
    }
    if (breakRow >= 0) {
        for (int c = 0; c < channels; ++c) {
            if (out[c].effect != 0 || out[c].operand != 0) continue;
            out[c].effect = PatternBreak;
            // Written as decimal nibbles, so row 12 becomes 0x12. It goes into the first free
            // channel; without one, no break is written.
            out[c].operand = static_cast<std::uint8_t>((breakRow / 10) * 16 + breakRow % 10);
            break;
        }
    }
    // The walk through the song is made once, by the first row converted for a file: a converter that only
    // shows cells (a pattern display, redrawn many times a second) never needs it.
    if (patternIndex >= 0 && !slowRowsPlanned_) {
        planSlowRows();
        slowRowsPlanned_ = true;
    }
    // This runs after the break is placed, so the delay takes a free column that is still left.
    keepRowLength(patternIndex, row, out, channels);
}

} // namespace tarnwick

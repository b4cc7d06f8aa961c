// Pattern cells as text: notes by name, effects through the XM conversion, so every format reads alike.
#include "app/PatternText.h"

#include "core/Module.h"
#include "core/PatternCell.h"
#include "export/XmCellConverter.h"

#include <algorithm>
#include <array>

namespace tarnwick {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Two upper-case hex digits of the low 8 bits: 0x1F gives "1F".
std::string hexByte(unsigned value) {
    return {kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
}

// XM's effect letters: 0-9, then A-Z from 10.
char effectLetter(unsigned code) {
    if (code < 10) return static_cast<char>('0' + code);
    // Codes of 36 and above have no letter and show as '?'.
    if (code < 36) return static_cast<char>('A' + (code - 10));
    return '?';
}

std::string volumeText(std::uint8_t volume) {
    // Set-volume bytes 0x10..0x50 read as v00..v64: 0x50 gives v = 64, which shows as "v64".
    if (volume >= 0x10 && volume <= 0x50) {
        const int v = volume - 0x10;
        return {'v', static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    }
    // The table is indexed by the high nibble. Nibbles 0 to 5 have no letter, so those bytes,
    // 0x51..0x5F included, show as dots.
    static constexpr std::array<char, 16> kind = {0,   0,   0,   0,   0,   0,   'd', 'c',
                                                  'b', 'a', 'u', 'h', 'p', 'l', 'r', 'g'};
    const char letter = kind[volume >> 4];
    if (letter == 0) return "...";
    const int v = volume & 0x0F;
    // The low nibble is written in decimal with two digits: 0xDF gives 'p' and 15, which shows as
    // "p15".
    return {letter, static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

std::string cellText(XmCellConverter& converter, const PatternRecord& pattern, int row, int channel) {
    // Dots for each part, with a blank between parts, kPatternCellWidth characters in all. Each
    // part that is present overwrites its own span.
    std::string text = "... .. ... ...";
    const std::uint8_t* bytes = pattern.cellAt(row, channel);
    if (bytes == nullptr) return text;
    const std::uint8_t note = bytes[kCellNote];
    if (note != NoteNone) text.replace(kCellNoteAt, kCellNoteWidth, noteText(note));
    if (bytes[kCellInstrument] != 0)
        text.replace(kCellInstrumentAt, kCellInstrumentWidth, hexByte(bytes[kCellInstrument]));
    XmCell cell;
    // Channels beyond the converter's range are clamped to its last channel index. The cell's
    // effect slots start at kCellEffects, and there are pattern.effectSlots of them.
    converter.convertSlots(std::min(channel, XmCellConverter::kChannels - 1), bytes + kCellEffects,
                           pattern.effectSlots, cell);
    if (cell.volume != 0) text.replace(kCellVolumeAt, kCellVolumeWidth, volumeText(cell.volume));
    // The effect shows when either the code or the operand is non-zero, so code 0 with operand
    // 0x37 reads "037".
    if (cell.effect != 0 || cell.operand != 0) {
        text[kCellEffectAt] = effectLetter(cell.effect);
        text.replace(kCellEffectAt + 1, 2, hexByte(cell.operand));
    }
    return text;
}

} // namespace

std::string noteText(int note) {
    static constexpr std::array<const char*, 12> names = {"C-", "C#", "D-", "D#", "E-", "F-",
                                                          "F#", "G-", "G#", "A-", "A#", "B-"};
    // Key off and note cut are tested before the range check, so they show even though they lie
    // outside NoteMin..NoteMax.
    if (note == NoteKeyOff) return "===";
    if (note == NoteCutValue) return "^^^";
    if (note < NoteMin || note > NoteMax) return "...";
    const int index = note - NoteMin;
    // The index counts semitones from NoteMin, and the octave is index / 12: index 49 gives
    // names[1], "C#", in octave 4, so the text is "C#4".
    return std::string(names[static_cast<std::size_t>(index % 12)]) + static_cast<char>('0' + index / 12);
}

int patternAtOrder(const Module& module, int order) {
    // safeOrderCount bounds the index into orders, not orderCount.
    if (order < 0 || order >= module.safeOrderCount()) return -1;
    const int pattern = module.orders[order];
    // Entries that name a pattern without cells, or one outside the table, give -1 because
    // patternRows returns 0 for them.
    return patternRows(module, pattern) > 0 ? pattern : -1;
}

int patternRows(const Module& module, int pattern) {
    // A missing table, an index outside safePatternCount or a record without cells all count as 0
    // rows.
    if (pattern < 0 || pattern >= module.safePatternCount() || !module.patterns) return 0;
    const PatternRecord& record = module.patterns[pattern];
    return record.hasCells() ? record.rows : 0;
}

std::vector<std::vector<std::string>> patternText(const Module& module, int pattern, int firstRow,
                                                  int rowCount, int firstChannel, int channelCount) {
    // Negative counts clamp to 0, which gives an empty result or rows with no cells.
    rowCount = std::max(rowCount, 0);
    channelCount = std::max(channelCount, 0);
    std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(rowCount));
    const bool present = patternRows(module, pattern) > 0;
    // A fresh converter per call: a display shows the cells as written, not what earlier rows left in memory.
    XmCellConverter converter(module);
    for (int r = 0; r < rowCount; ++r) {
        auto& cells = rows[static_cast<std::size_t>(r)];
        cells.reserve(static_cast<std::size_t>(channelCount));
        for (int c = 0; c < channelCount; ++c) {
            const int channel = firstChannel + c;
            // Negative channels and absent patterns give the empty text here. Row bounds are left
            // to cellAt, and a null from it also yields the empty text.
            if (!present || channel < 0) {
                cells.emplace_back("... .. ... ...");
                continue;
            }
            // The one converter serves every cell of this call in row order.
            cells.push_back(cellText(converter, module.patterns[pattern], firstRow + r, channel));
        }
    }
    return rows;
}

} // namespace tarnwick

// A song's patterns as a tracker shows them: one fixed-width text per cell, in XM's notation for every
// format.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

class Module;

// A cell reads "C-4 01 v64 A0F": note (C-4, === key off, ^^^ note cut, ... none), instrument in hex,
// volume column (vNN set volume, or a letter and a value: d down, c up, b fine down, a fine up, u vibrato
// speed, h vibrato depth, p panning, l/r panning slide, g portamento), effect letter and operand in hex.
// Empty parts are dots.
constexpr int kPatternCellWidth = 14;
// Where each part starts in the cell text, and its width.
constexpr int kCellNoteAt = 0, kCellNoteWidth = 3;
constexpr int kCellInstrumentAt = 4, kCellInstrumentWidth = 2;
constexpr int kCellVolumeAt = 7, kCellVolumeWidth = 3;
constexpr int kCellEffectAt = 11, kCellEffectWidth = 3;

// The text of a song's note value (1..120 notes from C-0, key off, note cut, 0 none).
[[nodiscard]] std::string noteText(int note);

// The pattern that order `order` plays, or -1 for an order outside the list, a marker or a missing pattern.
[[nodiscard]] int patternAtOrder(const Module& module, int order);
// Rows of pattern `pattern`; 0 when the song has no such pattern.
[[nodiscard]] int patternRows(const Module& module, int pattern);

// Rows firstRow .. firstRow+rowCount-1 of `pattern`, each the texts of channels firstChannel ..
// firstChannel+channelCount-1 (kPatternCellWidth characters each). Rows, channels or a pattern the song does
// not have give empty cells; it never reads outside the song.
[[nodiscard]] std::vector<std::vector<std::string>> patternText(const Module& module, int pattern,
                                                                int firstRow, int rowCount, int firstChannel,
                                                                int channelCount);

} // namespace tarnwick

// A readable text listing of a loaded Module, for tests and the command line.
#include "core/ModuleDump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/PatternCell.h"

namespace tarnwick {

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length the text would need, so the append is capped at 511
    // characters, and a negative or zero result appends nothing.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// A fixed-width text field up to its first zero byte, never past the field.
std::string field(const char* text, std::size_t width) {
    // strnlen stops at the field width, so a field that fills its width without a zero is still
    // read only inside the field.
    return {text, strnlen(text, width)};
}

void dumpHeader(std::string& out, const Module& m) {
    appendf(out, "title: \"%s\"\n", field(m.songTitle, sizeof m.songTitle).c_str());
    appendf(out, "tracker: \"%s\"\n", field(m.trackerName, sizeof m.trackerName).c_str());
    appendf(out, "signature: \"%s\"\n", field(m.signature, sizeof m.signature).c_str());
    appendf(out, "type: %d  loaded: %s  version: 0x%04X  headerSize: %u\n", static_cast<int>(m.type),
            m.loaded ? "yes" : "no", m.formatVersion, m.headerSize);
    appendf(out, "orders: %u  restart: %u  channels: %u  patterns: %u  instruments: %u  samples: %u\n",
            m.orderCount, m.restartPosition, m.channelCount, m.patternCount, m.instrumentCount,
            m.sampleCount);
    appendf(out, "flags: 0x%04X  songFlags: 0x%04X  speed: %u  bpm: %u  mainVolume: %u\n", m.flags,
            m.songFlags, m.defaultSpeed, m.defaultBpm, m.mainVolume);
    out += "orderList:";
    // Orders print as two hex digits, the form pattern numbers take elsewhere in the listing.
    for (int i = 0; i < m.safeOrderCount(); ++i) appendf(out, " %02X", m.orders[i]);
    out += "\nchannelPanning:";
    const int channels = std::min<int>(m.channelCount, kTableSize);
    for (int i = 0; i < channels; ++i) appendf(out, " %u", m.channelPanning[i]);
    out += '\n';
    if (m.subsongCount > 0) {
        appendf(out, "subsongs: %d:", static_cast<int>(m.subsongCount));
        // Each subsong prints as start-end in orders, after the count.
        for (int i = 0; i < std::min<int>(m.subsongCount, kTableSize); ++i)
            appendf(out, " %u-%u", m.subsongs[i].startOrder, m.subsongs[i].endOrder);
        out += '\n';
    }
}

void dumpMessage(std::string& out, const Module& m) {
    const char* text = m.messageText();
    if (!text) return;
    // The scan is bounded by the capacity, so an unterminated block is never read past its end.
    const std::size_t length = strnlen(text, m.messageCapacity());
    if (length == 0) return;
    out += "message:\n";
    std::size_t start = 0;
    // The bound is inclusive, so text after the last CR, even an empty line, still prints. "A\r"
    // gives the line "A" and then an empty one, and "A\rB" gives "A" and "B".
    while (start <= length) {
        std::size_t end = start;
        while (end < length && text[end] != '\r') ++end;
        out += "  ";
        out.append(text + start, end - start);
        out += '\n';
        start = end + 1;
    }
}

void dumpPattern(std::string& out, const Module& m, int index) {
    // An index outside the patterns, such as -1, leaves the pattern out of the listing.
    if (index < 0 || index >= m.safePatternCount()) return;
    const PatternRecord& p = m.patterns[index];
    appendf(out, "pattern %d: rows %u  channels %u  slots %u%s\n", index, p.rows, p.channels, p.effectSlots,
            p.hasCells() ? "" : "  (no cells)");
    if (!p.hasCells()) return;
    for (int row = 0; row < p.rows; ++row) {
        appendf(out, "%02X |", row);
        for (int channel = 0; channel < p.channels; ++channel) {
            const std::uint8_t* cell = p.cellAt(row, channel);
            // Rows past the stored cells print only their row label, because cellAt returns null
            // there.
            if (!cell) break;
            const std::string note = noteName(cell[kCellNote]);
            appendf(out, " %s %02X", note.c_str(), cell[kCellInstrument]);
            for (int slot = 0; slot < p.effectSlots; ++slot)
                appendf(out, " %02X%02X", cell[kCellEffects + 2 * slot], cell[kCellEffects + 2 * slot + 1]);
            out += " |";
        }
        out += '\n';
    }
}

// The note map as runs of equal targets: "1-48:0 49-96:1 97-120:-".
void dumpSampleMap(std::string& out, const InstrumentRecord& instrument) {
    int start = 0;
    // The loop runs to 120, one past the map, so the final run is flushed. Printed ranges are
    // 1-based notes, while the map index starts at 0.
    for (int note = 1; note <= 120; ++note) {
        if (note < 120 && instrument.sampleMap[note] == instrument.sampleMap[start]) continue;
        const int target = instrument.sampleMap[start];
        if (target < 0)
            appendf(out, " %d-%d:-", start + 1, note);
        else
            appendf(out, " %d-%d:%d", start + 1, note, target);
        start = note;
    }
}

void dumpInstruments(std::string& out, const Module& m) {
    if (m.safeInstrumentCount() == 0) return;
    out += "instruments:\n";
    for (int i = 0; i < m.safeInstrumentCount(); ++i) {
        const InstrumentRecord& instrument = m.instruments[i];
        // Instruments are numbered from 1 here, samples below from 0, which follows the 0-based
        // targets the note map holds.
        appendf(out, "  %02X \"%s\" samples %u  map:", i + 1,
                field(instrument.name, sizeof instrument.name).c_str(), instrument.sampleCount);
        dumpSampleMap(out, instrument);
        out += '\n';
    }
}

void dumpSamples(std::string& out, const Module& m) {
    if (m.safeSampleCount() == 0) return;
    out += "samples:\n";
    for (int i = 0; i < m.safeSampleCount(); ++i) {
        const SampleRecord& s = m.samples[i];
        appendf(out,
                "  %02X \"%s\" length %u  loop %u+%u  type 0x%02X  volume %u  finetune %d  relative %d  "
                "panning %u  "
                "flags 0x%02X\n",
                i, field(s.name, sizeof s.name).c_str(), s.length, s.loopStart, s.loopLength, s.type,
                s.volume, s.finetune, s.relativeNote, s.panning, s.flags);
        appendf(
            out,
            "     envelopes %u/%u/%u/%u  vibrato type %u sweep %u depth %u rate %u  fadeout %u  data %s\n",
            s.volumeEnvelope, s.panningEnvelope, s.pitchEnvelope, s.vibratoEnvelope, s.vibratoType,
            s.vibratoSweep, s.vibratoDepth, s.vibratoRate, s.fadeout, s.data ? "yes" : "no");
    }
}

void dumpEnvelopes(std::string& out, const char* kind, const EnvelopeTable& table) {
    // Taking the smaller of count and items.size() keeps a mismatched table from reading past its
    // items; numbers print from 1, the way samples reference them.
    const std::size_t count = std::min<std::size_t>(table.count, table.items.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Envelope& e = table.items[i];
        appendf(out, "%s envelope %zu: flags 0x%02X  sustain %u  loop %u-%u  speed %u  points %u:", kind,
                i + 1, e.flags, e.sustainPoint, e.loopStart, e.loopEnd, e.speed, e.pointCount);
        // The point count is capped to the array, so its value never sends the loop past the
        // points.
        const std::size_t points = std::min<std::size_t>(e.pointCount, e.points.size());
        for (std::size_t p = 0; p < points; ++p)
            appendf(out, " (%u,%u)", e.points[p].position, e.points[p].value);
        out += '\n';
    }
}

} // namespace

std::string noteName(std::uint8_t note) {
    static const char* const kNames[12] = {"C-", "C#", "D-", "D#", "E-", "F-",
                                           "F#", "G-", "G#", "A-", "A#", "B-"};
    // Special values are matched before the range test, so they never reach the name table.
    if (note == NoteNone) return "...";
    if (note == NoteKeyOff) return "===";
    if (note == NoteCutValue) return "^^^";
    if (note > NoteMax) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "?%02X", note);
        return buffer;
    }
    // Names start at note 1 = C-0 and cycle every 12 notes, so note 13 gives "C-1" and note 50
    // gives "C#4".
    return std::string(kNames[(note - 1) % 12]) + static_cast<char>('0' + (note - 1) / 12);
}

// `pattern` picks the one pattern listed in full, and any index outside the patterns lists none.
std::string dumpModule(const Module& module, int pattern) {
    std::string out;
    dumpHeader(out, module);
    dumpMessage(out, module);
    dumpPattern(out, module, pattern);
    dumpInstruments(out, module);
    dumpSamples(out, module);
    dumpEnvelopes(out, "volume", module.volumeEnvelopes);
    dumpEnvelopes(out, "panning", module.panningEnvelopes);
    dumpEnvelopes(out, "pitch", module.pitchEnvelopes);
    dumpEnvelopes(out, "vibrato", module.vibratoEnvelopes);
    return out;
}

} // namespace tarnwick

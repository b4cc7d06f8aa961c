// Invariant check of a loaded song, run by the tests and the fuzzer after every successful load.
#include "core/ModuleCheck.h"

#include <string>

#include "core/PatternCell.h"

namespace tarnwick {

namespace {

std::string checkCounts(const Module& m) {
    if (m.orderCount > kTableSize) return "order count " + std::to_string(m.orderCount) + " above 256";
    if (m.patternCount > kTableSize) return "pattern count " + std::to_string(m.patternCount) + " above 256";
    if (m.instrumentCount > kTableSize)
        return "instrument count " + std::to_string(m.instrumentCount) + " above 256";
    if (m.sampleCount > kTableSize) return "sample count " + std::to_string(m.sampleCount) + " above 256";
    // A subsong must name orders below orderCount, so with an empty order list any recorded
    // subsong fails here.
    if (m.subsongCount < 0 || m.subsongCount > kTableSize) return "subsong count out of range";
    for (int i = 0; i < m.subsongCount; ++i)
        if (m.subsongs[i].startOrder >= m.orderCount || m.subsongs[i].endOrder >= m.orderCount)
            return "subsong " + std::to_string(i) + " names an order past the list";
    // Order targets and section starts are checked only for a loaded song.
    if (m.loaded) {
        for (int i = 0; i < m.orderCount; ++i)
            if (m.orders[i] >= m.patternCount) return "order " + std::to_string(i) + " names no pattern";
        // Starting at 0 makes each start strictly above the one before it; a start of 0 fails as
        // well, since the first song already begins there.
        int previous = 0;
        for (const std::uint16_t start : m.sectionStarts) {
            if (start <= previous || start >= m.orderCount)
                return "a song of the order list starts at order " + std::to_string(start) + ", out of turn";
            previous = start;
        }
    }
    return {};
}

std::string checkPatterns(const Module& m) {
    for (int p = 0; p < m.safePatternCount(); ++p) {
        const PatternRecord& pattern = m.patterns[p];
        const std::string where = "pattern " + std::to_string(p) + ": ";
        // The slot limit applies even to a pattern without cells, because the geometry alone sets
        // cellSize.
        if (pattern.effectSlots > kMaxEffectSlots) return where + "more effect columns than the player keeps";
        if (!pattern.hasCells()) continue;
        // Cells may stop after the last row the file filled; the rows after play empty.
        const std::size_t rowBytes = static_cast<std::size_t>(pattern.channels) * pattern.cellSize();
        // With 4 channels of 4-byte cells a row takes 16 bytes: 320 bytes are 20 whole rows and
        // pass when rows is at least 20, while 328 bytes fail.
        if (rowBytes == 0 || pattern.cells.size() % rowBytes != 0 ||
            pattern.cells.size() > pattern.rows * rowBytes)
            return where + "cell block is not whole rows of the pattern";
        for (std::size_t off = 0; off < pattern.cells.size(); off += pattern.cellSize())
            if (pattern.cells[off + kCellNote] > NoteCutValue)
                return where + "note value " + std::to_string(pattern.cells[off + kCellNote]);
    }
    return {};
}

std::string checkSample(const Module& m, int index) {
    const SampleRecord& s = m.samples[index];
    const std::string where = "sample " + std::to_string(index) + ": ";
    // The loop is checked as loopLength > length − loopStart, after loopStart < length is known,
    // so nothing wraps in 32 bits. With length 1000 and start 900, a loop length of 100 passes and
    // 101 fails.
    if (s.loopKind() != LOOP_NONE &&
        (s.loopLength == 0 || s.loopStart >= s.length || s.loopLength > s.length - s.loopStart))
        return where + "loop outside the sample";
    if (s.data) {
        const std::size_t frameBytes = s.is16Bit() ? 2 : 1;
        // Frames plus the two guard frames the mixer reads past the end.
        if (s.dataBytes < (static_cast<std::size_t>(s.length) + 2) * frameBytes)
            return where + "block smaller than its frames";
    }
    // References are 1-based, as EnvelopeTable::byReference reads them, and 0 means no envelope.
    const auto envelopeOk = [](const EnvelopeTable& table, std::uint16_t ref) {
        return ref == 0 || ref <= table.count;
    };
    if (!envelopeOk(m.volumeEnvelopes, s.volumeEnvelope) ||
        !envelopeOk(m.panningEnvelopes, s.panningEnvelope) ||
        !envelopeOk(m.pitchEnvelopes, s.pitchEnvelope) || !envelopeOk(m.vibratoEnvelopes, s.vibratoEnvelope))
        return where + "envelope reference past its table";
    return {};
}

std::string checkEnvelopes(const EnvelopeTable& table, const char* kind) {
    // Point indices are only tested when their flag is set, so a disabled sustain or loop may hold
    // any value.
    if (table.items.size() != table.count) return std::string(kind) + " envelope table count mismatch";
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const Envelope& e = table.items[i];
        const std::string where = std::string(kind) + " envelope " + std::to_string(i) + ": ";
        if ((e.flags & ENV_SUSTAIN) && e.sustainPoint >= e.pointCount)
            return where + "sustain point past the points";
        if ((e.flags & ENV_LOOP) && (e.loopStart >= e.pointCount || e.loopEnd >= e.pointCount))
            return where + "loop past the points";
    }
    return {};
}

} // namespace

std::string checkModule(const Module& m) {
    // Every later check indexes these tables, so their absence ends the check before anything
    // else.
    if (!m.instruments || !m.samples || !m.patterns) return "record tables missing";
    if (std::string error = checkCounts(m); !error.empty()) return error;
    if (std::string error = checkPatterns(m); !error.empty()) return error;
    for (int i = 0; i < m.safeInstrumentCount(); ++i) {
        const InstrumentRecord& instrument = m.instruments[i];
        // The note map is checked only when the instrument has samples. Each entry must be -1 or
        // name a sample below sampleCount.
        if (instrument.sampleCount == 0) continue;
        for (std::int16_t entry : instrument.sampleMap)
            if (entry < -1 || entry >= m.sampleCount)
                return "instrument " + std::to_string(i) + ": note map names sample " + std::to_string(entry);
    }
    // Only samples within the clamped count are checked, so records past sampleCount are never
    // inspected.
    for (int s = 0; s < m.safeSampleCount(); ++s)
        if (std::string error = checkSample(m, s); !error.empty()) return error;
    if (std::string error = checkEnvelopes(m.volumeEnvelopes, "volume"); !error.empty()) return error;
    if (std::string error = checkEnvelopes(m.panningEnvelopes, "panning"); !error.empty()) return error;
    if (std::string error = checkEnvelopes(m.pitchEnvelopes, "pitch"); !error.empty()) return error;
    if (std::string error = checkEnvelopes(m.vibratoEnvelopes, "vibrato"); !error.empty()) return error;
    const char* message = m.messageText();
    if (message) {
        bool terminated = false;
        // The message passes when a zero byte appears anywhere within its capacity.
        for (std::uint32_t i = 0; i < m.messageCapacity() && !terminated; ++i) terminated = message[i] == 0;
        if (!terminated) return "message not terminated";
    }
    return {};
}

} // namespace tarnwick

// Tracker player sequencing: the tick clock, rows, instrument and note handling, row effects and song end.
#include "player/TrackerPlayer.h"

#include "core/FormatRegistry.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

namespace tarnwick {

namespace {

// The largest 32-bit value, used as the cap for a tick increment.
constexpr std::uint32_t kTwoTo32 = 0xFFFFFFFFu;
// Leading words of the repeat snapshot: order, row, speed.
constexpr std::size_t kRepeatSnapshotHead = 3;
// One bit for every row of every order.
constexpr std::size_t kPlayedMapWords = kTableSize * kTableSize / 64;

// The tick phase is a 32-bit fraction, and a tick runs each time it wraps. Example: 125 BPM gives
// 2^32 / 5 = 858993459, a tick about every fifth block. From 625 BPM on, the cap applies and a
// tick runs on nearly every block; onMixBlock never runs more than one per block.
std::uint32_t tickIncrementFor(int bpm) {
    const std::uint64_t increment = (static_cast<std::uint64_t>(bpm) << 32) / 625u;
    return increment > kTwoTo32 ? kTwoTo32 : static_cast<std::uint32_t>(increment);
}

// Rows a pattern plays: those it declares, whether or not it holds cells for them; a pattern of no rows
// plays as one empty row, so the song always moves on.
int rowsToPlay(const PatternRecord& pattern) {
    return std::max<int>(pattern.rows, 1);
}

bool hasTonePortamento(const PatternCell& cell, int slots) {
    for (int k = 0; k < slots; ++k) {
        if (cell.effect(k) == TonePorta || cell.effect(k) == TonePortaVolSlide) {
            return true;
        }
    }
    return false;
}

} // namespace

TrackerPlayer::TrackerPlayer(std::int32_t rate, OutputDeviceFactory factory)
    : SongPlayer(rate, std::move(factory)) {}

TrackerPlayer::~TrackerPlayer() {
    // No render may run once the channel tables start to go away.
    closeDevice();
}

// The smaller of the allocated tables and channelCount, so loops bounded by it never index past
// channelStates.
int TrackerPlayer::loopLimit() const {
    return std::min(static_cast<int>(channelStates.size()), channelCount);
}

// The increment is derived here, so it always matches bpm.
void TrackerPlayer::setBpm(int value) {
    bpm = value;
    tickIncrement = tickIncrementFor(bpm);
}

int TrackerPlayer::getBpm() const {
    std::lock_guard lock(mixerMutex());
    return bpm;
}

int TrackerPlayer::getSpeed() const {
    std::lock_guard lock(mixerMutex());
    return speed;
}

// Each table is built before its swap. If any allocation fails, all of them are emptied, and loops
// bounded by their sizes then do nothing. The repeat snapshot holds order, row and speed, followed
// by a loop start row and a loop count per channel.
int TrackerPlayer::allocateChannels() {
    const auto n = static_cast<std::size_t>(channelCount < 0 ? 0 : channelCount);
    try {
        std::vector<ChannelState>(n).swap(channelStates);
        std::vector<int>(n, 0).swap(startOffsets);
        std::vector<std::uint8_t>(n, 0).swap(noteDelays);
        liveList.clear();
        liveList.reserve(n);
        std::vector<int>(kRepeatSnapshotHead + 2 * n, 0).swap(repeatSnapshot);
        std::vector<std::uint64_t>(kPlayedMapWords, 0).swap(playedMap);
    } catch (const std::bad_alloc&) {
        channelStates.clear();
        startOffsets.clear();
        noteDelays.clear();
        repeatSnapshot.clear();
        playedMap.clear();
        return kErrMemory;
    }
    return kOk;
}

void TrackerPlayer::resetRepeatSearch() {
    repeatSnapshotTaken = false;
    repeatSpan = 1;
    repeatRows = 0;
    std::fill(playedMap.begin(), playedMap.end(), 0);
}

// Finds a cycle by comparing each row start with a snapshot taken at rows spaced ever further
// apart: first one row on, then two, four and so on. A cycle of any length is caught once the span
// reaches it. Only order, row, speed and each channel's pattern-loop state are compared.
bool TrackerPlayer::rowRepeatsForever() {
    if (repeatSnapshot.size() < kRepeatSnapshotHead) {
        return false;
    }
    const int channels =
        std::min<int>(loopLimit(), static_cast<int>(repeatSnapshot.size() - kRepeatSnapshotHead) / 2);
    bool same = repeatSnapshotTaken && repeatSnapshot[0] == order && repeatSnapshot[1] == row &&
                repeatSnapshot[2] == speed;
    for (int c = 0; same && c < channels; ++c) {
        same = repeatSnapshot[kRepeatSnapshotHead + 2 * c] == channelStates[c].loopStartRow &&
               repeatSnapshot[kRepeatSnapshotHead + 2 * c + 1] == channelStates[c].loopCount;
    }
    if (same) {
        return true;
    }
    // Example: the first call takes a snapshot and sets the span to 2; the next call counts 1, and
    // the one after counts 2 and takes a new snapshot with span 4. The cap at 2^40 keeps the
    // doubling from overflowing.
    if (!repeatSnapshotTaken || ++repeatRows >= repeatSpan) {
        repeatSnapshot[0] = order;
        repeatSnapshot[1] = row;
        repeatSnapshot[2] = speed;
        for (int c = 0; c < channels; ++c) {
            repeatSnapshot[kRepeatSnapshotHead + 2 * c] = channelStates[c].loopStartRow;
            repeatSnapshot[kRepeatSnapshotHead + 2 * c + 1] = channelStates[c].loopCount;
        }
        repeatSnapshotTaken = true;
        repeatSpan = std::min<std::uint64_t>(repeatSpan * 2, std::uint64_t{1} << 40);
        repeatRows = 0;
    }
    return false;
}

void TrackerPlayer::clearChannelStates() {
    std::lock_guard lock(mixerMutex());
    for (ChannelState& state : channelStates) {
        state = ChannelState{};
    }
    resetLiveChannels();
}

// Only channels whose mixer voice is still active stay live, so tick work goes on for notes still
// sounding and stops for the rest.
void TrackerPlayer::resetLiveChannels() {
    liveList.clear();
    const int n = std::min(static_cast<int>(channelStates.size()), static_cast<int>(mixChannels.size()));
    for (int c = 0; c < n; ++c) {
        channelStates[static_cast<std::size_t>(c)].live = false;
        if ((mixChannels[static_cast<std::size_t>(c)].flags & MIX_ACTIVE) != 0) markLive(c);
    }
}

void TrackerPlayer::restart(int newOrder, int newRow, bool clearChannelsToo) {
    std::lock_guard lock(mixerMutex());
    SongPlayer::restart(newOrder, newRow, clearChannelsToo);
    // A song without channels still has its clock and its rows to run through.
    if (module == nullptr) {
        return;
    }
    patternDelayActive = false;
    patternDelayTicks = 0;
    currentPattern = 0;
    slotCount = 0;
    channelsInUse = 0;
    // Channels beyond the module's channel count, kTableSize or loopLimit keep the default panning
    // of a fresh ChannelState.
    const int panned = std::min(loopLimit(), kTableSize);
    for (int c = 0; c < static_cast<int>(channelStates.size()); ++c) {
        ChannelState& state = channelStates[c];
        state = ChannelState{};
        state.channelVolume = 255;
        if (c < panned && c < module->channelCount) {
            state.panning = module->channelPanning[c];
        }
    }
    resetLiveChannels();
    // A speed of 0 would never end a row and a BPM of 0 would never tick.
    setBpm(module->defaultBpm == 0 ? 125 : module->defaultBpm);
    speed = std::max<int>(1, module->defaultSpeed);
    // A count of 0 makes the first tick process the start row's cells.
    tickCounter = 0;
    primeTickClock();
    resetRepeatSearch();
}

// Pattern-loop state belongs to the rows left behind, and a tick count from the old position would
// cut the new row short or stretch it, so both restart. The repeat search and the played-row map
// also start over from the new position.
void TrackerPlayer::onPositionChanged() {
    if (module == nullptr || channelStates.empty()) {
        return;
    }
    tickCounter = 0;
    for (int c = 0; c < loopLimit(); ++c) {
        channelStates[c].loopStartRow = 0;
        channelStates[c].loopPending = 0;
        channelStates[c].loopCount = 0;
    }
    patternDelayActive = false;
    patternDelayTicks = 0;
    resetRepeatSearch();
}

void TrackerPlayer::onMixBlock() {
    if (paused || module == nullptr) {
        return;
    }
    // Counted first, so that a song ending in this tick counts this block as its own.
    ++blockCount;
    const std::uint32_t before = tickPhase;
    tickPhase += tickIncrement;
    // A wrap of the phase is a tick. The mixed channel count is set before each tick: the module's
    // channels, capped by the channel capacity.
    if (tickPhase < before) {
        setMixedChannelCount(std::min<std::uint32_t>(module->channelCount, channelCapacity()));
        processTick();
    }
    // Clocked envelopes step on every block, between ticks as well.
    if ((module->songFlags & EnvelopeSpeeds) != 0) {
        runEnvelopeClocks();
    }
}

// Runs ticks directly, without counting blocks, clocking envelopes or mixing, and stops as soon as
// the song ends.
void TrackerPlayer::runTicks(int count) {
    std::lock_guard lock(mixerMutex());
    if (module == nullptr) {
        return;
    }
    for (int i = 0; i < count && !ended; ++i) {
        setMixedChannelCount(std::min<std::uint32_t>(module->channelCount, channelCapacity()));
        processTick();
    }
}

// instrument and note are both 1-based. A sample map entry outside the sample list reads as no
// sample, -1.
int TrackerPlayer::sampleFor(int instrument, int note) const {
    if (instrument < 1 || instrument > module->safeInstrumentCount() || note < NoteMin || note > NoteMax) {
        return -1;
    }
    const int entry = module->instruments[instrument - 1].sampleMap[note - 1];
    return (entry < 0 || entry >= module->safeSampleCount()) ? -1 : entry;
}

// An instrument counts as valid only if it has at least one sample.
bool TrackerPlayer::instrumentValid(int instrument) const {
    return instrument >= 1 && instrument <= module->safeInstrumentCount() &&
           module->instruments[instrument - 1].sampleCount != 0;
}

bool TrackerPlayer::volumeEnvelopeOn(const ChannelState& state) const {
    return state.volumeEnv.envelope != nullptr && (state.volumeEnv.envelope->flags & ENV_ENABLED) != 0;
}

// Per tick: resolve the pattern, ending the song when there is none. On tick 0, check for a cycle,
// mark the row, clear the row state and pre-scan the cells. Then process each cell whose note
// delay equals this tick, run the tick effects, count the tick, close the row at its length and
// refresh the mixer channels.
void TrackerPlayer::processTick() {
    const int moduleChannels = std::min<int>(module->channelCount, loopLimit());
    if (noSequencing) {
        // Without sequencing no pattern is read; only the live channels' outputs and envelopes are
        // updated, such as for notes started by playNote.
        channelsInUse = moduleChannels;
        updateChannels();
        return;
    }
    if (patternToPlay == -1) {
        if (order < 0 || order >= module->safeOrderCount()) {
            endSong(0);
            return;
        }
        currentPattern = module->orders[order];
    } else {
        currentPattern = patternToPlay;
    }
    if (currentPattern < 0 || currentPattern >= module->safePatternCount()) {
        endSong(0);
        return;
    }
    const PatternRecord& pattern = module->patterns[currentPattern];
    // Inside the order list, a row past the pattern's end wraps to row 0; when a single pattern is
    // played, the song ends there instead.
    if (row >= rowsToPlay(pattern)) {
        if (patternToPlay != -1) {
            endSong(0);
            return;
        }
        row = 0;
    }
    slotCount = std::min<int>(pattern.effectSlots, kMaxEffectSlots);
    channelsInUse = std::min<int>(moduleChannels, pattern.channels);

    // Without repeat, a song that would go round the same rows forever ends where the round begins again.
    if (tickCounter == 0 && !repeat && rowRepeatsForever()) {
        endSong(0);
        return;
    }
    if (tickCounter == 0 && patternToPlay == -1) {
        markRowPlayed(order, row);
    }
    // The pre-scan covers the whole row before any cell runs. A speed set on any channel therefore
    // sets this row's length, and the frequency and volume flags are in place before
    // updateChannels.
    if (tickCounter == 0) {
        for (int c = 0; c < channelsInUse; ++c) {
            startOffsets[c] = 0;
            noteDelays[c] = 0;
            channelStates[c].flags = 0;
        }
        delayedCells = 0;
        breakPending = false;
        breakRow = 0;
        jumpPending = false;
        jumpOrder = 0;
        jumpRow = 0;
        for (int c = 0; c < channelsInUse; ++c) {
            const std::uint8_t* bytes = pattern.cellAt(row, c);
            if (bytes == nullptr) {
                continue;
            }
            const PatternCell cell{bytes, slotCount};
            for (int k = 0; k < slotCount; ++k) {
                const std::uint8_t v = cell.operand(k);
                switch (cell.effect(k)) {
                case Vibrato:
                case VibratoVolSlide:
                case Arpeggio:
                case FineVibrato:
                case ArpeggioLowMidHigh:
                case ArpeggioMidHighMidLow:
                case ArpeggioHighHighMid: channelStates[c].flags |= CH_EFFECT_SETS_FREQUENCY; break;
                case Tremolo: channelStates[c].flags |= CH_EFFECT_SETS_VOLUME; break;
                case NoteDelay:
                    noteDelays[c] = v;
                    // Only non-zero delays count; they keep the cell loop below running on the
                    // ticks after tick 0.
                    delayedCells += v != 0 ? 1 : 0;
                    break;
                case SetSpeedOrBpm:
                    // Larger values are left to setSpeedOrBpmRow.
                    if (v >= 1 && v <= 31) {
                        speed = v;
                    }
                    break;
                case SetSpeed:
                    if (v != 0) {
                        speed = v;
                    }
                    break;
                default: break;
                }
            }
        }
    }

    // Between the ticks where the low byte of the count is 0, only delayed cells are left to process.
    for (int c = 0; c < channelsInUse && ((tickCounter & 0xFF) == 0 || delayedCells > 0); ++c) {
        // A cell runs on the tick equal to its delay: delay 0 on tick 0, delay 3 on tick 3. If the
        // row ends before the delay is reached, the cell is not processed.
        if (noteDelays[c] == static_cast<std::uint8_t>(tickCounter & 0xFF)) {
            processRow(c);
        }
    }

    applyTickEffects();
    ++tickCounter;
    // A pattern delay replaces the speed as the row's length in ticks.
    const int rowLength = patternDelayActive ? patternDelayTicks : speed;
    if (tickCounter >= rowLength) {
        endOfRow();
    }
    // Runs after endOfRow, so the outputs reflect this tick even when the row has just closed.
    updateChannels();
}

void TrackerPlayer::endOfRow() {
    patternDelayActive = false;
    tickCounter = 0;
    const int orderCount = module->safeOrderCount();
    // The song of the list being played ends where the next one starts.
    const int sectionStart = module->sectionStartOrder(order);
    const int sectionEnd = module->sectionEndOrder(order);
    bool leapt = false; // a break or jump moved the position
    if (patternToPlay == -1) {
        if (breakPending) {
            if (order < sectionEnd - 1) {
                if (!jumpPending) {
                    order += 1;
                }
                // One row early because row is increased by one below: a break to row 16 sets 15,
                // which becomes 16.
                row = breakRow - 1;
                leapt = true;
            } else if (order == sectionEnd - 1) {
                // A break alone on the last order ends the song without repeat; with a jump, the jump
                // decides where the song goes.
                if (!repeat && !jumpPending) {
                    endSong(1);
                    return;
                }
                if (!jumpPending) {
                    order = sectionStart;
                }
                row = breakRow - 1;
                leapt = true;
            }
        }
        if (jumpPending) {
            // A jump's row applies only without a break; with both, the break gives the row and
            // the jump gives the order.
            if (!breakPending) {
                row = jumpRow - 1;
            }
            order = jumpOrder;
            if (order < sectionStart || order >= sectionEnd) {
                // A jump out of the song of the list being played counts as one past the end of the list:
                // repeat goes on where the song restarts; otherwise the pass ends with this pattern.
                if (repeat) {
                    order = sectionStart == 0 ? module->restartPosition : sectionStart;
                } else if (order < orderCount) {
                    // An order at the list's end leaves the next tick no pattern, so the song ends
                    // there if it has not ended already.
                    order = orderCount;
                }
            }
            leapt = true;
        }
        // An order outside the list keeps the previous currentPattern, whose length then bounds
        // the row below.
        if (order >= 0 && order < orderCount) {
            currentPattern = module->orders[order];
        }
    }
    bool looped = false;
    for (int c = 0; c < channelsInUse; ++c) {
        if (channelStates[c].loopPending != 0) {
            // A pending pattern loop overrides the row a break or jump chose; when several
            // channels have one, the last channel's wins. Example: a loop start of 8 sets row 7,
            // which becomes 8 below.
            row = channelStates[c].loopStartRow - 1;
            channelStates[c].loopPending = 0;
            looped = true;
        }
    }
    row += 1;
    if (row >= rowsToPlay(module->patterns[currentPattern])) {
        row = 0;
        // Pattern-loop state is cleared each time a pattern is finished, so loop counts never
        // carry into the next pattern.
        for (int c = 0; c < loopLimit(); ++c) {
            channelStates[c].loopStartRow = 0;
            channelStates[c].loopPending = 0;
            channelStates[c].loopCount = 0;
        }
        if (patternToPlay == -1) {
            // A jump on this row may have left the song of the list that the row belongs to.
            const int songStart = module->sectionStartOrder(order);
            const int songEnd = module->sectionEndOrder(order);
            order += 1;
            if (order >= songEnd) {
                if (repeat) {
                    order = songStart == 0 ? module->restartPosition : songStart;
                } else {
                    // A tail of 1: the tick just run played the last row's final tick.
                    endSong(1);
                }
            }
        } else if (!repeat) {
            endSong(1);
        }
    }
    // A break or jump onto a row this pass has already played would play it all again: without repeat,
    // that is where one pass of the song ends.
    if (leapt && !looped && !repeat && !ended && rowPlayed(order, row)) {
        endSong(1);
    }
}

// Bit o * kTableSize + r of the map stands for row r of order o. Positions outside the table
// always read as unplayed, so a leap onto them never ends the song.
bool TrackerPlayer::rowPlayed(int o, int r) const {
    if (o < 0 || o >= kTableSize || r < 0 || r >= kTableSize || playedMap.empty()) {
        return false;
    }
    const auto bit = static_cast<std::size_t>(o) * kTableSize + static_cast<std::size_t>(r);
    return ((playedMap[bit / 64] >> (bit % 64)) & 1u) != 0;
}

void TrackerPlayer::markRowPlayed(int o, int r) {
    if (o < 0 || o >= kTableSize || r < 0 || r >= kTableSize || playedMap.empty()) {
        return;
    }
    const auto bit = static_cast<std::size_t>(o) * kTableSize + static_cast<std::size_t>(r);
    playedMap[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Handles one cell in a fixed order: instrument column, note column, the sample's defaults, row
// effects, then the note action. Row effects come after the defaults, so a volume or panning
// effect overrides the sample's default.
void TrackerPlayer::processRow(int c) {
    const std::uint8_t* bytes = module->patterns[currentPattern].cellAt(row, c);
    if (bytes == nullptr) {
        return;
    }
    const PatternCell cell{bytes, slotCount};
    ChannelState& st = channelStates[c];
    if (!st.live) {
        // A channel that has never had anything to do stays as it is through an empty cell.
        if (std::all_of(bytes, bytes + kCellEffects + 2 * slotCount, [](std::uint8_t b) { return b == 0; }))
            return;
        markLive(c);
    }
    // Slots beyond slotCount are set to 0; tick effects read only the first slotCount.
    for (int k = 0; k < kMaxEffectSlots; ++k) {
        st.effectCodes[k] = k < slotCount ? cell.effect(k) : 0;
        st.operands[k] = k < slotCount ? cell.operand(k) : 0;
    }
    const bool porta = hasTonePortamento(cell, slotCount);
    const int ins = cell.instrument();
    const int n = cell.note();

    // Instrument column.
    if (ins != 0) {
        const bool valid = instrumentValid(ins);
        if (valid) {
            st.instrument = ins;
        }
        // Under these rules an instrument alone takes the sample its note 1 maps to. An instrument
        // that is invalid, or has no sample for the note, silences the channel by zeroing its
        // volume.
        if ((module->songFlags & ModInstrumentRules) != 0) {
            if (n == 0) {
                const int entry = valid ? sampleFor(ins, 1) : -1;
                st.sample = entry;
                if (entry == -1) {
                    st.instrument = 0;
                    st.volume = 0;
                }
            } else if (!valid || (n <= NoteMax && sampleFor(ins, n) == -1)) {
                st.sample = -1;
                st.instrument = 0;
                st.volume = 0;
            }
        } else if ((module->songFlags & S3mInstrumentRules) != 0) {
            // These rules pick a sample only when the instrument comes without a note.
            if (n == 0 && valid) {
                if (const int entry = sampleFor(ins, 1); entry != -1) {
                    st.sample = entry;
                }
            }
        } else if (!valid && n != 0) {
            // Under the remaining rules, an invalid instrument with a note stops the voice at
            // once.
            st.sample = -1;
            st.instrument = 0;
            stopChannel(c);
        }
    }

    // Note column.
    if (n >= NoteMin && n <= NoteMax) {
        if (st.instrument != 0) {
            st.sample = sampleFor(st.instrument, n);
            if (st.sample != -1) {
                st.finetune = module->samples[st.sample].finetune;
                st.relativeNote = module->samples[st.sample].relativeNote;
            }
        }
        const int p = periodFor(n, st.relativeNote, st.finetune);
        // With tone portamento the note only becomes the glide target; the sounding note and
        // period stay as they are.
        if (porta) {
            st.portaTargetNote = n;
            st.portaTargetPeriod = p;
        } else {
            st.note = n;
            st.period = p;
        }
    }

    // Instrument defaults.
    if (ins != 0 && st.sample >= 0 && st.sample < module->safeSampleCount()) {
        const SampleRecord& smp = module->samples[st.sample];
        if ((smp.flags & SAMPLE_HAS_VOLUME) != 0) {
            st.volume = smp.volume;
        }
        if ((smp.flags & SAMPLE_HAS_PANNING) != 0) {
            st.panning = smp.panning;
        }
        if ((smp.flags & SAMPLE_GLOBAL_VOLUME) != 0) {
            st.channelVolume = smp.volume;
        }
        st.fadeoutVolume = 65536;
        st.keyOn = 1;
    }

    const bool restartNote = rowEffects(c, cell);

    // Note action.
    const int t = restartNote ? st.note : n;
    if (t == 0) {
        return;
    }
    // With a volume envelope on, a note cut does nothing here.
    if (t == NoteCutValue) {
        if (!volumeEnvelopeOn(st)) {
            st.volume = 0;
            stopChannel(c);
        }
        return;
    }
    if (t == NoteKeyOff) {
        if (!volumeEnvelopeOn(st)) {
            st.volume = 0;
        }
        // Releasing the key lets the envelopes leave their sustain point and, with a volume
        // envelope, starts the fadeout in updateChannels.
        st.keyOn = 0;
        return;
    }
    if (ins != 0 && st.sample >= 0 && st.sample < module->safeSampleCount()) {
        startEnvelopes(c, st.sample);
    }
    // Under tone portamento the sample is not restarted, and the running voice is left as it is.
    if (!porta) {
        triggerSample(c);
    }
}

void TrackerPlayer::stopChannel(int c) {
    if (c < 0 || static_cast<std::size_t>(c) >= mixChannels.size()) {
        return;
    }
    mixChannels[c].flags &= ~(MIX_ACTIVE | MIX_PENDING);
}

void TrackerPlayer::triggerSample(int c) {
    const ChannelState& st = channelStates[c];
    if (st.instrument == 0 || st.instrument > module->safeInstrumentCount()) {
        return;
    }
    // An instrument without samples, or a sample outside the list, silences the channel; a sample
    // without data leaves the voice as it is.
    if (module->instruments[st.instrument - 1].sampleCount == 0 || st.sample < 0 ||
        st.sample >= module->safeSampleCount()) {
        stopChannel(c);
        return;
    }
    const SampleRecord& smp = module->samples[st.sample];
    if (smp.data == nullptr || static_cast<std::size_t>(c) >= mixChannels.size()) {
        return;
    }

    std::int32_t flags =
        (smp.type & MIX_LOOP_MASK) | (smp.type & MIX_BACKWARD) | (smp.is16Bit() ? MIX_16BIT : 0);
    // Channel flags override the sample's direction; when both are set, backward wins.
    if ((st.flags & CH_PLAY_FORWARD) != 0) {
        flags &= ~MIX_BACKWARD;
    }
    if ((st.flags & CH_PLAY_BACKWARD) != 0) {
        flags |= MIX_BACKWARD;
    }
    int kind = flags & MIX_LOOP_MASK;
    if (kind != 0 && (st.flags & CH_PINGPONG_LOOPS) != 0) {
        kind = MIX_LOOP_PINGPONG;
    }

    const PlayRange range = playRange(smp, kind);
    kind = range.kind;
    const std::int64_t length = range.length;
    const std::int64_t start = range.start;
    const std::int64_t end = range.end;

    std::int64_t s = startOffsets[c];
    // A forward loop folds an offset past the loop end back into the loop: start 100, end 200 and
    // offset 450 give 100 + 350 % 100 = 150. With any other kind, an offset at or past range.end
    // does not start the note.
    if (kind == MIX_LOOP_FORWARD) {
        if (s >= end) {
            s = start + (s - start) % (end - start);
        }
    } else if (s >= end) {
        return;
    }
    // Backward play starts from the sample's end, so whatever lies after the loop is heard once.
    const bool backward = (flags & MIX_BACKWARD) != 0;
    // Example: a 1000-frame range with offset 100 starts backward play at 900.
    std::int64_t position = backward ? length - s : s;
    position = std::clamp<std::int64_t>(position, 0, backward ? length : end);

    // The loop bits now carry the kind playRange allowed, which may be 0.
    flags = (flags & ~MIX_LOOP_MASK) | kind;
    startChannelNote(c, smp, range, position, flags);
}

// Starts a note outside the pattern. The instrument is taken as given, even 0. There are no row
// effects, instrument rules or tone portamento, and the offset is always 0. markLive makes the
// channel's tick work run.
void TrackerPlayer::playNote(int c, int note, int instrument) {
    std::lock_guard lock(mixerMutex());
    if (module == nullptr || c < 0 || c >= loopLimit()) {
        return;
    }
    markLive(c);
    ChannelState& st = channelStates[c];
    startOffsets[c] = 0;
    st.instrument = instrument;
    if (note >= NoteMin && note <= NoteMax) {
        if (st.instrument != 0) {
            st.sample = sampleFor(st.instrument, note);
            if (st.sample != -1) {
                st.finetune = module->samples[st.sample].finetune;
                st.relativeNote = module->samples[st.sample].relativeNote;
            }
        }
        st.note = note;
        st.period = periodFor(note, st.relativeNote, st.finetune);
    }
    const bool sampleValid = st.sample >= 0 && st.sample < module->safeSampleCount();
    if (instrument != 0 && sampleValid) {
        const SampleRecord& smp = module->samples[st.sample];
        if ((smp.flags & SAMPLE_HAS_VOLUME) != 0) {
            st.volume = smp.volume;
        }
        if ((smp.flags & SAMPLE_HAS_PANNING) != 0) {
            st.panning = smp.panning;
        }
        st.fadeoutVolume = 65536;
        st.keyOn = 1;
    }
    if (note == 0) {
        return;
    }
    if (note == NoteCutValue) {
        if (!volumeEnvelopeOn(st)) {
            st.volume = 0;
            stopChannel(c);
        }
        return;
    }
    if (note == NoteKeyOff) {
        if (!volumeEnvelopeOn(st)) {
            st.volume = 0;
        }
        st.keyOn = 0;
        return;
    }
    if (instrument != 0 && sampleValid) {
        startEnvelopes(c, st.sample);
    }
    triggerSample(c);
}

} // namespace tarnwick

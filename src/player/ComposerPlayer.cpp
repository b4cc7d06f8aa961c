// The player for 669 and FAR songs: its own tempo clock, pitch and volume scales, timed glides and
// retriggers.
#include "player/ComposerPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/FormatRegistry.h"
#include "core/SongRules.h"
#include "mixer/MixChannel.h"

namespace tarnwick {

namespace {

constexpr int kVibratoPositions = 128;
constexpr int kVibratoDepths = 16;
constexpr int kTempoNumbers = 16;
constexpr int kMaxVolumeStep = 15;
constexpr std::uint32_t kTempoClock = 1197255; // timer ticks per second of the original tempo divisor
// Keeps pitch offsets far beyond the pitch scale from overflowing the accumulator.
constexpr int kMaxGlideAccumulator = 1 << 24;
// The mixer's step is kept below this, so one block never moves a voice by 2^31 sixteenths of a frame.
constexpr std::int64_t kMaxStep = std::int64_t{1} << 23;

using VibratoTable = std::array<std::array<int, kVibratoPositions>, kVibratoDepths>;

// Row d holds d times a sine sampled at 128 positions, truncated toward zero, so each value lies
// within ±d and depth 0 never moves the pitch.
const VibratoTable& vibratoTable() {
    static const VibratoTable table = [] {
        VibratoTable t{};
        for (int d = 0; d < kVibratoDepths; ++d)
            for (int i = 0; i < kVibratoPositions; ++i)
                t[d][i] = static_cast<int>(d * std::sin(6.283 * i / kVibratoPositions));
        return t;
    }();
    return table;
}

// Entry i is 8 * i, so the 64 quarter-step volume indices map linearly onto 0 to 504 before the
// global volume scales them.
const std::array<std::uint16_t, ComposerPlayer::kVolumeTableSize>& volumeTable() {
    static const auto table = [] {
        std::array<std::uint16_t, ComposerPlayer::kVolumeTableSize> t{};
        for (int i = 0; i < ComposerPlayer::kVolumeTableSize; ++i) t[i] = static_cast<std::uint16_t>(8 * i);
        return t;
    }();
    return table;
}

// Indexed by the tempo number 0 to 15; a smaller number gives a larger value and so a faster
// clock, e.g. number 4 gives 32.
constexpr std::array<int, kTempoNumbers> kTempoTable = {256, 128, 64, 42, 32, 25, 21, 18,
                                                        16,  14,  12, 11, 10, 9,  9,  8};

// Index 0 is no note; notes 1 to 120 map to rising pitch values for setPitch.
constexpr std::array<std::uint16_t, ComposerPlayer::kPitchTableSize> kPitchTable = {
    0,    14,   15,    16,    17,    18,    19,    20,    22,   23,   24,   26,   27,   29,   31,   33,
    34,   37,   39,    41,    44,    46,    49,    52,    55,   58,   62,   66,   70,   74,   78,   83,
    88,   93,   99,    105,   111,   117,   124,   132,   140,  148,  157,  166,  176,  187,  198,  210,
    222,  235,  249,   264,   280,   297,   315,   333,   353,  374,  396,  420,  444,  471,  499,  529,
    560,  594,  630,   667,   707,   749,   793,   840,   890,  942,  998,  1058, 1120, 1189, 1260, 1335,
    1415, 1499, 1587,  1680,  1784,  1884,  1996,  2122,  2240, 2386, 2520, 2670, 2840, 3009, 3175, 3360,
    3568, 3769, 3993,  4245,  4481,  4801,  5041,  5377,  5680, 6019, 6401, 6721, 7201, 7609, 8065, 8580,
    8962, 9602, 10082, 10899, 11522, 12221, 13009, 13443, 14403};

// Cell bytes the player reads; the effect code bytes are ignored.
constexpr int kNoteByte = 0;
constexpr int kInstrumentByte = 1;
constexpr int kVolumeOperandByte = 3;
constexpr int kCommandByte = 5;

} // namespace

const std::array<std::uint16_t, ComposerPlayer::kPitchTableSize>& ComposerPlayer::pitchTable() {
    return kPitchTable;
}

// Channel state and a usable clock exist before any song is loaded: setTempo(32) gives four ticks
// per row.
ComposerPlayer::ComposerPlayer(std::int32_t sampleRate, OutputDeviceFactory factory)
    : SongPlayer(sampleRate, std::move(factory)) {
    // Built here so the audio thread never pays for the first use.
    (void)vibratoTable();
    (void)volumeTable();
    clearChannelState();
    setTempo(32);
}

ComposerPlayer::~ComposerPlayer() {
    closeDevice();
}

int ComposerPlayer::getSpeed() const {
    // Locked because the mix path writes these fields.
    std::lock_guard lock(mixerMutex());
    return shownTempo;
}

// The countdown runs from the reload value down to 0 and the row is read on the tick after, so
// reload 3 means four ticks per row.
int ComposerPlayer::ticksPerRow() const {
    std::lock_guard lock(mixerMutex());
    return rowCountdownReload + 1;
}

std::uint32_t ComposerPlayer::tickClockIncrement() const {
    std::lock_guard lock(mixerMutex());
    return tickIncrement;
}

void ComposerPlayer::clearMotion() {
    // Volume and pan are not in this list, so they survive a position jump.
    for (ChannelInts* field : {&pitchOffset,
                               &glideTarget,
                               &glideSpeed,
                               &glideAccumulator,
                               &volumeGlideOffset,
                               &volumeGlideTarget,
                               &volumeGlideSpeed,
                               &volumeGlideAccumulator,
                               &retrigRemaining,
                               &retrigInterval,
                               &retrigTimer,
                               &retrigInstrument,
                               &retrigVolume,
                               &noteOffsetCount,
                               &retrigCount,
                               &vibMode,
                               &vibPos,
                               &vibSpeed,
                               &pitch,
                               &channelInstrument})
        field->fill(0);
}

void ComposerPlayer::clearChannelState() {
    clearMotion();
    volume.fill(kMaxVolumeStep);
    channelPan.fill(8);
}

void ComposerPlayer::restart(int newOrder, int newRow, bool clearChannelsToo) {
    std::lock_guard lock(mixerMutex());
    SongPlayer::restart(newOrder, newRow, clearChannelsToo);
    if (module == nullptr) return;
    vibDepth = 4;
    tempoMode = startsInOldTempoMode(*module) ? 0 : 1;
    // Clamped to 15 so it indexes the 16-entry tempo table.
    tempo = std::min<int>(module->defaultSpeed, kTempoNumbers - 1);
    shownTempo = tempo;
    fineTempo = 0;
    // Nothing of the previous song's glides, retriggers or vibrato carries into the new position.
    clearChannelState();
    // The clock restarts at value 32, four ticks per row, whatever the song's speed; the tempo
    // table entry is applied only when a tempo command calls setTempo.
    setTempo(32);
    // The first tick plays the first row.
    rowCountdown = 0;
    primeTickClock();
    currentPattern = (order >= 0 && order < module->safeOrderCount()) ? module->orders[order] : 0;
}

// A jump waits a full row before reading the new position's first row.
void ComposerPlayer::onPositionChanged() {
    rowCountdown = rowCountdownReload;
    clearMotion();
    if (module != nullptr && order >= 0 && order < module->safeOrderCount())
        currentPattern = module->orders[order];
}

int ComposerPlayer::tempoEntry() const {
    return kTempoTable[static_cast<std::size_t>(tempo) % kTempoNumbers];
}

int ComposerPlayer::tempoValue() const {
    // Mode 0 counts fine tempo twice: entry 32 with fineTempo -3 gives 29 in mode 1 and 26 in mode
    // 0.
    return tempoMode == 1 ? tempoEntry() + fineTempo : tempoEntry() + 2 * fineTempo;
}

int ComposerPlayer::vibratoValue(int c) const {
    // Depth is shared by all channels; the position is per channel and wraps at 128.
    return vibratoTable()[static_cast<std::size_t>(vibDepth) % kVibratoDepths]
                         [static_cast<std::size_t>(vibPos[c]) % kVibratoPositions];
}

// Turns a tempo value into ticks per row and a per-block clock increment: value 32 gives divisor
// 37414, no halving, reload 3; value 16 gives 74828, halved once to 37414, so the same tick rate
// with reload 7 and rows twice as long.
void ComposerPlayer::setTempo(int a) {
    // Fine tempo steps can push the value to 0 or below; the clock needs a positive divisor.
    a = std::max(a, 1);
    std::uint32_t b = std::max<std::uint32_t>(kTempoClock / static_cast<std::uint32_t>(a), 1);
    // A divisor too large for the 16-bit timer is halved, which doubles the tick rate; the row gets twice
    // the ticks for each halving, so its length keeps following the tempo value.
    int halvings = 0;
    while (b > 65535) {
        b >>= 1;
        ++halvings;
    }
    rowCountdownReload = static_cast<std::uint16_t>((4 << halvings) - 1);
    rowCountdown = rowCountdownReload;
    // The ratio is capped at 1; ratio 1 gives 2^32, which wraps to 0 in 32 bits and is replaced by
    // the largest increment, so nearly every block ticks.
    const double ratio = std::min((static_cast<double>(kTempoClock) / b) / 250.0, 1.0);
    const auto increment = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ratio * 4294967296.0));
    tickIncrement = increment == 0 ? 0xFFFFFFFFu : increment;
}

void ComposerPlayer::setPitch(int c, int p) {
    if (static_cast<std::size_t>(c) >= mixChannels.size()) return;
    // Negative pitch counts as 0; e.g. pitch 14 gives 14 * 72704 >> 11 = 497, then stepScale and
    // the clamp to kMaxStep give the mixer step.
    const std::int64_t frequency = (static_cast<std::int64_t>(std::max(p, 0)) * 72704) >> 11;
    const std::int64_t step = std::clamp<std::int64_t>((frequency * stepScale) >> 15, 0, kMaxStep);
    MixChannel& mix = mixChannels[c];
    mix.step = static_cast<std::int32_t>(step);
    mix.inverseStep = inverseStepFor(mix.step);
}

void ComposerPlayer::setVolumeIndex(int c, int i) {
    if (static_cast<std::size_t>(c) >= mixChannels.size()) return;
    // Indices out of range, such as a glide past either end, are held at 0 or 63.
    i = std::clamp(i, 0, kVolumeTableSize - 1);
    mixChannels[c].volume = (volumeTable()[i] * globalVolume) >> 8;
}

void ComposerPlayer::setPan(int c, int s) {
    if (static_cast<std::size_t>(c) >= mixChannels.size()) return;
    mixChannels[c].panning = 17 * std::clamp(s, 0, 15);
}

void ComposerPlayer::onMixBlock() {
    // Does nothing while paused, without a song, for a song this player does not handle, or for
    // more channels than the arrays hold.
    if (paused || module == nullptr || !playsAsComposerSong(*module) || module->channelCount > kMaxChannels)
        return;
    setMixedChannelCount(module->channelCount);
    ++blockCount;

    const std::uint32_t before = tickPhase;
    // The 32-bit phase wraps on a tick: with an increment near 0.128 * 2^32 a tick comes about
    // every 7.8 blocks.
    tickPhase += tickIncrement;
    if (tickPhase >= before) return; // no carry, no tick

    // An order past the list or a pattern past the table plays as no rows; a pattern without cells plays
    // its rows empty.
    const PatternRecord* pattern = nullptr;
    int rows = 0;
    if (order >= 0 && order < module->safeOrderCount() &&
        module->orders[order] < module->safePatternCount()) {
        const PatternRecord& candidate = module->patterns[module->orders[order]];
        rows = candidate.rows;
        // Cells are read only from a pattern with rows, cells and at least two effect slots; rows
        // is kept even without cells, so the position still moves.
        if (candidate.rows > 0 && candidate.hasCells() && candidate.effectSlots >= 2) pattern = &candidate;
    }
    // The count is limited by the pattern, the arrays and the mixer's channels, so every index
    // below is in range for all three.
    const int channels = pattern == nullptr ? 0
                                            : std::min({static_cast<int>(pattern->channels), kMaxChannels,
                                                        static_cast<int>(mixChannels.size())});

    // Effects run on every tick, the row tick included and before the row's cells, so a new row's
    // glides and retriggers first move on the next tick.
    for (int c = 0; c < channels; ++c) tickChannel(c);

    if (rowCountdown != 0) {
        --rowCountdown;
        return;
    }
    rowCountdown = rowCountdownReload;
    if (pattern != nullptr && row >= 0 && row < pattern->rows) {
        for (int c = 0; c < channels; ++c) {
            const std::uint8_t* cell = pattern->cellAt(row, c);
            if (cell != nullptr) processRow(c, cell);
        }
    }
    // Runs even with no pattern; rows 0 moves straight to the next order.
    advancePosition(rows);
}

void ComposerPlayer::advancePosition(int rows) {
    const int orderCount = module->safeOrderCount();
    if (row >= 0 && row + 1 < rows) {
        ++row;
    } else {
        row = 0;
        if (order + 1 < orderCount && module->orders[order + 1] < 255) {
            ++order;
        } else if (repeat) {
            order = module->restartPosition < orderCount ? module->restartPosition : 0;
        } else {
            // The row just started is the song's last: it still sounds for its full length.
            endSong(rowCountdownReload + 1);
        }
    }
    currentPattern = (order >= 0 && order < orderCount) ? module->orders[order] : 0;
}

void ComposerPlayer::endVibrato(int c) {
    vibPos[c] = 0;
    vibSpeed[c] = 0;
    vibMode[c] = 0;
}

// Ends at the target volume: the target, in quarter steps, is divided by 4 back to a volume step,
// e.g. 31 gives 7.
void ComposerPlayer::endVolumeGlide(int c) {
    volumeGlideSpeed[c] = 0;
    volumeGlideAccumulator[c] = 0;
    volume[c] = std::clamp(volumeGlideTarget[c] / 4, 0, kMaxVolumeStep);
    volumeGlideTarget[c] = 0;
}

void ComposerPlayer::tickChannel(int c) {
    if (vibMode[c] != 0) {
        vibPos[c] = (vibPos[c] + vibSpeed[c]) % kVibratoPositions;
        if (glideSpeed[c] == 0) setPitch(c, pitch[c] + vibratoValue(c) + pitchOffset[c]);
    }

    if (glideSpeed[c] != 0) {
        const int v = pitchOffset[c] + pitch[c];
        // The test uses the previous tick's pitchOffset, so the glide stops on the tick after it
        // reaches or passes the target and the pitch snaps to the target.
        if ((glideSpeed[c] < 0 && v <= glideTarget[c]) || (glideSpeed[c] > 0 && v >= glideTarget[c])) {
            glideSpeed[c] = 0;
            glideAccumulator[c] = 0;
            pitch[c] = glideTarget[c];
            glideTarget[c] = 0;
        } else {
            glideAccumulator[c] =
                std::clamp(glideAccumulator[c] + glideSpeed[c], -kMaxGlideAccumulator, kMaxGlideAccumulator);
        }
    }
    pitchOffset[c] = glideAccumulator[c] / 256;
    // Written on every tick: base pitch plus vibrato plus glide offset.
    setPitch(c, vibratoValue(c) + pitch[c] + pitchOffset[c]);

    if (volumeGlideSpeed[c] != 0) {
        const int v = volumeGlideOffset[c] + 4 * volume[c];
        if ((volumeGlideSpeed[c] < 0 && v <= volumeGlideTarget[c]) ||
            (volumeGlideSpeed[c] > 0 && v >= volumeGlideTarget[c])) {
            endVolumeGlide(c);
        } else {
            volumeGlideAccumulator[c] += volumeGlideSpeed[c];
        }
        volumeGlideOffset[c] = volumeGlideAccumulator[c];
        const int i = volumeGlideOffset[c] + 4 * volume[c];
        if (i < 0) {
            endVolumeGlide(c);
            setVolumeIndex(c, 0);
        } else {
            setVolumeIndex(c, i);
        }
    }

    if (retrigRemaining[c] != 0) {
        // With no note delay the sample restarts each time the timer reaches the interval, until
        // retrigRemaining runs out.
        retrigTimer[c] += 2;
        // The timer grows in steps of 2, so an odd interval fires on the step that passes it.
        if (retrigTimer[c] >= retrigInterval[c]) {
            // With a note delay w from command C, the count rises on every tick once the timer
            // passes the interval and the sample starts only when it equals w; afterwards the
            // count is past w, so the delay fires once.
            if (noteOffsetCount[c] == 0 || noteOffsetCount[c] == retrigCount[c]) {
                startSample(c, retrigInstrument[c]);
                volume[c] = std::clamp(retrigVolume[c] - 1, 0, kMaxVolumeStep);
                channelInstrument[c] = retrigInstrument[c];
                setVolumeIndex(c, volumeGlideOffset[c] + 4 * volume[c]);
                retrigRemaining[c] -= 1;
                retrigTimer[c] = 0;
            }
            retrigCount[c] += 1;
        }
    }
}

void ComposerPlayer::setupRetrigger(int c, int instrument, int volumeOperand) {
    // The remaining count plus one splits the row-length value: entry 32, mode 1 and command 4
    // with w 4 give interval 32 / 4 / 4 = 2, so the sample restarts on each of the next three
    // ticks.
    const int divisor = std::max(retrigRemaining[c] + 1, 1);
    retrigInterval[c] = ((tempoEntry() + fineTempo) / divisor) / (tempoMode == 1 ? 4 : 2);
    retrigInstrument[c] = instrument - 1;
    retrigVolume[c] = volumeOperand / 16;
    retrigTimer[c] = 0;
}

void ComposerPlayer::processRow(int c, const std::uint8_t* cell) {
    currentChannel = c;
    // Notes beyond the pitch scale are ignored.
    const int n = cell[kNoteByte] < kPitchTableSize ? cell[kNoteByte] : 0;
    const int i = cell[kInstrumentByte];
    const int v = cell[kVolumeOperandByte];
    const int k = cell[kCommandByte];
    const int command = k >> 4;
    const int w = k & 0x0F;

    // A retrigger or note delay lasts only until the next row.
    noteOffsetCount[c] = 0;
    retrigCount[c] = 0;
    retrigRemaining[c] = 0;

    // With command 3 the note is a glide target instead of a new note.
    if (n != 0 && command != 0x3) {
        pitch[c] = kPitchTable[n];
        setPitch(c, pitch[c]);
        // Instrument byte 0 gives -1, which startSample ignores, so the pitch changes but no
        // sample starts.
        channelInstrument[c] = i - 1;
        startSample(c, i - 1);
        glideAccumulator[c] = 0;
        glideTarget[c] = 0;
        glideSpeed[c] = 0;
    }

    setPan(c, channelPan[c]);

    // Command A keeps the operand as its target instead; otherwise operand 0x10 gives step 0, 0xF0
    // gives 14, and a low nibble alone gives 0.
    if (v != 0 && command != 0xA) {
        volumeGlideOffset[c] = 0;
        volumeGlideTarget[c] = 0;
        volumeGlideSpeed[c] = 0;
        volumeGlideAccumulator[c] = 0;
        volume[c] = std::clamp(v / 16 - 1, 0, kMaxVolumeStep);
        setVolumeIndex(c, 4 * volume[c]);
    }

    if (k != 0) {
        const int base = tempoEntry() + fineTempo;
        switch (command) {
        case 0x0:
            if (w == 4 || w == 5) {
                tempoMode = w == 4 ? 0 : 1;
                setTempo(tempoValue());
            }
            break;
        case 0x1:
        case 0x2:
            // Each w nudges the pitch by 1024 / 256 = 4 at once and cancels a running glide.
            glideAccumulator[c] = std::clamp(glideAccumulator[c] + (command == 0x1 ? 1024 : -1024) * w,
                                             -kMaxGlideAccumulator, kMaxGlideAccumulator);
            pitchOffset[c] = glideAccumulator[c] / 256;
            glideTarget[c] = 0;
            glideSpeed[c] = 0;
            setPitch(c, vibratoValue(c) + pitch[c] + pitchOffset[c]);
            break;
        case 0x3:
            if (n != 0) {
                const int current = pitch[c] + pitchOffset[c];
                const int target = kPitchTable[n];
                glideTarget[c] = target;
                int duration = 0;
                if (glidesInQuarterSteps(*module))
                    duration = w != 0 ? base * w / 4 : base / 4;
                else
                    duration = w != 0 ? base * w : base;
                duration = std::max(duration, 1); // a glide takes at least one tick
                const std::int64_t speed =
                    8 * ((std::llabs(static_cast<std::int64_t>(target) - current) * 256) / duration);
                glideSpeed[c] = static_cast<int>(target < current ? -speed : speed);
            }
            break;
        case 0x4:
            // A count of 0 asks for no retrigger at all.
            if (n != 0 && w != 0) {
                retrigRemaining[c] = w - 1;
                setupRetrigger(c, i, v);
            }
            break;
        case 0x5: vibDepth = w; break;
        case 0x6:
        case 0x9:
            if (command == 0x9 && w == 0) {
                endVibrato(c);
            } else if (vibMode[c] != 0) {
                vibSpeed[c] = 6 * w;
            } else {
                // Command 6 starts the one-row kind, command 9 the lasting kind, from position 0.
                vibMode[c] = command == 0x6 ? 1 : 2;
                vibSpeed[c] = 6 * w;
                vibPos[c] = 0;
            }
            break;
        case 0x7:
        case 0x8:
            // Commands 7 and 8 step the volume up or down by w at once.
            volume[c] = std::clamp(volume[c] + (command == 0x7 ? w : -w), 0, kMaxVolumeStep);
            setVolumeIndex(c, volumeGlideOffset[c] + 4 * volume[c]);
            break;
        case 0xA: {
            const int current = 4 * volume[c] + volumeGlideOffset[c];
            // Target in quarter steps, e.g. operand 0x80 gives 31.
            const int target = 4 * (v / 16) - 1;
            volumeGlideTarget[c] = target;
            const int duration = std::max(w != 0 ? base * w : base, 1);
            // Distance times 16 over the duration: index 60 down to 15 over 32 ticks gives speed
            // -22, added to the offset each tick.
            const int speed = (std::abs(target - current) * 16) / duration;
            volumeGlideSpeed[c] = target < current ? -speed : speed;
            break;
        }
        case 0xB:
            channelPan[c] = static_cast<std::uint8_t>(w);
            setPan(c, w);
            break;
        case 0xC:
            // w becomes the note delay that tickChannel counts before the sample starts.
            noteOffsetCount[c] = w;
            if (n != 0) {
                retrigRemaining[c] = 14;
                setupRetrigger(c, i, v);
            }
            break;
        case 0xD:
            if (w != 0) {
                fineTempo -= w;
                if (tempoEntry() + fineTempo < 1) fineTempo = 0;
            } else {
                fineTempo = 0;
            }
            setTempo(tempoValue());
            break;
        case 0xE:
            if (w != 0) {
                fineTempo += w;
                if (tempoEntry() + fineTempo > 99) fineTempo = 100;
            } else {
                fineTempo = 0;
            }
            setTempo(tempoValue());
            break;
        case 0xF:
            tempo = w;
            shownTempo = w;
            setTempo(tempoValue());
            break;
        default: break;
        }
    }

    // Mode 1 vibrato lasts only while rows keep command 6.
    if (vibMode[c] == 1 && command != 0x6) endVibrato(c);
}

void ComposerPlayer::startSample(int c, int instrument) {
    if (static_cast<std::size_t>(c) >= mixChannels.size() || instrument < 0 ||
        instrument >= module->safeInstrumentCount())
        return;
    const InstrumentRecord& ins = module->instruments[instrument];
    const int s = ins.sampleMap[0];
    if (ins.sampleCount == 0 || s < 0 || s >= module->safeSampleCount()) return;
    const SampleRecord& smp = module->samples[s];
    if (smp.data == nullptr) return;

    std::int32_t flags =
        (smp.type & MIX_LOOP_MASK) | (smp.type & MIX_BACKWARD) | (smp.is16Bit() ? MIX_16BIT : 0);
    int kind = flags & MIX_LOOP_MASK;

    // playRange may change the loop kind; a range ending at 0 or before plays nothing.
    const PlayRange range = playRange(smp, kind);
    kind = range.kind;
    if (range.end <= 0) return;
    // Backward play starts from the sample's end, so whatever lies after the loop is heard once.
    const std::int64_t position = (flags & MIX_BACKWARD) != 0 ? range.length : 0;

    flags = (flags & ~MIX_LOOP_MASK) | kind;
    startChannelNote(c, smp, range, position, flags);
}

} // namespace tarnwick

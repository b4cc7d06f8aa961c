// Tracker player pitch and output: periods, frequencies, auto-vibrato, envelopes, fadeout, mixer transfer.
#include "player/TrackerPlayer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace tarnwick {

namespace {

// Built once on first use: entry i is floor(16726 * 2^(i/768)), so the 768 entries climb one
// octave. Example: i = 384 gives floor(16726 * 1.41421) = 23654.
const std::array<std::uint16_t, 768>& linearTable() {
    static const std::array<std::uint16_t, 768> table = [] {
        std::array<std::uint16_t, 768> t{};
        for (int i = 0; i < 768; ++i) {
            t[i] = static_cast<std::uint16_t>(std::floor(16726.0 * std::exp2(i / 768.0)));
        }
        // The two entries the original table rounds up.
        t[188] = 19819;
        t[703] = 31546;
        return t;
    }();
    return table;
}

constexpr int kAmigaPeriods[105] = {
    29024, 28800, 28608, 28384, 28192, 28000, 27776, 27584, 27392, 27200, 27008, 26816, 26624, 26432, 26240,
    26048, 25856, 25664, 25472, 25312, 25120, 24928, 24768, 24576, 24384, 24224, 24064, 23872, 23712, 23552,
    23360, 23200, 23040, 22880, 22688, 22528, 22368, 22208, 22048, 21888, 21696, 21600, 21440, 21280, 21120,
    20960, 20832, 20672, 20480, 20352, 20224, 20096, 19936, 19808, 19648, 19520, 19328, 19232, 19104, 18944,
    18816, 18688, 18560, 18400, 18240, 18144, 18016, 17888, 17760, 17632, 17504, 17376, 17216, 17120, 17024,
    16896, 16768, 16640, 16512, 16416, 16256, 16160, 16064, 15936, 15808, 15712, 15584, 15488, 15360, 15264,
    15168, 15040, 14944, 14816, 14720, 14624, 14496, 14400, 14304, 14176, 14080, 13984, 13888, 13792, 13696};

// The mixer's step is kept below this, so one block never moves a voice by 2^31 sixteenths of a frame.
constexpr std::int64_t kMaxStep = std::int64_t{1} << 23;

// An index outside the envelope reads as a default point, so callers can look one past the last
// point without checking first.
EnvelopePoint pointAt(const Envelope& envelope, int index) {
    return (index >= 0 && index < envelope.pointCount) ? envelope.points[index] : EnvelopePoint{};
}

bool envelopeOn(const EnvelopeState& state) {
    return state.envelope != nullptr && (state.envelope->flags & ENV_ENABLED) != 0;
}

// A reference the table does not resolve leaves the envelope null, which envelopeOn treats as off.
// The clock increment is set only for a non-zero speed, and runEnvelopeClocks skips envelopes of
// speed 0. Example: speed 125 gives 2^32 / 5, one step about every fifth mix block.
void followEnvelope(EnvelopeState& state, const EnvelopeTable& table, std::uint16_t reference) {
    state.envelope = table.byReference(reference);
    if (state.envelope == nullptr) {
        return;
    }
    state.currentPoint = 0;
    state.nextPoint = 1;
    state.position = 0;
    state.clockPhase = 0;
    if (state.envelope->speed != 0) {
        state.clockIncrement =
            static_cast<std::uint32_t>((static_cast<std::uint64_t>(state.envelope->speed) << 32) / 625u);
    }
}

} // namespace

int TrackerPlayer::periodFor(int note, int relativeNote, int finetune) const {
    const int n = std::clamp(note + relativeNote, 1, 120);
    // Linear mode: each semitone lowers the period by 64, and finetune shifts it by half its
    // value. Example: note 49 with relativeNote 0 and finetune 0 gives 7744 - 3136 = 4608.
    if ((module->flags & LinearFrequencies) != 0) {
        return 7744 - 64 * n - finetune / 2;
    }
    const int m = n - 1;
    // c maps finetune -128..127 onto 0..255, and its top four bits pick a fine step, with
    // neighbouring semitones 8 entries apart. Each octave above the first halves the period.
    // Example: note 13 with finetune 0 gives i = 8, so the result is kAmigaPeriods[8] >> 1 =
    // 13696.
    const int c = std::clamp(finetune + 128, 0, 255);
    // The index reaches at most 15 + 88 = 103, so reading i + 1 stays inside the 105 entries.
    const int i = (c >> 4) + 8 * (m % 12);
    const int p0 = kAmigaPeriods[i];
    const int p1 = kAmigaPeriods[i + 1];
    return (p0 + ((c >> 4) - 8) * (p1 - p0) / 15) >> (m / 12);
}

int TrackerPlayer::frequencyFor(int period) const {
    if ((module->flags & LinearFrequencies) != 0) {
        // v is how far the period lies below 7680 and is never negative; its remainder picks a
        // table entry and its quotient the octave shift. Example: period 4608 gives v = 3072;
        // entry 0 (16726) shifted left by 4 is 267616, and >> 5 gives 8363.
        const int v = 7680 - std::clamp(period, 0, 7680);
        return (linearTable()[v % 768] << (v / 768)) >> 5;
    }
    // A period below 1 yields frequency 0 instead of dividing by zero.
    return period < 1 ? 0 : 14317056 / period;
}

int TrackerPlayer::applyPitchModifiers(int c, int period) const {
    const ChannelState& st = channelStates[c];
    int d = 0;
    if (envelopeOn(st.vibratoEnv)) {
        const int e =
            (envelopeValue(st.vibratoEnv, 128, 255) - 128) * (1 << (st.vibratoEnv.envelope->flags >> 6));
        d = (e * 61408) >> 19;
    }
    if (st.autoVibratoType == 0) {
        return period + d;
    }
    // autoVibratoPos is a byte, so q runs 0..63: bit 5 picks the half of the cycle, which negates
    // the offset below, and the low five bits give the place within it. The ramp reaches (31 *
    // 539087) >> 16 = 255 at its top.
    const int q = st.autoVibratoPos >> 2;
    int w = 0;
    const auto ramp = [q] {
        const int r = ((q % 32) * 539087) >> 16;
        return q % 64 > 31 ? 255 - r : r;
    };
    switch (st.autoVibratoType) {
    case 1: w = kSineTable[q % 32]; break;
    case 2: w = 255; break;
    case 3: w = ramp(); break;
    case 4: w = -ramp(); break;
    default: break;
    }
    std::int64_t a = (st.autoVibratoDepth * w) >> 9;
    // A non-zero sweep fades the depth in. Example: depth 16 at w = 255 gives a = 4080 >> 9 = 7;
    // with sweep 10 and 5 ticks counted, ((7 * 65536) * 5 / 10) >> 16 = 3.
    if (st.autoVibratoSweep != 0) {
        a = ((a * 65536) * st.autoVibratoSweepCount / st.autoVibratoSweep) >> 16;
    }
    if (q % 64 > 31) {
        a = -a;
    }
    return period + static_cast<int>(a) + d;
}

void TrackerPlayer::setChannelFrequency(int c, int period) {
    if (static_cast<std::size_t>(c) >= mixChannels.size()) {
        return;
    }
    const ChannelState& st = channelStates[c];
    const int q = applyPitchModifiers(c, period);
    std::int64_t frequency = 0;
    // A modified period below 1 leaves the frequency, and so the step, at 0, and the voice holds
    // still. The pitch envelope adds 63 per unit away from 128: a value of 160 adds 2016.
    if (q >= 1) {
        frequency =
            frequencyFor(q) + static_cast<std::int64_t>(envelopeValue(st.pitchEnv, 128, 255) - 128) * 63;
    }
    // A negative frequency or a huge one would send the mixer backwards or off the sample.
    const std::int64_t step = std::clamp<std::int64_t>((frequency * stepScale) >> 15, 0, kMaxStep);
    MixChannel& mix = mixChannels[c];
    mix.step = static_cast<std::int32_t>(step);
    mix.inverseStep = inverseStepFor(mix.step);
}

// Interpolates linearly from the current point to the next, with t as p0's share scaled to 65536.
// Example: p0 at (0, 64), p1 at (10, 0) and position 5 give t = 32768 and a value of 32. Points at
// one position count as one apart, so the division never uses 0.
int TrackerPlayer::envelopeValue(const EnvelopeState& state, int defaultValue, int maxValue) {
    if (!envelopeOn(state)) {
        return defaultValue;
    }
    const EnvelopePoint p0 = pointAt(*state.envelope, state.currentPoint);
    const EnvelopePoint p1 = pointAt(*state.envelope, state.nextPoint);
    std::int64_t dx = static_cast<std::int64_t>(p1.position) - p0.position;
    if (dx == 0) {
        dx = 1;
    }
    const std::int64_t t = ((static_cast<std::int64_t>(p1.position) - state.position) * 65536) / dx;
    const std::int64_t value = (p1.value * (65536 - t) + p0.value * t) >> 16;
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, maxValue));
}

// Moves one unit per call. While the key is held, an envelope whose current point is the sustain
// point stays put. On reaching the next point it steps to the following segment, or, when that
// point is the loop end and the loop may run, goes back to loopStart. Example: a loop 1..3 sets
// current 1, next 2 and point 1's position.
void TrackerPlayer::advanceEnvelope(EnvelopeState& state, bool keyOn) {
    if (!envelopeOn(state)) {
        return;
    }
    const Envelope& env = *state.envelope;
    const int count = env.pointCount;
    // Sustain and loop points outside the envelope are ignored.
    const bool sustain = (env.flags & ENV_SUSTAIN) != 0 && env.sustainPoint < count;
    const bool loop = (env.flags & ENV_LOOP) != 0 && env.loopStart <= env.loopEnd && env.loopEnd < count;
    if (sustain && state.currentPoint == env.sustainPoint && keyOn) {
        return;
    }
    if (state.nextPoint >= count) {
        return; // past the last point: the value holds
    }
    const int nextX = pointAt(env, state.nextPoint).position;
    if (state.position < nextX) {
        state.position += 1;
    }
    if (state.position >= nextX) {
        if (loop && ((env.flags & ENV_LOOP_WHILE_HELD) == 0 || keyOn) && state.nextPoint == env.loopEnd) {
            state.currentPoint = env.loopStart;
            state.nextPoint = env.loopStart + 1;
            state.position = pointAt(env, env.loopStart).position;
        } else {
            state.currentPoint += 1;
            state.nextPoint += 1;
        }
    }
}

// vibratoType is stored plus one so that 0 means no auto-vibrato, and applyPitchModifiers handles
// types 1 to 4. Fadeout restarts at full volume, 65536.
void TrackerPlayer::startEnvelopes(int c, int sample) {
    ChannelState& st = channelStates[c];
    const SampleRecord& smp = module->samples[sample];
    followEnvelope(st.volumeEnv, module->volumeEnvelopes, smp.volumeEnvelope);
    followEnvelope(st.panningEnv, module->panningEnvelopes, smp.panningEnvelope);
    followEnvelope(st.pitchEnv, module->pitchEnvelopes, smp.pitchEnvelope);
    followEnvelope(st.vibratoEnv, module->vibratoEnvelopes, smp.vibratoEnvelope);
    if (smp.vibratoDepth != 0 && smp.vibratoRate != 0) {
        st.autoVibratoType = static_cast<std::uint8_t>(smp.vibratoType + 1);
        st.autoVibratoDepth = smp.vibratoDepth;
        st.autoVibratoRate = smp.vibratoRate;
        st.autoVibratoSweep = smp.vibratoSweep;
        st.autoVibratoSweepCount = 0;
    } else {
        st.autoVibratoType = 0;
    }
    st.fadeoutVolume = 65536;
    st.fadeoutSpeed = smp.fadeout;
}

// Chains the envelope, the fadeout, the channel volume and the global volume; with no volume
// envelope the first factor is 256 >> 7, a doubling. Example: volume 64 gives 128, full fadeout
// keeps 128, channel volume 255 gives 127 and global volume 255 gives 126.
int TrackerPlayer::mixerVolume(const ChannelState& st, int volume) const {
    int v = (volume * envelopeValue(st.volumeEnv, 256, 256)) >> 7;
    v = static_cast<int>((static_cast<std::int64_t>(v) * st.fadeoutVolume) >> 16);
    v = (v * st.channelVolume) >> 8;
    return (v * globalVolume) >> 8;
}

int TrackerPlayer::mixerPanning(const ChannelState& st) const {
    const int swing = envelopeValue(st.panningEnv, 128, 255) - 128;
    // The envelope's swing is scaled by the distance to the nearer edge, so a centred channel
    // swings fully and a hard-panned one not at all. Example: panning 64 with swing +64 gives 64 +
    // 64 * 64 / 128 = 96.
    return std::clamp(st.panning + swing * (128 - std::abs(st.panning - 128)) / 128, 0, 255);
}

// Runs once per tick. The outputs are computed before the envelopes advance, so each tick uses the
// positions the previous tick left. Envelopes with a speed are left to runEnvelopeClocks, and
// fadeout runs only while a volume envelope is on and the key is released.
void TrackerPlayer::updateChannels() {
    for (std::size_t i = 0; i < liveList.size() && liveList[i] < channelsInUse; ++i) {
        const int c = liveList[i];
        ChannelState& st = channelStates[c];
        MixChannel& mix = mixChannels[c];
        if (st.period != 0 && (st.flags & CH_EFFECT_SETS_FREQUENCY) == 0) {
            setChannelFrequency(c, st.period);
        }
        if ((st.flags & CH_EFFECT_SETS_VOLUME) == 0) {
            mix.volume = mixerVolume(st, st.volume);
        }
        mix.panning = mixerPanning(st);
        for (EnvelopeState* env : {&st.volumeEnv, &st.panningEnv, &st.pitchEnv, &st.vibratoEnv}) {
            if (env->envelope != nullptr && env->envelope->speed == 0) {
                advanceEnvelope(*env, st.keyOn != 0);
            }
        }
        if (envelopeOn(st.volumeEnv) && st.keyOn == 0) {
            st.fadeoutVolume = std::max(0, st.fadeoutVolume - st.fadeoutSpeed);
        }
        if (st.autoVibratoType != 0) {
            st.autoVibratoPos = static_cast<std::uint8_t>(st.autoVibratoPos + st.autoVibratoRate);
            if (st.autoVibratoSweepCount < st.autoVibratoSweep) {
                st.autoVibratoSweepCount += 1;
            }
        }
    }
}

// Runs on every mix block when the song's EnvelopeSpeeds flag is set. Each clocked envelope steps
// when its 32-bit phase wraps. Only the outputs that envelope feeds are recomputed, and these
// still give way to effects that set frequency or volume themselves.
void TrackerPlayer::runEnvelopeClocks() {
    for (std::size_t i = 0; i < liveList.size() && liveList[i] < channelsInUse; ++i) {
        const int c = liveList[i];
        ChannelState& st = channelStates[c];
        MixChannel& mix = mixChannels[c];
        const auto clock = [&st](EnvelopeState& env) {
            if (env.envelope == nullptr || env.envelope->speed == 0) {
                return false;
            }
            const std::uint32_t before = env.clockPhase;
            env.clockPhase += env.clockIncrement;
            // An unsigned add that wraps comes out below the old phase; any other result means no
            // step this block.
            if (env.clockPhase >= before) {
                return false;
            }
            advanceEnvelope(env, st.keyOn != 0);
            return true;
        };
        if (clock(st.volumeEnv) && (st.flags & CH_EFFECT_SETS_VOLUME) == 0) {
            mix.volume = mixerVolume(st, st.volume);
        }
        if (clock(st.panningEnv)) {
            mix.panning = mixerPanning(st);
        }
        const bool pitchMoved = clock(st.pitchEnv);
        const bool vibratoMoved = clock(st.vibratoEnv);
        if ((pitchMoved || vibratoMoved) && st.period != 0 && (st.flags & CH_EFFECT_SETS_FREQUENCY) == 0) {
            setChannelFrequency(c, st.period);
        }
    }
}

} // namespace tarnwick

// Tracker note effects: where a note starts, play direction, retriggers, note cuts and timed key-offs.
#include "player/TrackerEffects.h"

#include "core/SongRules.h"

namespace tarnwick {

namespace {

int multiRetrigVolume(int x, int volume) {
    switch (x) {
    case 1: return std::max(0, volume - 4);
    case 2: return std::max(0, volume - 8);
    case 3: return std::max(0, volume - 16);
    case 4: return std::max(0, volume - 32);
    case 5: return std::max(0, volume - 64);
    case 6: return 2 * volume / 3;
    case 7: return volume / 2;
    case 9: return std::min(255, volume + 4);
    case 0xA: return std::min(255, volume + 8);
    case 0xB: return std::min(255, volume + 16);
    case 0xC: return std::min(255, volume + 32);
    case 0xD: return std::min(255, volume + 64);
    case 0xE: return std::min(255, 3 * volume / 2);
    case 0xF: return std::min(255, 2 * volume);
    default: return volume;
    }
}

} // namespace

bool TrackerPlayer::Effects::sampleOffsetRow(TrackerPlayer& p, const Column& col) {
    p.startOffsets[static_cast<std::size_t>(col.channel)] = col.m * 256;
    return offsetRestartsSample(*p.module);
}

// The offset's high byte; the next column's operand gives the byte below it.
void TrackerPlayer::Effects::sampleOffsetHighRow(TrackerPlayer& p, const Column& col) {
    p.startOffsets[static_cast<std::size_t>(col.channel)] = (col.next * 256 + col.v) * 256;
}

// 0 forward, 1 backward (the sounding sample at once), 2 ping-pong loops for the row's notes, 3 loop off.
void TrackerPlayer::Effects::setPlayModeRow(TrackerPlayer& p, const Column& col) {
    ChannelState& st = col.st;
    MixChannel& mix = p.mixChannels[static_cast<std::size_t>(col.channel)];
    const bool sounding = (mix.flags & MIX_ACTIVE) != 0;
    if (col.v == 0) {
        st.flags = (st.flags & ~CH_PLAY_BACKWARD) | CH_PLAY_FORWARD;
        if (!sounding) return;
        mix.flags &= ~MIX_BACKWARD;
        if (mix.position >= mix.loopEnd) mix.position = mix.loopStart;
    } else if (col.v == 1) {
        st.flags = (st.flags & ~CH_PLAY_FORWARD) | CH_PLAY_BACKWARD;
        if (!sounding) return;
        mix.flags |= MIX_BACKWARD;
        if (mix.position < mix.loopStart) mix.position = mix.loopEnd;
    } else if (col.v == 2) {
        st.flags |= CH_PINGPONG_LOOPS;
    } else if (col.v == 3) {
        mix.flags &= ~MIX_LOOP_MASK;
        mix.loopEnd = mix.sampleLength;
    }
}

void TrackerPlayer::Effects::retriggerTick(TrackerPlayer& p, const Column& col) {
    if (col.v != 0 && laterTick(p) && p.tickCounter % col.v == 0) p.triggerSample(col.channel);
}

// Every y ticks the volume changes by x's rule and the sample starts again.
void TrackerPlayer::Effects::multiRetrigTick(TrackerPlayer& p, const Column& col) {
    const int y = col.m & 15;
    if (y == 0 || !laterTick(p) || p.tickCounter % y != 0) return;
    col.st.volume = multiRetrigVolume(col.m >> 4, col.st.volume);
    p.triggerSample(col.channel);
}

void TrackerPlayer::Effects::noteCutTick(TrackerPlayer& p, const Column& col) {
    if ((p.module->songFlags & IgnoreNoteCutZero) != 0 && col.v == 0) return;
    if (p.tickCounter == col.v) col.st.volume = 0;
}

void TrackerPlayer::Effects::keyOffTick(TrackerPlayer& p, const Column& col) {
    if (p.tickCounter != col.v) return;
    if (!p.volumeEnvelopeOn(col.st)) col.st.volume = 0;
    col.st.keyOn = 0;
}

} // namespace tarnwick

// Tracker modulation effects: vibrato, tremolo and the arpeggios, which set the heard pitch or volume per
// tick.
#include "player/TrackerEffects.h"

namespace tarnwick {

namespace {

// Each non-zero nibble of the operand replaces the stored speed or depth.
void takeSpeedAndDepth(std::uint8_t v, std::uint8_t& speed, std::uint8_t& depth) {
    if ((v >> 4) != 0) speed = v >> 4;
    if ((v & 15) != 0) depth = v & 15;
}

// The sine swing of a speed and depth at a position (which moves on), or 0 on a row's first tick.
int swing(bool laterTick, std::uint8_t& position, std::uint8_t speed, std::uint8_t depth, int depthShift,
          bool roundDown) {
    if (!laterTick) return 0;
    int delta = (kSineTable[position % 32] * depth) >> depthShift;
    if (roundDown) delta &= ~3;
    if (position % 64 > 31) delta = -delta;
    position = static_cast<std::uint8_t>(position + speed);
    return delta;
}

void vibrate(TrackerPlayer& p, bool laterTick, ChannelState& st, int channel, std::size_t k, int depthShift,
             bool roundDown) {
    const int delta = swing(laterTick, st.vibPos[k], st.vibSpeed[k], st.vibDepth[k], depthShift, roundDown);
    p.setChannelFrequency(channel, st.period + delta);
}

// Note t heard on the channel, with the pitch slides made since its own note started.
void playNoteOnTop(TrackerPlayer& p, const ChannelState& st, int channel, int t) {
    const int period = p.periodFor(t, st.relativeNote, st.finetune) + st.period -
                       p.periodFor(st.note, st.relativeNote, st.finetune);
    p.setChannelFrequency(channel, period);
}

} // namespace

// 0x04 swings by depth / 32 in steps of four period units, 0x4A by depth / 128.
void TrackerPlayer::Effects::vibratoTick(TrackerPlayer& p, const Column& col) {
    const auto k = static_cast<std::size_t>(col.index);
    takeSpeedAndDepth(col.v, col.st.vibSpeed[k], col.st.vibDepth[k]);
    const bool fine = col.code == FineVibrato;
    vibrate(p, laterTick(p), col.st, col.channel, k, fine ? 7 : 5, !fine);
}

// Vibrates with the speed and depth stored before; its own operand is a volume slide.
void TrackerPlayer::Effects::vibratoVolSlideTick(TrackerPlayer& p, const Column& col) {
    vibrate(p, laterTick(p), col.st, col.channel, static_cast<std::size_t>(col.index), 5, true);
    volumeSlideAlongside(p, col);
}

void TrackerPlayer::Effects::tremoloTick(TrackerPlayer& p, const Column& col) {
    ChannelState& st = col.st;
    const auto k = static_cast<std::size_t>(col.index);
    takeSpeedAndDepth(col.v, st.tremSpeed[k], st.tremDepth[k]);
    const bool later = laterTick(p);
    const int delta = swing(later, st.tremPos[k], st.tremSpeed[k], st.tremDepth[k], 4, true);
    const int heard = later ? std::clamp(st.volume + delta, 0, 255) : st.volume;
    p.mixChannels[static_cast<std::size_t>(col.channel)].volume = p.mixerVolume(st, heard);
}

void TrackerPlayer::Effects::arpeggioTick(TrackerPlayer& p, const Column& col) {
    ChannelState& st = col.st;
    if (st.note == 0) return;
    const int r = p.tickCounter % 3;
    const int t = r == 0 ? st.note : (r == 1 ? st.note + (col.m >> 4) : st.note + (col.m & 15));
    if ((p.module->songFlags & AbsoluteArpeggio) == 0) {
        playNoteOnTop(p, col.st, col.channel, t);
        return;
    }
    st.period = p.periodFor(t, st.relativeNote, st.finetune);
    p.setChannelFrequency(col.channel, st.period);
}

// 0x56 cycles note - x, note, note + y; 0x57 note, note + y, note, note - x; 0x58 note + y, note + y, note.
void TrackerPlayer::Effects::noteCycleTick(TrackerPlayer& p, const Column& col) {
    const int note = col.st.note;
    if (note == 0) return;
    const int down = col.v >> 4;
    const int up = col.v & 15;
    int t = note;
    if (col.code == ArpeggioLowMidHigh) {
        const int r = p.tickCounter % 3;
        t = r == 0 ? note - down : (r == 1 ? note : note + up);
    } else if (col.code == ArpeggioMidHighMidLow) {
        const int r = p.tickCounter % 4;
        t = r == 1 ? note + up : (r == 3 ? note - down : note);
    } else {
        t = p.tickCounter % 3 == 2 ? note : note + up;
    }
    playNoteOnTop(p, col.st, col.channel, t);
}

} // namespace tarnwick

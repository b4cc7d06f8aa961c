// Tracker pitch effects: pitch slides in their plain, fine and combined forms, tone portamento, note slides.
#include "player/TrackerEffects.h"

namespace tarnwick {

namespace {

// A higher pitch is a lower period, never below 50; a lower pitch stops at the largest period.
int raisedPitch(int period, int amount) {
    return std::max(50, period - amount);
}

int loweredPitch(int period, int amount) {
    return std::min(TrackerPlayer::kMaxPeriod, period + amount);
}

// Moves the period towards the glide target by 4 x speed, stopping on it.
void glide(bool laterTick, ChannelState& st, int speed) {
    if (!laterTick || st.portaTargetNote == 0) return;
    const int amount = 4 * speed;
    if (st.portaTargetPeriod > st.period) {
        st.period = std::min(st.portaTargetPeriod, st.period + amount);
    } else if (st.portaTargetPeriod < st.period) {
        st.period = std::max(st.portaTargetPeriod, st.period - amount);
    }
}

} // namespace

// 0x01 and 0x02 move four period units per unit, 0x4D and 0x4E one.
void TrackerPlayer::Effects::portaTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p)) return;
    const int amount = (col.code == PortaUp || col.code == PortaDown) ? 4 * col.m : col.m;
    const bool up = col.code == PortaUp || col.code == PortaUpUnscaled;
    col.st.period = up ? raisedPitch(col.st.period, amount) : loweredPitch(col.st.period, amount);
}

// 0xFy (four units per step) and 0xEy (the half forms halve y) are fine slides done once as the row starts.
void TrackerPlayer::Effects::portaComboRow(TrackerPlayer&, const Column& col) {
    if (col.m < 0xE0) return;
    const int y = col.m & 15;
    const bool half = col.code == PortaUpComboHalf || col.code == PortaDownComboHalf;
    const int amount = (col.m >> 4) == 0xF ? 4 * y : (half ? y / 2 : y);
    const bool up = col.code == PortaUpComboHalf || col.code == PortaUpCombo;
    col.st.period = up ? raisedPitch(col.st.period, amount) : loweredPitch(col.st.period, amount);
}

void TrackerPlayer::Effects::portaComboTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p) || col.m > 0xDF) return;
    const bool up = col.code == PortaUpComboHalf || col.code == PortaUpCombo;
    col.st.period = up ? raisedPitch(col.st.period, 4 * col.m) : loweredPitch(col.st.period, 4 * col.m);
}

// 0x31 and 0x32 move four period units per unit, 0x41 and 0x42 one.
void TrackerPlayer::Effects::finePortaRow(TrackerPlayer&, const Column& col) {
    const bool extraFine = col.code == ExtraFinePortaUp || col.code == ExtraFinePortaDown;
    const int amount = extraFine ? col.m : 4 * col.m;
    const bool up = col.code == FinePortaUp || col.code == ExtraFinePortaUp;
    col.st.period = up ? raisedPitch(col.st.period, amount) : loweredPitch(col.st.period, amount);
}

void TrackerPlayer::Effects::tonePortaTick(TrackerPlayer& p, const Column& col) {
    glide(laterTick(p), col.st, col.m);
}

// Glides at the speed the last 0x03 left; its own operand is a volume slide.
void TrackerPlayer::Effects::tonePortaVolSlideTick(TrackerPlayer& p, const Column& col) {
    glide(laterTick(p), col.st, col.st.memory(MemoryGroup::TonePortamento, col.index));
    volumeSlideAlongside(p, col);
}

void TrackerPlayer::Effects::noteSlideRow(TrackerPlayer& p, const Column& col) {
    ChannelState& st = col.st;
    if (col.code == NoteSlideDown) {
        if (st.note <= col.v) return;
        st.note = std::max(36, st.note - col.v);
    } else {
        if (st.note >= 120 - col.v) return;
        st.note = std::min(72, st.note + col.v);
    }
    st.period = p.periodFor(st.note, st.relativeNote, st.finetune);
}

} // namespace tarnwick

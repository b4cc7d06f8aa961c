// Tracker song effects: tempo, position jumps, pattern breaks, pattern loops and pattern delays.
#include "player/TrackerEffects.h"

namespace tarnwick {

// Operands 1 to 31 set the speed, which the row's prescan has done already; 32 and up set the BPM.
void TrackerPlayer::Effects::setSpeedOrBpmRow(TrackerPlayer& p, const Column& col) {
    if (col.v >= 32) p.setBpm(col.v);
}

void TrackerPlayer::Effects::setBpmRow(TrackerPlayer& p, const Column& col) {
    if (col.v != 0) p.setBpm(col.v);
}

// 0x0B goes to row 0 of the order; 0x2B takes the row from the next column's operand.
void TrackerPlayer::Effects::positionJumpRow(TrackerPlayer& p, const Column& col) {
    p.jumpPending = true;
    p.jumpOrder = col.v;
    p.jumpRow = col.code == PositionJumpRow ? col.next : 0;
}

// The row is written as two decimal digits; other nibbles count on regardless (0x1A is row 20).
void TrackerPlayer::Effects::patternBreakRow(TrackerPlayer& p, const Column& col) {
    p.breakPending = true;
    p.breakRow = static_cast<std::uint8_t>((col.v >> 4) * 10 + (col.v & 15));
}

void TrackerPlayer::Effects::patternLoopRow(TrackerPlayer& p, const Column& col) {
    ChannelState& st = col.st;
    // Several loop columns in one cell would fight over one counter; the last one speaks for the cell.
    for (int k = col.index + 1; k < p.slotCount; ++k) {
        if (st.effectCodes[static_cast<std::size_t>(k)] == PatternLoop) return;
    }
    if (col.v == 0) {
        st.loopPending = 0;
        st.loopStartRow = p.row;
    } else if (st.loopCount >= col.v) {
        // The loop is over; its start row stays for a later loop command without a start of its own.
        st.loopPending = 0;
        st.loopCount = 0;
    } else {
        st.loopPending = 1;
        st.loopCount += 1;
    }
}

void TrackerPlayer::Effects::patternDelayRow(TrackerPlayer& p, const Column& col) {
    p.patternDelayActive = true;
    p.patternDelayTicks = (col.v + 1) * p.speed;
}

} // namespace tarnwick

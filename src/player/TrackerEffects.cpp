// Tracker effect dispatch: keeps the effect memories and hands each column to its effect's row or tick
// function.
#include "player/TrackerEffects.h"

namespace tarnwick {

namespace {

// Writes a non-zero operand into the memory of the code's group and returns that memory; a code without a
// memory gets its operand back.
std::uint8_t remember(ChannelState& st, std::uint8_t code, int column, std::uint8_t v) {
    // The group, not the code, picks the memory, so codes of one group share a single remembered
    // operand per effect column, and what column 1 stores is never seen by column 0.
    const MemoryGroup group = memoryGroupOf(code);
    if (group == MemoryGroup::None) return v;
    std::uint8_t& memory = st.memory(group, column);
    // A zero operand leaves the memory as it is and the stored value comes back instead: 0x24 on
    // one row, then 0x00 on the next, both yield 0x24.
    if (v != 0) memory = v;
    return memory;
}

// Reads the memory without writing it, for use on ticks: the row pass already stored any non-zero
// operand, so every tick of the row sees the value the row saw.
std::uint8_t recall(const ChannelState& st, std::uint8_t code, int column, std::uint8_t v) {
    const MemoryGroup group = memoryGroupOf(code);
    return group == MemoryGroup::None ? v : st.memory(group, column);
}

} // namespace

// Runs every effect slot of the cell in slot order. remember runs for each slot, so a code handled
// only on ticks still has its memory updated once, here, as the row starts. Returns whether any
// sample offset asked for the current note to restart.
bool TrackerPlayer::rowEffects(int c, const PatternCell& cell) {
    ChannelState& st = channelStates[c];
    bool restartNote = false;
    for (int k = 0; k < slotCount; ++k) {
        const std::uint8_t code = cell.effect(k);
        const std::uint8_t v = cell.operand(k);
        // The last field is the next slot's operand, wrapping from the last slot back to slot 0;
        // with a single slot it is the effect's own operand. A slotCount of 0 never enters the
        // loop, so the modulo never divides by zero.
        const Column col{st, c, k, code, v, remember(st, code, k, v), cell.operand((k + 1) % slotCount)};
        switch (code) {
        case SetVolume: Effects::setVolumeRow(*this, col); break;
        case SetChannelVolume: Effects::setChannelVolumeRow(*this, col); break;
        case FineVolSlideUp:
        case FineVolSlideDown:
        case FineVolSlideUpUnscaled:
        case FineVolSlideDownUnscaled: Effects::fineVolumeSlideRow(*this, col); break;
        case VolSlideUpCombo:
        case VolSlideDownCombo: Effects::volumeSlideComboRow(*this, col); break;
        case VolSlideCombo: Effects::fineOrNormalVolumeSlideRow(*this, col); break;
        case SetGlobalVolume: Effects::setGlobalVolumeRow(*this, col); break;
        case PortaUpComboHalf:
        case PortaDownComboHalf:
        case PortaUpCombo:
        case PortaDownCombo: Effects::portaComboRow(*this, col); break;
        case FinePortaUp:
        case FinePortaDown:
        case ExtraFinePortaUp:
        case ExtraFinePortaDown: Effects::finePortaRow(*this, col); break;
        case NoteSlideDown:
        case NoteSlideUp: Effects::noteSlideRow(*this, col); break;
        // The call stands first in the || so that it still runs when an earlier slot has already
        // set restartNote.
        case SampleOffset: restartNote = Effects::sampleOffsetRow(*this, col) || restartNote; break;
        case SampleOffsetHigh: Effects::sampleOffsetHighRow(*this, col); break;
        case SetPlayMode: Effects::setPlayModeRow(*this, col); break;
        case SetPanning: Effects::setPanningRow(*this, col); break;
        case SetSpeedOrBpm: Effects::setSpeedOrBpmRow(*this, col); break;
        case SetBpm: Effects::setBpmRow(*this, col); break;
        case PositionJump:
        case PositionJumpRow: Effects::positionJumpRow(*this, col); break;
        case PatternBreak: Effects::patternBreakRow(*this, col); break;
        case PatternLoop: Effects::patternLoopRow(*this, col); break;
        case PatternDelay: Effects::patternDelayRow(*this, col); break;
        default: break; // the memory store above is all this code does as its row starts
        }
    }
    return restartNote;
}

// Stops at the first liveList entry that is not below channelsInUse, so any live channel listed
// after that entry gets no tick effects on this tick.
void TrackerPlayer::applyTickEffects() {
    for (std::size_t i = 0; i < liveList.size() && liveList[i] < channelsInUse; ++i) {
        const int c = liveList[i];
        for (int k = 0; k < slotCount; ++k) {
            tickEffect(c, k);
        }
    }
}

// Works from the codes and operands that processRow copied into the channel state, not from the
// cell, which is what keeps an effect running on every tick of its row.
void TrackerPlayer::tickEffect(int c, int k) {
    ChannelState& st = channelStates[c];
    const std::uint8_t code = st.effectCodes[k];
    if (code == EffectNone) return;
    const std::uint8_t v = st.operands[k];
    // Tick functions get 0 where row functions get the next slot's operand.
    const Column col{st, c, k, code, v, recall(st, code, k, v), 0};
    switch (code) {
    case VolSlide: Effects::volumeSlideTick(*this, col); break;
    case VolSlideUpCombo:
    case VolSlideDownCombo: Effects::volumeSlideComboTick(*this, col); break;
    case VolSlideCombo: Effects::fineOrNormalVolumeSlideTick(*this, col); break;
    case GlobalVolSlide: Effects::globalVolumeSlideTick(*this, col); break;
    case PortaUp:
    case PortaDown:
    case PortaUpUnscaled:
    case PortaDownUnscaled: Effects::portaTick(*this, col); break;
    case PortaUpComboHalf:
    case PortaDownComboHalf:
    case PortaUpCombo:
    case PortaDownCombo: Effects::portaComboTick(*this, col); break;
    case TonePorta: Effects::tonePortaTick(*this, col); break;
    case TonePortaVolSlide: Effects::tonePortaVolSlideTick(*this, col); break;
    case Vibrato:
    case FineVibrato: Effects::vibratoTick(*this, col); break;
    case VibratoVolSlide: Effects::vibratoVolSlideTick(*this, col); break;
    case Tremolo: Effects::tremoloTick(*this, col); break;
    case Arpeggio: Effects::arpeggioTick(*this, col); break;
    case ArpeggioLowMidHigh:
    case ArpeggioMidHighMidLow:
    case ArpeggioHighHighMid: Effects::noteCycleTick(*this, col); break;
    case Retrigger: Effects::retriggerTick(*this, col); break;
    case MultiRetrig: Effects::multiRetrigTick(*this, col); break;
    case NoteCut: Effects::noteCutTick(*this, col); break;
    case KeyOffAtTick: Effects::keyOffTick(*this, col); break;
    case PanningSlide: Effects::panningSlideTick(*this, col); break;
    case PanGlobalSlide: Effects::panOrGlobalVolumeSlideTick(*this, col); break;
    default: break;
    }
}

} // namespace tarnwick

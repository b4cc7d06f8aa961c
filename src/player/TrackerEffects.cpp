// Tracker player effects that act on every tick of a row: slides, vibrato, tremolo, arpeggios, retriggers.
#include "player/TrackerPlayer.h"

#include <algorithm>

namespace tarnwick {

namespace {

// A slide pair: the upward nibble wins when both are set.
struct SlidePair {
    int up = 0;
    int down = 0;
};

SlidePair slidePair(std::uint8_t memory) {
    const int x = memory >> 4;
    return {x, x != 0 ? 0 : memory & 15};
}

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

void TrackerPlayer::applyTickEffects() {
    for (int c = 0; c < channelsInUse; ++c) {
        for (int k = 0; k < slotCount; ++k) {
            tickEffect(c, k);
        }
    }
}

void TrackerPlayer::volumeSlidePair(ChannelState& st, std::uint8_t memory) {
    const SlidePair pair = slidePair(memory);
    if (pair.up != 0) {
        st.volume = std::min(255, st.volume + 4 * pair.up);
    } else {
        st.volume = std::max(0, st.volume - 4 * pair.down);
    }
}

void TrackerPlayer::vibrato(int c, int k, int depthShift, bool roundDown, bool readOperand) {
    ChannelState& st = channelStates[c];
    if (readOperand) {
        const std::uint8_t v = st.operands[k];
        if ((v >> 4) != 0) {
            st.vibSpeed[k] = v >> 4;
        }
        if ((v & 15) != 0) {
            st.vibDepth[k] = v & 15;
        }
    }
    int delta = 0;
    if (tickCounter != 0) {
        delta = (kSineTable[st.vibPos[k] % 32] * st.vibDepth[k]) >> depthShift;
        if (roundDown) {
            delta &= ~3;
        }
        if (st.vibPos[k] % 64 > 31) {
            delta = -delta;
        }
        st.vibPos[k] = static_cast<std::uint8_t>(st.vibPos[k] + st.vibSpeed[k]);
    }
    setChannelFrequency(c, st.period + delta);
}

void TrackerPlayer::tickEffect(int c, int k) {
    ChannelState& st = channelStates[c];
    const std::uint8_t v = st.operands[k];
    const bool later = tickCounter != 0;
    const bool fastSlides = (module->songFlags & FastVolumeSlides) != 0;
    const auto raise = [](int period, int amount) {
        return std::min(TrackerPlayer::kMaxPeriod, period + amount);
    };
    const auto lower = [](int period, int amount) { return std::max(50, period - amount); };
    const auto tonePortamento = [&] {
        if (!later || st.portaTargetNote == 0) {
            return;
        }
        const int amount = 4 * st.tonePortaMemory[k];
        if (st.portaTargetPeriod > st.period) {
            st.period = std::min(st.portaTargetPeriod, st.period + amount);
        } else if (st.portaTargetPeriod < st.period) {
            st.period = std::max(st.portaTargetPeriod, st.period - amount);
        }
    };
    const auto noteCycle = [&](int t) {
        const int p = periodFor(t, st.relativeNote, st.finetune) + st.period -
                      periodFor(st.note, st.relativeNote, st.finetune);
        setChannelFrequency(c, p);
    };

    switch (st.effectCodes[k]) {
    case PortaUp:
        if (later) {
            st.period = lower(st.period, 4 * st.pitchSlideMemory[k]);
        }
        break;
    case PortaDown:
        if (later) {
            st.period = raise(st.period, 4 * st.pitchSlideMemory[k]);
        }
        break;
    case TonePorta: tonePortamento(); break;
    case Vibrato: vibrato(c, k, 5, true, true); break;
    case TonePortaVolSlide:
        tonePortamento();
        if (later || fastSlides) {
            volumeSlidePair(st, st.volumeSlideMemory[k]);
        }
        break;
    case VibratoVolSlide:
        vibrato(c, k, 5, true, false);
        if (later || fastSlides) {
            volumeSlidePair(st, st.volumeSlideMemory[k]);
        }
        break;
    case Tremolo: {
        if ((v >> 4) != 0) {
            st.tremSpeed[k] = v >> 4;
        }
        if ((v & 15) != 0) {
            st.tremDepth[k] = v & 15;
        }
        int w = st.volume;
        if (later) {
            int delta = ((kSineTable[st.tremPos[k] % 32] * st.tremDepth[k]) >> 4) & ~3;
            if (st.tremPos[k] % 64 > 31) {
                delta = -delta;
            }
            w = std::clamp(st.volume + delta, 0, 255);
            st.tremPos[k] = static_cast<std::uint8_t>(st.tremPos[k] + st.tremSpeed[k]);
        }
        mixChannels[c].volume = mixerVolume(st, w);
        break;
    }
    case VolSlide:
        if (later) {
            volumeSlidePair(st, st.volumeSlideMemory[k]);
        }
        break;
    case GlobalVolSlide:
        if (later) {
            const SlidePair pair = slidePair(st.globalVolumeMemory[k]);
            globalVolume = pair.up != 0 ? std::min(255, globalVolume + 4 * pair.up)
                                        : std::max(0, globalVolume - 4 * pair.down);
        }
        break;
    case PanningSlide:
        if (later) {
            const SlidePair pair = slidePair(st.panningSlideMemory[k]);
            st.panning =
                pair.up != 0 ? std::min(255, st.panning + pair.up) : std::max(0, st.panning - pair.down);
        }
        break;
    case MultiRetrig: {
        const int m = st.retrigMemory[k];
        const int y = m & 15;
        if (y != 0 && later && tickCounter % y == 0) {
            st.volume = multiRetrigVolume(m >> 4, st.volume);
            triggerSample(c);
        }
        break;
    }
    case PanGlobalSlide:
        if (later) {
            const int y = v & 15;
            switch (v >> 4) {
            case 1: st.panning = std::max(0, st.panning - y); break;
            case 2: st.panning = std::min(255, st.panning + y); break;
            case 0xA: globalVolume = std::min(255, globalVolume + y); break;
            case 0xB: globalVolume = std::max(0, globalVolume - y); break;
            default: break;
            }
        }
        break;
    case Arpeggio: {
        if (st.note == 0) {
            break;
        }
        const int m = st.arpeggioMemory[k];
        const int r = tickCounter % 3;
        const int t = r == 0 ? st.note : (r == 1 ? st.note + (m >> 4) : st.note + (m & 15));
        int p = 0;
        if ((module->songFlags & AbsoluteArpeggio) != 0) {
            st.period = periodFor(t, st.relativeNote, st.finetune);
            p = st.period;
        } else {
            p = periodFor(t, st.relativeNote, st.finetune) + st.period -
                periodFor(st.note, st.relativeNote, st.finetune);
        }
        setChannelFrequency(c, p);
        break;
    }
    case Retrigger:
        if (v != 0 && later && tickCounter % v == 0) {
            triggerSample(c);
        }
        break;
    case NoteCut:
        if (!((module->songFlags & IgnoreNoteCutZero) != 0 && v == 0) && tickCounter == v) {
            st.volume = 0;
        }
        break;
    case PortaUpComboHalf:
    case PortaUpCombo:
        if (later && st.pitchSlideMemory[k] <= 0xDF) {
            st.period = lower(st.period, 4 * st.pitchSlideMemory[k]);
        }
        break;
    case PortaDownComboHalf:
    case PortaDownCombo:
        if (later && st.pitchSlideMemory[k] <= 0xDF) {
            st.period = raise(st.period, 4 * st.pitchSlideMemory[k]);
        }
        break;
    case VolSlideUpCombo:
        if (later && st.volumeSlideMemory[k] <= 0xDF) {
            st.volume = std::min(255, st.volume + st.volumeSlideMemory[k]);
        }
        break;
    case VolSlideDownCombo:
        if (later && st.volumeSlideMemory[k] <= 0xDF) {
            st.volume = std::max(0, st.volume - st.volumeSlideMemory[k]);
        }
        break;
    case VolSlideCombo:
        if (later || fastSlides) {
            const int m = st.volumeSlideMemory[k];
            const int x = m >> 4;
            const int y = m & 15;
            if ((x == 15 && y != 0) || (y == 15 && x != 0)) {
                break; // fine slides, done at row time
            }
            if (x != 0) {
                st.volume = std::min(255, st.volume + 4 * x);
            } else if (y != 0) {
                st.volume = std::max(0, st.volume - 4 * y);
            }
        }
        break;
    case FineVibrato: vibrato(c, k, 7, false, true); break;
    case PortaUpUnscaled:
        if (later) {
            st.period = lower(st.period, st.pitchSlideMemory[k]);
        }
        break;
    case PortaDownUnscaled:
        if (later) {
            st.period = raise(st.period, st.pitchSlideMemory[k]);
        }
        break;
    case KeyOffAtTick:
        if (tickCounter == v) {
            if (!volumeEnvelopeOn(st)) {
                st.volume = 0;
            }
            st.keyOn = 0;
        }
        break;
    case ArpeggioLowMidHigh:
        if (st.note != 0) {
            const int r = tickCounter % 3;
            noteCycle(r == 0 ? st.note - (v >> 4) : (r == 1 ? st.note : st.note + (v & 15)));
        }
        break;
    case ArpeggioMidHighMidLow:
        if (st.note != 0) {
            const int r = tickCounter % 4;
            noteCycle(r == 1 ? st.note + (v & 15) : (r == 3 ? st.note - (v >> 4) : st.note));
        }
        break;
    case ArpeggioHighHighMid:
        if (st.note != 0) {
            noteCycle(tickCounter % 3 == 2 ? st.note : st.note + (v & 15));
        }
        break;
    default: break;
    }
}

} // namespace tarnwick

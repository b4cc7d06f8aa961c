// The tracker effects, one function per effect and family: what each does as its row starts and on each tick.
#pragma once

#include "player/TrackerPlayer.h"

#include <algorithm>

namespace tarnwick {

// A slide pair on a memory byte: the upward nibble wins when both are set.
struct SlidePair {
    int up = 0;
    int down = 0;
};

[[nodiscard]] inline SlidePair slidePair(std::uint8_t memory) {
    const int x = memory >> 4;
    return {x, x != 0 ? 0 : memory & 15};
}

// Row functions run once, when the channel's cell is processed; tick functions run on every tick of the
// row, tick 0 included. The dispatch in TrackerEffects.cpp has already stored a non-zero operand into the
// code's memory group, so each function reads the column's m where the effect has a memory.
struct TrackerPlayer::Effects {
    [[nodiscard]] static bool laterTick(const TrackerPlayer& p) { return p.tickCounter != 0; }

    // Volume (EffectsVolume.cpp).
    static void setVolumeRow(TrackerPlayer& p, const Column& col);
    static void setChannelVolumeRow(TrackerPlayer& p, const Column& col);
    static void fineVolumeSlideRow(TrackerPlayer& p, const Column& col);
    static void volumeSlideComboRow(TrackerPlayer& p, const Column& col);
    static void volumeSlideComboTick(TrackerPlayer& p, const Column& col);
    static void fineOrNormalVolumeSlideRow(TrackerPlayer& p, const Column& col);
    static void fineOrNormalVolumeSlideTick(TrackerPlayer& p, const Column& col);
    static void volumeSlideTick(TrackerPlayer& p, const Column& col);
    // The volume slide that 0x05 and 0x06 add to their glide or vibrato.
    static void volumeSlideAlongside(TrackerPlayer& p, const Column& col);
    static void setGlobalVolumeRow(TrackerPlayer& p, const Column& col);
    static void globalVolumeSlideTick(TrackerPlayer& p, const Column& col);

    // Pitch slides and portamento (EffectsPitch.cpp).
    static void portaTick(TrackerPlayer& p, const Column& col);
    static void portaComboRow(TrackerPlayer& p, const Column& col);
    static void portaComboTick(TrackerPlayer& p, const Column& col);
    static void finePortaRow(TrackerPlayer& p, const Column& col);
    static void tonePortaTick(TrackerPlayer& p, const Column& col);
    static void tonePortaVolSlideTick(TrackerPlayer& p, const Column& col);
    static void noteSlideRow(TrackerPlayer& p, const Column& col);

    // Vibrato, tremolo and arpeggios (EffectsModulation.cpp).
    static void vibratoTick(TrackerPlayer& p, const Column& col);
    static void vibratoVolSlideTick(TrackerPlayer& p, const Column& col);
    static void tremoloTick(TrackerPlayer& p, const Column& col);
    static void arpeggioTick(TrackerPlayer& p, const Column& col);
    static void noteCycleTick(TrackerPlayer& p, const Column& col);

    // Sample start, retriggers, cuts and key-offs (EffectsNote.cpp).
    // Returns true when the offset restarts the channel's current note (MTM).
    [[nodiscard]] static bool sampleOffsetRow(TrackerPlayer& p, const Column& col);
    static void sampleOffsetHighRow(TrackerPlayer& p, const Column& col);
    static void setPlayModeRow(TrackerPlayer& p, const Column& col);
    static void retriggerTick(TrackerPlayer& p, const Column& col);
    static void multiRetrigTick(TrackerPlayer& p, const Column& col);
    static void noteCutTick(TrackerPlayer& p, const Column& col);
    static void keyOffTick(TrackerPlayer& p, const Column& col);

    // Panning (EffectsPanning.cpp).
    static void setPanningRow(TrackerPlayer& p, const Column& col);
    static void panningSlideTick(TrackerPlayer& p, const Column& col);
    static void panOrGlobalVolumeSlideTick(TrackerPlayer& p, const Column& col);

    // Tempo and song position (EffectsSong.cpp).
    static void setSpeedOrBpmRow(TrackerPlayer& p, const Column& col);
    static void setBpmRow(TrackerPlayer& p, const Column& col);
    static void positionJumpRow(TrackerPlayer& p, const Column& col);
    static void patternBreakRow(TrackerPlayer& p, const Column& col);
    static void patternLoopRow(TrackerPlayer& p, const Column& col);
    static void patternDelayRow(TrackerPlayer& p, const Column& col);
};

} // namespace tarnwick

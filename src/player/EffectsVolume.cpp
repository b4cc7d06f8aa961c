// Tracker volume effects: set volume, fine and combined volume slides, channel volume and global volume.
#include "player/TrackerEffects.h"

namespace tarnwick {

namespace {

int louder(int volume, int amount) {
    return std::min(255, volume + amount);
}

int quieter(int volume, int amount) {
    return std::max(0, volume - amount);
}

void slideVolume(ChannelState& st, std::uint8_t memory) {
    const SlidePair pair = slidePair(memory);
    st.volume = pair.up != 0 ? louder(st.volume, 4 * pair.up) : quieter(st.volume, 4 * pair.down);
}

bool slidesOnTickZero(const Module& module) {
    return (module.songFlags & FastVolumeSlides) != 0;
}

} // namespace

void TrackerPlayer::Effects::setVolumeRow(TrackerPlayer&, const Column& col) {
    col.st.volume = col.v;
}

void TrackerPlayer::Effects::setChannelVolumeRow(TrackerPlayer&, const Column& col) {
    col.st.channelVolume = col.v;
}

// 0x3A and 0x3B move four steps per unit, 0x4B and 0x4C one.
void TrackerPlayer::Effects::fineVolumeSlideRow(TrackerPlayer&, const Column& col) {
    const bool scaled = col.code == FineVolSlideUp || col.code == FineVolSlideDown;
    const int amount = scaled ? 4 * col.m : col.m;
    const bool up = col.code == FineVolSlideUp || col.code == FineVolSlideUpUnscaled;
    col.st.volume = up ? louder(col.st.volume, amount) : quieter(col.st.volume, amount);
}

// 0xEy and 0xFy are fine slides done once as the row starts; lower operands slide on later ticks.
void TrackerPlayer::Effects::volumeSlideComboRow(TrackerPlayer&, const Column& col) {
    if (col.m < 0xE0) return;
    const int y = col.m & 15;
    const int amount = (col.m >> 4) == 0xF ? 4 * y : y;
    col.st.volume =
        col.code == VolSlideUpCombo ? louder(col.st.volume, amount) : quieter(col.st.volume, amount);
}

void TrackerPlayer::Effects::volumeSlideComboTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p) || col.m > 0xDF) return;
    col.st.volume =
        col.code == VolSlideUpCombo ? louder(col.st.volume, col.m) : quieter(col.st.volume, col.m);
}

// 0xxF and 0xFy are fine slides, done here once; anything else slides per tick.
void TrackerPlayer::Effects::fineOrNormalVolumeSlideRow(TrackerPlayer&, const Column& col) {
    const int x = col.m >> 4;
    const int y = col.m & 15;
    if (y == 15 && x != 0) {
        col.st.volume = louder(col.st.volume, 4 * x);
    } else if (x == 15 && y != 0) {
        col.st.volume = quieter(col.st.volume, 4 * y);
    }
}

void TrackerPlayer::Effects::fineOrNormalVolumeSlideTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p) && !slidesOnTickZero(*p.module)) return;
    const int x = col.m >> 4;
    const int y = col.m & 15;
    if ((x == 15 && y != 0) || (y == 15 && x != 0)) return; // a fine slide, done as the row started
    if (x != 0) {
        col.st.volume = louder(col.st.volume, 4 * x);
    } else if (y != 0) {
        col.st.volume = quieter(col.st.volume, 4 * y);
    }
}

void TrackerPlayer::Effects::volumeSlideTick(TrackerPlayer& p, const Column& col) {
    if (laterTick(p)) slideVolume(col.st, col.m);
}

void TrackerPlayer::Effects::volumeSlideAlongside(TrackerPlayer& p, const Column& col) {
    if (laterTick(p) || slidesOnTickZero(*p.module)) slideVolume(col.st, col.m);
}

void TrackerPlayer::Effects::setGlobalVolumeRow(TrackerPlayer& p, const Column& col) {
    p.globalVolume = col.v;
}

void TrackerPlayer::Effects::globalVolumeSlideTick(TrackerPlayer& p, const Column& col) {
    if (!laterTick(p)) return;
    const SlidePair pair = slidePair(col.m);
    p.globalVolume =
        pair.up != 0 ? louder(p.globalVolume, 4 * pair.up) : quieter(p.globalVolume, 4 * pair.down);
}

} // namespace tarnwick

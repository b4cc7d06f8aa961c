// The player for 669 and FAR songs: its own tempo clock, pitch and volume scales, timed glides and
// retriggers.
#pragma once

#include "core/Module.h"
#include "player/SongPlayer.h"

#include <array>
#include <cstdint>

namespace tarnwick {

// Plays songs by driving its own sequencer from the mixer's block callback: a 32-bit phase
// accumulator picks which blocks are ticks, each tick advances every channel's vibrato, glides and
// retriggers, and every rowCountdownReload + 1 ticks one row of cells is read and the position
// moves on.
class ComposerPlayer final : public SongPlayer {
  public:
    static constexpr int kMaxChannels = 16;
    static constexpr int kPitchTableSize = 121;
    static constexpr int kVolumeTableSize = 64;

    explicit ComposerPlayer(std::int32_t sampleRate, OutputDeviceFactory factory = {});
    ~ComposerPlayer() override;

    void onMixBlock() override;
    void onPositionChanged() override;
    [[nodiscard]] int playerKind() const override { return kComposerPlayerKind; }
    void restart(int order, int row, bool clearChannels) override;
    [[nodiscard]] int getBpm() const override { return 80; }
    [[nodiscard]] int getSpeed() const override;

    // Sequencer ticks per row and the clock's increment per mix block, for status displays and tests.
    [[nodiscard]] int ticksPerRow() const;
    [[nodiscard]] std::uint32_t tickClockIncrement() const;

    static const std::array<std::uint16_t, kPitchTableSize>& pitchTable();

  private:
    using ChannelInts = std::array<int, kMaxChannels>;

    void tickChannel(int c);
    void processRow(int c, const std::uint8_t* cell);
    void advancePosition(int rows);
    void endVibrato(int c);
    void endVolumeGlide(int c);
    void setupRetrigger(int c, int instrument, int volumeOperand);
    void startSample(int c, int instrument);

    void setPitch(int c, int p);
    void setVolumeIndex(int c, int i);
    void setPan(int c, int s);
    void setTempo(int a);
    [[nodiscard]] int tempoEntry() const;
    [[nodiscard]] int tempoValue() const;
    [[nodiscard]] int vibratoValue(int c) const;
    // Glides, retriggers, vibrato and pitch of every channel back to rest.
    void clearMotion();
    void clearChannelState();

    // Ticks per row minus one, written only by setTempo; each halving of the timer divisor doubles
    // it plus one (3, 7, 15).
    std::uint16_t rowCountdownReload = 0;
    std::uint16_t rowCountdown = 0;
    ChannelInts pitchOffset{};
    ChannelInts glideTarget{};
    ChannelInts glideSpeed{};
    // Glide progress in 1/256 pitch units, clamped to ±2^24; pitchOffset is it divided by 256.
    ChannelInts glideAccumulator{};
    ChannelInts volumeGlideOffset{};
    ChannelInts volumeGlideTarget{};
    ChannelInts volumeGlideSpeed{};
    ChannelInts volumeGlideAccumulator{};
    ChannelInts retrigRemaining{};
    ChannelInts retrigInterval{};
    ChannelInts retrigTimer{};
    ChannelInts retrigInstrument{};
    ChannelInts retrigVolume{};
    ChannelInts noteOffsetCount{};
    ChannelInts retrigCount{};
    // 0 off; 1 ends at the next row without command 6; 2 lasts until command 9 with operand 0.
    ChannelInts vibMode{};
    ChannelInts vibPos{};
    ChannelInts vibSpeed{};
    // Volume step 0 to 15; the mixer's volume index is four times it plus volumeGlideOffset.
    ChannelInts volume{};
    ChannelInts pitch{};
    std::array<std::uint8_t, kMaxChannels> channelPan{};
    ChannelInts channelInstrument{};
    // One depth shared by all channels, set by command 5.
    int vibDepth = 4;
    std::uint8_t tempoMode = 1;
    int tempo = 4;
    int fineTempo = 0;
    int shownTempo = 4;
    int currentChannel = 0;
    int currentPattern = 0;
};

} // namespace tarnwick

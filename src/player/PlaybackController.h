// The one object through which a front end plays a Module: owns the player that the song's type needs.
#pragma once

#include "core/Module.h"
#include "mixer/OutputDevice.h"
#include "player/SongPlayer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwick {

// Every operation is safe without a player: it then does nothing and answers 0 or false.
class PlaybackController {
  public:
    // The factory makes the output device of every player (ALSA for front ends, capture or null in tests).
    explicit PlaybackController(int sampleRate, OutputDeviceFactory factory = {});
    ~PlaybackController();
    PlaybackController(const PlaybackController&) = delete;
    PlaybackController& operator=(const PlaybackController&) = delete;

    // The player kind a Module needs: -1 none, 0 tracker, 1 composer.
    [[nodiscard]] static int playerKindFor(const Module* module);

    // Players made from now on have no output device: their owner pulls the sound with renderInto.
    void usePullRendering() { pull = true; }
    // Renders the current player's next buffer into `out` (room for bufferFrames() frames); the frames
    // written, 0 when nothing plays.
    std::uint32_t renderInto(std::int16_t* out);
    // The same as 32-bit float frames at full resolution (1.0 is 16-bit full scale).
    std::uint32_t renderIntoFloat(float* out);
    // Frames of one buffer of the current player (0 without one).
    [[nodiscard]] std::uint32_t bufferFrames() const;

    void setMixRoutine(int index);
    void setOutputShift(int shift);
    void setMasterVolume(int volume);
    // Interpolation, stereo separation (percent, 0..200) and output gain (linear) of the current player
    // and of every later one.
    void setInterpolation(MixInterpolation interpolation);
    void setStereoSeparation(int percent);
    void setOutputGain(float gain);
    [[nodiscard]] int setBufferBlocks(int count);
    // Bit c mutes channel c (c < 64) of the current player and of every later one.
    void setMutedChannels(std::uint64_t mask);
    // Channel meters on or off for the current player and every later one (off by default: no cost).
    void setMetering(bool on);
    // Per mixed channel (at most SampleMixer::kMeteredChannels), the level 0..1 of what it added to the
    // last buffer; empty while metering is off or without a player. No lock: the audio thread is not held.
    void channelLevels(std::vector<float>& out) const;

    [[nodiscard]] int start(const Module* module, bool repeat, int startOrder, int startRow, int channelCount,
                            bool noSequencing, int patternToPlay);
    int stop();
    int pause();
    [[nodiscard]] int resume();

    [[nodiscard]] bool isPlaying() const;
    [[nodiscard]] bool isPaused() const;
    [[nodiscard]] int getRow() const;
    [[nodiscard]] int getOrder() const;
    [[nodiscard]] int getBpm() const;
    [[nodiscard]] int getSpeed() const;
    void setOrder(int order);
    // Moves to `row` of `order` (see SongPlayer::setPosition).
    void setPosition(int order, int row);
    // Repeat on or off for the song playing now.
    void setRepeat(bool on);
    void nextOrder();
    void previousOrder();
    void restart(int order, int row, bool clearChannels);
    [[nodiscard]] int getMixedChannelCount() const;
    [[nodiscard]] int getActiveChannelCount() const;

    // True once the song ended without repeat (the player's clock stopped); false without a player.
    [[nodiscard]] bool songEnded() const;
    // Mix blocks the player processed since the last restart (about 250.57 per second at any rate).
    [[nodiscard]] std::uint64_t getBlockCount() const;
    // Steps the sequencer up to maxBlocks blocks without mixing, stopping at the song's end; returns the
    // blocks run. Start with repeat off first; songLengthBlocks() then gives the song's length.
    // `work` and workLimit as SongPlayer::advanceBlocksWithoutMixing counts and applies them.
    std::uint64_t advanceBlocksWithoutMixing(std::uint64_t maxBlocks, std::uint64_t* work = nullptr,
                                             std::uint64_t workLimit = UINT64_MAX);
    // Once the song ended: its length in blocks, the last tick (or row) played out; before, the blocks run.
    [[nodiscard]] std::uint64_t songLengthBlocks() const;

    // The current player, or null (for front ends that need mixer details such as the sample rate).
    [[nodiscard]] SongPlayer* currentPlayer() { return player.get(); }
    [[nodiscard]] const SongPlayer* currentPlayer() const { return player.get(); }

  private:
    // The one place that creates a player for a kind; null for kinds without a player.
    [[nodiscard]] std::unique_ptr<SongPlayer> createPlayer(int kind) const;

    std::unique_ptr<SongPlayer> player;
    int mixRoutine = 0;
    int sampleRate = 0;
    int bufferBlocks = 0;
    int outputShift = 0;
    bool pausedWithoutPlayer = false;
    bool noSequencing = false;
    bool repeat = false;
    bool pull = false;
    int masterVolume = 256;
    MixInterpolation interpolation = MixInterpolation::Linear;
    int stereoSeparation = 100;
    float outputGain = 1.0f;
    std::uint64_t mutedChannels = 0;
    bool metering = false;
    OutputDeviceFactory factory;
};

} // namespace tarnwick

// The abstract song player: a sample mixer with a song position, transport control and the tick clock.
#pragma once

#include "core/Module.h"
#include "mixer/SampleMixer.h"

#include <cstdint>

namespace tarnwick {

// Player kinds reported by playerKind().
constexpr int kTrackerPlayerKind = 0;
constexpr int kComposerPlayerKind = 1;

// Every control operation and query takes mixerMutex() (recursive), so it never interleaves with a render.
// None of them holds it while the device drains. Derived players must call closeDevice() first thing in
// their destructor, before any of their own state goes away, so that no render reaches a half-destroyed
// player.
class SongPlayer : public SampleMixer {
  public:
    static constexpr std::uint32_t kDefaultChannelCapacity = 32;
    static constexpr std::int32_t kDefaultBufferBlocks = 60;

    SongPlayer(std::int32_t sampleRate, OutputDeviceFactory factory = {});
    ~SongPlayer() override;

    // Reserves per-channel state for channelCount channels; 0 or kErrMemory.
    [[nodiscard]] virtual int allocateChannels() { return kOk; }
    // Called after nextOrder, previousOrder and setOrder moved the position (lock held).
    virtual void onPositionChanged() {}
    [[nodiscard]] virtual int playerKind() const = 0;
    // Moves to (order, row) and reinitialises song state; overrides call the base first.
    virtual void restart(int order, int row, bool clearChannels);
    virtual void clearChannelStates() {}

    // channelCount -1 uses the Module's channel count; patternToPlay -1 follows the order list.
    [[nodiscard]] int start(const Module* module, bool repeat, int startOrder, int startRow, int channelCount,
                            bool noSequencing, int patternToPlay);
    // Opens the device when needed and queues the first two buffers; 0 or the device's error.
    [[nodiscard]] int startOutput();
    // Drains and closes the output and forgets the Module; the player stays usable for the next start.
    int stop();
    int pause();
    // Resumes a paused player, or restarts the output of a stopped one that still has a Module.
    [[nodiscard]] int resume();

    [[nodiscard]] int getRow() const;
    [[nodiscard]] int getOrder() const;
    [[nodiscard]] std::uint64_t getBlockCount() const;
    [[nodiscard]] virtual int getBpm() const { return 0; }
    [[nodiscard]] virtual int getSpeed() const { return 0; }
    [[nodiscard]] bool isPaused() const;
    // True once the end of the song (without repeat) stopped the tick clock; cleared by restart.
    [[nodiscard]] bool songEnded() const;
    // The song's length in mix blocks once it has ended: the blocks up to its end, with the sound of the last
    // tick (or row) played out to where the next one would have started. Before the end, the blocks run.
    [[nodiscard]] std::uint64_t songLengthBlocks() const;

    void nextOrder();
    void previousOrder();
    void setOrder(int order);
    // Moves to `row` of `order` like setOrder (ignored outside the order list or past 255 rows); a row past
    // its pattern's end plays the pattern from its start.
    void setPosition(int order, int row);
    // Turns repeat on or off while playing: without it the song ends where one pass ends.
    void setRepeat(bool on);

    virtual void playNote(int channel, int note, int instrument);

    // Runs the per-block clock up to maxBlocks times without mixing or output, stopping early when the song
    // ends; returns the blocks run. Measures a song's length far faster than real time.
    // `work`, when given, grows by the sequencing done: one per block, and per tick one per channel the
    // player works for; the run also stops once it reaches workLimit. It measures what a run costs without
    // reading a clock, so limits on it are repeatable.
    std::uint64_t advanceBlocksWithoutMixing(std::uint64_t maxBlocks, std::uint64_t* work = nullptr,
                                             std::uint64_t workLimit = UINT64_MAX);

  protected:
    // The part of a sample a note may play: frames its data block holds (with the two readable frames after
    // the end that the mixer needs, and no more than a mixer position can address), and a loop that starts
    // inside them and is not empty, its end kept inside. `kind` is 0 when there is no such loop.
    struct PlayRange {
        std::int64_t length = 0;
        std::int64_t start = 0;
        std::int64_t end = 0;
        int kind = 0;
    };
    [[nodiscard]] static PlayRange playRange(const SampleRecord& sample, int loopKind);
    // Starts `sample` on mixer channel `c` from `position` with the given mixer flags. A sounding channel
    // keeps its note: the new one waits in the pending record for the mixer's ramped take-over.
    void startChannelNote(int c, const SampleRecord& sample, const PlayRange& range, std::int64_t position,
                          std::int32_t flags);

    // Sets the tick phase so that the next block runs a tick: a song starts at once rather than one tick
    // late. The phase that tick leaves is a tiny slack above 0, so it lasts a whole tick at the tempo its
    // row sets, and the rounding of the increment (a fraction of a unit per tick) cannot stretch a later
    // tick by a block.
    void primeTickClock();
    // Stops the tick clock because the song is over; the current tick still completes. tailTicks is how
    // many ticks, counted from the one just run, the song still sounds: 1 when the current tick played the
    // last row's final tick, the ticks of a row when it started the last row, 0 when it played nothing.
    void endSong(int tailTicks);
    // Renders and queues both output buffers (lock held by the caller).
    void renderFirstBuffers();
    // Channels a tick of this player does work for, as advanceBlocksWithoutMixing counts its work.
    [[nodiscard]] virtual std::uint64_t channelsWorked() const {
        return static_cast<std::uint64_t>(std::max(channelCount, 0));
    }

    const Module* module = nullptr;
    bool paused = false;
    bool repeat = false;
    bool noSequencing = false;
    int channelCount = 8;
    int globalVolume = 255;
    int row = 0;
    int order = 0;
    std::uint64_t blockCount = 0;
    std::uint64_t endBlockCount = 0; // blockCount when the song ended; the mixer may run on after it
    std::uint32_t tickIncrement = 0;
    std::uint32_t tickPhase = 0;
    int patternToPlay = -1;
    bool ended = false;
    // Blocks the song still sounds after the block it ended in (-1 when that block is not part of it).
    std::int64_t tailBlocks = 0;
};

} // namespace tarnwick

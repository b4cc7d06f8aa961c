// Transport, seeking and queries shared by the song players.
#include "player/SongPlayer.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarnwick {

// Builds the mixer with default channel capacity and buffer blocks; start grows the capacity to
// the song's channel count.
SongPlayer::SongPlayer(std::int32_t sampleRate, OutputDeviceFactory factory)
    : SampleMixer(kDefaultChannelCapacity, sampleRate, kDefaultBufferBlocks, std::move(factory)) {}

SongPlayer::~SongPlayer() {
    closeDevice();
}

void SongPlayer::restart(int newOrder, int newRow, bool clearChannelsToo) {
    // A restart with no Module loaded changes nothing.
    std::lock_guard lock(mixerMutex());
    if (module == nullptr) {
        return;
    }
    if (clearChannelsToo) {
        clearChannels();
    }
    row = newRow;
    order = newOrder;
    blockCount = 0;
    // Resets the block clock and the song-end state, so getBlockCount counts from here and
    // songEnded is false again. The Module's main volume is capped at 255, so 300 gives 255.
    globalVolume = module->mainVolume > 255 ? 255 : module->mainVolume;
    ended = false;
    endBlockCount = 0;
    tailBlocks = 0;
}

int SongPlayer::start(const Module* newModule, bool newRepeat, int startOrder, int startRow,
                      int newChannelCount, bool newNoSequencing, int newPatternToPlay) {
    {
        std::lock_guard lock(mixerMutex());
        // A null Module is stored as well, so start with null leaves nothing loaded and opens no
        // output.
        module = newModule;
        if (module == nullptr) {
            return kOk;
        }
        // A negative count means the Module's own channel count; any count above kMaxChannels is
        // cut down to kMaxChannels.
        if (newChannelCount < 0) {
            newChannelCount = module->channelCount;
        }
        if (newChannelCount > static_cast<int>(kMaxChannels)) {
            newChannelCount = static_cast<int>(kMaxChannels);
        }
        channelCount = newChannelCount;
        ensureChannelCapacity(static_cast<std::uint32_t>(channelCount));
        repeat = newRepeat;
        noSequencing = newNoSequencing;
        // When channel allocation fails, start returns before the position is reset and before any
        // output opens.
        if (const int result = allocateChannels(); result != kOk) {
            return result;
        }
        patternToPlay = newPatternToPlay;
        restart(startOrder, startRow, true);
    }
    // Runs after the inner block has released the lock, since startOutput takes the same lock
    // itself.
    return startOutput();
}

// Renders two buffers in turn, starting again from buffer 0, so that one can play while the next
// is being mixed.
void SongPlayer::renderFirstBuffers() {
    currentBuffer = 0;
    renderBuffer();
    renderBuffer();
}

int SongPlayer::startOutput() {
    std::lock_guard lock(mixerMutex());
    if (!deviceOpen) {
        // A device that fails to open returns its error with playing still false.
        if (const int result = openDevice(); result != kOk) {
            return result;
        }
    }
    paused = false;
    clearChannels();
    playing = true;
    // Both buffers are rendered under the lock, so a completion of the first cannot start a render that
    // overlaps the second. A pulled player renders when its owner asks.
    if (pullRendering())
        currentBuffer = 0;
    else
        renderFirstBuffers();
    return kOk;
}

int SongPlayer::pause() {
    std::lock_guard lock(mixerMutex());
    // Pausing twice calls pauseOutput only once.
    if (!paused) {
        pauseOutput();
        paused = true;
    }
    return kOk;
}

int SongPlayer::resume() {
    std::lock_guard lock(mixerMutex());
    // A paused player only resumes its output. Otherwise a stopped player restarts from where it
    // left off, opening the device again; after stop the Module is null and nothing happens.
    if (paused) {
        paused = false;
        return resumeOutput();
    }
    if (module == nullptr) {
        return kOk;
    }
    if (!deviceOpen) {
        if (const int result = openDevice(); result != kOk) {
            return result;
        }
    }
    // Playing is set before rendering so that a completion arriving in between asks for the next buffer.
    playing = true;
    if (!pullRendering()) renderFirstBuffers();
    return kOk;
}

int SongPlayer::stop() {
    std::uint32_t savedVolume = 0;
    const bool silenceDevice = !pullRendering();
    {
        std::lock_guard lock(mixerMutex());
        // The device volume is saved and set to 0 before a paused output is resumed, so the
        // resumed sound stays silent while it drains.
        if (silenceDevice) {
            savedVolume = device().getVolume();
            device().setVolume(0);
        }
        if (paused) {
            resumeOutput();
            paused = false;
        }
    }
    // The drain needs the render thread, which needs the lock: neither call may hold it.
    stopDevice();
    if (silenceDevice) {
        std::lock_guard lock(mixerMutex());
        // The saved volume is restored before the device closes, so the next playback opens at the
        // volume it had before.
        device().setVolume(savedVolume);
    }
    closeDevice();
    // Waits for any render still inside onMixBlock before the Module is let go.
    std::lock_guard lock(mixerMutex());
    module = nullptr;
    return kOk;
}

int SongPlayer::getRow() const {
    std::lock_guard lock(mixerMutex());
    return row;
}

int SongPlayer::getOrder() const {
    std::lock_guard lock(mixerMutex());
    return order;
}

std::uint64_t SongPlayer::getBlockCount() const {
    std::lock_guard lock(mixerMutex());
    return blockCount;
}

bool SongPlayer::isPaused() const {
    std::lock_guard lock(mixerMutex());
    return paused;
}

bool SongPlayer::songEnded() const {
    std::lock_guard lock(mixerMutex());
    return ended;
}

std::uint64_t SongPlayer::songLengthBlocks() const {
    std::lock_guard lock(mixerMutex());
    // Before the end this is just the blocks run so far. Afterwards tailBlocks can be -1, so an
    // end at block 0 with a tail of -1 is clamped to 0.
    if (!ended) return blockCount;
    const auto length = static_cast<std::int64_t>(endBlockCount) + tailBlocks;
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

void SongPlayer::nextOrder() {
    std::lock_guard lock(mixerMutex());
    // Moves only while playing and not paused, and not beyond the last order; channels are
    // silenced and the row resets to 0.
    if (module == nullptr || !playing || paused || order >= static_cast<int>(module->orderCount) - 1) {
        return;
    }
    clearChannels();
    order += 1;
    row = 0;
    onPositionChanged();
}

void SongPlayer::previousOrder() {
    std::lock_guard lock(mixerMutex());
    if (module == nullptr || !playing || paused || order <= 0) {
        return;
    }
    clearChannels();
    order -= 1;
    row = 0;
    onPositionChanged();
}

void SongPlayer::setOrder(int target) {
    std::lock_guard lock(mixerMutex());
    // Casting to unsigned turns a negative target into a very large value, so one comparison
    // rejects both -1 (4294967295) and any value of orderCount or more.
    if (module == nullptr || !playing || paused ||
        static_cast<unsigned>(target) >= static_cast<unsigned>(module->orderCount)) {
        return;
    }
    clearChannels();
    order = target;
    row = 0;
    onPositionChanged();
}

void SongPlayer::setPosition(int targetOrder, int targetRow) {
    std::lock_guard lock(mixerMutex());
    if (module == nullptr || !playing || paused ||
        static_cast<unsigned>(targetOrder) >= static_cast<unsigned>(module->orderCount) ||
        static_cast<unsigned>(targetRow) >= static_cast<unsigned>(kTableSize)) {
        return;
    }
    clearChannels();
    order = targetOrder;
    row = targetRow;
    onPositionChanged();
}

void SongPlayer::setRepeat(bool on) {
    std::lock_guard lock(mixerMutex());
    repeat = on;
}

// Players without single-note playback inherit this version, which ignores the call.
void SongPlayer::playNote(int, int, int) {}

std::uint64_t SongPlayer::advanceBlocksWithoutMixing(std::uint64_t maxBlocks, std::uint64_t* work,
                                                     std::uint64_t workLimit) {
    std::lock_guard lock(mixerMutex());
    std::uint64_t done = 0;
    // Stops at maxBlocks, at the song's end, on pause, without a Module, or once the work count
    // reaches workLimit. The limit is checked before each block, so the last block's cost can go
    // beyond it.
    while (done < maxBlocks && module != nullptr && !ended && !paused &&
           (work == nullptr || *work < workLimit)) {
        // The phase is unsigned, so a tick shows as a wrap: with a phase of 0xF0000000 and an
        // increment of 0x20000000, the phase becomes 0x10000000, which is below the old value.
        const std::uint32_t before = tickPhase;
        onMixBlock();
        ++done;
        // A tick is due when the clock's phase carried.
        if (work != nullptr) *work += 1 + (tickPhase < before ? channelsWorked() : 0);
    }
    return done;
}

SongPlayer::PlayRange SongPlayer::playRange(const SampleRecord& sample, int loopKind) {
    const std::uint64_t frameBytes = sample.is16Bit() ? 2 : 1;
    // The length is capped at 0x3FFFFFFF frames and, when the byte count is known, at two frames
    // fewer than the data holds; for example 1000 bytes of 16-bit data hold 500 frames and give
    // 498.
    std::uint64_t length = std::min<std::uint64_t>(sample.length, 0x3FFFFFFF);
    if (sample.dataBytes != 0) {
        const std::uint64_t framesHeld = sample.dataBytes / frameBytes;
        length = std::min(length, framesHeld > 2 ? framesHeld - 2 : 0);
    }
    PlayRange range;
    range.length = static_cast<std::int64_t>(length);
    range.end = range.length;
    // A loop is used only when the kind is nonzero, the loop starts inside the playable length and
    // has a nonzero length; its end is clipped to that length.
    if (loopKind != 0 && sample.loopStart < length && sample.loopLength > 0) {
        range.kind = loopKind;
        range.start = sample.loopStart;
        range.end = std::min<std::int64_t>(static_cast<std::int64_t>(sample.loopStart) + sample.loopLength,
                                           range.length);
    }
    return range;
}

void SongPlayer::startChannelNote(int c, const SampleRecord& sample, const PlayRange& range,
                                  std::int64_t position, std::int32_t flags) {
    MixChannel& mix = mixChannels[static_cast<std::size_t>(c)];
    // A sounding channel is not cut off: the new note goes into its pending slot, and the live
    // channel is marked pending with its fade cleared. A silent channel takes the note directly.
    // Either way the live channel's mute bit carries over and the gains start at 0.
    const bool sounding = (mix.flags & MIX_ACTIVE) != 0;
    MixChannel& target = sounding ? pendingChannels[static_cast<std::size_t>(c)] : mix;
    target.sampleData = sample.data;
    target.sampleLength = static_cast<std::int32_t>(range.length);
    target.loopStart = static_cast<std::int32_t>(range.start);
    target.loopEnd = static_cast<std::int32_t>(range.end);
    target.position = static_cast<std::int32_t>(position);
    target.fraction = 0;
    target.gainRight = 0;
    target.gainLeft = 0;
    target.flags = flags | MIX_ACTIVE | (mix.flags & MIX_MUTED);
    if (sounding) mix.flags = (mix.flags & ~MIX_FADING) | MIX_PENDING;
}

void SongPlayer::primeTickClock() {
    constexpr std::uint32_t kSlack = 1u << 16;
    if (tickIncrement == 0) return;
    // Sets the phase so that adding tickIncrement once wraps it to min(kSlack, tickIncrement - 1),
    // so the first block starts a tick; with an increment of 0x30000 the phase becomes 0x10000
    // after that block.
    tickPhase = 0u - tickIncrement + std::min(kSlack, tickIncrement - 1);
}

void SongPlayer::endSong(int tailTicks) {
    // The tick that just ran started in the current block with tickPhase left over; the clock would have
    // carried tailTicks more times, the last of them starting the first block after the song.
    tailBlocks = 0;
    if (tickIncrement != 0) {
        // The blocks needed are the ceiling of toGo over the increment, minus one; for example
        // tailTicks 1, phase 0x40000000 and increment 0x40000000 give 0xC0000000, which is 3
        // blocks, so the tail is 2.
        const std::int64_t toGo = (std::int64_t{std::max(tailTicks, 0)} << 32) - tickPhase;
        tailBlocks = (toGo + tickIncrement - 1) / tickIncrement - 1;
        // With no tail ticks toGo is zero or below, and the tail is -1 blocks.
        if (toGo < 0) tailBlocks = -1;
    }
    // A zero increment stops the tick clock; primeTickClock then returns without changing the
    // phase.
    tickIncrement = 0;
    tickPhase = 0;
    ended = true;
    endBlockCount = blockCount;
}

} // namespace tarnwick

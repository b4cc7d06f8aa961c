// Chooses, keeps and configures the song player for each Module, and forwards transport and queries.
#include "player/PlaybackController.h"

#include "core/FormatRegistry.h"
#include "mixer/WideFilters.h"
#include "player/ComposerPlayer.h"
#include "player/TrackerPlayer.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarnwick {

// Keeps the sample rate and device factory that every player created later by createPlayer
// receives; no player exists until start picks one for a Module.
PlaybackController::PlaybackController(int rate, OutputDeviceFactory deviceFactory)
    : sampleRate(rate), factory(std::move(deviceFactory)) {}

PlaybackController::~PlaybackController() = default;

// A null Module gives -1, a Module with TypeNone gives the tracker kind, and any other type takes
// the player kind recorded for it in the format registry, or -1 when the registry has no entry for
// that type.
int PlaybackController::playerKindFor(const Module* module) {
    // Ties the player-kind values in the registry to the constants that createPlayer switches on,
    // so a kind read from a FormatInfo builds the matching player.
    static_assert(PlayerTracker == kTrackerPlayerKind && PlayerComposer == kComposerPlayerKind);
    if (module == nullptr) {
        return -1;
    }
    // A song built in memory has no format and plays as a tracker song.
    if (module->type == TypeNone) {
        return kTrackerPlayerKind;
    }
    const FormatInfo* format = formatInfo(module->type);
    return format != nullptr ? format->playerKind : -1;
}

// Any kind other than the two known ones, including -1, yields null, and start then returns kOk
// without playing anything.
std::unique_ptr<SongPlayer> PlaybackController::createPlayer(int kind) const {
    switch (kind) {
    case kTrackerPlayerKind: return std::make_unique<TrackerPlayer>(sampleRate, factory);
    case kComposerPlayerKind: return std::make_unique<ComposerPlayer>(sampleRate, factory);
    default: return nullptr;
    }
}

// The raw index is stored so that start can hand it to a later player; the player itself only
// takes 0 to 3, so for example 7 becomes 0. The mixer lock keeps the audio thread from rendering
// while the value changes.
void PlaybackController::setMixRoutine(int index) {
    mixRoutine = index;
    if (player) {
        std::lock_guard lock(player->mixerMutex());
        player->mixRoutine = (index >= 0 && index < 4) ? index : 0;
    }
}

void PlaybackController::setOutputShift(int shift) {
    outputShift = shift;
    if (player) {
        std::lock_guard lock(player->mixerMutex());
        // Clamped to 0..16, so -3 becomes 0 and 20 becomes 16, while the unclamped value stays
        // stored for later players.
        player->outputShift = static_cast<std::uint32_t>(shift < 0 ? 0 : (shift > 16 ? 16 : shift));
    }
}

void PlaybackController::setMasterVolume(int volume) {
    masterVolume = volume;
    if (player) {
        std::lock_guard lock(player->mixerMutex());
        // Clamped to 0..256, for example 300 becomes 256.
        player->masterVolume = volume < 0 ? 0 : (volume > 256 ? 256 : volume);
    }
}

void PlaybackController::setInterpolation(MixInterpolation kind) {
    // The sinc filters are fitted here rather than by the first voice on the audio thread.
    if (kind == MixInterpolation::Sinc) prepareSincTables();
    interpolation = kind;
    if (player) {
        std::lock_guard lock(player->mixerMutex());
        player->interpolation = kind;
    }
}

void PlaybackController::setStereoSeparation(int percent) {
    stereoSeparation = std::clamp(percent, 0, 200);
    if (player) {
        std::lock_guard lock(player->mixerMutex());
        player->stereoSeparation = stereoSeparation;
    }
}

void PlaybackController::setOutputGain(float gain) {
    // Zero, negative and NaN gains all fail the comparison and are stored as 0.
    outputGain = gain > 0.0f ? gain : 0.0f;
    if (player) {
        std::lock_guard lock(player->mixerMutex());
        player->outputGain = outputGain;
    }
}

void PlaybackController::setMutedChannels(std::uint64_t mask) {
    mutedChannels = mask;
    if (player) {
        player->setMutedChannels(mask);
    }
}

void PlaybackController::setMetering(bool on) {
    metering = on;
    if (player) player->setMetering(on);
}

void PlaybackController::channelLevels(std::vector<float>& out) const {
    if (player) {
        player->channelLevels(out);
    } else {
        // Without a player the caller's vector is emptied rather than left holding old levels.
        out.clear();
    }
}

int PlaybackController::setBufferBlocks(int count) {
    // The count is stored even when the player rejects it, and start applies it again to each new
    // player; the player's result is what gets returned.
    bufferBlocks = count;
    // The mixer waits for a render in progress itself before it rebuilds its buffers.
    return player ? player->setBufferBlocks(count) : kOk;
}

// The current player is kept when its kind matches the Module's, along with its settings;
// otherwise it is replaced and the new one is configured before it starts.
int PlaybackController::start(const Module* module, bool newRepeat, int startOrder, int startRow,
                              int channelCount, bool newNoSequencing, int newPatternToPlay) {
    noSequencing = newNoSequencing;
    repeat = newRepeat;
    const int kind = playerKindFor(module);
    if (!player || player->playerKind() != kind) {
        // The player's destructor closes its device (waiting for a render in progress) before it goes.
        player.reset();
        player = createPlayer(kind);
        if (player) {
            // Pull mode and buffer size are applied before any other setting; a buffer-size error
            // ends start here, so none of the settings below reach the new player.
            if (pull) player->usePullRendering();
            if (bufferBlocks > 0) {
                if (const int result = player->setBufferBlocks(bufferBlocks); result != kOk) {
                    return result;
                }
            }
            // Each setter stores its value again and, now that a player exists, passes it to the
            // player with the same clamping as a direct call.
            setMixRoutine(mixRoutine);
            setOutputShift(outputShift);
            setMasterVolume(masterVolume);
            setInterpolation(interpolation);
            setStereoSeparation(stereoSeparation);
            setOutputGain(outputGain);
            setMutedChannels(mutedChannels);
            setMetering(metering);
        }
    }
    // A Module that has no player kind leaves no player, so start reports kOk and isPlaying stays
    // false.
    if (!player) {
        return kOk;
    }
    return player->start(module, repeat, startOrder, startRow, channelCount, noSequencing, newPatternToPlay);
}

int PlaybackController::stop() {
    if (player) {
        player->stop();
    }
    return kOk;
}

int PlaybackController::pause() {
    // The flag is set even when a player exists, but isPaused only reads it while there is no
    // player.
    pausedWithoutPlayer = true;
    return player ? player->pause() : kOk;
}

int PlaybackController::resume() {
    return player ? player->resume() : kOk;
}

bool PlaybackController::isPlaying() const {
    return player ? player->isPlaying() : false;
}

bool PlaybackController::isPaused() const {
    return player ? player->isPaused() : pausedWithoutPlayer;
}

int PlaybackController::getRow() const {
    return player ? player->getRow() : 0;
}

int PlaybackController::getOrder() const {
    return player ? player->getOrder() : 0;
}

int PlaybackController::getBpm() const {
    return player ? player->getBpm() : 0;
}

int PlaybackController::getSpeed() const {
    return player ? player->getSpeed() : 0;
}

void PlaybackController::setOrder(int order) {
    if (player) {
        player->setOrder(order);
    }
}

void PlaybackController::setPosition(int order, int row) {
    if (player) {
        player->setPosition(order, row);
    }
}

void PlaybackController::setRepeat(bool on) {
    repeat = on;
    if (player) {
        player->setRepeat(on);
    }
}

void PlaybackController::nextOrder() {
    if (player) {
        player->nextOrder();
    }
}

void PlaybackController::previousOrder() {
    if (player) {
        player->previousOrder();
    }
}

void PlaybackController::restart(int order, int row, bool clearChannels) {
    if (player) {
        player->restart(order, row, clearChannels);
    }
}

int PlaybackController::getMixedChannelCount() const {
    if (!player) {
        return 0;
    }
    // The count is read under the mixer lock so that it cannot change during a render.
    std::lock_guard lock(player->mixerMutex());
    return static_cast<int>(player->mixedChannelCount());
}

int PlaybackController::getActiveChannelCount() const {
    if (!player) {
        return 0;
    }
    std::lock_guard lock(player->mixerMutex());
    return static_cast<int>(player->countActiveChannels());
}

std::uint32_t PlaybackController::renderInto(std::int16_t* out) {
    // Returns 0 without writing to `out` while there is no player or it is not playing, so a
    // pulling caller must check the count it gets back.
    if (!player || !player->isPlaying()) return 0;
    return player->renderInto(out);
}

std::uint32_t PlaybackController::renderIntoFloat(float* out) {
    if (!player || !player->isPlaying()) return 0;
    return player->renderIntoFloat(out);
}

std::uint32_t PlaybackController::bufferFrames() const {
    if (!player) return 0;
    std::lock_guard lock(player->mixerMutex());
    // Read under the mixer lock because setBufferBlocks can rebuild the buffers.
    return player->bufferFrames;
}

bool PlaybackController::songEnded() const {
    return player ? player->songEnded() : false;
}

std::uint64_t PlaybackController::getBlockCount() const {
    return player ? player->getBlockCount() : 0;
}

std::uint64_t PlaybackController::advanceBlocksWithoutMixing(std::uint64_t maxBlocks, std::uint64_t* work,
                                                             std::uint64_t workLimit) {
    return player ? player->advanceBlocksWithoutMixing(maxBlocks, work, workLimit) : 0;
}

std::uint64_t PlaybackController::songLengthBlocks() const {
    return player ? player->songLengthBlocks() : 0;
}

} // namespace tarnwick

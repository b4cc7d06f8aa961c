// The application facade: song ownership, transport, export, display queries, seeking and subsongs.
#include "app/CPlayerApp.h"

#include "app/PassLength.h"
#include "app/PositionMath.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarnwick {

// No controller exists until the first playFrom; the factory and rate are kept for it.
CPlayerApp::CPlayerApp(OutputDeviceFactory deviceFactory, int rate)
    : factory(std::move(deviceFactory)), sampleRate(rate) {}

// The controller is stopped and dropped here explicitly, before any member is destroyed, so no
// player outlives the song it reads.
CPlayerApp::~CPlayerApp() {
    stopAndForgetSong();
    controller.reset();
}

// The pending move is dropped so that a move made while paused never carries over to the next
// song. The controller object itself is kept for reuse.
void CPlayerApp::stopAndForgetSong() {
    // Stopped even when it does not play: a player whose start failed still holds the song, and the song is
    // about to go.
    pendingPosition.reset();
    if (controller) controller->stop();
}

// Per-song state is reset before loading, while volume, sound, repeat and meter settings carry
// over to the next song. loadedPath is set only when the session reports kOk.
void CPlayerApp::loadFile(const std::string& path) {
    stopAndForgetSong();
    loadedPath.clear();
    currentSubsong = 0;
    timelineValid = false;
    mutedChannels = 0;
    lastElapsed = 0.0;
    if (session.loadFile(path) == kOk) loadedPath = path;
}

const std::string& CPlayerApp::getFormatName() const {
    // A static empty string lets the function return a reference in both cases.
    static const std::string none;
    return isLoaded() ? session.recognisedFormat() : none;
}

int CPlayerApp::getModuleType() const {
    return isLoaded() ? getModule()->type : -1;
}

// The result is dropped; callers ask isPlaying.
void CPlayerApp::play() {
    if (!isLoaded()) return;
    (void)playFrom(true, 0);
}

// Creates the controller lazily. If configuring a new one fails, it is discarded and controller
// stays null, so the next call tries again with the stored volume.
int CPlayerApp::playFrom(bool repeat, int startOrder) {
    if (!isLoaded()) return kErrNotFormat;
    if (controller && controller->isPlaying()) controller->stop();
    if (!controller) {
        auto fresh = std::make_unique<PlaybackController>(sampleRate, factory);
        if (const int result = SongSession::configurePlayer(*fresh, volumeSetting); result != kOk)
            return result;
        SongSession::applySound(*fresh, soundSetting);
        controller = std::move(fresh);
    }
    // An order outside the list falls back to 0: with 10 orders, a start of 12 or -1 plays from
    // order 0.
    if (startOrder < 0 || startOrder >= getModule()->orderCount) startOrder = 0;
    // The subsong is reset to 0, and updateCurrentSubsong works it out again from the position.
    currentSubsong = 0;
    playStartOrder = startOrder;
    repeatSetting = repeat;
    lastElapsed = 0.0;
    pendingPosition.reset();
    applyChannelMutes(); // before the start, which renders the first buffers
    controller->setMetering(metersSetting);
    return controller->start(getModule(), repeat, startOrder, 0, -1, false, -1);
}

std::string CPlayerApp::getPlayError() {
    // Empty both before any controller exists and when the controller has no current player.
    if (!controller || controller->currentPlayer() == nullptr) return {};
    return controller->currentPlayer()->device().lastError();
}

void CPlayerApp::stop() {
    pendingPosition.reset();
    if (controller && controller->isPlaying()) controller->stop();
}

void CPlayerApp::pause() {
    if (controller && controller->isPlaying()) controller->pause();
}

// Only a paused, playing song resumes. std::exchange clears the pending move as it reads it, so
// the move is applied once.
void CPlayerApp::resume() {
    if (!controller || !controller->isPlaying() || !controller->isPaused()) return;
    (void)controller->resume();
    // A move made while paused takes effect now; the paused player itself refuses to move.
    if (const std::optional<Position> target = std::exchange(pendingPosition, std::nullopt)) {
        // Order 0 row 0 restarts with fresh tempo and volumes, as moveTo does while playing.
        if (target->order == 0 && target->row == 0)
            controller->restart(0, 0, true);
        else
            controller->setPosition(target->order, target->row);
    }
}

int CPlayerApp::exportFile(const std::string& path, const std::string& extension, std::string* error) {
    if (!isLoaded()) return kErrNoWriter;
    std::string ext = extension;
    // Upper-cased through unsigned char, as std::toupper needs for negative char values, so ".Mod"
    // matches ".MOD".
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext == ".XM") return session.exportFile(ExportType::Xm, path, error);
    if (ext == ".MOD") return session.exportFile(ExportType::Mod, path, error);
    return kErrNoWriter;
}

std::string CPlayerApp::getTitle() {
    return isLoaded() ? displayTitle(songModule()) : std::string();
}

std::string CPlayerApp::getTrackerName() const {
    return isLoaded() ? displayName(getModule()->trackerName) : "";
}

bool CPlayerApp::isLoaded() const {
    return session.isLoaded();
}

// playingSong, which guards every controller query below, is this same test.
bool CPlayerApp::isPlaying() const {
    return isLoaded() && controller && controller->isPlaying();
}

bool CPlayerApp::isPaused() const {
    return isPlaying() && controller->isPaused();
}

bool CPlayerApp::hasSongEnded() const {
    return isPlaying() && controller->songEnded();
}

bool CPlayerApp::playingSong() const {
    return isPlaying();
}

// The position is read before the controller goes, while getOrder and getRow still see a pending
// move or the old player. So a move made while paused becomes the position on the new device.
int CPlayerApp::setDeviceFactory(OutputDeviceFactory deviceFactory) {
    const bool wasPlaying = isPlaying();
    const bool wasPaused = isPaused();
    const int order = getOrder();
    const int row = getRow();
    const int subsong = currentSubsong;
    const int startOrder = playStartOrder;
    const double elapsed = lastElapsed;
    pendingPosition.reset();
    // The old player lets go of its device before the new one opens it (a card may take one at a time).
    if (controller) controller->stop();
    controller.reset();
    factory = std::move(deviceFactory);
    // Nothing played, so only the factory changes, and the next playFrom uses it.
    if (!wasPlaying) return kOk;
    // The song restarts from where it first started and then moves to the captured row; if the
    // restart fails, its error is returned with nothing playing. For example, a song started at
    // order 2 and now at order 5 row 16 plays from 2 and moves to 5/16; at order 2 row 0 no move
    // is needed.
    const int result = playFrom(repeatSetting, startOrder);
    if (result != kOk || !isPlaying()) return result;
    // playFrom cleared the subsong and the elapsed time; both are put back.
    currentSubsong = subsong;
    lastElapsed = elapsed;
    if (order != startOrder || row != 0) controller->setPosition(order, row);
    if (wasPaused) pause();
    return kOk;
}

// Stored even without a controller, so a controller made later is configured with it.
void CPlayerApp::setVolume(int volume) {
    volume = std::clamp(volume, 0, kMaxVolume);
    if (controller) controller->setMasterVolume(volume);
    volumeSetting = volume;
}

void CPlayerApp::setSound(const SoundSettings& sound) {
    soundSetting = sound;
    if (controller) SongSession::applySound(*controller, sound);
}

int CPlayerApp::getInstrumentCount() const {
    return isLoaded() ? getModule()->instrumentCount : 0;
}

int CPlayerApp::getSampleCount() const {
    return isLoaded() ? getModule()->sampleCount : 0;
}

int CPlayerApp::getChannelCount() const {
    return isLoaded() ? getModule()->channelCount : 0;
}

int CPlayerApp::getPatternCount() const {
    return isLoaded() ? getModule()->patternCount : 0;
}

// The index is checked against the module's safe count and the array pointer before the name is
// read.
std::string CPlayerApp::getInstrumentName(int index) const {
    if (!isLoaded() || index < 0 || index >= getModule()->safeInstrumentCount() || !getModule()->instruments)
        return {};
    return displayName(getModule()->instruments[index].name);
}

std::string CPlayerApp::getSampleName(int index) const {
    if (!isLoaded() || index < 0 || index >= getModule()->safeSampleCount() || !getModule()->samples)
        return {};
    return displayName(getModule()->samples[index].name);
}

// A negative length from the module's message cursor ends the lines.
bool CPlayerApp::readMessageLine(int length, std::string& out) {
    if (length < 0) return false;
    out = messageLineText(songModule(), length);
    return true;
}

bool CPlayerApp::getFirstMessageLine(std::string& out) {
    // out is emptied first, so every false answer leaves it empty.
    out.clear();
    if (!isLoaded()) return false;
    return readMessageLine(songModule().firstMessageLine(), out);
}

bool CPlayerApp::getNextMessageLine(std::string& out) {
    out.clear();
    if (!isLoaded()) return false;
    return readMessageLine(songModule().nextMessageLine(), out);
}

// While paused, a waiting move is reported as the position before it takes effect.
int CPlayerApp::getOrder() const {
    if (!playingSong()) return 0;
    return pendingPosition ? pendingPosition->order : controller->getOrder();
}

int CPlayerApp::getRow() const {
    if (!playingSong()) return 0;
    return pendingPosition ? pendingPosition->row : controller->getRow();
}

// These controller readings answer 0 when nothing plays.
int CPlayerApp::getBpm() const {
    return playingSong() ? controller->getBpm() : 0;
}

int CPlayerApp::getSpeed() const {
    return playingSong() ? controller->getSpeed() : 0;
}

int CPlayerApp::getMixedChannelCount() const {
    return playingSong() ? controller->getMixedChannelCount() : 0;
}

int CPlayerApp::getActiveChannelCount() const {
    return playingSong() ? controller->getActiveChannelCount() : 0;
}

int CPlayerApp::getOrderCount() const {
    return isLoaded() ? getModule()->orderCount : 0;
}

float CPlayerApp::getPositionPercent() const {
    // With no orders there is no step to fill, so the answer is 0.
    if (!playingSong() || getModule()->orderCount == 0) return 0.0f;
    const int order = getOrder();
    const int row = getRow();
    // The player may report an order past the list for a moment; that shows as 0.
    if (order < 0 || order >= getModule()->safeOrderCount()) return 0.0f;
    const int pattern = getModule()->orders[order];
    // A pattern index outside the module's patterns, or a module without patterns, gives 0 rows to
    // positionPercent.
    const int rows = (pattern < getModule()->safePatternCount() && getModule()->patterns)
                         ? getModule()->patterns[pattern].rows
                         : 0;
    return positionPercent(order, row, rows, getModule()->orderCount);
}

// Callers check playingSong first, so the controller is assumed present here.
void CPlayerApp::moveTo(int order, int row) {
    if (controller->isPaused()) {
        pendingPosition = Position{order, row};
    } else if (order == 0 && row == 0) {
        // The very start: reset the song's tempo and volumes as a fresh start does.
        controller->restart(0, 0, true);
    } else {
        controller->setPosition(order, row);
    }
}

// Order 0 restarts rather than jumps, so the song's initial tempo and volumes come back. While
// paused, only the order is kept, with row 0.
void CPlayerApp::jumpToOrder(int order) {
    if (controller->isPaused())
        pendingPosition = Position{order, 0};
    else if (order != 0)
        controller->setOrder(order);
    else
        controller->restart(0, 0, true);
}

// seekTargetOrder turns the percentage into an order of the list.
void CPlayerApp::seekToPercent(float percent) {
    if (!playingSong()) return;
    jumpToOrder(seekTargetOrder(percent, getModule()->orderCount));
}

// While paused, the step goes through jumpToOrder from the reported order and stops at order 0;
// while playing, the controller steps by itself.
void CPlayerApp::previousOrder() {
    if (!playingSong()) return;
    if (controller->isPaused()) {
        if (getOrder() > 0) jumpToOrder(getOrder() - 1);
        return;
    }
    controller->previousOrder();
}

// While paused, the step stops at the last order.
void CPlayerApp::nextOrder() {
    if (!playingSong()) return;
    if (controller->isPaused()) {
        if (getOrder() < getModule()->orderCount - 1) jumpToOrder(getOrder() + 1);
        return;
    }
    controller->nextOrder();
}

// The piece starts at the current subsong's first order, or where playback started when the song
// has no subsongs. Measuring runs the sequencer, so the timeline is kept until that start changes
// or a new song is loaded.
const SongTimeline& CPlayerApp::pieceTimeline() {
    const int start =
        getModule()->subsongCount != 0 ? getModule()->subsongStartOrder(getCurrentSubsong()) : playStartOrder;
    if (!timelineValid || timeline.startOrder() != start) {
        timeline.measure(songModule(), start, kLongestPassSeconds);
        timelineValid = true;
    }
    return timeline;
}

// The time is read from the current piece's timeline at the reported order and row, which include
// a pending move.
double CPlayerApp::getElapsedSeconds() {
    if (!playingSong()) return 0.0;
    const SongTimeline& pass = pieceTimeline();
    const int order = getOrder();
    const int row = getRow();
    // A row the pass never reaches (after a jump out of it) keeps the last time shown.
    if (const double seconds = pass.timeAt(order, row); seconds >= 0.0) lastElapsed = seconds;
    return lastElapsed;
}

// complete is cleared first so that it is false on every early return. When nothing plays, the
// length is measured afresh from the last start order on each call rather than cached.
double CPlayerApp::getPieceLength(bool* complete) {
    if (complete != nullptr) *complete = false;
    if (!isLoaded()) return 0.0;
    if (!playingSong()) return measureDuration(playStartOrder, kLongestPassSeconds, complete);
    const SongTimeline& pass = pieceTimeline();
    if (complete != nullptr) *complete = pass.complete();
    return pass.length();
}

void CPlayerApp::seekBySeconds(double seconds) {
    if (!playingSong()) return;
    const double now = getElapsedSeconds();
    const SongTimeline& pass = pieceTimeline();
    if (pass.empty()) return;
    // The target stays inside the piece, a millisecond short of its end: in a 120 s piece at 115
    // s, +10 s aims at 119.999 s and -200 s aims at 0.
    const double target = std::clamp(now + seconds, 0.0, std::max(0.0, pass.length() - 0.001));
    const SongTimeline::Entry entry = pass.entryNear(target);
    moveTo(entry.order, entry.row);
    // The landing row's time shows at once, even while paused, when the move is still waiting.
    lastElapsed = entry.seconds;
}

// The times are optional because measuring a new piece runs its sequencer.
PlaybackSnapshot CPlayerApp::snapshot(bool withTimes) {
    PlaybackSnapshot now;
    now.playing = isPlaying();
    now.paused = isPaused();
    if (withTimes) {
        now.elapsedSeconds = getElapsedSeconds();
        now.pieceSeconds = getPieceLength(&now.pieceComplete);
    }
    now.order = getOrder();
    now.orderCount = getOrderCount();
    now.row = getRow();
    now.activeChannels = getActiveChannelCount();
    now.mixedChannels = getMixedChannelCount();
    now.bpm = getBpm();
    now.speed = getSpeed();
    now.hasSubsongs = hasSubsongs();
    now.subsong = getCurrentSubsong();
    now.subsongCount = getSubsongCount();
    now.volume = volumeSetting;
    now.repeat = repeatSetting;
    now.mutedChannels = mutedChannels;
    return now;
}

void CPlayerApp::setRepeat(bool on) {
    repeatSetting = on;
    if (controller) controller->setRepeat(on);
}

// One bit per channel in a 64-bit mask, so channel 3 is bit value 8. Channels outside 0..63 are
// ignored.
void CPlayerApp::setChannelMuted(int channel, bool muted) {
    if (channel < 0 || channel >= kMuteableChannels) return;
    const std::uint64_t bit = std::uint64_t{1} << channel;
    mutedChannels = muted ? (mutedChannels | bit) : (mutedChannels & ~bit);
    applyChannelMutes();
}

bool CPlayerApp::isChannelMuted(int channel) const {
    if (channel < 0 || channel >= kMuteableChannels) return false;
    return ((mutedChannels >> channel) & 1u) != 0;
}

// Stored so that a controller made later gets it at playFrom.
void CPlayerApp::setChannelMeters(bool on) {
    metersSetting = on;
    if (controller) controller->setMetering(on);
}

// out is emptied when nothing plays.
void CPlayerApp::channelLevels(std::vector<float>& out) const {
    if (playingSong()) {
        controller->channelLevels(out);
    } else {
        out.clear();
    }
}

void CPlayerApp::applyChannelMutes() {
    // The controller hands the mask to every player it makes, and the mixer keeps it through jumps.
    if (controller) controller->setMutedChannels(mutedChannels);
}

bool CPlayerApp::hasSubsongs() const {
    return isLoaded() && getModule()->subsongCount != 0;
}

int CPlayerApp::getSubsongCount() const {
    return isLoaded() ? getModule()->subsongCount : 0;
}

int CPlayerApp::getSubsongStartOrder(int index) const {
    return isLoaded() ? getModule()->subsongStartOrder(index) : 0;
}

int CPlayerApp::getSubsongEndOrder(int index) const {
    return isLoaded() ? getModule()->subsongEndOrder(index) : 0;
}

// The subsong is the lowest-numbered one whose order range alone holds the playing order. With
// ranges 0-3 and 4-7, order 5 gives subsong 1. When ranges overlap or none holds the order, the
// current subsong stays, unless the order lies before its start; then it falls back to 0.
void CPlayerApp::updateCurrentSubsong() {
    if (!playingSong() || getModule()->subsongCount == 0) return;
    const int order = getOrder();
    // Only the first kTableSize subsongs are searched.
    const int count = std::min<int>(getModule()->subsongCount, kTableSize);
    auto contains = [&](int i) {
        return getModule()->subsongStartOrder(i) <= order && order <= getModule()->subsongEndOrder(i);
    };
    for (int i = 0; i < count; ++i) {
        if (!contains(i)) continue;
        bool alone = true;
        for (int j = 0; j < count && alone; ++j)
            if (j != i && contains(j)) alone = false;
        if (alone) {
            currentSubsong = i;
            return;
        }
    }
    if (order < getModule()->subsongStartOrder(currentSubsong)) currentSubsong = 0;
}

// Not const: reading the subsong first updates it from the position.
int CPlayerApp::getCurrentSubsong() {
    updateCurrentSubsong();
    return currentSubsong;
}

// The subsong is refreshed from the position first, so the step counts from the one playing. The
// step stops at the first subsong, and in nextSubsong at the last.
void CPlayerApp::previousSubsong() {
    if (!playingSong() || getModule()->subsongCount == 0) return;
    updateCurrentSubsong();
    if (currentSubsong <= 0) return;
    --currentSubsong;
    jumpToOrder(getModule()->subsongStartOrder(currentSubsong));
}

void CPlayerApp::nextSubsong() {
    if (!playingSong() || getModule()->subsongCount == 0) return;
    updateCurrentSubsong();
    if (currentSubsong >= getModule()->subsongCount - 1) return;
    ++currentSubsong;
    jumpToOrder(getModule()->subsongStartOrder(currentSubsong));
}

double CPlayerApp::measureDuration(int startOrder, double maxSeconds, bool* complete) const {
    return session.measureDuration(startOrder, maxSeconds, complete);
}

// The controller's count of song blocks, in seconds; 0 before any controller exists.
double CPlayerApp::playedSongSeconds() const {
    return controller ? blocksToSeconds(controller->songLengthBlocks()) : 0.0;
}

} // namespace tarnwick

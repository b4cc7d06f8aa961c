// The application facade: song ownership, transport, export, display queries, seeking and subsongs.
#include "app/CPlayerApp.h"

#include "app/FormatProbe.h"
#include "app/PassLength.h"
#include "app/PositionMath.h"
#include "core/BinaryFile.h"
#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {
std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A fixed-width name field as shown to the user: control characters blanked, trailing blanks cut.
std::string trimmedName(const char* field) {
    char buffer[33];
    copyTrimmed(buffer, field, 32, true);
    return buffer;
}
} // namespace

CPlayerApp::CPlayerApp(OutputDeviceFactory deviceFactory, int rate)
    : factory(std::move(deviceFactory)), sampleRate(rate) {}

CPlayerApp::~CPlayerApp() {
    stopAndForgetSong();
    controller.reset();
    module.reset();
}

void CPlayerApp::stopAndForgetSong() {
    // Stopped even when it does not play: a player whose start failed still holds the song, and the song is
    // about to go.
    if (controller) controller->stop();
}

void CPlayerApp::loadFile(const std::string& path) {
    stopAndForgetSong();
    module.reset();
    loadedPath.clear();
    formatName.clear();
    currentSubsong = 0;
    recognisedFormat.clear();
    recognisedType = TypeNone;
    timelineValid = false;
    mutedChannels = 0;
    lastElapsed = 0.0;
    // The file is read once; recognition, the loader and the format name all work on that copy.
    BinaryFile file(path, false);
    if (!file.isOpen() || file.size() <= 0) {
        loadResult = file.tooLarge() ? kErrMemory : kErrNotFormat;
        return;
    }
    const std::span<const std::uint8_t> bytes = file.reader().data();
    recognisedFormat = formatNameOf(bytes, &recognisedType);
    auto fresh = std::make_unique<Module>();
    loadResult = fresh->loadBytes(bytes, true);
    if (loadResult != kOk || !fresh->loaded) {
        if (loadResult == kOk) loadResult = kErrNotFormat;
        return;
    }
    module = std::move(fresh);
    loadedPath = path;
    formatName = recognisedFormat;
}

int CPlayerApp::getModuleType() const {
    return isLoaded() ? module->type : -1;
}

void CPlayerApp::play() {
    if (!isLoaded()) return;
    (void)playFrom(true, 0);
}

int CPlayerApp::playFrom(bool repeat, int startOrder) {
    if (!isLoaded()) return kErrNotFormat;
    if (controller && controller->isPlaying()) controller->stop();
    if (!controller) {
        auto fresh = std::make_unique<PlaybackController>(sampleRate, factory);
        if (const int result = fresh->setBufferBlocks(kBufferBlocks); result != kOk) return result;
        fresh->setMixRoutine(kMixRoutine);
        fresh->setOutputShift(kOutputShift);
        fresh->setMasterVolume(volumeSetting);
        controller = std::move(fresh);
    }
    if (startOrder < 0 || startOrder >= module->orderCount) startOrder = 0;
    currentSubsong = 0;
    playStartOrder = startOrder;
    repeatSetting = repeat;
    lastElapsed = 0.0;
    applyChannelMutes(); // before the start, which renders the first buffers
    return controller->start(module.get(), repeat, startOrder, 0, -1, false, -1);
}

std::string CPlayerApp::getPlayError() {
    if (!controller || controller->currentPlayer() == nullptr) return {};
    return controller->currentPlayer()->device().lastError();
}

void CPlayerApp::stop() {
    if (controller && controller->isPlaying()) controller->stop();
}

void CPlayerApp::pause() {
    if (controller && controller->isPlaying()) controller->pause();
}

void CPlayerApp::resume() {
    if (controller && controller->isPlaying() && controller->isPaused()) (void)controller->resume();
}

int CPlayerApp::exportFile(const std::string& path, const std::string& extension, std::string* error) {
    if (!isLoaded()) return kErrNoWriter;
    const std::string ext = upperCase(extension);
    if (ext == ".XM") return exportXm(*module, path, error);
    if (ext == ".MOD") return exportMod(*module, path, error);
    return kErrNoWriter;
}

std::string CPlayerApp::getTitle() {
    if (!isLoaded()) return {};
    module->getTitle(titleBuffer);
    titleBuffer[32] = 0;
    if (titleBuffer[0] == 0) return "<no title>";
    return titleBuffer;
}

std::string CPlayerApp::getTrackerName() const {
    return isLoaded() ? trimmedName(module->trackerName) : "";
}

bool CPlayerApp::isLoaded() const {
    return module && module->loaded;
}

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

void CPlayerApp::setVolume(int volume) {
    volume = std::clamp(volume, 0, kMaxVolume);
    if (controller) controller->setMasterVolume(volume);
    volumeSetting = volume;
}

int CPlayerApp::getInstrumentCount() const {
    return isLoaded() ? module->instrumentCount : 0;
}

int CPlayerApp::getSampleCount() const {
    return isLoaded() ? module->sampleCount : 0;
}

int CPlayerApp::getChannelCount() const {
    return isLoaded() ? module->channelCount : 0;
}

int CPlayerApp::getPatternCount() const {
    return isLoaded() ? module->patternCount : 0;
}

std::string CPlayerApp::getInstrumentName(int index) const {
    if (!isLoaded() || index < 0 || index >= module->safeInstrumentCount() || !module->instruments) return {};
    return trimmedName(module->instruments[index].name);
}

std::string CPlayerApp::getSampleName(int index) const {
    if (!isLoaded() || index < 0 || index >= module->safeSampleCount() || !module->samples) return {};
    return trimmedName(module->samples[index].name);
}

bool CPlayerApp::readMessageLine(int length, std::string& out) {
    if (length < 0) return false;
    const auto n = static_cast<std::size_t>(length);
    std::vector<char> line(n + 1, 0);
    module->copyMessageLine(line.data());
    std::vector<char> cleaned(n + 1, 0);
    copyTrimmed(cleaned.data(), line.data(), n, true);
    const char* text = cleaned.data();
    while (*text == ' ') ++text;
    out = text;
    return true;
}

bool CPlayerApp::getFirstMessageLine(std::string& out) {
    out.clear();
    if (!isLoaded()) return false;
    return readMessageLine(module->firstMessageLine(), out);
}

bool CPlayerApp::getNextMessageLine(std::string& out) {
    out.clear();
    if (!isLoaded()) return false;
    return readMessageLine(module->nextMessageLine(), out);
}

int CPlayerApp::getOrder() const {
    return playingSong() ? controller->getOrder() : 0;
}

int CPlayerApp::getRow() const {
    return playingSong() ? controller->getRow() : 0;
}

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
    return isLoaded() ? module->orderCount : 0;
}

float CPlayerApp::getPositionPercent() const {
    if (!playingSong() || module->orderCount == 0) return 0.0f;
    const int order = controller->getOrder();
    const int row = controller->getRow();
    // The player may report an order past the list for a moment; that shows as 0.
    if (order < 0 || order >= module->safeOrderCount()) return 0.0f;
    const int pattern = module->orders[order];
    const int rows =
        (pattern < module->safePatternCount() && module->patterns) ? module->patterns[pattern].rows : 0;
    return positionPercent(order, row, rows, module->orderCount);
}

void CPlayerApp::jumpToOrder(int order) {
    if (order != 0)
        controller->setOrder(order);
    else
        controller->restart(0, 0, true);
}

void CPlayerApp::seekToPercent(float percent) {
    if (!playingSong()) return;
    jumpToOrder(seekTargetOrder(percent, module->orderCount));
}

void CPlayerApp::previousOrder() {
    if (!playingSong()) return;
    controller->previousOrder();
}

void CPlayerApp::nextOrder() {
    if (!playingSong()) return;
    controller->nextOrder();
}

const SongTimeline& CPlayerApp::pieceTimeline() {
    const int start =
        module->subsongCount != 0 ? module->subsongStartOrder(getCurrentSubsong()) : playStartOrder;
    if (!timelineValid || timeline.startOrder() != start) {
        timeline.measure(*module, start, kLongestPassSeconds);
        timelineValid = true;
    }
    return timeline;
}

double CPlayerApp::getElapsedSeconds() {
    if (!playingSong()) return 0.0;
    const SongTimeline& pass = pieceTimeline();
    const int order = controller->getOrder();
    const int row = controller->getRow();
    // A row the pass never reaches (after a jump out of it) keeps the last time shown.
    if (const double seconds = pass.timeAt(order, row); seconds >= 0.0) lastElapsed = seconds;
    return lastElapsed;
}

double CPlayerApp::getPieceLength(bool* complete) {
    if (complete != nullptr) *complete = false;
    if (!isLoaded()) return 0.0;
    if (!playingSong()) return measureDuration(playStartOrder, kLongestPassSeconds, complete);
    const SongTimeline& pass = pieceTimeline();
    if (complete != nullptr) *complete = pass.complete();
    return pass.length();
}

void CPlayerApp::seekBySeconds(double seconds) {
    if (!playingSong() || controller->isPaused()) return;
    const double now = getElapsedSeconds();
    const SongTimeline& pass = pieceTimeline();
    if (pass.empty()) return;
    const double target = std::clamp(now + seconds, 0.0, std::max(0.0, pass.length() - 0.001));
    const SongTimeline::Entry entry = pass.entryNear(target);
    if (entry.order == 0 && entry.row == 0) {
        // The very start: reset the song's tempo and volumes as a fresh start does.
        controller->restart(0, 0, true);
    } else {
        controller->setPosition(entry.order, entry.row);
    }
    lastElapsed = entry.seconds;
}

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

void CPlayerApp::applyChannelMutes() {
    // The controller hands the mask to every player it makes, and the mixer keeps it through jumps.
    if (controller) controller->setMutedChannels(mutedChannels);
}

bool CPlayerApp::hasSubsongs() const {
    return isLoaded() && module->subsongCount != 0;
}

int CPlayerApp::getSubsongCount() const {
    return isLoaded() ? module->subsongCount : 0;
}

int CPlayerApp::getSubsongStartOrder(int index) const {
    return isLoaded() ? module->subsongStartOrder(index) : 0;
}

int CPlayerApp::getSubsongEndOrder(int index) const {
    return isLoaded() ? module->subsongEndOrder(index) : 0;
}

void CPlayerApp::updateCurrentSubsong() {
    if (!playingSong() || module->subsongCount == 0) return;
    const int order = controller->getOrder();
    const int count = std::min<int>(module->subsongCount, kTableSize);
    auto contains = [&](int i) {
        return module->subsongStartOrder(i) <= order && order <= module->subsongEndOrder(i);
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
    if (order < module->subsongStartOrder(currentSubsong)) currentSubsong = 0;
}

int CPlayerApp::getCurrentSubsong() {
    updateCurrentSubsong();
    return currentSubsong;
}

void CPlayerApp::previousSubsong() {
    if (!playingSong() || module->subsongCount == 0) return;
    updateCurrentSubsong();
    if (currentSubsong <= 0) return;
    --currentSubsong;
    jumpToOrder(module->subsongStartOrder(currentSubsong));
}

void CPlayerApp::nextSubsong() {
    if (!playingSong() || module->subsongCount == 0) return;
    updateCurrentSubsong();
    if (currentSubsong >= module->subsongCount - 1) return;
    ++currentSubsong;
    jumpToOrder(module->subsongStartOrder(currentSubsong));
}

double CPlayerApp::measureDuration(int startOrder, double maxSeconds, bool* complete) const {
    if (complete != nullptr) *complete = false;
    if (!isLoaded()) return 0.0;
    if (startOrder < 0 || startOrder >= module->orderCount) startOrder = 0;
    return measurePassLength(*module, startOrder, maxSeconds, complete);
}

double CPlayerApp::playedSongSeconds() const {
    return controller ? blocksToSeconds(controller->songLengthBlocks()) : 0.0;
}

} // namespace tarnwick

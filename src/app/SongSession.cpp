// The song session: one load, the song's facts, renders pulled from the mixer at any rate, exports to bytes.
#include "app/SongSession.h"

#include "app/FormatProbe.h"
#include "app/LoadReport.h"
#include "core/BinaryFile.h"
#include "core/LoaderToolkit.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "loaders/StandardRegistry.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tarnwick {

// copyTrimmed gets room for 32 characters plus the terminator.
std::string displayName(const char* field) {
    char buffer[33];
    copyTrimmed(buffer, field, 32, true);
    return buffer;
}

std::string displayTitle(const Module& module) {
    char title[33] = {};
    module.getTitle(title);
    // The last byte is forced to 0 after getTitle, so the text always ends inside the buffer.
    title[32] = 0;
    return title[0] == 0 ? "<no title>" : title;
}

// length comes from the message-line cursor, and a negative value gives an empty line. The line is
// copied, trimmed through copyTrimmed, and then its leading spaces are skipped.
std::string messageLineText(const Module& module, int length) {
    const auto n = static_cast<std::size_t>(std::max(length, 0));
    std::vector<char> line(n + 1, 0);
    module.copyMessageLine(line.data());
    std::vector<char> cleaned(n + 1, 0);
    copyTrimmed(cleaned.data(), line.data(), n, true);
    const char* text = cleaned.data();
    while (*text == ' ') ++text;
    return text;
}

SongSession::~SongSession() {
    // The controller is stopped before the session releases it.
    stopRender();
}

int SongSession::configurePlayer(PlaybackController& controller, int volume) {
    // If the buffer size cannot be set, nothing else is configured and the code is passed back.
    if (const int result = controller.setBufferBlocks(kBufferBlocks); result != kOk) return result;
    controller.setMixRoutine(kMixRoutine);
    controller.setOutputShift(kOutputShift);
    controller.setMasterVolume(std::clamp(volume, 0, kMaxVolume));
    return kOk;
}

void SongSession::applySound(PlaybackController& controller, const SoundSettings& sound) {
    controller.setInterpolation(sound.interpolation);
    controller.setStereoSeparation(sound.stereoSeparation);
    // Decibels become a linear factor: 6 dB gives 10^(6/20), about 1.995, and -20 dB gives 0.1.
    controller.setOutputGain(static_cast<float>(std::pow(10.0, sound.gainDb / 20.0)));
}

int SongSession::load(std::span<const std::uint8_t> bytes) {
    // The render and the old song go first, so a failed load leaves no song and no render.
    // fileBytes_ keeps the size even on failure so that the report can quote it.
    stopRender();
    module_.reset();
    recognisedFormat_.clear();
    recognisedType_ = -1;
    fileBytes_ = bytes.size();
    bytesNeeded_ = 0;
    if (bytes.empty()) return loadResult_ = kErrNotFormat;
    // Oversized input gets kErrMemory, which loadFailureReason words as out of memory or damaged.
    if (bytes.size() > kMaxModuleFileSize) return loadResult_ = kErrMemory;
    // One identification gives the format's name and the loader that reads the song.
    FormatMatch match;
    auto fresh = std::make_unique<Module>();
    loadResult_ = loadStandardModule(bytes, *fresh, &match);
    // The match is recorded even when loading then fails, so a failure can name what the bytes
    // looked like.
    if (match.entry != nullptr) {
        recognisedFormat_ = match.name != nullptr ? match.name : "";
        recognisedType_ = match.entry->type;
    }
    // Taken before the success check, so a failed load can still report how far its layout
    // reached.
    bytesNeeded_ = fresh->bytesNeeded;
    if (loadResult_ != kOk || !fresh->loaded) {
        // A loader that answers kOk without marking the module loaded counts as not this format.
        if (loadResult_ == kOk) loadResult_ = kErrNotFormat;
        return loadResult_;
    }
    // Only a successful load replaces module_; otherwise the new module is discarded.
    module_ = std::move(fresh);
    return kOk;
}

int SongSession::loadFile(const std::string& path) {
    BinaryFile file(path, false);
    // A file that does not open or is empty resets the same state as load does. tooLarge maps to
    // kErrMemory, the code load gives for oversized bytes.
    if (!file.isOpen() || file.size() <= 0) {
        stopRender();
        module_.reset();
        recognisedFormat_.clear();
        recognisedType_ = -1;
        fileBytes_ = 0;
        bytesNeeded_ = 0;
        return loadResult_ = file.tooLarge() ? kErrMemory : kErrNotFormat;
    }
    return load(file.reader().data());
}

SongFacts SongSession::facts(bool withDuration) const {
    SongFacts facts;
    if (!isLoaded()) return facts;
    Module& song = *module_;
    facts.format = recognisedFormat_;
    facts.type = song.type;
    facts.typeName = moduleTypeDescription(song.type);
    facts.title = displayTitle(song);
    facts.tracker = displayName(song.trackerName);
    facts.channels = song.channelCount;
    facts.orders = song.orderCount;
    facts.patterns = song.patternCount;
    // Counts past the tables give unnamed entries, as the counts say.
    for (int i = 0; i < song.instrumentCount; ++i)
        facts.instrumentNames.push_back(i < song.safeInstrumentCount() && song.instruments
                                            ? displayName(song.instruments[i].name)
                                            : std::string());
    for (int i = 0; i < song.sampleCount; ++i)
        facts.sampleNames.push_back(
            i < song.safeSampleCount() && song.samples ? displayName(song.samples[i].name) : std::string());
    // Walks the message as a cursor: each call gives the next line's length, and the walk stops at
    // a negative value.
    for (int length = song.firstMessageLine(); length >= 0; length = song.nextMessageLine())
        facts.message.push_back(messageLineText(song, length));
    // Subsongs are capped at kTableSize entries, each a start and end order pair.
    for (int i = 0; i < std::min<int>(song.subsongCount, kTableSize); ++i)
        facts.subsongs.emplace_back(song.subsongStartOrder(i), song.subsongEndOrder(i));
    facts.playable = PlaybackController::playerKindFor(&song) >= 0;
    if (withDuration)
        facts.durationSeconds = measureDuration(0, kLongestPassSeconds, &facts.durationComplete);
    // The cut-short warning uses the module's own fileBytes and bytesNeeded, not the session's
    // copies.
    if (song.cutShort()) facts.warnings.push_back(cutShortWarning(song.fileBytes, song.bytesNeeded));
    return facts;
}

double SongSession::measureDuration(int startOrder, double maxSeconds, bool* complete) const {
    if (complete != nullptr) *complete = false;
    if (!isLoaded()) return 0.0;
    // An out-of-range start falls back to order 0 and does not fail.
    if (startOrder < 0 || startOrder >= module_->orderCount) startOrder = 0;
    return measurePassLength(*module_, startOrder, maxSeconds, complete);
}

void SongSession::stopRender() {
    // Every staging position and counter is reset along with the controller, so the next render
    // starts from nothing.
    if (controller_) controller_->stop();
    controller_.reset();
    converter_.reset();
    staging_.clear();
    stagingAt_ = 0;
    stagingEnd_ = 0;
    written_ = 0;
    ended_ = false;
}

int SongSession::startRender(const RenderRequest& request, std::string* error) {
    stopRender();
    // Writes the reason when a string was given and returns the code, so each refusal is a single
    // return.
    auto refuse = [error](int code, std::string reason) {
        if (error != nullptr) *error = std::move(reason);
        return code;
    };
    if (!isLoaded()) return refuse(kErrNotFormat, "no song is loaded");
    if (request.sampleRate < kMinRenderRate || request.sampleRate > kMaxRenderRate)
        return refuse(kErrNotFormat, "the sample rate must be 8000 to 192000 Hz");
    // std::max(1, ...) lets order 0 through even when the song's order count is 0.
    if (request.startOrder < 0 || request.startOrder >= std::max(1, module_->safeOrderCount()))
        return refuse(kErrNotFormat, "the song has " + std::to_string(module_->orderCount) +
                                         " orders; order " + std::to_string(request.startOrder) +
                                         " (counted from 0) is out of range");
    if (PlaybackController::playerKindFor(module_.get()) < 0)
        return refuse(kErrNotFormat, "there is no player for the " + recognisedFormat_ + " format yet");

    // Rates the mixer's clock cannot keep exactly are mixed at one it can and converted.
    const int mixingRate = RateConverter::mixingRateFor(request.sampleRate);
    auto fresh = std::make_unique<PlaybackController>(mixingRate);
    // Pull rendering lets renderInto and renderFloat drive the mixer from this session's calls.
    fresh->usePullRendering();
    if (configurePlayer(*fresh, request.volume) != kOk) return refuse(kErrMemory, "out of memory");
    applySound(*fresh, request.sound);
    const int result = fresh->start(module_.get(), request.repeat, request.startOrder, 0, -1, false, -1);
    // start can return kOk without playing, so isPlaying is checked too.
    if (result != kOk || !fresh->isPlaying()) {
        fresh->stop();
        return refuse(result == kErrMemory ? kErrMemory : kErrNotFormat,
                      result == kErrMemory ? "out of memory" : "the player could not start");
    }
    controller_ = std::move(fresh);
    // A converter exists only when the mixing rate differs from the requested rate.
    if (mixingRate != request.sampleRate) converter_.emplace(mixingRate, request.sampleRate);
    request_ = request;
    capSeconds_ = request.maxSeconds > 0.0 ? request.maxSeconds : 0.0;
    // With a cap, the last frame is the rounded product: 2.5 s at 44100 Hz gives frame 110250.
    // Without a cap it is UINT64_MAX, so only the song's end or the mixer stops output.
    lastFrame_ = capSeconds_ > 0.0
                     ? static_cast<std::uint64_t>(std::llround(capSeconds_ * request.sampleRate))
                     : UINT64_MAX;
    // The buffers hold two samples per frame, and both sample types are sized so that either
    // render call works.
    bufferFrames_ = controller_->bufferFrames();
    // Mixed sound goes to the converter's input, or straight to what is handed out.
    (converter_ ? mixed_ : staging_).assign(static_cast<std::size_t>(bufferFrames_) * 2, 0);
    (converter_ ? mixedFloat_ : stagingFloat_).assign(static_cast<std::size_t>(bufferFrames_) * 2, 0.0f);
    songEnded_ = false;
    mixerDone_ = false;
    return kOk;
}

// These specialisations pick the member buffer by sample type, so the templates share one path for
// int16 and float.
template <> std::vector<std::int16_t>& SongSession::mixedBuffer<std::int16_t>() {
    return mixed_;
}
template <> std::vector<float>& SongSession::mixedBuffer<float>() {
    return mixedFloat_;
}
template <> std::vector<std::int16_t>& SongSession::stagingBuffer<std::int16_t>() {
    return staging_;
}
template <> std::vector<float>& SongSession::stagingBuffer<float>() {
    return stagingFloat_;
}

template <typename Sample> std::uint32_t SongSession::mixNext(Sample* target) {
    std::uint32_t frames = 0;
    if constexpr (std::is_same_v<Sample, float>)
        frames = controller_->renderIntoFloat(target);
    else
        frames = controller_->renderInto(target);
    // Zero frames means the mixer has nothing more to give. mixerDone_ stops any further pulls.
    if (frames == 0) {
        mixerDone_ = true;
        return 0;
    }
    // Without repeat, the first report of the song's end shrinks lastFrame_ to the song's length
    // in output frames, never past the cap. A length of 10.0 s at 48000 Hz ends output at frame
    // 480000.
    if (!songEnded_ && !request_.repeat && controller_->songEnded()) {
        songEnded_ = true;
        double endSeconds = blocksToSeconds(controller_->songLengthBlocks());
        if (capSeconds_ > 0.0) endSeconds = std::min(endSeconds, capSeconds_);
        lastFrame_ =
            std::min(lastFrame_, static_cast<std::uint64_t>(std::llround(endSeconds * request_.sampleRate)));
    }
    return frames;
}

template <typename Sample> bool SongSession::pullNext() {
    std::vector<Sample>& staging = stagingBuffer<Sample>();
    std::vector<Sample>& mixed = mixedBuffer<Sample>();
    // The positions are reset on every pull, so a failed pull leaves nothing staged.
    stagingAt_ = 0;
    stagingEnd_ = 0;
    if (mixerDone_) return false;
    if (!converter_) {
        // Without a converter the mixer fills staging directly, and stagingEnd_ counts samples,
        // frames * 2.
        stagingEnd_ = static_cast<std::size_t>(mixNext(staging.data())) * 2;
        return stagingEnd_ > 0;
    }
    const std::uint32_t frames = mixNext(mixed.data());
    // Zero frames has already set mixerDone_, so finish runs only once and later pulls return
    // false.
    if (frames == 0)
        converter_->finish(staging); // the frames it held back until it knew what follows them
    else
        converter_->convert(std::span<const Sample>{mixed.data(), static_cast<std::size_t>(frames) * 2},
                            staging);
    // The staging vector's size after convert or finish is taken as the number of samples
    // produced.
    stagingEnd_ = staging.size();
    return stagingEnd_ > 0;
}

template <typename Sample> std::size_t SongSession::renderFrames(Sample* out, std::size_t frames) {
    if (!controller_ || out == nullptr) return 0;
    std::size_t done = 0;
    while (done < frames && !ended_) {
        // Reaching lastFrame_ ends the render for good. Later calls return 0 until startRender or
        // stopRender.
        if (written_ >= lastFrame_) {
            ended_ = true;
            break;
        }
        // With nothing staged, no converter, the mixer still running and room for a whole buffer,
        // mixing straight into out avoids a copy.
        if (stagingAt_ >= stagingEnd_ && !converter_ && !mixerDone_ && frames - done >= bufferFrames_) {
            // A whole buffer fits: the mixer writes straight into the caller's memory.
            const std::uint32_t mixed = mixNext(out + done * 2);
            if (mixed == 0) {
                ended_ = true;
                break;
            }
            // Frames mixed past lastFrame_ were written into out but are not counted, so only done
            // frames belong to the caller.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(mixed, lastFrame_ - written_));
            done += take;
            written_ += take;
            continue;
        }
        if (stagingAt_ >= stagingEnd_ && !pullNext<Sample>()) {
            ended_ = true;
            break;
        }
        // Frames still staged: the unread samples divided by two.
        const std::uint64_t held = (stagingEnd_ - stagingAt_) / 2;
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>({held, frames - done, lastFrame_ - written_}));
        std::copy_n(stagingBuffer<Sample>().data() + stagingAt_, take * 2, out + done * 2);
        stagingAt_ += take * 2;
        done += take;
        written_ += take;
    }
    return done;
}

std::size_t SongSession::render(std::int16_t* out, std::size_t frames) {
    return renderFrames(out, frames);
}

std::size_t SongSession::renderFloat(float* out, std::size_t frames) {
    return renderFrames(out, frames);
}

int SongSession::renderOrder() const {
    // Both position getters give 0 when no render is running.
    return controller_ ? controller_->getOrder() : 0;
}

int SongSession::renderRow() const {
    return controller_ ? controller_->getRow() : 0;
}

int SongSession::exportBytes(ExportType format, std::vector<std::uint8_t>& out, std::string* error,
                             std::vector<std::string>* changes) const {
    // out is cleared first, so a failure leaves it empty.
    out.clear();
    if (changes) changes->clear();
    if (!isLoaded()) return kErrNotFormat;
    // Every format other than ExportType::Xm is written as MOD.
    return format == ExportType::Xm ? writeXm(*module_, out, error, changes)
                                    : writeMod(*module_, out, error, changes);
}

int SongSession::exportFile(ExportType format, const std::string& path, std::string* error,
                            std::vector<std::string>* changes) const {
    // Unlike exportBytes, no buffer is cleared here; the same dispatch writes to the path.
    if (changes) changes->clear();
    if (!isLoaded()) return kErrNotFormat;
    return format == ExportType::Xm ? exportXm(*module_, path, error, changes)
                                    : exportMod(*module_, path, error, changes);
}

} // namespace tarnwick

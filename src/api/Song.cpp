// The library interface over the engine: loading, song facts, rendering into a caller's buffer and export.
#include "tarnwick/tarnwick.h"

#include "app/LoadReport.h"
#include "app/SongSession.h"
#include "core/BinaryFile.h"

#include <algorithm>
#include <filesystem>

#ifndef TARNWICK_VERSION
// Builds that define no version string make libraryVersion report "unknown".
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// Wraps an error kind and its reason. The methods below return a default Status{} for success, and
// loadFile tests a Status with ! to find a failure.
Status failure(Error error, std::string reason) {
    return Status{error, std::move(reason)};
}

// Only Xm is labelled "XM"; every other ExportFormat value is labelled "MOD".
const char* formatLabel(ExportFormat format) {
    return format == ExportFormat::Xm ? "XM" : "MOD";
}

// Linear breaks out of the switch to share the final return, so any value outside the four named
// ones also mixes linearly.
MixInterpolation mixInterpolation(Interpolation interpolation) {
    switch (interpolation) {
    case Interpolation::Nearest: return MixInterpolation::Nearest;
    case Interpolation::Linear: break;
    case Interpolation::Cubic: return MixInterpolation::Cubic;
    case Interpolation::Sinc: return MixInterpolation::Sinc;
    }
    return MixInterpolation::Linear;
}

// The same two-way split as formatLabel: anything that is not Xm goes to the MOD writer.
ExportType engineFormat(ExportFormat format) {
    return format == ExportFormat::Xm ? ExportType::Xm : ExportType::Mod;
}

// The reason a failed export gives, in the library's words.
Status exportFailure(const Module& module, ExportFormat format, int result, std::string error,
                     const std::string& target) {
    // kErrNotFormat means the song cannot be put into that format at all, and is reported as
    // CannotExport; any other result is a WriteFailed that names the target. For example, a
    // 48-channel song sent to MOD with no reason from the writer reads "cannot be written as MOD:
    // it has 48 channels, and MOD holds 2 to 32".
    if (result == kErrNotFormat) {
        if (format == ExportFormat::Mod && error.empty())
            error = "it has " + std::to_string(module.channelCount) + " channels, and MOD holds 2 to 32";
        return failure(Error::CannotExport, std::string("cannot be written as ") + formatLabel(format) +
                                                (error.empty() ? "" : ": " + error));
    }
    // target is the path, or the word "memory" for a byte export, which gives e.g. "cannot write
    // memory as XM: ..." when the writer gave a reason.
    return failure(Error::WriteFailed, "cannot write " + target + " as " + formatLabel(format) +
                                           (error.empty() ? "" : ": " + error));
}

} // namespace

const char* libraryVersion() noexcept {
    return TARNWICK_VERSION;
}

// The session owns the loaded song and its render. settings keeps the last RenderSettings that
// started a render; render reuses them to restart, and seekToOrder copies them with a new order.
struct Song::Impl {
    SongSession session;
    RenderSettings settings;

    Status load(std::span<const std::uint8_t> bytes) {
        // The session is still handed the empty span, so this refusal goes through the session's
        // load like any other input, but the reason given is the library's own.
        if (bytes.empty()) {
            (void)session.load(bytes);
            return failure(Error::NotAModule, "is empty (0 bytes), not a module file");
        }
        // The oversized bytes are never passed on: the session loads an empty span instead, and
        // then the size limit is reported.
        if (bytes.size() > kMaxModuleFileSize) {
            (void)session.load({});
            return failure(Error::OutOfMemory, "is larger than a module file can be (1 GiB)");
        }
        const int result = session.load(bytes);
        if (result == kOk) return {};
        // The same words as the command and the window use.
        const std::string& recognised = session.recognisedFormat();
        // When nothing was recognised in the first bytes, the input counts as not a module
        // whatever the result. A recognised format that ran out of memory is OutOfMemory, and
        // every other failure of a recognised format is Damaged.
        const Error kind = recognised.empty()     ? Error::NotAModule
                           : result == kErrMemory ? Error::OutOfMemory
                                                  : Error::Damaged;
        // The reason is built from what was recognised, the load result, the file's size and the
        // number of bytes the loader needed.
        return failure(kind, loadFailureReason(recognised, session.recognisedType(), result,
                                               session.loadedFileBytes(), session.loadBytesNeeded()));
    }

    // Any render in progress stops first, so a request that fails any check below leaves nothing
    // rendering. settings changes only once the session accepts the request.
    Status start(const RenderSettings& wanted) {
        session.stopRender();
        const Module* module = session.module();
        if (module == nullptr) return failure(Error::InvalidArgument, "no song is loaded");
        // A song with no subsong table counts as one subsong, so subsong 0 is always accepted for
        // it. With subsongCount 3, subsongs 0 to 2 pass and 3 fails with "the song has 3 subsongs;
        // subsong 3 (counted from 0) is out of range".
        const int subsongs = std::max(1, static_cast<int>(module->subsongCount));
        if (wanted.subsong < 0 || wanted.subsong >= subsongs)
            return failure(Error::InvalidArgument, "the song has " + std::to_string(subsongs) +
                                                       (subsongs == 1 ? " subsong" : " subsongs") +
                                                       "; subsong " + std::to_string(wanted.subsong) +
                                                       " (counted from 0) is out of range");
        // -1 means "the subsong's first order"; other negative orders name none.
        if (wanted.startOrder < -1)
            return failure(Error::InvalidArgument, "order " + std::to_string(wanted.startOrder) +
                                                       " is out of range (orders count from 0)");
        if (wanted.stereoSeparation < 0 || wanted.stereoSeparation > SoundSettings::kMaxSeparation)
            return failure(Error::InvalidArgument, "the stereo separation must be 0 to 200 percent");
        // Written as a negated range test so that a NaN gain, for which every comparison is false,
        // is refused too.
        if (!(wanted.gainDb >= -SoundSettings::kMaxGainDb && wanted.gainDb <= SoundSettings::kMaxGainDb))
            return failure(Error::InvalidArgument, "the gain must be -24 to +24 dB");
        RenderRequest request;
        request.sampleRate = wanted.sampleRate;
        request.sound.interpolation = mixInterpolation(wanted.interpolation);
        request.sound.stereoSeparation = wanted.stereoSeparation;
        request.sound.gainDb = wanted.gainDb;
        request.repeat = wanted.repeat;
        // A repeating render gets a limit of 0; a single pass gets the limit kLongestPassSeconds.
        request.maxSeconds = wanted.repeat ? 0.0 : kLongestPassSeconds;
        // The subsong's first order is the default start, or 0 when the song has no subsongs. A
        // startOrder of 0 or more replaces it, and its upper bound is left for the session to
        // check.
        request.startOrder = module->subsongCount > 0 ? module->subsongStartOrder(wanted.subsong) : 0;
        if (wanted.startOrder >= 0) request.startOrder = wanted.startOrder;
        // Checked after the arguments, so a song without a player still reports a bad argument
        // first.
        if (PlaybackController::playerKindFor(module) < 0)
            return failure(Error::NoPlayer,
                           "there is no player for the " + session.recognisedFormat() + " format yet");
        // The session refuses a rate or an order out of range; a pulled player fails to start only for
        // memory.
        std::string reason;
        const int result = session.startRender(request, &reason);
        if (result == kErrMemory) return failure(Error::OutOfMemory, "out of memory");
        if (result != kOk) return failure(Error::InvalidArgument, reason);
        // Stored only on success, so render and seekToOrder restart from the last settings that
        // worked.
        settings = wanted;
        return {};
    }
};

// Every Song starts with an Impl. A moved-from Song has none, which is why the loading and
// starting methods make a new one and the queries check impl_.
Song::Song() : impl_(std::make_unique<Impl>()) {}
Song::~Song() = default;
Song::Song(Song&&) noexcept = default;
Song& Song::operator=(Song&&) noexcept = default;

// Each refusal below first runs Impl::load on no bytes, the same path an empty file takes, before
// giving its own reason prefixed with the path.
Status Song::loadFile(const std::string& path) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    std::error_code ec;
    // With an error_code, a failing status call throws nothing and yields an unknown status, which
    // exists() treats as absent. So a path that cannot be examined also reports "no such file".
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        impl_->load({});
        return failure(Error::FileUnreadable, path + ": no such file");
    }
    if (fs::is_directory(status)) {
        impl_->load({});
        return failure(Error::FileUnreadable, path + ": is a folder, not a module file");
    }
    // A device or a FIFO would be read for ever (/dev/zero) or block; only a regular file is a module.
    if (!fs::is_regular_file(status)) {
        impl_->load({});
        return failure(Error::FileUnreadable, path + ": is not a regular file");
    }
    BinaryFile file(path, false);
    if (!file.isOpen()) {
        impl_->load({});
        // A file too large to read is reported as OutOfMemory, in the same words loadMemory gives
        // for oversized data.
        if (file.tooLarge())
            return failure(Error::OutOfMemory, path + ": is larger than a module file can be (1 GiB)");
        return failure(Error::FileUnreadable,
                       path + ": cannot be read" + (file.error().empty() ? "" : ": " + file.error()));
    }
    Status result = impl_->load(file.reader().data());
    // Only failures get the path prefix, e.g. "song.xm: is empty (0 bytes), not a module file".
    if (!result) result.reason = path + ": " + result.reason;
    return result;
}

Status Song::loadMemory(const void* data, std::size_t size) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    // A null pointer with size 0 is not refused here: it goes on as empty input and gets
    // NotAModule from Impl::load.
    if (data == nullptr && size != 0) {
        impl_->load({});
        return failure(Error::InvalidArgument, "no data was given");
    }
    return impl_->load({static_cast<const std::uint8_t*>(data), size});
}

// impl_ is null only after a move.
bool Song::isLoaded() const noexcept {
    return impl_ && impl_->session.isLoaded();
}

// A default SongInfo is returned when no song is loaded. facts is a local copy, so its strings and
// lists are moved out; the instrument and sample counts come from the module itself.
SongInfo Song::info() const {
    SongInfo info;
    if (!isLoaded()) return info;
    SongFacts facts = impl_->session.facts();
    const Module& module = *impl_->session.module();
    info.format = std::move(facts.format);
    info.formatDescription = std::move(facts.typeName);
    info.title = std::move(facts.title);
    info.tracker = std::move(facts.tracker);
    info.channels = facts.channels;
    info.orders = facts.orders;
    info.patterns = facts.patterns;
    info.instruments = module.instrumentCount;
    info.samples = module.sampleCount;
    info.instrumentNames = std::move(facts.instrumentNames);
    info.sampleNames = std::move(facts.sampleNames);
    info.message = std::move(facts.message);
    // Each subsong's first and last order are copied pair by pair.
    for (const auto& [first, last] : facts.subsongs) info.subsongs.push_back({first, last});
    info.playable = facts.playable;
    info.durationSeconds = facts.durationSeconds;
    info.durationComplete = facts.durationComplete;
    info.warnings = std::move(facts.warnings);
    return info;
}

Status Song::startRender(const RenderSettings& settings) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return impl_->start(settings);
}

// When no render is running, whether none was started or the session stopped it, the last settings
// that worked start one again; before any startRender these are a default RenderSettings. A failed
// restart returns 0 frames.
std::size_t Song::render(std::int16_t* out, std::size_t frames) {
    if (!isLoaded() || out == nullptr || frames == 0) return 0;
    if (!impl_->session.rendering() && !impl_->start(impl_->settings)) return 0;
    return impl_->session.render(out, frames);
}

// The same restart rule as render, with float samples.
std::size_t Song::renderFloat(float* out, std::size_t frames) {
    if (!isLoaded() || out == nullptr || frames == 0) return 0;
    if (!impl_->session.rendering() && !impl_->start(impl_->settings)) return 0;
    return impl_->session.renderFloat(out, frames);
}

// A seek is a full restart at that order with the other settings kept. Its upper bound is checked
// by the session, and a refused seek leaves nothing rendering until render restarts from the last
// good settings.
Status Song::seekToOrder(int order) {
    if (!isLoaded()) return failure(Error::InvalidArgument, "no song is loaded");
    if (order < 0)
        return failure(Error::InvalidArgument,
                       "order " + std::to_string(order) + " is out of range (orders count from 0)");
    RenderSettings settings = impl_->settings;
    settings.startOrder = order;
    return impl_->start(settings);
}

// Both position queries answer 0 without a song.
int Song::currentOrder() const {
    return isLoaded() ? impl_->session.renderOrder() : 0;
}

int Song::currentRow() const {
    return isLoaded() ? impl_->session.renderRow() : 0;
}

Status Song::exportTo(ExportFormat format, const std::string& path) const {
    if (!isLoaded()) return failure(Error::InvalidArgument, "no song is loaded");
    std::string error;
    const int result = impl_->session.exportFile(engineFormat(format), path, &error);
    if (result == kOk) return {};
    return exportFailure(*impl_->session.module(), format, result, std::move(error), path);
}

Status Song::exportTo(ExportFormat format, std::vector<std::uint8_t>& out) const {
    // out is emptied first, so a call made without a song returns it empty.
    out.clear();
    if (!isLoaded()) return failure(Error::InvalidArgument, "no song is loaded");
    std::string error;
    const int result = impl_->session.exportBytes(engineFormat(format), out, &error);
    if (result == kOk) return {};
    return exportFailure(*impl_->session.module(), format, result, std::move(error), "memory");
}

} // namespace tarnwick

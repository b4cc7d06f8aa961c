// The library interface over the engine: loading, song facts, rendering into a caller's buffer and export.
#include "tarnwick/tarnwick.h"

#include "app/CPlayerApp.h"
#include "app/FormatProbe.h"
#include "app/LoadReport.h"
#include "app/PassLength.h"
#include "core/BinaryFile.h"
#include "core/LoaderToolkit.h"
#include "core/Module.h"
#include "export/ModWriter.h"
#include "export/XmWriter.h"
#include "loaders/StandardRegistry.h"
#include "mixer/CaptureOutputDevice.h"
#include "player/PlaybackController.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

Status failure(Error error, std::string reason) {
    return Status{error, std::move(reason)};
}

// A fixed-width name field as shown to the user: control characters blanked, trailing blanks cut.
std::string trimmedName(const char* field) {
    char buffer[33];
    copyTrimmed(buffer, field, 32, true);
    return buffer;
}

std::string messageLine(const Module& module, int length) {
    const auto n = static_cast<std::size_t>(length);
    std::vector<char> line(n + 1, 0);
    module.copyMessageLine(line.data());
    std::vector<char> cleaned(n + 1, 0);
    copyTrimmed(cleaned.data(), line.data(), n, true);
    const char* text = cleaned.data();
    while (*text == ' ') ++text;
    return text;
}

const char* formatLabel(ExportFormat format) {
    return format == ExportFormat::Xm ? "XM" : "MOD";
}

} // namespace

const char* libraryVersion() noexcept {
    return TARNWICK_VERSION;
}

struct Song::Impl {
    // Declared before the controller so that the player, which reads the song, goes first.
    std::unique_ptr<Module> module;
    std::string format;
    std::unique_ptr<PlaybackController> controller;
    CaptureOutputDevice* capture = nullptr;
    RenderSettings settings;
    std::vector<std::int16_t> pending; // rendered samples not yet handed out
    std::size_t pendingAt = 0;
    std::uint64_t written = 0;   // frames handed out since the render started
    std::uint64_t lastFrame = 0; // frames one pass lasts (without repeat)
    bool lengthKnown = false;    // the pass ends on its own within four hours
    bool ended = false;

    ~Impl() { stopRender(); }

    void stopRender() {
        if (controller) controller->stop();
        controller.reset();
        capture = nullptr;
        pending.clear();
        pendingAt = 0;
        written = 0;
        ended = false;
    }

    Status load(std::span<const std::uint8_t> bytes) {
        stopRender();
        module.reset();
        format.clear();
        if (bytes.empty()) return failure(Error::NotAModule, "is empty (0 bytes), not a module file");
        if (bytes.size() > kMaxModuleFileSize)
            return failure(Error::OutOfMemory, "is larger than a module file can be (1 GiB)");
        auto fresh = std::make_unique<Module>();
        FormatMatch match;
        const int result = loadStandardModule(bytes, *fresh, &match);
        const int type = match.entry != nullptr ? match.entry->type : TypeNone;
        std::string recognised = match.name != nullptr ? match.name : "";
        if (result == kOk && fresh->loaded) {
            module = std::move(fresh);
            format = std::move(recognised);
            return {};
        }
        // The same words as the command and the window use.
        const Error kind = recognised.empty()     ? Error::NotAModule
                           : result == kErrMemory ? Error::OutOfMemory
                                                  : Error::Damaged;
        return failure(kind, loadFailureReason(recognised, type, result));
    }

    Status start(const RenderSettings& wanted) {
        stopRender();
        if (!module) return failure(Error::InvalidArgument, "no song is loaded");
        if (wanted.sampleRate != 44100 && wanted.sampleRate != 22050 && wanted.sampleRate != 11025)
            return failure(Error::InvalidArgument, "the sample rate must be 44100, 22050 or 11025");
        const int subsongs = std::max(1, static_cast<int>(module->subsongCount));
        if (wanted.subsong < 0 || wanted.subsong >= subsongs)
            return failure(Error::InvalidArgument, "the song has " + std::to_string(subsongs) +
                                                       (subsongs == 1 ? " subsong" : " subsongs") +
                                                       "; subsong " + std::to_string(wanted.subsong) +
                                                       " (counted from 0) is out of range");
        int order = module->subsongCount > 0 ? module->subsongStartOrder(wanted.subsong) : 0;
        if (wanted.startOrder >= 0) {
            if (wanted.startOrder >= module->safeOrderCount())
                return failure(Error::InvalidArgument,
                               "the song has " + std::to_string(module->orderCount) + " orders; order " +
                                   std::to_string(wanted.startOrder) + " (counted from 0) is out of range");
            order = wanted.startOrder;
        }
        if (PlaybackController::playerKindFor(module.get()) < 0)
            return failure(Error::NoPlayer, "there is no player for the " + format + " format yet");

        settings = wanted;
        if (!wanted.repeat) {
            // Measured as the facade measures it, so that renders end where `tarnwick render` ends them.
            const double length = measurePassLength(*module, order, kLongestPassSeconds, &lengthKnown);
            lastFrame = static_cast<std::uint64_t>(
                std::llround((lengthKnown ? length : kLongestPassSeconds) * wanted.sampleRate));
        }
        auto fresh = std::make_unique<PlaybackController>(
            wanted.sampleRate, [this]() -> std::unique_ptr<OutputDevice> {
                auto device = std::make_unique<CaptureOutputDevice>();
                capture = device.get();
                return device;
            });
        if (const int result = fresh->setBufferBlocks(CPlayerApp::kBufferBlocks); result != kOk)
            return failure(Error::OutOfMemory, "out of memory");
        fresh->setMixRoutine(CPlayerApp::kMixRoutine);
        fresh->setOutputShift(CPlayerApp::kOutputShift);
        fresh->setMasterVolume(CPlayerApp::kDefaultVolume);
        controller = std::move(fresh);
        const int result = controller->start(module.get(), wanted.repeat, order, 0, -1, false, -1);
        if (result != kOk || !controller->isPlaying() || capture == nullptr) {
            SongPlayer* player = controller->currentPlayer();
            std::string reason = player != nullptr ? player->device().lastError() : std::string();
            stopRender();
            if (result == kErrMemory) return failure(Error::OutOfMemory, "out of memory");
            return failure(Error::NoPlayer,
                           "cannot render: " + (reason.empty() ? "the player could not start" : reason));
        }
        return {};
    }

    // Hands out up to `frames` frames; the pass ends at its measured length, the way `tarnwick render` ends
    // it.
    std::size_t render(std::int16_t* out, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames && !ended) {
            if (pendingAt >= pending.size()) {
                capture->takeSamples(pending); // keeps the buffer's memory for the next round
                pendingAt = 0;
                if (pending.empty()) {
                    const bool passOver = !settings.repeat && !lengthKnown && controller->isPlaying() &&
                                          controller->songEnded();
                    if (passOver || !capture->renderNext()) ended = true;
                    continue;
                }
            }
            std::uint64_t take = std::min<std::uint64_t>((pending.size() - pendingAt) / 2, frames - done);
            if (!settings.repeat) take = std::min(take, lastFrame - written);
            std::copy_n(pending.data() + pendingAt, take * 2, out + done * 2);
            pendingAt += static_cast<std::size_t>(take * 2);
            done += static_cast<std::size_t>(take);
            written += take;
            if (!settings.repeat && written >= lastFrame) ended = true;
        }
        return done;
    }
};

Song::Song() : impl_(std::make_unique<Impl>()) {}
Song::~Song() = default;
Song::Song(Song&&) noexcept = default;
Song& Song::operator=(Song&&) noexcept = default;

Status Song::loadFile(const std::string& path) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        impl_->load({});
        return failure(Error::FileUnreadable, path + ": no such file");
    }
    if (fs::is_directory(status)) {
        impl_->load({});
        return failure(Error::FileUnreadable, path + ": is a folder, not a module file");
    }
    BinaryFile file(path, false);
    if (!file.isOpen()) {
        impl_->load({});
        if (file.tooLarge())
            return failure(Error::OutOfMemory, path + ": is larger than a module file can be (1 GiB)");
        return failure(Error::FileUnreadable,
                       path + ": cannot be read" + (file.error().empty() ? "" : ": " + file.error()));
    }
    Status result = impl_->load(file.reader().data());
    if (!result) result.reason = path + ": " + result.reason;
    return result;
}

Status Song::loadMemory(const void* data, std::size_t size) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (data == nullptr && size != 0) {
        impl_->load({});
        return failure(Error::InvalidArgument, "no data was given");
    }
    return impl_->load({static_cast<const std::uint8_t*>(data), size});
}

bool Song::isLoaded() const noexcept {
    return impl_ && impl_->module;
}

SongInfo Song::info() const {
    SongInfo info;
    if (!isLoaded()) return info;
    Module& module = *impl_->module;
    info.format = impl_->format;
    info.formatDescription = moduleTypeDescription(module.type);
    char title[33] = {};
    module.getTitle(title);
    title[32] = 0;
    info.title = title[0] == 0 ? "<no title>" : title;
    info.tracker = trimmedName(module.trackerName);
    info.channels = module.channelCount;
    info.orders = module.orderCount;
    info.patterns = module.patternCount;
    info.instruments = module.instrumentCount;
    info.samples = module.sampleCount;
    if (module.instruments)
        for (int i = 0; i < module.safeInstrumentCount(); ++i)
            info.instrumentNames.push_back(trimmedName(module.instruments[i].name));
    if (module.samples)
        for (int i = 0; i < module.safeSampleCount(); ++i)
            info.sampleNames.push_back(trimmedName(module.samples[i].name));
    for (int length = module.firstMessageLine(); length >= 0; length = module.nextMessageLine())
        info.message.push_back(messageLine(module, length));
    for (int i = 0; i < std::min<int>(module.subsongCount, kTableSize); ++i)
        info.subsongs.push_back({module.subsongStartOrder(i), module.subsongEndOrder(i)});
    info.playable = PlaybackController::playerKindFor(&module) >= 0;
    info.durationSeconds = measurePassLength(module, 0, kLongestPassSeconds, &info.durationComplete);
    return info;
}

Status Song::startRender(const RenderSettings& settings) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return impl_->start(settings);
}

std::size_t Song::render(std::int16_t* out, std::size_t frames) {
    if (!isLoaded() || out == nullptr || frames == 0) return 0;
    if (!impl_->controller && !impl_->ended && !impl_->start(impl_->settings)) return 0;
    return impl_->render(out, frames);
}

Status Song::seekToOrder(int order) {
    if (!isLoaded()) return failure(Error::InvalidArgument, "no song is loaded");
    RenderSettings settings = impl_->settings;
    settings.startOrder = order;
    Status result = impl_->start(settings);
    return result;
}

int Song::currentOrder() const {
    return isLoaded() && impl_->controller ? impl_->controller->getOrder() : 0;
}

int Song::currentRow() const {
    return isLoaded() && impl_->controller ? impl_->controller->getRow() : 0;
}

Status Song::exportTo(ExportFormat format, const std::string& path) const {
    if (!isLoaded()) return failure(Error::InvalidArgument, "no song is loaded");
    const Module& module = *impl_->module;
    std::string error;
    const int result =
        format == ExportFormat::Xm ? exportXm(module, path, &error) : exportMod(module, path, &error);
    if (result == kOk) return {};
    if (result == kErrNotFormat) {
        if (format == ExportFormat::Mod && error.empty())
            error = "it has " + std::to_string(module.channelCount) + " channels, and MOD holds 2 to 32";
        return failure(Error::CannotExport, std::string("cannot be written as ") + formatLabel(format) +
                                                (error.empty() ? "" : ": " + error));
    }
    return failure(Error::WriteFailed, "cannot write " + path + " as " + formatLabel(format) +
                                           (error.empty() ? "" : ": " + error));
}

Status Song::exportTo(ExportFormat format, std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!isLoaded()) return failure(Error::InvalidArgument, "no song is loaded");
    // The writers write files; a private scratch file in the temporary folder carries the bytes over.
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string name = (folder / "tarnwick-export-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return failure(Error::WriteFailed,
                       "cannot create a scratch file in " + folder.string() + ": " + std::strerror(errno));
    ::close(fd);
    Status result = exportTo(format, name);
    if (result) {
        BinaryFile file(name, false);
        if (file.isOpen()) {
            const std::span<const std::uint8_t> bytes = file.reader().data();
            out.assign(bytes.begin(), bytes.end());
        } else {
            result =
                failure(Error::WriteFailed, "cannot read back the written " +
                                                std::string(formatLabel(format)) + " data: " + file.error());
        }
    } else {
        // The reason names the scratch file; the caller asked for memory.
        const std::size_t at = result.reason.find(name);
        if (at != std::string::npos) result.reason.replace(at, name.size(), "memory");
    }
    fs::remove(name, ec);
    return result;
}

} // namespace tarnwick

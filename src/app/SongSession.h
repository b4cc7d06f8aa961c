// One song held in memory: loaded once, described, rendered into the caller's memory at any rate, exported
// to bytes. The library, the command and the window's facade all stand on it.
#pragma once

#include "app/PassLength.h"
#include "core/Module.h"
#include "mixer/RateConverter.h"
#include "player/PlaybackController.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

// What a song holds, as every front end shows it. Names have control characters blanked and trailing
// blanks cut.
struct SongFacts {
    std::string format;   // short name from the file's signature: "XM", "MOD", "AMSv2"...
    int type = -1;        // ModuleType
    std::string typeName; // the tracker family: "Fasttracker 2"...
    std::string title;    // "<no title>" when the song has none
    std::string tracker;
    int channels = 0;
    int orders = 0;
    int patterns = 0;
    std::vector<std::string> instrumentNames; // one per instrument (empty names included)
    std::vector<std::string> sampleNames;
    std::vector<std::string> message;          // line by line, leading blanks skipped
    std::vector<std::pair<int, int>> subsongs; // first and last order; empty for a song of one part
    bool playable = false;                     // a player exists for the format
    double durationSeconds = 0.0;              // one pass from the start without repeat
    bool durationComplete = false;             // false when cut at four hours (or not playable)
    // What the user should know about a song that loaded anyway, one sentence each ("cut short: 102 of
    // 1,234 bytes; parts are missing").
    std::vector<std::string> warnings;
};

enum class ExportType { Xm, Mod };

// What a listener may change about the sound; the defaults are the mixer as it always was.
struct SoundSettings {
    MixInterpolation interpolation = MixInterpolation::Linear;
    int stereoSeparation = 100; // percent, 0 (mono) .. 200
    double gainDb = 0.0;        // -24..+24 on the command line (a normalised render may go further)
    static constexpr int kMaxSeparation = 200;
    static constexpr double kMaxGainDb = 24.0;
};

// How a render runs.
struct RenderRequest {
    int sampleRate = 44100; // kMinRenderRate..kMaxRenderRate
    int startOrder = 0;
    bool repeat = false;                     // the song loops and the render ends only at maxSeconds
    double maxSeconds = kLongestPassSeconds; // the render stops here at the latest; 0 or less: no limit
    int volume = 192;                        // 0..256
    SoundSettings sound;
};

class SongSession {
  public:
    // The player set-up of every front end: 44100 Hz, 30 blocks per buffer, interpolation with volume
    // ramps, output shift 1, volume 192 of 256.
    static constexpr int kDefaultSampleRate = 44100;
    static constexpr int kBufferBlocks = 30;
    static constexpr int kMixRoutine = 3;
    static constexpr int kOutputShift = 1;
    static constexpr int kDefaultVolume = 192;
    static constexpr int kMaxVolume = 256;
    static constexpr int kMinRenderRate = 8000;
    static constexpr int kMaxRenderRate = 192000;

    SongSession() = default;
    ~SongSession();
    SongSession(const SongSession&) = delete;
    SongSession& operator=(const SongSession&) = delete;

    // Configures a controller as every player of the program is configured; kOk or kErrMemory.
    [[nodiscard]] static int configurePlayer(PlaybackController& controller, int volume);
    // Puts the listener's sound settings on a controller (its player now and every later one).
    static void applySound(PlaybackController& controller, const SoundSettings& sound);

    // Replaces the song with the one in `bytes` (read during the call only). kOk; kErrMemory (also for
    // more bytes than a module can have) or kErrNotFormat, after which no song is held.
    [[nodiscard]] int load(std::span<const std::uint8_t> bytes);
    // The same from a file, read once; kErrNotFormat for a file that cannot be read or is empty.
    [[nodiscard]] int loadFile(const std::string& path);
    // Result of the last load (kOk before any).
    [[nodiscard]] int loadResult() const { return loadResult_; }
    // The format recognised by the last load, kept after a failed one (to say what the file looked like);
    // "" and -1 when none was.
    [[nodiscard]] const std::string& recognisedFormat() const { return recognisedFormat_; }
    [[nodiscard]] int recognisedType() const { return recognisedType_; }
    // The size of the last file loaded and, when its layout reached past its end, the bytes it needed
    // (else 0); kept after a failed load too, to say why it failed.
    [[nodiscard]] std::uint64_t loadedFileBytes() const { return fileBytes_; }
    [[nodiscard]] std::uint64_t loadBytesNeeded() const { return bytesNeeded_; }

    [[nodiscard]] bool isLoaded() const { return module_ && module_->loaded; }
    [[nodiscard]] const Module* module() const { return isLoaded() ? module_.get() : nullptr; }
    [[nodiscard]] Module* module() { return isLoaded() ? module_.get() : nullptr; }

    // The song's facts; withDuration measures one pass (a few milliseconds for most songs).
    [[nodiscard]] SongFacts facts(bool withDuration = true) const;
    // Length in seconds of one pass from startOrder without repeat, cut at maxSeconds (complete false).
    [[nodiscard]] double measureDuration(int startOrder = 0, double maxSeconds = kLongestPassSeconds,
                                         bool* complete = nullptr) const;

    // Starts a render with a fresh player. kOk; kErrNotFormat without a song, for a format without a player
    // or for a rate or order out of range (the reason in `error`); kErrMemory.
    [[nodiscard]] int startRender(const RenderRequest& request, std::string* error = nullptr);
    // Writes up to `frames` frames of interleaved 16-bit stereo into `out`; fewer only at the end of the
    // render, 0 once it has ended (or none was started). A song that ends on its own is rendered to its end,
    // the sound of its last tick included.
    std::size_t render(std::int16_t* out, std::size_t frames);
    // The same as interleaved float frames at full resolution, never clamped (1.0 is 16-bit full scale).
    // A render is pulled with one of the two calls throughout.
    std::size_t renderFloat(float* out, std::size_t frames);
    void stopRender();
    [[nodiscard]] bool rendering() const { return controller_ != nullptr; }
    [[nodiscard]] const RenderRequest& renderRequest() const { return request_; }
    // The order and row being rendered (0 without a render).
    [[nodiscard]] int renderOrder() const;
    [[nodiscard]] int renderRow() const;

    // The song written as XM or MOD: into `out` (emptied on failure) or to `path`, replaced only by a
    // complete file. kOk; kErrNotFormat when the song does not fit the format or no song is loaded;
    // kErrMemory when it could not be written, with the reason in `error`. `changes`, when given, lists
    // what the written file cannot keep of the song, one sentence each.
    [[nodiscard]] int exportBytes(ExportType format, std::vector<std::uint8_t>& out,
                                  std::string* error = nullptr,
                                  std::vector<std::string>* changes = nullptr) const;
    [[nodiscard]] int exportFile(ExportType format, const std::string& path, std::string* error = nullptr,
                                 std::vector<std::string>* changes = nullptr) const;

  private:
    // Mixes the next buffer into `target` (room for bufferFrames_ frames), noting where the song ends; the
    // frames mixed, 0 once the mixer has stopped.
    template <typename Sample> std::uint32_t mixNext(Sample* target);
    // Fills the staging buffer with the next frames of the render; false when there are none.
    template <typename Sample> bool pullNext();
    template <typename Sample> std::size_t renderFrames(Sample* out, std::size_t frames);
    template <typename Sample> std::vector<Sample>& mixedBuffer();
    template <typename Sample> std::vector<Sample>& stagingBuffer();

    // Declared before the controller so that the player, which reads the song, goes first.
    std::unique_ptr<Module> module_;
    std::string recognisedFormat_;
    int recognisedType_ = -1;
    int loadResult_ = kOk;
    std::uint64_t fileBytes_ = 0;
    std::uint64_t bytesNeeded_ = 0;

    std::unique_ptr<PlaybackController> controller_;
    std::optional<RateConverter> converter_;
    RenderRequest request_;
    std::vector<std::int16_t> mixed_;   // one buffer of the mixer, before conversion
    std::vector<std::int16_t> staging_; // frames made but not handed out yet
    std::vector<float> mixedFloat_;     // the same two for a float render
    std::vector<float> stagingFloat_;
    std::size_t stagingAt_ = 0;  // samples of staging_ handed out
    std::size_t stagingEnd_ = 0; // samples of staging_ that hold sound
    std::uint32_t bufferFrames_ = 0;
    std::uint64_t written_ = 0;   // frames handed out
    std::uint64_t lastFrame_ = 0; // frames the render lasts
    double capSeconds_ = 0.0;
    bool songEnded_ = false;
    bool mixerDone_ = false;
    bool ended_ = false;
};

// A fixed-width name field as shown to the user: control characters blanked, trailing blanks cut.
[[nodiscard]] std::string displayName(const char* field);
// The song title as shown to the user; "<no title>" when it is empty.
[[nodiscard]] std::string displayTitle(const Module& module);
// A message line of `length` characters at the module's message cursor, leading blanks skipped.
[[nodiscard]] std::string messageLineText(const Module& module, int length);

} // namespace tarnwick

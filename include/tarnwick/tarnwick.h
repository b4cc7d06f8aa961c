// libtarnwick: load tracker music modules, read what they hold, render them to PCM and export them as XM or
// MOD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The library is built with hidden symbols; only what carries this mark is part of its interface.
#define TARNWICK_API __attribute__((visibility("default")))

namespace tarnwick {

// The library's version as "MAJOR.MINOR.PATCH".
[[nodiscard]] TARNWICK_API const char* libraryVersion() noexcept;

// Why a call failed. Every failing call also gives a one-line reason in words (see Status).
enum class Error : int {
    None = 0,
    FileUnreadable = 1, // the path names no file, a folder, or a file that cannot be read
    NotAModule = 2,     // empty, or not a module of any supported format
    Damaged = 3,     // looks like a supported format, but its contents are damaged or an unsupported variant
    OutOfMemory = 4, // memory ran out, or the song's data is larger than the file or than a module can be
    InvalidArgument = 5, // a value out of range (rate, subsong, order) or a call out of turn (no song loaded)
    NoPlayer = 6,        // the song loaded, but its format cannot be played yet
    CannotExport = 7,    // the song does not fit the target format (MOD holds 2 to 32 channels, XM 254)
    WriteFailed = 8,     // the output file could not be written; the target is left as it was
};

// The outcome of a call: Error::None with an empty reason on success.
struct TARNWICK_API Status {
    Error error = Error::None;
    std::string reason;

    [[nodiscard]] bool ok() const noexcept { return error == Error::None; }
    explicit operator bool() const noexcept { return ok(); }
};

// First and last order of one subsong.
struct SubsongRange {
    int firstOrder = 0;
    int lastOrder = 0;
};

// What a loaded song holds. Names have control characters blanked and trailing blanks cut.
struct SongInfo {
    std::string format;            // short name from the file's signature: "XM", "MOD", "S3M", "AMSv2"...
    std::string formatDescription; // the tracker family: "Fasttracker 2", "Protracker"...
    std::string title;             // "<no title>" when the song has none
    std::string tracker;           // the tracker that wrote the file, when the format records it
    int channels = 0;
    int orders = 0;
    int patterns = 0;
    int instruments = 0;
    int samples = 0;
    std::vector<std::string> instrumentNames;
    std::vector<std::string> sampleNames;
    std::vector<std::string> message;   // the song message, line by line
    std::vector<SubsongRange> subsongs; // empty for a song of one part
    bool playable = false;              // false when the format has no player yet (render then fails)
    double durationSeconds = 0.0;       // one pass from the start without repeat
    bool durationComplete = false;      // false when the song runs longer than four hours (cut there)
    // Sentences about a song that loaded anyway: "cut short: 102 of 1,234 bytes; parts are missing" for a
    // file shorter than its layout (what is missing plays as silence). Empty for a sound file.
    std::vector<std::string> warnings;
};

enum class ExportFormat { Xm, Mod };

// How notes are resampled to the output rate: the nearest stored frame, a straight line between two
// (the classic sound and the default), a 4-point cubic spline, or an 8-tap windowed sinc that also
// band-limits notes played far above their rate (the cleanest, about five times the CPU of linear).
enum class Interpolation { Nearest, Linear, Cubic, Sinc };

// How a song is rendered.
struct RenderSettings {
    // 8000 to 192000 Hz. Multiples of 11025 are mixed directly; other rates are mixed at the next multiple of
    // 11025 above them and converted down, so the song keeps its timing (the samples of `tarnwick render`).
    int sampleRate = 44100;
    int subsong = 0;     // counted from 0; rendering starts at the subsong's first order
    int startOrder = -1; // when 0 or more, rendering starts at this order instead
    bool repeat = false; // true: the song loops and render() never reaches an end
    Interpolation interpolation = Interpolation::Linear;
    int stereoSeparation = 100; // percent: 0 is mono, 100 the song's own panning, 200 twice as wide
    double gainDb = 0.0;        // -24 to +24; 16-bit output is then dithered, float output never clipped
};

// One song in memory and, once render is started, its player. A Song is not shared between threads: call
// one Song from one thread at a time (different Songs may be used on different threads at once).
class TARNWICK_API Song {
  public:
    Song();
    ~Song();
    Song(Song&&) noexcept;
    Song& operator=(Song&&) noexcept;
    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    // Loads a module file, replacing any song held before; on failure the Song holds none.
    Status loadFile(const std::string& path);
    // Loads a module from `size` bytes at `data` (read during the call only; the buffer may go afterwards).
    Status loadMemory(const void* data, std::size_t size);

    [[nodiscard]] bool isLoaded() const noexcept;
    // What the song holds; all empty and 0 without a song. Measuring the length runs the song's sequencer
    // once without mixing, which takes a few milliseconds for most songs.
    [[nodiscard]] SongInfo info() const;

    // Prepares rendering from the song's start (or the subsong's, or startOrder) with fresh players.
    Status startRender(const RenderSettings& settings = {});
    // Writes up to `frames` frames of interleaved signed 16-bit stereo (2 * frames values) to `out` and
    // answers how many it wrote: fewer than asked only at the song's end, and 0 once the end is reached
    // (never with repeat). Starts rendering with the default settings when startRender was not called.
    std::size_t render(std::int16_t* out, std::size_t frames);
    // The same as interleaved 32-bit float frames at full resolution: 1.0 is 16-bit full scale, and
    // nothing is clamped (louder passages go past 1.0 instead of clipping). Pull one render with one of
    // the two calls; start a new render to switch.
    std::size_t renderFloat(float* out, std::size_t frames);
    // Moves the render position to the start of `order`, keeping the other settings.
    Status seekToOrder(int order);
    // The order and row being rendered (0 before rendering).
    [[nodiscard]] int currentOrder() const;
    [[nodiscard]] int currentRow() const;

    // Writes the song as XM or MOD. The target is replaced only by a complete file.
    Status exportTo(ExportFormat format, const std::string& path) const;
    // The same file's bytes, into `out` (emptied on failure).
    Status exportTo(ExportFormat format, std::vector<std::uint8_t>& out) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarnwick

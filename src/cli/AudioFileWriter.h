// Writes rendered stereo (16-bit, 24-bit or 32-bit float) to a WAV, FLAC or Ogg Vorbis file that appears
// under its name only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/BinaryFile.h"

struct sf_private_tag;

namespace tarnwick::cli {

// How samples are stored: 16-bit and 24-bit integers, or 32-bit float (1.0 full scale, not clamped).
enum class SampleFormat { Pcm16, Pcm24, Float32 };

// Signed 24-bit from a float frame value (1.0 full scale), rounded and clamped.
[[nodiscard]] std::int32_t toPcm24(float value);

class AudioFileWriter {
  public:
    AudioFileWriter() = default;
    // Abandons an uncommitted file: the pending file goes, the target stays as it was.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // True when the extension of `path` names a type this writer can produce (.wav, .flac, .ogg, .oga).
    [[nodiscard]] static bool supports(const std::string& path);
    // The name of that type ("WAV", "FLAC", "Ogg Vorbis"); "" for a type it cannot produce.
    [[nodiscard]] static std::string typeName(const std::string& path);
    // Whether the type stores samples at a bit depth (lossy Ogg Vorbis does not).
    [[nodiscard]] static bool carriesDepth(const std::string& path);
    // Whether a file of that type at `path` can hold `frames` frames (a WAV file holds 4 GiB of sound).
    [[nodiscard]] static bool holds(const std::string& path, std::uint64_t frames,
                                    SampleFormat format = SampleFormat::Pcm16);
    // "" when the file type of `path` can hold `format`, else why not.
    [[nodiscard]] static std::string formatProblem(const std::string& path, SampleFormat format);

    // Starts the file in the folder of `path`, unnamed (or hidden) until commit; false with the reason in
    // `error`.
    [[nodiscard]] bool open(const std::string& path, int sampleRate, std::string& error,
                            SampleFormat format = SampleFormat::Pcm16);
    // Appends frames of interleaved stereo; false with the reason in `error`. 16-bit frames for a Pcm16
    // file, float frames (1.0 full scale) for the others.
    [[nodiscard]] bool write(const std::int16_t* samples, std::size_t frames, std::string& error);
    [[nodiscard]] bool write(const float* samples, std::size_t frames, std::string& error);
    // Finishes the file and renames it over `path`; false (target untouched) with the reason in `error`.
    [[nodiscard]] bool commit(std::string& error);
    void abandon();

  private:
    // WAV is written here directly; FLAC and Ogg go through libsndfile, loaded only when one is asked for.
    [[nodiscard]] bool flushWav(std::string& error);
    // Room for `frames` more frames in a WAV file; false with the reason when it would pass 4 GiB.
    [[nodiscard]] bool reserveWav(std::size_t frames, std::string& error);

    PendingFile pending_;
    sf_private_tag* file_ = nullptr;
    bool wav_ = false;
    int wavRate_ = 0;
    SampleFormat format_ = SampleFormat::Pcm16;
    std::vector<std::int32_t> wide_; // float frames on their way to a 24-bit FLAC
    std::uint64_t wavDataBytes_ = 0;
    std::vector<unsigned char> wavBuffer_;
};

} // namespace tarnwick::cli

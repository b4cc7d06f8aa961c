// Writes rendered 16-bit stereo to a WAV, FLAC or Ogg Vorbis file that appears under its name only when
// complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/BinaryFile.h"

struct sf_private_tag;

namespace tarnwick::cli {

class AudioFileWriter {
  public:
    AudioFileWriter() = default;
    // Abandons an uncommitted file: the pending file goes, the target stays as it was.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // True when the extension of `path` names a type this writer can produce (.wav, .flac, .ogg, .oga).
    [[nodiscard]] static bool supports(const std::string& path);
    // Whether a file of that type at `path` can hold `frames` frames (a WAV file holds 4 GiB of sound).
    [[nodiscard]] static bool holds(const std::string& path, std::uint64_t frames);

    // Starts the file in the folder of `path`, unnamed (or hidden) until commit; false with the reason in
    // `error`.
    [[nodiscard]] bool open(const std::string& path, int sampleRate, std::string& error);
    // Appends frames of interleaved stereo; false with the reason in `error`.
    [[nodiscard]] bool write(const std::int16_t* samples, std::size_t frames, std::string& error);
    // Finishes the file and renames it over `path`; false (target untouched) with the reason in `error`.
    [[nodiscard]] bool commit(std::string& error);
    void abandon();

  private:
    // WAV is written here directly; FLAC and Ogg go through libsndfile, loaded only when one is asked for.
    [[nodiscard]] bool flushWav(std::string& error);

    PendingFile pending_;
    sf_private_tag* file_ = nullptr;
    bool wav_ = false;
    int wavRate_ = 0;
    std::uint64_t wavDataBytes_ = 0;
    std::vector<unsigned char> wavBuffer_;
};

} // namespace tarnwick::cli

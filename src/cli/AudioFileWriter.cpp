// Audio file output into a pending file in the target's folder, put in place at the end: WAV written here,
// FLAC and Ogg Vorbis through libsndfile.
#include "cli/AudioFileWriter.h"

#include "cli/CliSupport.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <type_traits>
#include <unistd.h>

namespace tarnwick::cli {

namespace {

enum class Kind { None, Wav, Flac, Vorbis };

// Every output type, by extension: the one table that both writing and every message about a file read.
struct OutputTypeEntry {
    const char* extension;
    Kind kind;
    const char* name;
};

constexpr OutputTypeEntry kOutputTypes[] = {
    {".wav", Kind::Wav, "WAV"},
    {".flac", Kind::Flac, "FLAC"},
    {".ogg", Kind::Vorbis, "Ogg Vorbis"},
    {".oga", Kind::Vorbis, "Ogg Vorbis"},
};

// Compares the lowercased extension with each row of kOutputTypes and returns the first match, or
// null for an extension not in the table.
const OutputTypeEntry* outputTypeOf(const std::string& path) {
    const std::string ext = lowerExtension(path);
    for (const OutputTypeEntry& type : kOutputTypes)
        if (ext == type.extension) return &type;
    return nullptr;
}

Kind kindFor(const std::string& path) {
    const OutputTypeEntry* type = outputTypeOf(path);
    return type != nullptr ? type->kind : Kind::None;
}

// The first letter is lowercased because the text follows a prefix such as "cannot write: " in the
// middle of a sentence.
std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// libsndfile and the codec libraries it pulls in cost a render about 1 MiB of memory and 2 ms of start-up,
// so they are loaded only for the file types that need them.
struct SoundFileLibrary {
    decltype(&::sf_format_check) formatCheck = nullptr;
    decltype(&::sf_open_fd) openFd = nullptr;
    decltype(&::sf_strerror) strError = nullptr;
    decltype(&::sf_error_number) errorNumber = nullptr;
    decltype(&::sf_command) command = nullptr;
    decltype(&::sf_writef_short) writeShort = nullptr;
    decltype(&::sf_writef_int) writeInt = nullptr;
    decltype(&::sf_write_sync) writeSync = nullptr;
    decltype(&::sf_close) close = nullptr;
    std::string problem; // why the library could not be used; empty when it can

    // A function-local static, built on the first call; every later call gets the same object, a
    // recorded problem included, so a failed load is not tried again.
    static const SoundFileLibrary& get() {
        static const SoundFileLibrary library;
        return library;
    }

  private:
    SoundFileLibrary() {
        // Kept loaded until the program ends.
        void* handle = ::dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            problem = "writing FLAC or Ogg needs libsndfile, which cannot be loaded: " +
                      std::string(reason != nullptr ? reason : "not found");
            return;
        }
        // Casts each dlsym result to the type of the pointer it fills. Only the first missing
        // symbol is recorded in `problem`, but the rest are still bound.
        const auto bind = [this, handle](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            if (function == nullptr && problem.empty())
                problem = std::string("the installed libsndfile has no ") + name;
        };
        bind(formatCheck, "sf_format_check");
        bind(openFd, "sf_open_fd");
        bind(strError, "sf_strerror");
        bind(errorNumber, "sf_error_number");
        bind(command, "sf_command");
        bind(writeShort, "sf_writef_short");
        bind(writeInt, "sf_writef_int");
        bind(writeSync, "sf_write_sync");
        bind(close, "sf_close");
    }
};

// PCM has the canonical 44-byte header; float, not being PCM, has an 18-byte fmt chunk and a fact chunk.
constexpr std::size_t kWavHeaderBytes = 44;
// 12 bytes of RIFF header, 8 + 18 of fmt chunk, 8 + 4 of fact chunk and 8 of data chunk header
// give 58; without the fact chunk and with a 16-byte fmt body, PCM comes to 44.
constexpr std::size_t kWavFloatHeaderBytes = 58;
// The RIFF length field counts everything after itself in 32 bits.
constexpr std::uint64_t kWavMaxBytes = 0xFFFFFFFFull - (kWavFloatHeaderBytes - 8);

std::size_t wavHeaderBytes(SampleFormat format) {
    return format == SampleFormat::Float32 ? kWavFloatHeaderBytes : kWavHeaderBytes;
}

// Bytes per stereo frame: two 2-byte samples give 4, two 3-byte samples give 6, and Float32 takes
// the last branch with 8.
std::uint32_t frameBytes(SampleFormat format) {
    return format == SampleFormat::Pcm16 ? 4 : format == SampleFormat::Pcm24 ? 6 : 8;
}
constexpr std::size_t kWavBufferBytes = 64 * 1024;

// Writes the low `bytes` bytes of `value`, least significant first, whatever the host's byte
// order.
void putLe(unsigned char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The header of stereo PCM or IEEE float (wavHeaderBytes(format) bytes).
void fillWavHeader(unsigned char* header, int rate, std::uint64_t dataBytes, SampleFormat format) {
    const std::uint32_t bytes = frameBytes(format);
    const bool isFloat = format == SampleFormat::Float32;
    const std::size_t size = wavHeaderBytes(format);
    std::memcpy(header, "RIFF", 4);
    // The RIFF length counts everything after its own 8 bytes: 1000 data bytes of PCM16 give 1000
    // + 44 - 8 = 1036.
    putLe(header + 4, static_cast<std::uint32_t>(dataBytes + size - 8), 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLe(header + 16, isFloat ? 18 : 16, 4);                        // fmt chunk length
    putLe(header + 20, isFloat ? 3 : 1, 2);                          // PCM or IEEE float
    putLe(header + 22, 2, 2);                                        // channels
    putLe(header + 24, static_cast<std::uint32_t>(rate), 4);         // frames per second
    putLe(header + 28, static_cast<std::uint32_t>(rate) * bytes, 4); // bytes per second
    putLe(header + 32, bytes, 2);                                    // bytes per frame
    // Bits per sample are bytes per frame / 2 channels * 8, which is bytes * 4: 4 gives 16, 6
    // gives 24 and 8 gives 32.
    putLe(header + 34, bytes * 4, 2);                                // bits per sample
    unsigned char* data = header + 36;
    if (isFloat) {
        putLe(header + 36, 0, 2); // no extension
        std::memcpy(header + 38, "fact", 4);
        putLe(header + 42, 4, 4);
        // Float frames are 8 bytes, so 8000 data bytes give 1000 frames.
        putLe(header + 46, static_cast<std::uint32_t>(dataBytes / bytes), 4); // frames
        data = header + 50;
    }
    std::memcpy(data, "data", 4);
    putLe(data + 4, static_cast<std::uint32_t>(dataBytes), 4);
}

// Writes all of `bytes` at the file's current position, or at `offset` when it is not negative.
bool writeAll(int fd, const unsigned char* bytes, std::size_t size, off_t offset, std::string& error) {
    // Loops because write and pwrite may take fewer bytes than asked, and retries on EINTR. pwrite
    // leaves the file position alone, which lets the header go to offset 0 after the data has been
    // appended.
    while (size > 0) {
        const ssize_t done = offset < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, offset);
        if (done < 0) {
            if (errno == EINTR) continue;
            error = "cannot write: " + errnoText(errno);
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
        if (offset >= 0) offset += done;
    }
    return true;
}

} // namespace

// A writer destroyed without a successful commit goes through abandon, which closes any library
// file and discards the pending one.
AudioFileWriter::~AudioFileWriter() {
    abandon();
}

// Scales by 2^23, rounds to nearest and clamps to the 24-bit range: 0.5 gives 4194304, 1.0 gives
// 8388608 clamped to 8388607, and -1.0 gives -8388608.
std::int32_t toPcm24(float value) {
    const double scaled = std::nearbyint(static_cast<double>(value) * 8388608.0);
    return static_cast<std::int32_t>(std::clamp(scaled, -8388608.0, 8388607.0));
}

std::string AudioFileWriter::typeName(const std::string& path) {
    const OutputTypeEntry* type = outputTypeOf(path);
    return type != nullptr ? type->name : "";
}

// WAV and FLAC take the chosen sample depth; Ogg Vorbis and unknown types do not.
bool AudioFileWriter::carriesDepth(const std::string& path) {
    const Kind kind = kindFor(path);
    return kind == Kind::Wav || kind == Kind::Flac;
}

bool AudioFileWriter::supports(const std::string& path) {
    return kindFor(path) != Kind::None;
}

// Only WAV has a size limit. For PCM16 it is kWavMaxBytes / 4 = 1073741811 frames, about 6.8 hours
// at 44100 Hz.
bool AudioFileWriter::holds(const std::string& path, std::uint64_t frames, SampleFormat format) {
    return kindFor(path) != Kind::Wav || frames <= kWavMaxBytes / frameBytes(format);
}

// PCM16 is accepted for every type, and WAV accepts every format. An unknown type passes here and
// is turned down by open instead.
std::string AudioFileWriter::formatProblem(const std::string& path, SampleFormat format) {
    const Kind kind = kindFor(path);
    if (format == SampleFormat::Pcm16) return {};
    if (kind == Kind::Vorbis)
        return "Ogg Vorbis has no bit depth; --bits 24 and 32f are for .wav, .flac and raw";
    if (kind == Kind::Flac && format == SampleFormat::Float32)
        return "FLAC holds 16 or 24 bits; write .wav (or raw) for 32-bit float";
    return {};
}

// Abandons any earlier file before anything else, then checks the format and type before any file
// is created. WAV is written by this code, with a zeroed header placeholder at the front of the
// buffer. Other types load the sound library only now and check the format with it before making
// the pending file.
bool AudioFileWriter::open(const std::string& path, int sampleRate, std::string& error, SampleFormat format) {
    abandon();
    const Kind kind = kindFor(path);
    if (std::string problem = formatProblem(path, format); !problem.empty()) {
        error = problem;
        return false;
    }
    format_ = format;
    if (kind == Kind::None || sampleRate <= 0) {
        error = "this program cannot write that file type";
        return false;
    }
    if (kind == Kind::Wav) {
        if (!pending_.create(path, error)) return false;
        wav_ = true;
        wavRate_ = sampleRate;
        wavDataBytes_ = 0;
        wavBuffer_.reserve(kWavBufferBytes);
        // The header's lengths are filled in at the end.
        wavBuffer_.assign(wavHeaderBytes(format), 0);
        return true;
    }
    const SoundFileLibrary& sf = SoundFileLibrary::get();
    if (!sf.problem.empty()) {
        error = sf.problem;
        return false;
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = kind == Kind::Flac
                      ? SF_FORMAT_FLAC | (format == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16)
                      : SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (!sf.formatCheck(&info)) {
        error = "this sound library cannot write that file type";
        return false;
    }
    if (!pending_.create(path, error)) return false;
    // SF_FALSE keeps the library from closing the descriptor, which stays with the pending file.
    file_ = sf.openFd(pending_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        error = std::string("cannot start the audio file: ") + sf.strError(nullptr);
        abandon();
        return false;
    }
    if (kind == Kind::Vorbis) {
        // The library's VBR quality runs from 0.0 to 1.0.
        double quality = 0.6;
        sf.command(file_, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    return true;
}

// The buffer is emptied even when the write fails.
bool AudioFileWriter::flushWav(std::string& error) {
    if (wavBuffer_.empty()) return true;
    const bool ok = writeAll(pending_.fd(), wavBuffer_.data(), wavBuffer_.size(), -1, error);
    wavBuffer_.clear();
    return ok;
}

// Counts the bytes before they are written. The limit is rounded down to whole frames, so the data
// length is always a whole number of frames, and the subtraction cannot wrap because wavDataBytes_
// never passes that limit. For PCM16 the limit is 4294967244 bytes.
bool AudioFileWriter::reserveWav(std::size_t frames, std::string& error) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * frameBytes(format_);
    if (bytes > kWavMaxBytes / frameBytes(format_) * frameBytes(format_) - wavDataBytes_) {
        error = "a WAV file holds at most 4 GiB of sound; give a shorter --seconds or write .flac";
        return false;
    }
    wavDataBytes_ += bytes;
    return true;
}

// Accepts 16-bit frames only when the file was opened as PCM16; `values` counts samples, two per
// frame.
bool AudioFileWriter::write(const std::int16_t* samples, std::size_t frames, std::string& error) {
    if (format_ != SampleFormat::Pcm16) {
        error = "16-bit frames given to a file of another sample format";
        return false;
    }
    if (wav_) {
        if (!reserveWav(frames, error)) return false;
        std::size_t values = frames * 2;
        while (values > 0) {
            // Flushes once the buffer has no room for one more sample.
            if (wavBuffer_.size() + 2 > kWavBufferBytes && !flushWav(error)) return false;
            // Takes as many samples as still fit: right after a flush that is up to 32768 samples
            // of a 65536-byte buffer.
            const std::size_t take = std::min(values, (kWavBufferBytes - wavBuffer_.size()) / 2);
            const std::size_t at = wavBuffer_.size();
            wavBuffer_.resize(at + take * 2);
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(wavBuffer_.data() + at, samples, take * 2);
            } else {
                for (std::size_t i = 0; i < take; ++i)
                    putLe(wavBuffer_.data() + at + 2 * i, static_cast<std::uint16_t>(samples[i]), 2);
            }
            samples += take;
            values -= take;
        }
        return true;
    }
    if (file_ == nullptr) {
        error = "the audio file is not open";
        return false;
    }
    const SoundFileLibrary& sf = SoundFileLibrary::get();
    // errno is cleared first, so a nonzero value afterwards comes from this write; otherwise the
    // library's own message is used.
    errno = 0;
    const sf_count_t written = sf.writeShort(file_, samples, static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) {
        const int saved = errno;
        error = "cannot write: " + (saved != 0 ? errnoText(saved) : std::string(sf.strError(file_)));
        return false;
    }
    return true;
}

// PCM24 stores 3 bytes per sample and Float32 the 4 raw IEEE bytes, checking buffer room sample by
// sample. Only FLAC at 24 bits reaches the library path, since formatProblem turns down float for
// FLAC and everything but PCM16 for Vorbis.
bool AudioFileWriter::write(const float* samples, std::size_t frames, std::string& error) {
    if (format_ == SampleFormat::Pcm16) {
        error = "float frames given to a 16-bit file";
        return false;
    }
    const std::size_t width = format_ == SampleFormat::Pcm24 ? 3 : 4;
    if (wav_) {
        if (!reserveWav(frames, error)) return false;
        for (std::size_t i = 0; i < frames * 2; ++i) {
            if (wavBuffer_.size() + width > kWavBufferBytes && !flushWav(error)) return false;
            const std::size_t at = wavBuffer_.size();
            wavBuffer_.resize(at + width);
            const std::uint32_t bits = format_ == SampleFormat::Pcm24
                                           ? static_cast<std::uint32_t>(toPcm24(samples[i]))
                                           : std::bit_cast<std::uint32_t>(samples[i]);
            putLe(wavBuffer_.data() + at, bits, static_cast<int>(width));
        }
        return true;
    }
    if (file_ == nullptr) {
        error = "the audio file is not open";
        return false;
    }
    // The sound library takes 24-bit frames in the top bits of 32-bit words.
    wide_.resize(frames * 2);
    // The shift runs on unsigned values: 8388607 becomes 0x7FFFFF00.
    for (std::size_t i = 0; i < frames * 2; ++i)
        wide_[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(toPcm24(samples[i])) << 8);
    const SoundFileLibrary& sf = SoundFileLibrary::get();
    errno = 0;
    const sf_count_t written = sf.writeInt(file_, wide_.data(), static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) {
        const int saved = errno;
        error = "cannot write: " + (saved != 0 ? errnoText(saved) : std::string(sf.strError(file_)));
        return false;
    }
    return true;
}

// The WAV header is known only now. When nothing has been flushed yet, the buffer holds the
// placeholder plus all the data, and the header is copied over the placeholder: 1000 PCM16 frames
// make 4000 data bytes in a 4044-byte buffer. Otherwise the buffer is flushed first and the header
// is written at offset 0.
bool AudioFileWriter::commit(std::string& error) {
    if (wav_) {
        unsigned char header[kWavFloatHeaderBytes];
        const std::size_t headerBytes = wavHeaderBytes(format_);
        fillWavHeader(header, wavRate_, wavDataBytes_, format_);
        // A render shorter than the buffer still has its header in front of the buffer.
        const bool headerBuffered =
            wavBuffer_.size() >= headerBytes && wavDataBytes_ + headerBytes == wavBuffer_.size();
        if (headerBuffered) std::memcpy(wavBuffer_.data(), header, headerBytes);
        if (!flushWav(error) ||
            (!headerBuffered && !writeAll(pending_.fd(), header, headerBytes, 0, error))) {
            abandon();
            return false;
        }
        wav_ = false;
        return pending_.commit(error);
    }
    if (file_ == nullptr) {
        error = "the audio file is not open";
        return false;
    }
    const SoundFileLibrary& sf = SoundFileLibrary::get();
    sf.writeSync(file_);
    // file_ is cleared before the result is checked, so abandon cannot close the file a second
    // time.
    const int closed = sf.close(file_);
    file_ = nullptr;
    if (closed != 0) {
        error = std::string("cannot finish the audio file: ") + sf.errorNumber(closed);
        abandon();
        return false;
    }
    return pending_.commit(error);
}

// Can be called repeatedly: the library file is closed only while open, and the WAV state is
// cleared each time.
void AudioFileWriter::abandon() {
    if (file_ != nullptr) {
        SoundFileLibrary::get().close(file_);
        file_ = nullptr;
    }
    wav_ = false;
    wavBuffer_.clear();
    pending_.discard();
}

} // namespace tarnwick::cli

// libsndfile output into a pending file in the target's folder, put in place at the end.
#include "cli/AudioFileWriter.h"

#include "cli/CliSupport.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::cli {

namespace {
int formatFor(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".wav") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (ext == ".ogg" || ext == ".oga") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    return 0;
}

std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}
} // namespace

AudioFileWriter::~AudioFileWriter() {
    abandon();
}

bool AudioFileWriter::supports(const std::string& path) {
    return formatFor(path) != 0;
}

bool AudioFileWriter::open(const std::string& path, int sampleRate, std::string& error) {
    abandon();
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = formatFor(path);
    if (info.format == 0 || !sf_format_check(&info)) {
        error = "this sound library cannot write that file type";
        return false;
    }
    if (!pending_.create(path, error)) return false;
    file_ = sf_open_fd(pending_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        error = std::string("cannot start the audio file: ") + sf_strerror(nullptr);
        abandon();
        return false;
    }
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
        double quality = 0.6;
        sf_command(file_, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    return true;
}

bool AudioFileWriter::write(const std::int16_t* samples, std::size_t frames, std::string& error) {
    if (file_ == nullptr) {
        error = "the audio file is not open";
        return false;
    }
    errno = 0;
    const sf_count_t written = sf_writef_short(file_, samples, static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) {
        const int saved = errno;
        error = "cannot write: " + (saved != 0 ? errnoText(saved) : std::string(sf_strerror(file_)));
        return false;
    }
    return true;
}

bool AudioFileWriter::commit(std::string& error) {
    if (file_ == nullptr) {
        error = "the audio file is not open";
        return false;
    }
    sf_write_sync(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) {
        error = std::string("cannot finish the audio file: ") + sf_error_number(closed);
        abandon();
        return false;
    }
    return pending_.commit(error);
}

void AudioFileWriter::abandon() {
    if (file_ != nullptr) {
        sf_close(file_);
        file_ = nullptr;
    }
    pending_.discard();
}

} // namespace tarnwick::cli

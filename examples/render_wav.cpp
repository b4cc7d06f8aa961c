// Renders a module to a 16-bit stereo WAV file, or raw PCM on standard output for "-", through libtarnwick.
#include <tarnwick/tarnwick.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: render_wav SONG OUT.wav|-\n"), 2;
    tarnwick::Song song;
    if (tarnwick::Status s = song.loadFile(argv[1]); !s)
        return std::fprintf(stderr, "%s\n", s.reason.c_str()), 1;
    const bool wav = argv[2] != std::string_view("-");
    std::FILE* out = wav ? std::fopen(argv[2], "wb") : stdout;
    if (out == nullptr) return std::perror(argv[2]), 1;
    if (wav) std::fseek(out, 44, SEEK_SET); // the header goes in at the end, when the length is known

    tarnwick::RenderSettings settings;                      // 44100 Hz, the whole song once
    settings.interpolation = tarnwick::Interpolation::Sinc; // the cleanest resampling
    settings.stereoSeparation = 70;                         // a little narrower, for headphones
    settings.gainDb = -3.0;                                 // some headroom (16-bit output is dithered)
    if (tarnwick::Status s = song.startRender(settings); !s)
        return std::fprintf(stderr, "%s\n", s.reason.c_str()), 1;

    std::int16_t buffer[2 * 4096]; // left, right, left, right... at 44100 Hz (see RenderSettings)
    std::uint32_t bytes = 0;
    while (std::size_t frames = song.render(buffer, 4096))
        bytes += static_cast<std::uint32_t>(std::fwrite(buffer, 4, frames, out) * 4);

    if (wav) { // RIFF, WAVE, fmt: PCM, 2 channels, 44100 Hz, 4-byte frames of 16 bits; data
        const std::uint32_t header[] = {0x46464952, 36 + bytes, 0x45564157, 0x20746D66, 16,   0x00020001,
                                        44100,      44100 * 4,  0x00100004, 0x61746164, bytes};
        std::rewind(out);
        for (std::uint32_t word : header)
            for (int i = 0; i < 32; i += 8) std::fputc(static_cast<int>((word >> i) & 0xFF), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

// Measures how much image and alias energy each interpolation leaves: a looped 8-frames-per-cycle sine
// in a one-note MOD played at period 113, rendered at 44100 Hz, tone against everything else in dB.
// Usage: tarnwick_alias_figure                 table for every interpolation
//        tarnwick_alias_figure --write F.mod   writes the test song (to render with other players)
//        tarnwick_alias_figure --wav F.wav     the figure for a 16-bit stereo WAV rendered from it
#include "app/SongSession.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

using namespace tarnwick;

namespace {

constexpr int kRate = 44100;
constexpr std::size_t kWindow = 1 << 17;
constexpr std::size_t kSkip = kRate / 2; // past the note's start

void putBigEndian16(std::vector<std::uint8_t>& out, std::size_t at, unsigned value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// A four-channel MOD: one 64-frame sample (eight cycles of a sine of amplitude 99, whose quantisation
// error is 90 dB down) looped whole, one pattern with B-3 (period 113) on row 0 of channel 1.
std::vector<std::uint8_t> buildSong() {
    constexpr std::size_t kFrames = 64;
    std::vector<std::uint8_t> song(20 + 31 * 30 + 2 + 128 + 4 + 64 * 4 * 4 + kFrames, 0);
    std::memcpy(song.data(), "alias figure", 12);
    const std::size_t sample = 20;
    std::memcpy(song.data() + sample, "sine 8", 6);
    putBigEndian16(song, sample + 22, kFrames / 2);
    song[sample + 25] = 64;
    putBigEndian16(song, sample + 26, 0);
    putBigEndian16(song, sample + 28, kFrames / 2);
    const std::size_t order = 20 + 31 * 30;
    song[order] = 1;
    song[order + 1] = 127;
    std::memcpy(song.data() + order + 130, "M.K.", 4);
    const std::size_t pattern = order + 134;
    song[pattern] = 0x00;
    song[pattern + 1] = 113;
    song[pattern + 2] = 0x10;
    const std::size_t data = pattern + 64 * 4 * 4;
    for (std::size_t i = 0; i < kFrames; ++i)
        song[data + i] = static_cast<std::uint8_t>(
            static_cast<std::int8_t>(std::lround(99.0 * std::sin(2.0 * std::numbers::pi * i / 8.0))));
    return song;
}

void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wl(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

struct Figure {
    double all = NAN;  // everything but the tone's main lobe
    double away = NAN; // only what lies more than 500 Hz from the tone: the images and their aliases
};

// Tone (the strongest bin and its window's main lobe) against the rest of the spectrum above DC, in dB.
Figure figure(const std::vector<double>& mono) {
    if (mono.size() < kSkip + kWindow) return {};
    std::vector<std::complex<double>> a(kWindow);
    for (std::size_t i = 0; i < kWindow; ++i) {
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / kWindow;
        const double w =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        a[i] = mono[kSkip + i] * w;
    }
    fft(a);
    std::vector<double> power(kWindow / 2);
    for (std::size_t i = 0; i < power.size(); ++i) power[i] = std::norm(a[i]);
    constexpr std::size_t kLobe = 8;
    const auto peak = static_cast<std::size_t>(
        std::distance(power.begin(), std::max_element(power.begin() + kLobe, power.end())));
    double tone = 0.0;
    double rest = 0.0;
    double away = 0.0;
    const auto near = static_cast<std::size_t>(500.0 * kWindow / kRate);
    for (std::size_t i = kLobe; i < power.size(); ++i) {
        ((i + kLobe >= peak && i <= peak + kLobe) ? tone : rest) += power[i];
        if (i + near < peak || i > peak + near) away += power[i];
    }
    if (std::getenv("ALIAS_FIGURE_DETAIL") != nullptr) {
        std::printf("tone at %.1f Hz\n", static_cast<double>(peak) * kRate / kWindow);
        for (std::size_t band = 0; band < power.size(); band += power.size() / 64) {
            double sum = 0.0;
            for (std::size_t i = band; i < band + power.size() / 64 && i < power.size(); ++i)
                if (!(i + kLobe >= peak && i <= peak + kLobe)) sum += power[i];
            std::printf("  %6.0f Hz %7.1f dB\n", static_cast<double>(band) * kRate / kWindow,
                        10.0 * std::log10(sum / tone + 1e-30));
        }
    }
    return {10.0 * std::log10(rest / tone), 10.0 * std::log10(away / tone)};
}

std::vector<double> renderMono(const std::vector<std::uint8_t>& song, MixInterpolation interpolation) {
    SongSession session;
    if (session.load(song) != kOk) return {};
    RenderRequest request;
    request.sampleRate = kRate;
    request.sound.interpolation = interpolation;
    if (session.startRender(request) != kOk) return {};
    std::vector<double> mono;
    std::vector<float> chunk(8192);
    while (const std::size_t frames = session.renderFloat(chunk.data(), chunk.size() / 2))
        for (std::size_t i = 0; i < frames; ++i) mono.push_back(chunk[2 * i] + chunk[2 * i + 1]);
    return mono;
}

std::vector<double> readWav(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // Finds the data chunk; 16-bit stereo assumed.
    std::vector<double> mono;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size =
            bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | bytes[at + 7] << 24;
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            for (std::size_t i = at + 8; i + 4 <= std::min<std::size_t>(bytes.size(), at + 8 + size);
                 i += 4) {
                const auto l = static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8);
                const auto r = static_cast<std::int16_t>(bytes[i + 2] | bytes[i + 3] << 8);
                mono.push_back((l + r) / 32768.0);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return mono;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::uint8_t> song = buildSong();
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        std::ofstream(argv[2], std::ios::binary)
            .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--wav") == 0) {
        const Figure f = figure(readWav(argv[2]));
        std::printf("%s: %.1f dB, %.1f dB away from the tone\n", argv[2], f.all, f.away);
        return 0;
    }
    const char* names[] = {"nearest", "linear", "cubic", "sinc"};
    std::printf("interpolation  all but the tone  away from the tone\n");
    for (int i = 0; i < 4; ++i) {
        const Figure f = figure(renderMono(song, static_cast<MixInterpolation>(i)));
        std::printf("%-13s  %13.1f dB  %14.1f dB\n", names[i], f.all, f.away);
    }
    return 0;
}

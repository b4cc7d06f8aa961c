// Writes the fuzzer's large starting inputs into a folder: songs of several MiB and headers that declare far
// more than small files can, so mutations start from sizes the corpus seldom reaches.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class Bytes {
  public:
    Bytes& u8(unsigned v) {
        data.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Bytes& u16le(unsigned v) { return u8(v).u8(v >> 8); }
    Bytes& u16be(unsigned v) { return u8(v >> 8).u8(v); }
    Bytes& u32le(std::uint32_t v) { return u16le(v & 0xFFFF).u16le(v >> 16); }
    Bytes& text(const std::string& s, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
        return *this;
    }
    Bytes& fill(std::size_t n, unsigned v) {
        data.insert(data.end(), n, static_cast<std::uint8_t>(v));
        return *this;
    }
    [[nodiscard]] std::size_t size() const { return data.size(); }

    std::vector<std::uint8_t> data;
};

// A fixed pseudo-random sequence, so every run starts from the same inputs.
class Random {
  public:
    unsigned next(unsigned bound) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>((state_ >> 33) % bound);
    }

  private:
    std::uint64_t state_ = 0x7A12'3C45'0F9Bull;
};

void xmHeader(Bytes& b, unsigned orders, unsigned channels, unsigned patterns, unsigned instruments) {
    b.text("Extended Module: ", 17).text("large input", 20).u8(0x1A).text("LargeInputs", 20).u16le(0x0104);
    b.u32le(276).u16le(orders).u16le(0).u16le(channels).u16le(patterns).u16le(instruments);
    b.u16le(1).u16le(6).u16le(125);
    for (unsigned i = 0; i < 256; ++i) b.u8(i < orders ? i % (patterns ? patterns : 1) : 0);
}

// Instrument header of 263 bytes naming sample `n % samples` for note n, with one volume envelope.
void xmInstrument(Bytes& b, const std::string& name, unsigned samples) {
    const std::size_t start = b.size();
    b.u32le(263).text(name, 22).u8(0).u16le(samples).u32le(40);
    for (unsigned n = 0; n < 96; ++n) b.u8(samples ? n % samples : 0);
    for (unsigned p = 0; p < 12; ++p) b.u16le(p * 8).u16le(64 - p * 5);
    b.fill(48, 0);
    b.u8(12).u8(0).u8(3).u8(1).u8(6).u8(0).u8(0).u8(0).u8(7).u8(0);
    b.u8(0).u8(4).u8(8).u8(3).u16le(512).u16le(0);
    b.fill(start + 263 - b.size(), 0);
}

void xmSampleHeader(Bytes& b, std::uint32_t bytes, unsigned type, const std::string& name) {
    b.u32le(bytes).u32le(bytes / 4).u32le(bytes / 2).u8(48).u8(0).u8(type).u8(128).u8(0).u8(0).text(name, 22);
}

// One instrument declaring 65535 sample headers, each with a name: the count is 16-bit and the names
// become the song message.
Bytes xmManySampleHeaders() {
    Bytes b;
    xmHeader(b, 1, 2, 1, 1);
    b.u32le(9).u8(0).u16le(64).u16le(0);
    xmInstrument(b, "many headers", 0xFFFF);
    for (unsigned k = 0; k < 0xFFFF; ++k)
        xmSampleHeader(b, k < 16 ? 64 : 0, 0, "sample " + std::to_string(k));
    for (unsigned k = 0; k < 16; ++k) b.fill(64, 1);
    return b;
}

// 32 channels, 48 full patterns of 256 rows and 32 instruments of large 8- and 16-bit samples.
Bytes xmLargeSong() {
    Random random;
    Bytes b;
    xmHeader(b, 48, 32, 48, 32);
    for (unsigned p = 0; p < 48; ++p) {
        Bytes cells;
        for (unsigned cell = 0; cell < 256 * 32; ++cell) {
            const unsigned mask = 0x80 | random.next(32);
            cells.u8(mask);
            if (mask & 1) cells.u8(1 + random.next(97));
            if (mask & 2) cells.u8(1 + random.next(32));
            if (mask & 4) cells.u8(0x10 + random.next(0xF0));
            if (mask & 8) cells.u8(random.next(0x22));
            if (mask & 16) cells.u8(random.next(256));
        }
        b.u32le(9).u8(0).u16le(256).u16le(static_cast<unsigned>(cells.size()));
        b.data.insert(b.data.end(), cells.data.begin(), cells.data.end());
    }
    for (unsigned i = 0; i < 32; ++i) {
        xmInstrument(b, "instrument " + std::to_string(i), 1);
        const std::uint32_t bytes = 65536 + 1024 * i;
        xmSampleHeader(b, bytes, (i % 3 == 0 ? 0x10 : 0) | (i % 3), "sample " + std::to_string(i));
        for (std::uint32_t k = 0; k < bytes; ++k) b.u8(k % 7 == 0 ? 0xF9 : 1);
    }
    return b;
}

// A 32-channel MOD of 100 patterns and 31 samples of the largest length a MOD header holds.
Bytes modLargeSong() {
    Random random;
    Bytes b;
    b.text("large input", 20);
    for (unsigned i = 0; i < 31; ++i)
        b.text("sample " + std::to_string(i), 22)
            .u16be(0xFFFF)
            .u8(i % 16)
            .u8(64)
            .u16be(i * 100)
            .u16be(0x8000);
    b.u8(128).u8(127);
    for (unsigned o = 0; o < 128; ++o) b.u8(o % 100);
    b.text("32CH", 4);
    for (unsigned cell = 0; cell < 100 * 64 * 32; ++cell) {
        const unsigned instrument = random.next(32);
        const unsigned period = random.next(4) == 0 ? 0 : 113 + random.next(744);
        b.u8((instrument & 0xF0) | (period >> 8))
            .u8(period & 0xFF)
            .u8(((instrument & 0x0F) << 4) | random.next(16));
        b.u8(random.next(256));
    }
    for (unsigned i = 0; i < 31; ++i)
        for (unsigned k = 0; k < 2u * 0xFFFF; ++k) b.u8((k * (i + 1)) & 0xFF);
    return b;
}

// Every count at its largest and no pattern data: memory must follow what the file holds.
Bytes xmEmptyPatterns() {
    Bytes b;
    xmHeader(b, 256, 255, 256, 0);
    for (unsigned p = 0; p < 256; ++p) b.u32le(9).u8(0).u16le(256).u16le(0);
    return b;
}

bool write(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(bytes.data.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const bool ok = write(folder + "/large-sample-headers.xm", xmManySampleHeaders()) &&
                    write(folder + "/large-song.xm", xmLargeSong()) &&
                    write(folder + "/large-song.mod", modLargeSong()) &&
                    write(folder + "/large-empty-patterns.xm", xmEmptyPatterns());
    if (!ok) std::fprintf(stderr, "cannot write the inputs into %s\n", folder.c_str());
    return ok ? 0 : 1;
}

// In-memory song construction for player tests.
#include "support/SongBuilder.h"

#include "core/FormatRegistry.h"
#include "core/LoaderToolkit.h"

#include <cstring>

namespace tarnwick::test {

// Panning is set to 128 for every table entry, not only the first `channels`, so a later rise in
// channelCount still finds centred channels.
SongBuilder::SongBuilder(int channels, int slots) : module_(std::make_unique<Module>()), slots_(slots) {
    Module& m = *module_;
    m.channelCount = static_cast<std::uint16_t>(channels);
    m.flags = LinearFrequencies;
    m.defaultSpeed = 6;
    m.defaultBpm = 125;
    m.mainVolume = 255;
    m.type = TypeXM;
    for (int c = 0; c < kTableSize; ++c) {
        m.channelPanning[c] = 128;
    }
}

SongBuilder& SongBuilder::speed(int ticks) {
    module_->defaultSpeed = static_cast<std::uint16_t>(ticks);
    return *this;
}

SongBuilder& SongBuilder::bpm(int value) {
    module_->defaultBpm = static_cast<std::uint16_t>(value);
    return *this;
}

// Replaces all module flags with 0, dropping LinearFrequencies and any other flag set earlier.
SongBuilder& SongBuilder::amiga() {
    module_->flags = 0;
    return *this;
}

SongBuilder& SongBuilder::songFlags(std::uint16_t flags) {
    module_->songFlags = flags;
    return *this;
}

SongBuilder& SongBuilder::type(int moduleType) {
    module_->type = moduleType;
    return *this;
}

SongBuilder& SongBuilder::restartPosition(int order) {
    module_->restartPosition = static_cast<std::uint16_t>(order);
    return *this;
}

// Sample and instrument slots are taken from the current counts, and each call adds one of each.
// The wave alternates every 16 frames: frames 0–15 are 96, frames 16–31 are -96. Returning
// instrumentCount after the increment makes the first call return 1.
int SongBuilder::addSample(std::uint32_t length, std::uint8_t volume, std::uint8_t loopKind,
                           std::uint32_t loopStart, std::uint32_t loopLength) {
    Module& m = *module_;
    const int index = m.sampleCount;
    SampleRecord& s = m.samples[index];
    s.length = length;
    s.loopStart = loopStart;
    s.loopLength = loopLength;
    s.type = loopKind;
    s.volume = volume;
    s.panning = 128;
    s.flags = SAMPLE_HAS_VOLUME;
    auto* data = static_cast<std::int8_t*>(m.allocateSampleData(index, sampleBlockBytes(length, false)));
    for (std::uint32_t i = 0; data != nullptr && i < length; ++i) {
        data[i] = (i / 16) % 2 == 0 ? 96 : -96;
    }
    m.sampleCount += 1;

    InstrumentRecord& ins = m.instruments[m.instrumentCount];
    ins.sampleCount = 1;
    for (auto& entry : ins.sampleMap) {
        entry = static_cast<std::int16_t>(index);
    }
    m.instrumentCount += 1;
    return m.instrumentCount;
}

// Instrument numbers are 1-based. Every sampleMap entry holds the same index, so entry 0 is
// enough.
SampleRecord& SongBuilder::sample(int instrument) {
    return module_->samples[module_->instruments[instrument - 1].sampleMap[0]];
}

namespace {

// Points are stored in the order given, and pointCount is how many were given. Sustain and loop
// fields keep their Envelope defaults.
Envelope makeEnvelope(std::initializer_list<std::pair<int, int>> points, std::uint8_t flags) {
    Envelope e;
    int i = 0;
    for (const auto& [x, y] : points) {
        e.points[i].position = static_cast<std::uint16_t>(x);
        e.points[i].value = static_cast<std::uint16_t>(y);
        ++i;
    }
    e.pointCount = static_cast<std::uint8_t>(i);
    e.flags = flags;
    return e;
}

} // namespace

// The returned reference is the envelope count after appending, so the first envelope is 1.
// volumeEnvelopeCount is mirrored from the table's own count.
std::uint16_t SongBuilder::addVolumeEnvelope(std::initializer_list<std::pair<int, int>> points,
                                             std::uint8_t flags, int sustain, int loopStart, int loopEnd) {
    Envelope e = makeEnvelope(points, flags);
    e.sustainPoint = static_cast<std::uint8_t>(sustain);
    e.loopStart = static_cast<std::uint8_t>(loopStart);
    e.loopEnd = static_cast<std::uint8_t>(loopEnd);
    (void)appendEnvelope(module_->volumeEnvelopes, e);
    module_->volumeEnvelopeCount = static_cast<std::uint16_t>(module_->volumeEnvelopes.count);
    return static_cast<std::uint16_t>(module_->volumeEnvelopes.count);
}

// Panning envelopes are always enabled and get no sustain or loop points.
std::uint16_t SongBuilder::addPanningEnvelope(std::initializer_list<std::pair<int, int>> points) {
    (void)appendEnvelope(module_->panningEnvelopes, makeEnvelope(points, ENV_ENABLED));
    module_->panningEnvelopeCount = static_cast<std::uint16_t>(module_->panningEnvelopes.count);
    return static_cast<std::uint16_t>(module_->panningEnvelopes.count);
}

// Channel and slot counts are copied into the pattern now, so channelCount must be final before
// patterns are added. The returned number is 0-based.
int SongBuilder::addPattern(int rows) {
    Module& m = *module_;
    const int index = m.patternCount;
    PatternRecord& p = m.patterns[index];
    p.rows = static_cast<std::uint16_t>(rows);
    p.channels = static_cast<std::uint8_t>(m.channelCount);
    p.effectSlots = static_cast<std::uint8_t>(slots_);
    (void)p.allocateCells();
    m.patternCount += 1;
    return index;
}

// Cell layout is note, instrument, then one code/operand pair per effect slot, so slot 1 uses
// bytes 4 and 5. Effects beyond slots_ are dropped, and a cell that cellAt() cannot find leaves
// the song unchanged.
SongBuilder& SongBuilder::cell(int pattern, int row, int channel, int note, int instrument,
                               std::initializer_list<Fx> effects) {
    std::uint8_t* bytes = module_->patterns[pattern].cellAt(row, channel);
    if (bytes == nullptr) {
        return *this;
    }
    bytes[0] = static_cast<std::uint8_t>(note);
    bytes[1] = static_cast<std::uint8_t>(instrument);
    int k = 0;
    for (const Fx& fx : effects) {
        if (k >= slots_) {
            break;
        }
        bytes[2 + 2 * k] = fx.code;
        bytes[3 + 2 * k] = fx.operand;
        ++k;
    }
    return *this;
}

// Writes from order 0 and sets orderCount to the number of patterns given.
SongBuilder& SongBuilder::orders(std::initializer_list<int> patterns) {
    int i = 0;
    for (int p : patterns) {
        module_->orders[i++] = static_cast<std::uint8_t>(p);
    }
    module_->orderCount = static_cast<std::uint16_t>(i);
    return *this;
}

// At speed 6 and 125 BPM a tick lasts 2.5 / 125 = 0.02 s. The song runs 4 × 64 rows × 6 ticks ×
// 0.02 s = 30.72 s, and the sample loops over its whole length.
std::unique_ptr<Module> loopedNoteSong(int channels) {
    SongBuilder song(channels, 1);
    song.addSample(2000, 255, LOOP_FORWARD, 0, 2000);
    for (int p = 0; p < 4; ++p) {
        song.addPattern(64);
        song.cell(p, 0, 0, 49, 1);
    }
    song.orders({0, 1, 2, 3});
    return song.build();
}

// After the move module_ is empty, so no other builder method may be used.
std::unique_ptr<Module> SongBuilder::build() {
    module_->fixLoops(false);
    module_->loaded = true;
    return std::move(module_);
}

} // namespace tarnwick::test

// Builds tiny songs in memory for player tests: samples with one instrument each, patterns, cells, orders.
#pragma once

#include "core/Module.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

namespace tarnwick::test {

struct Fx {
    std::uint8_t code = 0;
    std::uint8_t operand = 0;
};

class SongBuilder {
  public:
    // A song of `channels` channels whose patterns carry `slots` effect columns; speed 6, BPM 125, linear
    // frequencies, full volume, centre panning, type XM.
    explicit SongBuilder(int channels = 1, int slots = 1);

    SongBuilder& speed(int ticks);
    SongBuilder& bpm(int value);
    SongBuilder& amiga();
    SongBuilder& songFlags(std::uint16_t flags);
    SongBuilder& type(int moduleType);
    SongBuilder& restartPosition(int order);

    // Adds an 8-bit sample (a square wave) of `length` frames with its own instrument mapping every note
    // to it; returns the 1-based instrument number. loopKind is LOOP_NONE, LOOP_FORWARD or LOOP_PINGPONG.
    int addSample(std::uint32_t length, std::uint8_t volume = 255, std::uint8_t loopKind = 0,
                  std::uint32_t loopStart = 0, std::uint32_t loopLength = 0);
    // The sample record behind an instrument (to set envelopes, fadeout, auto-vibrato...).
    SampleRecord& sample(int instrument);
    // Adds a volume envelope from (position, value) points and returns its 1-based reference.
    std::uint16_t addVolumeEnvelope(std::initializer_list<std::pair<int, int>> points, std::uint8_t flags,
                                    int sustain = 0, int loopStart = 0, int loopEnd = 0);
    std::uint16_t addPanningEnvelope(std::initializer_list<std::pair<int, int>> points);

    // Adds an empty pattern; returns its number.
    int addPattern(int rows);
    SongBuilder& cell(int pattern, int row, int channel, int note, int instrument,
                      std::initializer_list<Fx> effects = {});
    SongBuilder& orders(std::initializer_list<int> patterns);

    [[nodiscard]] Module& module() { return *module_; }
    // Hands the song over; call once, after every edit.
    [[nodiscard]] std::unique_ptr<Module> build();

  private:
    std::unique_ptr<Module> module_;
    int slots_;
};

// Four 64-row patterns played in turn, each starting a looped note in channel 1: 30.72 s of steady sound.
[[nodiscard]] std::unique_ptr<Module> loopedNoteSong(int channels);

} // namespace tarnwick::test

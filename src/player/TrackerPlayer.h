// The player for every tracker format: sequencing, row and tick effects, pitch, envelopes, channel output.
#pragma once

#include "core/Module.h"
#include "core/PatternCell.h"
#include "player/SongPlayer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

// ChannelState::flags
constexpr std::uint32_t CH_PLAY_FORWARD = 0x00001;
constexpr std::uint32_t CH_PLAY_BACKWARD = 0x00002;
constexpr std::uint32_t CH_PINGPONG_LOOPS = 0x00004;
constexpr std::uint32_t CH_EFFECT_SETS_VOLUME = 0x10000;
constexpr std::uint32_t CH_EFFECT_SETS_FREQUENCY = 0x20000;

// One half-wave of the vibrato, tremolo and auto-vibrato waveform.
inline constexpr int kSineTable[32] = {0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212,
                                       224, 235, 244, 250, 253, 255, 253, 250, 244, 235, 224,
                                       212, 197, 180, 161, 141, 120, 97,  74,  49,  24};

// Follows one envelope of the Module for one channel.
struct EnvelopeState {
    const Envelope* envelope = nullptr;
    int currentPoint = 0;
    int nextPoint = 0;
    int position = 0;
    std::uint32_t clockPhase = 0;
    std::uint32_t clockIncrement = 0;
};

using ColumnBytes = std::array<std::uint8_t, kMaxEffectSlots>;

struct ChannelState {
    std::uint32_t flags = 0;
    int instrument = 0; // 1-based, 0 none
    int sample = 0;     // Module-wide index, -1 none (a fresh record is all zeros)
    int volume = 0;
    int channelVolume = 0;
    int panning = 0;
    int period = 0;
    int portaTargetPeriod = 0;
    int relativeNote = 0;
    int finetune = 0;
    int note = 0;
    int portaTargetNote = 0;
    ColumnBytes effectCodes{};
    ColumnBytes operands{};
    // One memory byte per column for each memory group of the effect codes; the None row is never written.
    std::array<ColumnBytes, kMemoryGroupCount> memories{};
    int loopStartRow = 0;
    int loopPending = 0;
    int loopCount = 0;
    ColumnBytes vibDepth{};
    ColumnBytes vibSpeed{};
    ColumnBytes vibPos{};
    ColumnBytes tremDepth{};
    ColumnBytes tremSpeed{};
    ColumnBytes tremPos{};
    std::uint8_t keyOn = 0;
    EnvelopeState volumeEnv;
    EnvelopeState panningEnv;
    EnvelopeState pitchEnv;
    EnvelopeState vibratoEnv;
    int fadeoutVolume = 0;
    int fadeoutSpeed = 0;
    std::uint8_t autoVibratoType = 0;
    std::uint8_t autoVibratoRate = 0;
    std::uint8_t autoVibratoDepth = 0;
    std::uint8_t autoVibratoPos = 0;
    std::uint8_t autoVibratoSweep = 0;
    std::uint8_t autoVibratoSweepCount = 0;
    // Set once a cell has given the channel anything to do; a channel that has never had anything to do is
    // passed over by the per-tick work, so empty channels cost nothing.
    bool live = false;

    [[nodiscard]] std::uint8_t& memory(MemoryGroup group, int column) {
        return memories[static_cast<std::size_t>(group)][static_cast<std::size_t>(column)];
    }
    [[nodiscard]] std::uint8_t memory(MemoryGroup group, int column) const {
        return memories[static_cast<std::size_t>(group)][static_cast<std::size_t>(column)];
    }
};

class TrackerPlayer : public SongPlayer {
  public:
    // Periods never grow past this, however long a downward slide runs.
    static constexpr int kMaxPeriod = 1 << 24;

    explicit TrackerPlayer(std::int32_t sampleRate, OutputDeviceFactory factory = {});
    ~TrackerPlayer() override;

    void onMixBlock() override;
    [[nodiscard]] int allocateChannels() override;
    void onPositionChanged() override;
    [[nodiscard]] int playerKind() const override { return kTrackerPlayerKind; }
    void restart(int order, int row, bool clearChannels) override;
    void clearChannelStates() override;
    [[nodiscard]] int getBpm() const override;
    [[nodiscard]] int getSpeed() const override;
    void playNote(int channel, int note, int instrument) override;

    // Pitch arithmetic (depends on the Module's frequency mode).
    [[nodiscard]] int periodFor(int note, int relativeNote, int finetune) const;
    [[nodiscard]] int frequencyFor(int period) const;
    [[nodiscard]] int applyPitchModifiers(int channel, int period) const;
    void setChannelFrequency(int channel, int period);
    // The envelope's value at the follower's position, or defaultValue when it is absent or off; clamped
    // to 0..maxValue.
    [[nodiscard]] static int envelopeValue(const EnvelopeState& state, int defaultValue, int maxValue);
    static void advanceEnvelope(EnvelopeState& state, bool keyOn);
    void startEnvelopes(int channel, int sample);
    void updateChannels();
    void runEnvelopeClocks();

    // Runs count sequencer ticks at once, outside the block clock (tools and tests step songs with it).
    void runTicks(int count);

    // Read-only views for tests and front ends; take the mixer lock when the player may be rendering.
    [[nodiscard]] const ChannelState& channelState(int channel) const { return channelStates[channel]; }
    [[nodiscard]] int channelsUsed() const { return channelsInUse; }
    [[nodiscard]] int currentGlobalVolume() const { return globalVolume; }
    [[nodiscard]] int currentTick() const { return tickCounter; }

  protected:
    [[nodiscard]] std::uint64_t channelsWorked() const override { return liveList.size(); }

  private:
    // Channels that have had something to do (or were sounding) since the last restart, ascending: the
    // per-tick work runs over these only, so channels that never hold anything cost nothing.
    void markLive(int c) {
        ChannelState& st = channelStates[static_cast<std::size_t>(c)];
        if (st.live) return;
        st.live = true;
        liveList.insert(std::upper_bound(liveList.begin(), liveList.end(), c), c);
    }
    // After the channel states are reset: only channels still sounding are live.
    void resetLiveChannels();
    void processTick();
    void endOfRow();
    // True when the row about to start, with the speed and every channel's loop state, was met before: the
    // song would go round the same rows forever. Checked at every row start (Brent's cycle search against
    // a snapshot taken at power-of-two distances), so it allocates nothing while playing.
    [[nodiscard]] bool rowRepeatsForever();
    // Rows this pass has played, for ending it where a break or jump would play them again.
    [[nodiscard]] bool rowPlayed(int order, int row) const;
    void markRowPlayed(int order, int row);
    // Forgets the rows played and the repeat snapshot (a new start or a seek).
    void resetRepeatSearch();
    // One effect column of one channel as an effect function sees it. m is the memory of the code's group
    // (holding the operand when it is not 0, stored as the row started), or the operand for a code without
    // a memory; next is the operand of the following column (row time only).
    struct Column {
        ChannelState& st;
        int channel;
        int index;
        std::uint8_t code;
        std::uint8_t v;
        std::uint8_t m;
        std::uint8_t next;
    };
    // What each effect does as its row starts and on every tick, one function per effect (TrackerEffects.h).
    struct Effects;

    void processRow(int channel);
    // Returns true when the row's effects restart the channel's current note.
    [[nodiscard]] bool rowEffects(int channel, const PatternCell& cell);
    void applyTickEffects();
    void tickEffect(int channel, int column);
    void triggerSample(int channel);
    void stopChannel(int channel);
    void setBpm(int value);
    // The sample an instrument plays for a note (1..120), or -1; entries outside the sample table count as
    // none.
    [[nodiscard]] int sampleFor(int instrument, int note) const;
    [[nodiscard]] bool instrumentValid(int instrument) const;
    [[nodiscard]] bool volumeEnvelopeOn(const ChannelState& state) const;
    [[nodiscard]] int mixerVolume(const ChannelState& state, int volume) const;
    [[nodiscard]] int mixerPanning(const ChannelState& state) const;
    [[nodiscard]] int loopLimit() const;

    std::vector<ChannelState> channelStates;
    std::vector<int> startOffsets;
    std::vector<std::uint8_t> noteDelays;
    int speed = 6;
    int bpm = 125;
    int tickCounter = 5;
    int currentPattern = 0;
    int slotCount = 0;
    int channelsInUse = 0;
    int delayedCells = 0;      // cells of the current row with a note delay above 0
    std::vector<int> liveList; // reserved for every channel, so marking one never allocates while playing
    bool breakPending = false;
    std::uint8_t breakRow = 0;
    bool jumpPending = false;
    std::uint8_t jumpOrder = 0;
    std::uint8_t jumpRow = 0;
    bool patternDelayActive = false;
    int patternDelayTicks = 0;
    // order, row, speed, then loop start row and loop count of every channel.
    std::vector<int> repeatSnapshot;
    bool repeatSnapshotTaken = false;
    std::uint64_t repeatSpan = 1;
    std::uint64_t repeatRows = 0;
    std::vector<std::uint64_t> playedMap;
};

} // namespace tarnwick

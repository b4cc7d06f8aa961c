// The application facade over the current song and its playback, shared by the window and the command line.
#pragma once

#include "app/PassLength.h"
#include "app/PlaybackSnapshot.h"
#include "app/SongSession.h"
#include "app/SongTimeline.h"
#include "core/Module.h"
#include "mixer/OutputDevice.h"
#include "player/PlaybackController.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// Every query is safe in any state: without a loaded song or without playback it answers 0, false or "".
// All operations belong to one thread (the interface thread); the values read from the controller are
// written by the audio thread and may be one tick old.
class CPlayerApp {
  public:
    static constexpr int kDefaultSampleRate = SongSession::kDefaultSampleRate;
    static constexpr int kDefaultVolume = SongSession::kDefaultVolume;
    static constexpr int kMaxVolume = SongSession::kMaxVolume;
    // Answer of exportFile for an extension that names no writer, or when no song is loaded.
    static constexpr int kErrNoWriter = kErrNotFormat;

    // The factory makes the output device of every player (ALSA for front ends; capture or null in tests).
    // An empty factory gives a device that plays nothing.
    explicit CPlayerApp(OutputDeviceFactory factory = {}, int sampleRate = kDefaultSampleRate);
    // Stops playback, then lets go of the player before the song it reads.
    ~CPlayerApp();
    CPlayerApp(const CPlayerApp&) = delete;
    CPlayerApp& operator=(const CPlayerApp&) = delete;

    // Stops playback and replaces the song; a failed load leaves no song at all. Callers learn the outcome
    // from isLoaded, and the reason from getLoadResult.
    void loadFile(const std::string& path);
    // Result of the last loadFile: kOk, kErrMemory (also for a file too large to be a module) or
    // kErrNotFormat (0 before any load).
    [[nodiscard]] int getLoadResult() const { return session.loadResult(); }
    // Full path of the last successful load; empty after a failed one.
    [[nodiscard]] const std::string& getLoadedPath() const { return loadedPath; }
    // Short name of the loaded song's format as its loader reports it ("XM", "MOD", "AMSv2"...), else "".
    [[nodiscard]] const std::string& getFormatName() const;
    // The format that the last loadFile recognised in the file's first bytes, kept after a failed load too
    // (to say what the file looked like); "" and -1 when none did.
    [[nodiscard]] const std::string& getRecognisedFormat() const { return session.recognisedFormat(); }
    [[nodiscard]] int getRecognisedType() const { return session.recognisedType(); }
    // The loaded song's ModuleType, or -1.
    [[nodiscard]] int getModuleType() const;

    // Plays the loaded song from its start, repeating; callers ask isPlaying for the outcome.
    void play();
    // Plays the loaded song from startOrder, with or without repeat; returns the controller's result
    // (kOk, an output device error -1..-6, or kErrMemory). kErrNotFormat without a song.
    [[nodiscard]] int playFrom(bool repeat, int startOrder);
    // One sentence from the output device on why playback could not start; empty when nothing failed.
    [[nodiscard]] std::string getPlayError();
    void stop();
    void pause();
    void resume();

    // Writes the loaded song through the writer the extension names (".xm" or ".mod", any case). Returns
    // kOk, the writer's error (with its reason in `error` when given), or kErrNoWriter when nothing was
    // written because no song is loaded or the extension names no writer.
    [[nodiscard]] int exportFile(const std::string& path, const std::string& extension,
                                 std::string* error = nullptr);

    // The song title with control characters blanked and trailing blanks cut; "<no title>" when that is
    // empty; "" without a song.
    [[nodiscard]] std::string getTitle();
    [[nodiscard]] std::string getTrackerName() const;
    [[nodiscard]] bool isLoaded() const;
    [[nodiscard]] bool isPlaying() const;
    [[nodiscard]] bool isPaused() const;
    // True once a song played without repeat has reached its end.
    [[nodiscard]] bool hasSongEnded() const;

    // Plays through devices made by `factory` from now on. A song playing moves over to the new device at
    // the row it had reached, paused if it was; answers what starting it there gave (kOk when nothing
    // played).
    [[nodiscard]] int setDeviceFactory(OutputDeviceFactory deviceFactory);

    // Clamped to 0..256; reaches the current player and every later one.
    void setVolume(int volume);
    // Interpolation, stereo separation and gain of this and every later song.
    void setSound(const SoundSettings& sound);
    [[nodiscard]] const SoundSettings& getSound() const { return soundSetting; }
    [[nodiscard]] int getVolume() const { return volumeSetting; }

    [[nodiscard]] int getInstrumentCount() const;
    [[nodiscard]] int getSampleCount() const;
    [[nodiscard]] int getChannelCount() const;
    [[nodiscard]] int getPatternCount() const;
    [[nodiscard]] std::string getInstrumentName(int index) const;
    [[nodiscard]] std::string getSampleName(int index) const;

    // The song message line by line with leading blanks skipped; false (and "") when there are no more
    // lines. An empty line answers true with "".
    bool getFirstMessageLine(std::string& out);
    bool getNextMessageLine(std::string& out);

    [[nodiscard]] int getOrder() const;
    [[nodiscard]] int getRow() const;
    [[nodiscard]] int getBpm() const;
    [[nodiscard]] int getSpeed() const;
    [[nodiscard]] int getMixedChannelCount() const;
    [[nodiscard]] int getActiveChannelCount() const;
    [[nodiscard]] int getOrderCount() const;
    // How much of the order list has been played, 0..100, the current pattern's rows filling the step
    // between two orders.
    [[nodiscard]] float getPositionPercent() const;
    // Jumps to the order at `percent` of the order list; 0 restarts the song.
    // While paused, this and every other move (seekBySeconds, the order and subsong steps) shows at once in
    // the position queries and takes effect when playback resumes.
    void seekToPercent(float percent);
    // Steps one order back or forward while playing.
    void previousOrder();
    void nextOrder();

    [[nodiscard]] bool hasSubsongs() const;
    [[nodiscard]] int getSubsongCount() const;
    // First and last order of subsong `index` (0 outside the song's subsongs).
    [[nodiscard]] int getSubsongStartOrder(int index) const;
    [[nodiscard]] int getSubsongEndOrder(int index) const;
    // The subsong that holds the playing order (0-based).
    [[nodiscard]] int getCurrentSubsong();
    void previousSubsong();
    void nextSubsong();

    // Length in seconds of one pass of the song from startOrder without repeat, measured by running the
    // sequencer without mixing on a silent player of its own (playback is not disturbed). Songs longer
    // than maxSeconds are cut there and `complete`, when given, is set to false. 0 without a song.
    [[nodiscard]] double measureDuration(int startOrder = 0, double maxSeconds = kLongestPassSeconds,
                                         bool* complete = nullptr) const;
    // Length in seconds of the pass being played once hasSongEnded() (the same figure measureDuration
    // gives); the time played so far before that, 0 without a player.
    [[nodiscard]] double playedSongSeconds() const;

    // Seconds into the piece playing now (the current subsong, or the song from where it started), read
    // from where its rows first play; 0 when stopped.
    [[nodiscard]] double getElapsedSeconds();
    // Length of that piece, as measureDuration gives it; `complete` false when it was cut at 4 hours.
    [[nodiscard]] double getPieceLength(bool* complete = nullptr);
    // Moves the playing song by about `seconds` (negative: back) to the row that starts there, within the
    // piece playing now.
    void seekBySeconds(double seconds);

    // The playback as a display shows it. withTimes adds the elapsed time and the piece length, which
    // measure each piece once by running its sequencer.
    [[nodiscard]] PlaybackSnapshot snapshot(bool withTimes);

    // Repeat on or off while playing; a song played without repeat ends where one pass ends.
    void setRepeat(bool on);
    [[nodiscard]] bool getRepeat() const { return repeatSetting; }

    // Silences channel `channel` (0-based, below kMuteableChannels) of the playing song, or lets it sound
    // again. Kept across seeks and subsong steps; a new song starts with every channel sounding.
    static constexpr int kMuteableChannels = 64;
    void setChannelMuted(int channel, bool muted);
    [[nodiscard]] bool isChannelMuted(int channel) const;

    // Channel meters: off by default (mixing then costs nothing more). While on, channelLevels gives per
    // mixed channel the level 0..1 of what that channel added to the last buffer played; empty when off or
    // stopped. Reading takes no lock, so a display may poll it as often as it draws.
    void setChannelMeters(bool on);
    [[nodiscard]] bool channelMeters() const { return metersSetting; }
    void channelLevels(std::vector<float>& out) const;

    [[nodiscard]] int getSampleRate() const { return sampleRate; }
    // The loaded song, for read-only views; null without one.
    [[nodiscard]] const Module* getModule() const { return session.module(); }
    // The song with its facts and exports.
    [[nodiscard]] const SongSession& song() const { return session; }

  private:
    void stopAndForgetSong();
    // Moves the playing song; while paused the move waits for resume and the queries report it at once.
    void moveTo(int order, int row);
    void jumpToOrder(int order);
    void updateCurrentSubsong();
    // The timeline of the piece playing now, measured when that piece changes.
    const SongTimeline& pieceTimeline();
    void applyChannelMutes();
    bool readMessageLine(int length, std::string& out);
    [[nodiscard]] Module& songModule() { return *session.module(); }
    [[nodiscard]] bool playingSong() const;

    OutputDeviceFactory factory;
    int sampleRate = kDefaultSampleRate;
    // Declared before the controller so that the player, which reads the song, goes first.
    SongSession session;
    std::unique_ptr<PlaybackController> controller;
    std::string loadedPath;
    int currentSubsong = 0;
    int volumeSetting = kDefaultVolume;
    SoundSettings soundSetting;
    int playStartOrder = 0;
    bool repeatSetting = true;
    std::uint64_t mutedChannels = 0;
    struct Position {
        int order = 0;
        int row = 0;
    };
    std::optional<Position> pendingPosition;
    bool metersSetting = false;
    SongTimeline timeline;
    bool timelineValid = false;
    double lastElapsed = 0.0;
};

} // namespace tarnwick

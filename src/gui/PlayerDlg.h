// The main window: transport buttons, title and status line, position and volume sliders with the time,
// subsong and song steps, the repeat mode, the information tabs and the queue of songs.
#pragma once

#include "gui/PlayQueue.h"
#include "gui/WindowSettings.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class wxButton;
class wxChoice;
class wxListCtrl;
class wxListEvent;
class wxKeyEvent;
class wxCloseEvent;
class wxMenu;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class wxScrollEvent;

namespace tarnwick {
class CPlayerApp;
}

namespace tarnwick::gui {

class CChannelMeters;
class CInfoTabCtrl;
class CPatternView;
class CNiceSliderCtrl;

class CPlayerDlg : public wxFrame {
  public:
    static constexpr int kTimerMilliseconds = 25;
    // Control ids of the original dialog.
    enum Id {
        IdOpen = 1000,
        IdPlay = 1001,
        IdStop = 1002,
        IdExport = 1003,
        IdTitle = 1004,
        IdPrevious = 1005,
        IdNext = 1006,
        IdStatus = 1008,
        IdTabs = 1009,
        IdPosition = 1012,
        IdSubsong = 1013,
        IdVolume = 1014,
        IdPreviousSong = 1020,
        IdNextSong = 1021,
        IdTime = 1022,
        IdRepeat = 1023,
        IdQueue = 1024,
        IdPreferences = 1025,
        IdRecentFirst = 1100, // the File menu's recent files, one id each
    };
    // The Pattern and the Queue tabs follow the information tabs.
    static constexpr int kPatternTab = 4;
    static constexpr int kQueueTab = 5;
    // Steps of the +/- keys on the 0..256 volume.
    static constexpr int kVolumeStep = 16;
    static constexpr double kSeekStepSeconds = 10.0;

    explicit CPlayerDlg(CPlayerApp& app);
    ~CPlayerDlg() override;

    // The sound device's name, shown when it cannot be opened.
    void setDeviceName(std::string name) { deviceName = std::move(name); }
    // Where the window's messages go: a message box unless a receiver is set (the self-test sets one, so
    // that no box waits for a click). The receiver gets the caption and the text.
    using MessageReceiver = std::function<void(const std::string& caption, const std::string& text)>;
    void setMessageReceiver(MessageReceiver receiver) { messageReceiver = std::move(receiver); }
    // Exports the loaded song to `path` with the type's extension (".xm" or ".mod") and reports a failure;
    // true when the file was written.
    bool exportTo(const std::string& path, const std::string& extension);

    // Loads a file and shows it, or shows the load error (in a box, or quietly in the status bar); true when
    // a song is loaded.
    bool loadModule(const std::string& path, bool quiet = false);
    // Files dropped on the window, chosen together or named on the command line: all are queued and the
    // first of them is loaded and, when that works, played.
    void onFilesDropped(const wxArrayString& files);

    // The queue: play entry i (false when it cannot be loaded), the next or previous one.
    bool playQueued(int index, bool quiet = false);
    void playNextSong();
    void playPreviousSong();
    void setRepeatMode(RepeatMode mode);
    [[nodiscard]] RepeatMode repeatMode() const { return repeat; }
    [[nodiscard]] const PlayQueue& queue() const { return songs; }
    [[nodiscard]] wxListCtrl* queueList() const { return queueView; }
    [[nodiscard]] CPatternView* patternPage() const { return patternView; }
    [[nodiscard]] CChannelMeters* channelMeters() const { return meters; }

    // Settings read at start-up and written back when they change and at the end.
    void applySettings(const WindowSettings& settings, const std::string& settingsPath);
    [[nodiscard]] const WindowSettings& currentSettings();
    bool saveSettings();
    [[nodiscard]] const std::string& settingsFilePath() const { return settingsFile; }
    // The sound device: opened at once for the song playing; false (after saying why) when it cannot be.
    bool useDevice(const std::string& name);
    [[nodiscard]] const std::string& currentDevice() const { return deviceName; }
    // The Preferences dialog; `adjust`, when set, runs on the dialog before it is shown modally (the
    // self-test fills in values and closes it).
    void showPreferences(const std::function<void(class CPreferencesDlg&)>& adjust = {});
    // A key as the window answers it (space, arrows, N, P, +, -); true when it used it.
    bool handleKey(int keyCode);

    // The controls and state, for the self-test that drives the window.
    [[nodiscard]] CPlayerApp& player() { return app; }
    [[nodiscard]] wxString statusLine() const;
    [[nodiscard]] wxString playButtonText() const;
    [[nodiscard]] wxString subsongText() const;
    [[nodiscard]] wxString timeLine() const;
    [[nodiscard]] wxString noteText() const;
    [[nodiscard]] bool exportEnabled() const;
    [[nodiscard]] CNiceSliderCtrl* positionSlider() const { return position; }
    [[nodiscard]] CNiceSliderCtrl* volumeSlider() const { return volume; }
    [[nodiscard]] CInfoTabCtrl* infoTabs() const { return tabs; }
    void playToggle();
    void stopPlayback();
    void showAbout();

  private:
    void createControls();
    void createMenu();
    void refreshDisplay();
    // Keeps every control in reach: the window is never smaller than its controls need.
    void fitMinimum();
    void showSubsongControls(bool show);
    void openModule();
    void exportModule();
    void onTimer(wxTimerEvent& event);
    void onCharHook(wxKeyEvent& event);
    void onClose(wxCloseEvent& event);
    void enqueue(const std::vector<std::string>& files, bool playFirst);
    void describeOneQueued();
    void refreshQueueView();
    void refreshRecentMenu();
    void updateTimeLine();
    void updateSongControls();
    void note(const wxString& text);
    void rememberFile(const std::string& path);
    void onScroll(wxScrollEvent& event);
    void showError(const std::string& caption, const std::string& text);

    CPlayerApp& app;
    wxPanel* panel = nullptr;
    wxTextCtrl* title = nullptr;
    wxStaticText* status = nullptr;
    wxButton* playButton = nullptr;
    wxButton* previousButton = nullptr;
    wxButton* nextButton = nullptr;
    wxTextCtrl* subsongCounter = nullptr;
    CNiceSliderCtrl* position = nullptr;
    CNiceSliderCtrl* volume = nullptr;
    wxStaticBitmap* speaker = nullptr;
    CInfoTabCtrl* tabs = nullptr;
    wxStaticText* timeLabel = nullptr;
    wxButton* previousSongButton = nullptr;
    wxButton* nextSongButton = nullptr;
    wxButton* exportButton = nullptr;
    wxChoice* repeatChoice = nullptr;
    wxListCtrl* queueView = nullptr;
    CPatternView* patternView = nullptr;
    CChannelMeters* meters = nullptr;
    wxMenu* fileMenu = nullptr;
    wxMenu* recentMenu = nullptr;
    PlayQueue songs;
    RepeatMode repeat = RepeatMode::Queue;
    // Length of the loaded song from its start, measured once at load.
    double songSeconds = 0.0;
    bool songComplete = true;
    WindowSettings settings;
    std::string settingsFile;
    wxTimer timer;
    // Clears a note in the status bar once it has been read.
    wxTimer noteTimer;
    static constexpr int kNoteMilliseconds = 10000;
    // True until the first successful play and again after Stop: the timer leaves the display alone.
    bool timerSuspended = true;
    std::string deviceName = "default";
    // What the status line says about the loaded song besides its state ("cut short: ...").
    std::vector<std::string> songWarnings;
    MessageReceiver messageReceiver;
};

} // namespace tarnwick::gui

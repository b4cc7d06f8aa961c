// The main window: transport buttons, title and status line, position and volume sliders, subsong steps and
// the information tabs.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class wxButton;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class wxScrollEvent;

namespace tarnwick {
class CPlayerApp;
}

namespace tarnwick::gui {

class CInfoTabCtrl;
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
    };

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

    // Loads a file and shows it, or shows the load error; true when a song is loaded.
    bool loadModule(const std::string& path);
    // Files dropped on the window or named on the command line: the first is loaded and, when that works,
    // played.
    void onFilesDropped(const wxArrayString& files);

    // The controls and state, for the self-test that drives the window.
    [[nodiscard]] CPlayerApp& player() { return app; }
    [[nodiscard]] wxString statusLine() const;
    [[nodiscard]] wxString playButtonText() const;
    [[nodiscard]] wxString subsongText() const;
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
    void showSubsongControls(bool show);
    void openModule();
    void exportModule();
    void onTimer(wxTimerEvent& event);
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
    wxTimer timer;
    // True until the first successful play and again after Stop: the timer leaves the display alone.
    bool timerSuspended = true;
    std::string deviceName = "default";
    // What the status line says about the loaded song besides its state ("cut short: ...").
    std::vector<std::string> songWarnings;
    MessageReceiver messageReceiver;
};

} // namespace tarnwick::gui

// The main window: transport buttons, title and status line, position and volume sliders, subsong steps and
// the information tabs.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <string>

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
};

} // namespace tarnwick::gui

// Drives the real window through a song for the automatic check: play, pause, resume, sliders by mouse and
// keys, tabs, stop, and the messages for a failed export, sound device and load.
#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
class CPlayerApp;
}

namespace tarnwick::gui {

class CPlayerDlg;

class GuiSelfTest : public wxEvtHandler {
  public:
    // Plays `songPath` in `window`, saves a picture of the window to `screenshotPath`, and calls `finish`
    // with 0 when every step passed, 1 otherwise (after printing what failed).
    GuiSelfTest(CPlayerDlg& window, std::string songPath, std::string screenshotPath,
                std::function<void(int)> finish);
    ~GuiSelfTest() override;
    void start();

  private:
    struct Step {
        std::string name;
        std::function<void()> action;
        std::function<bool()> done;
        int timeoutMs = 5000;
    };
    void buildSteps();
    void onTick(wxTimerEvent& event);
    void fail(const std::string& why);
    void clickSlider(bool positionSlider, double fraction);
    void pressKey(bool positionSlider, int keyCode);
    void sendMouse(wxEventType type, bool positionSlider, int x);
    bool saveScreenshot(std::string& error);

    CPlayerDlg& dlg;
    std::string song;
    std::string screenshot;
    std::function<void(int)> finished;
    std::vector<Step> steps;
    std::size_t current = 0;
    bool started = false;
    std::chrono::steady_clock::time_point stepStart;
    wxTimer ticker;
    int orderBeforeSeek = 0;
    // Notifications the volume slider posted.
    int tracks = 0;
    int releases = 0;
    // The names the export dialog showed, one per type change.
    std::string exportNames;
    // The window's messages (caption, text) since the step began.
    std::vector<std::pair<std::string, std::string>> messages;
    bool exportFailed = false;
    // A second window on a sound device that does not exist.
    std::unique_ptr<CPlayerApp> failingPlayer;
    CPlayerDlg* failingWindow = nullptr;
};

} // namespace tarnwick::gui

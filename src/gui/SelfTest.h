// Drives the real window through a song for the automatic check: play, pause, resume, sliders by mouse and
// keys, tabs, stop, the messages for a failed export, sound device and load, the queue of songs, moves
// while paused, the keys, the preferences and the settings file.
#pragma once

#include <wx/event.h>
#include <wx/gdicmn.h>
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
    // Plays the first of `songPaths` in `window`, saves pictures of the window to `screenshotPath` and
    // beside it (the same name with "-queue", "-pattern"... before ".png"), and calls `finish` with 0 when
    // every step passed, 1 otherwise (after printing what failed).
    GuiSelfTest(CPlayerDlg& window, const std::vector<std::string>& songPaths, std::string screenshotPath,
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
    bool saveScreenshot(std::string& error, const std::string& suffix = "");
    bool saveRegion(const wxRect& area, const std::string& path, std::string& error);
    [[nodiscard]] std::string screenshotName(const std::string& suffix) const;
    // A step that waits a little for the window to draw, then takes its picture.
    void addScreenshotSteps(const std::string& name, const std::string& suffix,
                            std::function<void()> prepare);
    void buildQueueSteps();
    void buildSettingsSteps();
    [[nodiscard]] std::string shortSong(const std::string& name, const std::string& title) const;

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
    double elapsedBeforeSeek = 0.0;
    std::string firstShort;
    std::string secondShort;
    bool sawFirstShort = false;
    std::string settingsPath;
    std::string settingsText;
    wxRect normalRect;
    // The preferences dialog's picture timer, kept until the test ends.
    std::shared_ptr<wxTimer> keepAlive;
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
    // The player of a window made as the next start makes it, to read the settings back.
    std::unique_ptr<CPlayerApp> nextStart;
};

} // namespace tarnwick::gui

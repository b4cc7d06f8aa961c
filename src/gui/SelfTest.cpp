// Drives the real window through a song for the automatic check: play, pause, resume, sliders by mouse and
// keys, tabs, stop, and the messages for a failed export, sound device and load.
#include "gui/SelfTest.h"

#include "app/CPlayerApp.h"
#include "gui/AboutDlg.h"
#include "gui/DialogLogic.h"
#include "gui/ExportFileDialog.h"
#include "gui/InfoTabCtrl.h"
#include "gui/NiceSliderCtrl.h"
#include "gui/PlayerDlg.h"
#include "gui/Screenshot.h"
#include "platform/DeviceFactory.h"

#include <wx/image.h>
#include <wx/regex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnwick::gui {

namespace {
constexpr int kTickMilliseconds = 50;
constexpr const char* kMissingDevice = "tarnwick-no-such-device";

bool startsWith(const wxString& text, const char* prefix) {
    return text.StartsWith(prefix);
}

bool pageShows(CInfoTabCtrl* tabs, int index, int expectedRows) {
    return tabs->GetSelection() == index && tabs->page(index) != nullptr &&
           tabs->page(index)->list()->GetItemCount() == expectedRows && tabs->page(index)->IsShownOnScreen();
}
} // namespace

GuiSelfTest::GuiSelfTest(CPlayerDlg& window, std::string songPath, std::string screenshotPath,
                         std::function<void(int)> finish)
    : dlg(window), song(std::move(songPath)), screenshot(std::move(screenshotPath)),
      finished(std::move(finish)), ticker(this) {
    Bind(wxEVT_TIMER, &GuiSelfTest::onTick, this);
    // Messages are kept for the steps to read instead of waiting in boxes for a click.
    dlg.setMessageReceiver([this](const std::string& caption, const std::string& text) {
        messages.emplace_back(caption, text);
    });
    dlg.volumeSlider()->Bind(wxEVT_SCROLL_THUMBTRACK, [this](wxScrollEvent& event) {
        ++tracks;
        event.Skip();
    });
    dlg.volumeSlider()->Bind(wxEVT_SCROLL_THUMBRELEASE, [this](wxScrollEvent& event) {
        ++releases;
        event.Skip();
    });
    buildSteps();
}

GuiSelfTest::~GuiSelfTest() {
    // The window, and the receiver it holds, are gone by now: the test ends after the window closed.
    ticker.Stop();
}

void GuiSelfTest::start() {
    ticker.Start(kTickMilliseconds);
}

void GuiSelfTest::sendMouse(wxEventType type, bool positionSlider, int x) {
    CNiceSliderCtrl* slider = positionSlider ? dlg.positionSlider() : dlg.volumeSlider();
    wxMouseEvent event(type);
    event.SetPosition(wxPoint(x, slider->GetClientSize().y / 2));
    event.SetLeftDown(type != wxEVT_LEFT_UP);
    event.SetEventObject(slider);
    event.SetId(slider->GetId());
    slider->GetEventHandler()->ProcessEvent(event);
}

void GuiSelfTest::pressKey(bool positionSlider, int keyCode) {
    CNiceSliderCtrl* slider = positionSlider ? dlg.positionSlider() : dlg.volumeSlider();
    wxKeyEvent key(wxEVT_KEY_DOWN);
    key.m_keyCode = keyCode;
    key.SetEventObject(slider);
    slider->GetEventHandler()->ProcessEvent(key);
}

void GuiSelfTest::clickSlider(bool positionSlider, double fraction) {
    const wxRect channel = (positionSlider ? dlg.positionSlider() : dlg.volumeSlider())->channelRect();
    const int x = channel.GetLeft() + static_cast<int>(fraction * channel.GetWidth());
    sendMouse(wxEVT_LEFT_DOWN, positionSlider, x);
    sendMouse(wxEVT_LEFT_UP, positionSlider, x);
}

void GuiSelfTest::buildSteps() {
    CPlayerApp& app = dlg.player();
    const auto playingStatus = [this] { return startsWith(dlg.statusLine(), "Status: Playing "); };

    steps.push_back({"three dropped files: the first plays",
                     [this] {
                         wxArrayString files;
                         files.Add(wxString::FromUTF8(song.c_str()));
                         files.Add("/nonexistent/second.mod");
                         files.Add("/nonexistent/third.xm");
                         dlg.onFilesDropped(files);
                     },
                     [this, &app, playingStatus] {
                         return app.isPlaying() && app.getLoadedPath() == song &&
                                dlg.playButtonText() == "&Pause" && playingStatus();
                     },
                     10000});
    steps.push_back({"status line shows position, channels and tempo", [] {},
                     [this, &app] {
                         wxRegEx pattern("^Status: Playing [0-9]+/[0-9]+ \\[[0-9]+\\], Chn:[0-9]+/[0-9]+, "
                                         "BPM:([0-9]+), Speed:([0-9]+)$");
                         return pattern.Matches(dlg.statusLine()) && app.getBpm() > 0 &&
                                dlg.statusLine().Contains(wxString::Format("/%i [", app.getOrderCount()));
                     }});
    steps.push_back({"pause", [this] { dlg.playToggle(); },
                     [this, &app] {
                         return app.isPaused() && dlg.playButtonText() == "&Resume" &&
                                dlg.statusLine() == "Status: Paused";
                     }});
    steps.push_back({"resume", [this] { dlg.playToggle(); },
                     [this, &app, playingStatus] {
                         return !app.isPaused() && dlg.playButtonText() == "&Pause" && playingStatus();
                     }});
    steps.push_back(
        {"a click at the position slider's end seeks near the end",
         [this, &app] {
             orderBeforeSeek = app.getOrder();
             clickSlider(true, 1.0);
         },
         [&app] { return app.getOrderCount() < 3 || app.getOrder() >= app.getOrderCount() - 2; }});
    steps.push_back({"keys move the volume slider: Home, Page Up, Right, Down",
                     [this] {
                         for (int code : {WXK_HOME, WXK_PAGEUP, WXK_RIGHT, WXK_RIGHT, WXK_DOWN})
                             pressKey(false, code);
                     },
                     [this, &app] {
                         // A tenth of 0..256 and two hundredths up, one back.
                         return dlg.volumeSlider()->GetValue() == 27 && app.getVolume() == 27;
                     }});
    steps.push_back({"Home on the position slider seeks to the start", [this] { pressKey(true, WXK_HOME); },
                     [this, &app] { return dlg.positionSlider()->hasUserInput() && app.getOrder() == 0; }});
    steps.push_back({"a click in the volume slider's middle sets half volume",
                     [this] { clickSlider(false, 0.5); },
                     [this, &app] {
                         // Half way, give or take the rounding of the channel's pixel width.
                         const int value = dlg.volumeSlider()->GetValue();
                         return app.getVolume() == value && std::abs(value - CPlayerApp::kMaxVolume / 2) <= 2;
                     }});
    steps.push_back(
        {"song page: format, tracker, channels and length", [this] { dlg.infoTabs()->SetSelection(3); },
         [this, &app] {
             auto* page = dynamic_cast<CSongPage*>(dlg.infoTabs()->page(3));
             return pageShows(dlg.infoTabs(), 3, 11) && page != nullptr &&
                    page->value("Format").StartsWith(wxString::FromUTF8(app.getFormatName().c_str())) &&
                    page->value("Channels") == wxString::Format("%i", app.getChannelCount()) &&
                    page->value("Length").Contains(":") &&
                    page->value("Tracker") == wxString::FromUTF8(app.getTrackerName().c_str());
         }});
    steps.push_back({"instruments page", [this] { dlg.infoTabs()->SetSelection(0); },
                     [this, &app] { return pageShows(dlg.infoTabs(), 0, app.getInstrumentCount()); }});
    steps.push_back({"samples page", [this] { dlg.infoTabs()->SetSelection(1); },
                     [this, &app] { return pageShows(dlg.infoTabs(), 1, app.getSampleCount()); }});
    steps.push_back({"message page", [this] { dlg.infoTabs()->SetSelection(2); },
                     [this, &app] {
                         int lines = 0;
                         std::string line;
                         for (bool more = app.getFirstMessageLine(line); more;
                              more = app.getNextMessageLine(line))
                             ++lines;
                         return pageShows(dlg.infoTabs(), 2, lines);
                     }});
    steps.push_back(
        {"back to the instruments for the picture",
         [this] {
             dlg.infoTabs()->SetSelection(0);
             dlg.Raise();
             dlg.Refresh();
             stepStart = std::chrono::steady_clock::now();
         },
         [this] { return std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(600); }});
    steps.push_back({"screenshot", [] {},
                     [this] {
                         std::string error;
                         if (saveScreenshot(error)) return true;
                         fail("screenshot: " + error);
                         return false;
                     }});
    steps.push_back(
        {"a click on the thumb posts nothing; a drag past the end posts on every move",
         [this] {
             CNiceSliderCtrl* slider = dlg.volumeSlider();
             const wxRect channel = slider->channelRect();
             const int right = channel.GetLeft() + channel.GetWidth();
             int onThumb = channel.GetLeft();
             while (onThumb < right && sliderValueAtPoint(onThumb, channel.GetLeft(), right, 0,
                                                          slider->GetMax()) != slider->GetValue())
                 ++onThumb;
             sendMouse(wxEVT_LEFT_DOWN, false, onThumb);
             sendMouse(wxEVT_LEFT_UP, false, onThumb);
             tracks = 0;
             releases = 0;
             sendMouse(wxEVT_LEFT_DOWN, false, onThumb);
             sendMouse(wxEVT_LEFT_UP, false, onThumb);
             sendMouse(wxEVT_LEFT_DOWN, false, channel.GetLeft());
             sendMouse(wxEVT_MOTION, false, right + 40);
             sendMouse(wxEVT_MOTION, false, right + 60);
             sendMouse(wxEVT_LEFT_UP, false, right + 60);
         },
         [this, &app] { return tracks == 4 && releases == 1 && app.getVolume() == CPlayerApp::kMaxVolume; }});
    steps.push_back({"about box", [] {},
                     [this] {
                         CAboutDlg about(&dlg);
                         return about.nameLine().StartsWith("Tarnwick v") &&
                                about.coreLine() == "Core v0.1.30";
                     }});
    steps.push_back({"export type sets the default extension", [] {},
                     [this] {
                         CExportFileDialog dialog(&dlg, "/tmp/song");
                         const bool xmFirst = dialog.defaultExtension() == ".xm";
                         dialog.OnTypeChange(1);
                         const bool mod = dialog.defaultExtension() == ".mod";
                         dialog.OnTypeChange(7);
                         const bool unchanged = dialog.defaultExtension() == ".mod";
                         dialog.OnTypeChange(0);
                         return xmFirst && mod && unchanged && dialog.defaultExtension() == ".xm";
                     }});
    steps.push_back({"the export dialog's proposed name follows the selected type",
                     [this] {
                         // The dialog runs its own loop; the steps wait for it.
                         ticker.Stop();
                         CExportFileDialog dialog(&dlg, "/tmp/tarnwick-song");
                         const auto seen = [this, &dialog] {
                             exportNames += std::string(dialog.GetFilename().utf8_str()) + " ";
                         };
                         wxTimer toMod;
                         wxTimer toXm;
                         wxTimer close;
                         toMod.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                             seen();
                             dialog.SetFilterIndex(1);
                         });
                         toXm.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                             seen();
                             dialog.SetFilterIndex(0);
                         });
                         close.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                             seen();
                             dialog.EndModal(wxID_CANCEL);
                         });
                         toMod.StartOnce(600);
                         toXm.StartOnce(1200);
                         close.StartOnce(1800);
                         dialog.ShowModal();
                         ticker.Start(kTickMilliseconds);
                     },
                     [this] {
                         if (exportNames == "tarnwick-song.xm tarnwick-song.mod tarnwick-song.xm ")
                             return true;
                         fail("export dialog names: " + exportNames);
                         return false;
                     }});
    steps.push_back({"stop", [this] { dlg.stopPlayback(); },
                     [this, &app] {
                         return !app.isPlaying() && dlg.playButtonText() == "&Play" &&
                                dlg.statusLine() == "Status: Idle" && dlg.positionSlider()->GetValue() == 0;
                     }});
    steps.push_back({"position slider snaps back while stopped",
                     [this] {
                         clickSlider(true, 0.5);
                         stepStart = std::chrono::steady_clock::now();
                     },
                     [this] {
                         return dlg.positionSlider()->GetValue() == 0 &&
                                std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(200);
                     }});
    steps.push_back({"a failed export names the file and the reason",
                     [this] {
                         messages.clear();
                         exportFailed = !dlg.exportTo("/nonexistent/folder/song.xm", ".xm");
                     },
                     [this] {
                         return exportFailed && messages.size() == 1 &&
                                messages[0].first == kExportErrorCaption &&
                                messages[0].second.find("/nonexistent/folder/song.xm") != std::string::npos &&
                                messages[0].second.find(":\n") != std::string::npos;
                     }});
    steps.push_back({"a sound device that cannot be opened is named, with how to pick another",
                     [this] {
                         messages.clear();
                         failingPlayer = std::make_unique<CPlayerApp>(alsaDeviceFactory(kMissingDevice));
                         failingWindow = new CPlayerDlg(*failingPlayer);
                         failingWindow->setDeviceName(kMissingDevice);
                         failingWindow->setMessageReceiver(
                             [this](const std::string& caption, const std::string& text) {
                                 messages.emplace_back(caption, text);
                             });
                         if (failingWindow->loadModule(song)) failingWindow->playToggle();
                         failingWindow->Destroy();
                     },
                     [this] {
                         if (messages.size() != 1) return false;
                         const wxString text = wxString::FromUTF8(messages[0].second.c_str());
                         return messages[0].first == kPlayErrorCaption &&
                                text.Contains(wxString::Format("\"%s\"", kMissingDevice)) &&
                                text.Contains("TARNWICK_AUDIO_DEVICE");
                     }});
    steps.push_back({"a file that cannot be opened is named, with the reason in the command line's words",
                     [this] {
                         messages.clear();
                         (void)dlg.loadModule("/nonexistent/gone.mod");
                         const std::string junk = screenshot + ".junk.mod";
                         if (std::FILE* f = std::fopen(junk.c_str(), "wb")) {
                             std::fputs("This is no module at all, only some words in a file.", f);
                             std::fclose(f);
                         }
                         (void)dlg.loadModule(junk);
                         std::remove(junk.c_str());
                     },
                     [this, &app] {
                         if (messages.size() != 2) return false;
                         const wxString damaged = wxString::FromUTF8(messages[1].second.c_str());
                         return messages[0].first == kLoadErrorCaption &&
                                messages[0].second == "/nonexistent/gone.mod: no such file" &&
                                damaged.Contains(": not a module file of any supported format\n\n") &&
                                damaged.EndsWith(kLoadErrorAdvice) && !app.isLoaded();
                     }});
}

bool GuiSelfTest::saveScreenshot(std::string& error) {
    const wxRect area = dlg.GetScreenRect();
    std::vector<std::uint8_t> rgb;
    if (!grabScreenRegion(area.x, area.y, area.width, area.height, rgb, error)) return false;
    wxImage image(area.width, area.height, false);
    std::memcpy(image.GetData(), rgb.data(), rgb.size());
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    if (!image.SaveFile(wxString::FromUTF8(screenshot.c_str()), wxBITMAP_TYPE_PNG)) {
        error = "cannot write " + screenshot;
        return false;
    }
    return true;
}

void GuiSelfTest::fail(const std::string& why) {
    ticker.Stop();
    std::fprintf(stderr, "self-test failed: %s\n  status: %s\n  button: %s\n", why.c_str(),
                 static_cast<const char*>(dlg.statusLine().utf8_str()),
                 static_cast<const char*>(dlg.playButtonText().utf8_str()));
    finished(1);
}

void GuiSelfTest::onTick(wxTimerEvent&) {
    if (current >= steps.size()) return;
    Step& step = steps[current];
    if (!started) {
        started = true;
        stepStart = std::chrono::steady_clock::now();
        step.action();
    }
    if (step.done()) {
        std::fprintf(stderr, "self-test: %s: ok\n", step.name.c_str());
        ++current;
        started = false;
        if (current == steps.size()) {
            ticker.Stop();
            finished(0);
        }
        return;
    }
    if (!ticker.IsRunning()) return;
    if (std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(step.timeoutMs + 1000))
        fail("timed out: " + step.name);
}

} // namespace tarnwick::gui

// Drives the real window through a song for the automatic check: play, pause, resume, sliders by mouse and
// keys, tabs, stop, the messages for a failed export, sound device and load, the queue of songs, moves
// while paused, the keys, the preferences and the settings file.
#include "gui/SelfTest.h"

#include "app/CPlayerApp.h"
#include "app/PatternText.h"
#include "app/PositionMath.h"
#include "gui/AboutDlg.h"
#include "gui/DialogLogic.h"
#include "gui/ExportFileDialog.h"
#include "gui/InfoTabCtrl.h"
#include "gui/NiceSliderCtrl.h"
#include "gui/PatternView.h"
#include "gui/PlayerDlg.h"
#include "gui/PreferencesDlg.h"
#include "gui/Screenshot.h"
#include "gui/WindowSettings.h"
#include "platform/DeviceFactory.h"

#include <wx/display.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/regex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tarnwick::gui {

namespace {
// Period of the ticker that drives onTick. A step's done check runs on the same tick as its action
// and then every 50 ms until it passes or times out.
constexpr int kTickMilliseconds = 50;
// A device name given to the ALSA factory so that opening it fails in the sound-device step. The
// same text is later searched for, in quotes, in the error message.
constexpr const char* kMissingDevice = "tarnwick-no-such-device";

bool startsWith(const wxString& text, const char* prefix) {
    return text.StartsWith(prefix);
}

// True only when tab index is selected, its page exists and is visible on screen, and its list
// holds exactly expectedRows items. A page filled from the wrong data therefore fails on the row
// count.
bool pageShows(CInfoTabCtrl* tabs, int index, int expectedRows) {
    return tabs->GetSelection() == index && tabs->page(index) != nullptr &&
           tabs->page(index)->list()->GetItemCount() == expectedRows && tabs->page(index)->IsShownOnScreen();
}
} // namespace

// Keeps only the first song path, so songPaths must not be empty, because front() on an empty
// vector is undefined. The ticker is owned by this handler, so its timer events reach onTick.
GuiSelfTest::GuiSelfTest(CPlayerDlg& window, const std::vector<std::string>& songPaths,
                         std::string screenshotPath, std::function<void(int)> finish)
    : dlg(window), song(songPaths.front()), screenshot(std::move(screenshotPath)),
      finished(std::move(finish)), ticker(this) {
    Bind(wxEVT_TIMER, &GuiSelfTest::onTick, this);
    // Messages are kept for the steps to read instead of waiting in boxes for a click.
    dlg.setMessageReceiver([this](const std::string& caption, const std::string& text) {
        messages.emplace_back(caption, text);
    });
    // Counting thumb-track and thumb-release events on the volume slider lets the drag step check
    // how many scroll events a click or a drag posts. Skip lets the window's own handlers still
    // see them.
    dlg.volumeSlider()->Bind(wxEVT_SCROLL_THUMBTRACK, [this](wxScrollEvent& event) {
        ++tracks;
        event.Skip();
    });
    dlg.volumeSlider()->Bind(wxEVT_SCROLL_THUMBRELEASE, [this](wxScrollEvent& event) {
        ++releases;
        event.Skip();
    });
    // All steps are built here, in order. Nothing runs until start() arms the ticker.
    buildSteps();
}

GuiSelfTest::~GuiSelfTest() {
    // The window, and the receiver it holds, are gone by now: the test ends after the window closed.
    ticker.Stop();
    // Deletes the two generated queue songs. A name that is still empty means the queue step never
    // made that file.
    for (const std::string& made : {firstShort, secondShort})
        if (!made.empty()) std::remove(made.c_str());
}

void GuiSelfTest::start() {
    // The first step's action runs on the first tick, one period after this call, not here.
    ticker.Start(kTickMilliseconds);
}

// Builds a synthetic mouse event at x, halfway down the slider, and hands it straight to the
// slider's handler, so no real pointer is needed. The left button counts as held for every type
// except LEFT_UP, which is what makes MOTION events act as a drag.
void GuiSelfTest::sendMouse(wxEventType type, bool positionSlider, int x) {
    CNiceSliderCtrl* slider = positionSlider ? dlg.positionSlider() : dlg.volumeSlider();
    wxMouseEvent event(type);
    event.SetPosition(wxPoint(x, slider->GetClientSize().y / 2));
    event.SetLeftDown(type != wxEVT_LEFT_UP);
    event.SetEventObject(slider);
    event.SetId(slider->GetId());
    slider->GetEventHandler()->ProcessEvent(event);
}

// Sets the key code directly on a KEY_DOWN event and sends it to the slider's handler. No KEY_UP
// or CHAR event follows.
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

// Each step has a name, an action run once when the step begins, a done check polled every tick,
// and a timeout. Steps run strictly in the order pushed, and later ones depend on the state
// earlier ones leave: the loaded song, the pause state, the volume and the queue.
void GuiSelfTest::buildSteps() {
    CPlayerApp& app = dlg.player();
    // Only the prefix is compared, because the rest of the status line changes with the playing
    // position.
    const auto playingStatus = [this] { return startsWith(dlg.statusLine(), "Status: Playing "); };

    // Of the three dropped files only the first exists. The 10000 ms timeout leaves room for
    // loading and starting playback.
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
    steps.push_back({"the other two are queued; the window names the song and its time",
                     [this] { dlg.setRepeatMode(RepeatMode::Song); },
                     [this, &app] {
                         const wxString title = wxString::FromUTF8(app.getTitle().c_str());
                         wxRegEx time("^[0-9]+:[0-9][0-9] / [0-9]+:[0-9][0-9]$");
                         // A queue size of 3 shows that the two missing files were queued as well.
                         // The title must be the song's title plus an em dash and the program
                         // name.
                         return dlg.queue().size() == 3 && dlg.queue().current() == 0 && app.getRepeat() &&
                                dlg.GetTitle() == title + wxString::FromUTF8(" \u2014 Tarnwick") &&
                                time.Matches(dlg.timeLine()) && dlg.exportEnabled();
                     }});
    steps.push_back({"status line shows position, channels and tempo", [] {},
                     [this, &app] {
                         // The check also needs the order count right after the slash. With 12
                         // orders, for example, the line must contain "/12 [".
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
    // hasUserInput confirms the key went through the slider's user-input path, and order 0
    // confirms the seek reached the player.
    steps.push_back({"Home on the position slider seeks to the start", [this] { pressKey(true, WXK_HOME); },
                     [this, &app] { return dlg.positionSlider()->hasUserInput() && app.getOrder() == 0; }});
    steps.push_back({"a click in the volume slider's middle sets half volume",
                     [this] { clickSlider(false, 0.5); },
                     [this, &app] {
                         // Half way, give or take the rounding of the channel's pixel width.
                         const int value = dlg.volumeSlider()->GetValue();
                         // The slider value and the player's volume must agree exactly, while the
                         // value itself only needs to lie within 2 of kMaxVolume/2.
                         return app.getVolume() == value && std::abs(value - CPlayerApp::kMaxVolume / 2) <= 2;
                     }});
    steps.push_back(
        {"song page: format, tracker, channels and length", [this] { dlg.infoTabs()->SetSelection(3); },
         [this, &app] {
             auto* page = dynamic_cast<CSongPage*>(dlg.infoTabs()->page(3));
             // The song page sits at tab 3 and must list exactly 11 rows. Format only has to start
             // with the player's format name, so the page may add detail after it.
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
                         // Counts message lines with the same first/next walk the player offers. A
                         // song without a message expects an empty list.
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
             // Resetting stepStart here restarts both this wait and the step's timeout clock. The
             // 600 ms give the redraw time before the next step captures the window.
             stepStart = std::chrono::steady_clock::now();
         },
         [this] { return std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(600); }});
    // Each call adds two steps: one that prepares and redraws, then one that captures.
    addScreenshotSteps("screenshot", "", [] {});
    addScreenshotSteps("maximised window", "-maximised", [this] {
        // The normal rectangle is saved so that the step after the maximised picture can restore
        // it.
        normalRect = dlg.GetRect();
        dlg.Maximize();
        // A bare X server has no window manager to maximise with: the window takes the screen itself.
        if (!dlg.IsMaximized()) dlg.SetSize(wxDisplay(&dlg).GetClientArea());
    });
    steps.push_back({"back from maximised",
                     [this] {
                         dlg.Maximize(false);
                         dlg.SetSize(normalRect);
                     },
                     [this] { return !dlg.IsMaximized() && dlg.GetSize() == normalRect.GetSize(); }});
    steps.push_back(
        {"a click on the thumb posts nothing; a drag past the end posts on every move",
         [this] {
             CNiceSliderCtrl* slider = dlg.volumeSlider();
             const wxRect channel = slider->channelRect();
             const int right = channel.GetLeft() + channel.GetWidth();
             // Walks right from the channel's left edge until the value under x equals the
             // slider's current value. That finds a pixel on the thumb using the same mapping the
             // slider uses.
             int onThumb = channel.GetLeft();
             while (onThumb < right && sliderValueAtPoint(onThumb, channel.GetLeft(), right, 0,
                                                          slider->GetMax()) != slider->GetValue())
                 ++onThumb;
             sendMouse(wxEVT_LEFT_DOWN, false, onThumb);
             sendMouse(wxEVT_LEFT_UP, false, onThumb);
             // The first click on the thumb happens before the counters are zeroed. Only the
             // second click and the drag that follows are counted.
             tracks = 0;
             releases = 0;
             sendMouse(wxEVT_LEFT_DOWN, false, onThumb);
             sendMouse(wxEVT_LEFT_UP, false, onThumb);
             sendMouse(wxEVT_LEFT_DOWN, false, channel.GetLeft());
             // Both moves go beyond the right edge, so the value must clamp at kMaxVolume. The
             // check expects four track events and one release for the whole sequence.
             sendMouse(wxEVT_MOTION, false, right + 40);
             sendMouse(wxEVT_MOTION, false, right + 60);
             sendMouse(wxEVT_LEFT_UP, false, right + 60);
         },
         [this, &app] { return tracks == 4 && releases == 1 && app.getVolume() == CPlayerApp::kMaxVolume; }});
    steps.push_back({"about box", [] {},
                     [this] {
                         // The About box is built on the stack and read without ever being shown.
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
                         // Index 7 is outside the types the check relies on, and the extension
                         // must stay ".mod" afterwards. Index 0 must bring back ".xm".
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
                         // Each timer records the proposed file name before changing the filter.
                         // The three records are therefore the initial name, the name after
                         // switching to the second type, and the name after switching back.
                         const auto seen = [this, &dialog] {
                             exportNames += std::string(dialog.GetFilename().utf8_str()) + " ";
                         };
                         // These local timers stay alive until ShowModal returns, which happens
                         // only after the last of them ends the dialog at 1800 ms.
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
                         // Exact match, including the trailing space that seen() adds after each
                         // name.
                         if (exportNames == "tarnwick-song.xm tarnwick-song.mod tarnwick-song.xm ")
                             return true;
                         fail("export dialog names: " + exportNames);
                         return false;
                     }});
    steps.push_back({"stop", [this] { dlg.stopPlayback(); },
                     [this, &app] {
                         // Stopping must also reset the position slider to 0.
                         return !app.isPlaying() && dlg.playButtonText() == "&Play" &&
                                dlg.statusLine() == "Status: Idle" && dlg.positionSlider()->GetValue() == 0;
                     }});
    steps.push_back({"position slider snaps back while stopped",
                     [this] {
                         clickSlider(true, 0.5);
                         stepStart = std::chrono::steady_clock::now();
                     },
                     [this] {
                         // The 200 ms wait shows that the value stays at 0 after the click, not
                         // only that it was 0 straight away.
                         return dlg.positionSlider()->GetValue() == 0 &&
                                std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(200);
                     }});
    // The export goes next to the screenshot path. The check deletes the file each time it polls.
    steps.push_back({"an export says where it went",
                     [this] { exportFailed = !dlg.exportTo(screenshot + ".export.xm", ".xm"); },
                     [this] {
                         std::remove((screenshot + ".export.xm").c_str());
                         return !exportFailed &&
                                dlg.noteText() ==
                                    wxString::FromUTF8(("Exported to " + screenshot + ".export.xm").c_str());
                     }});
    steps.push_back({"a failed export names the file and the reason",
                     [this] {
                         // Cleared so that exactly one message must come from this export. The
                         // reason must follow the file name after ":\n".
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
                         // A separate player and window built on a factory for a device that does
                         // not exist. failingPlayer is a member because Destroy only deletes the
                         // window later, and the window uses the player until then.
                         failingPlayer = std::make_unique<CPlayerApp>(alsaDeviceFactory(kMissingDevice));
                         failingWindow = new CPlayerDlg(*failingPlayer);
                         failingWindow->setDeviceName(kMissingDevice);
                         failingWindow->setMessageReceiver(
                             [this](const std::string& caption, const std::string& text) {
                                 messages.emplace_back(caption, text);
                             });
                         // Playback is tried only if the load worked. The expected message comes
                         // from that attempt to open the device.
                         if (failingWindow->loadModule(song)) failingWindow->playToggle();
                         failingWindow->Destroy();
                     },
                     [this] {
                         if (messages.size() != 1) return false;
                         const wxString text = wxString::FromUTF8(messages[0].second.c_str());
                         // The message must name the device in double quotes and mention the
                         // environment variable for choosing another one.
                         return messages[0].first == kPlayErrorCaption &&
                                text.Contains(wxString::Format("\"%s\"", kMissingDevice)) &&
                                text.Contains("TARNWICK_AUDIO_DEVICE");
                     }});
    steps.push_back({"a file that cannot be opened is named, with the reason in the command line's words",
                     [this] {
                         messages.clear();
                         (void)dlg.loadModule("/nonexistent/gone.mod");
                         // A file with plain text and the .mod extension gives the second load a
                         // file that exists but is not a module. It is removed as soon as the load
                         // has been tried.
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
                         // The messages must arrive in order: the missing file first, with an
                         // exact text, then the unreadable one, which carries the reason and ends
                         // with the advice text. Neither load may leave a song loaded.
                         return messages[0].first == kLoadErrorCaption &&
                                messages[0].second == "/nonexistent/gone.mod: no such file" &&
                                damaged.Contains(": not a module file of any supported format\n\n") &&
                                damaged.EndsWith(kLoadErrorAdvice) && !app.isLoaded();
                     }});
    steps.push_back({"without a song Export is disabled and the title is the program's", [] {},
                     [this] { return !dlg.exportEnabled() && dlg.GetTitle() == "Tarnwick"; }});
    // Queue steps and then settings steps run last, after everything above.
    buildQueueSteps();
    buildSettingsSteps();
}

// Drawing and capturing are split into two steps. The window gets at least 600 ms of event
// handling to redraw before it is grabbed.
void GuiSelfTest::addScreenshotSteps(const std::string& name, const std::string& suffix,
                                     std::function<void()> prepare) {
    steps.push_back(
        {name + ": drawing",
         [this, prepare] {
             prepare();
             dlg.Raise();
             dlg.Refresh();
             stepStart = std::chrono::steady_clock::now();
         },
         [this] { return std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(600); }});
    steps.push_back({name, [] {},
                     [this, suffix, name] {
                         std::string error;
                         // A capture error ends the whole test at once through fail(), instead of
                         // waiting for the timeout.
                         if (saveScreenshot(error, suffix)) return true;
                         fail(name + ": " + error);
                         return false;
                     }});
}

std::string GuiSelfTest::shortSong(const std::string& name, const std::string& title) const {
    // A four-channel MOD of one pattern: a note, speed 1, a break after 24 rows - about half a second.
    std::vector<std::uint8_t> mod(20 + 31 * 30 + 2 + 128 + 4 + 1024, 0);
    // Titles longer than 20 bytes are cut. Shorter ones stay padded with zero bytes.
    std::memcpy(mod.data(), title.data(), std::min<std::size_t>(title.size(), 20));
    constexpr int kSampleWords = 512;
    std::uint8_t* sample = mod.data() + 20;
    std::memcpy(sample, "square", 6);
    // The sample length is stored in 16-bit words, high byte first. 512 words match the 1024 bytes
    // appended below.
    sample[22] = kSampleWords >> 8;
    sample[23] = kSampleWords & 0xFF;
    sample[25] = 64; // volume
    sample[29] = 1;  // no loop
    std::uint8_t* order = mod.data() + 20 + 31 * 30;
    // The order table stays zeroed, so the single order plays pattern 0.
    order[0] = 1;   // one order
    order[1] = 127; // restart byte as trackers wrote it
    std::memcpy(order + 2 + 128, "M.K.", 4);
    std::uint8_t* pattern = order + 2 + 128 + 4;
    constexpr int kPeriod = 428;
    // The period's top four bits go into the low nibble of the cell's first byte and its low eight
    // bits into the second byte.
    pattern[0] = (kPeriod >> 8) & 0x0F;
    pattern[1] = kPeriod & 0xFF;
    pattern[2] = 0x1F;           // sample 1, effect F
    pattern[3] = 0x01;           // speed 1
    // Row 23 of channel 0 starts at 23 × 16 bytes. Offset +2 is that cell's sample/effect byte,
    // which is 370 here.
    pattern[23 * 16 + 2] = 0x0D; // break on row 23
    // 1024 bytes that switch between 0xC0 and 0x40 every 16 bytes.
    for (int i = 0; i < kSampleWords * 2; ++i) mod.push_back((i / 16) % 2 != 0 ? 0x40 : 0xC0);
    // The path is returned even when the file could not be written, and a later step then finds no
    // such song.
    const std::string path = screenshot + "." + name + ".mod";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(mod.data(), 1, mod.size(), f);
        std::fclose(f);
    }
    return path;
}

void GuiSelfTest::buildQueueSteps() {
    CPlayerApp& app = dlg.player();
    // The two songs join the three already queued, at indices 3 and 4. Repeat is turned off first,
    // so the queue moves on when a song ends.
    steps.push_back({"two short songs queued: the second starts when the first ends",
                     [this] {
                         firstShort = shortSong("one", "Queue one");
                         secondShort = shortSong("two", "Queue two");
                         sawFirstShort = false;
                         dlg.setRepeatMode(RepeatMode::Off);
                         wxArrayString files;
                         files.Add(wxString::FromUTF8(firstShort.c_str()));
                         files.Add(wxString::FromUTF8(secondShort.c_str()));
                         dlg.onFilesDropped(files);
                     },
                     [this, &app] {
                         // The first song plays for only about half a second, so seeing it playing
                         // is latched on whichever tick catches it. The check then passes once the
                         // second song has taken over.
                         if (dlg.GetTitle() == wxString::FromUTF8("Queue one \u2014 Tarnwick") &&
                             app.isPlaying())
                             sawFirstShort = true;
                         return sawFirstShort && app.isPlaying() && app.getLoadedPath() == secondShort &&
                                dlg.GetTitle() == wxString::FromUTF8("Queue two \u2014 Tarnwick") &&
                                dlg.queue().current() == 4 && !app.getRepeat();
                     },
                     8000});
    steps.push_back({"with repeat off the queue stops after its last song", [] {},
                     [this, &app] { return !app.isPlaying() && dlg.playButtonText() == "&Play"; }, 8000});
    steps.push_back({"the queue lists title, format and length",
                     [this] { dlg.infoTabs()->SetSelection(CPlayerDlg::kQueueTab); },
                     [this] {
                         wxListCtrl* list = dlg.queueList();
                         // Row 1 is the missing second file dropped earlier, so it must be marked
                         // as unplayable. Row 4's song is shorter than a second, so its length
                         // shows as 0:00.
                         return list->GetItemCount() == 5 && list->GetItemText(3, 1) == "Queue one" &&
                                list->GetItemText(4, 2) == "MOD" && list->GetItemText(4, 3) == "0:00" &&
                                list->GetItemText(1, 1).Contains("cannot be played") &&
                                list->GetItemText(0, 3).Contains(":");
                     }});
    // From index 4 the key must go back to index 3, the first short song.
    steps.push_back({"previous song (P) plays the one before", [this] { dlg.handleKey('P'); },
                     [this, &app] {
                         return app.isPlaying() && app.getLoadedPath() == firstShort &&
                                dlg.queue().current() == 3;
                     }});
    steps.push_back(
        {"a double-click in the queue plays that song",
         [this] {
             // A synthetic activation of row 0, sent with the queue's id to the list's own
             // handler. Repeat is set to Song so that the long song keeps playing through the
             // remaining steps.
             wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, CPlayerDlg::IdQueue);
             activate.m_itemIndex = 0;
             activate.SetEventObject(dlg.queueList());
             dlg.queueList()->GetEventHandler()->ProcessEvent(activate);
             dlg.setRepeatMode(RepeatMode::Song);
         },
         [this, &app] { return app.isPlaying() && app.getLoadedPath() == song && app.getRepeat(); }});
    addScreenshotSteps("queue picture", "-queue", [] {});
    steps.push_back({"paused: Right moves on 10 seconds and the time shows it",
                     [this, &app] {
                         // Pauses first, so the seek is checked while the song is paused. The
                         // elapsed time is noted so the jump can be measured.
                         dlg.playToggle();
                         elapsedBeforeSeek = app.getElapsedSeconds();
                         dlg.handleKey(WXK_RIGHT);
                     },
                     [this, &app] {
                         return app.isPaused() && dlg.statusLine() == "Status: Paused" &&
                                app.getElapsedSeconds() > elapsedBeforeSeek + 9.0 &&
                                dlg.timeLine().StartsWith(
                                    wxString(clockText(app.getElapsedSeconds()).c_str()));
                     }});
    steps.push_back(
        {"paused: the position slider seeks",
         [this, &app] {
             clickSlider(true, 0.5);
             // The slider shows the playing position again once the seek is made.
             orderBeforeSeek =
                 seekTargetOrder(seekPercentForSlider(dlg.positionSlider()->GetValue()), app.getOrderCount());
         },
         [this, &app] { return app.isPaused() && app.getOrder() == orderBeforeSeek && app.getRow() == 0; }});
    steps.push_back({"and playback resumes from there", [this] { dlg.playToggle(); },
                     [this, &app] {
                         // Playback may already have moved one order past the target by the time
                         // the check runs.
                         return !app.isPaused() && app.getOrder() >= orderBeforeSeek &&
                                app.getOrder() <= orderBeforeSeek + 1;
                     }});
    steps.push_back({"space pauses, + and - set the volume",
                     [this, &app] {
                         // Setting 100 first makes the result known. Two steps up and one down
                         // leave 100 + kVolumeStep, and the slider must show the same value.
                         app.setVolume(100);
                         dlg.handleKey(WXK_SPACE);
                         dlg.handleKey('+');
                         dlg.handleKey('+');
                         dlg.handleKey('-');
                     },
                     [this, &app] {
                         return app.isPaused() && app.getVolume() == 100 + CPlayerDlg::kVolumeStep &&
                                dlg.volumeSlider()->GetValue() == app.getVolume();
                     }});
    steps.push_back({"space resumes", [this] { dlg.handleKey(WXK_SPACE); },
                     [&app] { return app.isPlaying() && !app.isPaused(); }});
    steps.push_back({"channel meters show the channels playing", [] {},
                     [this, &app] {
                         const std::vector<float>& levels = dlg.channelMeters()->shown();
                         // There must be one level per mixed channel, and at least one of them
                         // above 0.01.
                         return !levels.empty() &&
                                static_cast<int>(levels.size()) == app.getMixedChannelCount() &&
                                *std::max_element(levels.begin(), levels.end()) > 0.01f;
                     }});
    steps.push_back({"the pattern page follows the playing row and keeps it in the middle",
                     [this] { dlg.infoTabs()->SetSelection(CPlayerDlg::kPatternTab); },
                     [this, &app] {
                         CPatternView* view = dlg.patternPage();
                         // The view must show the pattern for the current order. shownRow > 0
                         // shows that it has followed the playback away from the top row.
                         return view->IsShownOnScreen() && view->channelCount() == app.getChannelCount() &&
                                view->shownPattern() == patternAtOrder(*app.getModule(), app.getOrder()) &&
                                view->shownRow() > 0 && view->centreRow() == view->shownRow();
                     }});
    addScreenshotSteps("pattern picture", "-pattern", [] {});
}

void GuiSelfTest::buildSettingsSteps() {
    CPlayerApp& app = dlg.player();
    // showPreferences runs the dialog modally and calls this setup with it. The setup fills in the
    // values, and a one-shot timer then saves a picture of the dialog and closes it with OK.
    steps.push_back(
        {"preferences: device, interpolation, separation and gain reach the song playing",
         [this] {
             // The dialog runs its own loop; the steps wait for it.
             ticker.Stop();
             dlg.showPreferences([this](CPreferencesDlg& prefs) {
                 prefs.setDevice("null");
                 SoundSettings sound;
                 sound.interpolation = MixInterpolation::Cubic;
                 sound.stereoSeparation = 50;
                 sound.gainDb = -3.0;
                 prefs.setSound(sound);
                 // The timer is shared between the destroy handler and keepAlive, so it outlives
                 // this callback. The destroy handler stops it once the dialog is being destroyed.
                 auto shot = std::make_shared<wxTimer>();
                 shot->Bind(wxEVT_TIMER, [this, &prefs](wxTimerEvent&) {
                     std::string error;
                     if (!saveRegion(prefs.GetScreenRect(), screenshotName("-preferences"), error))
                         std::fprintf(stderr, "self-test: preferences picture: %s\n", error.c_str());
                     prefs.EndModal(wxID_OK);
                 });
                 // The timer keeps itself until the dialog's loop has ended.
                 prefs.Bind(wxEVT_DESTROY, [shot](wxWindowDestroyEvent& event) {
                     shot->Stop();
                     event.Skip();
                 });
                 shot->StartOnce(700);
                 keepAlive = shot;
             });
             ticker.Start(kTickMilliseconds);
         },
         [this, &app] {
             const SoundSettings& sound = app.getSound();
             // The new sound settings and device must reach the player while the song keeps
             // playing unpaused.
             return sound.interpolation == MixInterpolation::Cubic && sound.stereoSeparation == 50 &&
                    sound.gainDb == -3.0 && dlg.currentDevice() == "null" && app.isPlaying() &&
                    !app.isPaused();
         }});
    steps.push_back(
        {"settings: written beside the lines the window does not own, read back at the next start",
         [this] {
             settingsPath = dlg.settingsFilePath();
             std::string error;
             (void)writeFileAtomically(settingsPath, "# kept\nloop = true\nvolume = 10\nvolume = 11\n",
                                       error);
             (void)dlg.saveSettings();
             (void)readTextFile(settingsPath, settingsText, error);
         },
         [this, &app] {
             const auto has = [this](const std::string& line) {
                 return settingsText.find(line + "\n") != std::string::npos;
             };
             const std::string volumeLine = "volume = " + std::to_string(app.getVolume());
             // The rfind at position 0 is a prefix test. The lines the window does not own must
             // stay first, the first volume line must carry the current volume, and the duplicate
             // "volume = 11" must be gone.
             const bool written = !settingsPath.empty() &&
                                  settingsText.rfind("# kept\nloop = true\n" + volumeLine + "\n", 0) == 0 &&
                                  settingsText.find("volume = 11\n") == std::string::npos &&
                                  has("interpolation = cubic") && has("stereo-separation = 50") &&
                                  has("gain = -3") && has("device = null") && has("window-repeat = song") &&
                                  has("window-recent-file = " + song) &&
                                  settingsText.find("window-geometry = ") != std::string::npos;
             if (!written) {
                 fail("settings file " + settingsPath + " holds:\n" + settingsText);
                 return false;
             }
             // The next start reads the same file.
             // The window goes at the next idle time; its player must outlive it.
             nextStart = std::make_unique<CPlayerApp>();
             CPlayerApp& next = *nextStart;
             auto* window = new CPlayerDlg(next);
             // The parsed file text is applied to a fresh player and window. Volume, sound
             // settings, repeat mode and slider position must all come back.
             window->applySettings(parseWindowSettings(settingsText), "");
             const SoundSettings& sound = next.getSound();
             const bool read = next.getVolume() == app.getVolume() &&
                               sound.interpolation == MixInterpolation::Cubic &&
                               sound.stereoSeparation == 50 && sound.gainDb == -3.0 &&
                               window->repeatMode() == RepeatMode::Song &&
                               window->volumeSlider()->GetValue() == app.getVolume();
             window->Destroy();
             return read;
         }});
}

std::string GuiSelfTest::screenshotName(const std::string& suffix) const {
    // Example: "shot.png" with "-queue" gives "shot-queue.png". A path without ".png" just gets
    // the suffix added, and an empty suffix returns the path unchanged.
    if (suffix.empty()) return screenshot;
    const std::size_t dot = screenshot.rfind(".png");
    return dot == std::string::npos ? screenshot + suffix : screenshot.substr(0, dot) + suffix + ".png";
}

bool GuiSelfTest::saveRegion(const wxRect& logical, const std::string& path, std::string& error) {
    // The X screen counts device pixels; the window, logical ones (twice fewer at GDK_SCALE=2).
    const double scale = dlg.GetContentScaleFactor();
    // For example, at scale 2 a 400×300 window at (10, 20) is grabbed as 800×600 at (20, 40).
    const wxRect area(static_cast<int>(logical.x * scale), static_cast<int>(logical.y * scale),
                      static_cast<int>(logical.width * scale), static_cast<int>(logical.height * scale));
    std::vector<std::uint8_t> rgb;
    if (!grabScreenRegion(area.x, area.y, area.width, area.height, rgb, error)) return false;
    // Both buffers hold 3 bytes per pixel in the same order, so the grab is copied in one block.
    // The image is created without alpha.
    wxImage image(area.width, area.height, false);
    std::memcpy(image.GetData(), rgb.data(), rgb.size());
    // The PNG handler is added only once, the first time a picture is saved.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    if (!image.SaveFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool GuiSelfTest::saveScreenshot(std::string& error, const std::string& suffix) {
    return saveRegion(dlg.GetScreenRect(), screenshotName(suffix), error);
}

void GuiSelfTest::fail(const std::string& why) {
    // Stopping the ticker before reporting means no later step runs.
    ticker.Stop();
    std::fprintf(stderr, "self-test failed: %s\n  status: %s\n  button: %s\n", why.c_str(),
                 static_cast<const char*>(dlg.statusLine().utf8_str()),
                 static_cast<const char*>(dlg.playButtonText().utf8_str()));
    finished(1);
}

void GuiSelfTest::onTick(wxTimerEvent&) {
    // Ticks that arrive after the last step do nothing.
    if (current >= steps.size()) return;
    Step& step = steps[current];
    // The first tick of a step records its start time and runs its action. The done check then
    // runs on that same tick.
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
    // While the ticker is stopped, for example during a modal dialog or after fail(), no timeout
    // is applied.
    if (!ticker.IsRunning()) return;
    // A step gets its timeoutMs plus one second, counted from stepStart. Actions that reset
    // stepStart themselves also restart this clock.
    if (std::chrono::steady_clock::now() - stepStart > std::chrono::milliseconds(step.timeoutMs + 1000))
        fail("timed out: " + step.name);
}

} // namespace tarnwick::gui

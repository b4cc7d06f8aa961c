// The main window: transport buttons, title and status line, position and volume sliders with the time,
// subsong and song steps, the repeat mode, the information tabs and the queue of songs.
#include "gui/PlayerDlg.h"

#include "app/CPlayerApp.h"
#include "app/LoadReport.h"
#include "gui/AboutDlg.h"
#include "gui/Artwork.h"
#include "gui/DialogLogic.h"
#include "gui/ExportFileDialog.h"
#include "gui/InfoTabCtrl.h"
#include "gui/NiceSliderCtrl.h"
#include "gui/PatternView.h"
#include "gui/PreferencesDlg.h"
#include "platform/DeviceFactory.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace tarnwick::gui {

namespace {
// The position slider runs from 0 to this value. positionSliderValue and seekPercentForSlider
// convert between it and the player's position.
constexpr int kPositionRange = 10000;
// The labels are listed in the order of RepeatMode's enumerators, so a choice index casts straight
// to a mode and back.
constexpr const char* kRepeatLabels[] = {"Repeat: off", "Repeat: song", "Repeat: queue"};

wxString toWx(const std::string& text) {
    return wxString::FromUTF8(text.c_str());
}
std::string fromWx(const wxString& text) {
    return std::string(text.utf8_str());
}

// What the window's title calls the song: its title, or its file name when it has none.
std::string songName(CPlayerApp& app) {
    // "<no title>" is the text getTitle answers for an untitled song. The file name without its
    // folder is used in that case.
    const std::string title = app.getTitle();
    if (title != "<no title>") return title;
    return fromWx(wxFileName(toWx(app.getLoadedPath())).GetFullName());
}

// Files dropped from the file manager.
class ModuleDropTarget : public wxFileDropTarget {
  public:
    explicit ModuleDropTarget(CPlayerDlg& window) : dlg(window) {}
    // files is copied into the deferred call, so it outlives the drag's own array. Answering true
    // accepts the drop at once.
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& files) override {
        // Loading may open an error box; let the drag finish first.
        dlg.CallAfter([this, files] { dlg.onFilesDropped(files); });
        return true;
    }

  private:
    CPlayerDlg& dlg;
};
} // namespace

// The timer is owned by the frame, so its ticks come back to the Bind by timer id below. The
// Pattern and Queue pages are added after insertTabs, so they come last.
CPlayerDlg::CPlayerDlg(CPlayerApp& playerApp)
    : wxFrame(nullptr, wxID_ANY, "Tarnwick", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE),
      app(playerApp), timer(this) {
    SetIcons(appIcons());
    createMenu();
    createControls();
    SetDropTarget(new ModuleDropTarget(*this));
    CreateStatusBar(1);

    tabs->insertTabs();
    patternView = new CPatternView(tabs, app);
    tabs->AddPage(patternView, "Pattern");
    // The queue is a tab of its own after the song's pages.
    auto* queuePage = new wxPanel(tabs, wxID_ANY);
    queueView = new wxListCtrl(queuePage, IdQueue, wxDefaultPosition, wxDefaultSize,
                               wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME);
    queueView->InsertColumn(0, "#", wxLIST_FORMAT_RIGHT, FromDIP(34));
    queueView->InsertColumn(1, "Title", wxLIST_FORMAT_LEFT, FromDIP(220));
    queueView->InsertColumn(2, "Format", wxLIST_FORMAT_LEFT, FromDIP(60));
    queueView->InsertColumn(3, "Length", wxLIST_FORMAT_RIGHT, FromDIP(60));
    // Activating a row, by double-click or Enter, plays that entry at once.
    queueView->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) { playQueued(event.GetIndex()); });
    queueView->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        // Delete takes the selected song out of the queue.
        const long selected = queueView->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        // After removal, both the list and the Next/Previous buttons are redone, since the current
        // index may have moved. The key is not skipped, so the list does not act on it as well.
        if (event.GetKeyCode() == WXK_DELETE && selected >= 0) {
            songs.remove(static_cast<int>(selected));
            refreshQueueView();
            updateSongControls();
            return;
        }
        event.Skip();
    });
    auto* queueSizer = new wxBoxSizer(wxVERTICAL);
    queueSizer->Add(queueView, 1, wxEXPAND | wxTOP, FromDIP(2));
    queuePage->SetSizer(queueSizer);
    tabs->AddPage(queuePage, "Queue");

    status->SetLabel(kIdleStatus);
    Bind(wxEVT_TIMER, &CPlayerDlg::onTimer, this, timer.GetId());
    // Each note disappears from the status bar when this one-shot timer fires.
    noteTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { SetStatusText(""); });
    // The char hook sees keys before the focused control does; see onCharHook for what it lets
    // through.
    Bind(wxEVT_CHAR_HOOK, &CPlayerDlg::onCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &CPlayerDlg::onClose, this);
    timer.Start(kTimerMilliseconds);
    // The subsong controls stay hidden until a song with subsongs loads.
    showSubsongControls(false);
    position->SetRange(0, kPositionRange);
    volume->SetRange(0, CPlayerApp::kMaxVolume);
    volume->SetValue(app.getVolume());
    updateSongControls();
    updateTimeLine();
    fitMinimum();
    Centre();
    // The toolkit settles its fonts and themes once the window is on screen; measure again then.
    CallAfter([this] { fitMinimum(); });
}

// The minimum becomes what the sizers need. The window is only enlarged, and never while
// maximised.
void CPlayerDlg::fitMinimum() {
    const wxSize least = GetSizer()->ComputeFittingWindowSize(this);
    SetMinSize(least);
    const wxSize now = GetSize();
    if (!IsMaximized() && (now.x < least.x || now.y < least.y))
        SetSize(std::max(now.x, least.x), std::max(now.y, least.y));
}

// Both timers are stopped so no tick reaches a frame that is being destroyed.
CPlayerDlg::~CPlayerDlg() {
    timer.Stop();
    noteTimer.Stop();
}

void CPlayerDlg::createMenu() {
    auto* file = new wxMenu;
    fileMenu = file;
    recentMenu = new wxMenu;
    file->Append(IdOpen, "&Open...\tCtrl+O");
    file->AppendSubMenu(recentMenu, "Open &Recent");
    file->Append(IdExport, "&Export...\tCtrl+E");
    file->AppendSeparator();
    file->Append(IdPreferences, "&Preferences...\tCtrl+,");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "&Quit\tCtrl+Q");
    refreshRecentMenu();
    auto* help = new wxMenu;
    help->Append(wxID_ABOUT, "Ab&out Tarnwick...");
    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    bar->Append(help, "&Help");
    SetMenuBar(bar);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { openModule(); }, IdOpen);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { exportModule(); }, IdExport);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, wxID_EXIT);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { showPreferences(); }, IdPreferences);
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent& event) {
            // Menu ids run from IdRecentFirst in list order. The bounds check matters because the
            // "(none)" item also uses IdRecentFirst while the list is empty.
            const auto index = static_cast<std::size_t>(event.GetId() - IdRecentFirst);
            if (index < settings.recentFiles.size()) enqueue({settings.recentFiles[index]}, true);
        },
        IdRecentFirst, IdRecentFirst + WindowSettings::kMaxRecentFiles - 1);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { showAbout(); }, wxID_ABOUT);
}

void CPlayerDlg::createControls() {
    panel = new wxPanel(this, wxID_ANY);
    // Sizes in dialog units follow the font and the desktop's scale, so the window fits at any scale.
    const auto size = [this](int w, int h) { return wxDLG_UNIT(panel, wxSize(w, h)); };
    // gap is three horizontal dialog units. It is used for spacing and padding throughout the
    // layout.
    const int gap = wxDLG_UNIT(panel, wxSize(3, 0)).x;

    title = new wxTextCtrl(panel, IdTitle, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    status = new wxStaticText(panel, IdStatus, "Static", wxDefaultPosition, wxDefaultSize,
                              wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    auto* open = new wxButton(panel, IdOpen, "&Open", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    playButton = new wxButton(panel, IdPlay, kPlayText, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    // Wide enough for the longest of its three texts.
    playButton->SetMinSize(
        wxSize(std::max({playButton->GetTextExtent("Resume").x, size(36, 14).x}) + 2 * gap, -1));
    auto* stop = new wxButton(panel, IdStop, "S&top", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    previousSongButton =
        new wxButton(panel, IdPreviousSong, "|<", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    previousSongButton->SetToolTip("Previous song in the queue (P)");
    nextSongButton = new wxButton(panel, IdNextSong, ">|", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    nextSongButton->SetToolTip("Next song in the queue (N)");
    previousButton = new wxButton(panel, IdPrevious, "<<", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    previousButton->SetToolTip("Previous subsong");
    subsongCounter =
        new wxTextCtrl(panel, IdSubsong, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY | wxTE_CENTRE);
    // The counter is sized for "000/000" plus padding, so it never needs to resize as the subsong
    // changes.
    subsongCounter->SetMinSize(wxSize(subsongCounter->GetTextExtent("000/000").x + 4 * gap, -1));
    nextButton = new wxButton(panel, IdNext, ">>", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    nextButton->SetToolTip("Next subsong");
    exportButton = new wxButton(panel, IdExport, "&Export", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    position = new CNiceSliderCtrl(panel, IdPosition, wxDefaultPosition, size(160, 16));
    timeLabel = new wxStaticText(panel, IdTime, "", wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE | wxALIGN_RIGHT);
    timeLabel->SetMinSize(wxSize(timeLabel->GetTextExtent("00:00 / 00:00+").x, -1));
    wxArrayString repeatModes;
    for (const char* label : kRepeatLabels) repeatModes.Add(label);
    repeatChoice = new wxChoice(panel, IdRepeat, wxDefaultPosition, wxDefaultSize, repeatModes);
    // The choice starts at the member's default mode. applySettings may change it later through
    // setRepeatMode.
    repeatChoice->SetSelection(static_cast<int>(repeat));
    repeatChoice->SetToolTip("Off: the queue plays once. Song: the song repeats. Queue: the queue starts "
                             "again after its last song.");
    tabs = new CInfoTabCtrl(panel, IdTabs, wxDefaultPosition, size(223, 141), app);
    const wxSize speakerSize = size(14, 15);
    speaker = new wxStaticBitmap(panel, wxID_ANY, wxNullBitmap, wxDefaultPosition, speakerSize);
    speaker->SetBitmap(
        speakerBitmap(speakerSize.x, speakerSize.y, wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT)));
    volume = new CNiceSliderCtrl(panel, IdVolume, wxDefaultPosition, size(67, 12));
    volume->SetToolTip("Volume (+ and -)");
    position->SetToolTip("Position (Left and Right: 10 seconds)");

    // Buttons fit their text with some room, however large the desktop's font.
    for (wxButton* button :
         {open, stop, exportButton, previousButton, nextButton, previousSongButton, nextSongButton})
        button->SetMinSize(wxSize(button->GetBestSize().x + 2 * gap, -1));
    // The subsong group sits between two equal stretch spacers, which centres it between the song
    // buttons and Export.
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (wxWindow* w :
         std::initializer_list<wxWindow*>{open, playButton, stop, previousSongButton, nextSongButton})
        buttons->Add(w, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, gap);
    buttons->AddStretchSpacer(1);
    buttons->Add(previousButton, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, gap);
    buttons->Add(subsongCounter, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, gap);
    buttons->Add(nextButton, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, gap);
    buttons->AddStretchSpacer(1);
    buttons->Add(exportButton, 0, wxALIGN_CENTER_VERTICAL);

    auto* positionRow = new wxBoxSizer(wxHORIZONTAL);
    positionRow->Add(position, 1, wxALIGN_CENTER_VERTICAL);
    positionRow->Add(timeLabel, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, gap);

    auto* volumeRow = new wxBoxSizer(wxHORIZONTAL);
    volumeRow->Add(repeatChoice, 0, wxALIGN_CENTER_VERTICAL);
    volumeRow->AddStretchSpacer(1);
    volumeRow->Add(speaker, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, gap);
    volumeRow->Add(volume, 0, wxALIGN_CENTER_VERTICAL);

    const int margin = wxDLG_UNIT(panel, wxSize(7, 0)).x;
    meters = new CChannelMeters(panel, app);
    app.setChannelMeters(true);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(title, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    column->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    column->Add(positionRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    column->Add(volumeRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, gap);
    column->Add(meters, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    // Only the tabs have proportion 1, so they take all extra height when the window grows.
    column->Add(tabs, 1, wxEXPAND | wxALL, margin);
    panel->SetSizer(column);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizer(frameSizer);
    // At least what every control needs; the default is the classic size where that is larger.
    frameSizer->SetSizeHints(this);
    const wxSize least = GetClientSize();
    const wxSize classic = size(237, 235);
    SetClientSize(wxSize(std::max(least.x, classic.x), std::max(least.y, classic.y)));

    open->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { openModule(); });
    playButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // With nothing loaded, the file dialog opens first. If the user cancels, playToggle sees
        // no song and starts nothing.
        if (!app.isLoaded()) openModule();
        playToggle();
    });
    stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { stopPlayback(); });
    exportButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { exportModule(); });
    previousButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // The counter and status are refreshed at once, rather than waiting for the next tick.
        app.previousSubsong();
        refreshDisplay();
    });
    nextButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        app.nextSubsong();
        refreshDisplay();
    });
    previousSongButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { playPreviousSong(); });
    nextSongButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { playNextSong(); });
    repeatChoice->Bind(wxEVT_CHOICE, [this](wxCommandEvent& event) {
        setRepeatMode(static_cast<RepeatMode>(event.GetSelection()));
    });
    // Both sliders share one handler, which tells them apart by the event's object.
    for (CNiceSliderCtrl* slider : {position, volume}) {
        slider->Bind(wxEVT_SCROLL_THUMBTRACK, &CPlayerDlg::onScroll, this);
        slider->Bind(wxEVT_SCROLL_THUMBRELEASE, &CPlayerDlg::onScroll, this);
    }
}

wxString CPlayerDlg::statusLine() const {
    return status->GetLabel();
}

wxString CPlayerDlg::playButtonText() const {
    return playButton->GetLabel();
}

wxString CPlayerDlg::subsongText() const {
    return subsongCounter->GetValue();
}

// The three subsong controls are always shown or hidden together. loadModule lays out the panel
// after a change.
void CPlayerDlg::showSubsongControls(bool show) {
    previousButton->Show(show);
    nextButton->Show(show);
    subsongCounter->Show(show);
}

// ChangeValue sets the counter without raising a text event. Like the status line, it is written
// only when its text differs.
void CPlayerDlg::refreshDisplay() {
    const PlaybackSnapshot now = app.snapshot(false);
    const wxString counter = toWx(subsongCounterText(now.hasSubsongs, now.subsong, now.subsongCount));
    if (subsongCounter->GetValue() != counter) subsongCounter->ChangeValue(counter);

    const wxString text = toWx(statusText(now, songWarnings));
    // Setting an unchanged label 40 times a second would only make the line flicker.
    if (status->GetLabel() != text) status->SetLabel(text);
    updateTimeLine();
}

void CPlayerDlg::updateTimeLine() {
    std::string text;
    // While playing, the time comes from a live snapshot. A loaded but stopped song shows 0
    // against its measured length, and with nothing loaded both halves show dashes.
    if (app.isPlaying()) {
        const PlaybackSnapshot now = app.snapshot(true);
        text = timeText(now.elapsedSeconds, now.pieceSeconds, now.pieceComplete);
    } else {
        text = app.isLoaded() ? timeText(0.0, songSeconds, songComplete) : std::string("--:-- / --:--");
    }
    const wxString shown = toWx(text);
    if (timeLabel->GetLabel() == shown) return;
    timeLabel->SetLabel(shown);
    // Songs of an hour or more need a wider label; it never narrows again, so the slider does not jump.
    const int wanted = timeLabel->GetTextExtent(shown).x;
    // The label only ever widens; the panel is laid out again just when that happens.
    if (wanted > timeLabel->GetMinSize().x) {
        timeLabel->SetMinSize(wxSize(wanted, -1));
        panel->Layout();
    }
}

// Describing, meters and the pattern view keep running after Stop. Only the end-of-song step and
// the display refresh wait on timerSuspended.
void CPlayerDlg::onTimer(wxTimerEvent&) {
    // One queued song a tick is read for the queue's list, so a long queue never holds the window up.
    describeOneQueued();
    meters->update();
    // The pattern view tracks playback only while its page is showing.
    if (tabs->GetCurrentPage() == patternView) patternView->follow();
    if (timerSuspended) return;
    if (app.hasSongEnded()) {
        // One pass is over and the song does not repeat by itself: on to the next queued one, or stop.
        const std::optional<int> next = songs.afterPassEnds(repeat);
        // At most one try per queued song, so a wrapping queue full of unplayable files ends in
        // Stop instead of looping forever. Each failure becomes current, so next() moves past it.
        // For example, with 3 songs, song 1 ending and song 2 failing makes song 2 current and
        // then tries song 3.
        int tries = songs.size();
        std::optional<int> candidate = next;
        while (candidate && tries-- > 0) {
            if (playQueued(*candidate, true)) return;
            songs.setCurrent(*candidate);
            candidate = songs.next(repeat);
        }
        // Nothing left to play, or every try failed, so playback stops and the timer's end-of-song
        // handling is suspended.
        stopPlayback();
        return;
    }
    refreshDisplay();
    // The thumb stays where the user holds it.
    if (!position->isDragging()) position->SetValue(positionSliderValue(app.getPositionPercent()));
}

void CPlayerDlg::playToggle() {
    // The action depends both on whether the app is playing and on the button's current label.
    switch (playToggleAction(app.isPlaying(), fromWx(playButton->GetLabel()))) {
    case PlayAction::Pause:
        app.pause();
        playButton->SetLabel(kResumeText);
        break;
    case PlayAction::Resume:
        app.resume();
        playButton->SetLabel(kPauseText);
        break;
    case PlayAction::Start: {
        // As play does, from the start and repeating, but with the outcome in hand to report it.
        const int result = app.isLoaded() ? app.playFrom(songs.songRepeats(repeat), 0) : kOk;
        // Success is judged by isPlaying. An error box appears only when nothing plays and the
        // call actually failed.
        if (app.isPlaying()) {
            refreshDisplay();
            // Starting undoes the suspension that stopPlayback set, so the end of the song is
            // noticed again.
            timerSuspended = false;
            playButton->SetLabel(kPauseText);
        } else if (result != kOk) {
            showError(kPlayErrorCaption, deviceErrorText(deviceName, app.getPlayError()));
        }
        break;
    }
    }
}

// The label goes back to Play, so the next toggle starts from the beginning. The suspended timer
// stops ticks from treating the stop as a song's end.
void CPlayerDlg::stopPlayback() {
    playButton->SetLabel(kPlayText);
    timerSuspended = true;
    app.stop();
    refreshDisplay();
    position->SetValue(0);
}

// A playing song is stopped first. The length is reset, so a failed load shows no stale duration.
bool CPlayerDlg::loadModule(const std::string& path, bool quiet) {
    if (app.isPlaying()) stopPlayback();
    app.loadFile(path);
    songSeconds = 0.0;
    songComplete = true;
    if (app.isLoaded()) {
        // The queue's list may have measured this song already.
        const int queued = songs.current();
        // The queue's measurement is reused only when the current entry is this very path and was
        // read successfully. Otherwise the song is measured here, up to kLongestPassSeconds.
        if (queued >= 0 && songs.at(queued).path == path && songs.at(queued).described &&
            songs.at(queued).loadable) {
            songSeconds = songs.at(queued).seconds;
            songComplete = songs.at(queued).complete;
        } else {
            songSeconds = app.measureDuration(0, kLongestPassSeconds, &songComplete);
        }
        rememberFile(path);
    }
    // Warnings come only from a loaded song. A failed load clears the previous song's warnings.
    songWarnings = app.isLoaded() ? app.song().facts(false).warnings : std::vector<std::string>{};
    // The tooltip keeps the warnings in reach while the status line shows the playing position.
    std::string tip;
    for (const std::string& warning : songWarnings) tip += (tip.empty() ? "" : "\n") + warning;
    if (tip.empty())
        status->UnsetToolTip();
    else
        status->SetToolTip(toWx(tip));
    // On success, the title, window title, subsong controls, buttons, tabs and layout all follow
    // the new song.
    if (app.isLoaded()) {
        title->ChangeValue(toWx(app.getTitle()));
        SetTitle(toWx(windowTitle(songName(app))));
        showSubsongControls(app.hasSubsongs());
        updateSongControls();
        tabs->refreshPages();
        panel->Layout();
        refreshDisplay();
        return true;
    }
    const std::string reason = failedLoadReason(app, path);
    // A quiet failure is passed over with a status-bar note. Otherwise an error box opens, and
    // inputProblem's result tells loadErrorText whether the file itself looked readable.
    if (quiet)
        note("Skipped " + toWx(path) + ": " + toWx(reason));
    else
        showError(kLoadErrorCaption, loadErrorText(path, reason, inputProblem(path).empty()));
    title->ChangeValue("");
    SetTitle(toWx(windowTitle("")));
    showSubsongControls(false);
    updateSongControls();
    // The previous song is gone, so its names and warnings go too.
    tabs->refreshPages();
    refreshDisplay();
    return false;
}

// Dropped files, like files chosen in the dialog, are appended and the first new one is played.
void CPlayerDlg::onFilesDropped(const wxArrayString& files) {
    std::vector<std::string> paths;
    for (const wxString& file : files) paths.push_back(fromWx(file));
    enqueue(paths, true);
}

void CPlayerDlg::enqueue(const std::vector<std::string>& files, bool playFirst) {
    const int first = songs.add(files);
    // When nothing was added, the list and player stay untouched.
    if (first < 0) return;
    refreshQueueView();
    updateSongControls();
    // The player repeats a lone song by itself; with more queued it must stop at the pass's end.
    if (app.isPlaying()) app.setRepeat(songs.songRepeats(repeat));
    if (playFirst) (void)playQueued(first);
}

// The entry becomes current before loading, because loadModule checks songs.current() to reuse the
// queue's measurement.
bool CPlayerDlg::playQueued(int index, bool quiet) {
    if (index < 0 || index >= songs.size()) return false;
    songs.setCurrent(index);
    const std::string path = songs.at(index).path;
    // A song the queue reaches by itself that cannot be read is passed over with a note, not a box.
    const bool loaded = loadModule(path, quiet);
    if (!loaded) {
        // An unreadable song is marked as read and not loadable. The list then shows "(cannot be
        // played)" and describeOneQueued skips it.
        songs.at(index).described = true;
        songs.at(index).loadable = false;
    }
    refreshQueueView();
    if (!loaded) return false;
    // The label is set to Play before playToggle, which reads it to decide whether to start. The
    // return value is whether playback really began.
    playButton->SetLabel(kPlayText);
    playToggle();
    return app.isPlaying();
}

void CPlayerDlg::playNextSong() {
    // Next and Previous load without quiet, so a failing song opens an error box.
    if (const std::optional<int> next = songs.next(repeat)) (void)playQueued(*next);
}

void CPlayerDlg::playPreviousSong() {
    if (const std::optional<int> previous = songs.previous(repeat)) (void)playQueued(*previous);
}

// This is reached both from the choice and from applySettings. The selection is written only when
// it differs.
void CPlayerDlg::setRepeatMode(RepeatMode mode) {
    repeat = mode;
    if (repeatChoice->GetSelection() != static_cast<int>(mode))
        repeatChoice->SetSelection(static_cast<int>(mode));
    if (app.isPlaying()) app.setRepeat(songs.songRepeats(repeat));
    settings.repeat = mode;
    // The buttons are redone because wrapping at the ends depends on the mode.
    updateSongControls();
}

void CPlayerDlg::describeOneQueued() {
    const int index = songs.nextUndescribed();
    if (index < 0) return;
    QueueEntry& entry = songs.at(index);
    // The entry is marked before reading, so a file that fails is not tried again on every tick.
    entry.described = true;
    // The file is read in a separate session, so the song that is playing is left untouched.
    SongSession session;
    entry.loadable = session.loadFile(entry.path) == kOk;
    if (entry.loadable) {
        entry.title = displayTitle(*session.module());
        entry.format = session.recognisedFormat();
        entry.seconds = session.measureDuration(0, kLongestPassSeconds, &entry.complete);
    }
    refreshQueueView();
}

void CPlayerDlg::refreshQueueView() {
    // Freeze and Thaw batch the changes into a single repaint.
    queueView->Freeze();
    // Rows are rebuilt only when the count changed. After that, only cells whose text differs are
    // rewritten, so a tick that describes one song does not redraw the whole list.
    if (queueView->GetItemCount() != songs.size()) {
        queueView->DeleteAllItems();
        for (int i = 0; i < songs.size(); ++i) queueView->InsertItem(i, "");
    }
    for (int i = 0; i < songs.size(); ++i) {
        const QueueEntry& entry = songs.at(i);
        const wxString fileName = wxFileName(toWx(entry.path)).GetFullName();
        wxString name = fileName;
        // The file name stands in until a readable title is known, and for untitled songs.
        if (entry.described && entry.loadable && entry.title != "<no title>") name = toWx(entry.title);
        if (entry.described && !entry.loadable) name += " (cannot be played)";
        const wxString number =
            (i == songs.current() ? wxString::FromUTF8("▶ ") : wxString()) + wxString::Format("%i", i + 1);
        const std::pair<int, wxString> cells[] = {
            {0, number},
            {1, name},
            {2, entry.described ? toWx(entry.format) : wxString()},
            {3, entry.described && entry.loadable
                    ? toWx(clockText(entry.seconds) + (entry.complete ? "" : "+"))
                    : wxString()}};
        for (const auto& [column, text] : cells)
            if (queueView->GetItemText(i, column) != text) queueView->SetItem(i, column, text);
    }
    queueView->Thaw();
}

void CPlayerDlg::updateSongControls() {
    const bool loaded = app.isLoaded();
    exportButton->Enable(loaded);
    if (fileMenu != nullptr) fileMenu->Enable(IdExport, loaded);
    // Each song button is enabled only when next() or previous() answers an index.
    previousSongButton->Enable(songs.previous(repeat).has_value());
    nextSongButton->Enable(songs.next(repeat).has_value());
    updateTimeLine();
}

// A new note replaces the one shown and restarts its countdown.
void CPlayerDlg::note(const wxString& text) {
    SetStatusText(text);
    noteTimer.StartOnce(kNoteMilliseconds);
}

void CPlayerDlg::rememberFile(const std::string& path) {
    addRecentFile(settings, path);
    const wxString folder = wxFileName(toWx(path)).GetPath();
    // The folder is kept for the next Open dialog, unless the path has none.
    if (!folder.empty()) settings.lastFolder = fromWx(folder);
    refreshRecentMenu();
}

void CPlayerDlg::refreshRecentMenu() {
    if (recentMenu == nullptr) return;
    while (recentMenu->GetMenuItemCount() > 0) recentMenu->Destroy(recentMenu->FindItemByPosition(0));
    int id = IdRecentFirst;
    for (const std::string& file : settings.recentFiles) {
        // Underscores would be taken for mnemonics; '&' likewise.
        wxString label = toWx(file);
        label.Replace("&", "&&");
        recentMenu->Append(id++, label);
    }
    // An empty list shows a disabled "(none)" item.
    if (settings.recentFiles.empty()) recentMenu->Append(IdRecentFirst, "(none)")->Enable(false);
}

// Answering true marks the key as handled, so onCharHook does not pass it on.
bool CPlayerDlg::handleKey(int keyCode) {
    switch (keyCode) {
    case WXK_SPACE:
        // With nothing loaded, Space is not taken, so it still reaches the focused control.
        if (!app.isLoaded()) return false;
        playToggle();
        return true;
    case WXK_LEFT:
    case WXK_RIGHT:
        app.seekBySeconds(keyCode == WXK_LEFT ? -kSeekStepSeconds : kSeekStepSeconds);
        refreshDisplay();
        // The slider moves at once, rather than waiting for the next tick.
        position->SetValue(positionSliderValue(app.getPositionPercent()));
        return true;
    case 'N':
    case 'n': playNextSong(); return true;
    case 'P':
    case 'p': playPreviousSong(); return true;
    case '+':
    // '=' counts as '+', since it shares the key unshifted.
    case '=':
    case WXK_NUMPAD_ADD:
    case '-':
    case WXK_NUMPAD_SUBTRACT: {
        const bool up = keyCode == '+' || keyCode == '=' || keyCode == WXK_NUMPAD_ADD;
        app.setVolume(app.getVolume() + (up ? kVolumeStep : -kVolumeStep));
        // The slider and the settings take the volume the app reports back after the change.
        volume->SetValue(app.getVolume());
        settings.volume = app.getVolume();
        return true;
    }
    default: return false;
    }
}

void CPlayerDlg::onCharHook(wxKeyEvent& event) {
    // Keys typed into a text field (the Preferences' device name, the title's selection) and the sliders'
    // own keys stay with them; a modifier means a menu shortcut.
    wxWindow* focus = FindFocus();
    auto* field = dynamic_cast<wxTextCtrl*>(focus);
    const bool typing = field != nullptr && field->IsEditable();
    const bool onSlider = dynamic_cast<CNiceSliderCtrl*>(focus) != nullptr;
    // The Unicode value is used when there is one, so a shifted '+' arrives as '+'. Arrows and
    // other keys without a character use their key code.
    const int code =
        event.GetUnicodeKey() != WXK_NONE ? static_cast<int>(event.GetUnicodeKey()) : event.GetKeyCode();
    const bool arrow = code == WXK_LEFT || code == WXK_RIGHT;
    // Skip hands the key on to the focused control. A key that handleKey refuses goes on as well.
    if (event.HasAnyModifiers() || typing || (onSlider && arrow) || !handleKey(code)) event.Skip();
}

void CPlayerDlg::openModule() {
    wxFileDialog dialog(this, "Open module...", toWx(settings.lastFolder.value_or("")), "",
                        toWx(toolkitFilter(openFilter())), wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE);
    if (dialog.ShowModal() != wxID_OK) return;
    wxArrayString chosen;
    dialog.GetPaths(chosen);
    // Chosen files take the same path as dropped ones: they are appended and the first is played.
    onFilesDropped(chosen);
    refreshDisplay();
}

void CPlayerDlg::exportModule() {
    if (!app.isLoaded()) return;
    CExportFileDialog dialog(this, exportDefaultName(app.getLoadedPath()));
    if (dialog.ShowModal() != wxID_OK) return;
    // The extension comes from the selected filter, not from the typed name. An empty or missing
    // one is refused.
    const std::optional<std::string> extension = filterExtension(kExportFilter, dialog.GetFilterIndex());
    if (!extension || extension->empty()) {
        showError(kExportErrorCaption, "No file type specified");
        return;
    }
    const ExportTarget target = exportTarget(fromWx(dialog.GetPath()), *extension);
    // Opening the target for reading stands as the existence check. Only when the export target
    // asks for it is the user asked before overwriting.
    if (target.askBeforeOverwrite && std::ifstream(target.path).is_open() &&
        wxMessageBox("File already exists. Overwrite?", "Attention", wxYES_NO | wxICON_QUESTION, this) !=
            wxYES)
        return;
    // The format follows the selected type, whatever the typed name says.
    (void)exportTo(target.path, *extension);
}

bool CPlayerDlg::exportTo(const std::string& path, const std::string& extension) {
    std::string error;
    // Success shows a passing note, and failure shows an error box.
    if (app.exportFile(path, extension, &error) == kOk) {
        note("Exported to " + toWx(path));
        return true;
    }
    showError(kExportErrorCaption, exportErrorText(path, error));
    return false;
}

void CPlayerDlg::showError(const std::string& caption, const std::string& text) {
    // When a receiver is set, it gets the message instead of a box.
    if (messageReceiver) {
        messageReceiver(caption, text);
        return;
    }
    wxMessageBox(toWx(text), toWx(caption), wxOK | wxICON_ERROR, nullptr);
}

void CPlayerDlg::onScroll(wxScrollEvent& event) {
    // The event is always skipped, so it keeps propagating whatever this handler does with it.
    event.Skip();
    auto* slider = dynamic_cast<CNiceSliderCtrl*>(event.GetEventObject());
    // Moves the program makes itself, through SetValue, carry no user input and are ignored.
    if (slider == nullptr || !slider->hasUserInput()) return;
    if (slider == position) {
        if (app.isPlaying())
            app.seekToPercent(seekPercentForSlider(event.GetPosition()));
        else
            position->SetValue(0);
    } else if (slider == volume) {
        app.setVolume(event.GetPosition());
        // The settings take the volume the app reports back.
        settings.volume = app.getVolume();
    }
}

wxString CPlayerDlg::timeLine() const {
    return timeLabel->GetLabel();
}

wxString CPlayerDlg::noteText() const {
    return GetStatusBar() != nullptr ? GetStatusBar()->GetStatusText() : wxString();
}

bool CPlayerDlg::exportEnabled() const {
    return exportButton->IsEnabled();
}

void CPlayerDlg::applySettings(const WindowSettings& loaded, const std::string& settingsPath) {
    settings = loaded;
    settingsFile = settingsPath;
    // Each setting is applied only when it is present. The sound settings are gathered first and
    // then handed to the app in one call.
    if (settings.volume) {
        app.setVolume(*settings.volume);
        volume->SetValue(app.getVolume());
    }
    SoundSettings sound = app.getSound();
    if (settings.interpolation) (void)interpolationFromWord(*settings.interpolation, sound.interpolation);
    if (settings.stereoSeparation) sound.stereoSeparation = *settings.stereoSeparation;
    if (settings.gainDb) sound.gainDb = *settings.gainDb;
    app.setSound(sound);
    if (settings.repeat) setRepeatMode(*settings.repeat);
    if (settings.geometry) {
        if (const std::optional<WindowGeometry> g = parseGeometry(*settings.geometry)) {
            const wxRect rect(g->x, g->y, g->width, g->height);
            // Only where it is still on a screen (a monitor may have gone since).
            if (wxDisplay::GetFromPoint(rect.GetTopLeft()) != wxNOT_FOUND) {
                SetSize(rect);
            } else {
                SetSize(rect.GetSize());
                Centre();
            }
            // Maximising comes after SetSize, so the stored rectangle remains the size the window
            // restores to.
            if (g->maximized) Maximize();
        }
    }
    refreshRecentMenu();
}

const WindowSettings& CPlayerDlg::currentSettings() {
    WindowGeometry g;
    const wxRect rect = GetRect();
    g.x = rect.x;
    g.y = rect.y;
    g.width = rect.width;
    g.height = rect.height;
    g.maximized = IsMaximized();
    // A maximised window keeps the size it had before, so that unmaximising next time gives it back.
    if (g.maximized && settings.geometry) {
        if (const std::optional<WindowGeometry> before = parseGeometry(*settings.geometry)) {
            g = *before;
            g.maximized = true;
        }
    }
    // A minimised window's rectangle is not saved; the last stored geometry stays.
    if (!IsIconized()) settings.geometry = geometryText(g);
    settings.repeat = repeat;
    return settings;
}

bool CPlayerDlg::saveSettings() {
    if (settingsFile.empty()) return true;
    std::string text;
    std::string error;
    // The existing file is read and merged, so keys outside the window's settings survive. A
    // failure in reading or writing leaves the file alone and shows a note.
    if (!readTextFile(settingsFile, text, error) ||
        !writeFileAtomically(settingsFile, mergeWindowSettings(text, currentSettings()), error)) {
        note("Settings not saved: " + toWx(error));
        return false;
    }
    return true;
}

void CPlayerDlg::onClose(wxCloseEvent& event) {
    (void)saveSettings();
    event.Skip();
}

bool CPlayerDlg::useDevice(const std::string& name) {
    // The device name and the setting are recorded even when opening the device fails, and a
    // failure also stops playback.
    const int result = app.setDeviceFactory(alsaDeviceFactory(name));
    deviceName = alsaDeviceName(name);
    settings.device = name;
    if (result != kOk) {
        showError(kPlayErrorCaption, deviceErrorText(deviceName, app.getPlayError()));
        stopPlayback();
        return false;
    }
    refreshDisplay();
    return true;
}

void CPlayerDlg::showPreferences(const std::function<void(CPreferencesDlg&)>& adjust) {
    CPreferencesDlg dialog(this, deviceName, app.getSound());
    // adjust may change the dialog before it is shown. Cancel leaves everything as it was.
    if (adjust) adjust(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const SoundSettings sound = dialog.sound();
    app.setSound(sound);
    settings.interpolation = interpolationWord(sound.interpolation);
    settings.stereoSeparation = sound.stereoSeparation;
    settings.gainDb = sound.gainDb;
    // The device confirmed is remembered even when it is the one in use (which may have come from the
    // environment); it is reopened only when it changed.
    if (dialog.device() != deviceName)
        (void)useDevice(dialog.device());
    else
        settings.device = dialog.device();
    (void)saveSettings();
}

void CPlayerDlg::showAbout() {
    CAboutDlg about(this);
    about.ShowModal();
}

} // namespace tarnwick::gui

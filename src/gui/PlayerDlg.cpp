// The main window: transport buttons, title and status line, position and volume sliders, subsong steps and
// the information tabs.
#include "gui/PlayerDlg.h"

#include "app/CPlayerApp.h"
#include "app/LoadReport.h"
#include "gui/AboutDlg.h"
#include "gui/Artwork.h"
#include "gui/DialogLogic.h"
#include "gui/ExportFileDialog.h"
#include "gui/InfoTabCtrl.h"
#include "gui/NiceSliderCtrl.h"

#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fstream>
#include <optional>

namespace tarnwick::gui {

namespace {
constexpr int kPositionRange = 10000;

wxString toWx(const std::string& text) {
    return wxString::FromUTF8(text.c_str());
}
std::string fromWx(const wxString& text) {
    return std::string(text.utf8_str());
}

// Files dropped from the file manager.
class ModuleDropTarget : public wxFileDropTarget {
  public:
    explicit ModuleDropTarget(CPlayerDlg& window) : dlg(window) {}
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& files) override {
        // Loading may open an error box; let the drag finish first.
        dlg.CallAfter([this, files] { dlg.onFilesDropped(files); });
        return true;
    }

  private:
    CPlayerDlg& dlg;
};
} // namespace

CPlayerDlg::CPlayerDlg(CPlayerApp& playerApp)
    : wxFrame(nullptr, wxID_ANY, "Tarnwick", wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      app(playerApp), timer(this) {
    SetIcons(appIcons());
    createMenu();
    createControls();
    SetDropTarget(new ModuleDropTarget(*this));

    tabs->insertTabs();
    status->SetLabel(kIdleStatus);
    Bind(wxEVT_TIMER, &CPlayerDlg::onTimer, this);
    timer.Start(kTimerMilliseconds);
    showSubsongControls(false);
    position->SetRange(0, kPositionRange);
    volume->SetRange(0, CPlayerApp::kMaxVolume);
    volume->SetValue(app.getVolume());
    Centre();
}

CPlayerDlg::~CPlayerDlg() {
    timer.Stop();
}

void CPlayerDlg::createMenu() {
    auto* file = new wxMenu;
    file->Append(IdOpen, "&Open...\tCtrl+O");
    file->Append(IdExport, "&Export...\tCtrl+E");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "&Quit\tCtrl+Q");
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
        wxEVT_MENU, [this](wxCommandEvent&) { showAbout(); }, wxID_ABOUT);
}

void CPlayerDlg::createControls() {
    panel = new wxPanel(this, wxID_ANY);
    const auto at = [this](int x, int y) { return wxDLG_UNIT(panel, wxPoint(x, y)); };
    const auto size = [this](int w, int h) { return wxDLG_UNIT(panel, wxSize(w, h)); };
    SetClientSize(size(237, 235));

    title = new wxTextCtrl(panel, IdTitle, "", at(7, 7), size(223, 13), wxTE_READONLY);
    status = new wxStaticText(panel, IdStatus, "Static", at(7, 23), size(223, 11), wxST_NO_AUTORESIZE);
    auto* open = new wxButton(panel, IdOpen, "&Open", at(7, 38), size(31, 14));
    playButton = new wxButton(panel, IdPlay, kPlayText, at(41, 38), size(36, 14));
    auto* stop = new wxButton(panel, IdStop, "S&top", at(80, 38), size(31, 14));
    previousButton = new wxButton(panel, IdPrevious, "<<", at(115, 38), size(22, 14));
    subsongCounter =
        new wxTextCtrl(panel, IdSubsong, "", at(140, 39), size(35, 13), wxTE_READONLY | wxTE_CENTRE);
    nextButton = new wxButton(panel, IdNext, ">>", at(178, 38), size(22, 14));
    auto* exportButton = new wxButton(panel, IdExport, "&Export", at(204, 38), size(26, 14));
    position = new CNiceSliderCtrl(panel, IdPosition, at(7, 57), size(223, 16));
    // GTK's tab strip is taller and its tabs wider than the classic one, so the tabs start below the volume
    // slider instead of running behind it, and end where they always did.
    tabs = new CInfoTabCtrl(panel, IdTabs, at(7, 87), size(223, 141), app);
    speaker = new wxStaticBitmap(panel, wxID_ANY, wxNullBitmap, at(139, 71), size(14, 15));
    const wxSize speakerSize = size(14, 15);
    speaker->SetBitmap(
        speakerBitmap(speakerSize.x, speakerSize.y, wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT)));
    volume = new CNiceSliderCtrl(panel, IdVolume, at(153, 73), size(67, 12));
    volume->SetToolTip("Volume");
    position->SetToolTip("Position");

    open->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { openModule(); });
    playButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (!app.isLoaded()) openModule();
        playToggle();
    });
    stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { stopPlayback(); });
    exportButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { exportModule(); });
    previousButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { app.previousSubsong(); });
    nextButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { app.nextSubsong(); });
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

void CPlayerDlg::showSubsongControls(bool show) {
    previousButton->Show(show);
    nextButton->Show(show);
    subsongCounter->Show(show);
}

void CPlayerDlg::refreshDisplay() {
    const PlaybackSnapshot now = app.snapshot(false);
    const wxString counter = toWx(subsongCounterText(now.hasSubsongs, now.subsong, now.subsongCount));
    if (subsongCounter->GetValue() != counter) subsongCounter->ChangeValue(counter);

    const wxString text = toWx(statusText(now, songWarnings));
    // Setting an unchanged label 40 times a second would only make the line flicker.
    if (status->GetLabel() != text) status->SetLabel(text);
}

void CPlayerDlg::onTimer(wxTimerEvent&) {
    if (timerSuspended) return;
    refreshDisplay();
    // The thumb stays where the user holds it.
    if (!position->isDragging()) position->SetValue(positionSliderValue(app.getPositionPercent()));
}

void CPlayerDlg::playToggle() {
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
        const int result = app.isLoaded() ? app.playFrom(true, 0) : kOk;
        if (app.isPlaying()) {
            refreshDisplay();
            timerSuspended = false;
            playButton->SetLabel(kPauseText);
        } else if (result != kOk) {
            showError(kPlayErrorCaption, deviceErrorText(deviceName, app.getPlayError()));
        }
        break;
    }
    }
}

void CPlayerDlg::stopPlayback() {
    playButton->SetLabel(kPlayText);
    timerSuspended = true;
    app.stop();
    refreshDisplay();
    position->SetValue(0);
}

bool CPlayerDlg::loadModule(const std::string& path) {
    if (app.isPlaying()) stopPlayback();
    app.loadFile(path);
    songWarnings = app.isLoaded() ? app.song().facts(false).warnings : std::vector<std::string>{};
    // The tooltip keeps the warnings in reach while the status line shows the playing position.
    std::string tip;
    for (const std::string& warning : songWarnings) tip += (tip.empty() ? "" : "\n") + warning;
    if (tip.empty())
        status->UnsetToolTip();
    else
        status->SetToolTip(toWx(tip));
    if (app.isLoaded()) {
        title->ChangeValue(toWx(app.getTitle()));
        showSubsongControls(app.hasSubsongs());
        tabs->refreshPages();
        panel->Layout();
        refreshDisplay();
        return true;
    }
    const std::string reason = failedLoadReason(app, path);
    showError(kLoadErrorCaption, loadErrorText(path, reason, inputProblem(path).empty()));
    title->ChangeValue("");
    showSubsongControls(false);
    // The previous song is gone, so its names and warnings go too.
    tabs->refreshPages();
    refreshDisplay();
    return false;
}

void CPlayerDlg::onFilesDropped(const wxArrayString& files) {
    if (files.empty()) return;
    if (loadModule(fromWx(files[0]))) playToggle();
}

void CPlayerDlg::openModule() {
    wxFileDialog dialog(this, "Open module...", "", "", toWx(toolkitFilter(openFilter())),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    (void)loadModule(fromWx(dialog.GetPath()));
    refreshDisplay();
}

void CPlayerDlg::exportModule() {
    if (!app.isLoaded()) return;
    CExportFileDialog dialog(this, exportDefaultName(app.getLoadedPath()));
    if (dialog.ShowModal() != wxID_OK) return;
    const std::optional<std::string> extension = filterExtension(kExportFilter, dialog.GetFilterIndex());
    if (!extension || extension->empty()) {
        showError(kExportErrorCaption, "No file type specified");
        return;
    }
    const ExportTarget target = exportTarget(fromWx(dialog.GetPath()), *extension);
    if (target.askBeforeOverwrite && std::ifstream(target.path).is_open() &&
        wxMessageBox("File already exists. Overwrite?", "Attention", wxYES_NO | wxICON_QUESTION, this) !=
            wxYES)
        return;
    // The format follows the selected type, whatever the typed name says.
    (void)exportTo(target.path, *extension);
}

bool CPlayerDlg::exportTo(const std::string& path, const std::string& extension) {
    std::string error;
    if (app.exportFile(path, extension, &error) == kOk) return true;
    showError(kExportErrorCaption, exportErrorText(path, error));
    return false;
}

void CPlayerDlg::showError(const std::string& caption, const std::string& text) {
    if (messageReceiver) {
        messageReceiver(caption, text);
        return;
    }
    wxMessageBox(toWx(text), toWx(caption), wxOK | wxICON_ERROR, nullptr);
}

void CPlayerDlg::onScroll(wxScrollEvent& event) {
    event.Skip();
    auto* slider = dynamic_cast<CNiceSliderCtrl*>(event.GetEventObject());
    if (slider == nullptr || !slider->hasUserInput()) return;
    if (slider == position) {
        if (app.isPlaying())
            app.seekToPercent(seekPercentForSlider(event.GetPosition()));
        else
            position->SetValue(0);
    } else if (slider == volume) {
        app.setVolume(event.GetPosition());
    }
}

void CPlayerDlg::showAbout() {
    CAboutDlg about(this);
    about.ShowModal();
}

} // namespace tarnwick::gui

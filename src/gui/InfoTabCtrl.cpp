// The information tabs below the main window's controls: instruments, samples, the song message and the
// song's facts.
#include "gui/InfoTabCtrl.h"

#include "app/CPlayerApp.h"
#include "app/FormatProbe.h"

#include <wx/sizer.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tarnwick::gui {

namespace {
constexpr int kInstrumentsListId = 1007;
constexpr int kSamplesListId = 1010;
constexpr int kMessageListId = 1011;
constexpr int kSongListId = 1016;
// Starting widths in pixels; the number column's width is only a floor, raised to the measured
// text.
constexpr int kFactColumnWidth = 90;
constexpr int kValueColumnWidth = 300;
constexpr int kNumberColumnWidth = 24;
constexpr int kNameColumnWidth = 281;
// Room around a measured text inside a list cell.
constexpr int kTextMargin = 10;

// FromUTF8 gives an empty string for invalid UTF-8, so a non-empty text that converts to nothing
// is read again as Latin-1, where every byte maps to a character. For example, a lone byte 0xE9
// becomes "é".
wxString fromUtf8OrLatin1(const std::string& text) {
    // Song texts are 8-bit; names from old trackers are rarely valid UTF-8.
    wxString converted = wxString::FromUTF8(text.c_str());
    if (converted.empty() && !text.empty()) converted = wxString(text.c_str(), wxConvISO8859_1);
    return converted;
}

// The member pointer lets the instruments and samples pages share this loop. Rows show 1-based
// numbers while the getter gets the 0-based index: a count of 3 gives rows "1", "2" and "3"
// holding the names of 0, 1 and 2.
void fillNumberedNames(wxListCtrl* list, int count, std::string (CPlayerApp::*name)(int) const,
                       const CPlayerApp& app) {
    // Freezing keeps the list from repainting after every inserted row.
    list->Freeze();
    // Clearing first lets fill run repeatedly without duplicating rows.
    list->DeleteAllItems();
    for (int i = 0; i < count; ++i) {
        const long item = list->InsertItem(i, wxString::Format("%i", i + 1));
        list->SetItem(item, 1, fromUtf8OrLatin1((app.*name)(i)));
    }
    list->Thaw();
}
} // namespace

CInfoPage::CInfoPage(wxWindow* parent, wxWindowID listId, CPlayerApp& playerApp)
    : wxPanel(parent, wxID_ANY), app(playerApp) {
    // The list is made in the base constructor, so each page's constructor can add its columns and
    // call fill right away.
    listCtrl = new wxListCtrl(this, listId, wxDefaultPosition, wxDefaultSize,
                              wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME);
    listCtrl->Bind(wxEVT_KEY_DOWN, &CInfoPage::onListKey, this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(listCtrl, 1, wxEXPAND | wxTOP, FromDIP(2));
    SetSizer(sizer);
}

void CInfoPage::addNumberAndNameColumns() {
    // Wide enough for three-digit numbers in whatever font the desktop uses.
    const int numberWidth = std::max(kNumberColumnWidth, listCtrl->GetTextExtent("0000").x + kTextMargin);
    listCtrl->InsertColumn(0, "#", wxLIST_FORMAT_LEFT, numberWidth);
    listCtrl->InsertColumn(1, "Name", wxLIST_FORMAT_LEFT, kNameColumnWidth);
}

void CInfoPage::onListKey(wxKeyEvent& event) {
    // Enter and Escape stay with the list, so neither reaches a default or cancel action of the window.
    switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
    // Returning without Skip consumes the key; every other key is passed on.
    case WXK_ESCAPE: return;
    default: event.Skip();
    }
}

CInstrumentsPage::CInstrumentsPage(wxWindow* parent, CPlayerApp& playerApp)
    : CInfoPage(parent, kInstrumentsListId, playerApp) {
    addNumberAndNameColumns();
    fill();
}

void CInstrumentsPage::fill() {
    fillNumberedNames(listCtrl, app.getInstrumentCount(), &CPlayerApp::getInstrumentName, app);
}

CSamplesPage::CSamplesPage(wxWindow* parent, CPlayerApp& playerApp)
    : CInfoPage(parent, kSamplesListId, playerApp) {
    addNumberAndNameColumns();
    fill();
}

void CSamplesPage::fill() {
    fillNumberedNames(listCtrl, app.getSampleCount(), &CPlayerApp::getSampleName, app);
}

CMessagePage::CMessagePage(wxWindow* parent, CPlayerApp& playerApp)
    : CInfoPage(parent, kMessageListId, playerApp) {
    listCtrl->InsertColumn(0, "Text", wxLIST_FORMAT_LEFT, kTextColumnWidth);
    fill();
}

void CMessagePage::fill() {
    listCtrl->Freeze();
    listCtrl->DeleteAllItems();
    std::string line;
    long index = 0;
    // Lines are read until a getter returns false, so a song without a message leaves the list
    // empty.
    for (bool more = app.getFirstMessageLine(line); more; more = app.getNextMessageLine(line)) {
        const wxString text = fromUtf8OrLatin1(line);
        listCtrl->InsertItem(index++, text);
        // The column only ever grows during a fill, to the widest line seen.
        const int wanted = listCtrl->GetTextExtent(text).x + kTextMargin;
        // The width is not reset when the list is cleared, so a later, shorter message keeps the
        // earlier width.
        if (listCtrl->GetColumnWidth(0) < wanted) listCtrl->SetColumnWidth(0, wanted);
    }
    listCtrl->Thaw();
}

CSongPage::CSongPage(wxWindow* parent, CPlayerApp& playerApp) : CInfoPage(parent, kSongListId, playerApp) {
    listCtrl->InsertColumn(0, "Fact", wxLIST_FORMAT_LEFT, kFactColumnWidth);
    listCtrl->InsertColumn(1, "Value", wxLIST_FORMAT_LEFT, kValueColumnWidth);
    fill();
}

void CSongPage::fill() {
    listCtrl->Freeze();
    listCtrl->DeleteAllItems();
    if (app.isLoaded()) {
        // The module pointer identifies the song, so repeated fills reuse lengthText instead of
        // measuring again. The measurement runs from the start of the song, and complete stays
        // false when it stopped before the end.
        if (measuredSong != app.getModule()) {
            measuredSong = app.getModule();
            bool complete = false;
            const double seconds = app.measureDuration(0, kLongestPassSeconds, &complete);
            const auto whole = static_cast<long>(seconds);
            // For 185.7 seconds, whole is 185, which gives "3:05", or "more than 3:05" when the
            // measurement was incomplete. A result of zero or less is replaced by "unknown".
            lengthText =
                wxString::Format("%s%ld:%02ld", complete ? "" : "more than ", whole / 60, whole % 60);
            if (seconds <= 0.0) lengthText = "unknown";
        }
        const int type = app.getModuleType();
        // The rows are shown in this order and rebuilt on every fill, so the values follow the
        // current song.
        const std::pair<const char*, wxString> rows[] = {
            {"Format", fromUtf8OrLatin1(app.getFormatName() + " (" + moduleTypeDescription(type) + ")")},
            {"Title", fromUtf8OrLatin1(app.getTitle())},
            {"Tracker", fromUtf8OrLatin1(app.getTrackerName())},
            {"Channels", wxString::Format("%i", app.getChannelCount())},
            {"Length", lengthText},
            {"Orders", wxString::Format("%i", app.getOrderCount())},
            {"Patterns", wxString::Format("%i", app.getPatternCount())},
            {"Instruments", wxString::Format("%i", app.getInstrumentCount())},
            {"Samples", wxString::Format("%i", app.getSampleCount())},
            {"Subsongs",
             app.hasSubsongs() ? wxString::Format("%i", app.getSubsongCount()) : wxString("none")},
            {"File", wxString::FromUTF8(app.getLoadedPath().c_str())},
        };
        long index = 0;
        for (const auto& [fact, text] : rows) {
            const long item = listCtrl->InsertItem(index++, fact);
            listCtrl->SetItem(item, 1, text);
        }
    } else {
        // Forgetting the pointer makes a song loaded later at the same address get measured again.
        measuredSong = nullptr;
    }
    listCtrl->Thaw();
}

// A linear search of the first column that returns the first match. The result is empty when no
// song is loaded, since the list then has no rows.
wxString CSongPage::value(const wxString& fact) const {
    for (int i = 0; i < listCtrl->GetItemCount(); ++i)
        if (listCtrl->GetItemText(i, 0) == fact) return listCtrl->GetItemText(i, 1);
    return {};
}

CInfoTabCtrl::CInfoTabCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                           CPlayerApp& playerApp)
    : wxNotebook(parent, id, pos, size), app(playerApp) {
    // Skip lets the notebook's own page-change handling continue after the page is made and
    // refreshed.
    Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
        showSelectedPage();
        event.Skip();
    });
}

void CInfoTabCtrl::insertTabs() {
    static constexpr const char* kTitles[kTabCount] = {"Instruments", "Samples", "Message", "Song"};
    for (int i = 0; i < kTabCount; ++i) {
        // Each tab first gets an empty holder panel; the real page is created inside it on first
        // display. Only the first page is selected when added.
        holders[i] = new wxPanel(this, wxID_ANY);
        holders[i]->SetSizer(new wxBoxSizer(wxVERTICAL));
        AddPage(holders[i], kTitles[i], i == 0);
    }
    // The first page is made once the window is on screen with its final size: a list made inside a page
    // not laid out yet gets GTK to complain about scroll bars with no room.
    CallAfter([this] { showSelectedPage(); });
}

void CInfoTabCtrl::showSelectedPage() {
    const int i = GetSelection();
    // There is no selection before any page exists, and the holders stay null until insertTabs
    // runs.
    if (i < 0 || i >= kTabCount || holders[i] == nullptr) return;
    if (pages[i] == nullptr) {
        CInfoPage* created = nullptr;
        switch (i) {
        case 0: created = new CInstrumentsPage(holders[i], app); break;
        case 1: created = new CSamplesPage(holders[i], app); break;
        case 2: created = new CMessagePage(holders[i], app); break;
        // The default covers the last tab, the song facts.
        default: created = new CSongPage(holders[i], app); break;
        }
        pages[i] = created;
        // Adding the page to the holder's sizer and laying out makes the page fill its tab.
        holders[i]->GetSizer()->Add(created, 1, wxEXPAND);
        holders[i]->Layout();
    }
    // Every existing page is refilled on each tab change, not only the shown one. The song page
    // still keeps its measured length while the song is unchanged.
    refreshPages();
}

void CInfoTabCtrl::refreshPages() {
    // Pages never shown are still null and are skipped; they fill themselves when created.
    for (CInfoPage* existing : pages)
        if (existing != nullptr) existing->fill();
}

} // namespace tarnwick::gui

// The information tabs below the main window's controls: instruments, samples, the song message and the
// song's facts.
#pragma once

#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>

#include <array>

namespace tarnwick {
class CPlayerApp;
}

namespace tarnwick::gui {

// One page: a report-style list filled from the facade.
class CInfoPage : public wxPanel {
  public:
    CInfoPage(wxWindow* parent, wxWindowID listId, CPlayerApp& app);
    // Refills the list from the facade.
    virtual void fill() = 0;
    [[nodiscard]] wxListCtrl* list() const { return listCtrl; }

  protected:
    void addNumberAndNameColumns();
    CPlayerApp& app;
    wxListCtrl* listCtrl = nullptr;

  private:
    void onListKey(wxKeyEvent& event);
};

class CInstrumentsPage : public CInfoPage {
  public:
    CInstrumentsPage(wxWindow* parent, CPlayerApp& app);
    void fill() override;
};

class CSamplesPage : public CInfoPage {
  public:
    CSamplesPage(wxWindow* parent, CPlayerApp& app);
    void fill() override;
};

class CMessagePage : public CInfoPage {
  public:
    static constexpr int kTextColumnWidth = 300;
    CMessagePage(wxWindow* parent, CPlayerApp& app);
    void fill() override;
};

// Format, tracker, channels, length and the other facts of the loaded song, one per row.
class CSongPage : public CInfoPage {
  public:
    CSongPage(wxWindow* parent, CPlayerApp& app);
    void fill() override;
    // The value shown beside a fact ("Format", "Length"...), "" when there is no such row.
    [[nodiscard]] wxString value(const wxString& fact) const;

  private:
    // The length is measured once per loaded song.
    const void* measuredSong = nullptr;
    wxString lengthText;
};

// The tab control; each page is made the first time its tab is shown.
class CInfoTabCtrl : public wxNotebook {
  public:
    static constexpr int kTabCount = 4;
    CInfoTabCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, CPlayerApp& app);
    // Inserts "Instruments", "Samples", "Message" and "Song"; the first is shown once the window is up.
    void insertTabs();
    // Makes the selected tab's page when it does not exist yet, then refreshes every existing page.
    void showSelectedPage();
    // Refills the pages that exist; the others are filled when first shown.
    void refreshPages();
    // Page of tab i, null until first shown.
    [[nodiscard]] CInfoPage* page(int i) const { return i >= 0 && i < kTabCount ? pages[i] : nullptr; }

  private:
    CPlayerApp& app;
    std::array<wxPanel*, kTabCount> holders{};
    std::array<CInfoPage*, kTabCount> pages{};
};

} // namespace tarnwick::gui

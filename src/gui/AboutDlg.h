// The About box: program name and version, the core line and a credit.
#pragma once

#include <wx/dialog.h>

class wxStaticText;

namespace tarnwick::gui {

class CAboutDlg : public wxDialog {
  public:
    explicit CAboutDlg(wxWindow* parent);
    [[nodiscard]] wxString nameLine() const;
    [[nodiscard]] wxString coreLine() const;

  private:
    wxStaticText* name = nullptr;
    wxStaticText* core = nullptr;
};

} // namespace tarnwick::gui

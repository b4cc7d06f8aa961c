// The About box: program name and version, the core line and a credit.
#include "gui/AboutDlg.h"

#include "gui/Artwork.h"
#include "gui/DialogLogic.h"

#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#ifndef TARNWICK_VERSION
// Without a version from the build, versionLine finds no three numbers in "" and the name line
// shows just "Tarnwick".
#define TARNWICK_VERSION ""
#endif

namespace tarnwick::gui {

namespace {
// The mixing core's own version, shown as it always was.
constexpr const char* kCoreVersion = "0.1.30";

// Converts dialog units to pixels for this window's font, so the fixed layout below scales with
// the font instead of using raw pixel positions.
wxPoint dlgPoint(wxWindow* w, int x, int y) {
    return wxDLG_UNIT(w, wxPoint(x, y));
}
wxSize dlgSize(wxWindow* w, int x, int y) {
    return wxDLG_UNIT(w, wxSize(x, y));
}
} // namespace

CAboutDlg::CAboutDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "About Tarnwick", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
    // Every position and size here is in dialog units, matching the client area set here: the OK
    // button at x 149 to 199 fits inside the width of 206.
    SetClientSize(dlgSize(this, 206, 51));
    auto* ok = new wxButton(this, wxID_OK, "OK", dlgPoint(this, 149, 7), dlgSize(this, 50, 14));
    ok->SetDefault();
    // The icon edge is 20 vertical dialog units in pixels, and the bitmap is drawn at exactly that
    // size rather than scaled.
    const int iconSize = dlgSize(this, 0, 20).y;
    new wxStaticBitmap(this, wxID_ANY, appIconBitmap(iconSize), dlgPoint(this, 13, 15),
                       wxSize(iconSize, iconSize));
    // wxST_NO_AUTORESIZE keeps the label at its fixed width; versionLine yields "Tarnwick v1.2.3"
    // or the bare name when the version is not three numbers.
    name = new wxStaticText(this, 1014, versionLine("Tarnwick", TARNWICK_VERSION), dlgPoint(this, 42, 7),
                            dlgSize(this, 103, 8), wxST_NO_AUTORESIZE);
    core = new wxStaticText(this, 1015, versionLine("Core", kCoreVersion), dlgPoint(this, 42, 16),
                            dlgSize(this, 103, 8), wxST_NO_AUTORESIZE);
    new wxStaticText(this, wxID_ANY, "Plays tracker modules\nand converts them.", dlgPoint(this, 41, 26),
                     dlgSize(this, 104, 18), wxST_NO_AUTORESIZE);
    CentreOnParent();
}

// The accessors read back the labels the controls hold, so they show exactly what is displayed.
wxString CAboutDlg::nameLine() const {
    return name->GetLabel();
}

wxString CAboutDlg::coreLine() const {
    return core->GetLabel();
}

} // namespace tarnwick::gui

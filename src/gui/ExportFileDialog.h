// The export save dialog, whose default extension follows the selected file type.
#pragma once

#include <wx/filedlg.h>
#include <wx/timer.h>

#include <string>

namespace tarnwick::gui {

class CExportFileDialog : public wxFileDialog {
  public:
    // A save dialog over the XM and MOD types, proposing `defaultPath` (folder and name).
    CExportFileDialog(wxWindow* parent, const std::string& defaultPath);
    int ShowModal() override;
    // The type with 0-based filter index `filterIndex` became the selected one: it sets the default extension
    // and, while the dialog shows, swaps the extension of the typed name. An index that names no type leaves
    // both as they were.
    void OnTypeChange(int filterIndex);
    [[nodiscard]] const std::string& defaultExtension() const { return extension; }

  private:
    std::string extension;
    int watchedIndex = -1;
    bool showing = false;
    // The toolkit's dialog tells nothing when the type changes, so the selection is watched while it shows.
    wxTimer typeWatch;

    wxDECLARE_CLASS(CExportFileDialog);
};

} // namespace tarnwick::gui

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
    // The type with 0-based filter index `filterIndex` became the selected one. An index that names no type
    // leaves the default extension as it was.
    void OnTypeChange(int filterIndex);
    [[nodiscard]] const std::string& defaultExtension() const { return extension; }

  private:
    std::string extension;
    int watchedIndex = -1;
    // The toolkit's dialog tells nothing when the type changes, so the selection is watched while it shows.
    wxTimer typeWatch;

    wxDECLARE_CLASS(CExportFileDialog);
};

} // namespace tarnwick::gui

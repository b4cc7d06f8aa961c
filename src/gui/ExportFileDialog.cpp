// The export save dialog, whose default extension follows the selected file type.
#include "gui/ExportFileDialog.h"

#include "gui/DialogLogic.h"

#include <wx/filename.h>

#include <optional>

namespace tarnwick::gui {

wxIMPLEMENT_CLASS(CExportFileDialog, wxFileDialog);

namespace {
constexpr int kTypeWatchMilliseconds = 150;

wxString folderOf(const std::string& path) {
    return wxFileName(wxString::FromUTF8(path.c_str())).GetPath();
}
wxString nameOf(const std::string& path) {
    return wxFileName(wxString::FromUTF8(path.c_str())).GetFullName();
}
} // namespace

CExportFileDialog::CExportFileDialog(wxWindow* parent, const std::string& defaultPath)
    : wxFileDialog(parent, "Export Module...", folderOf(defaultPath), nameOf(defaultPath),
                   toolkitFilter(kExportFilter), wxFD_SAVE | wxFD_OVERWRITE_PROMPT),
      extension(kExportDefaultExtension), typeWatch(this) {
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        const int index = GetFilterIndex();
        if (index != watchedIndex) {
            watchedIndex = index;
            OnTypeChange(index);
        }
    });
}

int CExportFileDialog::ShowModal() {
    watchedIndex = GetFilterIndex();
    typeWatch.Start(kTypeWatchMilliseconds);
    showing = true;
    const int result = wxFileDialog::ShowModal();
    showing = false;
    typeWatch.Stop();
    // The type selected at the moment of confirmation decides the extension.
    OnTypeChange(GetFilterIndex());
    return result;
}

void CExportFileDialog::OnTypeChange(int filterIndex) {
    const std::optional<std::string> pattern = filterExtension(kExportFilter, filterIndex);
    if (!pattern) return;
    const std::string previous = extension;
    extension = *pattern;
    if (!showing) return;
    // The proposed name carries the type's extension; keep it in step so the name matches the format written.
    const std::string name(GetFilename().utf8_str());
    const std::string renamed = nameForType(name, previous, extension);
    if (renamed != name) SetFilename(wxString::FromUTF8(renamed.c_str()));
}

} // namespace tarnwick::gui

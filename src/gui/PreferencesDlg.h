// The Preferences dialog: the sound device and how the songs sound.
#pragma once

#include "app/SongSession.h"

#include <wx/dialog.h>

#include <string>

class wxChoice;
class wxComboBox;
class wxSpinCtrl;
class wxSpinCtrlDouble;

namespace tarnwick::gui {

class CPreferencesDlg : public wxDialog {
  public:
    CPreferencesDlg(wxWindow* parent, const std::string& device, const SoundSettings& sound);
    [[nodiscard]] std::string device() const;
    [[nodiscard]] SoundSettings sound() const;
    // For the self-test, which sets the values without typing them.
    void setDevice(const std::string& name);
    void setSound(const SoundSettings& sound);

  private:
    wxComboBox* deviceBox = nullptr;
    wxChoice* interpolationChoice = nullptr;
    wxSpinCtrl* separationSpin = nullptr;
    wxSpinCtrlDouble* gainSpin = nullptr;
};

// The word the settings file and the command line use for an interpolation, and back.
[[nodiscard]] const char* interpolationWord(MixInterpolation interpolation);
[[nodiscard]] bool interpolationFromWord(const std::string& word, MixInterpolation& interpolation);

} // namespace tarnwick::gui

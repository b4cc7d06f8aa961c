// The Preferences dialog: the sound device and how the songs sound.
#include "gui/PreferencesDlg.h"

#include "gui/AlsaDevices.h"

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <array>
#include <cctype>

namespace tarnwick::gui {

namespace {
// Index i in both arrays stands for the MixInterpolation value i, so the words, the labels and the
// enum must keep the same order. The words are the spellings that interpolationFromWord accepts.
constexpr std::array<const char*, 4> kInterpolationWords = {"nearest", "linear", "cubic", "sinc"};
constexpr std::array<const char*, 4> kInterpolationLabels = {
    "Nearest (raw, gritty)", "Linear (the classic sound)", "Cubic (smoother)", "Sinc (cleanest)"};
} // namespace

// Any value past the end of the table is written as "linear".
const char* interpolationWord(MixInterpolation interpolation) {
    const auto i = static_cast<std::size_t>(interpolation);
    return i < kInterpolationWords.size() ? kInterpolationWords[i] : "linear";
}

// The match ignores case: "Cubic" is lowered to "cubic", found at index 2, and stored as
// MixInterpolation 2. When no word matches, `interpolation` is left as it was and the result is
// false.
bool interpolationFromWord(const std::string& word, MixInterpolation& interpolation) {
    std::string lower;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < kInterpolationWords.size(); ++i) {
        if (lower == kInterpolationWords[i]) {
            interpolation = static_cast<MixInterpolation>(i);
            return true;
        }
    }
    return false;
}

CPreferencesDlg::CPreferencesDlg(wxWindow* parent, const std::string& device, const SoundSettings& sound)
    : wxDialog(parent, wxID_ANY, "Preferences", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    // Labels go in column 0 and controls in column 1; only column 1 widens when the dialog is
    // resized.
    auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 8)));
    grid->AddGrowableCol(1, 1);
    // The grid fills row by row, so each label must be added just before its control to share that
    // control's row.
    const auto label = [this, grid](const char* text) {
        grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL);
    };

    label("Sound &device:");
    wxArrayString names;
    // The listed devices are only suggestions: the drop-down box also accepts any typed name.
    for (const SoundDevice& d : alsaPlaybackDevices()) names.Add(wxString::FromUTF8(d.name.c_str()));
    deviceBox =
        new wxComboBox(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(260, -1)), names, wxCB_DROPDOWN);
    deviceBox->SetToolTip("An ALSA device from the list, or any name ALSA knows (plughw:1, ...)");
    grid->Add(deviceBox, 1, wxEXPAND);

    label("&Interpolation:");
    wxArrayString modes;
    for (const char* text : kInterpolationLabels) modes.Add(text);
    interpolationChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, modes);
    grid->Add(interpolationChoice, 1, wxEXPAND);

    label("&Stereo separation (%, 0 = mono):");
    // The initial 100 is replaced by setSound at the end of the constructor.
    separationSpin = new wxSpinCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0,
                                    SoundSettings::kMaxSeparation, 100);
    grid->Add(separationSpin, 0);

    label("&Gain (dB):");
    // Steps of 0.5 dB, shown with one decimal, between minus and plus kMaxGainDb.
    gainSpin = new wxSpinCtrlDouble(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                    -SoundSettings::kMaxGainDb, SoundSettings::kMaxGainDb, 0.0, 0.5);
    gainSpin->SetDigits(1);
    grid->Add(gainSpin, 0);

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(grid, 1, wxEXPAND | wxALL, FromDIP(12));
    column->Add(new wxStaticText(this, wxID_ANY, "Changes apply to the song playing at once."), 0,
                wxLEFT | wxRIGHT, FromDIP(12));
    column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, FromDIP(12));
    SetSizerAndFit(column);

    // These calls must come after the controls above exist, because they write straight into them.
    setDevice(device);
    setSound(sound);
}

void CPreferencesDlg::setDevice(const std::string& name) {
    deviceBox->SetValue(wxString::FromUTF8(name.c_str()));
}

void CPreferencesDlg::setSound(const SoundSettings& sound) {
    // The choice's row number is the enum value, which holds only while the labels keep the enum's
    // order.
    interpolationChoice->SetSelection(static_cast<int>(sound.interpolation));
    separationSpin->SetValue(sound.stereoSeparation);
    gainSpin->SetValue(sound.gainDb);
}

std::string CPreferencesDlg::device() const {
    // Spaces at both ends are trimmed, so an empty or all-blank entry becomes "default".
    std::string name(deviceBox->GetValue().Trim(true).Trim(false).utf8_str());
    return name.empty() ? "default" : name;
}

SoundSettings CPreferencesDlg::sound() const {
    SoundSettings s;
    const int selection = interpolationChoice->GetSelection();
    // With no row selected, GetSelection gives -1 and the interpolation keeps SoundSettings'
    // default.
    if (selection >= 0) s.interpolation = static_cast<MixInterpolation>(selection);
    s.stereoSeparation = separationSpin->GetValue();
    s.gainDb = gainSpin->GetValue();
    return s;
}

} // namespace tarnwick::gui

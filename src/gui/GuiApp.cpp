// The tarnwick-gui program: builds the facade on the ALSA output and runs the main window.
#include "app/CPlayerApp.h"
#include "app/SettingsFile.h"
#include "gui/PlayerDlg.h"
#include "gui/SelfTest.h"
#include "gui/WindowSettings.h"
#include "platform/DeviceFactory.h"

#include <wx/app.h>
#include <wx/image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef TARNWICK_VERSION
// A build that does not define the version still compiles, and --version then prints the program
// name followed by nothing.
#define TARNWICK_VERSION ""
#endif

namespace tarnwick::gui {

namespace {
// Called from main before the toolkit starts, so the text goes to standard output without a
// display or window.
void printUsage() {
    std::printf("Usage: tarnwick-gui [FILE...]\n"
                "Opens the Tarnwick window; the FILEs are queued and the first is played.\n"
                "The sound goes to the ALSA device chosen in Preferences, else the one named by\n"
                "TARNWICK_AUDIO_DEVICE, else \"default\". Settings are kept in\n"
                "$XDG_CONFIG_HOME/tarnwick/tarnwick.conf (~/.config/tarnwick/tarnwick.conf), the file the\n"
                "tarnwick command reads too.\n"
                "  --help      show this text\n"
                "  --version   show the version\n");
}
} // namespace

class GuiApp : public wxApp {
  public:
    bool OnInit() override {
        wxInitAllImageHandlers();
        std::vector<std::string> files;
        std::string screenshot;
        bool selfTest = false;
        // --help and --version never reach this loop because main returns before wxEntry. A lone
        // "--" is dropped, and every other argument is queued as a file. That includes ones
        // starting with a dash, and a final "--self-test" with nothing after it.
        for (int i = 1; i < argc; ++i) {
            const std::string arg(argv[i].utf8_str());
            if (arg == "--self-test" && i + 1 < argc) {
                selfTest = true;
                screenshot = std::string(argv[++i].utf8_str());
            } else if (arg != "--") {
                files.push_back(arg);
            }
        }
        // Returning false from OnInit ends the program before the main loop runs, and no window is
        // made.
        if (selfTest && files.empty()) {
            std::fprintf(stderr, "tarnwick-gui: --self-test needs a song to play\n");
            return false;
        }

        const std::string settingsPath = settingsFilePath();
        std::string text;
        std::string problem;
        // An unreadable settings file is reported but not fatal; the window opens with settings
        // parsed from whatever text was read.
        if (!readTextFile(settingsPath, text, problem))
            std::fprintf(stderr, "tarnwick-gui: %s\n", problem.c_str());
        const WindowSettings settings = parseWindowSettings(text);
        // With no device in the settings, the empty name is handed to both the factory and
        // alsaDeviceName.
        const std::string device = settings.device.value_or("");
        // The app, not the window, owns the facade, so it outlives the window, which only holds a
        // reference to it.
        player = std::make_unique<CPlayerApp>(alsaDeviceFactory(device));
        auto* window = new CPlayerDlg(*player);
        window->setDeviceName(alsaDeviceName(device));
        window->applySettings(settings, settingsPath);
        window->Show();
        SetTopWindow(window);
        if (selfTest) {
            // The test's finish callback records its exit code for OnRun and force-closes the
            // window, which ends the main loop.
            test = std::make_unique<GuiSelfTest>(*window, files, screenshot, [this, window](int code) {
                exitCode = code;
                window->Close(true);
            });
            test->start();
        } else if (!files.empty()) {
            wxArrayString dropped;
            for (const std::string& file : files) dropped.Add(wxString::FromUTF8(file.c_str()));
            // Deferred until the event loop runs, so the window is shown before the files are
            // queued; the list is captured by value.
            window->CallAfter([window, dropped] { window->onFilesDropped(dropped); });
        }
        return true;
    }

    int OnRun() override {
        const int result = wxApp::OnRun();
        // A nonzero result from the main loop wins; otherwise the self test's code is returned,
        // which stays 0 when no test ran.
        return result != 0 ? result : exitCode;
    }

    int OnExit() override {
        // The test goes first because it holds a reference to the window.
        test.reset();
        // The window is gone by now; playback stops before the song goes.
        player.reset();
        return wxApp::OnExit();
    }

  private:
    std::unique_ptr<CPlayerApp> player;
    std::unique_ptr<GuiSelfTest> test;
    int exitCode = 0;
};

} // namespace tarnwick::gui

// No main is generated here, so the main below can answer --help and --version without starting
// the toolkit.
wxIMPLEMENT_APP_NO_MAIN(tarnwick::gui::GuiApp);

int main(int argc, char** argv) {
    // Every argument is scanned, so --help or --version anywhere, even after file names, wins; the
    // first of them found decides.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            tarnwick::gui::printUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tarnwick-gui %s\n", TARNWICK_VERSION);
            return 0;
        }
    }
    return wxEntry(argc, argv);
}

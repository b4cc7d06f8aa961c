// Tests of the window's logic: status and counter texts, the play button, slider maths and export naming.
#include "gui/DialogLogic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <string>
#include <vector>

namespace tarnwick::gui {
namespace {

TEST(StatusText, IdlePausedAndPlaying) {
    EXPECT_EQ(statusText({}), "Status: Idle");
    // Paused without playing cannot happen, but must not claim a pause.
    EXPECT_EQ(statusText({false, true}), "Status: Idle");
    EXPECT_EQ(statusText({true, true, 3, 10, 5}), "Status: Paused");
    EXPECT_EQ(statusText({true, false, 0, 12, 63, 7, 8, 125, 6}),
              "Status: Playing 0/12 [63], Chn:7/8, BPM:125, Speed:6");

    // A song's warnings follow the idle and paused texts; the playing line keeps its own.
    const std::vector<std::string> warnings{"cut short: 10 of 20 bytes; parts are missing"};
    EXPECT_EQ(statusText({}, warnings), "Status: Idle - cut short: 10 of 20 bytes; parts are missing");
    EXPECT_EQ(statusText({true, true}, warnings),
              "Status: Paused - cut short: 10 of 20 bytes; parts are missing");
    EXPECT_EQ(statusText({true, false, 0, 12, 63, 7, 8, 125, 6}, warnings),
              "Status: Playing 0/12 [63], Chn:7/8, BPM:125, Speed:6");
}

TEST(SubsongCounter, ShowsOneBasedSubsongOrNotApplicable) {
    EXPECT_EQ(subsongCounterText(false, 0, 0), "n/a");
    EXPECT_EQ(subsongCounterText(true, 0, 3), "1/3");
    EXPECT_EQ(subsongCounterText(true, 2, 3), "3/3");
}

TEST(PlayToggle, ButtonTextDrivesTheCycle) {
    struct Case {
        bool playing;
        const char* text;
        PlayAction action;
    };
    const std::vector<Case> cases{
        {false, "&Play", PlayAction::Start},
        {true, "&Pause", PlayAction::Pause},
        {true, "&Resume", PlayAction::Resume},
        {false, "&Pause", PlayAction::Start},
        {false, "&Resume", PlayAction::Start},
        {true, "&Play", PlayAction::Start},
        // The comparison is exact.
        {true, "&pause", PlayAction::Start},
        {true, "Pause", PlayAction::Start},
    };
    for (const Case& c : cases)
        EXPECT_EQ(playToggleAction(c.playing, c.text), c.action) << c.playing << " " << c.text;
}

TEST(SliderPoint, MapsTheChannelOntoTheRangeRoundingHalfUp) {
    struct Case {
        int x, left, right, minimum, maximum, expected;
    };
    const std::vector<Case> cases{
        {110, 10, 110, 0, 10000, 10000},                             // right end: the maximum at once
        {10, 10, 110, 0, 10000, 0},      {60, 10, 110, 0, 256, 128}, // middle of the volume range
        {35, 10, 110, 0, 256, 64},                                   // 64.25 rounds down
        {11, 10, 12, 0, 2, 1},           // exactly half way between values rounds up
        {210, 10, 110, 0, 10000, 20000}, // beyond the end: left to the control's clamp
        {-90, 10, 110, 0, 100, -99},     // before the start, truncated towards zero
        {60, 10, 110, 50, 150, 100},     // a range that does not start at 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(sliderValueAtPoint(c.x, c.left, c.right, c.minimum, c.maximum), c.expected) << c.x;
    // A channel without width maps nothing.
    EXPECT_FALSE(sliderValueAtPoint(5, 10, 10, 0, 100).has_value());
    EXPECT_FALSE(sliderValueAtPoint(5, 20, 10, 0, 100).has_value());
}

TEST(PositionSlider, PercentToSliderAndBack) {
    EXPECT_EQ(positionSliderValue(35.0f), 3500);
    EXPECT_EQ(positionSliderValue(0.0f), 0);
    EXPECT_EQ(positionSliderValue(100.0f), 10000);
    // Out-of-range and undefined percentages keep the slider inside its range.
    EXPECT_EQ(positionSliderValue(250.0f), 10000);
    EXPECT_EQ(positionSliderValue(-3.0f), 0);
    EXPECT_EQ(positionSliderValue(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_FLOAT_EQ(seekPercentForSlider(5000), 50.0f);
    EXPECT_FLOAT_EQ(seekPercentForSlider(10000), 100.0f);
}

TEST(ExportNaming, DefaultNameDropsOnlyTheFileExtension) {
    EXPECT_EQ(exportDefaultName("/music/song.s3m"), "/music/song");
    EXPECT_EQ(exportDefaultName("/music/song.tar.mod"), "/music/song.tar");
    EXPECT_EQ(exportDefaultName("/music/song"), "/music/song");
    // A dot in a folder name is not an extension.
    EXPECT_EQ(exportDefaultName("/home/a.b/song"), "/home/a.b/song");
    EXPECT_EQ(exportDefaultName("/music/.hidden"), "/music/.hidden");
    EXPECT_EQ(exportDefaultName("tune.xm"), "tune");
    EXPECT_EQ(exportDefaultName(""), "");
}

TEST(ExportNaming, TargetGetsTheTypesExtensionOnlyWhenTheNameHasNone) {
    const ExportTarget typed = exportTarget("/music/x", ".mod");
    EXPECT_EQ(typed.path, "/music/x.mod");
    EXPECT_TRUE(typed.askBeforeOverwrite);
    // A name with an extension is kept as typed, even when it names the other format.
    const ExportTarget named = exportTarget("/music/tune.mod", ".xm");
    EXPECT_EQ(named.path, "/music/tune.mod");
    EXPECT_FALSE(named.askBeforeOverwrite);
    EXPECT_EQ(exportTarget("/a.b/x", ".xm").path, "/a.b/x.xm");
}

TEST(ExportNaming, TypeChangeSwapsOnlyTheOldTypesExtension) {
    EXPECT_EQ(nameForType("song.xm", ".xm", ".mod"), "song.mod");
    EXPECT_EQ(nameForType("SONG.XM", ".xm", ".mod"), "SONG.mod");
    EXPECT_EQ(nameForType("song.mod", ".mod", ".xm"), "song.xm");
    // Names the user gave another ending keep it; so does a name that is only the extension.
    EXPECT_EQ(nameForType("song.s3m", ".xm", ".mod"), "song.s3m");
    EXPECT_EQ(nameForType("songxm", ".xm", ".mod"), "songxm");
    EXPECT_EQ(nameForType(".xm", ".xm", ".mod"), ".xm");
    EXPECT_EQ(nameForType("song", "", ".mod"), "song");
}

TEST(Filters, TypeIndexToExtension) {
    EXPECT_EQ(filterExtension(kExportFilter, 0), ".xm");
    EXPECT_EQ(filterExtension(kExportFilter, 1), ".mod");
    // No such type: the caller keeps what it had; the walk stops at the filter's end.
    EXPECT_FALSE(filterExtension(kExportFilter, 2).has_value());
    EXPECT_FALSE(filterExtension(kExportFilter, -1).has_value());
    EXPECT_FALSE(filterExtension("", 0).has_value());
    EXPECT_EQ(filterExtension(openFilter(), 14), ".okt;*.okta");
}

TEST(Filters, OpenFilterListsAllTypesInToolkitForm) {
    // Built from the format table; the dialog has always shown exactly this.
    EXPECT_EQ(
        openFilter(),
        "All supported "
        "modules|*.669;*.amf;*.ams;*.cba;*.dsm;*.far;*.gdm;*.imf;*.mdl;*.mod;*.mtm;*.mxm;*.okt;*.okta;"
        "*.plm;*.psm;*.ptm;*.s3m;*.stm;*.uni;*.xm|Composer669 (*.669)|*.669|Asylum Music Format "
        "(*.amf)|*.amf|"
        "Velvet Studio / Extreme Tracker (*.ams)|*.ams|Chuck Biscuits & Black Artist (*.cba)|*.cba|"
        "Digisound Interface Kit (*.dsm)|*.dsm|Dynamic Studio (*.dsm)|*.dsm|Farandole Composer (*.far)|*.far|"
        "General Digimusic (*.gdm)|*.gdm|Imago Orpheus (*.imf)|*.imf|Digitrakker 3 (*.mdl)|*.mdl|"
        "Protracker (*.mod)|*.mod|Multitracker (*.mtm)|*.mtm|Cubic Tiny XM (*.mxm)|*.mxm|"
        "Oktalyzer (*.okt;*.okta)|*.okt;*.okta|DisorderTracker (*.plm)|*.plm|Epic Megagames MASI "
        "(*.psm)|*.psm|"
        "Polytracker (*.ptm)|*.ptm|Screamtracker 3 (*.s3m)|*.s3m|Screamtracker 2 (*.stm)|*.stm|MikMod "
        "(*.uni)|*.uni|Fasttracker 2 (*.xm)|*.xm||");
    const std::string filter = toolkitFilter(openFilter());
    EXPECT_EQ(filter.find("||"), std::string::npos);
    EXPECT_EQ(filter.back(), 'm');
    // Description and pattern alternate: "All supported modules" and 21 format entries.
    EXPECT_EQ(std::count(filter.begin(), filter.end(), '|'), 2 * 22 - 1);
    const std::string all = "*" + filterExtension(openFilter(), 0).value_or("") + ";";
    for (const char* extension :
         {"669", "amf", "ams",  "cba", "dsm", "far", "gdm", "imf", "mdl", "mod", "mtm",
          "mxm", "okt", "okta", "plm", "psm", "ptm", "s3m", "stm", "uni", "xm"})
        EXPECT_NE(all.find(std::string("*.") + extension + ";"), std::string::npos) << extension;
    EXPECT_EQ(toolkitFilter(kExportFilter), "Fasttracker 2 (*.xm)|*.xm|Protracker (*.mod)|*.mod");
}

TEST(Messages, NameTheFileOrDeviceAndTheReason) {
    EXPECT_EQ(loadErrorText("/m/gone.mod", "no such file", false), "/m/gone.mod: no such file");
    EXPECT_EQ(
        loadErrorText("/m/x.xm", "not a module file of any supported format", true),
        "/m/x.xm: not a module file of any supported format\n\nThis might be a corrupt module, a different "
        "subversion, or no module at all.");
    EXPECT_EQ(exportErrorText("/out/x.mod", "MOD holds at most 32 channels"),
              "The song could not be exported to /out/x.mod:\nMOD holds at most 32 channels");
    EXPECT_EQ(exportErrorText("/out/x.mod", ""),
              "The song could not be exported to /out/x.mod:\nthe file could not be written");
    const std::string device = deviceErrorText("plughw:3", "");
    EXPECT_EQ(device.rfind("The audio device \"plughw:3\" could not be opened.", 0), 0u) << device;
    EXPECT_NE(device.find("TARNWICK_AUDIO_DEVICE="), std::string::npos);
    EXPECT_EQ(deviceErrorText("hw:0", "Device busy.")
                  .rfind("Device busy.\n\nThe sound goes to the ALSA device \"hw:0\"", 0),
              0u);
}

TEST(SliderKeys, StepByAHundredthOrATenthAndStopAtTheEnds) {
    const struct {
        SliderKey key;
        int value, minimum, maximum, expected;
    } cases[] = {
        {SliderKey::Right, 100, 0, 256, 102},
        {SliderKey::Up, 100, 0, 256, 102},
        {SliderKey::Left, 100, 0, 256, 98},
        {SliderKey::Down, 1, 0, 256, 0},
        {SliderKey::PageUp, 100, 0, 256, 125},
        {SliderKey::PageDown, 20, 0, 256, 0},
        {SliderKey::Home, 77, 0, 256, 0},
        {SliderKey::End, 77, 0, 256, 256},
        {SliderKey::Right, 9990, 0, 10000, 10000},
        {SliderKey::PageUp, 0, 0, 10000, 1000},
        {SliderKey::Right, 3, 0, 5, 4}, // a small range still moves by one
        {SliderKey::End, 0, 5, 5, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sliderValueForKey(c.key, c.value, c.minimum, c.maximum), c.expected)
            << static_cast<int>(c.key) << " " << c.value;
}

TEST(About, VersionLine) {
    EXPECT_EQ(versionLine("Tarnwick", "0.1.0"), "Tarnwick v0.1.0");
    EXPECT_EQ(versionLine("Core", "0.1.30"), "Core v0.1.30");
    EXPECT_EQ(versionLine("Tarnwick", ""), "Tarnwick");
}

} // namespace
} // namespace tarnwick::gui

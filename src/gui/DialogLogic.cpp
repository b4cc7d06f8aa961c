// The window's decisions that need no window: texts, the play button's states, slider maths and export
// naming.
#include "gui/DialogLogic.h"

#include "core/FormatRegistry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tarnwick::gui {

namespace {
// "*.okt;*.okta" from "okt;okta".
std::string patternsOf(const std::string& extensions) {
    // "okt" with no ';' gives find == npos, and substr then takes the rest of the string; an empty
    // input yields "*.".
    std::string patterns;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = extensions.find(';', start);
        patterns += "*." + extensions.substr(start, end - start);
        if (end == std::string::npos) return patterns;
        patterns += ';';
        start = end + 1;
    }
}
} // namespace

// Builds "label|patterns|" pairs, starting with the combined entry. The final extra "|" leaves an
// empty field that splitFilter treats as the end.
std::string openFilter() {
    std::string all;
    std::string each;
    std::vector<std::string> listed;
    for (const FormatInfo& format : formatTable()) {
        const std::string patterns = patternsOf(format.extensions);
        // Formats that share an extension (the two DSM ones) list it once among all.
        if (std::find(listed.begin(), listed.end(), patterns) == listed.end()) {
            all += (all.empty() ? "" : ";") + patterns;
            listed.push_back(patterns);
        }
        // filterName is preferred when set; otherwise the format's description labels the entry.
        each += std::string(format.filterName != nullptr ? format.filterName : format.description) + " (" +
                patterns + ")|" + patterns + "|";
    }
    return "All supported modules|" + all + "|" + each + "|";
}

std::string statusText(const PlaybackSnapshot& view, const std::vector<std::string>& warnings) {
    // Stopped or paused shows fixed text plus each warning after " - "; a paused flag without
    // playing still counts as idle.
    if (!view.playing || view.paused) {
        std::string text = view.playing ? kPausedStatus : kIdleStatus;
        for (const std::string& warning : warnings) text += " - " + warning;
        return text;
    }
    // snprintf truncates the text to 159 characters if the numbers ever make it longer.
    char text[160];
    std::snprintf(text, sizeof text, "Status: Playing %i/%i [%i], Chn:%i/%i, BPM:%i, Speed:%i", view.order,
                  view.orderCount, view.row, view.activeChannels, view.mixedChannels, view.bpm, view.speed);
    return text;
}

std::string subsongCounterText(bool hasSubsongs, int currentSubsong, int subsongCount) {
    if (!hasSubsongs) return "n/a";
    char text[32];
    // currentSubsong counts from 0 and is shown from 1: index 0 of 3 reads "1/3".
    std::snprintf(text, sizeof text, "%i/%i", currentSubsong + 1, subsongCount);
    return text;
}

// The action follows the button's current label. When not playing, or when the label is neither
// Pause nor Resume, playback starts afresh.
PlayAction playToggleAction(bool playing, const std::string& buttonText) {
    if (playing && buttonText == kPauseText) return PlayAction::Pause;
    if (playing && buttonText == kResumeText) return PlayAction::Resume;
    return PlayAction::Start;
}

std::optional<int> sliderValueAtPoint(int coord, int left, int right, int minimum, int maximum) {
    if (right <= left) return std::nullopt;
    const double t = static_cast<double>(coord - left) / static_cast<double>(right - left);
    const double n = static_cast<double>(maximum) - minimum + 1;
    return static_cast<int>(std::trunc(minimum + n * t + 0.5 - t));
}

int positionSliderValue(float percent) {
    // The negated test also sends NaN to 0; otherwise percent becomes hundredths, so 12.345 gives
    // 1234.
    if (!(percent > 0.0f)) return 0;
    if (percent >= 100.0f) return 10000;
    return static_cast<int>(percent * 100.0f);
}

float seekPercentForSlider(int sliderValue) {
    // Inverse of positionSliderValue: 1234 gives 12.34 percent.
    return static_cast<float>(sliderValue) * 0.01f;
}

std::string exportDefaultName(const std::string& loadedPath) {
    // "song.mod" gives "song"; "/a.b/song" keeps its name because the dot is before nameStart;
    // "/x/.hidden" is kept because the dot equals nameStart.
    const std::size_t slash = loadedPath.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = loadedPath.find_last_of('.');
    // A dot in a folder name is no extension, nor is the leading dot of a hidden file's name.
    if (dot == std::string::npos || dot <= nameStart) return loadedPath;
    return loadedPath.substr(0, dot);
}

namespace {
// Parsing stops at the first empty field or at the end of the string, so the "||" ending of
// openFilter marks the end and anything after it is ignored.
std::vector<std::string> splitFilter(const std::string& filter) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < filter.size()) {
        const std::size_t bar = filter.find('|', start);
        const std::size_t end = bar == std::string::npos ? filter.size() : bar;
        // An empty field is the filter's terminator.
        if (end == start) break;
        fields.push_back(filter.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}
} // namespace

// index counts label and pattern pairs, the combined entry first; the pattern field loses its
// first character, so "*.mod" gives ".mod".
std::optional<std::string> filterExtension(const std::string& filter, int index) {
    if (index < 0) return std::nullopt;
    const std::vector<std::string> fields = splitFilter(filter);
    const std::size_t pattern = static_cast<std::size_t>(index) * 2 + 1;
    if (pattern >= fields.size()) return std::nullopt;
    return fields[pattern].substr(1);
}

std::string nameForType(const std::string& name, const std::string& oldExtension,
                        const std::string& newExtension) {
    // The name must be longer than the extension, so a bare ".mod" is kept as it is.
    if (oldExtension.empty() || name.size() <= oldExtension.size()) return name;
    const std::size_t start = name.size() - oldExtension.size();
    // The suffix is compared case-insensitively: "Song.MOD" with ".mod" and ".xm" gives "Song.xm";
    // with no match the name is returned unchanged.
    for (std::size_t i = 0; i < oldExtension.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[start + i])) !=
            std::tolower(static_cast<unsigned char>(oldExtension[i])))
            return name;
    return name.substr(0, start) + newExtension;
}

// Joins the fields before the terminator with single bars, so the result carries no trailing or
// empty fields.
std::string toolkitFilter(const std::string& filter) {
    std::string result;
    for (const std::string& field : splitFilter(filter)) {
        if (!result.empty()) result += '|';
        result += field;
    }
    return result;
}

ExportTarget exportTarget(const std::string& chosenPath, const std::string& extension) {
    const std::size_t slash = chosenPath.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // Any dot in the file name, even a leading one, counts as a chosen extension; only names
    // without one get the extension and the true flag: "out/song" with ".xm" gives "out/song.xm".
    if (chosenPath.find('.', nameStart) != std::string::npos) return {chosenPath, false};
    return {chosenPath + extension, true};
}

std::string versionLine(const std::string& name, const std::string& version) {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // Exactly three integers are needed: "0.1.30" gives "Core v0.1.30", while "" or "1.2" give the
    // bare name.
    if (std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch) != 3) return name;
    char text[64];
    std::snprintf(text, sizeof text, " v%i.%i.%i", major, minor, patch);
    return name + text;
}

std::string loadErrorText(const std::string& path, const std::string& reason, bool fileReadable) {
    std::string text = path + ": " + reason;
    // The advice is added only when the file itself could be read.
    if (fileReadable) text += std::string("\n\n") + kLoadErrorAdvice;
    return text;
}

std::string exportErrorText(const std::string& path, const std::string& reason) {
    // An empty reason is replaced by a generic sentence.
    return "The song could not be exported to " + path + ":\n" +
           (reason.empty() ? std::string("the file could not be written") : reason);
}

std::string deviceErrorText(const std::string& device, const std::string& reason) {
    // A given reason replaces the default sentence; the hint about choosing another device is
    // always appended.
    std::string text = reason.empty() ? "The audio device \"" + device + "\" could not be opened." : reason;
    text +=
        "\n\nThe sound goes to the ALSA device \"" + device +
        "\". To use another one, start tarnwick-gui with TARNWICK_AUDIO_DEVICE set to its name, for "
        "example TARNWICK_AUDIO_DEVICE=plughw:1 tarnwick-gui (or TARNWICK_AUDIO_DEVICE=null for silence).";
    return text;
}

int sliderValueForKey(SliderKey key, int value, int minimum, int maximum) {
    // Computed in long long so that maximum - minimum cannot overflow int.
    const long long span = static_cast<long long>(maximum) - minimum;
    // A line step is 1% of the span and a page step 10%, each at least 1: 0..10000 gives 100 and
    // 1000.
    const auto line = static_cast<int>(std::max<long long>(1, span / 100));
    const auto page = static_cast<int>(std::max<long long>(1, span / 10));
    long long next = value;
    switch (key) {
    case SliderKey::Left:
    case SliderKey::Down: next -= line; break;
    case SliderKey::Right:
    case SliderKey::Up: next += line; break;
    case SliderKey::PageDown: next -= page; break;
    case SliderKey::PageUp: next += page; break;
    case SliderKey::Home: next = minimum; break;
    case SliderKey::End: next = maximum; break;
    }
    // The upper bound std::max(minimum, maximum) keeps clamp's bounds ordered; if maximum <
    // minimum, the result is minimum.
    return static_cast<int>(std::clamp<long long>(next, minimum, std::max(minimum, maximum)));
}

} // namespace tarnwick::gui

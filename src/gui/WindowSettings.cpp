// What the window remembers between runs, in the settings file the command line reads.
#include "gui/WindowSettings.h"

#include "app/SettingsFile.h"
#include "core/BinaryFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tarnwick::gui {

namespace {
constexpr const char* kVolume = "volume";
constexpr const char* kDevice = "device";
constexpr const char* kInterpolation = "interpolation";
constexpr const char* kSeparation = "stereo-separation";
constexpr const char* kGain = "gain";
constexpr const char* kGeometry = "window-geometry";
constexpr const char* kLastFolder = "window-last-folder";
constexpr const char* kRecentFile = "window-recent-file";
constexpr const char* kRepeat = "window-repeat";
// Every key the window writes must be listed here. mergeWindowSettings replaces or drops old lines
// only for these keys, so a key that is missing from the list would keep its old lines and gain an
// appended one on each save.
constexpr std::array<const char*, 9> kOwnedKeys = {kVolume,   kDevice,     kInterpolation, kSeparation, kGain,
                                                   kGeometry, kLastFolder, kRecentFile,    kRepeat};

// The key of a `key = value` line; "" for blank lines, comments and lines without '='.
std::string keyOf(const std::string& line, std::string* value = nullptr) {
    std::string key;
    std::string text;
    if (readSettingsLine(line, key, text) != SettingsLine::Entry) return {};
    if (value != nullptr) *value = text;
    return key;
}

// Reads the whole text as a base-10 whole number. A trailing character such as in "12x" or "12 "
// fails the end check, and a value out of long's range fails through errno; the caller checks the
// allowed range.
std::optional<long> wholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno only on a range error, so it is cleared first so that a value left over
    // from an earlier call cannot reject a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return std::nullopt;
    return value;
}

std::optional<double> realNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod turns "inf", "nan" and too large numbers into values that are not finite, and those
    // are rejected here.
    if (*end != 0 || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A value that a line can hold as it is: a newline would start a line of its own (a file named
// "x\ndevice = y" must not set the device), and blanks at either end would be trimmed away.
bool storable(const std::string& value) {
    return !value.empty() && value.find_first_of("\r\n") == std::string::npos && trimBlanks(value) == value;
}

// The lines come out in a fixed order, one per present setting and one per recent file. A value
// that cannot be stored, such as an empty device, is left out with no error.
std::vector<std::string> ownedLines(const WindowSettings& s) {
    std::vector<std::string> lines;
    const auto add = [&lines](const char* key, const std::string& value) {
        if (storable(value)) lines.push_back(std::string(key) + " = " + value);
    };
    if (s.volume) add(kVolume, std::to_string(*s.volume));
    if (s.device) add(kDevice, *s.device);
    if (s.interpolation) add(kInterpolation, *s.interpolation);
    if (s.stereoSeparation) add(kSeparation, std::to_string(*s.stereoSeparation));
    if (s.gainDb) {
        char text[32];
        // "%g" keeps six significant digits: -3.5 is written as "-3.5", but 1.234567 becomes
        // "1.23457", which then reads back slightly changed.
        std::snprintf(text, sizeof text, "%g", *s.gainDb);
        add(kGain, text);
    }
    if (s.geometry) add(kGeometry, *s.geometry);
    if (s.lastFolder) add(kLastFolder, *s.lastFolder);
    for (const std::string& file : s.recentFiles) add(kRecentFile, file);
    if (s.repeat) add(kRepeat, repeatModeWord(*s.repeat));
    return lines;
}
} // namespace

// Unknown keys and lines that are not entries are ignored. For a key that holds one value, each
// valid line overwrites the one before, so the last valid line wins, and an invalid later line
// keeps the earlier value: "volume = 20" then "volume = 300" gives 20.
WindowSettings parseWindowSettings(const std::string& text) {
    WindowSettings s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string value;
        const std::string key = keyOf(line, &value);
        if (key == kVolume) {
            if (const auto v = wholeNumber(value); v && *v >= 0 && *v <= 256) s.volume = static_cast<int>(*v);
        } else if (key == kDevice) {
            if (!value.empty()) s.device = value;
        } else if (key == kInterpolation) {
            if (!value.empty()) s.interpolation = value;
        } else if (key == kSeparation) {
            if (const auto v = wholeNumber(value); v && *v >= 0 && *v <= 200)
                s.stereoSeparation = static_cast<int>(*v);
        } else if (key == kGain) {
            if (const auto v = realNumber(value); v && *v >= -24.0 && *v <= 24.0) s.gainDb = *v;
        } else if (key == kGeometry) {
            if (parseGeometry(value)) s.geometry = value;
        } else if (key == kLastFolder) {
            if (!value.empty()) s.lastFolder = value;
        } else if (key == kRecentFile) {
            // Recent files keep file order, skip repeats and stop taking lines once
            // kMaxRecentFiles are held.
            if (!value.empty() && static_cast<int>(s.recentFiles.size()) < WindowSettings::kMaxRecentFiles &&
                std::find(s.recentFiles.begin(), s.recentFiles.end(), value) == s.recentFiles.end())
                s.recentFiles.push_back(value);
        } else if (key == kRepeat) {
            if (const auto mode = repeatModeNamed(value)) s.repeat = mode;
        }
    }
    return s;
}

// Example: old text "volume = 10", "# c", "volume = 20" with volume 30 gives "volume = 30", "# c":
// the first old line is replaced and the second dropped. If volume is absent, both are dropped,
// because no fresh line matches them.
std::string mergeWindowSettings(const std::string& oldText, const WindowSettings& settings) {
    const std::vector<std::string> fresh = ownedLines(settings);
    std::vector<bool> written(fresh.size(), false);
    std::string out;
    std::istringstream in(oldText);
    std::string line;
    while (std::getline(in, line)) {
        // Comments and blank lines give the key "", which matches no owned key, so they are copied
        // unchanged.
        const std::string key = keyOf(line);
        const bool owned = std::find_if(kOwnedKeys.begin(), kOwnedKeys.end(),
                                        [&key](const char* k) { return key == k; }) != kOwnedKeys.end();
        if (!owned) {
            out += line + "\n";
            continue;
        }
        // The first line of this key left unwritten takes the next new line with the key; extra old lines
        // of it go.
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            if (!written[i] && keyOf(fresh[i]) == key) {
                out += fresh[i] + "\n";
                written[i] = true;
                break;
            }
        }
    }
    // Fresh lines with no old line to replace, such as a third recent file when the file had two,
    // are appended in ownedLines order.
    for (std::size_t i = 0; i < fresh.size(); ++i)
        if (!written[i]) out += fresh[i] + "\n";
    return out;
}

void addRecentFile(WindowSettings& settings, const std::string& path) {
    auto& list = settings.recentFiles;
    // Every copy of `path` is removed first, so [a,b,c] plus b becomes [b,a,c]. Trimming then
    // drops the oldest entries from the end.
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    list.insert(list.begin(), path);
    if (static_cast<int>(list.size()) > WindowSettings::kMaxRecentFiles)
        list.resize(WindowSettings::kMaxRecentFiles);
}

std::string geometryText(const WindowGeometry& g) {
    return std::to_string(g.x) + "," + std::to_string(g.y) + "," + std::to_string(g.width) + "," +
           std::to_string(g.height) + (g.maximized ? ",maximized" : "");
}

std::optional<WindowGeometry> parseGeometry(const std::string& text) {
    WindowGeometry g;
    char rest[16] = {};
    // The literal comma before %15s means that "10,20,800,600" yields 4 fields and
    // "-1920,0,800,600,maximized" yields 5 with a negative x allowed; rest has room for 15
    // characters and the terminator.
    const int fields = std::sscanf(text.c_str(), "%d,%d,%d,%d,%15s", &g.x, &g.y, &g.width, &g.height, rest);
    if (fields < 4 || g.width <= 0 || g.height <= 0 || g.width > 32767 || g.height > 32767)
        return std::nullopt;
    if (fields == 5) {
        if (std::strcmp(rest, "maximized") != 0) return std::nullopt;
        g.maximized = true;
    }
    return g;
}

bool readTextFile(const std::string& path, std::string& text, std::string& error) {
    // The text is cleared first, so no failure leaves earlier content in it, and a missing file
    // returns true with empty text.
    text.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A file that does not exist yet, as on a first run, is not an error.
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    text = all.str();
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ec;
    // Creating folders that already exist succeeds; only a real failure sets ec.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (ec) {
        error = "cannot make the folder " + target.parent_path().string() + ": " + ec.message();
        return false;
    }
    // The settings may name the user's files and folders: readable by the user alone, as the file was.
    struct stat old {};
    // An existing file keeps its mode bits; a new one gets 0600, read and write for the owner
    // only.
    const int permissions = ::stat(path.c_str(), &old) == 0 ? static_cast<int>(old.st_mode & 07777) : 0600;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The name is qualified so that the call goes to the byte-writing function of the enclosing
    // namespace, not to this function of the same name.
    return tarnwick::writeFileAtomically(path, {bytes, text.size()}, &error, permissions);
}

} // namespace tarnwick::gui

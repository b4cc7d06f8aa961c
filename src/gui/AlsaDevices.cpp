// The ALSA playback devices present, for the Preferences' device list.
#include "gui/AlsaDevices.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tarnwick::gui {

namespace {
// snd_device_name_get_hint hands back a malloc'd string that the caller must free, so it is owned
// by a unique_ptr with std::free; an absent hint (null) becomes "".
std::string hint(const void* entry, const char* id) {
    const std::unique_ptr<char, decltype(&std::free)> text(snd_device_name_get_hint(entry, id), &std::free);
    return text ? std::string(text.get()) : std::string();
}
} // namespace

std::vector<SoundDevice> alsaPlaybackDevices() {
    // "default" comes first even when enumeration fails, so the list is never empty.
    std::vector<SoundDevice> devices{{"default", "The desktop's sound output"}};
    void** hints = nullptr;
    // Card -1 asks for the hints of every card; on failure the list is just "default" and "null".
    if (snd_device_name_hint(-1, "pcm", &hints) == 0 && hints != nullptr) {
        for (void** entry = hints; *entry != nullptr; ++entry) {
            const std::string name = hint(*entry, "NAME");
            const std::string direction = hint(*entry, "IOID");
            // No IOID means both ways.
            if (name.empty() || direction == "Input" || name == "null") continue;
            std::string description = hint(*entry, "DESC");
            // Only the first line of the description is kept; with no newline, find gives npos and
            // the whole text stays.
            description = description.substr(0, description.find('\n'));
            // When a name is listed twice, the first description seen is the one kept.
            if (std::none_of(devices.begin(), devices.end(),
                             [&name](const SoundDevice& d) { return d.name == name; }))
                devices.push_back({name, description});
        }
        // The hints are freed only after every string has been copied out of them.
        snd_device_name_free_hint(hints);
    }
    devices.push_back({"null", "Silence"});
    return devices;
}

} // namespace tarnwick::gui

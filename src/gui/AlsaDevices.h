// The ALSA playback devices present, for the Preferences' device list.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::gui {

struct SoundDevice {
    std::string name;        // what ALSA opens ("default", "plughw:CARD=PCH,DEV=0"...)
    std::string description; // its first line of description, "" when ALSA gives none
};

// "default" first, then every device ALSA lists that can play, then "null" (silence).
[[nodiscard]] std::vector<SoundDevice> alsaPlaybackDevices();

} // namespace tarnwick::gui

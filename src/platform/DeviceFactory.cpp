// Chooses the ALSA device name and makes AlsaOutputDevices for it.
#include "platform/DeviceFactory.h"

#include "platform/AlsaOutputDevice.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace tarnwick {

std::string alsaDeviceName(const std::string& deviceName) {
    if (!deviceName.empty()) return deviceName;
    // A variable that is set but empty counts as unset, so the fallback is reached.
    if (const char* fromEnvironment = std::getenv("TARNWICK_AUDIO_DEVICE");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    return "default";
}

OutputDeviceFactory alsaDeviceFactory(std::string deviceName) {
    // The name is resolved once, when the factory is made; every call of it then makes a new
    // AlsaOutputDevice on that name.
    return [name = alsaDeviceName(deviceName)]() -> std::unique_ptr<OutputDevice> {
        return std::make_unique<AlsaOutputDevice>(name);
    };
}

} // namespace tarnwick

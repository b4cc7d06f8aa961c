// Makes the ALSA output devices that the command line and the window play through.
#pragma once

#include "mixer/OutputDevice.h"

#include <string>

namespace tarnwick {

// The ALSA device to use: deviceName when given, else $TARNWICK_AUDIO_DEVICE when set, else "default".
[[nodiscard]] std::string alsaDeviceName(const std::string& deviceName = {});

// A factory of AlsaOutputDevices for the device that alsaDeviceName(deviceName) names at this call.
[[nodiscard]] OutputDeviceFactory alsaDeviceFactory(std::string deviceName = {});

} // namespace tarnwick

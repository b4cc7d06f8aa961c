// Result codes that fallible engine operations return: success, audio device failures, memory, format.
#pragma once

namespace tarnwick {

constexpr int kOk = 0;
constexpr int kErrNoDevice = -1;
constexpr int kErrDeviceQuery = -2;
constexpr int kErrDeviceCaps = -3;
constexpr int kErrUnsupportedFormat = -4;
constexpr int kErrDeviceClose = -5;
constexpr int kErrDeviceSetup = -6;
constexpr int kErrMemory = -7;    // out of memory, or data the song cannot hold or read
constexpr int kErrNotFormat = -8; // not this format, or an unsupported variant

} // namespace tarnwick

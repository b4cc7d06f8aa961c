// Reads a region of the X11 screen, for the window's self-test picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::gui {

// Fills rgb with width x height pixels (3 bytes each) of the default X display's root window from (x, y).
// False, with the reason in error, when there is no X display or the region cannot be read.
[[nodiscard]] bool grabScreenRegion(int x, int y, int width, int height, std::vector<std::uint8_t>& rgb,
                                    std::string& error);

} // namespace tarnwick::gui

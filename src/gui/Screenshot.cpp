// Reads a region of the X11 screen, for the window's self-test picture.
#include "gui/Screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace tarnwick::gui {

namespace {
// Counts the zero bits below the lowest set bit of a mask, which is how far that channel's field
// must be shifted down to start at bit 0. A zero mask stops at once and gives 0.
int shiftOf(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1UL) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales one colour field to 0..255. For example, a mask of 0xF800 shifts by 11 and has a maximum
// of 31, so a field of 31 gives 255 and a field of 16 gives 16*255/31 = 131. A zero mask returns 0
// before the division.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const unsigned long value = (pixel & mask) >> shiftOf(mask);
    const unsigned long maximum = mask >> shiftOf(mask);
    return static_cast<std::uint8_t>(value * 255 / maximum);
}
} // namespace

// Opens its own display connection on each call. The unique_ptr deleters close the display and
// free the image on every return path, including the failing ones.
bool grabScreenRegion(int x, int y, int width, int height, std::vector<std::uint8_t>& rgb,
                      std::string& error) {
    if (width <= 0 || height <= 0) {
        error = "empty region";
        return false;
    }
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) {
        error = "no X display";
        return false;
    }
    const std::unique_ptr<XImage, int (*)(XImage*)> image(
        XGetImage(display.get(), DefaultRootWindow(display.get()), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap),
        [](XImage* img) { return XDestroyImage(img); });
    if (!image) {
        error = "the screen region cannot be read";
        return false;
    }
    // Row-major R, G, B bytes, three per pixel. The size is computed in size_t, so width*height*3
    // is not limited by int.
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::size_t out = 0;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // Reading each pixel through XGetPixel and the image's own masks makes the conversion
            // independent of the server's depth and byte order.
            const unsigned long pixel = XGetPixel(image.get(), column, row);
            rgb[out++] = channel(pixel, image->red_mask);
            rgb[out++] = channel(pixel, image->green_mask);
            rgb[out++] = channel(pixel, image->blue_mask);
        }
    }
    return true;
}

} // namespace tarnwick::gui

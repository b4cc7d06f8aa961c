// The program's own pictures, drawn at run time: the application icon and the volume speaker.
#include "gui/Artwork.h"

#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tarnwick::gui {

namespace {
// A shape on a 64 x 64 canvas: whether a point lies inside, and its colour.
struct Shape {
    // Tested in 64 x 64 canvas coordinates, whatever the output pixel size.
    std::function<bool(double, double)> inside;
    wxColour colour;
};

// A point is inside when it lies in the box and within r of the nearest point of the box shrunk by
// r on each side. Example: for (4,4,60,60,10), the corner point (4,4) clamps to (14,14), at a
// distance of about 14.1, which is more than 10, so the corner is cut. std::clamp needs 2r to be
// no more than the width and the height.
std::function<bool(double, double)> roundedRect(double x0, double y0, double x1, double y1, double r) {
    return [=](double x, double y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        const double cx = std::clamp(x, x0 + r, x1 - r);
        const double cy = std::clamp(y, y0 + r, y1 - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
}

// Paints the shapes in order with 4 x 4 samples per pixel; uncovered parts stay transparent.
wxBitmap rasterise(const std::vector<Shape>& shapes, int width, int height) {
    wxImage image(width, height);
    image.InitAlpha();
    constexpr int kSamples = 4;
    // Maps pixels onto the canvas: at 16 pixels, scale 4 makes each pixel cover 4 x 4 canvas
    // units, sampled at the centres of 16 sub-cells (the first at 0.5, 0.5).
    const double scaleX = 64.0 / width;
    const double scaleY = 64.0 / height;
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            double red = 0, green = 0, blue = 0;
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) * scaleX;
                    const double y = (py + (sy + 0.5) / kSamples) * scaleY;
                    const Shape* top = nullptr;
                    // The last matching shape wins, so shapes later in the vector paint over
                    // earlier ones.
                    for (const Shape& shape : shapes)
                        if (shape.inside(x, y)) top = &shape;
                    if (top == nullptr) continue;
                    red += top->colour.Red();
                    green += top->colour.Green();
                    blue += top->colour.Blue();
                    ++covered;
                }
            }
            // Pixels with no covered sample become fully transparent black.
            if (covered == 0) {
                image.SetRGB(px, py, 0, 0, 0);
                image.SetAlpha(px, py, 0);
                continue;
            }
            // Colour is averaged over the covered samples only, so edges do not darken; coverage
            // goes into alpha instead. Example: 8 of 16 covered gives alpha 255*8/16 = 127.
            image.SetRGB(px, py, static_cast<unsigned char>(red / covered),
                         static_cast<unsigned char>(green / covered),
                         static_cast<unsigned char>(blue / covered));
            image.SetAlpha(px, py, static_cast<unsigned char>(255 * covered / (kSamples * kSamples)));
        }
    }
    return wxBitmap(image);
}
} // namespace

wxBitmap appIconBitmap(int size) {
    const wxColour panel(0x24, 0x32, 0x4a);
    const wxColour cell(0x6f, 0x8f, 0xc4);
    const wxColour cursor(0xf2, 0xa5, 0x3a);
    const wxColour cursorCell(0x3a, 0x2a, 0x10);
    // The panel comes first so every later shape paints over it.
    std::vector<Shape> shapes{{roundedRect(4, 4, 60, 60, 10), panel}};
    // Three channels of pattern cells, one row of them under the play cursor.
    shapes.push_back({roundedRect(8, 30, 56, 38, 2), cursor});
    for (int row = 0; row < 6; ++row) {
        // Rows sit at y 12, 19 and 26, then 3 units lower: row 4 at 43 and row 5 at 50. Row 3 is
        // replaced by a thin cell at 32.5 to 35.5 inside the cursor bar (30 to 38). Columns start
        // at x 12, 27 and 42 and are 11 wide.
        const double y = 12 + row * 7 + (row >= 3 ? 3 : 0);
        const bool onCursor = row == 3;
        for (int column = 0; column < 3; ++column) {
            const double x = 12 + column * 15;
            shapes.push_back({roundedRect(x, onCursor ? 32.5 : y, x + 11, onCursor ? 35.5 : y + 3, 1),
                              onCursor ? cursorCell : cell});
        }
    }
    return rasterise(shapes, size, size);
}

wxIconBundle appIcons() {
    wxIconBundle bundle;
    // Each size is rasterised separately rather than scaled from one bitmap.
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        wxIcon icon;
        icon.CopyFromBitmap(appIconBitmap(size));
        bundle.AddIcon(icon);
    }
    return bundle;
}

wxBitmap speakerBitmap(int width, int height, const wxColour& colour) {
    std::vector<Shape> shapes;
    // Box and cone of the speaker on the left half of the canvas.
    shapes.push_back({[](double x, double y) { return x >= 6 && x <= 18 && y >= 24 && y <= 40; }, colour});
    shapes.push_back({[](double x, double y) {
                          if (x < 18 || x > 32) return false;
                          // The cone's half-height grows linearly from 8 at x 18 to 8 + 14*16/14 =
                          // 24 at x 32, so its right edge spans y 8 to 56.
                          const double spread = 8 + (x - 18) * (16.0 / 14.0);
                          return std::abs(y - 32) <= spread;
                      },
                      colour});
    // Two sound waves to its right.
    for (const double radius : {10.0, 18.0}) {
        shapes.push_back({[radius](double x, double y) {
                              const double dx = x - 32;
                              const double dy = y - 32;
                              const double distance = std::sqrt(dx * dx + dy * dy);
                              // Each wave is a ring 4.4 units thick around (32,32), limited to the
                              // right-hand wedge where |dy| < 1.4*dx, which is about 54 degrees
                              // either side of horizontal.
                              return dx > 0 && std::abs(dy) < dx * 1.4 && std::abs(distance - radius) <= 2.2;
                          },
                          colour});
    }
    // Width and height are scaled separately, so non-square output stretches the drawing.
    return rasterise(shapes, width, height);
}

} // namespace tarnwick::gui

// The program's own pictures, drawn at run time: the application icon and the volume speaker.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/iconbndl.h>

namespace tarnwick::gui {

// The application icon (the same design as packaging/tarnwick.svg) at `size` pixels square.
[[nodiscard]] wxBitmap appIconBitmap(int size);
[[nodiscard]] wxIconBundle appIcons();
// A small loudspeaker in `colour`, for beside the volume slider.
[[nodiscard]] wxBitmap speakerBitmap(int width, int height, const wxColour& colour);

} // namespace tarnwick::gui

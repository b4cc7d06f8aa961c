// The Pattern page: the pattern playing as a tracker shows it, the current row highlighted and kept in the
// middle, one column per channel; and the strip of channel meters under the sliders.
#pragma once

#include <wx/scrolwin.h>
#include <wx/window.h>

#include <vector>

namespace tarnwick {
class CPlayerApp;
}

namespace tarnwick::gui {

class CPatternView : public wxScrolledCanvas {
  public:
    CPatternView(wxWindow* parent, CPlayerApp& app);
    // Follows the playing position; redraws only when the pattern or the row changed.
    void follow();
    [[nodiscard]] int shownPattern() const { return pattern; }
    [[nodiscard]] int shownRow() const { return row; }
    // The row at the middle of the view, for the self-test: -1 when no pattern is shown.
    [[nodiscard]] int centreRow() const;
    [[nodiscard]] int channelCount() const { return channels; }

  private:
    void OnDraw(wxDC& dc) override;
    void updateVirtualSize();
    void keepRowInView();

    CPlayerApp& app;
    const void* song = nullptr;
    int pattern = -1;
    int row = -1;
    int rows = 0;
    int channels = 0;
    wxFont font;
    int charWidth = 8;
    int lineHeight = 14;
};

class CChannelMeters : public wxWindow {
  public:
    CChannelMeters(wxWindow* parent, CPlayerApp& app);
    // Reads the levels and redraws; bars fall back slowly, as meters do.
    void update();
    [[nodiscard]] const std::vector<float>& shown() const { return levels; }

  private:
    void onPaint(wxPaintEvent& event);

    CPlayerApp& app;
    std::vector<float> levels;
    std::vector<float> latest;
};

} // namespace tarnwick::gui

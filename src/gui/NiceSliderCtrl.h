// A slider whose thumb jumps to the clicked point, follows the mouse while the button is held and answers the
// arrow, page and Home/End keys.
#pragma once

#include <wx/control.h>

namespace tarnwick::gui {

// Reports moves to its parent as scroll events: wxEVT_SCROLL_THUMBTRACK while the thumb moves and
// wxEVT_SCROLL_THUMBRELEASE when a drag that moved it ends. The arrow keys step it by a hundredth of its
// range, Page Up and Down by a tenth, Home and End move it to its ends; each key posts both events.
class CNiceSliderCtrl : public wxControl {
  public:
    CNiceSliderCtrl() = default;
    CNiceSliderCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

    void SetRange(int minimum, int maximum);
    [[nodiscard]] int GetMin() const { return minValue; }
    [[nodiscard]] int GetMax() const { return maxValue; }
    [[nodiscard]] int GetValue() const { return value; }
    // Clamped into the range.
    void SetValue(int newValue);

    // Set by a click on the control or a key that moves it; the window acts on this slider's notifications
    // only while it is set, so moves made by the program itself are not taken for the user's.
    [[nodiscard]] bool hasUserInput() const { return userInput; }
    [[nodiscard]] bool isDragging() const { return dragging; }
    // The span of the thumb's centre, in client coordinates.
    [[nodiscard]] wxRect channelRect() const;

  protected:
    wxSize DoGetBestSize() const override;

  private:
    bool setPositionFromPoint(const wxPoint& point);
    void notify(wxEventType type);
    [[nodiscard]] int thumbRadius() const;
    void onPaint(wxPaintEvent& event);
    void onLeftDown(wxMouseEvent& event);
    void onMotion(wxMouseEvent& event);
    void onLeftUp(wxMouseEvent& event);
    void onKeyDown(wxKeyEvent& event);
    void onCaptureLost(wxMouseCaptureLostEvent& event);

    int minValue = 0;
    int maxValue = 100;
    int value = 0;
    bool dragging = false;
    bool movedDuringDrag = false;
    bool userInput = false;

    wxDECLARE_DYNAMIC_CLASS(CNiceSliderCtrl);
};

} // namespace tarnwick::gui

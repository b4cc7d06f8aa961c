// A slider whose thumb jumps to the clicked point, follows the mouse while the button is held and answers the
// arrow, page and Home/End keys.
#include "gui/NiceSliderCtrl.h"

#include "gui/DialogLogic.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include <algorithm>

namespace tarnwick::gui {

wxIMPLEMENT_DYNAMIC_CLASS(CNiceSliderCtrl, wxControl);

CNiceSliderCtrl::CNiceSliderCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size) {
    Create(parent, id, pos, size);
}

bool CNiceSliderCtrl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size) {
    if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxWANTS_CHARS)) return false;
    // The toolkit paints the window's own theme background behind the groove and thumb.
    SetThemeEnabled(true);
    Bind(wxEVT_PAINT, &CNiceSliderCtrl::onPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CNiceSliderCtrl::onLeftDown, this);
    Bind(wxEVT_LEFT_DCLICK, &CNiceSliderCtrl::onLeftDown, this);
    Bind(wxEVT_MOTION, &CNiceSliderCtrl::onMotion, this);
    Bind(wxEVT_LEFT_UP, &CNiceSliderCtrl::onLeftUp, this);
    Bind(wxEVT_KEY_DOWN, &CNiceSliderCtrl::onKeyDown, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &CNiceSliderCtrl::onCaptureLost, this);
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    });
    return true;
}

void CNiceSliderCtrl::SetRange(int minimum, int maximum) {
    minValue = minimum;
    maxValue = std::max(minimum, maximum);
    SetValue(value);
}

void CNiceSliderCtrl::SetValue(int newValue) {
    newValue = std::clamp(newValue, minValue, maxValue);
    if (newValue == value) return;
    value = newValue;
    Refresh(false);
}

wxSize CNiceSliderCtrl::DoGetBestSize() const {
    return FromDIP(wxSize(100, 20));
}

int CNiceSliderCtrl::thumbRadius() const {
    const int height = GetClientSize().y;
    return std::max(3, std::min(height / 2 - 1, FromDIP(7)));
}

wxRect CNiceSliderCtrl::channelRect() const {
    const wxSize size = GetClientSize();
    const int inset = thumbRadius() + 1;
    return {inset, size.y / 2 - 2, std::max(0, size.x - 2 * inset), 4};
}

bool CNiceSliderCtrl::setPositionFromPoint(const wxPoint& point) {
    const wxRect channel = channelRect();
    const std::optional<int> target = sliderValueAtPoint(
        point.x, channel.GetLeft(), channel.GetLeft() + channel.GetWidth(), minValue, maxValue);
    // A control squeezed to no width has no point to map.
    if (!target || *target == value) return false;
    // Beyond the channel's ends the point asks for a value outside the range: that counts as a move even
    // though the thumb stays clamped at the end.
    SetValue(*target);
    return true;
}

void CNiceSliderCtrl::notify(wxEventType type) {
    if (GetParent() == nullptr) return;
    auto* event = new wxScrollEvent(type, GetId(), value, wxHORIZONTAL);
    event->SetEventObject(this);
    // Posted, so the parent sees it after this handler, as with the native control.
    wxQueueEvent(GetEventHandler(), event);
}

void CNiceSliderCtrl::onLeftDown(wxMouseEvent& event) {
    dragging = true;
    movedDuringDrag = false;
    userInput = true;
    if (!HasCapture()) CaptureMouse();
    SetFocus();
    if (setPositionFromPoint(event.GetPosition())) {
        movedDuringDrag = true;
        notify(wxEVT_SCROLL_THUMBTRACK);
    }
}

void CNiceSliderCtrl::onMotion(wxMouseEvent& event) {
    if (!dragging) {
        event.Skip();
        return;
    }
    if (setPositionFromPoint(event.GetPosition())) {
        movedDuringDrag = true;
        notify(wxEVT_SCROLL_THUMBTRACK);
    }
}

void CNiceSliderCtrl::onLeftUp(wxMouseEvent& event) {
    if (!dragging) {
        event.Skip();
        return;
    }
    dragging = false;
    if (HasCapture()) ReleaseMouse();
    if (setPositionFromPoint(event.GetPosition())) {
        movedDuringDrag = true;
        notify(wxEVT_SCROLL_THUMBTRACK);
    }
    if (movedDuringDrag) {
        notify(wxEVT_SCROLL_THUMBRELEASE);
        movedDuringDrag = false;
    }
}

void CNiceSliderCtrl::onKeyDown(wxKeyEvent& event) {
    SliderKey key = SliderKey::Left;
    switch (event.GetKeyCode()) {
    case WXK_LEFT:
    case WXK_NUMPAD_LEFT: key = SliderKey::Left; break;
    case WXK_RIGHT:
    case WXK_NUMPAD_RIGHT: key = SliderKey::Right; break;
    case WXK_UP:
    case WXK_NUMPAD_UP: key = SliderKey::Up; break;
    case WXK_DOWN:
    case WXK_NUMPAD_DOWN: key = SliderKey::Down; break;
    case WXK_PAGEUP:
    case WXK_NUMPAD_PAGEUP: key = SliderKey::PageUp; break;
    case WXK_PAGEDOWN:
    case WXK_NUMPAD_PAGEDOWN: key = SliderKey::PageDown; break;
    case WXK_HOME:
    case WXK_NUMPAD_HOME: key = SliderKey::Home; break;
    case WXK_END:
    case WXK_NUMPAD_END: key = SliderKey::End; break;
    default:
        // Tab and the window's shortcuts go on as usual.
        event.Skip();
        return;
    }
    // A key that moves the thumb is the user's input as much as a click, so the window acts on it.
    userInput = true;
    const int target = sliderValueForKey(key, value, minValue, maxValue);
    if (target == value) return;
    SetValue(target);
    notify(wxEVT_SCROLL_THUMBTRACK);
    notify(wxEVT_SCROLL_THUMBRELEASE);
}

void CNiceSliderCtrl::onCaptureLost(wxMouseCaptureLostEvent&) {
    dragging = false;
    movedDuringDrag = false;
}

void CNiceSliderCtrl::onPaint(wxPaintEvent&) {
    wxPaintDC dc(this);

    const wxRect channel = channelRect();
    const int span = std::max(1, maxValue - minValue);
    const int thumbX = channel.GetLeft() +
                       static_cast<int>(static_cast<long long>(value - minValue) * channel.GetWidth() / span);
    const int centreY = GetClientSize().y / 2;
    const wxColour accent = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    const wxColour groove = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);

    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(groove));
    dc.DrawRoundedRectangle(channel.GetLeft(), channel.GetTop(), channel.GetWidth(), channel.GetHeight(), 2);
    dc.SetBrush(wxBrush(IsEnabled() ? accent : groove));
    dc.DrawRoundedRectangle(channel.GetLeft(), channel.GetTop(), thumbX - channel.GetLeft() + 1,
                            channel.GetHeight(), 2);

    const int radius = thumbRadius();
    dc.SetPen(wxPen(HasFocus() ? accent : groove, HasFocus() ? 2 : 1));
    dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)));
    dc.DrawCircle(thumbX, centreY, radius);
}

} // namespace tarnwick::gui

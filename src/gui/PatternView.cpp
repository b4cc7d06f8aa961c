// The Pattern page and the channel meters.
#include "gui/PatternView.h"

#include "app/CPlayerApp.h"
#include "app/PatternText.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include <algorithm>
#include <cmath>

namespace tarnwick::gui {

namespace {
// Three-digit row numbers and a space before the first channel.
constexpr int kRowNumberChars = 4;
// A space between channels.
constexpr int kColumnChars = kPatternCellWidth + 1;
// Meters fall by a quarter of their level per display tick (about 6 dB in 0.1 s) when the sound stops.
constexpr float kMeterFall = 0.25f;
// With the top value below, a level of 0.1 is 20·log10(0.1) = -20 dB and fills (-20 + 42) / 36 ≈
// 61% of the bar. Any level at or under -42 dB leaves the bar empty.
constexpr double kMeterFloorDb = -42.0;
constexpr double kMeterTopDb = -6.0;

// Blends each colour channel linearly from a (t = 0) to b (t = 1) and rounds. For example, x = 0,
// y = 200 and t = 0.35 give 70. The difference y - x is taken after promotion to int, so a target
// darker than the start works too. Only red, green and blue are mixed, and the result is built
// from those three alone.
wxColour mix(const wxColour& a, const wxColour& b, double t) {
    const auto channel = [t](unsigned char x, unsigned char y) {
        return static_cast<unsigned char>(std::lround(x + (y - x) * t));
    };
    return {channel(a.Red(), b.Red()), channel(a.Green(), b.Green()), channel(a.Blue(), b.Blue())};
}
} // namespace

// The teletype font gives every glyph the width of "0", so all column arithmetic is done in
// characters and multiplied by charWidth. The max(1, …) keeps the later divisions by lineHeight
// defined. With the scroll rate set to one character by one line, GetViewStart answers in
// characters and lines.
CPatternView::CPatternView(wxWindow* parent, CPlayerApp& playerApp)
    : wxScrolledCanvas(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                       wxHSCROLL | wxVSCROLL | wxBORDER_THEME),
      app(playerApp) {
    // OnDraw clears and paints the whole area itself, so no separate background erase runs under
    // it.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    font = wxFont(wxFontInfo(GetFont().GetPointSize()).Family(wxFONTFAMILY_TELETYPE));
    SetFont(font);
    const wxSize glyph = GetTextExtent("0");
    charWidth = std::max(1, glyph.x);
    lineHeight = std::max(1, glyph.y + FromDIP(1));
    SetScrollRate(charWidth, lineHeight);
    // The view scrolls itself to the playing row; the user scrolls across the channels.
    ShowScrollbars(wxSHOW_SB_DEFAULT, wxSHOW_SB_NEVER);
    // A new height changes how many rows fit, and so the virtual height and the scroll that
    // centres the row. Skip lets the canvas's own size handling run as well.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        keepRowInView();
        event.Skip();
    });
}

// The playing pattern and row are compared with the cached ones. When the app is stopped or
// nothing is loaded, both become -1, and OnDraw then shows its message instead of a pattern.
void CPatternView::follow() {
    const Module* module = app.getModule();
    int nowPattern = -1;
    int nowRow = -1;
    if (module != nullptr && app.isPlaying()) {
        nowPattern = patternAtOrder(*module, app.getOrder());
        nowRow = app.getRow();
    }
    // A different module pointer or pattern resets the row count, the channel count and the
    // virtual size before scrolling.
    if (module != song || nowPattern != pattern) {
        song = module;
        pattern = nowPattern;
        // With no pattern, rows is 0. OnDraw treats that as nothing to draw.
        rows = module != nullptr && pattern >= 0 ? patternRows(*module, pattern) : 0;
        channels = module != nullptr ? app.getChannelCount() : 0;
        row = nowRow;
        updateVirtualSize();
        keepRowInView();
        Refresh();
        return;
    }
    // Within the same pattern, only a new row scrolls and repaints; an unchanged row costs nothing
    // per tick.
    if (nowRow != row) {
        row = nowRow;
        keepRowInView();
        Refresh();
    }
}

int CPatternView::centreRow() const {
    if (pattern < 0) return -1;
    // Row r is drawn half a view below line r of the scrolled area, so the view's first line names the row
    // in its middle.
    int x = 0;
    int y = 0;
    GetViewStart(&x, &y);
    return y;
}

// visible is the client height in lines, less one line for the channel header. For example, a
// client 300 px high with lineHeight 15 gives visible 19. A 64-row pattern then gets a virtual
// height of (64 + 19) × 15 px.
void CPatternView::updateVirtualSize() {
    // The extra rows above and below let the first and last rows sit in the middle too.
    const int visible = std::max(1, GetClientSize().y / lineHeight - 1);
    // The width holds the row-number column plus one cell and a separating space for each channel.
    SetVirtualSize((kRowNumberChars + channels * kColumnChars) * charWidth, (rows + visible) * lineHeight);
}

// The virtual size is refreshed first, so Scroll is not clamped by a height from a smaller window
// or another pattern. The horizontal start x is kept, so centring a row never moves the channels.
// A row of -1 scrolls to the top.
void CPatternView::keepRowInView() {
    updateVirtualSize();
    int x = 0;
    int y = 0;
    GetViewStart(&x, &y);
    // Row r is drawn at line r + visible/2 of the virtual area, so a view starting at r keeps it centred.
    Scroll(x, std::max(0, row));
}

// The DC arrives already shifted for the scroll position, so left and top are the logical
// coordinates of the visible top-left corner. Anything drawn relative to them stays fixed on
// screen, while cells drawn at absolute positions scroll.
void CPatternView::OnDraw(wxDC& dc) {
    const wxColour background = wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX);
    const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT);
    const wxColour highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    const wxColour highlightText = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
    // faint (35% of the way to the text colour) is for empty fields, row numbers and messages.
    // beat is a 7% tint that marks every fourth row.
    const wxColour faint = mix(background, text, 0.35);
    const wxColour beat = mix(background, text, 0.07);
    // The parts of a cell in colours of their own, as trackers show them.
    const wxColour instrument = mix(text, wxColour(40, 110, 200), 0.6);
    const wxColour volume = mix(text, wxColour(30, 150, 60), 0.6);
    const wxColour effect = mix(text, wxColour(190, 70, 40), 0.6);

    int viewX = 0;
    int viewY = 0;
    GetViewStart(&viewX, &viewY);
    const wxSize client = GetClientSize();
    const int left = viewX * charWidth;
    const int top = viewY * lineHeight;
    dc.SetBackground(wxBrush(background));
    dc.Clear();
    dc.SetFont(font);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    const Module* module = app.getModule();
    if (module == nullptr || pattern < 0 || rows <= 0) {
        dc.SetTextForeground(faint);
        dc.DrawText(app.isLoaded() ? "The pattern shows while the song plays." : "No song loaded.",
                    left + charWidth, top + lineHeight);
        return;
    }
    // visible and offset repeat updateVirtualSize's arithmetic, so row r lands on virtual line r +
    // offset below the header.
    const int visible = std::max(1, client.y / lineHeight - 1);
    const int offset = visible / 2;
    // Lines of the virtual area on screen; line L shows row L - offset, below the header line.
    const int firstRow = std::max(0, viewY - offset);
    const int lastRow = std::min(rows - 1, viewY + visible - offset);
    // viewX counts characters, so the first row-number characters map to channel 0. The max covers
    // a negative quotient.
    const int firstChannel = std::max(0, (viewX - kRowNumberChars) / kColumnChars);
    // The +2 takes in the channels cut off at either edge. The min stops at the last channel, and
    // the count can be zero or less when the view starts past it.
    const int channelsShown = std::min(channels - firstChannel, client.x / (kColumnChars * charWidth) + 2);
    // The +1 skips the header line at the top of the view.
    const auto yOf = [&](int r) { return (r + offset + 1) * lineHeight; };

    if (lastRow >= firstRow && channelsShown > 0) {
        const auto cells =
            patternText(*module, pattern, firstRow, lastRow - firstRow + 1, firstChannel, channelsShown);
        for (int r = firstRow; r <= lastRow; ++r) {
            const int y = yOf(r);
            const bool current = r == row;
            // The current row gets the highlight bar. Rows 0, 4, 8 and so on get the faint beat
            // tint.
            if (current || r % 4 == 0) {
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(current ? highlight : beat));
                dc.DrawRectangle(left, y, client.x, lineHeight);
            }
            const std::vector<std::string>& line = cells[static_cast<std::size_t>(r - firstRow)];
            for (std::size_t c = 0; c < line.size(); ++c) {
                // x uses the absolute channel index, so the cells scroll horizontally with the
                // view.
                const int x =
                    (kRowNumberChars + (firstChannel + static_cast<int>(c)) * kColumnChars) * charWidth;
                const std::string& cell = line[c];
                const struct {
                    int at;
                    int width;
                    wxColour colour;
                } parts[] = {{kCellNoteAt, kCellNoteWidth, text},
                             {kCellInstrumentAt, kCellInstrumentWidth, instrument},
                             {kCellVolumeAt, kCellVolumeWidth, volume},
                             {kCellEffectAt, kCellEffectWidth, effect}};
                for (const auto& part : parts) {
                    // A cell too short to hold a part skips that part rather than reading past its
                    // end.
                    if (cell.size() < static_cast<std::size_t>(part.at + part.width)) continue;
                    const std::string piece =
                        cell.substr(static_cast<std::size_t>(part.at), static_cast<std::size_t>(part.width));
                    // A field made only of dots counts as empty and is drawn faint. On the current
                    // row, every part uses the highlight text colour instead.
                    const bool empty = piece.find_first_not_of('.') == std::string::npos;
                    dc.SetTextForeground(current ? highlightText : (empty ? faint : part.colour));
                    dc.DrawText(wxString::FromAscii(piece.c_str()), x + part.at * charWidth, y);
                }
            }
        }
    }
    // Row numbers and the channel header stay put while the channels scroll under them.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(background));
    // This strip is painted over whatever cell text scrolled under the row-number column. Its
    // width stops half a character short of the first channel, and it starts below the header.
    dc.DrawRectangle(left, top + lineHeight, kRowNumberChars * charWidth - charWidth / 2, client.y);
    for (int r = firstRow; r <= lastRow; ++r) {
        if (r == row) {
            dc.SetBrush(wxBrush(highlight));
            dc.DrawRectangle(left, yOf(r), kRowNumberChars * charWidth - charWidth / 2, lineHeight);
        }
        dc.SetTextForeground(r == row ? highlightText : faint);
        // "%3i" pads numbers to three places, which fills kRowNumberChars together with the
        // following space.
        dc.DrawText(wxString::Format("%3i", r), left, yOf(r));
    }
    // The header is painted last, so rows scrolled up behind the top line are hidden under it.
    const wxColour headerBackground = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    dc.SetBrush(wxBrush(headerBackground));
    dc.DrawRectangle(left, top, client.x, lineHeight);
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
    // Header labels use the channels' absolute x. They therefore scroll sideways with their
    // columns but stay on the top line. Numbering starts at 1.
    for (int c = firstChannel; c < firstChannel + channelsShown; ++c)
        dc.DrawText(wxString::Format("Channel %i", c + 1), (kRowNumberChars + c * kColumnChars) * charWidth,
                    top);
}

// Repainting the whole strip on resize is needed because every bar's width depends on the client
// width.
CChannelMeters::CChannelMeters(wxWindow* parent, CPlayerApp& playerApp)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE), app(playerApp) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetMinSize(wxSize(-1, FromDIP(18)));
    SetToolTip("Channel meters: how loud each channel plays");
    Bind(wxEVT_PAINT, &CChannelMeters::onPaint, this);
}

// latest is reused as the read buffer on each call. New channels start at 0, and a change in the
// channel count always forces a repaint.
void CChannelMeters::update() {
    app.channelLevels(latest);
    const bool changed = latest.size() != levels.size();
    levels.resize(latest.size(), 0.0f);
    bool moved = changed;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // A level rises at once to the new reading, clamped to [0, 1], but falls by at most a
        // quarter per call. For example, 0.8 with silence goes to 0.6, then 0.45.
        const float next = std::max(std::clamp(latest[i], 0.0f, 1.0f), levels[i] * (1.0f - kMeterFall));
        if (std::abs(next - levels[i]) > 0.001f) moved = true;
        levels[i] = std::max(0.0f, next);
    }
    // A repaint happens only when some bar moved by more than 0.001 or the count changed.
    // Refresh(false) skips erasing, since onPaint clears the strip itself.
    if (moved) Refresh(false);
}

void CChannelMeters::onPaint(wxPaintEvent&) {
    // Drawing goes through a buffer, so the clear-then-draw sequence does not flicker.
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    const wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT);
    const wxColour accent = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    dc.SetBackground(wxBrush(face));
    dc.Clear();
    const int count = static_cast<int>(levels.size());
    if (count == 0) return;
    // Past 48 channels the gap shrinks to one pixel, to leave the bars some width.
    const int gap = count > 48 ? 1 : FromDIP(2);
    // Bars get a fractional width, and each edge is computed from i directly, so rounding never
    // accumulates. For example, 400 px with 4 channels and a 2 px gap gives width 98.5. Bar 1 then
    // starts at 100 and is 199 - 100 = 99 px wide.
    const double width = (size.x - gap * (count - 1)) / static_cast<double>(count);
    dc.SetPen(*wxTRANSPARENT_PEN);
    for (int i = 0; i < count; ++i) {
        const int x = static_cast<int>(i * (width + gap));
        // Every bar is at least one pixel wide, even when there are very many channels.
        const int w = std::max(1, static_cast<int>((i + 1) * (width + gap) - gap) - x);
        // Each channel first gets a full-height trough slightly darker than the face colour.
        dc.SetBrush(wxBrush(mix(face, text, 0.12)));
        dc.DrawRectangle(x, 0, w, size.y);
        // On a decibel scale, as meters read: a channel rarely comes near full scale on its own, so the bar
        // spans kMeterFloorDb to kMeterTopDb.
        const float level = levels[static_cast<std::size_t>(i)];
        // A level of exactly 0 is mapped straight to the floor, which avoids log10(0).
        const double db = level > 0.0f ? 20.0 * std::log10(level) : kMeterFloorDb;
        const double fill = std::clamp((db - kMeterFloorDb) / (kMeterTopDb - kMeterFloorDb), 0.0, 1.0);
        const int h = static_cast<int>(std::lround(fill * size.y));
        // Bars that round to zero height draw nothing over the trough.
        if (h <= 0) continue;
        dc.SetBrush(wxBrush(accent));
        dc.DrawRectangle(x, size.y - h, w, h);
    }
}

} // namespace tarnwick::gui

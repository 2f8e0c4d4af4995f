// The still image shown while no queue frame has been taken: a dark vertical
// gradient with three centred lines of text, drawn with GDI.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "virtual_camera/common/frame_ops.h"
#include "virtual_camera/common/version.h"
#include "virtual_camera/filter/corvane_filter.h"
#include "virtual_camera/filter/log.h"

namespace {

// A positive height asks GDI for a character cell of that height, and width 0 lets it choose the
// matching width. The caller owns the returned font and must delete it; the result is null when
// creation fails.
HFONT MakeFont(int height) {
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// Length -1 means the text ends at its terminator, and DT_VCENTER takes effect only together with
// DT_SINGLELINE. The font is still selected on return, so it cannot be deleted until another one
// is selected.
void DrawLine(HDC dc, const wchar_t* text, HFONT font, COLORREF colour, int width, int top, int bottom) {
    SetTextColor(dc, colour);
    SelectObject(dc, font);
    RECT rect{0, top, width, bottom};
    DrawTextW(dc, text, -1, &rect, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
}

}  // namespace

// Draws into a temporary 32-bit DIB section and copies its pixels to m_fallbackFrame. The buffer
// gets its full size first, so it has that size even on the early return, where no picture is
// drawn.
void CorvaneStream::GenerateFallbackImage() {
    const std::int32_t width = m_width;
    const std::int32_t height = m_height;
    m_fallbackFrame.resize(FrameBytes());

    HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    // The pixel memory belongs to the bitmap: `pixels` is valid only until the bitmap is deleted,
    // so the copy has to come before the clean-up.
    HBITMAP bitmap = dc != nullptr ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0) : nullptr;
    if (bitmap == nullptr || pixels == nullptr) {
        LogInfo("Fallback image: DIBSection creation failed");
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (dc != nullptr) DeleteDC(dc);
        return;
    }
    HGDIOBJ previous_bitmap = SelectObject(dc, bitmap);

    // The gradient goes in before the text, which is drawn over it.
    corvane::vcam::FillGradient(static_cast<std::uint8_t*>(pixels), width, height);

    // Without this, each line of text would sit on a box filled with the background colour.
    SetBkMode(dc, TRANSPARENT);
    HFONT large = MakeFont(48);
    HFONT medium = MakeFont(24);
    HFONT small = MakeFont(16);
    // Keeps the font the context came with, before DrawLine selects others over it.
    HGDIOBJ previous_font = SelectObject(dc, large);
    const int cy = height / 2;
    // With height 720, cy is 360 and the three bands are rows 320-400, 390-430 and 435-460. The
    // first two overlap by ten rows, but the text is centred: a 48-row cell fills 336-384 and a
    // 24-row cell 398-422.
    DrawLine(dc, L"Waiting for Corvane...", large, RGB(204, 204, 217), width, cy - 40, cy + 40);
    DrawLine(dc, L"Start Corvane to begin streaming", medium, RGB(153, 153, 166), width, cy + 30, cy + 70);
    wchar_t version[64];
    std::swprintf(version, 64, L"v%d.%d.%d Build %d", corvane::vcam::kVersionMajor, corvane::vcam::kVersionMinor,
                  corvane::vcam::kVersionPatch, corvane::vcam::kVersionBuild);
    DrawLine(dc, version, small, RGB(102, 102, 115), width, cy + 75, cy + 100);
    // GDI may batch drawing calls; without the flush the copy below could miss text not yet drawn.
    GdiFlush();

    std::memcpy(m_fallbackFrame.data(), pixels, m_fallbackFrame.size());
    // Mirrored like every queue frame, so that a mirroring preview reads it.
    corvane::vcam::MirrorRows(m_fallbackFrame.data(), width, height);

    // GDI does not delete an object that is still selected into a context, so the original font
    // and bitmap go back first.
    if (previous_font != nullptr) SelectObject(dc, previous_font);
    if (previous_bitmap != nullptr) SelectObject(dc, previous_bitmap);
    for (HFONT font : {large, medium, small}) {
        if (font != nullptr) DeleteObject(font);
    }
    DeleteObject(bitmap);
    DeleteDC(dc);
    LogInfo("Generated fallback image (%dx%d)", width, height);
}

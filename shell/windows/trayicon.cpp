#include "shell/windows/trayicon.h"

#include <cstring>
#include <vector>

#include "app/i18n.h"

namespace nuvani::shell::win {

TrayState trayStateOf(const std::string& tooltip) {
    std::string first = tooltip.substr(0, tooltip.find('\n'));
    if (first == app::tr("tray.on")) return TrayState::Connected;
    if (first == app::tr("tray.wait")) return TrayState::Waiting;
    return TrayState::Off;
}

unsigned trayDotColour(TrayState s) {
    switch (s) {
    case TrayState::Connected: return 0x2EB85C;
    case TrayState::Waiting: return 0xF5A623;
    case TrayState::Off: break;
    }
    return 0x9AA0A6;
}

HICON trayIcon(HICON base, TrayState s) {
    const int size = ::GetSystemMetrics(SM_CXSMICON) > 0 ? ::GetSystemMetrics(SM_CXSMICON) : 16;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = size;
    bi.bmiHeader.biHeight = -size;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!colour || !bits) return nullptr;
    HDC dc = ::CreateCompatibleDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, colour);
    std::memset(bits, 0, static_cast<std::size_t>(size) * size * 4);
    if (base) ::DrawIconEx(dc, 0, 0, base, size, size, 0, nullptr, DI_NORMAL);
    ::GdiFlush();
    // The dot: a disc of 7/16 of the icon in the lower right corner, opaque.
    auto* px = static_cast<std::uint32_t*>(bits);
    const unsigned c = trayDotColour(s);
    const double r = size * 7.0 / 32.0, cx = size - r - 0.5, cy = size - r - 0.5;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy <= r * r) px[y * size + x] = 0xFF000000u | c;  // BGRA in memory: 0xAARRGGBB
        }
    ::SelectObject(dc, old);
    ::DeleteDC(dc);
    std::vector<std::uint8_t> maskBits(static_cast<std::size_t>((size + 15) / 16 * 2) * size, 0);
    HBITMAP mask = ::CreateBitmap(size, size, 1, 1, maskBits.data());
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmColor = colour;
    ii.hbmMask = mask;
    HICON icon = ::CreateIconIndirect(&ii);
    ::DeleteObject(colour);
    ::DeleteObject(mask);
    return icon;
}

}  // namespace nuvani::shell::win

#include "shell/windows/traymenu.h"

namespace nuvani::shell::win {

namespace pw = platform::win;

base::Result<HMENU> buildTrayMenu(const std::vector<TrayItem>& items) {
    HMENU m = ::CreatePopupMenu();
    if (!m) return pw::lastError("tray menu");
    for (std::size_t i = 0; i < items.size(); ++i) {
        BOOL ok = items[i].separator
                      ? ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr)
                      : ::AppendMenuW(m, MF_STRING, kFirstTrayCommand + i, pw::widen(items[i].title).c_str());
        if (!ok) {
            auto err = pw::lastError("tray menu");
            ::DestroyMenu(m);
            return err;
        }
    }
    return m;
}

std::wstring fitText(const std::string& text, std::size_t chars) {
    std::wstring w = pw::widen(text);
    if (chars == 0) return {};
    if (w.size() < chars) return w;
    std::size_t n = chars - 1;
    // A high surrogate at the end would stand without its pair.
    if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
    w.resize(n);
    return w;
}

}  // namespace nuvani::shell::win

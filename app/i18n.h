// The back end's own texts (notifications, duration words, tray menu and tooltip) in the
// language the front end last chose, and the two number formats they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace nuvani::app {

// Stores `code` as the UI language when it is one of "ko", "en", "ja", "zh"; ignores anything
// else. Any thread.
void setUILanguage(std::string_view code);
// The current UI language code ("ko" until the front end sets one).
std::string uiLanguage();

// The text for `key` in the UI language, formatted with `args` when there are any (a text used
// without arguments is shown as written, a bare "%" included), trimmed of surrounding white
// space. A key missing from the table comes back as itself.
std::string vtr(std::string_view key, const std::vector<base::FmtArg>& args);

template <class... A>
std::string tr(std::string_view key, A&&... args) {
    return vtr(key, std::vector<base::FmtArg>{base::FmtArg(std::forward<A>(args))...});
}

// "%.0f MB" below one GiB, "%.2f GB" from there; the units stay untranslated.
std::string fmtGB(std::uint64_t bytes);
// "59s", "1m", "1h 0m" in the UI language; whole units, truncated.
std::string fmtSecs(std::chrono::duration<double> d);

}  // namespace nuvani::app

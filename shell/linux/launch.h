// Variables this process sets for WebKit's processes, which inherit its environment, and the
// launch of the user's browser without them: a help link opened in the user's own browser must
// not run it with settings meant for our page.
// Threading: setForWebKit at start, before any thread; openInBrowser from any thread.
#pragma once

#include <string>

#include "base/format.h"

namespace nuvani::shell {

// Sets `name` to `value` for this process and the processes it starts, unless the user has set it
// already (the user's own setting wins, and is left for everyone).
void setForWebKit(const char* name, const char* value);

// Opens `url` with the desktop's default handler for its scheme, in the environment this process
// started with (less what setForWebKit added).
base::Error openInBrowser(const std::string& url);

}  // namespace nuvani::shell

#include "platform/dnscache.h"

#include "base/format.h"
#include "platform/process.h"

namespace nuvani::platform {

base::Error flushDNSCache() {
    RunOptions o;
    o.timeout = std::chrono::seconds(15);
    auto r = runProcess({"ipconfig", "/flushdns"}, o);
    if (!r) return base::errorf("ipconfig /flushdns: %w", r.error());
    if (r->exitStatus != 0) return base::errorf("ipconfig /flushdns: exit status %d: %s", r->exitStatus, r->output);
    return {};
}

}  // namespace nuvani::platform

#include "platform/dnscache.h"

#include "base/format.h"
#include "platform/process.h"

namespace nuvani::platform {

// systemd-resolved holds the cache on Linux. Without it (or with resolvectl missing) there is
// nothing we can flush, which the caller reports as a failed step.
base::Error flushDNSCache() {
    auto r = runProcess({"resolvectl", "flush-caches"});
    if (!r) return base::errorf("resolvectl flush-caches: %w", r.error());
    if (r->exitStatus != 0) return base::errorf("resolvectl flush-caches: exit status %d: %s", r->exitStatus, r->output);
    return {};
}

}  // namespace nuvani::platform

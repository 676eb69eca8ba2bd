#include "platform/dnscache.h"

#include "base/format.h"
#include "platform/linux/resolved.h"

namespace nuvani::platform {

// systemd-resolved holds the machine's DNS cache. Without it the resolver (glibc's) keeps none we
// could reach, which the caller reports as a failed step.
base::Error flushDNSCache() {
    if (!resolvedRunning()) return base::Error::New("systemd-resolved is not running: no DNS cache to flush");
    if (auto err = resolvedFlushCaches()) return base::errorf("flush the DNS cache: %w", err);
    return {};
}

}  // namespace nuvani::platform

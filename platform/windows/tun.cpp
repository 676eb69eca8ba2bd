#include "platform/tun.h"

namespace nuvani::platform {

base::Result<std::unique_ptr<TunDevice>> OpenTun(const std::string& name, std::uint32_t) {
    return base::Error::New("open adapter " + name + ": not available on this platform yet");
}

}  // namespace nuvani::platform

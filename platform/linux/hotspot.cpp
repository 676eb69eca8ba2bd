#include "platform/hotspot.h"

namespace nuvani::platform {

// NetworkManager runs the Wi-Fi of the desktops this build is for.
std::shared_ptr<Hotspot> NewHotspot(Runner run) { return networkManagerHotspot(std::move(run)); }

}  // namespace nuvani::platform

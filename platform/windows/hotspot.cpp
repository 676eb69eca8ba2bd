#include "platform/hotspot.h"

namespace nuvani::platform {

// Windows offers its mobile hotspot only through WinRT classes, reached from a PowerShell script.
std::shared_ptr<Hotspot> NewHotspot(Runner run) { return powerShellHotspot(std::move(run)); }

}  // namespace nuvani::platform

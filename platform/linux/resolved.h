// systemd-resolved's manager interface (org.freedesktop.resolve1 on the system bus) through
// sd-bus. The bus is the one sd_bus_open_system finds, so DBUS_SYSTEM_BUS_ADDRESS points every
// call at another bus (the tests' private one). Each call opens its own connection and may block
// for up to kResolvedCallTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nuvani::platform {

inline constexpr std::chrono::seconds kResolvedCallTimeout{5};

// Whether resolved holds its name on the bus now. Asking never starts it.
bool resolvedRunning();
// Makes the IPv4 `servers` the link's DNS servers and the link the route for every name ("~.",
// and the default route for names no other link claims).
base::Error resolvedSetLink(std::uint32_t index, const std::vector<std::string>& servers);
// Drops everything set on the link.
base::Error resolvedRevertLink(std::uint32_t index);

}  // namespace nuvani::platform

// The virtual adapter as a device that carries bare IP packets: created (or opened) by name with an
// MTU, read and written one packet at a time without blocking. The engine's loop waits for
// readiness on Handle() and drains the device in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace nuvani::platform {

class TunDevice {
public:
    virtual ~TunDevice() = default;

    virtual const std::string& Name() const = 0;
    virtual std::uint32_t MTU() const = 0;
    // The adapter's interface index (0 while unknown).
    virtual std::uint32_t Index() const = 0;
    // A descriptor that becomes readable when a packet waits.
    virtual int Handle() const = 0;

    // One packet into `buf`; 0 when none waits. A packet longer than `buf` is cut (the stack
    // then sees a malformed packet and drops it).
    virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
    // One packet gathered from `parts`. A full device queue drops the packet, as a link would.
    virtual base::Error Write(std::span<const std::span<const std::uint8_t>> parts) = 0;
};

// Creates the adapter `name` with `mtu`, brings it up and opens it. It disappears when closed.
base::Result<std::unique_ptr<TunDevice>> OpenTun(const std::string& name, std::uint32_t mtu);

}  // namespace nuvani::platform

// Which process owns a local port of the adapter, by the name of its executable.
//
// Threading: Lookup may block (it can read the socket tables and query processes), so the engine
// calls it from a worker, never from its loop. One mutex covers one whole lookup; lookups from
// several workers queue behind each other. TryLookup never blocks: the loop asks it first and
// saves the trip to a worker when the answer is already known.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/proctable.h"

namespace nuvani::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// A burst of new flows costs at most one table read per protocol per this interval.
inline constexpr std::chrono::milliseconds kProcRefreshInterval{50};
// The whole name cache is dropped this long after it was started, so reused process ids are
// named afresh.
inline constexpr std::chrono::seconds kProcNameLifetime{600};
// The name of a process whose executable cannot be found out.
inline constexpr const char* kFallbackOwner = "system";
// The adapter's own IPv4 address (198.18.0.1) in host byte order; endpoints bound to it or to
// the wildcard address are the ones whose traffic can come through the adapter.
inline constexpr std::uint32_t kAdapterIPv4 = 0xC6120001;
inline constexpr std::uint32_t kAnyIPv4 = 0;

struct procResolver {
    explicit procResolver(std::shared_ptr<platform::ProcTable> source,
                          std::function<SteadyTime()> clock = [] { return std::chrono::steady_clock::now(); })
        : source(std::move(source)), now(std::move(clock)) {}

    // The owning process's name for a local port of the adapter in the UDP (`udp`) or TCP table,
    // or "" when no owner is known. A port found in the last read is trusted without rereading,
    // even if another process has taken it since.
    std::string Lookup(bool udp, std::uint16_t port);
    // What Lookup would answer right now without reading anything, or nullopt when it would
    // have to read a table or a process's name, or another lookup holds the resolver.
    std::optional<std::string> TryLookup(bool udp, std::uint16_t port);

    // Internal: rereads one table and replaces its map; a failed read keeps the old map.
    void refresh(bool udp);
    // Internal: the process's name, cached; "system" when it cannot be found out.
    std::string name(std::uint32_t pid);
    // Internal, with `mu` held: the answer from the maps alone, as TryLookup gives it.
    std::optional<std::string> cached(bool udp, std::uint16_t port);

    std::mutex mu;
    std::map<std::uint16_t, std::uint32_t> tcp;
    std::map<std::uint16_t, std::uint32_t> udp;
    SteadyTime tcpAt{};  // zero until the first read
    SteadyTime udpAt{};
    std::map<std::uint32_t, std::string> names;
    SteadyTime namesAt{};

    std::shared_ptr<platform::ProcTable> source;
    std::function<SteadyTime()> now;
};

// The owner name for an executable path: its last component (after the last slash or
// backslash), lower-cased.
std::string ownerNameFromPath(const std::string& path);

}  // namespace nuvani::engine

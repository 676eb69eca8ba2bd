// Which process owns a local port of the adapter, by the name of its executable.
//
// procResolver keeps what the last read of each socket table listed and the names of the
// processes found; ownerQueue decides when the tables are read, so that a new flow's owner is
// decided by a read that started after the flow arrived, and a burst of flows costs one read.
//
// Threading: procResolver may be used from any thread. Peek never does I/O and holds the lock
// only for map look-ups, so the loop may call it; so may ResolveFlowQuick, whose I/O is bounded
// (one netlink query, a few hundred descriptor links, one executable's path) and which gives up
// rather than wait for a slower query. ReadAndResolve, Resolve and ResolveFlow read the tables or
// query processes (outside the lock) and belong on a worker. ownerQueue lives on the engine loop
// (a single-threaded executor) and sends every read to the worker pool.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

    // What the last read of the UDP (`udp`) or TCP table says about a local port.
    struct Seen {
        bool listed = false;              // the read listed the port
        std::optional<std::string> name;  // and its process has been named already
    };
    Seen Peek(bool udp, std::uint16_t port);
    // Rereads the table, then answers each port: its owner's name, or "" when even this read
    // does not list it. A failed read keeps the previous rows.
    std::vector<std::string> ReadAndResolve(bool udp, std::span<const std::uint16_t> ports);
    // The owner's name from the last read, naming its process if need be; "" when unlisted. A
    // port found is trusted without rereading, even if another process has taken it since.
    std::string Resolve(bool udp, std::uint16_t port);
    // The owner's name of the one socket of `flow`, asked for that socket alone: "" when the
    // socket is held by no process we may look into, nullopt when the source cannot tell and
    // the tables must decide. Does I/O.
    std::optional<std::string> ResolveFlow(const platform::FlowSocket& flow);
    // ResolveFlow as far as the source's quick query goes, for the loop: nullopt when it does
    // not settle the owner.
    std::optional<std::string> ResolveFlowQuick(const platform::FlowSocket& flow);

    // Internal: rereads one table and replaces its map; a failed read keeps the old map.
    void refresh(bool udp);
    // Internal: the process's name, cached; "system" when it cannot be found out.
    std::string name(std::uint32_t pid);

    std::mutex mu;  // guards the maps and the name cache, never held across I/O
    std::map<std::uint16_t, std::uint32_t> tcp;
    std::map<std::uint16_t, std::uint32_t> udp;
    std::map<std::uint32_t, std::string> names;
    SteadyTime namesAt{};  // zero until the cache is first started

    std::shared_ptr<platform::ProcTable> source;
    std::function<SteadyTime()> now;
};

// Answers "who owns this socket" for new flows without blocking the loop. Where the system can
// be asked about the flow's own socket, that answer is taken (asked on the loop when the quick
// query settles it, otherwise by a worker; the flow waits for nothing else). Otherwise a port the last read listed, whose process is named already, is
// answered at once, and any other parks its flow until a read that starts after the flow
// arrived has answered; only a port that such a fresh read does not list has no owner. Reads run
// on the worker pool, one per table at a time, at most one per kProcRefreshInterval, and each
// answers every flow that was waiting when it started.
class ownerQueue {
public:
    ownerQueue(asio::any_io_executor loop, asio::any_io_executor workers, std::shared_ptr<procResolver> procs,
               std::chrono::steady_clock::duration interval = kProcRefreshInterval);

    // The owner's name of the flow's socket (`flow.localPort` is its port on the adapter), or ""
    // when no process holds it. Call it on the loop.
    asio::awaitable<std::string> Owner(platform::FlowSocket flow);

    // The flows waiting for one read: their ports, and the answers once it has been made.
    struct batch;

private:
    struct table {
        std::weak_ptr<batch> waiting;  // flows that arrived since the last read started
        bool reading = false;          // a read is on a worker
        bool due = false;              // the next read's start is on its way (posted or timed)
        SteadyTime lastStart{};        // zero: never read
    };
    asio::awaitable<std::string> fromTables(bool udp, std::uint16_t port);
    void schedule(bool udp);
    asio::awaitable<void> startAt(bool udp, SteadyTime at);
    void start(bool udp);
    asio::awaitable<void> read(bool udp, std::shared_ptr<batch> b);

    asio::any_io_executor loop_;
    asio::any_io_executor workers_;
    std::shared_ptr<procResolver> procs_;
    std::chrono::steady_clock::duration interval_;
    table tables_[2];  // TCP, UDP
};

// The owner name for an executable path: its last component (after the last slash or
// backslash), lower-cased.
std::string ownerNameFromPath(const std::string& path);

}  // namespace nuvani::engine

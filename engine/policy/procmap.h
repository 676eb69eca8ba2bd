// Which process owns a flow's socket on the adapter, by the name of its executable.
//
// Where the system can be asked about one socket (Linux's socket diagnostics), each new flow is
// answered for its own socket, and what was learnt of a socket is remembered for its life: a
// socket of another user's process that we may not look into is "system" at once, without a
// look through every process. Elsewhere procResolver keeps what the last read of each socket
// table listed, matched against a flow by its local address and port and, where the table lists
// it, its far end; ownerQueue decides when the tables are read, so that a new flow's owner is
// decided by a read that started after the flow arrived, and a burst of flows costs one read.
//
// Threading: procResolver may be used from any thread. Peek never does I/O and holds the lock
// only for map look-ups, so the loop may call it. ReadAndResolve, Resolve and ResolveFlow read
// the tables or query processes (outside the lock) and belong on a worker. ownerQueue lives on
// the engine loop (a single-threaded executor): a lookup costs the loop one Peek or one post to
// the worker pool, never I/O.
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
#include <unordered_map>
#include <vector>

#include "platform/proctable.h"

namespace nuvani::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// A burst of new flows costs at most one table read per protocol per this interval.
inline constexpr std::chrono::milliseconds kProcRefreshInterval{50};
// The whole name cache is dropped this long after it was started, so reused process ids are
// named afresh.
inline constexpr std::chrono::seconds kProcNameLifetime{600};
// Sockets whose owner is remembered; past this many the memory starts afresh. Most flows ask
// about a socket once; the ones that ask again (a UDP socket sending to many peers) are recent.
inline constexpr std::size_t kRememberedSockets = 16384;
// The name of a process whose executable cannot be found out.
inline constexpr const char* kFallbackOwner = "system";

struct procResolver {
    explicit procResolver(std::shared_ptr<platform::ProcTable> source,
                          std::function<SteadyTime()> clock = [] { return std::chrono::steady_clock::now(); });

    // What the last read of the flow's table says about the flow's socket.
    struct Seen {
        bool listed = false;              // the read listed a row that is the flow's socket
        std::optional<std::string> name;  // and its process has been named already
    };
    Seen Peek(const platform::FlowSocket& flow);
    // Rereads the table of the flows' protocol (all of one protocol), then answers each flow:
    // its owner's name, or "" when even this read does not list its socket. A failed read keeps
    // the previous rows.
    std::vector<std::string> ReadAndResolve(bool udp, std::span<const platform::FlowSocket> flows);
    // The owner's name from the last read, naming its process if need be; "" when unlisted.
    std::string Resolve(const platform::FlowSocket& flow);
    // The owner's name of the one socket of `flow`, asked for that socket alone: "" when no
    // process we may look into holds it (or it is gone), nullopt when the source cannot tell and
    // the tables must decide. Does I/O.
    std::optional<std::string> ResolveFlow(const platform::FlowSocket& flow);

    // Internal: rereads one table and replaces its rows; a failed read keeps the old ones.
    void refresh(bool udp);
    // Internal: the process's name, cached; "system" when it cannot be found out.
    std::string name(std::uint32_t pid);
    // Internal, under mu: the process of the row of the last read that is the flow's socket.
    std::optional<std::uint32_t> match(const platform::FlowSocket& flow);

    // A row kept from a read: one whose local address is the adapter's or a wildcard.
    struct Row {
        asio::ip::address local;
        asio::ip::address remote;
        std::uint16_t remotePort = 0;  // 0: not connected, or the table does not say
        std::uint32_t pid = 0;
    };

    std::mutex mu;  // guards everything below, never held across I/O
    std::map<std::uint16_t, std::vector<Row>> tcp;  // by local port, in the order read
    std::map<std::uint16_t, std::vector<Row>> udp;
    std::unordered_map<std::uint64_t, std::uint32_t> sockets;  // inode -> process, 0: "system"
    std::map<std::uint32_t, std::string> names;
    SteadyTime namesAt{};  // zero until the cache is first started

    std::shared_ptr<platform::ProcTable> source;
    std::function<SteadyTime()> now;
};

// Answers "who owns this socket" for new flows without blocking the loop. Where the system can
// be asked about the flow's own socket, a worker asks and the flow waits for that answer alone.
// Otherwise a socket the last read listed, whose process is named already, is answered at once,
// and any other parks its flow until a read that starts after the flow arrived has answered;
// only a socket that such a fresh read does not list has no owner. Reads run on the worker
// pool, one per table at a time, at most one per kProcRefreshInterval, and each answers every
// flow that was waiting when it started.
class ownerQueue {
public:
    ownerQueue(asio::any_io_executor loop, asio::any_io_executor workers, std::shared_ptr<procResolver> procs,
               std::chrono::steady_clock::duration interval = kProcRefreshInterval);

    // The owner's name of the flow's socket, or "" when no process we may look into holds it.
    // Call it on the loop.
    asio::awaitable<std::string> Owner(platform::FlowSocket flow);

    // The flows waiting for one read, and the answers once it has been made.
    struct batch;

private:
    struct table {
        std::weak_ptr<batch> waiting;  // flows that arrived since the last read started
        bool reading = false;          // a read is on a worker
        bool due = false;              // the next read's start is on its way (posted or timed)
        SteadyTime lastStart{};        // zero: never read
    };
    asio::awaitable<std::string> fromTables(platform::FlowSocket flow);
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

#include "engine/policy/procmap.h"

#include <cctype>

#include "base/deadline.h"
#include "engine/traffic/adapteraddr.h"

namespace nuvani::engine {
namespace {

bool elapsed(SteadyTime since, SteadyTime now, std::chrono::steady_clock::duration d) {
    // A time of zero means "never", however small the clock's reading is.
    return since == SteadyTime{} || now - since > d;
}

// The worker pool's side of the queue. Plain coroutine functions with their arguments by value:
// capturing lambdas handed to co_spawn are destroyed wrongly by this compiler.
asio::awaitable<std::vector<std::string>> readAndResolve(std::shared_ptr<procResolver> procs, bool udp,
                                                         std::vector<platform::FlowSocket> flows) {
    co_return procs->ReadAndResolve(udp, flows);
}
asio::awaitable<std::optional<std::string>> resolveFlow(std::shared_ptr<procResolver> procs,
                                                       platform::FlowSocket flow) {
    co_return procs->ResolveFlow(flow);
}
asio::awaitable<std::string> resolveOne(std::shared_ptr<procResolver> procs, platform::FlowSocket flow) {
    co_return procs->Resolve(flow);
}

bool unspecified(const asio::ip::address& a) { return a.is_unspecified(); }

// A v4-mapped address as the IPv4 address it stands for, as the flows name their ends.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// How closely a row of the table is the flow's socket: 3, the same both ends (a connected
// socket); 2, bound to the flow's own local address and connected nowhere; 1, bound to a
// wildcard that takes the flow's family (:: takes IPv4 too, as a dual-stack socket does); 0, not
// the flow's socket. A row connected elsewhere is another socket on the same local end, such as
// a program's closed connection whose port another program has taken since.
int closeness(const procResolver::Row& r, const platform::FlowSocket& f) {
    if (r.remotePort != 0) {
        return r.local == f.localAddr && r.remote == f.remoteAddr && r.remotePort == f.remotePort ? 3 : 0;
    }
    if (r.local == f.localAddr) return 2;
    if (!unspecified(r.local)) return 0;
    return r.local.is_v6() || f.localAddr.is_v4() ? 1 : 0;
}

}  // namespace

procResolver::procResolver(std::shared_ptr<platform::ProcTable> src, std::function<SteadyTime()> clock)
    : source(std::move(src)), now(std::move(clock)) {}

std::optional<std::uint32_t> procResolver::match(const platform::FlowSocket& flow) {
    const auto& ports = flow.udp ? udp : tcp;
    auto it = ports.find(flow.localPort);
    if (it == ports.end()) return std::nullopt;
    int best = 0;
    std::uint32_t pid = 0;
    // Of rows equally close, the later wins: the tables list IPv4 rows after IPv6 ones.
    for (const Row& r : it->second) {
        int c = closeness(r, flow);
        if (c > 0 && c >= best) {
            best = c;
            pid = r.pid;
        }
    }
    if (best == 0) return std::nullopt;
    return pid;
}

procResolver::Seen procResolver::Peek(const platform::FlowSocket& flow) {
    std::lock_guard lock(mu);
    auto pid = match(flow);
    if (!pid) return {};
    Seen s;
    s.listed = true;
    if (!elapsed(namesAt, now(), kProcNameLifetime)) {
        if (auto n = names.find(*pid); n != names.end()) s.name = n->second;
    }
    return s;
}

std::vector<std::string> procResolver::ReadAndResolve(bool isUdp, std::span<const platform::FlowSocket> flows) {
    refresh(isUdp);
    std::vector<std::string> out;
    out.reserve(flows.size());
    for (const auto& f : flows) out.push_back(Resolve(f));
    return out;
}

std::string procResolver::Resolve(const platform::FlowSocket& flow) {
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lock(mu);
        pid = match(flow);
    }
    if (!pid) return {};
    return name(*pid);
}

std::optional<std::string> procResolver::ResolveFlow(const platform::FlowSocket& flow) {
    auto id = source->findSocket(flow);
    if (!id) return std::nullopt;
    // The program closed the socket before we asked (it may have exited): nobody to name.
    if (!*id) return std::string();
    const std::uint64_t inode = (*id)->inode;
    std::optional<std::uint32_t> known;
    {
        std::lock_guard lock(mu);
        if (auto it = sockets.find(inode); it != sockets.end()) known = it->second;
    }
    std::uint32_t pid = 0;
    if (known) {
        pid = *known;
    } else {
        // Another user's socket whose processes we may not look into would be looked for in
        // every process and found in none (systemd-resolved's stub, for every DNS query): it is
        // "system" without the look.
        if ((*id)->uid == source->selfUid() || source->mayReadOthers()) pid = source->socketOwner(inode);
        std::lock_guard lock(mu);
        if (sockets.size() >= kRememberedSockets) sockets.clear();
        sockets.emplace(inode, pid);
    }
    if (pid == 0) return std::string();
    return name(pid);
}

void procResolver::refresh(bool isUdp) {
    const asio::ip::address mine[] = {adapterIPv4(), adapterIPv6()};
    auto rows = source->read(isUdp, mine);
    if (!rows) return;
    std::map<std::uint16_t, std::vector<Row>> fresh;
    for (const auto& r : *rows) {
        // A source may list more than it was asked for: only the adapter's own ends count.
        if (!unspecified(r.localAddr) && !isAdapterAddress(r.localAddr)) continue;
        fresh[r.localPort].push_back(Row{plain(r.localAddr), plain(r.remoteAddr), r.remotePort, r.pid});
    }
    // The old rows leave with `fresh`, outside the lock.
    std::lock_guard lock(mu);
    (isUdp ? udp : tcp).swap(fresh);
}

std::string procResolver::name(std::uint32_t pid) {
    {
        std::lock_guard lock(mu);
        SteadyTime t = now();
        if (elapsed(namesAt, t, kProcNameLifetime)) {
            names.clear();
            namesAt = t;
        }
        if (auto it = names.find(pid); it != names.end()) return it->second;
    }
    auto path = source->imagePath(pid);
    std::string n = path ? ownerNameFromPath(*path) : std::string();
    if (n.empty()) n = kFallbackOwner;
    std::lock_guard lock(mu);
    // Two workers may name the same process at once; the first name stays.
    return names.emplace(pid, n).first->second;
}

std::string ownerNameFromPath(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    std::string n = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

// ---------------------------------------------------------------------------------------------
// ownerQueue

struct ownerQueue::batch {
    explicit batch(const asio::any_io_executor& ex) : answered(ex) {
        answered.expires_at(asio::steady_timer::time_point::max());
    }
    std::vector<platform::FlowSocket> flows;
    std::vector<std::string> answers;  // one per flow once the read has been made
    // Never expires: cancelling it wakes every flow of the batch at once.
    asio::steady_timer answered;
};

ownerQueue::ownerQueue(asio::any_io_executor loop, asio::any_io_executor workers, std::shared_ptr<procResolver> procs,
                       std::chrono::steady_clock::duration interval)
    : loop_(std::move(loop)), workers_(std::move(workers)), procs_(std::move(procs)), interval_(interval) {}

asio::awaitable<std::string> ownerQueue::Owner(platform::FlowSocket flow) {
    if (procs_->source->perSocket()) {
        // The system's answer for this one socket, asked on a worker: the loop pays one post.
        auto [err, name] = co_await asio::co_spawn(workers_, resolveFlow(procs_, flow), base::asTuple);
        if (!err && name) co_return *name;
    }
    co_return co_await fromTables(std::move(flow));
}

asio::awaitable<std::string> ownerQueue::fromTables(platform::FlowSocket flow) {
    auto seen = procs_->Peek(flow);
    if (seen.name) co_return *seen.name;
    if (seen.listed) {
        // Listed by the last read, its process not named yet: naming may block, but the table
        // need not be read again.
        auto [err, name] = co_await asio::co_spawn(workers_, resolveOne(procs_, flow), base::asTuple);
        if (!err && !name.empty()) co_return name;
    }
    // The last read may have started before this flow's socket existed: wait for one that starts
    // after now.
    const bool udp = flow.udp;
    table& t = tables_[udp];
    auto b = t.waiting.lock();
    if (!b) {
        b = std::make_shared<batch>(loop_);
        t.waiting = b;
    }
    std::size_t slot = b->flows.size();
    b->flows.push_back(std::move(flow));
    schedule(udp);
    co_await b->answered.async_wait(base::asTuple);
    // No answer: the read failed outright, or this flow is being ended.
    co_return slot < b->answers.size() ? b->answers[slot] : std::string();
}

void ownerQueue::schedule(bool udp) {
    table& t = tables_[udp];
    // A read under way schedules the next when it ends; a start on its way takes every flow
    // waiting by then.
    if (t.reading || t.due) return;
    t.due = true;
    SteadyTime at = t.lastStart == SteadyTime{} ? SteadyTime{} : t.lastStart + interval_;
    if (at <= std::chrono::steady_clock::now()) {
        // Posted rather than started here, so that the rest of a burst the stack is handing over
        // in this turn of the loop joins the same read.
        asio::post(loop_, [this, udp] { start(udp); });
    } else {
        asio::co_spawn(loop_, startAt(udp, at), asio::detached);
    }
}

asio::awaitable<void> ownerQueue::startAt(bool udp, SteadyTime at) {
    asio::steady_timer timer(loop_, at);
    co_await timer.async_wait(base::asTuple);
    start(udp);
}

void ownerQueue::start(bool udp) {
    table& t = tables_[udp];
    t.due = false;
    auto b = t.waiting.lock();
    t.waiting.reset();
    if (!b) return;  // every flow that waited has ended meanwhile
    t.reading = true;
    t.lastStart = std::chrono::steady_clock::now();
    asio::co_spawn(loop_, read(udp, std::move(b)), asio::detached);
}

asio::awaitable<void> ownerQueue::read(bool udp, std::shared_ptr<batch> b) {
    auto [err, answers] = co_await asio::co_spawn(workers_, readAndResolve(procs_, udp, b->flows), base::asTuple);
    if (!err) b->answers = std::move(answers);
    b->answered.cancel();
    table& t = tables_[udp];
    t.reading = false;
    if (!t.waiting.expired()) schedule(udp);
}

}  // namespace nuvani::engine

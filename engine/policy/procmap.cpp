#include "engine/policy/procmap.h"

#include <cctype>

#include "base/deadline.h"

namespace nuvani::engine {
namespace {

bool elapsed(SteadyTime since, SteadyTime now, std::chrono::steady_clock::duration d) {
    // A time of zero means "never", however small the clock's reading is.
    return since == SteadyTime{} || now - since > d;
}

// The worker pool's side of the queue. Plain coroutine functions with their arguments by value:
// capturing lambdas handed to co_spawn are destroyed wrongly by this compiler.
asio::awaitable<std::vector<std::string>> readAndResolve(std::shared_ptr<procResolver> procs, bool udp,
                                                         std::vector<std::uint16_t> ports) {
    co_return procs->ReadAndResolve(udp, ports);
}
asio::awaitable<std::optional<std::string>> resolveFlow(std::shared_ptr<procResolver> procs,
                                                       platform::FlowSocket flow) {
    co_return procs->ResolveFlow(flow);
}
asio::awaitable<std::string> resolveOne(std::shared_ptr<procResolver> procs, bool udp, std::uint16_t port) {
    co_return procs->Resolve(udp, port);
}

}  // namespace

procResolver::Seen procResolver::Peek(bool isUdp, std::uint16_t port) {
    std::lock_guard lock(mu);
    const auto& ports = isUdp ? udp : tcp;
    auto it = ports.find(port);
    if (it == ports.end()) return {};
    Seen s;
    s.listed = true;
    if (!elapsed(namesAt, now(), kProcNameLifetime)) {
        if (auto n = names.find(it->second); n != names.end()) s.name = n->second;
    }
    return s;
}

std::vector<std::string> procResolver::ReadAndResolve(bool isUdp, std::span<const std::uint16_t> ports) {
    refresh(isUdp);
    std::vector<std::string> out;
    out.reserve(ports.size());
    for (auto p : ports) out.push_back(Resolve(isUdp, p));
    return out;
}

std::string procResolver::Resolve(bool isUdp, std::uint16_t port) {
    std::uint32_t pid = 0;
    {
        std::lock_guard lock(mu);
        const auto& ports = isUdp ? udp : tcp;
        auto it = ports.find(port);
        if (it == ports.end()) return {};
        pid = it->second;
    }
    return name(pid);
}

std::optional<std::string> procResolver::ResolveFlow(const platform::FlowSocket& flow) {
    auto pid = source->flowOwner(flow);
    if (!pid) return std::nullopt;
    if (*pid == 0) return std::string();
    return name(*pid);
}

std::optional<std::string> procResolver::ResolveFlowQuick(const platform::FlowSocket& flow) {
    auto pid = source->flowOwnerQuick(flow);
    if (!pid || *pid == 0) return std::nullopt;
    return name(*pid);
}

void procResolver::refresh(bool isUdp) {
    auto rows = source->read(isUdp);
    if (!rows) return;
    std::map<std::uint16_t, std::uint32_t> fresh;
    for (const auto& r : *rows) {
        if (r.localAddr != kAnyIPv4 && r.localAddr != kAdapterIPv4) continue;
        fresh[r.localPort] = r.pid;
    }
    // The old map leaves with `fresh`, outside the lock.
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
    std::vector<std::uint16_t> ports;
    std::vector<std::string> answers;  // one per port once the read has been made
    // Never expires: cancelling it wakes every flow of the batch at once.
    asio::steady_timer answered;
};

ownerQueue::ownerQueue(asio::any_io_executor loop, asio::any_io_executor workers, std::shared_ptr<procResolver> procs,
                       std::chrono::steady_clock::duration interval)
    : loop_(std::move(loop)), workers_(std::move(workers)), procs_(std::move(procs)), interval_(interval) {}

asio::awaitable<std::string> ownerQueue::Owner(platform::FlowSocket flow) {
    if (procs_->source->perSocket()) {
        // A program opening one more connection, the common case, is settled here: the trip to
        // a worker and back costs more than the query itself.
        if (auto quick = procs_->ResolveFlowQuick(flow)) co_return *quick;
        auto [err, name] = co_await asio::co_spawn(workers_, resolveFlow(procs_, flow), base::asTuple);
        if (!err && name) co_return *name;
    }
    co_return co_await fromTables(flow.udp, flow.localPort);
}

asio::awaitable<std::string> ownerQueue::fromTables(bool udp, std::uint16_t port) {
    auto seen = procs_->Peek(udp, port);
    if (seen.name) co_return *seen.name;
    if (seen.listed) {
        // Listed by the last read, its process not named yet: naming may block, but the table
        // need not be read again.
        auto [err, name] = co_await asio::co_spawn(workers_, resolveOne(procs_, udp, port), base::asTuple);
        if (!err && !name.empty()) co_return name;
    }
    // The last read may have started before this flow's socket existed: wait for one that starts
    // after now.
    table& t = tables_[udp];
    auto b = t.waiting.lock();
    if (!b) {
        b = std::make_shared<batch>(loop_);
        t.waiting = b;
    }
    std::size_t slot = b->ports.size();
    b->ports.push_back(port);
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
    auto [err, answers] = co_await asio::co_spawn(workers_, readAndResolve(procs_, udp, b->ports), base::asTuple);
    if (!err) b->answers = std::move(answers);
    b->answered.cancel();
    table& t = tables_[udp];
    t.reading = false;
    if (!t.waiting.expired()) schedule(udp);
}

}  // namespace nuvani::engine

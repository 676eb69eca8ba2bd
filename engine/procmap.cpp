#include "engine/procmap.h"

#include <cctype>

namespace nuvani::engine {
namespace {

bool elapsed(SteadyTime since, SteadyTime now, std::chrono::steady_clock::duration d) {
    // A time of zero means "never", however small the clock's reading is.
    return since == SteadyTime{} || now - since > d;
}

}  // namespace

std::string procResolver::Lookup(bool isUdp, std::uint16_t port) {
    std::lock_guard lock(mu);
    auto& ports = isUdp ? udp : tcp;
    auto& at = isUdp ? udpAt : tcpAt;
    auto it = ports.find(port);
    if (it == ports.end()) {
        if (!elapsed(at, now(), kProcRefreshInterval)) return {};
        refresh(isUdp);
        // Also after a failed read: a broken table is not retried on every miss.
        at = now();
        it = ports.find(port);
        if (it == ports.end()) return {};
    }
    return name(it->second);
}

std::optional<std::string> procResolver::TryLookup(bool isUdp, std::uint16_t port) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return cached(isUdp, port);
}

std::optional<std::string> procResolver::cached(bool isUdp, std::uint16_t port) {
    const auto& ports = isUdp ? udp : tcp;
    SteadyTime t = now();
    auto it = ports.find(port);
    if (it == ports.end()) {
        // Lookup would reread the table: only a worker may.
        if (elapsed(isUdp ? udpAt : tcpAt, t, kProcRefreshInterval)) return std::nullopt;
        return std::string();
    }
    if (elapsed(namesAt, t, kProcNameLifetime)) return std::nullopt;
    auto n = names.find(it->second);
    if (n == names.end()) return std::nullopt;
    return n->second;
}

void procResolver::refresh(bool isUdp) {
    auto rows = source->read(isUdp);
    if (!rows) return;
    std::map<std::uint16_t, std::uint32_t> fresh;
    for (const auto& r : *rows) {
        if (r.localAddr != kAnyIPv4 && r.localAddr != kAdapterIPv4) continue;
        fresh[r.localPort] = r.pid;
    }
    (isUdp ? udp : tcp) = std::move(fresh);
}

std::string procResolver::name(std::uint32_t pid) {
    SteadyTime t = now();
    if (elapsed(namesAt, t, kProcNameLifetime)) {
        names.clear();
        namesAt = t;
    }
    if (auto it = names.find(pid); it != names.end()) return it->second;
    auto path = source->imagePath(pid);
    std::string n = path ? ownerNameFromPath(*path) : std::string();
    if (n.empty()) n = kFallbackOwner;
    names[pid] = n;
    return n;
}

std::string ownerNameFromPath(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    std::string n = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

}  // namespace nuvani::engine

#include "platform/linux/resolved.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <memory>

#include "base/format.h"
#include "base/result.h"

namespace nuvani::platform {
namespace {

constexpr const char* kDest = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct BusClose {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&e); }
};

base::Error failed(const std::string& what, int r, const BusError& err) {
    if (sd_bus_error_is_set(&err.e))
        return base::errorf("%s: %s (%s)", what, err.e.message ? err.e.message : "", err.e.name);
    return base::Error::Errno(what, -r);
}

base::Result<Bus> openBus() {
    sd_bus* b = nullptr;
    int r = sd_bus_open_system(&b);
    if (r < 0) return base::Error::Errno("connect to the system bus", -r);
    Bus bus(b);
    sd_bus_set_method_call_timeout(bus.get(), std::chrono::microseconds(kResolvedCallTimeout).count());
    return bus;
}

// Calls a manager method whose arguments `append` adds to the message.
template <class F>
base::Error callManager(const char* method, F&& append) {
    auto bus = openBus();
    if (!bus) return bus.error();
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &raw, kDest, kPath, kManager, method);
    if (r < 0) return base::Error::Errno(std::string("build ") + method, -r);
    Message m(raw);
    r = append(m.get());
    if (r < 0) return base::Error::Errno(std::string("build ") + method, -r);
    BusError err;
    r = sd_bus_call(bus->get(), m.get(), 0, &err.e, nullptr);
    if (r < 0) return failed(method, r, err);
    return {};
}

}  // namespace

bool resolvedRunning() {
    auto bus = openBus();
    if (!bus) return false;
    BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err.e, &raw, "s", kDest);
    if (r < 0) return false;
    Message reply(raw);
    int has = 0;
    if (sd_bus_message_read(reply.get(), "b", &has) < 0) return false;
    return has != 0;
}

base::Error resolvedSetLink(std::uint32_t index, const std::vector<std::string>& servers) {
    auto ifindex = static_cast<std::int32_t>(index);
    auto err = callManager("SetLinkDNS", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", ifindex);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
        for (auto& s : servers) {
            std::uint8_t a[4];
            if (inet_pton(AF_INET, s.c_str(), a) != 1) continue;
            if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
            if (r >= 0) r = sd_bus_message_append(m, "i", std::int32_t{AF_INET});
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', a, sizeof a);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    });
    if (err) return err;
    // "~." (the root domain, routing only) makes the link the route for every name, not only for
    // names under a search domain.
    err = callManager("SetLinkDomains",
                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ia(sb)", ifindex, 1, ".", 1); });
    if (err) return err;
    return callManager("SetLinkDefaultRoute",
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", ifindex, 1); });
}

base::Error resolvedRevertLink(std::uint32_t index) {
    return callManager("RevertLink", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "i", static_cast<std::int32_t>(index));
    });
}

}  // namespace nuvani::platform

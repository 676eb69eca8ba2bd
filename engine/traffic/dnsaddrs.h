// The addresses whose port-53 traffic the phone's resolver answers: the adapter's own DNS server
// and the machine's servers whose queries the system sends into the adapter (platform/dnsredirect.h).
// A query to any of them is opened through the phone as one to the adapter's server, which the
// phone app answers with its own resolver; a query to any other address goes where it was sent.
//
// Threading: set from the DNS redirect's thread, read by flows on the engine loop; any thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace nuvani::engine {

class dnsAddresses {
public:
    explicit dnsAddresses(const char* server) : server_(asio::ip::make_address(server)) {}

    // The machine's servers taken over now; text that is no address is left out.
    void set(const std::vector<std::string>& servers) {
        auto list = std::make_shared<std::vector<asio::ip::address>>();
        for (auto& s : servers) {
            std::error_code ec;
            auto a = asio::ip::make_address(s, ec);
            if (!ec) list->push_back(a);
        }
        taken_.store(std::move(list));
    }

    // Where a flow to `dest` is opened through the phone.
    asio::ip::tcp::endpoint phoneEndpoint(const asio::ip::tcp::endpoint& dest) const {
        if (dest.port() != kPort || dest.address() == server_) return dest;
        auto list = taken_.load();
        if (!list) return dest;
        for (auto& a : *list) {
            if (a == dest.address()) return {server_, kPort};
        }
        return dest;
    }

private:
    static constexpr unsigned short kPort = 53;
    const asio::ip::address server_;
    std::atomic<std::shared_ptr<const std::vector<asio::ip::address>>> taken_;
};

}  // namespace nuvani::engine

#include "engine/traffic/adapteraddr.h"

#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>

namespace nuvani::engine {

const asio::ip::address& adapterIPv4() {
    static const asio::ip::address a = asio::ip::make_network_v4(kAdapterPrefix4).address();
    return a;
}

const asio::ip::address& adapterIPv6() {
    static const asio::ip::address a = asio::ip::make_network_v6(kAdapterPrefix6).address();
    return a;
}

bool isAdapterAddress(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()) == adapterIPv4();
    }
    return a == adapterIPv4() || a == adapterIPv6();
}

}  // namespace nuvani::engine

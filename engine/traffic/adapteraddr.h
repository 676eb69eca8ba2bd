// The adapter's own addresses: the ones the engine gives the adapter, and so the PC's own end of
// every flow its programs open through it. A flow from any other source comes from a device
// sharing the PC's connection. Any thread.
#pragma once

#include <asio/ip/address.hpp>

namespace nuvani::engine {

inline constexpr const char* kAdapterPrefix4 = "198.18.0.1/16";
inline constexpr const char* kAdapterPrefix6 = "fd00:4e56::1/64";

// The addresses of the two prefixes above, parsed from them once.
const asio::ip::address& adapterIPv4();
const asio::ip::address& adapterIPv6();

// Whether `a` is one of the adapter's own addresses, its v4-mapped IPv6 form included.
bool isAdapterAddress(const asio::ip::address& a);

}  // namespace nuvani::engine

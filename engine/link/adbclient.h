// The ADB server's host protocol, for the device list polled twice a second: one local TCP
// exchange instead of a process per poll.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/link/adb_api.h"

namespace nuvani::engine {

inline constexpr const char* DevicesRequest = "host:devices-l";
inline constexpr int DefaultADBServerPort = 5037;
inline constexpr std::chrono::milliseconds QueryConnectLimit{500};
inline constexpr std::chrono::milliseconds QueryExchangeLimit{2000};

// 127.0.0.1 and the server's port. The port honours ANDROID_ADB_SERVER_PORT as the adb tool
// does, so a private server (as the tests run) is the one both paths talk to.
asio::ip::tcp::endpoint adbServerEndpoint();

// One request to the server's host service: the payload of an OKAY reply, or "adb: <reason>"
// for FAIL, or the I/O error of a connect, short read or deadline.
base::Result<std::string> adbQuery(const std::string& request);
base::Result<std::string> adbQuery(const std::string& request, const asio::ip::tcp::endpoint& server);

// adb's device list, from the server's payload or from "adb devices -l": header lines,
// notices ("* daemon started") and lines of one field are skipped.
std::vector<Device> parseDevices(std::string_view text);

}  // namespace nuvani::engine

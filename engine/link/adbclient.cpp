#include "engine/link/adbclient.h"

#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "engine/link/adb.h"
#include "base/deadline.h"
#include "engine/link/protocol.h"

namespace nuvani::engine {
namespace {

using asio::ip::tcp;

asio::awaitable<base::Result<std::string>> exchange(tcp::socket& s, std::string request) {
    std::string framed = base::strprintf("%04x", request.size()) + request;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(framed), base::asTuple);
    if (ec) co_return ioError("adb: write request", ec);
    char status[4];
    auto [ec1, n1] = co_await asio::async_read(s, asio::buffer(status), base::asTuple);
    if (ec1) co_return ioError("adb: read status", ec1);
    char lenText[4];
    auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(lenText), base::asTuple);
    if (ec2) co_return ioError("adb: read length", ec2);
    std::uint32_t len = 0;
    for (char c : lenText) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) co_return base::errorf("adb: reply length %q: invalid syntax", std::string(lenText, 4));
        len = len * 16 + static_cast<std::uint32_t>(d);
    }
    std::string payload(len, '\0');
    auto [ec3, n3] = co_await asio::async_read(s, asio::buffer(payload), base::asTuple);
    if (ec3) co_return ioError("adb: read payload", ec3);
    if (std::string_view(status, 4) == "OKAY") co_return payload;
    co_return base::errorf("adb: %s", payload);
}

asio::awaitable<base::Result<std::string>> query(std::string request, tcp::endpoint server) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto connect = [](tcp::socket& s, tcp::endpoint ep) -> asio::awaitable<std::error_code> {
        auto [ec] = co_await s.async_connect(ep, base::asTuple);
        co_return ec;
    };
    auto c = co_await base::withTimeout(connect(s, server), QueryConnectLimit);
    std::error_code ec = c ? *c : make_error_code(asio::error::timed_out);
    if (ec) co_return ioError("adb: connect", ec);
    auto r = co_await base::withTimeout(exchange(s, std::move(request)), QueryExchangeLimit);
    if (!r) co_return ioError("adb: exchange", make_error_code(asio::error::timed_out));
    co_return std::move(*r);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

tcp::endpoint adbServerEndpoint() {
    int port = DefaultADBServerPort;
    if (const char* p = std::getenv("ANDROID_ADB_SERVER_PORT"); p && *p) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (*end == '\0' && v > 0 && v <= 65535) port = static_cast<int>(v);
    }
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

base::Result<std::string> adbQuery(const std::string& request) { return adbQuery(request, adbServerEndpoint()); }

base::Result<std::string> adbQuery(const std::string& request, const tcp::endpoint& server) {
    asio::io_context io;
    std::optional<base::Result<std::string>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { out.emplace(co_await query(request, server)); },
        asio::detached);
    io.run();
    if (!out) return base::Error::New("adb: query did not finish");
    return std::move(*out);
}

std::vector<Device> parseDevices(std::string_view text) {
    std::vector<Device> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;

        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && isBlank(line[i])) ++i;
            std::size_t j = i;
            while (j < line.size() && !isBlank(line[j])) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        if (fields.size() < 2 || line.starts_with("List of") || line.starts_with("*")) continue;
        Device d{std::string(fields[0]), std::string(fields[1]), ""};
        for (std::size_t i = 2; i < fields.size(); ++i) {
            if (fields[i].size() > 5 && fields[i].starts_with("model:")) {
                d.Model = std::string(fields[i].substr(6));
                for (char& c : d.Model)
                    if (c == '_') c = ' ';
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

// A poll that meets a dead server restarts it once, then asks the tool itself.
base::Result<std::vector<Device>> ADB::DevicesFast() {
    if (auto r = adbQuery(DevicesRequest)) return parseDevices(*r);
    (void)run(StartServerLimit, {"start-server"});
    if (auto r = adbQuery(DevicesRequest)) return parseDevices(*r);
    return Devices();
}

}  // namespace nuvani::engine

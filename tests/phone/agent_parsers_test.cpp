// The phone agent's pure parts against recorded outputs of several Android versions and a
// vendor's extras: the status parsers, the DNS pieces (netd's reply, the servers of `dumpsys
// connectivity`) and the control lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "phone/agent/control.h"
#include "phone/agent/dns.h"
#include "phone/agent/status.h"

using namespace nuvani::agent;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream f(std::string(NUVANI_AGENT_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fixture's name, or the text itself when it starts with '='.
std::string input(const std::string& what) { return what.rfind('=', 0) == 0 ? what.substr(1) : fixture(what); }

}  // namespace

TEST(AgentStatus, Battery) {
    struct Case {
        std::string in;
        std::optional<int> level;
        std::optional<bool> charging;
        std::optional<double> tempC;
    };
    const Case cases[] = {
        {"battery-android10.txt", 64, true, 30.5},
        {"battery-android12.txt", 15, false, 22.4},  // updates stopped by "dumpsys battery unplug"
        {"battery-android14.txt", 87, true, 37.1},
        {"battery-samsung.txt", 100, true, 26.8},    // full on the charger; the vendor's extra lines
        {"=level: 30\nscale: 60\n", 50, std::nullopt, std::nullopt},
        {"=level: 2147483647\nstatus: 2147483647\ntemperature: 2147483647\n", std::nullopt, std::nullopt, std::nullopt},
        {"=", std::nullopt, std::nullopt, std::nullopt},
        {std::string("=Can't find service: battery\n\xff\x00level: abc\nlevel:\n:\n", 44), std::nullopt, std::nullopt, std::nullopt},
        {"=  level: 140\n  status: 9\n  temperature: -900\n", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseBattery(input(c.in));
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.charging, c.charging);
        ASSERT_EQ(r.tempC.has_value(), c.tempC.has_value());
        if (c.tempC) {
            EXPECT_NEAR(*r.tempC, *c.tempC, 1e-9);
        }
    }
}

TEST(AgentStatus, Telephony) {
    struct Case {
        std::string in;
        std::optional<int> dbm, level;
        std::string carrier, net;
    };
    const Case cases[] = {
        // No "primary" yet: the first cell with a reading; a log line further down is not state.
        {"telephony-android10.txt", -101, 3, "T-Mobile", "LTE"},
        // LTE primary beside an NR reading (non-standalone 5G shows as LTE, as the app shows it).
        {"telephony-android12.txt", -109, 2, "Vodafone UK", "LTE"},
        // Two SIMs: the second carries the data.
        {"telephony-android14-dualsim.txt", -88, 4, "Telekom.de", "5G"},
        // A vendor's "miuiLevel" beside Android's level.
        {"telephony-xiaomi.txt", -93, 3, "CHN-UNICOM", "3G"},
        {"=", std::nullopt, std::nullopt, "", ""},
        {"=mSignalStrength=SignalStrength:{mLte=CellSignalStrengthLte: rsrp= level=x,,,={{\n", std::nullopt, std::nullopt, "", ""},
        {"=  mSignalStrength=SignalStrength:{mLte=CellSignalStrengthLte: rssi=-60 rsrp=-90", -90, std::nullopt, "", ""},
        {"=mServiceState={mOperatorAlphaLong=null, getRilDataRadioTechnology=16(GSM)}\n", std::nullopt, std::nullopt, "", "2G"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseTelephony(input(c.in));
        EXPECT_EQ(r.dbm, c.dbm);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.carrier, c.carrier);
        EXPECT_EQ(r.net, c.net);
    }
}

TEST(AgentStatus, PropertiesFillTheGaps) {
    auto props = parseGetprop(fixture("getprop-android14.txt"));
    EXPECT_EQ(props["ro.product.cpu.abilist"], "arm64-v8a");
    PhoneStatus s;
    applyProps(s, props);
    EXPECT_EQ(s.model, "Pixel 8");
    EXPECT_EQ(s.android, "14");
    EXPECT_EQ(s.signal.carrier, "Telekom.de");  // the first slot's entry is empty
    EXPECT_EQ(s.signal.net, "5G");              // "Unknown,NR_SA"
    // What the telephony dump said stays.
    PhoneStatus t;
    t.signal.carrier = "Vodafone UK";
    t.signal.net = "LTE";
    applyProps(t, props);
    EXPECT_EQ(t.signal.carrier, "Vodafone UK");
    EXPECT_EQ(t.signal.net, "LTE");
    EXPECT_TRUE(parseGetprop("garbage\n[unterminated: [x\n[]: []\n").size() <= 1);
}

TEST(AgentStatus, StatusLine) {
    PhoneStatus s;
    s.model = "Pixel \"8\"\n";
    s.android = "14";
    s.appVersion = "0.2.1";
    s.battery.level = 87;
    s.battery.charging = true;
    s.battery.tempC = 37.1;
    s.signal.net = "5G";
    s.signal.dbm = -88;
    s.signal.level = 4;
    s.signal.carrier = "Telekom.de";
    EXPECT_EQ(statusLine(s),
              "{\"t\":\"status\",\"model\":\"Pixel \\\"8\\\"\\u000a\",\"android\":\"14\",\"appVersion\":\"0.2.1\",\"battery\":87,"
              "\"charging\":true,\"tempC\":37.1,\"net\":\"5G\",\"signalLevel\":4,\"signalDbm\":-88,\"carrier\":\"Telekom.de\"}");
    // Unknown readings go as the zero values that mean "not reported".
    EXPECT_EQ(statusLine(PhoneStatus{}),
              "{\"t\":\"status\",\"model\":\"\",\"android\":\"\",\"appVersion\":\"\",\"battery\":0,\"charging\":false,"
              "\"tempC\":0.0,\"net\":\"\",\"signalLevel\":0,\"signalDbm\":0,\"carrier\":\"\"}");
}

TEST(AgentControl, Lines) {
    struct Case {
        std::string line;
        std::optional<std::string> answer;
        std::optional<int> tune;
    };
    std::string deep(40, '[');
    const Case cases[] = {
        {R"({"t":"ping","id":5,"ver":"0.2.1"})", R"({"t":"pong","id":5})", std::nullopt},
        {R"( { "t" : "ping" , "id" : -2 } )", R"({"t":"pong","id":-2})", std::nullopt},
        {R"({"t":"ping","id":3,"x":{"a":[1,2,{"b":null}],"c":"\"}"}})", R"({"t":"pong","id":3})", std::nullopt},
        {R"({"t":"ping","id":"5"})", std::nullopt, std::nullopt},
        {R"({"t":"ping","id":1.5})", std::nullopt, std::nullopt},
        {R"({"t":"hello","id":0,"ver":"0.2.1"})", std::nullopt, std::nullopt},
        {R"({"t":"tune","rcv":2097152})", std::nullopt, 2097152},
        {R"({"t":"tune","rcv":100})", std::nullopt, tuneMin},
        {R"({"t":"tune","rcv":99999999999})", std::nullopt, tuneMax},
        {R"({"t":"unknown","id":1})", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
        {"{", std::nullopt, std::nullopt},
        {R"({"t":"ping","id":1} trailing)", std::nullopt, std::nullopt},
        {R"({"t":1,"id":1})", std::nullopt, std::nullopt},
        {R"({"t":"ping","id":1,"x":)" + deep + "}", std::nullopt, std::nullopt},
        {std::string("{\"t\":\"ping\x01\",\"id\":1}"), std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<int> tune;
        std::optional<std::string> answer;
        if (auto m = parseControl(c.line)) answer = answerControl(*m, tune);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(tune, c.tune);
    }
}

TEST(AgentDns, ResnsendCommand) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& [in, out] : vectors) {
        std::vector<std::uint8_t> b(in.begin(), in.end());
        EXPECT_EQ(base64(b), out) << in;
    }
    std::vector<std::uint8_t> q{0xab, 0xcd, 0x01};
    EXPECT_EQ(resnsendCommand(q), std::string("resnsend 0 0 q80B\0", 18));
}

TEST(AgentDns, NetdReply) {
    using S = NetdReply::State;
    auto bytes = [](std::initializer_list<int> v) {
        std::vector<std::uint8_t> b;
        for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
        return b;
    };
    std::vector<std::uint8_t> answer = bytes({0, 0, 0, 3, 0, 0, 0, 12, 0x12, 0x34, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0});
    struct Case {
        std::vector<std::uint8_t> got;
        S state;
        int result;
        std::size_t answerSize;
    };
    const Case cases[] = {
        {bytes({}), S::More, 0, 0},
        {bytes({0, 0}), S::More, 0, 0},
        {bytes({0xff, 0xff, 0xff, 0x92}), S::Failed, -110, 0},  // -ETIMEDOUT
        {bytes({'5', '0', '0', ' ', 'C', 'o', 'm'}), S::Garbage, 0x35303020, 0},  // a netd without resnsend
        {bytes({0, 0, 0, 0, 0, 0}), S::More, 0, 0},
        {bytes({0, 0, 0, 0, 0, 0, 0, 5}), S::Garbage, 0, 0},
        {bytes({0, 0, 0, 0, 0, 1, 0x11, 0x70}), S::Garbage, 0, 0},  // 70000 bytes: no datagram is that long
        {std::vector<std::uint8_t>(answer.begin(), answer.end() - 1), S::More, 3, 0},
        {answer, S::Answer, 3, 12},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        auto r = parseNetdReply(cases[i].got);
        EXPECT_EQ(r.state, cases[i].state);
        EXPECT_EQ(r.result, cases[i].result);
        EXPECT_EQ(r.answer.size(), cases[i].answerSize);
    }
}

TEST(AgentDns, ServersOfTheDefaultNetwork) {
    auto names = [](const std::vector<asio::ip::address>& v) {
        std::vector<std::string> out;
        for (auto& a : v) out.push_back(a.to_string());
        return out;
    };
    using V = std::vector<std::string>;
    // The cellular default, not the Wi-Fi listed first, and not its Private DNS or P-CSCF servers.
    EXPECT_EQ(names(parseDnsServers(fixture("connectivity-android12.txt"))), (V{"198.51.100.10", "198.51.100.11", "2001:db8:4a1::53"}));
    EXPECT_EQ(names(parseDnsServers(fixture("connectivity-android10.txt"))), (V{"10.177.0.34", "10.177.0.210"}));
    // No default network named: the first network that lists servers.
    EXPECT_EQ(names(parseDnsServers("Active default network: none\n  NetworkAgentInfo{network{7} lp{{DnsAddresses: [ /192.0.2.53 ]}}}\n")),
              (V{"192.0.2.53"}));
    EXPECT_TRUE(parseDnsServers("").empty());
    EXPECT_TRUE(parseDnsServers("DnsAddresses: [ /dns.example,/999.1.1.1,/ ]\nDnsAddresses: [").empty());
}

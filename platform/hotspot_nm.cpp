// The hotspot on Linux through NetworkManager's nmcli. Values (names, passwords) travel as
// separate arguments, never inside a command line. Failures are turned into the same words the
// Windows script throws, so hotspotError gives both the same codes.
#include <charconv>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "platform/hotspot.h"

namespace nuvani::platform {

namespace {

using Lines = std::vector<std::string>;

// nmcli's exit status when NetworkManager is not running.
constexpr int kNmNotRunning = 8;

// Splits one line of nmcli's terse output at unescaped colons ("\:" is a colon in a value).
std::vector<std::string> terseFields(const std::string& line) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            out.back().push_back(line[++i]);
        } else if (line[i] == ':') {
            out.emplace_back();
        } else {
            out.back().push_back(line[i]);
        }
    }
    return out;
}

Lines lines(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// Runs one nmcli (or iw, ip) command; a program that could not run, overran its time or exited
// non-zero gives a Failure whose text names what happened.
base::Result<std::string> call(const Runner& run, const std::vector<std::string>& argv) {
    auto r = run(argv, kHotspotTimeout);
    if (!r) {
        if (r.error().find<ProcessTimeout>()) return base::errorf("%s: timeout", argv[0]);
        // nmcli missing: this system has no NetworkManager to make a hotspot with.
        return base::errorf("%s: not supported here: %w", argv[0], r.error());
    }
    if (r->exitStatus == kNmNotRunning && argv[0] == "nmcli")
        return base::errorf("nmcli: NetworkManager not running, hotspot not supported here");
    if (r->exitStatus != 0) return base::errorf("%s: exit status %d: %s", argv[0], r->exitStatus, r->output);
    return r->output;
}

// NetworkManager's own wording for a device that cannot be an access point.
std::string translate(const std::string& text) {
    for (const char* w : {"does not support Access Point", "mode is not supported", "AP mode"})
        if (text.find(w) != std::string::npos) return text + " (not supported)";
    return text;
}

HotspotStatus failed(const base::Error& err) {
    HotspotStatus s;
    s.Error = hotspotError(translate(err.text()));
    return s;
}

// What every operation needs first: the Wi-Fi device, its radio, and which connection a
// hotspot would share (the tunnel's adapter while it carries the default routes).
struct Setup {
    std::string device;
    std::string source;
};

base::Result<Setup> prepare(const Runner& run, const std::string& adapter) {
    Setup s;
    auto devs = call(run, {"nmcli", "-t", "-f", "DEVICE,TYPE,STATE", "device", "status"});
    if (!devs) return devs.error();
    for (const auto& l : lines(*devs)) {
        auto f = terseFields(l);
        if (f.size() >= 2 && f[1] == "wifi") {
            s.device = f[0];
            break;
        }
    }
    if (s.device.empty()) return base::Error::New("no-wifi");

    auto radio = call(run, {"nmcli", "-t", "radio", "wifi"});
    if (!radio) return radio.error();
    if (radio->find("enabled") == std::string::npos) return base::Error::New("WiFiDeviceOff: the Wi-Fi radio is off");

    // Traffic of hotspot clients is forwarded by the kernel's routing table, so the route to a
    // public address tells which connection they would use.
    auto route = call(run, {"ip", "-o", "route", "get", "1.1.1.1"});
    if (!route) return base::errorf("no-profile: %w", route.error());
    std::string r = " " + *route + " ";
    s.source = r.find(" dev " + adapter + " ") != std::string::npos ? "nuvani" : "physical";
    return s;
}

// The active connections: the device the hotspot runs on (empty when it is off), and whether the
// Wi-Fi card carries another connection of its own (the PC's Wi-Fi).
struct Active {
    std::string hotspotDevice;
    bool stationOnCard = false;
};

base::Result<Active> activeConnections(const Runner& run, const Setup& setup) {
    auto out = call(run, {"nmcli", "-t", "-f", "NAME,DEVICE,STATE", "connection", "show", "--active"});
    if (!out) return out.error();
    Active a;
    for (const auto& l : lines(*out)) {
        auto f = terseFields(l);
        if (f.size() < 3 || f[2] != "activated") continue;
        if (f[0] == kNmHotspotConnection) {
            a.hotspotDevice = f[1];
        } else if (f[1] == setup.device) {
            a.stationOnCard = true;
        }
    }
    return a;
}

// The driver's word on the card behind `device`; nothing known when iw is missing or fails.
ApAbility cardAbility(const Runner& run, const std::string& device) {
    auto info = call(run, {"iw", "dev", device, "info"});
    if (!info) return {};
    std::smatch m;
    static const std::regex wiphy(R"(\bwiphy\s+(\d+))");
    if (!std::regex_search(*info, m, wiphy)) return {};
    auto phy = call(run, {"iw", "phy#" + m[1].str(), "info"});
    if (!phy) return {};
    return parseIwPhy(*phy);
}

HotspotStatus status(const Runner& run, const Setup& setup) {
    HotspotStatus st;
    st.Source = setup.source;
    auto active = activeConnections(run, setup);
    if (!active) return failed(active.error());
    st.On = !active->hotspotDevice.empty();
    // The profile's name and password; no profile yet means no hotspot was ever made.
    auto prof = call(run, {"nmcli", "-s", "-t", "-f", "802-11-wireless.ssid,802-11-wireless-security.psk",
                           "connection", "show", kNmHotspotConnection});
    if (prof) {
        for (const auto& l : lines(*prof)) {
            size_t colon = l.find(':');
            if (colon == std::string::npos) continue;
            std::string key = l.substr(0, colon);
            auto value = terseFields(l.substr(colon + 1));
            std::string v;
            for (size_t i = 0; i < value.size(); ++i) v += (i ? ":" : "") + value[i];
            if (key == "802-11-wireless.ssid") st.Ssid = v;
            if (key == "802-11-wireless-security.psk") st.Passphrase = v;
        }
    }
    if (st.On) {
        // Joined devices as the driver lists them; without iw the list stays empty.
        auto stations = call(run, {"iw", "dev", active->hotspotDevice, "station", "dump"});
        if (stations) {
            for (const auto& l : lines(*stations)) {
                std::istringstream in(l);
                std::string word, mac;
                if (in >> word >> mac && word == "Station") st.Devices.push_back(mac);
            }
        }
        st.Clients = static_cast<std::int64_t>(st.Devices.size());
    }
    // NetworkManager sets no limit of its own: the driver's, where it names one; 0 lets the page
    // show its usual maximum.
    st.MaxClients = cardAbility(run, setup.device).maxStations;
    return st;
}

}  // namespace

HotspotStatus nmHotspotGet(const Runner& run, const std::string& adapter) {
    auto setup = prepare(run, adapter);
    if (!setup) return failed(setup.error());
    return status(run, *setup);
}

HotspotStatus nmHotspotStart(const Runner& run, const std::string& adapter, const std::string& ssid,
                             const std::string& passphrase) {
    auto setup = prepare(run, adapter);
    if (!setup) return failed(setup.error());

    auto caps = call(run, {"nmcli", "-t", "-f", "WIFI-PROPERTIES.AP", "device", "show", setup->device});
    if (caps && caps->find("WIFI-PROPERTIES.AP:no") != std::string::npos)
        return failed(base::Error::New("NoWiFi: the Wi-Fi device cannot be an access point (not supported)"));

    // NetworkManager runs one connection per interface: a hotspot on the card's own interface
    // would end the PC's Wi-Fi connection (and the "wifi-first" mode with it). It goes on an
    // interface of its own where the card can run both, and is refused where it cannot.
    auto active = activeConnections(run, *setup);
    if (!active) return failed(active.error());
    std::string ifname = setup->device;
    if (active->stationOnCard) {
        if (!cardAbility(run, setup->device).besideStation)
            return failed(base::errorf("wifi-busy: %s carries this PC's own Wi-Fi connection and cannot run an access point beside it",
                                       setup->device));
        ifname = kNmApInterface;
        if (!call(run, {"iw", "dev", ifname, "info"})) {
            auto made = call(run, {"iw", "dev", setup->device, "interface", "add", ifname, "type", "__ap"});
            if (!made) return failed(made.error());
        }
    }

    const bool exists = call(run, {"nmcli", "-t", "-f", "connection.id", "connection", "show", kNmHotspotConnection}).ok();
    std::vector<std::string> argv;
    if (exists) {
        argv = {"nmcli", "connection", "modify", kNmHotspotConnection, "connection.interface-name", ifname};
        if (!ssid.empty()) argv.insert(argv.end(), {"802-11-wireless.ssid", ssid});
        if (!passphrase.empty()) argv.insert(argv.end(), {"802-11-wireless-security.psk", passphrase});
    } else {
        // A new profile needs a name and a password; a password of our own beats an open network.
        HotspotCredentials fresh;
        if (ssid.empty() || passphrase.empty()) {
            auto c = NewHotspotCredentials();
            if (!c) return failed(c.error());
            fresh = *c;
        }
        argv = {"nmcli", "connection", "add", "type", "wifi", "ifname", ifname,
                "con-name", kNmHotspotConnection, "autoconnect", "no",
                "ssid", ssid.empty() ? fresh.Ssid : ssid,
                "802-11-wireless.mode", "ap", "ipv4.method", "shared",
                "802-11-wireless-security.key-mgmt", "wpa-psk",
                "802-11-wireless-security.psk", passphrase.empty() ? fresh.Passphrase : passphrase};
    }
    if (auto r = call(run, argv); !r) return failed(r.error());
    if (auto r = call(run, {"nmcli", "-w", "40", "connection", "up", kNmHotspotConnection}); !r) return failed(r.error());
    return status(run, *setup);
}

namespace {
// A count from a tool's text; 0 for one that does not fit (the text is the driver's, not ours).
long long count(const std::string& digits) {
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc{} && end == digits.data() + digits.size() ? v : 0;
}
}  // namespace

ApAbility parseIwPhy(const std::string& text) {
    ApAbility a;
    static const std::regex maxSta(R"(Maximum associated stations in AP mode:\s*(\d+))");
    std::smatch m;
    if (std::regex_search(text, m, maxSta)) a.maxStations = count(m[1].str());

    // "valid interface combinations:" and its entries, each starting with "* " and perhaps
    // running on over indented lines, until a line indented no deeper than the heading.
    auto at = text.find("valid interface combinations:");
    if (at == std::string::npos) return a;
    auto lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::size_t depth = text.find_first_not_of(" \t", lineStart) - lineStart;
    std::vector<std::string> combos;
    std::istringstream in(text.substr(text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1));
    for (std::string l; std::getline(in, l);) {
        auto first = l.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        if (first <= depth) break;
        if (l.compare(first, 1, "*") == 0) {
            combos.push_back(l.substr(first + 1));
        } else if (!combos.empty()) {
            combos.back() += " " + l.substr(first);
        }
    }
    static const std::regex group(R"(#\{([^}]*)\}\s*<=\s*(\d+))");
    static const std::regex total(R"(total\s*<=\s*(\d+))");
    auto hasType = [](const std::string& types, const char* t) {
        std::istringstream ts(types);
        for (std::string w; std::getline(ts, w, ',');) {
            auto b = w.find_first_not_of(' '), e = w.find_last_not_of(' ');
            if (b != std::string::npos && w.substr(b, e - b + 1) == t) return true;
        }
        return false;
    };
    for (const auto& c : combos) {
        std::smatch t;
        if (!std::regex_search(c, t, total) || count(t[1].str()) < 2) continue;
        // A station and an access point fit when some group admits the station and some group
        // the access point, with room for two where it is the same group.
        struct Group {
            bool station, ap;
            long long limit;
        };
        std::vector<Group> groups;
        for (std::sregex_iterator g(c.begin(), c.end(), group), end; g != end; ++g) {
            std::string types = (*g)[1].str();
            groups.push_back({hasType(types, "managed"), hasType(types, "AP"), count((*g)[2].str())});
        }
        for (std::size_t i = 0; i < groups.size(); ++i)
            for (std::size_t j = 0; j < groups.size(); ++j)
                if (groups[i].station && groups[j].ap && groups[i].limit >= (i == j ? 2 : 1) && groups[j].limit >= 1)
                    a.besideStation = true;
    }
    return a;
}

namespace {
class networkManager : public Hotspot {
public:
    explicit networkManager(Runner run) : run_(std::move(run)) {}
    HotspotStatus HotspotGet(const std::string& adapter) override { return nmHotspotGet(run_, adapter); }
    HotspotStatus HotspotStart(const std::string& adapter, const std::string& ssid, const std::string& passphrase) override {
        return nmHotspotStart(run_, adapter, ssid, passphrase);
    }
    HotspotStatus HotspotStop(const std::string& adapter) override { return nmHotspotStop(run_, adapter); }

private:
    Runner run_;
};
}  // namespace

std::shared_ptr<Hotspot> networkManagerHotspot(Runner run) { return std::make_shared<networkManager>(std::move(run)); }

HotspotStatus nmHotspotStop(const Runner& run, const std::string& adapter) {
    auto setup = prepare(run, adapter);
    if (!setup) return failed(setup.error());
    // Like the Windows stop, its outcome is read from the status that follows.
    (void)call(run, {"nmcli", "-w", "20", "connection", "down", kNmHotspotConnection});
    // The access-point interface made beside the PC's Wi-Fi goes with it.
    if (call(run, {"iw", "dev", kNmApInterface, "info"})) (void)call(run, {"iw", "dev", kNmApInterface, "del"});
    return status(run, *setup);
}

}  // namespace nuvani::platform

// The hotspot on Linux through NetworkManager's nmcli. Values (names, passwords) travel as
// separate arguments, never inside a command line. Failures are turned into the same words the
// Windows script throws, so hotspotError gives both the same codes.
#include <sstream>

#include "base/format.h"
#include "engine/hotspot/hotspot.h"

namespace nuvani::engine {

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
        if (r.error().find<platform::ProcessTimeout>()) return base::errorf("%s: timeout", argv[0]);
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

HotspotStatus status(const Runner& run, const Setup& setup) {
    HotspotStatus st;
    st.Source = setup.source;
    auto active = call(run, {"nmcli", "-t", "-f", "NAME,DEVICE,STATE", "connection", "show", "--active"});
    if (!active) return failed(active.error());
    for (const auto& l : lines(*active)) {
        auto f = terseFields(l);
        if (f.size() >= 3 && f[0] == kNmHotspotConnection && f[2] == "activated") st.On = true;
    }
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
        auto stations = call(run, {"iw", "dev", setup.device, "station", "dump"});
        if (stations) {
            for (const auto& l : lines(*stations)) {
                std::istringstream in(l);
                std::string word, mac;
                if (in >> word >> mac && word == "Station") st.Devices.push_back(mac);
            }
        }
        st.Clients = static_cast<std::int64_t>(st.Devices.size());
    }
    // NetworkManager sets no limit of its own; 0 lets the page show its usual maximum.
    st.MaxClients = 0;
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

    const bool exists = call(run, {"nmcli", "-t", "-f", "connection.id", "connection", "show", kNmHotspotConnection}).ok();
    std::vector<std::string> argv;
    if (exists) {
        argv = {"nmcli", "connection", "modify", kNmHotspotConnection, "connection.interface-name", setup->device};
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
        argv = {"nmcli", "connection", "add", "type", "wifi", "ifname", setup->device,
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

HotspotStatus nmHotspotStop(const Runner& run, const std::string& adapter) {
    auto setup = prepare(run, adapter);
    if (!setup) return failed(setup.error());
    // Like the Windows stop, its outcome is read from the status that follows.
    (void)call(run, {"nmcli", "-w", "20", "connection", "down", kNmHotspotConnection});
    return status(run, *setup);
}

}  // namespace nuvani::engine

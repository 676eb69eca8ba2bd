// Sharing the PC's connection through its own Wi-Fi as a hotspot. Every operation returns a
// HotspotStatus whose Error carries a short code ("noWifi", "noProfile", "wifiOff",
// "unsupported", "failed") instead of failing, so the hotspot page always has a record to show.
//
// Two ways of doing it: on Windows one PowerShell process per operation runs a fixed script over
// the tethering WinRT classes and prints one JSON object; on Linux NetworkManager does it through
// nmcli, with iw for what only the driver knows. Both end in the same record and the same codes,
// and both are plain text handling, built and tested everywhere; NewHotspot (platform/<os>/) picks
// the one of this system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/process.h"

namespace nuvani::platform {

struct HotspotStatus {
    bool On = false;
    std::string Ssid;
    std::string Passphrase;
    std::int64_t Clients = 0;
    std::int64_t MaxClients = 0;
    std::vector<std::string> Devices;
    std::string Source;  // "nuvani" or "physical"
    std::string Error;   // short code; omitted from JSON when empty
};

void to_json(nlohmann::json& j, const HotspotStatus& s);
// Reads the object the PowerShell script prints; throws on a missing or mistyped member.
void from_json(const nlohmann::json& j, HotspotStatus& s);

struct HotspotCredentials {
    std::string Ssid;
    std::string Passphrase;
};

// A network name "Nuvani-" + 4 characters and a 10-character password from the secure random
// source, in alphabets without the characters people confuse (I/1/l, O/0).
base::Result<HotspotCredentials> NewHotspotCredentials();
// The same from 14 given bytes (4 for the name, 10 for the password).
HotspotCredentials hotspotCredentialsFrom(const std::uint8_t (&bytes)[14]);

// Runs one program (argument vector, time limit) and gives what it printed and how it ended.
// Injected so tests can replay recorded output of nmcli and PowerShell.
using Runner = std::function<base::Result<ProcessResult>(const std::vector<std::string>& argv,
                                                                  std::chrono::milliseconds timeout)>;
Runner systemRunner();

// A tool that does not answer within this time is given up on, and the operation reports
// "failed": Windows' tethering calls can wait forever on a driver that never replies.
inline constexpr std::chrono::seconds kHotspotTimeout{45};

// The hotspot of this system. Calls may come from any thread; each runs its tools to the end.
class Hotspot {
public:
    virtual ~Hotspot() = default;
    virtual HotspotStatus HotspotGet(const std::string& adapter) = 0;
    // An empty ssid or passphrase keeps the current one.
    virtual HotspotStatus HotspotStart(const std::string& adapter, const std::string& ssid, const std::string& passphrase) = 0;
    virtual HotspotStatus HotspotStop(const std::string& adapter) = 0;
};

// This system's way, running its tools through `run`.
std::shared_ptr<Hotspot> NewHotspot(Runner run = systemRunner());
// The two ways, whatever the system.
std::shared_ptr<Hotspot> powerShellHotspot(Runner run);
std::shared_ptr<Hotspot> networkManagerHotspot(Runner run);

// --- The PowerShell form (Windows) -------------------------------------------------------------

// The script's common part: strict errors, the WinRT await helpers, the tethering types, and the
// Mgr (which connection to share) and Status (print one JSON object) functions.
std::string psPreamble();
// A text as a single-quoted PowerShell literal: every ' doubled, so it cannot end the string.
std::string psQuote(const std::string& text);
std::string psGetScript(const std::string& adapter);
std::string psStartScript(const std::string& adapter, const std::string& ssid, const std::string& passphrase);
std::string psStopScript(const std::string& adapter);
// The argument vector that runs `script` in PowerShell.
std::vector<std::string> psArgv(const std::string& script);

// Runs a script: the trimmed output, or an error "<failure>: <output>".
base::Result<std::string> runPS(const Runner& run, const std::string& script);
// The record from the script's output, or from its failure.
HotspotStatus parseHotspot(const std::string& output, const base::Error& err);
// The short code for a failure text (the first rule that matches; case-sensitive).
std::string hotspotError(const std::string& text);

// --- The NetworkManager form (Linux) -----------------------------------------------------------

// The connection profile Nuvani creates for its hotspot.
inline constexpr const char* kNmHotspotConnection = "Nuvani Hotspot";
// The access-point interface made beside a Wi-Fi card's client connection, where the card can
// run both at once: NetworkManager runs one connection per interface, so a hotspot on the card's
// own interface would drop the PC's Wi-Fi.
inline constexpr const char* kNmApInterface = "nuvani-ap";

// What the driver says about access points (`iw phy#N info`): whether one can run beside a
// client connection on the same card (an interface combination admitting both), and how many
// stations one admits (0: the driver does not say).
struct ApAbility {
    bool besideStation = false;
    std::int64_t maxStations = 0;
};
ApAbility parseIwPhy(const std::string& text);

HotspotStatus nmHotspotGet(const Runner& run, const std::string& adapter);
HotspotStatus nmHotspotStart(const Runner& run, const std::string& adapter, const std::string& ssid,
                             const std::string& passphrase);
HotspotStatus nmHotspotStop(const Runner& run, const std::string& adapter);

}  // namespace nuvani::platform

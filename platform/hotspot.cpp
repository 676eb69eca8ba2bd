/*
 * Controls the Windows mobile hotspot through PowerShell and holds the credentials and JSON
 * conversion that go with it. Each get, start or stop call builds a script, runs it through the
 * supplied Runner and reads the JSON object the script prints into a HotspotStatus. Script
 * failures do not reach the caller as exceptions: their text is reduced to a short code in the
 * status's Error field. The scripts share one preamble, whose printed keys must match those that
 * from_json reads.
 */
#include "platform/hotspot.h"

#include <cctype>

#include "base/format.h"
#include "platform/random.h"

namespace nuvani::platform {

using nlohmann::json;

// Every member is written even when empty, except "error", which appears only when there is one,
// so its presence marks a failure.
void to_json(json& j, const HotspotStatus& s) {
    j = json::object();
    j["on"] = s.On;
    j["ssid"] = s.Ssid;
    j["passphrase"] = s.Passphrase;
    j["clients"] = s.Clients;
    j["maxClients"] = s.MaxClients;
    j["devices"] = s.Devices;
    j["source"] = s.Source;
    if (!s.Error.empty()) j["error"] = s.Error;
}

namespace {

// Absent and null members leave the field as it is, as a JSON decoder into a record does;
// a member of the wrong type is an error.
template <class T>
void member(const json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // get_to alone would accept 2.5 for an integer and cut it to 2, so these fields are checked
    // first.
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (!it->is_number_integer()) throw json::type_error::create(302, std::string(key) + " is not an integer", &j);
    }
    it->get_to(out);
}

}  // namespace

// Members are assigned one after another, so an exception can leave `s` partly filled;
// parseHotspot resets it in that case.
void from_json(const json& j, HotspotStatus& s) {
    if (!j.is_object()) throw json::type_error::create(302, "hotspot status is not an object", &j);
    member(j, "on", s.On);
    member(j, "ssid", s.Ssid);
    member(j, "passphrase", s.Passphrase);
    member(j, "clients", s.Clients);
    member(j, "maxClients", s.MaxClients);
    // ConvertTo-Json writes a one-element list as a bare value in some PowerShell versions.
    if (auto it = j.find("devices"); it != j.end() && !it->is_null()) {
        // Cleared only when the member is present, so the new list replaces the old one and an
        // absent member keeps it. Null entries are skipped; an entry that is neither null nor a
        // string throws.
        s.Devices.clear();
        if (it->is_string())
            s.Devices.push_back(it->get<std::string>());
        else
            for (const auto& d : *it)
                if (!d.is_null()) s.Devices.push_back(d.get<std::string>());
    }
    member(j, "source", s.Source);
    member(j, "error", s.Error);
}

// --- credentials -------------------------------------------------------------------------------

namespace {
// Must keep exactly 32 characters, because the mask yields indexes 0 to 31. I, O, 0 and 1 are
// absent, as they are easily confused when typed from a screen.
constexpr std::string_view kSsidAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32: AND 0x1F is uniform
constexpr std::string_view kPassAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";   // 31
}  // namespace

// Depends only on its input, so the same bytes give the same credentials. The first four bytes
// pick the name's suffix (0x25 masks to 5, 'F') and the other ten the passphrase (33 modulo 31 is
// 2, 'c'). Ten characters meet WPA2's minimum of eight.
HotspotCredentials hotspotCredentialsFrom(const std::uint8_t (&bytes)[14]) {
    HotspotCredentials c;
    c.Ssid = "Nuvani-";
    for (int i = 0; i < 4; ++i) c.Ssid.push_back(kSsidAlphabet[bytes[i] & 0x1F]);
    for (int i = 4; i < 14; ++i) c.Passphrase.push_back(kPassAlphabet[bytes[i] % kPassAlphabet.size()]);
    return c;
}

base::Result<HotspotCredentials> NewHotspotCredentials() {
    std::uint8_t bytes[14];
    // An error returns before the bytes are used, so credentials are never built from an unfilled
    // array.
    if (auto err = secureRandom(bytes)) return base::errorf("hotspot credentials: %w", err);
    return hotspotCredentialsFrom(bytes);
}

Runner systemRunner() {
    return [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
        // nmcli translates its messages; the failure words we look for are the English ones.
        RunOptions opts;
        opts.timeout = timeout;
        opts.env = {"LC_ALL=C"};
        return runProcess(argv, opts);
    };
}

// --- error codes -------------------------------------------------------------------------------

std::string hotspotError(const std::string& text) {
    // The search is case-sensitive and the first match wins. "no-wifi" and "no-profile" are thrown
    // by Mgr in the preamble; names such as "WiFiDeviceOff" come from the status that the start
    // script throws.
    auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
    if (has("wifi-busy")) return "wifiBusy";
    if (has("no-wifi")) return "noWifi";
    if (has("no-profile")) return "noProfile";
    if (has("WiFiDeviceOff") || has("RadioRestriction")) return "wifiOff";
    if (has("NoWiFi") || has("not supported")) return "unsupported";
    return "failed";
}

// --- PowerShell --------------------------------------------------------------------------------

std::string psQuote(const std::string& text) {
    // Inside single quotes PowerShell expands nothing, and a doubled quote stands for one: it's
    // becomes 'it''s'. Adapter names, network names and passphrases pass through here before
    // joining a script.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Mgr returns a pair: the tethering manager and its source, 'nuvani' if the named adapter's own
// connection profile can be shared, otherwise 'physical' for the current internet connection.
// AwaitOp and AwaitAct block on WinRT's asynchronous calls, for which PowerShell has no await. The
// line breaks matter to hotspotError: PowerShell quotes the failing line in its message, so with
// both throws on one line a 'no-profile' failure would also contain 'no-wifi'.
std::string psPreamble() {
    // One statement per line so that a failure's message names the line it came from.
    return R"PS($ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Runtime.WindowsRuntime
$asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object { $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 }
$asTaskOp = $asTask | Where-Object { $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' } | Select-Object -First 1
$asTaskAct = $asTask | Where-Object { $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncAction' } | Select-Object -First 1
Function AwaitOp($op, [Type]$type) {
  $task = $asTaskOp.MakeGenericMethod($type).Invoke($null, @($op))
  $task.Wait(-1) | Out-Null
  $task.Result
}
Function AwaitAct($act) {
  $task = $asTaskAct.Invoke($null, @($act))
  $task.Wait(-1) | Out-Null
}
[Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime] | Out-Null
[Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, ContentType = WindowsRuntime] | Out-Null
Function Mgr($name) {
  if (-not (Get-NetAdapter -Physical | Where-Object { $_.NdisPhysicalMedium -eq 9 })) { throw 'no-wifi' }
  $guid = (Get-NetAdapter -Name $name -ErrorAction SilentlyContinue).InterfaceGuid
  if ($guid) {
    $conn = [Windows.Networking.Connectivity.NetworkInformation]::GetConnectionProfiles() | Where-Object { $_.NetworkAdapter -and ('{' + $_.NetworkAdapter.NetworkAdapterId + '}') -eq $guid } | Select-Object -First 1
    if ($conn) {
      try { return @([Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager]::CreateFromConnectionProfile($conn), 'nuvani') } catch { }
    }
  }
  $conn = [Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile()
  if (-not $conn) { throw 'no-profile' }
  return @([Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager]::CreateFromConnectionProfile($conn), 'physical')
}
Function Status($m, $source) {
  $cfg = $m.GetCurrentAccessPointConfiguration()
  $devices = @()
  try { $devices = @($m.GetTetheringClients() | ForEach-Object { $_.MacAddress }) } catch { }
  [pscustomobject]@{ on = ($m.TetheringOperationalState -eq 'On'); ssid = $cfg.Ssid; passphrase = $cfg.Passphrase; clients = $m.ClientCount; maxClients = $m.MaxClientCount; devices = $devices; source = $source } | ConvertTo-Json -Compress
}
)PS";
}

namespace {
// AwaitOp needs the result type to build the generic AsTask call. The outer parentheses make
// PowerShell evaluate the type; as a bare argument it would be passed as a string.
constexpr const char* kResultType = "([Windows.Networking.NetworkOperators.NetworkOperatorTetheringOperationResult])";
}

std::string psGetScript(const std::string& adapter) {
    return psPreamble() + "$r = Mgr " + psQuote(adapter) + "; Status $r[0] $r[1]";
}

// Starts from the current configuration and changes only what is given, so an empty ssid or
// passphrase keeps the one already set.
std::string psStartScript(const std::string& adapter, const std::string& ssid, const std::string& passphrase) {
    std::string s = psPreamble();
    s += "$r = Mgr " + psQuote(adapter) + "; $m = $r[0]; $cfg = $m.GetCurrentAccessPointConfiguration(); ";
    if (!ssid.empty()) s += "$cfg.Ssid = " + psQuote(ssid) + "; ";
    if (!passphrase.empty()) s += "$cfg.Passphrase = " + psQuote(passphrase) + "; ";
    // Waiting here makes sure the configuration is applied before tethering starts.
    s += "AwaitAct ($m.ConfigureAccessPointAsync($cfg)); ";
    s += std::string("$res = AwaitOp ($m.StartTetheringAsync()) ") + kResultType + "; ";
    // The status name leads the thrown text so that hotspotError can find it: "WiFiDeviceOff" ends
    // as "wifiOff".
    s += "if ($res.Status -ne 'Success') { throw ([string]$res.Status + ' ' + $res.AdditionalErrorMessage) }; ";
    s += "Status $m $r[1]";
    return s;
}

// Waits for the stop to end before Status reads the state. Assigning to $res also keeps the result
// object out of the printed output.
std::string psStopScript(const std::string& adapter) {
    return psPreamble() + "$r = Mgr " + psQuote(adapter) + "; $res = AwaitOp ($r[0].StopTetheringAsync()) " +
           kResultType + "; Status $r[0] $r[1]";
}

std::vector<std::string> psArgv(const std::string& script) {
    // The encoding is set before the script prints anything, so non-ASCII network names arrive as
    // the UTF-8 that the JSON parser expects.
    return {"powershell",  "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8;" + script};
}

namespace {
std::string trim(std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
}
}  // namespace

// Failure to run PowerShell and a nonzero exit both become errors. The second carries the script's
// output, because that is where the words hotspotError looks for appear.
base::Result<std::string> runPS(const Runner& run, const std::string& script) {
    auto r = run(psArgv(script), kHotspotTimeout);
    if (!r) return base::errorf("powershell: %w", r.error());
    std::string out = trim(r->output);
    if (r->exitStatus != 0) return base::errorf("exit status %d: %s", r->exitStatus, out);
    return out;
}

HotspotStatus parseHotspot(const std::string& output, const base::Error& err) {
    HotspotStatus s;
    if (err) {
        s.Error = hotspotError(err.text());
        return s;
    }
    // Searching from the end skips anything printed before the object. This relies on Status
    // printing a flat object: a nested one would make parsing start at the inner brace.
    size_t brace = output.rfind('{');
    if (brace == std::string::npos) {
        s.Error = "failed";
        return s;
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value; the throw below
    // sends it through the same handler as members of the wrong type.
    json j = json::parse(output.substr(brace), nullptr, false);
    try {
        if (j.is_discarded()) throw json::other_error::create(501, "unreadable", nullptr);
        from_json(j, s);
    } catch (const json::exception&) {
        // Drops whatever from_json had set before it threw, so a failed status carries no
        // half-read data.
        s = HotspotStatus{};
        s.Error = "failed";
    }
    return s;
}

namespace {
class powerShell : public Hotspot {
public:
    explicit powerShell(Runner run) : run_(std::move(run)) {}
    HotspotStatus HotspotGet(const std::string& adapter) override { return via(psGetScript(adapter)); }
    HotspotStatus HotspotStart(const std::string& adapter, const std::string& ssid, const std::string& passphrase) override {
        return via(psStartScript(adapter, ssid, passphrase));
    }
    HotspotStatus HotspotStop(const std::string& adapter) override { return via(psStopScript(adapter)); }

private:
    // The common path of all three operations: exactly one of output and error reaches
    // parseHotspot, so callers get a status either way.
    HotspotStatus via(const std::string& script) {
        auto out = runPS(run_, script);
        return out ? parseHotspot(*out, {}) : parseHotspot("", out.error());
    }
    Runner run_;
};
}  // namespace

std::shared_ptr<Hotspot> powerShellHotspot(Runner run) { return std::make_shared<powerShell>(std::move(run)); }

}  // namespace nuvani::platform

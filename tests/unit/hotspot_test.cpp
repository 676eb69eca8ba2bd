/*
 * Checks the Windows and Linux sides of a Wi-Fi hotspot without touching a network card. The
 * Windows tests compare generated PowerShell text, then feed canned process results through runPS,
 * parseHotspot and hotspotError to see which status or error code comes out. The Linux tests hand
 * the nmHotspot functions a Runner from FakeTools, a table of recorded nmcli, ip and iw output,
 * and then inspect both the returned status and the commands that were issued. The table is
 * static: a start or stop command changes no later answer, so a test that expects a new state has
 * to set it beforehand.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "platform/hotspot.h"

namespace nuvani::platform {
namespace {

using nlohmann::json;

// --- PowerShell script text ----------------------------------------------------------------------

TEST(HotspotScript, PreambleDoesItsStepsInOrder) {
    // The fragments must appear in this order because PowerShell runs top to bottom: helpers such
    // as AwaitOp and the WinRT type loads have to stand before the code that uses them.
    const std::string p = psPreamble();
    const char* steps[] = {
        "$ErrorActionPreference = 'Stop'",
        "Add-Type -AssemblyName System.Runtime.WindowsRuntime",
        "[System.WindowsRuntimeSystemExtensions].GetMethods()",
        "'IAsyncOperation`1'",
        "'IAsyncAction'",
        "Function AwaitOp($op, [Type]$type)",
        "MakeGenericMethod($type)",
        "$task.Wait(-1)",
        "Function AwaitAct($act)",
        "[Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]",
        "[Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, ContentType = WindowsRuntime]",
        "Function Mgr($name)",
        "Get-NetAdapter -Physical | Where-Object { $_.NdisPhysicalMedium -eq 9 }",
        "throw 'no-wifi'",
        "Get-NetAdapter -Name $name -ErrorAction SilentlyContinue).InterfaceGuid",
        "GetConnectionProfiles()",
        "('{' + $_.NetworkAdapter.NetworkAdapterId + '}') -eq $guid",
        "CreateFromConnectionProfile($conn), 'nuvani')",
        "GetInternetConnectionProfile()",
        "throw 'no-profile'",
        "CreateFromConnectionProfile($conn), 'physical')",
        "Function Status($m, $source)",
        "GetCurrentAccessPointConfiguration()",
        "GetTetheringClients() | ForEach-Object { $_.MacAddress }",
        "on = ($m.TetheringOperationalState -eq 'On'); ssid = $cfg.Ssid; passphrase = $cfg.Passphrase; clients = $m.ClientCount; maxClients = $m.MaxClientCount; devices = $devices; source = $source",
        "ConvertTo-Json -Compress",
    };
    size_t at = 0;
    // Each search begins one character past the start of the previous match, so a fragment that
    // exists only earlier in the script counts as out of order. ASSERT rather than EXPECT matters
    // here: npos + 1 wraps to 0, and going on after a failed search would silently restart at the
    // beginning.
    for (const char* s : steps) {
        size_t found = p.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s;
        at = found + 1;
    }
    // The -eq of PowerShell ignores letter case, which the adapter GUID comparison relies on.
    EXPECT_EQ(p.find("-ceq"), std::string::npos);
}

// The expected tails are spelled out in full, so a change to the wording of a script has to be
// repeated here. The preamble is cut off first, which keeps a failure message down to the part
// that differs.
TEST(HotspotScript, TailsQuoteEveryValue) {
    const std::string pre = psPreamble();
    EXPECT_EQ(psGetScript("Nuvani"), pre + "$r = Mgr 'Nuvani'; Status $r[0] $r[1]");

    const std::string start = psStartScript("Nuvani", "Bob's net", "it's'secret");
    // A prefix check that must hold before the substr below, which throws when the script is
    // shorter than the preamble.
    ASSERT_EQ(start.rfind(pre, 0), 0u);
    const std::string tail = start.substr(pre.size());
    EXPECT_EQ(tail,
              "$r = Mgr 'Nuvani'; $m = $r[0]; $cfg = $m.GetCurrentAccessPointConfiguration(); "
              "$cfg.Ssid = 'Bob''s net'; $cfg.Passphrase = 'it''s''secret'; "
              "AwaitAct ($m.ConfigureAccessPointAsync($cfg)); "
              "$res = AwaitOp ($m.StartTetheringAsync()) ([Windows.Networking.NetworkOperators.NetworkOperatorTetheringOperationResult]); "
              "if ($res.Status -ne 'Success') { throw ([string]$res.Status + ' ' + $res.AdditionalErrorMessage) }; "
              "Status $m $r[1]");

    // An empty value keeps the current one: no assignment at all.
    const std::string keep = psStartScript("Nuvani", "", "").substr(pre.size());
    // With both values empty the two assignments vanish, yet the configure call stays, so the
    // access point is configured again with the settings it was just read with.
    EXPECT_EQ(keep.find("$cfg.Ssid"), std::string::npos);
    EXPECT_EQ(keep.find("$cfg.Passphrase"), std::string::npos);
    EXPECT_NE(keep.find("ConfigureAccessPointAsync"), std::string::npos);

    EXPECT_EQ(psStopScript("Nuvani").substr(pre.size()),
              "$r = Mgr 'Nuvani'; $res = AwaitOp ($r[0].StopTetheringAsync()) "
              "([Windows.Networking.NetworkOperators.NetworkOperatorTetheringOperationResult]); Status $r[0] $r[1]");

    // Inside a single-quoted PowerShell string only the quote itself needs escaping, by doubling
    // it. So a'b''c, with one and then two quotes, comes out with two and then four, plus the
    // outer pair. Braces and non-ASCII letters pass through unchanged.
    for (auto [in, out] : {std::pair{"", "''"}, {"'", "''''"}, {"a'b''c", "'a''b''''c'"}, {"ß{x}", "'ß{x}'"}})
        EXPECT_EQ(psQuote(in), out) << in;
}

TEST(HotspotScript, RunsAsOneCommandArgument) {
    // The whole script is the last element of argv, after -Command. The encoding prefix makes
    // PowerShell write UTF-8, so that names with letters such as ß reach the JSON parser intact.
    auto argv = psArgv("Write-Output 1");
    EXPECT_EQ(argv, (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                              "Bypass", "-Command",
                                              "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Write-Output 1"}));
}

// --- runPS, parseHotspot, hotspotError ------------------------------------------------------------

Runner replay(base::Result<ProcessResult> r, std::vector<std::string>* seen = nullptr) {
    // The result is captured by value and may be replayed many times, but seen is a bare pointer:
    // the vector behind it must outlive the runner. Each call overwrites it, so it holds the last
    // argv only.
    return [r, seen](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
        EXPECT_GT(timeout.count(), 0) << "every tool runs under a time limit";
        if (seen) *seen = argv;
        return r;
    };
}

// Stands for a tool that ran past its time limit. It wraps the ProcessTimeout type instead of
// plain text, so code under test can tell a timeout from other errors by type.
base::Error timeoutError() { return base::Error(std::make_shared<platform::ProcessTimeout>()); }

TEST(HotspotRunPS, TrimsOutputAndReportsFailuresWithTheirOutput) {
    std::vector<std::string> seen;
    // Whitespace is trimmed at both ends, including the carriage returns of Windows line endings,
    // while the text between is kept.
    auto ok = runPS(replay(ProcessResult{"\r\n  {\"on\":true}\r\n", 0}, &seen), "Status");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "{\"on\":true}");
    EXPECT_EQ(seen.back(), "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Status");

    // A nonzero exit turns into an error whose text carries the tool's output. That text is the
    // only route by which a word thrown in the script, such as no-wifi, gets to hotspotError.
    auto bad = runPS(replay(ProcessResult{"no-wifi\nAt line:17 char:93\n", 1}), "x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "exit status 1: no-wifi\nAt line:17 char:93");

    // A timeout brings no output to search, so it ends in the general code "failed".
    auto hung = runPS(replay(timeoutError()), "x");
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(parseHotspot("", hung.error()).Error, "failed");
}

// The output may carry PowerShell warnings ahead of the JSON, so the object has to be found within
// the text. The case with a brace inside the ssid pins the price of taking the last object: the
// text from that inner brace on is not valid JSON, and the result is "failed" rather than a guess.
TEST(HotspotParse, ReadsTheLastObjectOrFails) {
    struct Case {
        std::string name, output;
        HotspotStatus want;
    };
    HotspotStatus full{true, "Nuvani-AB2C", "abcdefgh23", 2, 8, {"3a:11:22:33:44:55", "9c:aa:bb:cc:dd:ee"}, "nuvani", ""};
    // Every failing case expects the default status with nothing but the code set, so half-read
    // values such as the on flag of a cut-off object must not leak into the result.
    HotspotStatus failed;
    failed.Error = "failed";
    // A PowerShell pipeline that yields one item gives the item itself and not a list of one, so a
    // single connected device arrives as a bare string and has to become a one-element list. With
    // no device the value is null, which the next status covers.
    HotspotStatus one{false, "Home", "pw", 1, 8, {"3a:11:22:33:44:55"}, "physical", ""};
    HotspotStatus nulls{false, "", "", 0, 8, {}, "physical", ""};
    const std::vector<Case> cases = {
        {"plain",
         R"({"on":true,"ssid":"Nuvani-AB2C","passphrase":"abcdefgh23","clients":2,"maxClients":8,"devices":["3a:11:22:33:44:55","9c:aa:bb:cc:dd:ee"],"source":"nuvani"})",
         full},
        {"warning line first",
         "WARNING: The names of some imported commands include unapproved verbs.\r\n"
         R"({"on":true,"ssid":"Nuvani-AB2C","passphrase":"abcdefgh23","clients":2,"maxClients":8,"devices":["3a:11:22:33:44:55","9c:aa:bb:cc:dd:ee"],"source":"nuvani"})",
         full},
        {"one device written bare",
         R"({"on":false,"ssid":"Home","passphrase":"pw","clients":1,"maxClients":8,"devices":"3a:11:22:33:44:55","source":"physical"})",
         one},
        {"nulls leave zero values",
         R"({"on":false,"ssid":null,"passphrase":null,"clients":0,"maxClients":8,"devices":null,"source":"physical"})",
         nulls},
        {"brace inside a value", R"({"on":true,"ssid":"my{net","passphrase":"x","clients":0,"maxClients":8,"devices":[],"source":"physical"})", failed},
        {"no object", "Done.", failed},
        {"empty", "", failed},
        {"cut short", R"({"on":true,"ssid":"Nuv)", failed},
        {"wrong type", R"({"on":"yes","ssid":"a","clients":0})", failed},
        {"fractional count", R"({"on":true,"clients":1.5})", failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty error argument means that the run succeeded, so the outcome depends on the
        // output alone.
        HotspotStatus got = parseHotspot(c.output, {});
        // Comparing through JSON covers all serialized fields at once and prints both sides
        // readably on a mismatch.
        EXPECT_EQ(json(got), json(c.want));
    }
}

TEST(HotspotParse, AFailedRunLeavesOnlyTheCode) {
    // The output here is a valid object that says the hotspot is on, and it is still ignored: once
    // the run has an error, the status is built from the error alone.
    HotspotStatus s = parseHotspot(R"({"on":true,"ssid":"x"})", base::Error::New("exit status 1: no-profile\nAt line:1"));
    EXPECT_EQ(json(s), json::parse(R"({"on":false,"ssid":"","passphrase":"","clients":0,"maxClients":0,"devices":[],"source":"","error":"noProfile"})"));
}

TEST(HotspotError, FirstMatchingRuleWins) {
    // The rules are tried in a fixed order, and the mixed texts pin it: no-wifi beats "not
    // supported", no-profile beats WiFiDeviceOff, and WiFiDeviceOff beats NoWiFi. Note the two
    // similar words: no-wifi is thrown by the script itself and gives noWifi, while NoWiFi gives
    // unsupported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exit status 1: no-wifi", "noWifi"},
        {"exit status 1: no-profile", "noProfile"},
        {"exit status 1: WiFiDeviceOff ", "wifiOff"},
        {"exit status 1: RadioRestriction The radio is off", "wifiOff"},
        {"exit status 1: NoWiFi ", "unsupported"},
        {"exit status 1: the operation is not supported", "unsupported"},
        {"exit status 1: OperationInProgress", "failed"},
        {"", "failed"},
        {"no-wifi and not supported", "noWifi"},
        {"no-profile, WiFiDeviceOff", "noProfile"},
        {"WiFiDeviceOff NoWiFi", "wifiOff"},
        {"No-Wifi", "failed"},           // the searches are case-sensitive
        {"wifideviceoff", "failed"},
        {"Not Supported", "failed"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(hotspotError(text), code) << text;
}

TEST(HotspotStatusJson, OmitsAnEmptyErrorAndKeepsFieldOrder) {
    HotspotStatus s{true, "n", "p", 1, 8, {"m"}, "nuvani", ""};
    // nlohmann::json keeps object keys sorted by name, so the order is alphabetical and not that
    // of the struct. An empty error leaves the key out altogether; readers must test for its
    // presence.
    EXPECT_EQ(json(s).dump(), R"({"clients":1,"devices":["m"],"maxClients":8,"on":true,"passphrase":"p","source":"nuvani","ssid":"n"})");
    s.Error = "wifiOff";
    EXPECT_EQ(json(s)["error"], "wifiOff");
}

// --- credentials ----------------------------------------------------------------------------------

TEST(HotspotCredentialsTest, DrawsFromTheTwoAlphabets) {
    // Fourteen bytes feed one pair of credentials: the first four pick the letters after
    // "Nuvani-", the other ten pick the passphrase. Zero selects the first character of either
    // alphabet.
    const std::uint8_t zeros[14] = {};
    EXPECT_EQ(hotspotCredentialsFrom(zeros).Ssid, "Nuvani-AAAA");
    EXPECT_EQ(hotspotCredentialsFrom(zeros).Passphrase, "aaaaaaaaaa");
    // 0xFF: AND 0x1F is 31, the last of 32; modulo 31 is 7.
    const std::uint8_t ff[14] = {0xFF, 0x20, 0x3F, 0x17, 255, 30, 31, 62, 8, 0, 0, 0, 0, 0};
    // The name uses the low five bits: 0xFF gives 31 and thus 9, 0x20 gives 0 and thus A, 0x3F
    // gives 31 again, and 0x17 gives 23, which is Z. The passphrase uses the remainder by 31: 255
    // gives 7 (h), 30 gives 30 (9), 31 and 62 both give 0 (a), and 8 gives j because i is left
    // out.
    auto c = hotspotCredentialsFrom(ff);
    EXPECT_EQ(c.Ssid, "Nuvani-9A9Z");
    EXPECT_EQ(c.Passphrase, "h9aaj" "aaaaa");

    // The draws are random, so only length and character set can be checked, over 50 rounds to
    // reach more of the alphabets. The name alphabet has 32 characters, without I, O, 0 and 1; the
    // passphrase alphabet has 31, without l as well. The search in the name starts at 7 to step
    // over the prefix.
    for (int i = 0; i < 50; ++i) {
        auto r = NewHotspotCredentials();
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->Ssid.size(), 11u);
        EXPECT_EQ(r->Ssid.substr(0, 7), "Nuvani-");
        EXPECT_EQ(r->Ssid.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 7), std::string::npos) << r->Ssid;
        ASSERT_EQ(r->Passphrase.size(), 10u);
        EXPECT_EQ(r->Passphrase.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos) << r->Passphrase;
    }
}

// --- NetworkManager backend against recorded output -------------------------------------------------

// Answers each command from a table keyed by its leading arguments; records every command.
struct FakeTools {
    // The key is the start of a command line joined with spaces; the value is a finished process
    // result or an error that stands for a tool that could not run.
    std::map<std::string, base::Result<ProcessResult>> answers;
    std::vector<std::vector<std::string>> calls;

    void on(const std::string& prefix, std::string output, int status = 0) {
        // A later entry for the same key replaces the earlier one, which lets a test start from a
        // full recorded table and change a single answer.
        answers.insert_or_assign(prefix, ProcessResult{std::move(output), status});
    }
    // Every command of one tool answers the same.
    void all(const std::string& tool, base::Result<ProcessResult> answer) {
        // The tool's existing entries have to go first: they are longer than the bare tool name
        // and would win the longest-prefix search over the new answer. The space after the name
        // keeps another tool whose name merely begins the same way.
        std::erase_if(answers, [&](const auto& kv) { return kv.first.rfind(tool + " ", 0) == 0; });
        answers.insert_or_assign(tool, std::move(answer));
    }

    Runner runner() {
        // The lambda holds a pointer to this object, so the FakeTools must stay alive and in place
        // while the runner is used. Changes made to the table later are seen by a runner that
        // already exists.
        return [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) -> base::Result<ProcessResult> {
            EXPECT_GT(timeout.count(), 0);
            calls.push_back(argv);
            std::string line;
            // Joining loses the borders between arguments: "Nuvani Hotspot" as one argument looks
            // the same as two. That is enough for choosing an answer, but checks on quoting must
            // go through ran, which compares the separate arguments.
            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
            const base::Result<ProcessResult>* best = nullptr;
            size_t bestLen = 0;
            // The longest matching prefix wins, so a specific entry beats a general one whatever
            // the order in which they were added. Matching is plain text and can end in the middle
            // of a word, so a short key may catch more commands than intended.
            for (const auto& [prefix, answer] : answers)
                if (line.rfind(prefix, 0) == 0 && prefix.size() >= bestLen) {
                    best = &answer;
                    bestLen = prefix.size();
                }
            if (best) return *best;
            // An unknown command fails like a real tool would, with its text in the output, so a
            // newly added query shows up as an error status instead of a crash.
            return ProcessResult{"Error: unexpected command " + line + "\n", 2};
        };
    }
    // Needs the whole argument list to match exactly, and tells nothing about the order or number
    // of the calls.
    bool ran(const std::vector<std::string>& argv) const {
        return std::find(calls.begin(), calls.end(), argv) != calls.end();
    }
};

// `iw phy#0 info` of an Intel card: a station and an access point may run together.
const char* kIwlwifiPhy =
    "Wiphy phy0\n"
    "\twiphy index: 0\n"
    "\tmax # scan SSIDs: 20\n"
    "\tSupported interface modes:\n"
    "\t\t * IBSS\n\t\t * managed\n\t\t * AP\n\t\t * AP/VLAN\n\t\t * monitor\n\t\t * P2P-client\n"
    "\tvalid interface combinations:\n"
    "\t\t * #{ managed } <= 1, #{ AP, P2P-client, P2P-GO } <= 1, #{ P2P-device } <= 1,\n"
    "\t\t   total <= 3, #channels <= 2\n"
    "\tHT Capability overrides:\n"
    "\t\t * MCS: ff ff ff ff ff ff ff ff ff ff\n"
    "\tDevice supports TX status socket option.\n";

// A card that is one thing at a time, and says how many stations its access point admits.
const char* kSingleRolePhy =
    "Wiphy phy0\n"
    "\tMaximum associated stations in AP mode: 8\n"
    "\tvalid interface combinations:\n"
    "\t\t * #{ managed, AP } <= 1, #{ monitor } <= 1,\n"
    "\t\t   total <= 2, #channels <= 1\n"
    "\tSupported commands:\n"
    "\t\t * new_interface\n";

TEST(HotspotDriver, ReadsWhatTheCardCanDo) {
    // The field beside says whether a station and an access point can run at the same time; max is
    // the number of stations the driver admits, with 0 when it states none.
    struct Case {
        const char* name;
        std::string text;
        bool beside;
        std::int64_t max;
    };
    // Both roles fit when one combination has a slot for each and its total is at least 2.
    // Separate groups "managed <= 1" and "AP <= 1" with total 2 pass, but fail with total 1. A
    // shared group must allow 2, since both roles draw on the same limit. Limits from two
    // different combinations may not be mixed, and a number too large to hold counts as no
    // permission instead of raising an error.
    const Case cases[] = {
        {"separate groups, room for three", kIwlwifiPhy, true, 0},
        {"one group with room for one", kSingleRolePhy, false, 8},
        {"one group with room for two", "\tvalid interface combinations:\n\t\t * #{ managed, AP } <= 2,\n\t\t   total <= 2, #channels <= 1\n", true, 0},
        {"separate groups but one at a time", "\tvalid interface combinations:\n\t\t * #{ managed } <= 1, #{ AP } <= 1,\n\t\t   total <= 1, #channels <= 1\n", false, 0},
        {"no AP in any combination", "\tvalid interface combinations:\n\t\t * #{ managed } <= 2, #{ P2P-GO } <= 1, total <= 3, #channels <= 1\n", false, 0},
        {"a second combination allows it", "\tvalid interface combinations:\n\t\t * #{ managed } <= 1, total <= 1, #channels <= 1\n\t\t * #{ managed } <= 1, #{ AP } <= 1, total <= 2, #channels <= 1\n", true, 0},
        {"combinations not listed", "Wiphy phy1\n\tSupported interface modes:\n\t\t * managed\n", false, 0},
        {"an AP/VLAN type is not an AP", "\tvalid interface combinations:\n\t\t * #{ managed } <= 1, #{ AP/VLAN } <= 1, total <= 2, #channels <= 1\n", false, 0},
        {"nothing at all", "", false, 0},
        {"counts no integer holds",
         "\tMaximum associated stations in AP mode: 99999999999999999999999\n\tvalid interface combinations:\n"
         "\t\t * #{ managed } <= 1, #{ AP } <= 99999999999999999999999, total <= 2, #channels <= 1\n",
         false, 0},
    };
    for (const auto& c : cases) {
        ApAbility a = parseIwPhy(c.text);
        EXPECT_EQ(a.besideStation, c.beside) << c.name;
        EXPECT_EQ(a.maxStations, c.max) << c.name;
    }
}

// A laptop on Wi-Fi with the tunnel up and Nuvani's hotspot running, as recorded.
FakeTools laptop() {
    // The baseline is a state in which get, start and stop all succeed; the tests below change
    // single answers to reach the case they are about.
    FakeTools t;
    // The p2p-dev line has the type wifi-p2p, which begins like wifi but is not the card to use,
    // so the type has to be compared as a whole.
    t.on("nmcli -t -f DEVICE,TYPE,STATE device status",
         "wlp0s20f3:wifi:connected\nNuvani:tun:connected (externally)\nlo:loopback:connected (externally)\n"
         "p2p-dev-wlp0s20f3:wifi-p2p:disconnected\n");
    t.on("nmcli -t radio wifi", "enabled\n");
    // The route to the outside leaves through the tunnel device Nuvani, which is what makes the
    // reported source "nuvani" and not "physical".
    t.on("ip -o route get 1.1.1.1", "1.1.1.1 dev Nuvani table main src 198.18.0.1 uid 0 \\    cache \n");
    t.on("nmcli -t -f NAME,DEVICE,STATE connection show --active",
         "Nuvani Hotspot:wlp0s20f3:activated\nWired connection 1:enp3s0:activated\n");
    // In terse mode nmcli separates fields with colons and escapes a colon inside a value with a
    // backslash, so this password reads abc:def23 once unescaped.
    t.on("nmcli -s -t -f 802-11-wireless.ssid,802-11-wireless-security.psk connection show Nuvani Hotspot",
         "802-11-wireless.ssid:Nuvani-AB2C\n802-11-wireless-security.psk:abc\\:def23\n");
    t.on("nmcli -t -f connection.id connection show Nuvani Hotspot", "connection.id:Nuvani Hotspot\n");
    t.on("nmcli -t -f WIFI-PROPERTIES.AP device show wlp0s20f3", "WIFI-PROPERTIES.AP:yes\n");
    t.on("iw dev wlp0s20f3 station dump",
         "Station 3a:11:22:33:44:55 (on wlp0s20f3)\n\tinactive time:\t1200 ms\n\trx bytes:\t12345\n"
         "Station 9c:aa:bb:cc:dd:ee (on wlp0s20f3)\n\tinactive time:\t40 ms\n");
    t.on("nmcli connection modify", "");
    t.on("nmcli connection add", "Connection 'Nuvani Hotspot' (0b5c...) successfully added.\n");
    t.on("nmcli -w 40 connection up", "Connection successfully activated (D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/7)\n");
    t.on("nmcli -w 20 connection down", "Connection 'Nuvani Hotspot' successfully deactivated\n");
    // The wiphy number in this answer links the interface to its card: 0 leads to the query for
    // phy#0 below.
    t.on("iw dev wlp0s20f3 info", "Interface wlp0s20f3\n\tifindex 3\n\twdev 0x1\n\taddr 3c:58:c2:00:11:22\n\ttype AP\n\twiphy 0\n");
    t.on("iw phy#0 info", kIwlwifiPhy);
    // By default the extra interface does not exist, so a stop on this laptop finds nothing to
    // remove.
    t.on("iw dev nuvani-ap info", "command failed: No such device (-19)\n", 237);
    return t;
}

// The same laptop whose Wi-Fi card carries its own connection ("Home"), the hotspot off.
FakeTools onHomeWiFi() {
    // Two answers differ: the route now leaves through the Wi-Fi card itself, and that card's
    // active connection is Home. Together they describe a start that would cut the PC off from its
    // own network.
    FakeTools t = laptop();
    t.on("ip -o route get 1.1.1.1", "1.1.1.1 via 192.168.1.1 dev wlp0s20f3 src 192.168.1.23 uid 1000 \\    cache \n");
    t.on("nmcli -t -f NAME,DEVICE,STATE connection show --active", "Home:wlp0s20f3:activated\n");
    return t;
}

// Starting the hotspot must not take the PC's own Wi-Fi away: beside it on an interface of its
// own where the card can run both, refused with its own code where it cannot.
TEST(HotspotNetworkManager, StartKeepsThePCsOwnWiFi) {
    FakeTools t = onHomeWiFi();
    // The card info from the base table allows both roles, so the start is expected to create
    // nuvani-ap, bind the profile to it and bring it up, leaving wlp0s20f3 to Home.
    t.on("iw dev wlp0s20f3 interface add", "");
    HotspotStatus s = nmHotspotStart(t.runner(), "Nuvani", "Nuvani-XY23", "pw");
    EXPECT_TRUE(t.ran({"iw", "dev", "wlp0s20f3", "interface", "add", "nuvani-ap", "type", "__ap"}));
    EXPECT_TRUE(t.ran({"nmcli", "connection", "modify", "Nuvani Hotspot", "connection.interface-name", "nuvani-ap",
                       "802-11-wireless.ssid", "Nuvani-XY23", "802-11-wireless-security.psk", "pw"}));
    EXPECT_TRUE(t.ran({"nmcli", "-w", "40", "connection", "up", "Nuvani Hotspot"}));
    // Only the error is checked, not the on flag: the table still lists Home as the sole active
    // connection after the start.
    EXPECT_TRUE(s.Error.empty()) << s.Error;

    FakeTools u = onHomeWiFi();
    // Here managed and AP share one group with a limit of 1, so the card cannot keep Home and open
    // an access point.
    u.on("iw phy#0 info", kSingleRolePhy);
    s = nmHotspotStart(u.runner(), "Nuvani", "Nuvani-XY23", "pw");
    EXPECT_EQ(s.Error, "wifiBusy");
    EXPECT_FALSE(s.On);
    // The words are compared with whole arguments of each call, which covers creating the
    // interface with iw as well as adding, modifying or starting a profile with nmcli. A refusal
    // must come before any of these steps.
    for (const auto& call : u.calls) {
        for (const char* step : {"add", "modify", "up"})
            EXPECT_TRUE(std::find(call.begin(), call.end(), step) == call.end()) << "nothing made or started: " << call[0] << " " << step;
    }

    // Without iw nothing says the card can do both: refused as well.
    FakeTools v = onHomeWiFi();
    v.all("iw", base::Error::Errno("exec iw", ENOENT));
    EXPECT_EQ(nmHotspotStart(v.runner(), "Nuvani", "Nuvani-XY23", "pw").Error, "wifiBusy");

    // Stopping takes the interface made for it away again.
    FakeTools w = laptop();
    // This answer says the extra interface exists, which is the condition for deleting it on stop.
    w.on("iw dev nuvani-ap info", "Interface nuvani-ap\n\ttype AP\n\twiphy 0\n");
    w.on("iw dev nuvani-ap del", "");
    (void)nmHotspotStop(w.runner(), "Nuvani");
    EXPECT_TRUE(w.ran({"iw", "dev", "nuvani-ap", "del"}));
}

TEST(HotspotNetworkManager, TheDriverGivesTheLimitAndTheDevicesOfItsInterface) {
    FakeTools t = laptop();
    // The hotspot is active on nuvani-ap while the card itself serves Home, so the device list has
    // to come from the interface named in this row. Asking wlp0s20f3 would return the two stations
    // of the base table instead of one.
    t.on("nmcli -t -f NAME,DEVICE,STATE connection show --active", "Home:wlp0s20f3:activated\nNuvani Hotspot:nuvani-ap:activated\n");
    t.on("iw dev nuvani-ap station dump", "Station 3a:11:22:33:44:55 (on nuvani-ap)\n\tinactive time:\t1200 ms\n");
    t.on("iw phy#0 info", kSingleRolePhy);
    HotspotStatus s = nmHotspotGet(t.runner(), "Nuvani");
    EXPECT_TRUE(s.On);
    EXPECT_EQ(s.Devices, (std::vector<std::string>{"3a:11:22:33:44:55"}));
    EXPECT_EQ(s.Clients, 1);
    EXPECT_EQ(s.MaxClients, 8);
}

TEST(HotspotNetworkManager, ReportsTheRunningHotspot) {
    FakeTools t = laptop();
    HotspotStatus s = nmHotspotGet(t.runner(), "Nuvani");
    // The limit is 0 because the recorded card info has no line on associated stations, and the
    // client count of 2 matches the two station entries.
    EXPECT_EQ(json(s), json(HotspotStatus{true, "Nuvani-AB2C", "abc:def23", 2, 0,
                                          {"3a:11:22:33:44:55", "9c:aa:bb:cc:dd:ee"}, "nuvani", ""}));

    // The phone not carrying the traffic: the hotspot shares the PC's own connection.
    t.on("ip -o route get 1.1.1.1", "1.1.1.1 via 192.168.1.1 dev wlp0s20f3 src 192.168.1.23 uid 1000 \\    cache \n");
    t.on("nmcli -t -f NAME,DEVICE,STATE connection show --active", "Home:wlp0s20f3:activated\n");
    // A profile that does not exist yet is a normal state for a query: name and password stay
    // empty and no error is set.
    t.on("nmcli -s -t -f 802-11-wireless.ssid,802-11-wireless-security.psk connection show Nuvani Hotspot",
         "Error: Nuvani Hotspot - no such connection profile.\n", 10);
    s = nmHotspotGet(t.runner(), "Nuvani");
    EXPECT_EQ(json(s), json(HotspotStatus{false, "", "", 0, 0, {}, "physical", ""}));
}

TEST(HotspotNetworkManager, MapsEachFailureToItsCode) {
    struct Case {
        std::string name;
        // Alters a fresh copy of the working laptop, so each case differs from success by one
        // cause.
        std::function<void(FakeTools&)> change;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"no Wi-Fi device",
         [](FakeTools& t) { t.on("nmcli -t -f DEVICE,TYPE,STATE device status", "enp3s0:ethernet:connected\nlo:loopback:connected (externally)\n"); },
         "noWifi"},
        {"radio off", [](FakeTools& t) { t.on("nmcli -t radio wifi", "disabled\n"); }, "wifiOff"},
        {"nothing to share",
         [](FakeTools& t) { t.on("ip -o route get 1.1.1.1", "RTNETLINK answers: Network is unreachable\n", 2); },
         "noProfile"},
        {"NetworkManager not running",
         [](FakeTools& t) { t.all("nmcli", ProcessResult{"Error: NetworkManager is not running.\n", 8}); },
         "unsupported"},
        {"no nmcli at all",
         [](FakeTools& t) { t.all("nmcli", base::Error::Errno("exec nmcli", ENOENT)); },
         "unsupported"},
        {"nmcli hangs", [](FakeTools& t) { t.all("nmcli", timeoutError()); }, "failed"},
        {"listing fails oddly", [](FakeTools& t) { t.on("nmcli -t -f NAME,DEVICE,STATE connection show --active", "Error: Could not create NMClient object.\n", 1); }, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three operations must give the same code for the same cause. The table is rebuilt
        // for each, so neither changes nor recorded calls carry over from one to the next.
        for (int op = 0; op < 3; ++op) {
            FakeTools t = laptop();
            c.change(t);
            HotspotStatus s = op == 0 ? nmHotspotGet(t.runner(), "Nuvani")
                            : op == 1 ? nmHotspotStart(t.runner(), "Nuvani", "Nuvani-AB2C", "pw")
                                      : nmHotspotStop(t.runner(), "Nuvani");
            EXPECT_EQ(s.Error, c.code) << "operation " << op;
            EXPECT_FALSE(s.On);
        }
    }
}

TEST(HotspotNetworkManager, StartRefusesADeviceThatCannotBeAnAccessPoint) {
    FakeTools t = laptop();
    // The card itself reports that it has no access point mode, which is enough to refuse.
    t.on("nmcli -t -f WIFI-PROPERTIES.AP device show wlp0s20f3", "WIFI-PROPERTIES.AP:no\n");
    EXPECT_EQ(nmHotspotStart(t.runner(), "Nuvani", "a", "b").Error, "unsupported");

    FakeTools u = laptop();
    // Here the property says yes and the refusal arrives only on activation. This answer and the
    // one further down both exit with 4, so the message text has to decide between unsupported and
    // failed.
    u.on("nmcli -w 40 connection up",
         "Error: Connection activation failed: Access Point (AP) mode is not supported by this device.\n", 4);
    EXPECT_EQ(nmHotspotStart(u.runner(), "Nuvani", "a", "b").Error, "unsupported");

    FakeTools v = laptop();
    v.on("nmcli -w 40 connection up", "Error: Connection activation failed: No suitable device found for this connection.\n", 4);
    EXPECT_EQ(nmHotspotStart(v.runner(), "Nuvani", "a", "b").Error, "failed");
}

TEST(HotspotNetworkManager, StartPassesValuesAsArguments) {
    // No profile yet: one is made with the user's name and password as single arguments.
    FakeTools t = laptop();
    // The failed lookup is what selects "connection add" over "connection modify" in the start.
    t.on("nmcli -t -f connection.id connection show Nuvani Hotspot", "Error: Nuvani Hotspot - no such connection profile.\n", 10);
    // Quotes, a semicolon and spaces would change the meaning of a shell command line. The check
    // below expects each value back as one untouched argument, which holds only if no shell or
    // quoting step lies between.
    HotspotStatus s = nmHotspotStart(t.runner(), "Nuvani", "Bob's \"net\"; rm -rf ~", "p'a ss");
    EXPECT_TRUE(s.Error.empty()) << s.Error;
    EXPECT_TRUE(t.ran({"nmcli", "connection", "add", "type", "wifi", "ifname", "wlp0s20f3", "con-name", "Nuvani Hotspot",
                       "autoconnect", "no", "ssid", "Bob's \"net\"; rm -rf ~", "802-11-wireless.mode", "ap",
                       "ipv4.method", "shared", "802-11-wireless-security.key-mgmt", "wpa-psk",
                       "802-11-wireless-security.psk", "p'a ss"}));
    EXPECT_TRUE(t.ran({"nmcli", "-w", "40", "connection", "up", "Nuvani Hotspot"}));

    // A profile exists: an empty password keeps the one it has.
    FakeTools u = laptop();
    // The expected modify command ends after the name: passing an empty password would overwrite
    // the stored one instead of keeping it. The status reads on because the base table lists the
    // hotspot as active.
    s = nmHotspotStart(u.runner(), "Nuvani", "Nuvani-XY23", "");
    EXPECT_TRUE(s.On);
    EXPECT_TRUE(u.ran({"nmcli", "connection", "modify", "Nuvani Hotspot", "connection.interface-name", "wlp0s20f3",
                       "802-11-wireless.ssid", "Nuvani-XY23"}));
}

TEST(HotspotNetworkManager, StopTakesTheHotspotDown) {
    FakeTools t = laptop();
    // The listing is already set to the state after the stop, since the down command does not
    // alter the table. The down command is still expected, so stopping does not depend on the
    // hotspot being listed as active.
    t.on("nmcli -t -f NAME,DEVICE,STATE connection show --active", "Home:wlp0s20f3:activated\n");
    HotspotStatus s = nmHotspotStop(t.runner(), "Nuvani");
    EXPECT_TRUE(t.ran({"nmcli", "-w", "20", "connection", "down", "Nuvani Hotspot"}));
    EXPECT_FALSE(s.On);
    // The name comes from the saved profile and not from the active connection, so it stays
    // readable while the hotspot is off.
    EXPECT_EQ(s.Ssid, "Nuvani-AB2C");
    EXPECT_TRUE(s.Error.empty());
}

}  // namespace
}  // namespace nuvani::platform

// The adb tool: finding it, running it under a time limit, and the commands the phone link needs.
// Every command is an argument vector; the device's shell, not the PC, makes the one pipe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engine/link/adb_api.h"

namespace nuvani::engine {

// The companion app as adb addresses it.
inline constexpr const char* AppPackage = "com.nuvani.app";
inline constexpr const char* AppActivity = "com.nuvani.app/.MainActivity";
inline constexpr const char* AppService = "com.nuvani.app/.service.TunnelService";
inline constexpr const char* AppStartAction = "com.nuvani.app.START";
inline constexpr const char* AppTokenExtra = "token";
inline constexpr int AppPort = 27240;

// The phone agent: its files beside the program are AgentFilePrefix + ABI; on the phone it is
// AgentDir/AgentFilePrefix + version + "-" + ABI.
inline constexpr const char* AgentFilePrefix = "nuvani-agent-";
inline constexpr const char* AgentPhoneDir = "/data/local/tmp";
// From the start to its "ready": a pushed program starts in well under a second; a phone busy
// scanning a new file takes longer.
inline constexpr std::chrono::milliseconds AgentReadyLimit{15'000};

// Written in place of the session token wherever adb's arguments or output reach a text.
inline constexpr const char* TokenMask = "********";

// What one adb command gave: its trimmed output (empty after a time-out) and its failure.
struct RunOutput {
    std::string out;
    base::Error err;
};

class ADB : public ADBAPI {
public:
    // Limits of the commands.
    static constexpr std::chrono::milliseconds DevicesLimit{10'000};
    static constexpr std::chrono::milliseconds StartServerLimit{20'000};
    static constexpr std::chrono::milliseconds KillServerLimit{10'000};
    static constexpr std::chrono::milliseconds ForwardLimit{10'000};
    static constexpr std::chrono::milliseconds RemoveForwardLimit{5'000};
    static constexpr std::chrono::milliseconds ShellLimit{15'000};
    static constexpr std::chrono::milliseconds InstallLimit{180'000};

    explicit ADB(std::string path) : path_(std::move(path)) {}

    std::string Path() const override { return path_; }
    std::shared_ptr<ADBAPI> WithStop(std::stop_token stop) override;

    // Runs adb with `args`. Failures read "adb <args>: <why>: <output>" or "adb <args>: timeout";
    // in both the argument after "token", and that value anywhere in the output, is masked.
    RunOutput run(std::chrono::milliseconds timeout, const std::vector<std::string>& args) const;

    base::Result<std::vector<Device>> Devices() override;
    // Defined with the host protocol in adbclient.cpp.
    base::Result<std::vector<Device>> DevicesFast() override;
    std::string InstalledVersion(const std::string& serial) override;
    base::Error Install(const std::string& serial, const std::string& apk) override;
    bool TakesStandIn(const std::string& serial) override;
    base::Result<int> Forward(const std::string& serial) override;
    void RemoveForward(const std::string& serial, int port) override;
    base::Result<std::string> Shell(const std::string& serial, const std::vector<std::string>& args);
    base::Error StartApp(const std::string& serial, const std::string& tokenHex, bool activity) override;
    void StopApp(const std::string& serial) override;
    base::Result<std::shared_ptr<AgentRun>> StartAgent(const std::string& serial, const std::string& agentDir,
                                                       const std::string& version, const std::string& tokenHex) override;

private:
    std::string path_;
    std::stop_token stop_;
};

// Finds adb: beside this program ("adb/adb", then "adb"), on the search path, then in the
// Android SDK's platform-tools ($ANDROID_HOME, then ~/Android/Sdk; LOCALAPPDATA's on Windows).
base::Result<std::string> FindADB();

// The value after "versionName=" in dumpsys output, up to white space; empty when absent.
std::string parseVersionName(std::string_view dumpsys);

// adb's arguments joined by spaces for error texts, with the value after "token" masked.
std::string joinMasked(const std::vector<std::string>& args);

}  // namespace nuvani::engine

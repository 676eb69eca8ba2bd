// The phone simulator as tests use it: the simulator process (optionally inside a network
// namespace), a private ADB server connected to it, and the knobs that play the user and the
// cable. Everything it starts is stopped by Stop() or the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nuvani::testsupport {

struct PhoneSimOptions {
    // Network namespace the simulator runs in (empty: this one).
    std::string netns;
    // Network namespace of the ADB server and every adb command (empty: this one).
    std::string adbNetns;
    // Address the emulated adbd listens on, and the one the ADB server connects to (empty: the
    // same as adbdAddress). Across namespaces: listen on the phone side's veth address.
    std::string adbdAddress = "127.0.0.1";
    std::string connectHost;
    // Where the app's core listens inside the simulator's namespace; port 0 picks a free one.
    std::string tunnelAddress = "127.0.0.1";
    int tunnelPort = 0;
    std::string model = "Pixel 7";
    // Installed app version; empty: the app is not installed.
    std::string appVersion;
    bool unauthorized = false;
    bool neverAnswer = false;
    // Run the tunnel core alone: no adbd, no ADB server; listening at once with `token` (hex).
    bool coreOnly = false;
    std::string token;
    // Further simulator flags, such as {"--dns", "10.0.0.53", "--battery", "12"}.
    std::vector<std::string> extraArgs;
    // Start a private ADB server, `adb connect` and wait for the device (ignored with coreOnly).
    bool connectAdb = true;
    std::chrono::milliseconds startTimeout{20000};
};

class PhoneSim {
public:
    PhoneSim() = default;
    ~PhoneSim();
    PhoneSim(const PhoneSim&) = delete;
    PhoneSim& operator=(const PhoneSim&) = delete;

    base::Error Start(const PhoneSimOptions& opts = {});
    // Ends everything started: the ADB server (kill-server), the simulator, the temporary files.
    void Stop();

    // A USB cable pulled out: the phone leaves adb's device list at once.
    base::Error CablePull();
    // Plugged back in: the phone is listed again ("device", or "unauthorized").
    base::Error Replug();
    // A knob change: "battery" "15", "charging" "true", "unauthorized" "on", "never-answer" "on",
    // "allow" "", "app-version" "none", "dns" "10.0.0.53", "bind" "198.51.100.2", ...
    base::Error Set(const std::string& knob, const std::string& value);
    // One raw knob line; the answer after "ok" (possibly empty), or an error with the reason.
    base::Result<std::string> Knob(const std::string& line);

    // Runs adb with the private server (and namespace, and HOME) and `args`; the output when it
    // exited 0, otherwise an error holding the output.
    base::Result<std::string> Adb(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until `adb devices` lists the serial in `state` ("device", "unauthorized"), or until
    // it is absent when `state` is empty.
    base::Error WaitForState(const std::string& state,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

    const std::string& AdbPath() const { return adbPath_; }
    int AdbServerPort() const { return adbServerPort_; }
    // adb's serial of the simulated phone: "HOST:PORT" of the emulated adbd.
    const std::string& Serial() const { return serial_; }
    int AdbdPort() const { return adbdPort_; }
    int TunnelPort() const { return tunnelPort_; }
    int KnobPort() const { return knobPort_; }
    // Environment entries every adb command of the test needs: the server port and a private HOME.
    std::vector<std::string> AdbEnv() const;
    // The argument vector prefix that runs a program in the ADB namespace ({} or ip netns exec).
    std::vector<std::string> AdbPrefix() const;
    // The simulator's own log so far.
    std::string Log() const;

private:
    base::Error startSimulator();
    base::Error startAdb();

    PhoneSimOptions opts_;
    std::string dir_;
    std::string adbPath_;
    std::string serial_;
    int adbServerPort_ = 0;
    int adbdPort_ = 0;
    int tunnelPort_ = 0;
    int knobPort_ = 0;
    pid_t pid_ = -1;
    bool adbStarted_ = false;
};

}  // namespace nuvani::testsupport

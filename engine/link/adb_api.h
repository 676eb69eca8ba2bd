// What the phone session and the application need of adb. The real implementation (adb.h, class
// ADB) runs the adb tool and speaks to the ADB server; tests use a scripted phone.
//
// Every operation blocks until adb answered or its time limit passed, so callers on an event loop
// run them on a worker (see Session::Blocking).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nuvani::engine {

// One row of adb's device list.
struct Device {
    std::string Serial;
    // adb's state word: "device" when ready, "unauthorized" until the user allows USB debugging,
    // "offline" and others.
    std::string State;
    // May be empty.
    std::string Model;

    bool operator==(const Device&) const = default;
};

// The phone agent running for one session. Its end (the last owner letting go) ends the agent
// on the phone and takes the forward down.
class AgentRun {
public:
    virtual ~AgentRun() = default;
    // The local port forwarded to the agent's socket.
    virtual int Port() const = 0;
    // Whether the agent has ended (it exited, or the cable went), waiting at most `wait`.
    virtual bool Ended(std::chrono::milliseconds wait) = 0;
    // The agent's last log lines, for the log when it ended unasked.
    virtual std::vector<std::string> LastLines() const = 0;
};

class ADBAPI {
public:
    virtual ~ADBAPI() = default;

    // The adb executable this wrapper runs; empty when none was found.
    virtual std::string Path() const = 0;

    // The same tool, with every command killed as soon as `stop` is requested: a session the
    // user cancelled must not sit out an install's 180 s, nor start anything on the phone after.
    virtual std::shared_ptr<ADBAPI> WithStop(std::stop_token stop) = 0;

    // The device list through the "devices -l" command.
    virtual base::Result<std::vector<Device>> Devices() = 0;
    // The device list through the ADB server, falling back to restarting it and to Devices().
    virtual base::Result<std::vector<Device>> DevicesFast() = 0;
    // The companion app's installed version; empty when it is not installed or adb failed.
    virtual std::string InstalledVersion(const std::string& serial) = 0;
    // Installs (replacing, permissions granted) the package file at `apk`, under a 180 s limit.
    virtual base::Error Install(const std::string& serial, const std::string& apk) = 0;
    // Whether the phone says it runs the stand-in package (only the phone simulator does); a
    // phone that does not answer does not.
    virtual bool TakesStandIn(const std::string& serial) = 0;
    // Forwards a free local port to the companion app's port; returns the local port.
    virtual base::Result<int> Forward(const std::string& serial) = 0;
    // Failures are ignored.
    virtual void RemoveForward(const std::string& serial, int port) = 0;
    // Starts the companion app with the session token: its main activity when `activity`, else its
    // tunnel service as a foreground service.
    virtual base::Error StartApp(const std::string& serial, const std::string& tokenHex, bool activity) = 0;
    // Failures are ignored.
    virtual void StopApp(const std::string& serial) = 0;
    // Starts the phone agent instead of the app: picks the first of the phone's ABIs that
    // `agentDir` has a "nuvani-agent-<abi>" for, pushes it as "nuvani-agent-<version>-<abi>"
    // unless there already (removing other versions), starts it with the token on its input
    // and forwards a local port to its abstract socket, whose name is fresh each time.
    virtual base::Result<std::shared_ptr<AgentRun>> StartAgent(const std::string& serial, const std::string& agentDir,
                                                               const std::string& version, const std::string& tokenHex) {
        (void)serial, (void)agentDir, (void)version, (void)tokenHex;
        return base::Error::New("this adb cannot start the phone agent");
    }
};

}  // namespace nuvani::engine

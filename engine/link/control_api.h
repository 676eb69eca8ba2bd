// What the session and the status loop see of the control channel to the phone app: the phone's
// own status, the link's round-trip time, the receive-buffer tune, and the channel's end. The real
// channel (control.h, class Control) runs over a tunnel connection of the Control kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/signal.h"
#include "engine/link/tunnel.h"

namespace nuvani::engine {

// The phone's status as its app reports it. All zero until the phone reported something.
struct PhoneStatus {
    std::string Model;
    std::string Android;
    std::string AppVersion;
    // Percent.
    std::int64_t Battery = 0;
    bool Charging = false;
    double TempC = 0;
    // Mobile network type, shown beside the carrier.
    std::string Net;
    // Bars, 0 to 4.
    std::int64_t SignalLevel = 0;
    // 0 when the phone reports none.
    std::int64_t SignalDbm = 0;
    std::string Carrier;

    bool operator==(const PhoneStatus&) const = default;
};

// Keys "model", "android", "appVersion", "battery", "charging", "tempC", "net", "signalLevel",
// "signalDbm", "carrier", in that order.
void to_json(nlohmann::json& j, const PhoneStatus& s);
void to_json(nlohmann::ordered_json& j, const PhoneStatus& s);
// Merges the members present in `j` into `s`; members absent keep their value. A member of the
// wrong type fails the whole merge (nothing is changed) with an error naming it.
base::Error mergePhoneStatus(const nlohmann::json& j, PhoneStatus& s);

class ControlAPI {
public:
    virtual ~ControlAPI() = default;

    // A copy of the latest merged status.
    virtual PhoneStatus Status() = 0;
    // The last measured round-trip time; 0 until the first answer.
    virtual std::chrono::nanoseconds LinkRTT() = 0;
    // Asks the phone app for a receive buffer of `rcv` bytes; write errors are ignored.
    virtual void SendTune(std::int64_t rcv) = 0;
    // Ends the channel; any number of calls from any thread.
    virtual void Close() = 0;
    // Fires once when the channel has ended, whoever ended it.
    virtual base::Signal& Done() = 0;
};

// Makes the tunnel client for one session cycle: `addr` is "127.0.0.1:<port>" of the adb forward.
// The client's pool filler runs on `ex` and starts at once.
using NewClientFunc =
    std::function<std::shared_ptr<Client>(asio::any_io_executor ex, const std::string& addr, const base::Token& token)>;

// Opens the control channel through `client`. `onStatus` (may be empty) is called on the
// channel's reader after each status update; it is handed over here so that the reader never
// races with its installation.
using OnStatusFunc = std::function<void(const PhoneStatus&)>;
using OpenControlFunc = std::function<asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>>(
    std::shared_ptr<Client> client, OnStatusFunc onStatus)>;

}  // namespace nuvani::engine

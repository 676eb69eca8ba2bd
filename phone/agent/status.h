// The phone's status as the agent reads it without an app: pure parsers over the text that
// Android's own tools print (dumpsys battery, dumpsys telephony.registry, getprop), and the
// control channel's "status" line made from what they found.
//
// Every parser takes whatever a tool printed, empty or garbage included, and leaves what it could
// not read unknown (nothing); Android's "unavailable" (2147483647) reads as unknown too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nuvani::agent {

struct BatteryReading {
    std::optional<int> level;  // percent
    std::optional<bool> charging;
    std::optional<double> tempC;
};

struct SignalReading {
    std::optional<int> dbm;
    std::optional<int> level;  // bars, 0 to 4
    std::string carrier;
    std::string net;  // "5G", "LTE", "3G", "2G" or empty
};

// `dumpsys battery`.
BatteryReading parseBattery(std::string_view text);
// `dumpsys telephony.registry`: of several SIMs, the one whose data is connected.
SignalReading parseTelephony(std::string_view text);
// `getprop` without arguments: "[key]: [value]" lines.
std::map<std::string, std::string> parseGetprop(std::string_view text);

// The record the control channel reports, keys as the PC reads them.
struct PhoneStatus {
    std::string model;
    std::string android;
    std::string appVersion;
    BatteryReading battery;
    SignalReading signal;
};

// Fills the gaps the telephony dump left (operator, network type) and the model and Android
// version from the system properties.
void applyProps(PhoneStatus& s, const std::map<std::string, std::string>& props);

// One "status" line without its line end. Every key is present: an unknown value goes as the zero
// value, which the PC takes for "not reported" (as the companion app does).
std::string statusLine(const PhoneStatus& s);

// The network type's name for Android's TelephonyManager number (13 is LTE), or empty.
std::string networkName(int type);

}  // namespace nuvani::agent

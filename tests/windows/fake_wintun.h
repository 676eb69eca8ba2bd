// A simulated Wintun adapter behind the same table of functions as wintun.dll: a receive ring
// the test fills (its read-wait event, a real Windows event, is set while packets wait) and a send
// ring that collects what the stack answers. It keeps Wintun's rules: a received packet is lent
// until released, a send packet is allocated before it is sent, sizes stay within 0xFFFF, the
// ring capacity is a power of two within Wintun's range, and an empty ring reports
// ERROR_NO_MORE_ITEMS.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/wintun.h"

namespace nuvani::testing {

class FakeWintun {
public:
    using Packet = std::vector<std::uint8_t>;
    static constexpr std::uint64_t kLuid = 0x0123456789;

    FakeWintun() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~FakeWintun() { ::CloseHandle(event_); }
    FakeWintun(const FakeWintun&) = delete;
    FakeWintun& operator=(const FakeWintun&) = delete;

    // CreateAdapter fails with this error when set (ERROR_ACCESS_DENIED: no administrator rights).
    DWORD createError = 0;
    std::wstring adapterName, tunnelType;
    DWORD capacity = 0;
    int openAdapters = 0, openSessions = 0;
    // Misuse of the ring: releasing what was not lent, sending what was not allocated.
    std::vector<std::string> faults;

    // A packet from the PC's side.
    void push(Packet p) {
        std::lock_guard lk(mu_);
        in_.push_back(std::move(p));
        ::SetEvent(event_);
    }

    // Waits until the stack has sent `n` packets in all; returns what it sent.
    std::vector<Packet> waitSent(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
        return out_;
    }
    std::size_t lent() {
        std::lock_guard lk(mu_);
        return lent_.size();
    }

    platform::win::WintunApi api() {
        using namespace platform::win;
        WintunApi a;
        a.CreateAdapter = [this](const wchar_t* name, const wchar_t* type, const GUID*) -> WintunAdapter {
            if (createError) {
                ::SetLastError(createError);
                return nullptr;
            }
            adapterName = name;
            tunnelType = type;
            ++openAdapters;
            return reinterpret_cast<WintunAdapter>(this);
        };
        a.OpenAdapter = [](const wchar_t*) -> WintunAdapter {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        };
        a.CloseAdapter = [this](WintunAdapter) { --openAdapters; };
        a.GetAdapterLUID = [](WintunAdapter, NET_LUID* l) { l->Value = kLuid; };
        a.StartSession = [this](WintunAdapter, DWORD cap) -> WintunSession {
            bool pow2 = cap && (cap & (cap - 1)) == 0;
            if (!pow2 || cap < kWintunMinRingCapacity || cap > kWintunMaxRingCapacity) {
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            capacity = cap;
            ++openSessions;
            return reinterpret_cast<WintunSession>(this);
        };
        a.EndSession = [this](WintunSession) { --openSessions; };
        a.GetReadWaitEvent = [this](WintunSession) { return event_; };
        a.ReceivePacket = [this](WintunSession, DWORD* size) -> BYTE* {
            std::lock_guard lk(mu_);
            if (in_.empty()) {
                ::ResetEvent(event_);
                ::SetLastError(ERROR_NO_MORE_ITEMS);
                return nullptr;
            }
            auto p = std::make_unique<Packet>(std::move(in_.front()));
            in_.pop_front();
            *size = static_cast<DWORD>(p->size());
            BYTE* data = p->data();
            lent_[data] = std::move(p);
            return data;
        };
        a.ReleaseReceivePacket = [this](WintunSession, const BYTE* p) {
            std::lock_guard lk(mu_);
            if (!lent_.erase(const_cast<BYTE*>(p))) faults.push_back("released a packet that was not lent");
        };
        a.AllocateSendPacket = [this](WintunSession, DWORD size) -> BYTE* {
            std::lock_guard lk(mu_);
            if (size == 0 || size > kWintunMaxPacketSize) {
                faults.push_back("allocated " + std::to_string(size) + " bytes");
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            auto p = std::make_unique<Packet>(size);
            BYTE* data = p->data();
            allocated_[data] = std::move(p);
            return data;
        };
        a.SendPacket = [this](WintunSession, const BYTE* p) {
            std::lock_guard lk(mu_);
            auto it = allocated_.find(const_cast<BYTE*>(p));
            if (it == allocated_.end()) {
                faults.push_back("sent a packet that was not allocated");
                return;
            }
            out_.push_back(std::move(*it->second));
            allocated_.erase(it);
            cv_.notify_all();
        };
        return a;
    }

private:
    HANDLE event_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Packet> in_;
    std::vector<Packet> out_;
    std::map<BYTE*, std::unique_ptr<Packet>> lent_, allocated_;
};

}  // namespace nuvani::testing

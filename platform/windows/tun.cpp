// The adapter on Windows: a Wintun adapter and one session on its ring. Packets are taken from
// the ring without waiting; the ring's read-wait event tells the engine's loop when more arrived
// (tunwait.cpp). The adapter's MTU and metric are set through IP Helper (netcfg.cpp).
#include "platform/tun.h"

#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/netcfg.h"
#include "platform/windows/iphelper.h"
#include "platform/windows/wintun.h"

namespace nuvani::platform {
namespace {

// 4 MiB: a few hundred full-size packets queued either way. A power of two within Wintun's range.
constexpr DWORD kRingCapacity = 0x400000;
static_assert((kRingCapacity & (kRingCapacity - 1)) == 0 && kRingCapacity >= win::kWintunMinRingCapacity &&
              kRingCapacity <= win::kWintunMaxRingCapacity);

// The same identity every run, so the adapter keeps its place in Windows' network settings and a
// DNS value left by a crash is found again on its interface (netcfg.cpp).
constexpr GUID kAdapterGuid = {0x6e757661, 0x6e69, 0x4164, {0x61, 0x70, 0x74, 0x65, 0x72, 0x30, 0x30, 0x31}};
constexpr const wchar_t* kTunnelType = L"Nuvani";

// The interface index appears shortly after the adapter: 40 looks 50 ms apart.
constexpr int kIndexAttempts = 40;
constexpr auto kIndexPause = std::chrono::milliseconds(50);

class WintunDevice final : public TunDevice {
public:
    WintunDevice(win::WintunApi api, win::WintunAdapter adapter, win::WintunSession session, std::string name,
                 std::uint32_t mtu, std::uint32_t index)
        : api_(std::move(api)), adapter_(adapter), session_(session), name_(std::move(name)), mtu_(mtu),
          index_(index), event_(api_.GetReadWaitEvent(session)) {}
    ~WintunDevice() override {
        api_.EndSession(session_);
        api_.CloseAdapter(adapter_);
    }

    const std::string& Name() const override { return name_; }
    std::uint32_t MTU() const override { return mtu_; }
    std::uint32_t Index() const override { return index_; }
    // Kernel handles fit in 32 bits, which is what lets them cross between 32- and 64-bit processes.
    int Handle() const override { return static_cast<int>(reinterpret_cast<std::intptr_t>(event_)); }

    base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
        DWORD size = 0;
        BYTE* p = api_.ReceivePacket(session_, &size);
        if (!p) {
            DWORD e = ::GetLastError();
            if (e == ERROR_NO_MORE_ITEMS) return std::size_t{0};
            return win::error("read adapter " + name_, e);
        }
        std::size_t n = std::min<std::size_t>(size, buf.size());
        std::memcpy(buf.data(), p, n);
        api_.ReleaseReceivePacket(session_, p);
        return n;
    }

    base::Error Write(std::span<const std::span<const std::uint8_t>> parts) override {
        std::size_t total = 0;
        for (auto p : parts) total += p.size();
        if (total == 0 || total > win::kWintunMaxPacketSize)
            return base::Error::New(base::strprintf("write adapter %s: a packet of %d bytes", name_, total));
        BYTE* out = api_.AllocateSendPacket(session_, static_cast<DWORD>(total));
        if (!out) {
            DWORD e = ::GetLastError();
            if (e == ERROR_BUFFER_OVERFLOW) return {};  // ring full: dropped, as a link drops
            return win::error("write adapter " + name_, e);
        }
        std::size_t at = 0;
        for (auto p : parts) {
            std::memcpy(out + at, p.data(), p.size());
            at += p.size();
        }
        api_.SendPacket(session_, out);
        return {};
    }

private:
    win::WintunApi api_;
    win::WintunAdapter adapter_;
    win::WintunSession session_;
    std::string name_;
    std::uint32_t mtu_;
    std::uint32_t index_;
    HANDLE event_;
};

}  // namespace

base::Result<std::unique_ptr<TunDevice>> OpenTun(const std::string& name, std::uint32_t mtu) {
    auto api = win::currentWintun();
    if (!api) return api.error();
    std::wstring wname = win::widen(name);
    win::WintunAdapter adapter = api->CreateAdapter(wname.c_str(), kTunnelType, &kAdapterGuid);
    if (!adapter) return win::lastError("create adapter " + name);
    win::WintunSession session = api->StartSession(adapter, kRingCapacity);
    if (!session) {
        DWORD e = ::GetLastError();
        api->CloseAdapter(adapter);
        return win::error("start a session on adapter " + name, e);
    }
    NET_LUID luid{};
    api->GetAdapterLUID(adapter, &luid);
    NET_IFINDEX index = 0;
    DWORD rc = NO_ERROR;
    for (int i = 0; i < kIndexAttempts; ++i) {
        rc = win::ipHelper().ConvertInterfaceLuidToIndex(&luid, &index);
        if (rc == NO_ERROR && index != 0) break;
        std::this_thread::sleep_for(kIndexPause);
    }
    auto dev = std::make_unique<WintunDevice>(*api, adapter, session, name, mtu, rc == NO_ERROR ? index : 0);
    // Metric and MTU: failures leave Windows' own choice, which still works.
    if (dev->Index() != 0) (void)SetLinkUp(dev->Index(), mtu);
    return std::unique_ptr<TunDevice>(std::move(dev));
}

}  // namespace nuvani::platform

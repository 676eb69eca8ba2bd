// The adapter on Linux: a TUN device (IFF_TUN | IFF_NO_PI), non-blocking, MTU and link state set
// through rtnetlink (netcfg).
#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/netcfg.h"

namespace nuvani::platform {
namespace {

class LinuxTun final : public TunDevice {
public:
    LinuxTun(int fd, std::string name, std::uint32_t mtu, std::uint32_t index)
        : fd_(fd), name_(std::move(name)), mtu_(mtu), index_(index) {}
    ~LinuxTun() override { ::close(fd_); }

    const std::string& Name() const override { return name_; }
    std::uint32_t MTU() const override { return mtu_; }
    std::uint32_t Index() const override { return index_; }
    int Handle() const override { return fd_; }

    base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
        for (;;) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
            return base::Error::Errno("read tun", errno);
        }
    }

    base::Error Write(std::span<const std::span<const std::uint8_t>> parts) override {
        iovec iov[64];
        std::size_t n = 0;
        for (auto& p : parts) {
            if (n == std::size(iov)) return base::Error::New("write tun: packet in too many pieces");
            iov[n].iov_base = const_cast<std::uint8_t*>(p.data());
            iov[n].iov_len = p.size();
            ++n;
        }
        for (;;) {
            ssize_t w = ::writev(fd_, iov, static_cast<int>(n));
            if (w >= 0) return {};
            if (errno == EINTR) continue;
            return base::Error::Errno("write tun", errno);
        }
    }

private:
    int fd_;
    std::string name_;
    std::uint32_t mtu_;
    std::uint32_t index_;
};

}  // namespace

base::Result<std::unique_ptr<TunDevice>> OpenTun(const std::string& name, std::uint32_t mtu) {
    if (name.empty() || name.size() >= IFNAMSIZ) return base::errorf("tun name %q is not a valid interface name", name);
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Error::Errno("open /dev/net/tun", errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int err = errno;
        ::close(fd);
        return base::Error::Errno("TUNSETIFF " + name, err);
    }
    std::uint32_t index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        int err = errno;
        ::close(fd);
        return base::Error::Errno("if_nametoindex " + name, err);
    }
    auto dev = std::make_unique<LinuxTun>(fd, name, mtu, index);
    if (auto err = SetLinkUp(index, mtu)) return err;
    return std::unique_ptr<TunDevice>(std::move(dev));
}

}  // namespace nuvani::platform

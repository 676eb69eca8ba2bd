#include "platform/dnsredirect.h"

#include "platform/netcfg.h"

namespace nuvani::platform {
namespace {

// Windows asks the adapter's own DNS server once the interface names it (netcfg.cpp keeps the
// undo record): no query needs to be taken over, and nothing needs following.
class interfaceRedirect : public DNSRedirect {
public:
    interfaceRedirect(std::uint32_t index, std::string name) : index_(index), name_(std::move(name)) {}
    ~interfaceRedirect() override { (void)SetDNS(index_, name_, {}); }

private:
    std::uint32_t index_;
    std::string name_;
};

}  // namespace

base::Result<std::unique_ptr<DNSRedirect>> RedirectDNS(std::uint32_t index, const std::string& name,
                                                       const std::string& server,
                                                       std::function<void(const DNSTakeover&)> onChange) {
    if (auto err = SetDNS(index, name, {server})) return err;
    if (onChange) onChange(DNSTakeover{});
    return std::unique_ptr<DNSRedirect>(std::make_unique<interfaceRedirect>(index, name));
}

}  // namespace nuvani::platform

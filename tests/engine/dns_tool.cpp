// The platform's DNS calls one at a time, for the scripts that check them against a private bus
// or inside a network namespace:
//   nuvani-dns-tool set INDEX SERVER...   SetDNS
//   nuvani-dns-tool clear INDEX           SetDNS with no servers
//   nuvani-dns-tool recover               RecoverDNS
// Prints "ok" or "err <text>" and exits 0 or 1.
#include <iostream>
#include <string>
#include <vector>

#include "platform/netcfg.h"

using namespace nuvani;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    base::Error err;
    if (args.size() >= 2 && args[0] == "set") {
        err =
            platform::SetDNS(static_cast<std::uint32_t>(std::stoul(args[1])), "Nuvani", {args.begin() + 2, args.end()});
    } else if (args.size() == 2 && args[0] == "clear") {
        err = platform::SetDNS(static_cast<std::uint32_t>(std::stoul(args[1])), "Nuvani", {});
    } else if (args.size() == 1 && args[0] == "recover") {
        platform::RecoverDNS();
    } else {
        std::cerr << "usage: nuvani-dns-tool set INDEX SERVER... | clear INDEX | recover\n";
        return 2;
    }
    std::cout << (err ? "err " + err.text() : "ok") << std::endl;
    return err ? 1 : 0;
}

// Throw-away network namespaces for tests that need real sockets on addresses of their own:
// two namespaces joined by a veth pair, removed again on every way out.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nuvani::testing {

class NetnsPair {
public:
    // Client side gets `clientAddr`, server side every address in `serverAddrs` (each with
    // its prefix, "198.51.100.2/24"). ok() is false (and why() says why) when the namespaces
    // could not be made, typically without root.
    NetnsPair(const std::string& clientAddr, const std::vector<std::string>& serverAddrs);
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // Runs `fn` on a thread inside the namespace and waits for it. Threads that `fn` starts
    // are born in the same namespace.
    void inClient(const std::function<void()>& fn) const { runIn(client_, fn); }
    void inServer(const std::function<void()>& fn) const { runIn(server_, fn); }
    // Starts `fn` on a thread inside the server namespace and returns at once; the thread is
    // detached from the caller's namespace for good.
    std::function<void()> startInServer(std::function<void()> fn) const;

private:
    static void runIn(const std::string& ns, const std::function<void()>& fn);
    bool sh(const std::vector<std::string>& argv);

    std::string client_, server_;
    std::string why_;
};

}  // namespace nuvani::testing

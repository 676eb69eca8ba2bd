// Drives one Engine for the end-to-end scripts: started with the adapter's name and the probe's
// targets on the command line, then one command per line on standard input, one answer line
// ("ok ..." or "err ...") per command on standard output. Run it inside the test's namespace.
//
//   attach [HOST:PORT] | detach | detach-client | mode M | using | stats | stack | block A,B |
//   direct A,B | saver C,D | limit BPS | apps | budget BYTES | heap [profile] | trim | quit
// "detach" is Attach(null); "detach-client" is Detach of the client the last attach made, as a
// session ends its cycle. "heap" tells the bytes in live blocks and the bytes the allocator holds
// for them; "heap profile" also writes the live blocks by allocation stack (into the sanitizer's
// log) or glibc's arenas (to standard error); "trim" gives the allocator's free blocks back.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "engine/traffic/engine.h"
#include "engine/link/tunnel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// The allocator's counters; GCC ships no header for them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
extern "C" void __asan_print_accumulated_stats();
extern "C" void __sanitizer_purge_allocator();
#endif

using namespace nuvani;

namespace {

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

base::Token parseToken(const std::string& hex) {
    base::Token t;
    for (std::size_t i = 0; i < t.bytes.size() && 2 * i + 1 < hex.size(); ++i)
        t.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    engine::Config cfg;
    std::string tunnel, token;
    engine::ProbeTargets probe;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--name") cfg.Name = v;
        if (k == "--mtu") cfg.MTU = static_cast<std::uint32_t>(std::stoul(v));
        if (k == "--tunnel") tunnel = v;
        if (k == "--token") token = v;
        if (k == "--probe") {
            auto c = v.rfind(':');
            probe.emplace_back(asio::ip::make_address(v.substr(0, c)), static_cast<std::uint16_t>(std::stoi(v.substr(c + 1))));
        }
    }
    // The engine's own log of flows that failed or were refused, for a run that wants to know why
    // (the soak): to standard error, which the world keeps in its harness log.
    if (std::getenv("NUVANI_HARNESS_FLOW_LOG")) cfg.Log = [](const std::string& line) { std::cerr << line << std::endl; };
    auto started = engine::Engine::Start(cfg, probe);
    if (!started) {
        std::cout << "err " << started.error().text() << std::endl;
        return 1;
    }
    auto& e = **started;
    std::cout << "ok started " << e.config().Name << " " << e.config().MTU << std::endl;

    // The session's side: the client's filler runs on a context of its own.
    asio::io_context session;
    auto work = asio::make_work_guard(session);
    std::thread sessionThread([&] { session.run(); });

    std::shared_ptr<engine::Client> attached;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string cmd = line.substr(0, line.find(' '));
        std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        if (cmd == "attach") {
            // A later phase may reach the phone another way (adb's forward), hence the address.
            if (!arg.empty()) tunnel = arg;
            attached = engine::NewClient(session.get_executor(), tunnel, parseToken(token));
            auto err = e.Attach(attached);
            std::cout << (err ? "err " + err.text() : "ok") << std::endl;
        } else if (cmd == "detach") {
            auto err = e.Attach(nullptr);
            std::cout << (err ? "err " + err.text() : "ok") << std::endl;
        } else if (cmd == "detach-client") {
            auto err = e.Detach(attached);
            std::cout << (err ? "err " + err.text() : "ok") << std::endl;
        } else if (cmd == "mode") {
            e.SetMode(arg);
            std::cout << "ok" << std::endl;
        } else if (cmd == "using") {
            std::cout << "ok " << (e.UsingPhone() ? "true" : "false") << std::endl;
        } else if (cmd == "stats") {
            auto s = e.Stats();
            std::cout << "ok up=" << s.Up << " down=" << s.Down << " tcp=" << s.TCPActive << " udp=" << s.UDPActive
                      << " fails=" << s.OpenFails << " buffered=" << engine::stack::BufferedBytes()
                      << " last=" << s.LastOpenErr << std::endl;
        } else if (cmd == "budget") {
            engine::stack::SetBufferBudget(std::strtoull(arg.c_str(), nullptr, 10));
            std::cout << "ok" << std::endl;
        } else if (cmd == "stack") {
            std::cout << "ok stack " << e.StackStats() << std::endl;
        } else if (cmd == "block") {
            e.SetBlockedApps(splitList(arg));
            std::cout << "ok" << std::endl;
        } else if (cmd == "direct") {
            e.SetDirectApps(splitList(arg));
            std::cout << "ok" << std::endl;
        } else if (cmd == "saver") {
            e.SetDataSaver(splitList(arg));
            std::cout << "ok" << std::endl;
        } else if (cmd == "limit") {
            e.SetRateLimit(std::stoll(arg));
            std::cout << "ok" << std::endl;
        } else if (cmd == "cap") {
            // "cap NAME=BITS_PER_SECOND,..." sets the owners' speed caps; "cap" alone clears them.
            std::map<std::string, std::int64_t> caps;
            for (const auto& item : splitList(arg)) {
                auto eq = item.find('=');
                if (eq != std::string::npos) caps[item.substr(0, eq)] = std::strtoll(item.c_str() + eq + 1, nullptr, 10);
            }
            e.SetOwnerLimits(caps);
            std::cout << "ok" << std::endl;
        } else if (cmd == "apps") {
            std::string out = "ok";
            for (auto& a : e.AppUsage()) out += " " + a.Name + "=" + std::to_string(a.Up) + "/" + std::to_string(a.Down);
            std::cout << out << std::endl;
        } else if (cmd == "heap") {
            // What the heap holds, to tell the engine's own growth from the allocator's: the live
            // blocks and what the allocator has taken from the system for them.
            if (arg.rfind("profile", 0) == 0) {
                std::cerr << "heap profile begins" << std::endl;
#if defined(__SANITIZE_ADDRESS__)
                __sanitizer_print_memory_profile(90, 40);
#else
                malloc_info(0, stderr);
#endif
                std::fflush(stderr);
                std::cerr << "heap profile ends" << std::endl;
            }
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer's own figures (its stack store above all) go to its log beside them.
            __asan_print_accumulated_stats();
            std::size_t live = __sanitizer_get_current_allocated_bytes(), held = __sanitizer_get_heap_size();
#else
            auto mi = mallinfo2();
            std::size_t live = mi.uordblks + mi.hblkhd, held = mi.arena + mi.hblkhd;
#endif
            std::cout << "ok live=" << live << " held=" << held << std::endl;
        } else if (cmd == "trim") {
            // Free blocks back to the system, so that resident memory shows what is held rather
            // than the most the allocator ever needed.
#if defined(__SANITIZE_ADDRESS__)
            __sanitizer_purge_allocator();
#else
            malloc_trim(0);
#endif
            std::cout << "ok" << std::endl;
        } else if (cmd == "quit") {
            break;
        } else {
            std::cout << "err unknown command " << cmd << std::endl;
        }
    }
    e.Close();
    work.reset();
    session.stop();
    sessionThread.join();
    std::cout << "ok closed" << std::endl;
    return 0;
}

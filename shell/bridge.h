// The bridge between the page and the application: serves the built front end, runs bound
// operations (POST /rpc/<Name> with a JSON array of arguments), streams events as Server-Sent
// Events (GET /events) and passes the page's window requests (/window/...) to the window host.
// It listens on 127.0.0.1 only, on a port the system picks, and refuses every request that does
// not carry the per-launch secret or that names another Host or Origin: any local process or web
// page could otherwise drive the application.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/assets.h"

namespace nuvani::shell {

// A bound operation: the JSON array of arguments in, the JSON result out (null for none).
using Operation = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;

// An operation answers 400 instead of 500 when app::BadArguments is in its error's chain.

// What the page may ask of its window. Any of them may be empty (no window: headless).
struct WindowCalls {
    std::function<void(std::string title)> setTitle;
    std::function<void()> minimise;
    std::function<void()> drag;
    // {"visible": bool, "title": string, ...}: lets tests and tools see the window's state.
    std::function<nlohmann::json()> state;
};

struct BridgeOptions {
    std::span<const Asset> assets;
    std::size_t maxBody = 1 << 20;
    // Threads serving requests; each open event stream holds one.
    std::size_t threads = 16;
};

class Bridge {
public:
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Listens on 127.0.0.1 on an ephemeral port with a fresh secret and starts serving.
    static base::Result<std::unique_ptr<Bridge>> start(BridgeOptions opts);

    // Registers an operation; calls may arrive at once on several threads.
    void bind(std::string name, Operation op);
    void setWindow(WindowCalls calls);
    // Events whose last `count` records a newly opened event stream receives first, oldest
    // first, so that a page loaded anew draws the current state and its history at once (see
    // EventHub::keepRecent).
    void keepRecent(std::vector<std::string> names, std::size_t count);
    // Sends one event to every open event stream. `record` becomes one line of JSON.
    void emit(std::string_view name, const nlohmann::json& record);

    int port() const;
    const std::string& secret() const;
    // http://127.0.0.1:PORT/?s=SECRET: the address that lets a page in (it carries the secret,
    // so it is shown to the user or handed to the web view, never logged).
    std::string launchUrl() const;
    // http://127.0.0.1:PORT/?c=CODE: the address for a browser started as a program of its own,
    // whose command line other programs can read. The code lets one page in, once, within two
    // minutes; after that the address is worth nothing.
    base::Result<std::string> oneTimeLaunchUrl();
    std::string origin() const;
    std::size_t listeners() const;

    // Ends every event stream and stops serving; waits for the serving threads.
    void stop();

    struct Impl;

private:
    explicit Bridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvani::shell

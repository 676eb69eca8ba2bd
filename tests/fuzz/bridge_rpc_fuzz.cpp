// The page's calls as the bridge hands them to the application: a request body parsed as the
// bridge does, then given to the operations that take arguments, as bound for the real
// application (preview mode, its data directory in memory). Whatever the body holds, an
// operation answers with a result or an error (the bridge turns the JSON library's type errors
// into 400s; nothing else may escape), and only a body of the right length can succeed.
#include <cstdint>
#include <string>

#include "app/bindings.h"
#include "app/store.h"
#include "fuzz/fuzz_support.h"
#include "platform/secretstore.h"

using namespace nuvani;

namespace {

struct Op {
    const char* name;
    std::size_t arity;
};
// Operations that change nothing outside the data directory; the others (Connect, OpenURL,
// QuitApp, AutoFix) act on the machine and take no more than a list of nothing.
constexpr Op kOps[] = {{"SaveSettings", 1}, {"SetSpeedLimit", 2}, {"SetAppRoute", 2}, {"SetAppBlocked", 2},
                       {"GetSettings", 0},  {"Version", 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static app::BoundOps ops = [] {
        auto dir = fuzz::privateDataDir();
        fuzz::silenceLog(dir);
        app::AppHooks hooks;
        hooks.Secrets = [](const std::string& d) { return platform::newFileSecretStore(d); };
        hooks.SetAutostart = [](bool) { return base::Error{}; };
        static auto a = app::NewApp(true, std::move(hooks));
        app::BoundOps o;
        app::bindApp(a, o);
        return o;
    }();
    if (size == 0) return 0;
    const Op& op = kOps[data[0] % std::size(kOps)];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    nlohmann::json args = nlohmann::json::array();
    if (!body.empty()) {
        args = nlohmann::json::parse(body, nullptr, false);
        if (args.is_discarded() || !args.is_array()) return 0;
    }
    base::Result<nlohmann::json> out = nlohmann::json(nullptr);
    try {
        out = ops.at(op.name)(args);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (out.ok()) fuzz::check(args.size() == op.arity, "an operation that took the wrong number of arguments");
    return 0;
}

// The App's operations as the front end calls them: by name, with a JSON array of arguments,
// answering with a JSON result. Other parts add their own operations to the same table.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/shell.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace nuvani::app {

namespace detail {

template <class R>
base::Result<nlohmann::json> toResult(R&& r) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, base::Error>) {
        if (r) return r;
        return nlohmann::json(nullptr);
    } else {
        return nlohmann::json(std::forward<R>(r));
    }
}

// One argument. The JSON library converts any number to an integer with a plain cast, which is
// undefined for a fraction out of the integer's range (a page could send 4e63 as a speed limit),
// so an integer argument must be a whole number that fits.
template <class T>
T argAs(const nlohmann::json& v) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (!v.is_number_integer())
            throw nlohmann::json::type_error::create(302, std::string("type must be a whole number, but is ") + v.type_name(), &v);
        bool fits = v.is_number_unsigned()
                        ? v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                        : v.template get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                              (v.template get<std::int64_t>() < 0 ||
                               static_cast<std::uint64_t>(v.template get<std::int64_t>()) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
        if (!fits) throw nlohmann::json::out_of_range::create(406, "number out of range: " + v.dump(), &v);
    }
    return v.template get<T>();
}

template <class... A, std::size_t... I>
std::tuple<std::decay_t<A>...> argsFrom(const nlohmann::json& args, std::index_sequence<I...>) {
    return std::tuple<std::decay_t<A>...>{argAs<std::decay_t<A>>(args.at(I))...};
}

}  // namespace detail

// Wraps `fn(args...)` as a bound operation: the JSON array's elements convert to the arguments;
// a wrong count or type is an error naming the operation, never a crash. A function returning
// base::Error answers null or that error; one returning void answers null.
template <class R, class... A>
BoundOp bindFunction(std::string name, std::function<R(A...)> fn) {
    return [name = std::move(name), fn = std::move(fn)](const nlohmann::json& args) -> base::Result<nlohmann::json> {
        if (!args.is_array() && !(args.is_null() && sizeof...(A) == 0))
            return badArguments(base::strprintf("%s: arguments must be a list", name));
        if (args.size() != sizeof...(A))
            return badArguments(base::strprintf("%s: wants %d arguments, got %d", name, static_cast<std::int64_t>(sizeof...(A)),
                                                static_cast<std::int64_t>(args.size())));
        std::tuple<std::decay_t<A>...> values;
        try {
            values = detail::argsFrom<A...>(args, std::index_sequence_for<A...>{});
        } catch (const nlohmann::json::exception& e) {
            return badArguments(base::strprintf("%s: bad argument: %s", name, e.what()));
        }
        if constexpr (std::is_void_v<R>) {
            std::apply(fn, std::move(values));
            return nlohmann::json(nullptr);
        } else {
            return detail::toResult(std::apply(fn, std::move(values)));
        }
    };
}

// The same for a method of the App.
template <class R, class... A>
BoundOp bindMethod(const std::shared_ptr<App>& app, std::string name, R (App::*method)(A...)) {
    return bindFunction<R, A...>(std::move(name), std::function<R(A...)>([app, method](A... a) -> R {
                                     return ((*app).*method)(std::forward<A>(a)...);
                                 }));
}
template <class R, class... A>
BoundOp bindMethod(const std::shared_ptr<App>& app, std::string name, R (App::*method)(A...) const) {
    return bindFunction<R, A...>(std::move(name), std::function<R(A...)>([app, method](A... a) -> R {
                                     return ((*app).*method)(std::forward<A>(a)...);
                                 }));
}

// Adds a method of the App, or a function, as the operation `name` (the name written once).
template <class M>
void addMethod(BoundOps& ops, const std::shared_ptr<App>& app, const std::string& name, M method) {
    ops[name] = bindMethod(app, name, method);
}
template <class R, class... A>
void addFunction(BoundOps& ops, const std::string& name, std::function<R(A...)> fn) {
    ops[name] = bindFunction<R, A...>(name, std::move(fn));
}

// The operations of the App itself (the features add theirs: features.h).
void bindApp(const std::shared_ptr<App>& app, BoundOps& ops);

// Every operation the page may call, the App's and its features': the one table of names on this
// side. The page's is `App` in frontend/src/backend.ts; a unit test keeps the two the same.
BoundOps boundOperations(const std::shared_ptr<App>& app);

}  // namespace nuvani::app

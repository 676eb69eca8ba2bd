#include "base/error.h"

namespace nuvani::base {
namespace {

class TextError : public ErrorNode {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string text() const override { return text_; }

private:
    std::string text_;
};

class WrapError : public ErrorNode {
public:
    WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string text() const override { return text_; }
    const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

private:
    std::string text_;
    Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Error::Wrap(std::string text, Error cause) {
    return Error(std::make_shared<WrapError>(std::move(text), std::move(cause)));
}

Error Error::Sys(std::string op, std::error_code code) {
    return Error(std::make_shared<SysError>(std::move(op), code));
}

Error Error::Errno(std::string op, int err) { return Sys(std::move(op), std::error_code(err, std::system_category())); }

Error Error::unwrap() const {
    if (!node_) return {};
    const Error* c = node_->cause();
    return c ? *c : Error{};
}

bool Error::is(const Error& target) const {
    if (!target) return !node_;
    for (Error e = *this; e; e = e.unwrap())
        if (e.node_ == target.node_) return true;
    return false;
}

std::error_code Error::sysCode() const {
    if (auto* s = find<SysError>()) return s->Code;
    return {};
}

Error makeCodeError(std::string code, Error err) {
    return Error(std::make_shared<CodeError>(std::move(code), std::move(err)));
}

std::string codeOf(const Error& err) {
    auto* c = err.find<CodeError>();
    return c ? c->Code : std::string();
}

}  // namespace nuvani::base

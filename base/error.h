// Errors as values. An Error is either empty (success) or a chain of nodes, each with its own
// text and an optional cause, in the manner of Go's "%w" wrapping: the outer text already shows
// the cause's text, and callers can walk the chain to find a particular kind of error.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace nuvani::base {

class Error;

// One link of an error chain. Subclass it for errors that carry data (see CodeError).
class ErrorNode {
public:
    virtual ~ErrorNode() = default;
    virtual std::string text() const = 0;
    virtual const Error* cause() const { return nullptr; }
};

class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

    // A leaf error with a fixed text.
    static Error New(std::string text);
    // An error whose text is `text` and whose cause is `cause` (the text normally contains the
    // cause's text already; Errorf in format.h builds it that way).
    static Error Wrap(std::string text, Error cause);
    // An operating-system error: "<op>: <strerror>", keeping the error code for inspection.
    static Error Sys(std::string op, std::error_code code);
    static Error Errno(std::string op, int err);

    explicit operator bool() const { return node_ != nullptr; }
    bool ok() const { return node_ == nullptr; }
    std::string text() const { return node_ ? node_->text() : std::string("<nil>"); }
    // The next error in the chain, or an empty Error.
    Error unwrap() const;
    const ErrorNode* node() const { return node_.get(); }

    // The first node in the chain (this one included) of type T, or nullptr.
    template <class T>
    const T* find() const {
        for (const ErrorNode* n = node_.get(); n != nullptr;) {
            if (auto* hit = dynamic_cast<const T*>(n)) return hit;
            const Error* c = n->cause();
            n = c ? c->node() : nullptr;
        }
        return nullptr;
    }
    // True when some node in the chain is exactly `target`'s node.
    bool is(const Error& target) const;
    // The first system error code in the chain, or an empty code.
    std::error_code sysCode() const;

private:
    std::shared_ptr<const ErrorNode> node_;
};

// An error with a short code that the front end translates ("install", "unreachable").
// Its text is the code alone, or the code, ": " and the wrapped error's text.
class CodeError : public ErrorNode {
public:
    CodeError(std::string code, Error err) : Code(std::move(code)), Err(std::move(err)) {}
    std::string text() const override { return Err ? Code + ": " + Err.text() : Code; }
    const Error* cause() const override { return Err ? &Err : nullptr; }

    std::string Code;
    Error Err;
};

Error makeCodeError(std::string code, Error err = {});
// The code of the first CodeError in the chain, or "" when there is none.
std::string codeOf(const Error& err);

class SysError : public ErrorNode {
public:
    SysError(std::string op, std::error_code code) : Op(std::move(op)), Code(code) {}
    std::string text() const override { return Op.empty() ? Code.message() : Op + ": " + Code.message(); }

    std::string Op;
    std::error_code Code;
};

}  // namespace nuvani::base

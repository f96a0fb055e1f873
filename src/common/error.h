// Errors are values: a message with the error that caused it beneath.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarnwick {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The outermost message: what log fields show.
    const std::string& message() const { return message_; }
    // The error beneath this one, or nullptr.
    const Error* cause() const { return cause_.get(); }

    // This error wrapped under a new context message.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The message of the innermost error of the chain (this one's own when
    // it has no cause): what went wrong at the bottom, for the log's
    // `cause` field.
    const std::string& root_cause() const;

    // The whole chain: "msg: cause: cause".
    std::string chain() const;

    // The fatal report: "Error: {message}", then "\n\nCaused by:" and the
    // causes one per line, indented, numbered from 0 when there are several.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A system error (errno) as an Error: "No such file or directory (os error 2)".
Error os_error(int errnum);

}  // namespace tarnwick

// Evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value. GCC statement expression.
#define TRY(expr)                                                              \
    __extension__({                                                                         \
        auto&& try_result_ = (expr);                                           \
        if (!try_result_) return ::std::unexpected(std::move(try_result_).error()); \
        *std::move(try_result_);                                               \
    })

// Like TRY, but puts a context message in front of the error.
#define TRY_CTX(expr, ctx)                                                     \
    __extension__({                                                                         \
        auto&& try_result_ = (expr);                                           \
        if (!try_result_)                                                      \
            return ::std::unexpected(std::move(try_result_).error().context(ctx)); \
        *std::move(try_result_);                                               \
    })

#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace ostrune {

// The one error of every fallible operation. The variants keep their order:
// code that switches on `kind` relies on it.
struct CoreError {
    enum class Kind { Io, Json, InvalidRelativePath, UnsupportedEntry, NotFound, InvalidState };

    Kind kind = Kind::InvalidState;
    // Io and Json: the file concerned.
    std::filesystem::path path;
    // Io: the operating-system error number, 0 when the error is not an OS error
    // (then `message` describes it). Every other kind: the message.
    int os_error = 0;
    std::string message;

    static CoreError io(std::filesystem::path path, int os_error);
    static CoreError io_message(std::filesystem::path path, std::string message);
    static CoreError json(std::filesystem::path path, std::string message);
    static CoreError invalid_relative_path(std::string message);
    static CoreError unsupported_entry(std::string message);
    static CoreError not_found(std::string message);
    static CoreError invalid_state(std::string message);
};

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

// The `Io` variant at `path` for an errno value; the path is copied so the
// error outlives the caller's buffer.
CoreError io_error_at(const std::filesystem::path& path, int os_error);
// The `Io` variant at `path` for the current errno.
CoreError io_error_errno(const std::filesystem::path& path);
// True only for `Io` whose error is "no such file or directory".
bool is_not_found(const CoreError& error);
// "<strerror text> (os error N)".
std::string os_error_text(int os_error);
std::string format_core_error(const CoreError& error);

}  // namespace ostrune

// Unwraps a Result or returns its error from the enclosing function, which must
// itself return a Result or Status. `__extension__` keeps -Wpedantic quiet
// about the statement expression.
#define OST_TRY(expr)                                                   \
    __extension__({                                                     \
        auto&& ost_try_result_ = (expr);                                \
        if (!ost_try_result_) {                                         \
            return ::std::unexpected(std::move(ost_try_result_).error()); \
        }                                                               \
        std::move(ost_try_result_).value();                             \
    })

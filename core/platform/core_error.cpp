/*
 * Builds and formats `CoreError` values. Each named constructor fills only the fields its kind
 * uses. Io errors carry a path plus either an errno value or a message. Json errors carry a path
 * and a message. The remaining kinds carry a message alone. `format_core_error` turns any of them
 * into one line of text and prefers the OS description whenever an errno value is present.
 */
#include "core/platform/core_error.hpp"

#include <cerrno>
#include <cstring>

#include "core/platform/paths.hpp"

namespace ostrune {

// No message is stored, because formatting derives the text from `os_error`.
CoreError CoreError::io(std::filesystem::path path, int os_error) {
    return CoreError{Kind::Io, std::move(path), os_error, {}};
}

// `os_error` stays 0, which tells `format_core_error` to print `message` instead of OS text.
CoreError CoreError::io_message(std::filesystem::path path, std::string message) {
    return CoreError{Kind::Io, std::move(path), 0, std::move(message)};
}

CoreError CoreError::json(std::filesystem::path path, std::string message) {
    return CoreError{Kind::Json, std::move(path), 0, std::move(message)};
}

// Kinds without a file leave `path` empty.
CoreError CoreError::invalid_relative_path(std::string message) {
    return CoreError{Kind::InvalidRelativePath, {}, 0, std::move(message)};
}

CoreError CoreError::unsupported_entry(std::string message) {
    return CoreError{Kind::UnsupportedEntry, {}, 0, std::move(message)};
}

CoreError CoreError::not_found(std::string message) {
    return CoreError{Kind::NotFound, {}, 0, std::move(message)};
}

CoreError CoreError::invalid_state(std::string message) {
    return CoreError{Kind::InvalidState, {}, 0, std::move(message)};
}

CoreError io_error_at(const std::filesystem::path& path, int os_error) { return CoreError::io(path, os_error); }

// errno has to be read before any other call can overwrite it, so this must come straight after
// the failing call.
CoreError io_error_errno(const std::filesystem::path& path) { return CoreError::io(path, errno); }

bool is_not_found(const CoreError& error) {
    // Only an Io error with ENOENT qualifies; a `NotFound` kind error does not.
    return error.kind == CoreError::Kind::Io && error.os_error == ENOENT;
}

std::string os_error_text(int os_error) {
    // strerrordesc_np gives null for numbers it does not know. For example, 2 gives "No such file
    // or directory (os error 2)".
    return std::string(strerrordesc_np(os_error) ? strerrordesc_np(os_error) : "Unknown error") + " (os error " +
           std::to_string(os_error) + ")";
}

std::string format_core_error(const CoreError& error) {
    switch (error.kind) {
        case CoreError::Kind::Io:
            return "I/O error at " + display(error.path) + ": " +
                   (error.os_error != 0 ? os_error_text(error.os_error) : error.message);
        case CoreError::Kind::Json:
            return "JSON error at " + display(error.path) + ": " + error.message;
        case CoreError::Kind::InvalidRelativePath:
            return "invalid relative path: " + error.message;
        case CoreError::Kind::UnsupportedEntry:
            return "unsupported filesystem entry: " + error.message;
        case CoreError::Kind::NotFound:
            return "not found: " + error.message;
        case CoreError::Kind::InvalidState:
            return "invalid state: " + error.message;
    }
    // Reached only for a `kind` outside the named enumerators; the raw message is returned as it
    // is.
    return error.message;
}

}  // namespace ostrune

#pragma once

// What every fuzz target checks besides "no crash": a reader that accepts a
// document must be able to write it back, and the written text must read back
// to the same record; a refusal must be an error value of the expected kind.
// A broken check aborts, so libFuzzer keeps the input that broke it.

#include <sys/mman.h>
#include <unistd.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"
#include "core/store/record_stream.hpp"

#define FUZZ_CHECK(cond)                                                      \
    do {                                                                      \
        if (!(cond)) ::ostrune::fuzz::broken(#cond, __FILE__, __LINE__, ""); \
    } while (0)

#define FUZZ_CHECK_MSG(cond, detail)                                              \
    do {                                                                          \
        if (!(cond)) ::ostrune::fuzz::broken(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)

namespace ostrune::fuzz {

[[noreturn]] inline void broken(const char* check, const char* file, int line, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, check);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline bool kind_is(const CoreError& error, std::initializer_list<CoreError::Kind> kinds) {
    for (const CoreError::Kind kind : kinds) {
        if (error.kind == kind) return true;
    }
    return false;
}

// A refusal names its reason; an error without a message is useless to a user.
inline void check_error(const CoreError& error, std::initializer_list<CoreError::Kind> kinds) {
    FUZZ_CHECK_MSG(kind_is(error, kinds), format_core_error(error));
    FUZZ_CHECK(!error.message.empty() || error.os_error != 0);
}

// A file in memory for the readers that take a path: each input replaces its
// content, and the reader opens it by its /proc/self/fd name.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("fuzz-input", 0)) {
        if (fd_ < 0) broken("memfd_create", __FILE__, __LINE__, "");
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    const std::filesystem::path& replace(std::string_view content) {
        const bool written =
            ::ftruncate(fd_, 0) == 0 &&
            ::pwrite(fd_, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
        if (!written) broken("memory file write", __FILE__, __LINE__, "");
        return path_;
    }

private:
    int fd_;
    std::filesystem::path path_ = "/proc/self/fd/" + std::to_string(fd_);
};

template <class T>
void check_same(const T& reread, const T& original) {
    if constexpr (std::equality_comparable<T>) {
        FUZZ_CHECK(reread == original);
    } else {
        // Records without a comparison compare by their written form.
        FUZZ_CHECK(to_json(reread) == to_json(original));
    }
}

// An accepted record encodes, both text forms (pretty as files are written,
// compact as lines and hashes are) dump, and `reread` gives the same record
// back from each. `reread(text)` returns something with has_value() and *.
template <class T, class Reread>
void check_rewrites(const T& record, Reread reread) {
    // Every string of an accepted document was valid UTF-8, paths included,
    // so nothing can stand in the way of writing it again.
    const auto document = to_json(record);
    FUZZ_CHECK_MSG(document.has_value(), document ? "" : document.error());
    for (const bool pretty : {true, false}) {
        const auto text = dump_json(*document, pretty);
        FUZZ_CHECK_MSG(text.has_value(), text ? "" : text.error());
        const auto again = reread(*text);
        FUZZ_CHECK_MSG(again.has_value(), *text);
        check_same(*again, record);
    }
}

// A parsed document dumps in both forms and parses back to itself.
inline void check_document_rewrites(const JsonValue& document, ParseMode mode) {
    for (const bool pretty : {true, false}) {
        const auto text = dump_json(document, pretty);
        FUZZ_CHECK_MSG(text.has_value(), text ? "" : text.error());
        const auto again = parse_json(*text, mode);
        FUZZ_CHECK_MSG(again.has_value(), again ? *text : again.error());
        FUZZ_CHECK_MSG(*again == document, *text);
    }
}

// A record read straight from text, as journals, manifests and plans are.
template <class T>
void check_record_reader(std::string_view text) {
    if (const auto document = parse_json(text, ParseMode::Record)) {
        check_document_rewrites(*document, ParseMode::Record);
    }
    const auto record = parse_record<T>(text);
    // The record's lists are decoded while the parser reads them: the outcome
    // must be what decoding the whole tree gives.
    const auto tree = parse_json(text, ParseMode::Record);
    const auto whole = tree ? from_json<T>(*tree) : std::expected<T, std::string>(std::unexpected(tree.error()));
    FUZZ_CHECK(record.has_value() == whole.has_value());
    if (!record) {
        FUZZ_CHECK(!record.error().empty());
        FUZZ_CHECK_MSG(record.error() == whole.error(), record.error());
        return;
    }
    check_same(*record, *whole);
    check_rewrites(*record, [](std::string_view again) { return parse_record<T>(again); });
}

// A generic document that `parse(path, document)` turns into a record with a
// schema, as the state and configuration files are read.
template <class Parse>
void check_document_reader(std::string_view text, const std::filesystem::path& path, Parse parse) {
    auto document = parse_json(text, ParseMode::Document);
    if (!document) {
        FUZZ_CHECK(!document.error().empty());
        return;
    }
    check_document_rewrites(*document, ParseMode::Document);
    const auto record = parse(path, std::move(*document));
    if (!record) {
        check_error(record.error(), {CoreError::Kind::Json, CoreError::Kind::InvalidState});
        if (record.error().kind == CoreError::Kind::Json) FUZZ_CHECK(record.error().path == path);
        return;
    }
    FUZZ_CHECK(record->schema == 1);
    check_rewrites(*record, [&](std::string_view again) {
        auto reread = parse_json(again, ParseMode::Document);
        FUZZ_CHECK_MSG(reread.has_value(), again);
        return parse(path, std::move(*reread));
    });
}

}  // namespace ostrune::fuzz

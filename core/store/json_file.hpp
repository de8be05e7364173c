#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/platform/fs.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"
#include "core/store/record_stream.hpp"

namespace ostrune {

// "<name><suffix>" beside the file, the name being the file's own as text, or
// "state.json" when it has none that is valid UTF-8.
std::filesystem::path sibling_path_for(const std::filesystem::path& path, std::string_view suffix);
// "<name>.bak" beside the file.
std::filesystem::path backup_path_for(const std::filesystem::path& path);
// ".<name>.tmp-<pid>-<uuid>" beside the file; a new UUID at every call. A
// failing random source is `Io` at the file itself.
Result<std::filesystem::path> temp_path_for(const std::filesystem::path& path);
// fsync of the directory that holds `path` (the current directory for a bare name).
Status sync_parent_dir(const std::filesystem::path& path);
// Durable copy of the file's bytes to its backup path; a missing file is no
// error, one that is not a regular file is `Io` at it.
Status backup_state_file(const std::filesystem::path& source);

// Produces the record's pretty JSON text, or the reason it cannot.
using JsonTextProducer = std::function<std::expected<std::string, std::string>()>;

// Replaces `target` whole: temporary file, fsync, rename, directory fsync.
Status write_json_text_atomic(const std::filesystem::path& target, const JsonTextProducer& produce);
// The same, after a durable copy of the target's previous content to its backup
// (only when that content parses as JSON, so a damaged file never replaces the
// last good backup).
Status write_json_text_with_backup(const std::filesystem::path& target, const JsonTextProducer& produce);

template <class T>
JsonTextProducer pretty_json_of(const T& value) {
    return [&value]() -> std::expected<std::string, std::string> {
        auto document = to_json(value);
        if (!document) return std::unexpected(std::move(document).error());
        return dump_json(*document, true);
    };
}

template <class T>
Status write_json_atomic(const std::filesystem::path& target, const T& value) {
    return write_json_text_atomic(target, pretty_json_of(value));
}

template <class T>
Status write_json_with_backup(const std::filesystem::path& target, const T& value) {
    return write_json_text_with_backup(target, pretty_json_of(value));
}

// A JSON file fed to the parser in pieces through one fixed buffer, so that
// reading it takes no more memory however large it is.
class JsonFileSource final : public JsonSource {
public:
    // `Io` at the path when the file cannot be opened or is not a regular
    // file.
    static Result<JsonFileSource> open(const std::filesystem::path& path);

    std::string_view next_piece() override;
    // After the parse: a read error, whether met by the parser or in what it
    // left unread, is the file's error (`Json` at the path, as the read is
    // part of parsing), before any error of the text itself.
    Status finish();

private:
    JsonFileSource(const std::filesystem::path& path, UniqueFd fd);

    std::filesystem::path path_;
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    int read_error_ = 0;
    bool at_end_ = false;
};

// A generic document: repeated keys collapse to the later value, nesting is limited.
Result<JsonValue> read_json_document(const std::filesystem::path& path);
// A generic document from the file, else from its backup when the file cannot
// be opened, read or parsed.
Result<JsonValue> read_json_with_backup(const std::filesystem::path& path);

// A typed record straight from the file's text (repeated keys refused).
template <class T>
Result<T> read_json(const std::filesystem::path& path) {
    JsonFileSource source = OST_TRY(JsonFileSource::open(path));
    auto record = parse_record<T>(source);
    OST_TRY(source.finish());
    if (!record) return fail(CoreError::json(path, std::move(record).error()));
    return std::move(*record);
}

// A generic document as a typed record; errors are `Json` at `path`.
template <class T>
Result<T> record_from_document(const std::filesystem::path& path, const JsonValue& document) {
    auto record = from_json<T>(document);
    if (!record) return fail(CoreError::json(path, std::move(record).error()));
    return std::move(*record);
}

}  // namespace ostrune

/*
 * Stores JSON files durably. A write goes to a uniquely named temporary file beside the target, is
 * fsynced and renamed over the target, and then the directory is fsynced. With a backup, the
 * previous content is first copied the same way to "<name>.bak", but only if it parses. Reads
 * stream through JsonFileSource's fixed buffer and can fall back to the backup. The temporary,
 * backup and lock names all derive from sibling_path_for.
 */
#include "core/store/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"
#include "core/platform/uuid.hpp"

namespace ostrune {
namespace {

// The file's name as text; "state.json" when it has none that is valid UTF-8.
std::string name_for_siblings(const std::filesystem::path& path) {
    const auto name = file_name(path);
    if (!name || !is_valid_utf8(*name)) return "state.json";
    return *name;
}

// The directory holding `path`: none for the root, "." for a bare name.
std::optional<std::filesystem::path> holding_dir(const std::filesystem::path& path) {
    auto dir = parent(path);
    if (!dir) return std::nullopt;
    if (dir->empty()) return std::filesystem::path(".");
    return dir;
}

// Unlike the streaming read, this reads the whole file text before parsing it.
bool parses_as_json(const std::filesystem::path& path) {
    auto text = read_file(path);
    // An unreadable file is left to the backup copy, which reports its own error.
    if (!text) return true;
    return parse_json(*text, ParseMode::Document).has_value();
}

}  // namespace

std::filesystem::path sibling_path_for(const std::filesystem::path& path, std::string_view suffix) {
    return with_file_name(path, name_for_siblings(path) + std::string(suffix));
}

std::filesystem::path backup_path_for(const std::filesystem::path& path) { return sibling_path_for(path, ".bak"); }

// For "/data/state.json" in process 42 this gives "/data/.state.json.tmp-42-<uuid>". The pid and
// UUID keep concurrent writers apart, and O_EXCL at open refuses any collision.
Result<std::filesystem::path> temp_path_for(const std::filesystem::path& path) {
    // Appended piece by piece: `"." + std::string&&` trips a false -Wrestrict in GCC 12.
    std::string name = ".";
    name += name_for_siblings(path);
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += OST_TRY(new_uuid_v4(path));
    return with_file_name(path, name);
}

Status sync_parent_dir(const std::filesystem::path& path) {
    const auto dir = holding_dir(path);
    // A path at the root has no holding directory, so nothing is synced.
    if (!dir) return {};
    UniqueFd fd = OST_TRY(open_fd(*dir, O_RDONLY | O_DIRECTORY));
    return fsync_fd(fd.get(), *dir);
}

Status backup_state_file(const std::filesystem::path& source) {
    const std::filesystem::path backup = backup_path_for(source);
    auto in = open_regular_file(source, O_RDONLY);
    if (!in) {
        // No source means no backup, and this still succeeds.
        if (is_not_found(in.error())) return {};
        return fail(std::move(in).error());
    }
    // Named only once there is something to copy.
    const std::filesystem::path temp = OST_TRY(temp_path_for(backup));
    UniqueFd out = OST_TRY(open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666));
    // On a copy failure the partial temporary file is removed, and the existing backup stays
    // untouched.
    if (const int err = copy_fd_contents(in->get(), out.get()); err != 0) {
        out.reset();
        ::unlink(temp.c_str());
        return fail(io_error_at(temp, err));
    }
    OST_TRY(fsync_fd(out.get(), temp));
    out.reset();
    // The rename replaces the old backup in one step, so a crash leaves either the old backup or
    // the new one, whole.
    if (::rename(temp.c_str(), backup.c_str()) != 0) return fail(io_error_errno(backup));
    return sync_parent_dir(backup);
}

Status write_json_text_atomic(const std::filesystem::path& target, const JsonTextProducer& produce) {
    // Creates missing parent directories; a bare file name skips this step.
    if (const auto dir = parent(target); dir && !dir->empty()) OST_TRY(create_dir_all(*dir));
    const std::filesystem::path temp = OST_TRY(temp_path_for(target));
    UniqueFd fd = OST_TRY(open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666));
    auto text = produce();
    if (!text) return fail(CoreError::json(target, std::move(text).error()));
    if (auto written = write_all(fd.get(), *text, temp); !written) {
        // A failure while the JSON text goes out belongs to the text, as the
        // library's own writer would report it.
        return fail(CoreError::json(target, os_error_text(written.error().os_error)));
    }
    // The file ends with a newline after the JSON text.
    OST_TRY(write_all(fd.get(), "\n", temp));
    OST_TRY(fsync_fd(fd.get(), temp));
    fd.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(io_error_errno(target));
    return sync_parent_dir(target);
}

Status write_json_text_with_backup(const std::filesystem::path& target, const JsonTextProducer& produce) {
    struct stat st {};
    // A target that is missing or fails to parse gets no backup, which keeps the last good backup
    // in place.
    if (::stat(target.c_str(), &st) == 0 && parses_as_json(target)) OST_TRY(backup_state_file(target));
    return write_json_text_atomic(target, produce);
}

namespace {

// 64 KiB per read, reused for every piece.
constexpr std::size_t kJsonReadBytes = 65536;

}  // namespace

JsonFileSource::JsonFileSource(const std::filesystem::path& path, UniqueFd fd)
    : path_(path), fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<char[]>(kJsonReadBytes)) {}

Result<JsonFileSource> JsonFileSource::open(const std::filesystem::path& path) {
    UniqueFd fd = OST_TRY(open_regular_file(path, O_RDONLY));
    return JsonFileSource(path, std::move(fd));
}

// Retries reads interrupted by EINTR. End of file and read errors both end the stream, and errno
// is kept for finish. Once at_end_ is set, later calls return empty without reading.
std::string_view JsonFileSource::next_piece() {
    while (!at_end_) {
        const ssize_t n = ::read(fd_.get(), buffer_.get(), kJsonReadBytes);
        if (n > 0) return std::string_view(buffer_.get(), static_cast<std::size_t>(n));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_error_ = errno;
        at_end_ = true;
    }
    return {};
}

// Drains whatever the parser left unread so that a read error beyond its stopping point still
// surfaces.
Status JsonFileSource::finish() {
    while (!next_piece().empty()) {
    }
    if (read_error_ != 0) return fail(CoreError::json(path_, os_error_text(read_error_)));
    return {};
}

Result<JsonValue> read_json_document(const std::filesystem::path& path) {
    JsonFileSource source = OST_TRY(JsonFileSource::open(path));
    auto document = parse_json(source, ParseMode::Document);
    // Runs before the parse result is checked, so a read error outranks the text's own error.
    OST_TRY(source.finish());
    if (!document) return fail(CoreError::json(path, std::move(document).error()));
    return std::move(*document);
}

// If the file reads, it is returned. With no backup file, its error is returned. If the backup
// reads, the backup is returned. When both fail, the backup's error is reported only if the file
// itself was missing; otherwise the file's error is reported.
Result<JsonValue> read_json_with_backup(const std::filesystem::path& path) {
    auto first = read_json_document(path);
    if (first) return first;
    const std::filesystem::path backup = backup_path_for(path);
    struct stat st {};
    if (::stat(backup.c_str(), &st) != 0) return first;
    auto second = read_json_document(backup);
    if (second) return second;
    if (is_not_found(first.error())) return second;
    return first;
}

}  // namespace ostrune

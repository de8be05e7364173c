/*
 * Tests the JSON file store on a small record type, Note, registered through RecordTraits. Writes
 * go to a sibling temporary file named ".<base>.tmp-<pid>-<uuid>", and the target is then
 * replaced; a backup variant first copies the old bytes to "<name>.bak". Reads either build a
 * generic document or fill a typed record, and can fall back to the backup. The tests pin down
 * each error's kind (Io or Json), the path it names, its OS error and which files are left behind.
 * RAII helpers change the file size limit, umask and working directory for a scope and restore
 * them afterwards.
 */
#include "core/store/json_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/platform/paths.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {

// Three fields of different kinds (unsigned integer, string, path), so typed reads and writes
// cover number, text and path conversion.
struct Note {
    std::uint32_t schema = 1;
    std::string text;
    std::filesystem::path where;
};

// name is the record name in type errors such as "expected struct Note". The fields tuple pairs
// each key with its member pointer, and kNoteText shows that this order is also the order in which
// keys are written.
template <>
struct RecordTraits<Note> {
    static constexpr std::string_view name = "Note";
    static constexpr auto fields = std::make_tuple(field("schema", &Note::schema), field("text", &Note::text),
                                                   field("where", &Note::where));
};

namespace {

namespace fs = std::filesystem;
using test::list_dir;
using test::read_file_text;
using test::TempDir;
using test::write_file;

const Note kNote{1, "hello", "/games/a"};
// The exact bytes written for kNote: two-space indentation, keys in trait order, and a single
// final line feed.
const std::string kNoteText = "{\n  \"schema\": 1,\n  \"text\": \"hello\",\n  \"where\": \"/games/a\"\n}\n";

// ".<base>.tmp-<pid>-<uuid>"
bool is_temp_name(std::string_view name, const std::string& base, pid_t pid) {
    // std::min keeps substr from throwing when the name is shorter than the prefix; the remainder
    // is then empty and fails the UUID check.
    const std::string prefix = "." + base + ".tmp-" + std::to_string(pid) + "-";
    return name.substr(0, prefix.size()) == prefix && test::is_uuid_v4(name.substr(std::min(prefix.size(), name.size())));
}

// Names in `dir` that are temporary names of `base` made by this process.
std::vector<std::string> temp_files(const fs::path& dir, const std::string& base) {
    // Used to count the temporary files that failed writes leave behind.
    std::vector<std::string> found;
    for (const auto& name : list_dir(dir)) {
        if (is_temp_name(name, base, ::getpid())) found.push_back(name);
    }
    return found;
}

// Checks the kind, path and errno of an Io error, printing the formatted error when the kind or
// errno differs.
void expect_io(const CoreError& error, const fs::path& path, int os_error) {
    EXPECT_EQ(error.kind, CoreError::Kind::Io) << format_core_error(error);
    EXPECT_EQ(error.path, path);
    EXPECT_EQ(error.os_error, os_error) << format_core_error(error);
}

// Uses lstat, so a symlink at p reports as a link. Tests use this to prove a link was replaced by
// a regular file.
mode_t file_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// Caps the size of files this process may write, so a write fails with EFBIG
// exactly where a test wants it to.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. SIGXFSZ is ignored so that a write past the limit fails with
    // EFBIG instead of killing the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and the previous SIGXFSZ handler in that order, so later writes in
    // the same test run normally.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

// Sets the process umask for a scope. Tests use 022 so that the expected mode 0644 does not depend
// on the runner's umask.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// Changes the working directory for a scope and changes it back on destruction, so a relative
// target lands in the test directory.
class CurrentDir {
public:
    explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(WriteJsonAtomic, CreatesDirectoryChainAndEndsWithOneLineFeed) {
    TempDir dir;
    const fs::path target = dir / "a/b/c/state.json";
    ASSERT_TRUE(write_json_atomic(target, kNote));
    EXPECT_EQ(read_file_text(target), kNoteText);
    // Only state.json is left in the deepest directory, so no temporary file survives a successful
    // write.
    EXPECT_EQ(list_dir(dir / "a/b/c"), std::vector<std::string>{"state.json"});
}

TEST(WriteJsonAtomic, ReplacesExistingFileWithNewModeAndLeavesNoTemporary) {
    Umask mask(022);
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(write_json_atomic(target, kNote));
    EXPECT_EQ(read_file_text(target), kNoteText);
    // The new file is created fresh, so under umask 022 it gets 0644, not the old file's 0600.
    EXPECT_EQ(file_mode(target) & 07777, 0644u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteJsonAtomic, ReplacesSymlinkAtTargetByRegularFile) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(dir / "elsewhere.json", "untouched");
    fs::create_symlink("elsewhere.json", target);
    // The symlink itself is replaced by a regular file, and the file it pointed to keeps its old
    // content.
    ASSERT_TRUE(write_json_atomic(target, kNote));
    EXPECT_TRUE(S_ISREG(file_mode(target)));
    EXPECT_EQ(read_file_text(target), kNoteText);
    EXPECT_EQ(read_file_text(dir / "elsewhere.json"), "untouched");
}

TEST(WriteJsonAtomic, BareFileNameIsWrittenInCurrentDirectory) {
    TempDir dir;
    CurrentDir here(dir.path());
    // A bare file name has no parent component. It is written in the current directory, and
    // sync_parent_dir accepts the same bare name.
    ASSERT_TRUE(write_json_atomic("state.json", kNote));
    EXPECT_EQ(read_file_text(dir / "state.json"), kNoteText);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(sync_parent_dir("state.json"));
}

TEST(WriteJsonAtomic, NonUtf8NameUsesStateJsonForSiblings) {
    TempDir dir;
    // The file name holds a byte that is not valid UTF-8, so sibling names cannot be built from
    // it.
    const fs::path target = dir / "st\xff" "ate";
    const fs::path temp = temp_path_for(target).value();
    EXPECT_EQ(parent(temp), dir.path());
    // With no usable name, the temporary and backup names are built from "state.json" in the same
    // directory. A UTF-8 name such as config.json keeps its own base.
    EXPECT_TRUE(is_temp_name(temp.filename().native(), "state.json", ::getpid())) << temp;
    EXPECT_EQ(backup_path_for(target), dir / "state.json.bak");
    EXPECT_EQ(temp_path_for(dir / "config.json").value().filename().native().rfind(".config.json.tmp-", 0), 0u);
    EXPECT_NE(temp_path_for(target).value(), temp) << "every call gets a new UUID";

    write_file(target, "{\"old\": true}");
    ASSERT_TRUE(write_json_with_backup(target, kNote));
    EXPECT_EQ(read_file_text(target), kNoteText);
    EXPECT_EQ(read_file_text(dir / "state.json.bak"), "{\"old\": true}");
}

TEST(WriteJsonAtomic, PathWithoutUtf8FailsAsJsonAtTargetAndKeepsOldContent) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "previous");
    // Here the bad byte is in a path field inside the record, not in the target name, so
    // serialising the record fails.
    auto written = write_json_atomic(target, Note{1, "x", "/games/\xff"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(written.error().path, target);
    EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file_text(target), "previous");
    // The target keeps its old bytes, but the temporary file already created for the failed write
    // stays behind.
    EXPECT_EQ(temp_files(dir.path(), "state.json").size(), 1u) << "a failed write leaves its temporary file";
}

TEST(WriteJsonAtomic, FailureTable) {
    // 300 bytes is past the usual 255-byte limit for one name. 220 fits, but "." + name + ".tmp-"
    // + pid + "-" + a 36-character UUID is at least 263 bytes.
    const std::string long_component(300, 'd');
    const std::string long_name(220, 'n');  // fits, but its temporary name does not
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> prepare;
        std::string target;           // relative to the test directory
        std::string reported;         // path in the error; empty: the temporary file
        CoreError::Kind kind;
        int os_error;                 // for Io
        std::vector<std::string> left;  // entries left in the test directory ("<tmp>" for the temporary)
    } cases[] = {
        {"parent is a file", [](const fs::path& d) { write_file(d / "file", "x"); }, "file/sub/state.json",
         "file/sub", CoreError::Kind::Io, ENOTDIR, {"file"}},
        {"parent chain stops half way", [](const fs::path&) {}, "made/" + long_component + "/state.json",
         "made/" + long_component, CoreError::Kind::Io, ENAMETOOLONG, {"made"}},
        {"temporary name too long", [](const fs::path&) {}, long_name, "", CoreError::Kind::Io, ENAMETOOLONG, {}},
        {"target is a directory", [](const fs::path& d) { fs::create_directory(d / "state.json"); }, "state.json",
         "state.json", CoreError::Kind::Io, EISDIR, {"<tmp>", "state.json"}},
    };
    // Each case gets a fresh directory, so leftovers from one case cannot affect another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // Cases: a file where a directory is needed gives ENOTDIR at file/sub, with nothing
        // created. An over-long component gives ENAMETOOLONG after "made" has already been created
        // and left. An over-long temporary name reports the temporary path and leaves nothing. A
        // directory at the target gives EISDIR at the target and keeps the temporary file.
        c.prepare(dir.path());
        auto written = write_json_atomic(dir / c.target, kNote);
        ASSERT_FALSE(written);
        const CoreError& error = written.error();
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.os_error, c.os_error) << format_core_error(error);
        if (c.reported.empty()) {
            // An empty reported path means the error names the temporary file, which is checked by
            // directory and name prefix because its UUID differs on every call.
            EXPECT_EQ(parent(error.path), dir.path());
            EXPECT_EQ(error.path.filename().native().rfind("." + c.target + ".tmp-", 0), 0u) << error.path;
        } else {
            EXPECT_EQ(error.path, dir / c.reported);
        }
        std::vector<std::string> left;
        // Temporary names are replaced by "<tmp>" so the listing can be compared without knowing
        // the UUID.
        for (const auto& name : list_dir(dir.path())) left.push_back(name.rfind(".state.json.tmp-", 0) == 0 ? "<tmp>" : name);
        EXPECT_EQ(left, c.left);
    }
}

TEST(WriteJsonAtomic, WriteErrorInTextIsJsonAtTargetAndInLineFeedIsIoAtTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "previous");
    {
        // At 10 bytes the limit is hit while the JSON text itself is being written. That failure
        // comes back as a Json error at the target, carrying the OS text for EFBIG (27).
        FileSizeLimit limit(10);
        auto written = write_json_atomic(target, kNote);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, CoreError::Kind::Json);
        EXPECT_EQ(written.error().path, target);
        EXPECT_EQ(format_core_error(written.error()),
                  "JSON error at " + display(target) + ": File too large (os error 27)");
    }
    {
        // Room for the JSON text but not for its final line feed.
        FileSizeLimit limit(kNoteText.size() - 1);
        auto written = write_json_atomic(target, kNote);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, CoreError::Kind::Io);
        EXPECT_EQ(written.error().os_error, EFBIG);
        EXPECT_EQ(parent(written.error().path), dir.path());
        EXPECT_EQ(read_file_text(written.error().path), kNoteText.substr(0, kNoteText.size() - 1));
    }
    EXPECT_EQ(read_file_text(target), "previous");
    // Each failed write left its own temporary file, and every call uses a new UUID, so these
    // leftovers never collide with a later write.
    EXPECT_EQ(temp_files(dir.path(), "state.json").size(), 2u);
    // Leftovers never block a later write.
    ASSERT_TRUE(write_json_atomic(target, kNote));
    EXPECT_EQ(read_file_text(target), kNoteText);
}

TEST(SyncParentDir, RootHasNothingToSyncAndMissingDirectoryIsIo) {
    // "/" has no parent directory, so there is nothing to sync and the call succeeds.
    EXPECT_TRUE(sync_parent_dir("/"));
    TempDir dir;
    auto synced = sync_parent_dir(dir / "missing/state.json");
    ASSERT_FALSE(synced);
    // The error names the missing parent directory, not the file inside it.
    expect_io(synced.error(), dir / "missing", ENOENT);
}

TEST(WriteJsonWithBackup, NoPreviousFileMakesNoBackup) {
    TempDir dir;
    // No earlier file exists, so no .bak is made and only the new file is left.
    ASSERT_TRUE(write_json_with_backup(dir / "state.json", kNote));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteJsonWithBackup, BackupHoldsPreviousBytesWithModeOfNewFile) {
    Umask mask(022);
    TempDir dir;
    const fs::path target = dir / "state.json";
    // Deliberately odd spacing, so the check proves the backup is a byte copy and not a
    // reformatted dump.
    const std::string previous = "{ \"schema\" :1 ,\n\t\"installations\": [] }  \n";
    write_file(target, previous);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(write_json_with_backup(target, kNote));
    EXPECT_EQ(read_file_text(dir / "state.json.bak"), previous);
    // Like the main file, the backup is created fresh: its mode follows the umask, not the
    // source's 0600.
    EXPECT_EQ(file_mode(dir / "state.json.bak") & 07777, 0644u);
    EXPECT_EQ(read_file_text(target), kNoteText);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"state.json", "state.json.bak"}));

    // The next write moves the backup on to what the file held just before.
    ASSERT_TRUE(write_json_with_backup(target, Note{1, "second", "/g"}));
    // The backup always holds what the target held just before this write, which here is the first
    // write's output.
    EXPECT_EQ(read_file_text(dir / "state.json.bak"), kNoteText);
}

TEST(WriteJsonWithBackup, UnparsableFileNeverReplacesTheLastGoodBackup) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "{\"truncated\": ");
    write_file(dir / "state.json.bak", "{\"good\": true}");
    // The current file does not parse, so it is not copied over the existing backup, and the write
    // still goes ahead.
    ASSERT_TRUE(write_json_with_backup(target, kNote));
    EXPECT_EQ(read_file_text(dir / "state.json.bak"), "{\"good\": true}");
    EXPECT_EQ(read_file_text(target), kNoteText);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"state.json", "state.json.bak"}));
}

TEST(WriteJsonWithBackup, FollowsSymlinkForBackupAndReplacesTheLink) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(dir / "real.json", "{\"real\": 1}");
    fs::create_symlink("real.json", target);
    // The backup holds the bytes of the file the link points to. The link itself is then replaced
    // by a regular file, and real.json is left as it was.
    ASSERT_TRUE(write_json_with_backup(target, kNote));
    EXPECT_EQ(read_file_text(dir / "state.json.bak"), "{\"real\": 1}");
    EXPECT_TRUE(S_ISREG(file_mode(target)));
    EXPECT_EQ(read_file_text(dir / "real.json"), "{\"real\": 1}");

    // A link that cannot be followed has no metadata: no backup, and the write goes ahead.
    fs::remove(target);
    fs::remove(dir / "state.json.bak");
    // The link points at its own name, so it cannot be resolved and no backup is made. The write
    // still replaces the link with a regular file.
    fs::create_symlink("state.json", target);
    ASSERT_TRUE(write_json_with_backup(target, kNote));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"real.json", "state.json"}));
}

TEST(WriteJsonWithBackup, FailedBackupCopyChangesNothing) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    // More than 4096 bytes of old content against a 100-byte limit, so the backup copy fails
    // before the main write starts.
    const std::string previous = "{\"installations\": [" + std::string(4096, ' ') + "]}";
    write_file(target, previous);
    write_file(dir / "state.json.bak", "{\"older\": 1}");
    {
        FileSizeLimit limit(100);
        auto written = write_json_with_backup(target, kNote);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, CoreError::Kind::Io);
        EXPECT_EQ(written.error().os_error, EFBIG);
        EXPECT_EQ(parent(written.error().path), dir.path());
        // The error names the backup's temporary file. That file is removed, and neither the
        // target nor the old backup changes.
        EXPECT_EQ(written.error().path.filename().native().rfind(".state.json.bak.tmp-", 0), 0u);
    }
    EXPECT_EQ(read_file_text(target), previous);
    EXPECT_EQ(read_file_text(dir / "state.json.bak"), "{\"older\": 1}");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"state.json", "state.json.bak"}));
}

TEST(BackupStateFile, FailureTable) {
    // ".<230 chars>.bak.tmp-" plus the pid and UUID goes past the usual 255-byte name limit.
    const std::string long_name(230, 'n');  // its backup's temporary name is too long
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> prepare;
        std::string source;
        std::string reported;  // empty: the backup's temporary file
        int os_error;
        std::vector<std::string> left;
    } cases[] = {
        {"source missing is success", [](const fs::path&) {}, "state.json", "-", 0, {}},
        {"source is a symlink loop", [](const fs::path& d) { fs::create_symlink("state.json", d / "state.json"); },
         "state.json", "state.json", ELOOP, {"state.json"}},
        {"temporary name too long", [&](const fs::path& d) { write_file(d / long_name, "{}"); }, long_name, "",
         ENAMETOOLONG, {long_name}},
        {"copy fails and removes its temporary file",
         [](const fs::path& d) { fs::create_directory(d / "state.json"); }, "state.json", "", EISDIR,
         {"state.json"}},
        {"rename over a directory keeps the temporary file",
         [](const fs::path& d) {
             write_file(d / "state.json", "{}");
             fs::create_directory(d / "state.json.bak");
         },
         "state.json", "state.json.bak", EISDIR, {"<tmp>", "state.json", "state.json.bak"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        c.prepare(dir.path());
        // Cases: a missing source succeeds and creates nothing, and a self-referencing link gives
        // ELOOP at the source. A directory as source fails the copy with EISDIR and removes the
        // temporary file. A directory at the .bak name fails the final rename with EISDIR at the
        // .bak path and keeps the temporary file.
        auto copied = backup_state_file(dir / c.source);
        std::vector<std::string> left;
        for (const auto& name : list_dir(dir.path())) {
            left.push_back(name.rfind(".state.json.bak.tmp-", 0) == 0 ? "<tmp>" : name);
        }
        EXPECT_EQ(left, c.left);
        // "-" marks a case that must succeed. It is checked after the listing, so a successful
        // call must also leave the directory untouched.
        if (c.reported == "-") {
            EXPECT_TRUE(copied);
            continue;
        }
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, CoreError::Kind::Io);
        EXPECT_EQ(copied.error().os_error, c.os_error) << format_core_error(copied.error());
        if (c.reported.empty()) {
            EXPECT_EQ(parent(copied.error().path), dir.path());
            EXPECT_NE(copied.error().path.filename().native().find(".bak.tmp-"), std::string::npos);
        } else {
            EXPECT_EQ(copied.error().path, dir / c.reported);
        }
    }
}

TEST(ReadJson, OpenAndParseFailures) {
    TempDir dir;
    struct Case {
        std::string label;
        std::string content;  // empty name: file absent
        bool create;
        CoreError::Kind kind;
        std::string message_part;
    } cases[] = {
        {"missing", "", false, CoreError::Kind::Io, "No such file or directory (os error 2)"},
        {"empty", "", true, CoreError::Kind::Json, "unexpected end of input"},
        {"whitespace only", " \n\t", true, CoreError::Kind::Json, "unexpected end of input"},
        {"two documents", "{} {}", true, CoreError::Kind::Json, "expected end of input"},
        {"garbage after", "{\"schema\": 1}x", true, CoreError::Kind::Json, "line 1, column 14"},
        {"truncated", "{\"schema\": 1,\n", true, CoreError::Kind::Json, "line 2"},
        {"invalid UTF-8 in a string", "{\"a\": \"\xff\"}", true, CoreError::Kind::Json, "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = dir / (c.label + ".json");
        if (c.create) write_file(file, c.content);
        auto document = read_json_document(file);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().kind, c.kind);
        EXPECT_EQ(document.error().path, file);
        EXPECT_NE(format_core_error(document.error()).find(c.message_part), std::string::npos)
            << format_core_error(document.error());
        // The typed read must fail in the same way, with the same kind and path, as the generic
        // read.
        auto record = read_json<Note>(file);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().kind, c.kind);
        EXPECT_EQ(record.error().path, file);
    }
    EXPECT_TRUE(is_not_found(read_json_document(dir / "missing.json").error()));

    // A read error is met while parsing.
    fs::create_directory(dir / "dir.json");
    auto from_dir = read_json_document(dir / "dir.json");
    ASSERT_FALSE(from_dir);
    EXPECT_EQ(format_core_error(from_dir.error()),
              "JSON error at " + display(dir / "dir.json") + ": Is a directory (os error 21)");
}

TEST(ReadJson, TypedRecordFromFileAndItsMismatch) {
    TempDir dir;
    write_file(dir / "note.json", kNoteText);
    auto note = read_json<Note>(dir / "note.json");
    ASSERT_TRUE(note) << format_core_error(note.error());
    EXPECT_EQ(note->text, "hello");
    EXPECT_EQ(note->where, "/games/a");

    write_file(dir / "dup.json", R"({"schema": 1, "text": "a", "text": "b", "where": "/"})");
    auto dup = read_json<Note>(dir / "dup.json");
    // The typed reader rejects a repeated key outright.
    ASSERT_FALSE(dup);
    EXPECT_EQ(format_core_error(dup.error()), "JSON error at " + display(dir / "dup.json") + ": duplicate field `text`");

    // Read as a generic document, the later of two equal keys counts.
    auto generic = read_json_document(dir / "dup.json");
    ASSERT_TRUE(generic);
    EXPECT_EQ(*generic->find("text"), JsonValue("b"));
    // The generic document keeps one entry for the repeated key, at the position of its first
    // occurrence but with the later value.
    ASSERT_EQ(generic->as_object().size(), 3u);
    EXPECT_EQ(generic->as_object()[1].first, "text");
}

// Files larger than one read are parsed across the reads' edges: the record,
// and the line and column of an error far into the file, are what the whole
// text gives.
TEST(ReadJson, LargeFileReadsLikeItsWholeText) {
    TempDir dir;
    std::string filler;
    // A line feed before every 50th number makes line numbers in later errors large. The text is
    // over three times 65536 bytes, so values and errors fall across the edges between reads.
    for (int i = 0; i < 30000; ++i) filler += (i % 50 == 0 ? "\n" : "") + std::to_string(i * 7919) + ",";
    ASSERT_GT(filler.size(), 3u * 65536u);
    const std::string good = R"({"schema": 1, "extra": [)" + filler + R"(0], "text": "t\u00e9", "where": "/w"})";
    const std::string bad = R"({"schema": 1, "extra": [)" + filler + R"(0, tru], "text": "t", "where": "/w"})";
    const std::string mismatch = R"({"schema": 1, "extra": [)" + filler + R"(0], "text": 5, "where": "/w"})";
    for (const std::string* text : {&good, &bad, &mismatch}) {
        write_file(dir / "note.json", *text);
        auto from_file = read_json<Note>(dir / "note.json");
        auto from_text = parse_record<Note>(*text);
        // Reading the file must succeed or fail exactly when parsing the same text in memory does.
        // On failure the message must match exactly, including line and column.
        ASSERT_EQ(from_file.has_value(), from_text.has_value());
        if (from_file) {
            EXPECT_EQ(from_file->text, "t\xc3\xa9");
        } else {
            EXPECT_EQ(format_core_error(from_file.error()),
                      "JSON error at " + display(dir / "note.json") + ": " + from_text.error());
        }
    }
}

TEST(ReadJson, NestingLimitIs127Levels) {
    TempDir dir;
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    write_file(dir / "127.json", nested(127));
    write_file(dir / "128.json", nested(128));
    // One object, 126 arrays and an inner object make 128 levels. This checks that objects and
    // arrays count toward the same limit.
    write_file(dir / "mixed128.json", "{\"a\":" + std::string(126, '[') + "{}" + std::string(126, ']') + "}");
    EXPECT_TRUE(read_json_document(dir / "127.json"));
    for (const char* name : {"128.json", "mixed128.json"}) {
        auto document = read_json_document(dir / name);
        ASSERT_FALSE(document) << name;
        EXPECT_EQ(document.error().kind, CoreError::Kind::Json);
        EXPECT_EQ(document.error().path, dir / name);
    }
}

TEST(ReadJson, RecordSkipsDeepValueOfIgnoredKey) {
    TempDir dir;
    // 5000 levels is far past the 127-level limit, yet the typed reader skips the value of a key
    // that Note does not have.
    const std::string deep = std::string(5000, '[') + "{\"k\": [1, {\"x\": 2}]}" + std::string(5000, ']');
    write_file(dir / "note.json", R"({"schema": 1, "extra": )" + deep + R"(, "text": "t", "where": "/w"})");
    auto note = read_json<Note>(dir / "note.json");
    ASSERT_TRUE(note) << format_core_error(note.error());
    EXPECT_EQ(note->text, "t");
    // The same text as a generic document opens too many levels.
    EXPECT_FALSE(read_json_document(dir / "note.json"));
}

TEST(ReadJsonWithBackup, FallbackTable) {
    // Each kind of entry for the main file and its backup: Loop is a symlink to its own name,
    // Directory cannot be read as a file, and WrongShape is valid JSON that is not an object.
    enum class Entry { Missing, Valid, NotJson, WrongShape, Loop, Directory };
    struct Case {
        std::string label;
        Entry file;
        Entry backup;
        // The fallback rules traced by the cases: the backup is tried when the main file is
        // missing, does not parse or cannot be read. If the backup fails too, the main file's
        // error is returned, except when the main file is missing and only the backup's error
        // exists. A main file that parses wins over any backup, whatever its shape.
        std::string outcome;  // "file", "backup", or the error expected: "file:Io", "backup:Json", ...
        int os_error = 0;
    } cases[] = {
        {"both missing", Entry::Missing, Entry::Missing, "file:Io", ENOENT},
        {"file missing, backup valid", Entry::Missing, Entry::Valid, "backup"},
        {"file missing, backup not JSON", Entry::Missing, Entry::NotJson, "backup:Json"},
        {"file not JSON, backup valid", Entry::NotJson, Entry::Valid, "backup"},
        {"file not JSON, backup not JSON", Entry::NotJson, Entry::NotJson, "file:Json"},
        {"file not JSON, no backup", Entry::NotJson, Entry::Missing, "file:Json"},
        {"file unreadable, backup unreadable", Entry::Loop, Entry::Directory, "file:Io", ELOOP},
        {"file unreadable, backup a symlink loop", Entry::Loop, Entry::Loop, "file:Io", ELOOP},
        {"file unreadable, backup valid", Entry::Loop, Entry::Valid, "backup"},
        {"file a directory, backup valid", Entry::Directory, Entry::Valid, "backup"},
        {"file valid but wrong shape, backup valid", Entry::WrongShape, Entry::Valid, "file"},
        {"file valid, backup not JSON", Entry::Valid, Entry::NotJson, "file"},
    };
    const auto make = [](const fs::path& p, Entry e, const std::string& valid) {
        switch (e) {
            case Entry::Missing: break;
            case Entry::Valid: write_file(p, valid); break;
            case Entry::NotJson: write_file(p, "{not json"); break;
            case Entry::WrongShape: write_file(p, "[\"wrong\"]"); break;
            case Entry::Loop: fs::create_symlink(p.filename(), p); break;
            case Entry::Directory: fs::create_directory(p); break;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path file = dir / "state.json";
        const fs::path backup = dir / "state.json.bak";
        make(file, c.file, R"({"from": "file"})");
        make(backup, c.backup, R"({"from": "backup"})");
        auto document = read_json_with_backup(file);
        if (c.outcome == "file" || c.outcome == "backup") {
            ASSERT_TRUE(document) << format_core_error(document.error());
            // The wrong-shape file is an array with no "from" key, so only its kind is checked.
            if (c.file == Entry::WrongShape) {
                EXPECT_TRUE(document->is_array());
            } else {
                EXPECT_EQ(*document->find("from"), JsonValue(c.outcome));
            }
            continue;
        }
        ASSERT_FALSE(document);
        const auto colon = c.outcome.find(':');
        const fs::path where = c.outcome.substr(0, colon) == "file" ? file : backup;
        EXPECT_EQ(document.error().path, where);
        EXPECT_EQ(document.error().kind,
                  c.outcome.substr(colon + 1) == "Io" ? CoreError::Kind::Io : CoreError::Kind::Json);
        if (c.os_error != 0) {
            EXPECT_EQ(document.error().os_error, c.os_error);
        }
    }
}

// A FIFO stands for every file that is not regular: opened the blocking way
// it would hold the run for good, so each call runs with a deadline.
TEST(RecordFiles, AFifoIsIoAtTheFileAtOnceAndTheBackupStillServes) {
    const std::string valid = R"({"from": "backup"})";
    // Turns any result into one string, so that each call's outcome can be compared with a single
    // expected text across the deadline wrapper.
    const auto document_outcome = [](const Result<JsonValue>& document) {
        if (!document) return format_core_error(document.error());
        const JsonValue* from = document->find("from");
        return "document from " + (from != nullptr && from->is_string() ? from->as_string() : std::string("?"));
    };
    // A non-regular file fails at once with EINVAL (os error 22) at that file. "@" stands for the
    // directory until it is replaced before the comparison.
    const auto io = [](const std::string& at) { return "I/O error at @/" + at + ": Invalid argument (os error 22)"; };
    struct Case {
        const char* what;
        const char* fifo;
        bool backup;
        std::function<std::string(const fs::path&)> call;
        std::string expected;  // "@" is the test directory
    } cases[] = {
        {"document", "state.json", false,
         [&](const fs::path& d) { return document_outcome(read_json_document(d / "state.json")); },
         io("state.json")},
        {"typed record", "state.json", false,
         [](const fs::path& d) {
             auto note = read_json<Note>(d / "state.json");
             return note ? note->text : format_core_error(note.error());
         },
         io("state.json")},
        {"file falls back to its backup", "state.json", true,
         [&](const fs::path& d) { return document_outcome(read_json_with_backup(d / "state.json")); },
         "document from backup"},
        {"no backup to fall back to", "state.json", false,
         [&](const fs::path& d) { return document_outcome(read_json_with_backup(d / "state.json")); },
         io("state.json")},
        {"backup of a missing file", "state.json.bak", false,
         [&](const fs::path& d) { return document_outcome(read_json_with_backup(d / "state.json")); },
         io("state.json.bak")},
        {"write with backup copies nothing from it", "state.json", true,
         [](const fs::path& d) {
             // The FIFO at the target is rejected before any copying, so the backup must keep its
             // bytes.
             auto written = write_json_with_backup(d / "state.json", kNote);
             return written ? "written" : format_core_error(written.error());
         },
         io("state.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
        if (c.backup) write_file(dir / "state.json.bak", valid);
        std::string expected = c.expected;
        // Only the first "@" is replaced, which is enough because each expected text holds at most
        // one.
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, dir.path().native());
        // A call that blocks on opening the FIFO runs into the deadline, so the test fails instead
        // of hanging.
        EXPECT_EQ(test::run_bounded([&] { return c.call(dir.path()); }), expected);
        if (c.backup) {
            EXPECT_EQ(read_file_text(dir / "state.json.bak"), valid);
        }
    }
}

// One formatted text for each error constructor. io_error_at shows a path that is not valid UTF-8
// with substitute bytes in place of the bad byte. The I/O variants end with the OS text and
// number.
TEST(CoreErrorText, DisplayOfEachVariant) {
    struct {
        CoreError error;
        std::string text;
    } cases[] = {
        {CoreError::io("/data/state.json", ENOENT), "I/O error at /data/state.json: No such file or directory (os error 2)"},
        {io_error_at("/d/\xff", EACCES), "I/O error at /d/\xef\xbf\xbd: Permission denied (os error 13)"},
        {CoreError::io_message("/x", "stream did not contain valid UTF-8"), "I/O error at /x: stream did not contain valid UTF-8"},
        {CoreError::json("/c.json", "missing field `schema`"), "JSON error at /c.json: missing field `schema`"},
        {CoreError::invalid_relative_path("../x"), "invalid relative path: ../x"},
        {CoreError::unsupported_entry("/dev/x"), "unsupported filesystem entry: /dev/x"},
        {CoreError::not_found("installation for game 'g'"), "not found: installation for game 'g'"},
        {CoreError::invalid_state("held"), "invalid state: held"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_core_error(c.error), c.text);
    // is_not_found is true for the Io ENOENT error and false for the other three cases. Those are
    // another errno, the NotFound kind, and a Json error whose message merely contains the same
    // words.
    EXPECT_TRUE(is_not_found(CoreError::io("/x", ENOENT)));
    EXPECT_FALSE(is_not_found(CoreError::io("/x", ENOTDIR)));
    EXPECT_FALSE(is_not_found(CoreError::not_found("x")));
    EXPECT_FALSE(is_not_found(CoreError::json("/x", "No such file or directory")));
}

}  // namespace
}  // namespace ostrune

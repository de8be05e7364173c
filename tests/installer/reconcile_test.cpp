/*
 * Exercises reconcile_installation and is_unsafe_journal_path against real directory trees built
 * in temporary directories. The Installation fixture writes a root in the installer's layout:
 * versions/<id>, manifests/<id>.json, active.json, installation.json, and journals under
 * staging/transactions. Most tests then call reconcile on that root and check both the returned
 * ReconciledInstallation or error and what is left on disk. Table-driven tests give each case its
 * own numbered subdirectory, so one case's files cannot affect another. The UnsafeRemoval tests
 * call the path guard directly, some after changing the process working directory through
 * CurrentDir.
 */
#include "core/installer/reconcile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/installer/lock_files.hpp"
#include "core/installer/transaction_recovery.hpp"
#include "core/manifest/file_digest.hpp"
#include "tests/installer/foreign_lock.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::ForeignLock;
using test::list_dir;
using test::lock_is_free;
using test::read_file_text;
using test::TempDir;
using test::write_file;

// One file of a build: its path relative to versions/<id>, its bytes, and its permission bits; any
// execute bit in mode makes the manifest entry "executable":true.
struct BuildFile {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};

// Default build: an executable of 6 bytes and a data file of 9, so its manifest records total_size
// 15 and file_count 2.
const std::vector<BuildFile> kGameFiles = {{"bin/game", "#!game", 0755}, {"data/level", "level one"}};

// An installation root laid out the way the installer leaves it, its manifests
// written here from the files this fixture creates.
class Installation {
public:
    // Nothing is created on disk here; each directory and file appears only when a method below
    // writes it.
    explicit Installation(fs::path root) : root_(std::move(root)) {}

    const fs::path& root() const { return root_; }

    // Writes versions/<id>/ and manifests/<id>.json; returns the manifest hash.
    std::string add_build(const std::string& id, std::vector<BuildFile> files = kGameFiles) {
        // Sorting by path makes the manifest text, and so the returned hash, independent of the
        // order in which callers list files.
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        std::string entries;
        std::uint64_t total = 0;
        for (const auto& file : files) {
            const fs::path path = root_ / "versions" / id / file.path;
            write_file(path, file.content);
            // The mode is applied after writing because write_file takes none; EXPECT is used
            // since gtest's ASSERT macros need a void function and this one returns the hash.
            EXPECT_EQ(::chmod(path.c_str(), file.mode), 0);
            total += file.content.size();
            // Builds one entry per file, with a comma only before the second and later entries.
            // For bin/game it yields {"path":"bin/game","size":6,"sha256":"<hex of
            // #!game>","executable":true}.
            entries += std::string(entries.empty() ? "" : ",") + R"({"path":")" + file.path + R"(","size":)" +
                       std::to_string(file.content.size()) + R"(,"sha256":")" + sha256_hex(file.content).value() +
                       R"(","executable":)" + ((file.mode & 0111) ? "true" : "false") + "}";
        }
        // Written in the canonical form, so its digest is the manifest hash.
        const std::string manifest = R"({"schema":1,"total_size":)" + std::to_string(total) + R"(,"file_count":)" +
                                     std::to_string(files.size()) + R"(,"files":[)" + entries + "]}";
        // The manifest sits at manifests/<id>.json, beside the versions tree rather than inside
        // it.
        write_file(root_ / "manifests" / (id + ".json"), manifest);
        // The hash is taken over the exact bytes just written, so a later check of that file
        // against this value matches.
        return sha256_hex(manifest).value();
    }

    // previous_build_id is left out when previous is empty. For example, set_active("b2", "b1")
    // writes {"schema":1,"active_build_id":"b2","previous_build_id":"b1"}.
    void set_active(const std::string& id, const std::string& previous = "") {
        write_file(root_ / "active.json", R"({"schema":1,"active_build_id":")" + id + "\"" +
                                              (previous.empty() ? "" : R"(,"previous_build_id":")" + previous + "\"") +
                                              "}");
    }

    // Writes a compact schema-1 record; the hash is stored as given, which lets tests plant stale
    // or placeholder values such as "stale" or "h".
    void set_installation(const std::string& game, const std::string& build, const std::string& hash,
                          const std::string& exe = "bin/game") {
        write_file(root_ / "installation.json", R"({"schema":1,"game_id":")" + game + R"(","build_id":")" + build +
                                                    R"(","manifest_hash":")" + hash + R"(","executable_path":")" + exe +
                                                    "\"}");
    }

    // A consistent installation of game g1 with build b1 active.
    std::string make_consistent() {
        const std::string hash = add_build("b1");
        set_active("b1");
        set_installation("g1", "b1", hash);
        return hash;
    }

    // Journals live in staging/transactions under the root; name includes its extension, so
    // callers also choose names that are not journals.
    fs::path journal_path(const std::string& name) const { return root_ / "staging" / "transactions" / name; }

    // Writes a schema-1 install journal for game g1 with no reservations; phase, build and both
    // directories are chosen by the caller so recovery can be driven case by case.
    void add_journal(const std::string& name, const std::string& build, const std::string& phase,
                     const fs::path& staging, const fs::path& final_dir) {
        write_file(journal_path(name), R"({"schema":1,"transaction_id":")" + name +
                                           R"(","operation":"install",)"
                                           R"("game_id":"g1","build_id":")" +
                                           build + R"(","phase":")" + phase + R"(","staging_dir":")" +
                                           staging.native() + R"(","final_dir":")" + final_dir.native() +
                                           R"(","reservations":[]})");
    }

    // The defaults match make_consistent, so a bare reconcile() is the consistent case; note the
    // argument order differs from reconcile_installation's (root, game, exe, expected).
    Result<ReconciledInstallation> reconcile(const std::string& expected = "b1", const fs::path& exe = "bin/game",
                                             const std::string& game = "g1") const {
        return reconcile_installation(root_, game, exe, expected);
    }

private:
    fs::path root_;
};

// The exact text reconcile writes when it replaces installation.json: two-space indentation, keys
// in schema, game_id, build_id, manifest_hash, executable_path order, and a trailing newline.
std::string pretty_record(const std::string& build, const std::string& hash, const std::string& exe = "bin/game") {
    return "{\n  \"schema\": 1,\n  \"game_id\": \"g1\",\n  \"build_id\": \"" + build + "\",\n  \"manifest_hash\": \"" +
           hash + "\",\n  \"executable_path\": \"" + exe + "\"\n}\n";
}

// Short alias so failure messages can be streamed into gtest assertions.
std::string message_of(const CoreError& error) { return format_core_error(error); }

// A one-character string holding NUL, used to build paths and ids that a C-level call would cut
// short.
const std::string kNul(1, '\0');

// Besides the result, this checks that the fast path creates no lock file beside g1 and leaves
// installation.json byte for byte as it was.
TEST(Reconcile, ConsistentInstallationTakesTheFastPathWithoutLocksOrBuildReads) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    const std::string hash = inst.make_consistent();
    // A symbolic link fails any verification, so only a check that never reads
    // the build can pass.
    fs::create_symlink("game", inst.root() / "versions" / "b1" / "bin" / "link");
    const std::string before = read_file_text(inst.root() / "installation.json");

    // The symbolic link makes any verification of versions/b1 fail, so a success here proves the
    // build was never read.
    auto fast = inst.reconcile();
    ASSERT_TRUE(fast) << message_of(fast.error());
    EXPECT_EQ(fast->active_build, (ActiveBuild{1, "b1", std::nullopt}));
    EXPECT_EQ(fast->installation_json, (InstallationJson{1, "g1", "b1", hash, "bin/game"}));
    EXPECT_EQ(fast->replayed_transactions, 0u);
    EXPECT_FALSE(fast->installation_rewritten);
    EXPECT_EQ(list_dir(tmp / "games"), std::vector<std::string>{"g1"});
    EXPECT_EQ(read_file_text(inst.root() / "installation.json"), before);

    // Expecting b0 forces the slow path, which verifies the build, meets the link and fails with
    // UnsupportedEntry; this shows the link would indeed be caught.
    auto slow = inst.reconcile("b0");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, CoreError::Kind::UnsupportedEntry);
}

// Each case keeps the link inside b1, so a case that leaves the fast path must end in
// UnsupportedEntry. The executable is matched after lexical normalisation (repeated separator,
// inner dot and trailing separator are all equal to bin/game), but a leading "./" is a difference.
// The manifest hash is never compared; even an empty transactions directory disqualifies the fast
// path. An active.json with no schema field still qualifies.
TEST(Reconcile, FastCheckConditions) {
    struct Case {
        const char* what;
        std::function<void(Installation&)> change;
        std::string expected_build = "b1";
        std::string exe = "bin/game";
        bool fast;
    } cases[] = {
        {"consistent", [](Installation&) {}, "b1", "bin/game", true},
        {"repeated separator", [](Installation&) {}, "b1", "bin//game", true},
        {"inner dot", [](Installation&) {}, "b1", "bin/./game", true},
        {"trailing separator", [](Installation&) {}, "b1", "bin/game/", true},
        {"leading dot differs", [](Installation&) {}, "b1", "./bin/game", false},
        {"state file expects another build", [](Installation&) {}, "b0", "bin/game", false},
        {"hash is not compared", [](Installation& i) { i.set_installation("g1", "b1", "stale"); }, "b1", "bin/game",
         true},
        {"other game", [](Installation& i) { i.set_installation("g2", "b1", "h"); }, "b1", "bin/game", false},
        {"other build", [](Installation& i) { i.set_installation("g1", "b0", "h"); }, "b1", "bin/game", false},
        {"other executable", [](Installation& i) { i.set_installation("g1", "b1", "h", "bin/other"); }, "b1",
         "bin/game", false},
        {"no installation.json", [](Installation& i) { fs::remove(i.root() / "installation.json"); }, "b1", "bin/game",
         false},
        {"installation.json schema 2",
         [](Installation& i) { write_file(i.root() / "installation.json", R"({"schema":2})"); }, "b1", "bin/game",
         false},
        {"empty transactions directory",
         [](Installation& i) { fs::create_directories(i.root() / "staging" / "transactions"); }, "b1", "bin/game",
         false},
        {"legacy active.json",
         [](Installation& i) { write_file(i.root() / "active.json", R"({"active_build_id":"b1"})"); }, "b1", "bin/game",
         true},
    };
    TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        // A fresh root per case under a numbered directory keeps one case's changes away from the
        // next.
        Installation inst(tmp / std::to_string(n++) / "g1");
        inst.make_consistent();
        fs::create_symlink("game", inst.root() / "versions" / "b1" / "bin" / "link");
        // The change runs after the link is made, so cases that rewrite files still face the same
        // build contents.
        c.change(inst);
        auto result = inst.reconcile(c.expected_build, c.exe);
        if (c.fast) {
            EXPECT_TRUE(result) << c.what << ": " << message_of(result.error());
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().kind, CoreError::Kind::UnsupportedEntry) << c.what;
        }
    }
}

// The caller expects b1 but active.json names b2 with b1 as previous; the slow path adopts b2.
// Because installation.json already matches b2, it is not rewritten.
TEST(Reconcile, SlowPathAdoptsTheActiveBuildUnderBothLocks) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    inst.add_build("b1");
    // b2 differs from b1 (one file, mode 0700), so its manifest hash differs too.
    const std::string hash = inst.add_build("b2", {{"bin/game", "new game", 0700}});
    inst.set_active("b2", "b1");
    inst.set_installation("g1", "b2", hash);

    auto result = inst.reconcile("b1");
    ASSERT_TRUE(result) << message_of(result.error());
    EXPECT_EQ(result->active_build, (ActiveBuild{1, "b2", "b1"}));
    EXPECT_EQ(result->installation_json, (InstallationJson{1, "g1", "b2", hash, "bin/game"}));
    EXPECT_EQ(result->replayed_transactions, 0u);
    EXPECT_FALSE(result->installation_rewritten);

    // Each lock file, including the running lock, is left holding "pid=<this process id>\n" and is
    // released by the time reconcile returns.
    const std::string stamp = "pid=" + std::to_string(::getpid()) + "\n";
    for (const fs::path& lock :
         {installation_lock_path(inst.root()), update_lock_path(inst.root()), running_lock_path(inst.root())}) {
        EXPECT_EQ(read_file_text(lock), stamp) << lock;
        EXPECT_TRUE(lock_is_free(lock)) << lock;
    }
}

// Expecting b0 forces the slow path. Any record that is missing, malformed, of the wrong type,
// incomplete or stale is replaced with pretty_record. A record equal in meaning is kept byte for
// byte, even with no schema field, loose whitespace, a non-normalised executable path and an extra
// key.
TEST(Reconcile, RewritesInstallationJsonUnlessEqualOrOfANewerSchema) {
    struct Case {
        const char* what;
        std::string content;  // "" : no file
        bool rewritten;
    } cases[] = {
        {"missing", "", true},
        {"array", "[1,2]", true},
        {"not JSON", "{", true},
        {"schema text", R"({"schema":"1"})", true},
        {"schema beyond 32 bits", R"({"schema":4294967296})", true},
        {"missing field", R"({"schema":1,"game_id":"g1","build_id":"b1","executable_path":"bin/game"})", true},
        {"stale hash",
         R"({"schema":1,"game_id":"g1","build_id":"b1","manifest_hash":"x","executable_path":"bin/game"})", true},
        {"equal, legacy and pretty",
         "{\n \"game_id\": \"g1\", \"build_id\": \"b1\", \"manifest_hash\": \"@\",\n"
         " \"executable_path\": \"bin//game/\", \"extra\": 1}",
         false},
    };
    TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        Installation inst(tmp / std::to_string(n++) / "g1");
        const std::string hash = inst.make_consistent();
        std::string content = c.content;
        // '@' in a case's text stands for the real manifest hash, which is only known after
        // make_consistent.
        if (const auto at = content.find('@'); at != std::string::npos) content.replace(at, 1, hash);
        if (content.empty()) {
            fs::remove(inst.root() / "installation.json");
        } else {
            write_file(inst.root() / "installation.json", content);
        }
        auto result = inst.reconcile("b0");
        ASSERT_TRUE(result) << c.what << ": " << message_of(result.error());
        EXPECT_EQ(result->installation_rewritten, c.rewritten) << c.what;
        // A rewritten file must match the pretty form; a kept one must still hold exactly what the
        // case wrote.
        EXPECT_EQ(read_file_text(inst.root() / "installation.json"), c.rewritten ? pretty_record("b1", hash) : content)
            << c.what;
    }
}

// A schema-2 record is never overwritten, and the call fails. Even so, the pending journal has
// already been replayed: its staging directory and the transactions directory are gone.
TEST(Reconcile, NewerInstallationSchemaIsNeverOverwrittenButRecoveryStands) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    inst.make_consistent();
    write_file(inst.root() / "installation.json", R"({"schema":2,"game_id":"g1"})");
    // The journal's build b9 is not active and its final directory does not exist; only the
    // staging file gives recovery something to remove.
    inst.add_journal("t.json", "b9", "started", tmp / "stage", tmp / "final");
    write_file(tmp / "stage" / "f", "");

    auto result = inst.reconcile();
    ASSERT_FALSE(result);
    EXPECT_EQ(message_of(result.error()), "invalid state: unsupported installation.json schema 2");
    EXPECT_EQ(read_file_text(inst.root() / "installation.json"), R"({"schema":2,"game_id":"g1"})");
    EXPECT_FALSE(fs::exists(tmp / "stage"));
    EXPECT_FALSE(fs::exists(inst.root() / "staging" / "transactions"));
}

// "./bin/game" fails the fast match against bin/game, so the slow path writes the caller's
// spelling verbatim. A second call with the same spelling then matches, as the link added in
// between proves.
TEST(Reconcile, LeadingDotExecutableIsStoredAsGivenAndThenPassesTheFastCheck) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    const std::string hash = inst.make_consistent();
    auto first = inst.reconcile("b1", "./bin/game");
    ASSERT_TRUE(first) << message_of(first.error());
    EXPECT_TRUE(first->installation_rewritten);
    EXPECT_EQ(read_file_text(inst.root() / "installation.json"), pretty_record("b1", hash, "./bin/game"));

    fs::create_symlink("game", inst.root() / "versions" / "b1" / "bin" / "link");
    auto second = inst.reconcile("b1", "./bin/game");
    ASSERT_TRUE(second) << message_of(second.error());
    EXPECT_EQ(second->installation_json.executable_path, "./bin/game");
}

// Any phase before activated removes the staging directory. The final directory and manifest are
// removed too, unless the journal's build is the active b1. An activated journal removes nothing.
// Each case replays one journal, removes the transactions directory, and keeps staging itself.
TEST(Reconcile, JournalRecoveryByPhaseAndActiveBuild) {
    struct Case {
        const char* phase;
        const char* build;
        bool staging_removed;
        bool build_removed;  // final directory and manifest file
    } cases[] = {
        {"started", "b2", true, true},     {"reserved", "b2", true, true},  {"verified", "b2", true, true},
        {"promoted", "b2", true, true},    {"promoted", "b1", true, false}, {"started", "b1", true, false},
        {"activated", "b2", false, false},
    };
    TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        const fs::path base = tmp / std::to_string(n++);
        Installation inst(base / "games" / "g1");
        inst.make_consistent();
        // b2 is only installed when the journal names it, so there is a real final directory and
        // manifest for recovery to remove.
        if (std::string(c.build) == "b2") inst.add_build("b2");
        // Installers may stage outside the root.
        const fs::path staging = base / "stage" / "t1";
        // The staging tree is nested, so removing it requires a recursive delete rather than
        // removing one entry.
        write_file(staging / "part" / "payload", "partial");
        const fs::path final_dir = inst.root() / "versions" / c.build;
        inst.add_journal("t1.json", c.build, c.phase, staging, final_dir);
        const std::string what = std::string(c.phase) + " " + c.build;

        auto result = inst.reconcile();
        ASSERT_TRUE(result) << what << ": " << message_of(result.error());
        EXPECT_EQ(result->replayed_transactions, 1u) << what;
        EXPECT_EQ(fs::exists(staging), !c.staging_removed) << what;
        EXPECT_EQ(fs::exists(final_dir), !c.build_removed) << what;
        EXPECT_EQ(fs::exists(inst.root() / "manifests" / (std::string(c.build) + ".json")), !c.build_removed) << what;
        EXPECT_FALSE(fs::exists(inst.root() / "staging" / "transactions")) << what;
        EXPECT_TRUE(fs::exists(inst.root() / "staging")) << what;
    }
}

// The journals name paths that no longer exist; recovery still counts all three as replayed
// instead of failing. A dangling link is treated as absent and survives.
TEST(Reconcile, RecoveryToleratesWhatAnEarlierRunAlreadyRemoved) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    inst.make_consistent();
    inst.add_journal("a.json", "b7", "verified", tmp / "gone-stage", inst.root() / "versions" / "b7");
    inst.add_journal("b.json", "b8", "started", tmp / "gone-stage-2", tmp / "gone-final");
    // Dangling links count as absent and are left alone.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    inst.add_journal("c.json", "b9", "reserved", tmp / "dangling", tmp / "dangling");
    auto result = inst.reconcile();
    ASSERT_TRUE(result) << message_of(result.error());
    EXPECT_EQ(result->replayed_transactions, 3u);
    EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
}

// An empty transactions directory is removed after a run that replays nothing.
TEST(Reconcile, OnlyJsonNamedEntriesAreJournals) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    inst.make_consistent();
    fs::create_directories(inst.root() / "staging" / "transactions");
    auto empty = inst.reconcile();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->replayed_transactions, 0u);
    EXPECT_FALSE(fs::exists(inst.root() / "staging" / "transactions"));

    // None of these names count as journals, so their content is never parsed. The split follows
    // std::filesystem's extension rule: ".json" is a hidden name with no extension, while "..json"
    // has the extension ".json".
    for (const char* other : {"notes.txt", ".json", "upper.JSON", "json", "t.json.bak"}) {
        write_file(inst.journal_path(other), "not a journal");
    }
    inst.add_journal("..json", "b9", "started", tmp / "s", tmp / "f");
    auto result = inst.reconcile();
    ASSERT_TRUE(result) << message_of(result.error());
    EXPECT_EQ(result->replayed_transactions, 1u);
    // The non-journal entries stay, and with them the transactions directory, which is no longer
    // empty.
    EXPECT_EQ(list_dir(inst.root() / "staging" / "transactions"),
              (std::vector<std::string>{".json", "json", "notes.txt", "t.json.bak", "upper.JSON"}));
}

// A journal that fails validation stops the call before anything is removed: both the staging file
// and the journal itself survive. Unsafe build ids are rejected, and unparsable text or an unknown
// phase fails with a JSON error naming the journal path.
TEST(Reconcile, BadJournalsStopTheCallBeforeTheyAreActedOn) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::string build;
        std::string text;  // replaces the journal when not empty
        std::string message;
    } cases[] = {
        {"slash in build id", "x/y", "", "invalid state: invalid build id 'x/y'"},
        {"dot-dot build id", "..", "", "invalid state: invalid build id '..'"},
        {"not JSON", "b2", "{\"schema\":", "JSON error at @: "},
        {"unknown phase", "b2", R"([1,"t","i","g","b2","done","s","f",[]])", "JSON error at @: unknown variant"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path base = tmp / std::to_string(n++);
        Installation inst(base / "g1");
        inst.make_consistent();
        write_file(base / "stage" / "f", "");
        inst.add_journal("t.json", c.build, "started", base / "stage", base / "stage");
        // A non-empty text replaces the journal written just above, so the parse error comes from
        // exactly that text.
        if (!c.text.empty()) write_file(inst.journal_path("t.json"), c.text);
        auto result = inst.reconcile();
        ASSERT_FALSE(result) << c.what;
        std::string expected = c.message;
        if (const auto at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, inst.journal_path("t.json").string());
        }
        // Only the prefix is compared, since the parser's detail follows it; '@' becomes the
        // journal's path.
        EXPECT_EQ(message_of(result.error()).substr(0, expected.size()), expected) << c.what;
        EXPECT_TRUE(fs::exists(base / "stage" / "f")) << c.what;
        EXPECT_TRUE(fs::exists(inst.journal_path("t.json"))) << c.what;
    }
}

TEST(Reconcile, JournalPathsThatHoldANulNameNothing) {
    TempDir tmp;
    Installation inst(tmp / "g1");
    inst.make_consistent();
    inst.add_build("b2");
    const auto journal = [&](const std::string& build, const std::string& staging, const std::string& final_dir) {
        write_file(inst.journal_path("t.json"),
                   nlohmann::json{{"schema", 1}, {"transaction_id", "t"}, {"operation", "install"}, {"game_id", "g1"},
                                  {"build_id", build}, {"phase", "started"}, {"staging_dir", staging},
                                  {"final_dir", final_dir}, {"reservations", nlohmann::json::array()}}
                       .dump());
    };
    // Cut at the NUL, each directory would name one that exists: neither has a
    // status, so there is nothing to remove.
    write_file(tmp / "stage" / "f", "");
    // The NUL makes both paths unreadable as written: cut short, they would name tmp/stage and
    // versions/b2, which both exist and must survive.
    journal("b2", (tmp / "stage").string() + kNul + "x", (inst.root() / "versions" / "b2").string() + kNul);
    auto result = inst.reconcile();
    ASSERT_TRUE(result) << message_of(result.error());
    EXPECT_EQ(result->replayed_transactions, 1u);
    EXPECT_TRUE(fs::exists(tmp / "stage" / "f"));
    EXPECT_TRUE(fs::exists(inst.root() / "versions" / "b2" / "bin" / "game"));

    // The manifest file of a build id with a NUL cannot be removed, and the
    // file its cut name would give stays.
    write_file(inst.root() / "manifests" / "b3", "");
    // A build id carrying a NUL makes the manifest name invalid, so removing it fails.
    // manifests/b3, the cut name, must not be touched.
    journal("b3" + kNul + "x", (tmp / "absent").string(), (tmp / "absent").string());
    result = inst.reconcile();
    ASSERT_FALSE(result);
    // The error names the full manifest path, NUL included, with EINVAL's text; the journal is
    // kept so it can be replayed later.
    EXPECT_EQ(message_of(result.error()), "I/O error at " + (inst.root() / "manifests").string() + "/b3" + kNul +
                                              "x.json: Invalid argument (os error 22)");
    EXPECT_TRUE(fs::exists(inst.root() / "manifests" / "b3"));
    EXPECT_TRUE(fs::exists(inst.journal_path("t.json")));
}

// Refused cases fail with a message naming the offending path and remove nothing: the journal, the
// sibling s/f and versions/b2 all stay. Allowed cases replay one journal. Every case checks that
// b1's executable survives.
TEST(Reconcile, JournalsMayNotRemoveTheRootOrItsAncestors) {
    TempDir tmp;
    const fs::path cwd = fs::current_path();
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& root)> staging;
        std::function<fs::path(const fs::path& root)> final_dir;
        const char* phase = "started";
        bool refused = true;
    } cases[] = {
        {"file-system root as staging", [](auto&) { return fs::path("/"); },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"root itself as final", [](auto& r) { return r.parent_path() / "s"; }, [](auto& r) { return r; }},
        {"root with trailing slash", [](auto& r) { return r.parent_path() / "s"; },
         [](auto& r) { return fs::path(r.native() + "/"); }},
        {"root through dot-dot", [](auto& r) { return r / "versions" / ".."; },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"parent directory", [](auto& r) { return r.parent_path(); }, [](auto& r) { return r / "versions" / "b2"; }},
        {"above the root", [](auto& r) { return fs::path(r.native() + "/../../../././"); },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"dot-dot beyond the file-system root", [](auto&) { return fs::path("/../.."); },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"relative to the working directory", [&](auto& r) { return r.parent_path().lexically_relative(cwd); },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"root named through a linked parent",
         [](auto& r) {
             // lib points at the directory holding the root, so lib/g1 names the root itself
             // through a linked ancestor.
             fs::create_directory_symlink(r.parent_path(), r.parent_path().parent_path() / "lib");
             return r.parent_path().parent_path() / "lib" / "g1";
         },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"link to the root followed by its trailing slash",
         [](auto& r) {
             // A trailing slash makes the link resolve, so this names the root directory.
             fs::create_directory_symlink(r, r.parent_path() / "to-root");
             return fs::path((r.parent_path() / "to-root").native() + "/");
         },
         [](auto& r) { return r / "versions" / "b2"; }},
        {"a link to the root is removed itself",
         [](auto& r) {
             // Without a trailing slash the link is the thing removed, not the root it points to,
             // so this is allowed.
             fs::create_directory_symlink(r, r.parent_path() / "to-root");
             return r.parent_path() / "to-root";
         },
         [](auto& r) { return r / "versions" / "b2"; }, "started", false},
        {"activated journals remove nothing", [](auto&) { return fs::path("/"); }, [](auto& r) { return r; },
         "activated", false},
        {"the active build's final directory is kept", [](auto& r) { return r.parent_path() / "s"; },
         [](auto& r) { return r.parent_path(); }, "started", false},
        {"inside the root and outside are allowed", [](auto& r) { return r.parent_path() / "s"; },
         [](auto& r) { return r / "versions" / "b2"; }, "started", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path base = tmp / std::to_string(n++);
        Installation inst(base / "games" / "g1");
        inst.make_consistent();
        inst.add_build("b2");
        const fs::path staging = c.staging(inst.root());
        const fs::path final_dir = c.final_dir(inst.root());
        // The case about the active build uses b1 as the journal's build, so its final directory
        // (the root's parent) is kept rather than judged.
        const bool keeps_build = std::string(c.what).find("active build") != std::string::npos;
        inst.add_journal("t.json", keeps_build ? "b1" : "b2", c.phase, staging, final_dir);
        // s/f sits beside the root and is the staging directory in several cases; its survival
        // shows a refused call removed nothing.
        write_file(inst.root().parent_path() / "s" / "f", "");

        auto result = inst.reconcile();
        if (c.refused) {
            ASSERT_FALSE(result) << c.what;
            // The message names staging when staging is unsafe, otherwise final_dir.
            const fs::path& unsafe = is_unsafe_journal_path(staging, inst.root()).value() ? staging : final_dir;
            EXPECT_EQ(message_of(result.error()),
                      "invalid state: refusing to remove unsafe journal path " + unsafe.string())
                << c.what;
            EXPECT_TRUE(fs::exists(inst.journal_path("t.json"))) << c.what;
            EXPECT_TRUE(fs::exists(inst.root().parent_path() / "s" / "f")) << c.what;
            EXPECT_TRUE(fs::exists(inst.root() / "versions" / "b2")) << c.what;
        } else {
            ASSERT_TRUE(result) << c.what << ": " << message_of(result.error());
            EXPECT_EQ(result->replayed_transactions, 1u) << c.what;
        }
        EXPECT_TRUE(fs::exists(inst.root() / "versions" / "b1" / "bin" / "game")) << c.what;
    }
}

// Switches the process working directory for its lifetime and restores the old one on destruction.
// Copying is deleted so the restore happens exactly once.
class CurrentDir {
public:
    explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDir() { fs::current_path(old_); }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    fs::path old_;
};

// An empty path has no status, so there is nothing to remove; made absolute
// it would name the working directory, here an ancestor of the root.
TEST(Reconcile, EmptyJournalPathsAreSkipped) {
    TempDir tmp;
    // The working directory becomes tmp, an ancestor of every root here, so resolving an empty
    // path against it would name a protected directory.
    const CurrentDir in_tmp(tmp.path());
    struct Case {
        const char* what;
        bool staging_empty;
        bool final_empty;
    } cases[] = {
        {"both empty", true, true},
        {"empty staging", true, false},
        {"empty final", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst(tmp / std::to_string(n++) / "games" / "g1");
        inst.make_consistent();
        inst.add_build("b2");
        // A file under staging/b2 shows whether that directory was removed.
        write_file(inst.root() / "staging" / "b2" / "f", "");
        const fs::path staging = c.staging_empty ? fs::path() : inst.root() / "staging" / "b2";
        const fs::path final_dir = c.final_empty ? fs::path() : inst.root() / "versions" / "b2";
        inst.add_journal("t.json", "b2", "started", staging, final_dir);

        auto result = inst.reconcile();
        ASSERT_TRUE(result) << message_of(result.error());
        EXPECT_EQ(result->replayed_transactions, 1u);
        // A directory survives only where its journal path was empty; the manifest b2.json is
        // removed in every case.
        EXPECT_EQ(fs::exists(inst.root() / "staging" / "b2"), c.staging_empty);
        EXPECT_EQ(fs::exists(inst.root() / "versions" / "b2"), c.final_empty);
        EXPECT_FALSE(fs::exists(inst.root() / "manifests" / "b2.json"));
        EXPECT_TRUE(fs::exists(inst.root() / "versions" / "b1" / "bin" / "game"));
    }
}

// Each record file of the installation as a FIFO: the reads must not wait on
// it; installation.json is then simply written anew.
TEST(Reconcile, AFifoInPlaceOfARecordFileIsIoAtOnce) {
    // Only installation.json tolerates a FIFO, since it is rewritten anyway. The FIFO in
    // active.json, the manifest or the journal fails with EINVAL at that path.
    TempDir tmp;
    struct Case {
        const char* file;  // relative to the root
        bool with_journal;
        std::string expected;  // "rewritten", or the error's text at the file
    } cases[] = {
        {"installation.json", false, "rewritten"},
        {"active.json", false, "I/O error at @: Invalid argument (os error 22)"},
        {"manifests/b1.json", false, "I/O error at @: Invalid argument (os error 22)"},
        {"staging/transactions/t.json", true, "I/O error at @: Invalid argument (os error 22)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Installation inst(tmp / std::to_string(n++) / "g1");
        const std::string hash = inst.make_consistent();
        if (c.with_journal) inst.add_journal("t.json", "b1", "activated", tmp / "s", tmp / "f");
        const fs::path fifo = inst.root() / c.file;
        // The regular file is removed first so mkfifo can put a FIFO at the same path.
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string expected = c.expected;
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, fifo.native());

        // The lambda turns a failure into its message and a success into whether installation.json
        // was rewritten, so every case compares one string.
        EXPECT_EQ(test::run_bounded([&] {
                      auto result = inst.reconcile("b0");
                      if (!result) return message_of(result.error());
                      return std::string(result->installation_rewritten ? "rewritten" : "kept");
                  }),
                  expected);
        // Only a regular file is read here: the FIFO would hold this test.
        if (c.expected == "rewritten" && fs::is_regular_file(fifo)) {
            // After the rewrite the FIFO must have been replaced by a regular file holding the
            // pretty record.
            EXPECT_EQ(read_file_text(fifo), pretty_record("b1", hash));
        } else if (c.expected == "rewritten") {
            ADD_FAILURE() << "installation.json was not written anew";
        }
    }
}

// Each of the three locks is held in turn by another holder. reconcile fails at once with a
// message specific to that lock. The installation-lock message names the root's parent, while the
// other two name the root.
TEST(Reconcile, HeldLocksFailAtOnceAndLeaveNothingHeld) {
    TempDir tmp;
    Installation inst(tmp / "games" / "g1");
    inst.make_consistent();
    const fs::path root = inst.root();
    struct Case {
        fs::path held;
        std::string message;
    } cases[] = {
        {installation_lock_path(root),
         "invalid state: another installation transaction is already active under " + (tmp / "games").string()},
        {update_lock_path(root), "invalid state: installation transaction already active for " + root.string()},
        {running_lock_path(root),
         "invalid state: game is running for " + root.string() + "; installation changes are disabled"},
    };
    for (const auto& c : cases) {
        {
            // The inner scope releases the foreign lock before the lock files are deleted below.
            ForeignLock other(c.held);
            auto result = inst.reconcile("b0");
            ASSERT_FALSE(result) << c.held;
            EXPECT_EQ(message_of(result.error()), c.message);
            for (const fs::path& lock : {installation_lock_path(root), update_lock_path(root)}) {
                // Only locks the call itself may have taken are checked, and only if their files
                // were created; each must be free again.
                if (lock != c.held && fs::exists(lock)) {
                    EXPECT_TRUE(lock_is_free(lock)) << lock;
                }
            }
        }
        // Deleting all lock files gives the next case a clean start.
        for (const auto& lock : {installation_lock_path(root), update_lock_path(root), running_lock_path(root)}) {
            fs::remove(lock);
        }
    }
}

// In the first case the executable path is rejected even though active.json is gone, so that path
// is checked before active.json is read. Missing files, directories and NUL-cut names are all "not
// found" errors quoting the full path. A changed file fails manifest verification.
TEST(Reconcile, ActiveBuildAndExecutableMustHoldUp) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::function<void(Installation&)> change;
        std::string exe = "bin/game";
        std::string message;
    } cases[] = {
        {"parent component", [](Installation& i) { fs::remove(i.root() / "active.json"); }, "../game",
         "invalid relative path: ../game"},
        {"absolute", [](Installation&) {}, "/bin/game", "invalid relative path: /bin/game"},
        {"missing executable", [](Installation&) {}, "bin/none", "not found: active executable @/versions/b1/bin/none"},
        {"directory as executable", [](Installation&) {}, "data", "not found: active executable @/versions/b1/data"},
        {"executable cut at a NUL", [](Installation&) {}, "bin/game" + kNul + ".disabled",
         "not found: active executable @/versions/b1/bin/game" + kNul + ".disabled"},
        {"changed build file",
         [](Installation& i) { write_file(i.root() / "versions" / "b1" / "data" / "level", "x"); }, "bin/game",
         "invalid state: installed build 'b1' does not match its manifest"},
        {"invalid active build id", [](Installation& i) { i.set_active("a/b"); }, "bin/game",
         "invalid state: invalid build id 'a/b'"},
        {"active.json schema", [](Installation& i) { write_file(i.root() / "active.json", R"({"schema":7})"); },
         "bin/game", "invalid state: unsupported active.json schema 7"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Installation inst(tmp / std::to_string(n++) / "g1");
        inst.make_consistent();
        c.change(inst);
        auto result = inst.reconcile("b0", c.exe);
        ASSERT_FALSE(result) << c.what;
        std::string expected = c.message;
        // '@' stands for the root, known only once the case's Installation exists.
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, inst.root().string());
        EXPECT_EQ(message_of(result.error()), expected) << c.what;
    }

    // Nothing exists under this root at all: the call fails as not-found, naming active.json.
    Installation missing(tmp / "missing" / "g1");
    auto result = missing.reconcile();
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_not_found(result.error()));
    EXPECT_EQ(result.error().path, missing.root() / "active.json");
}

// A candidate is unsafe when, once normalised and made absolute, it equals the root or an ancestor
// of it. Matching works by component: /games/g10 and /games/g are not ancestors of /games/g1.
// Relative inputs are resolved against the working directory, so "games" and cwd itself guard
// games/g1.
TEST(UnsafeRemoval, ComparesNormalisedAbsolutePaths) {
    const fs::path cwd = fs::current_path();
    struct Case {
        fs::path candidate;
        fs::path root;
        bool unsafe;
    } cases[] = {
        {"/", "/games/g1", true},
        {"/games", "/games/g1", true},
        {"/games/g1", "/games/g1/", true},
        {"/games/./g1/", "/games/g1", true},
        {"/games/g1/..", "/games/g1", true},
        {"/games/g1/versions", "/games/g1", false},
        {"/games/g10", "/games/g1", false},
        {"/games/g", "/games/g1", false},
        {"/other", "/games/g1", false},
        {"games", "games/g1", true},
        {cwd, "games/g1", true},
        {"games/g2", "games/g1", false},
        {"/.", "/", true},
        {"/anything", "/", false},
    };
    for (const auto& c : cases) {
        auto unsafe = is_unsafe_journal_path(c.candidate, c.root);
        // The guard returns a Result; none of these purely lexical cases should fail.
        ASSERT_TRUE(unsafe);
        EXPECT_EQ(*unsafe, c.unsafe) << c.candidate << " for " << c.root;
    }
}

// Links in inner positions are resolved, but a link named last without a trailing slash is judged
// as itself. So to-root is allowed, while to-root/ and to-root/. resolve to the root. When the
// root is given through a link, its real location and that location's ancestors are also
// protected.
TEST(UnsafeRemoval, ResolvesLinksButNotALinkInTheLastPlace) {
    TempDir tmp;
    const fs::path root = tmp / "games" / "g1";
    fs::create_directories(root / "versions");
    fs::create_directory_symlink(root, tmp / "to-root");
    fs::create_directory_symlink(tmp / "games", tmp / "lib");
    struct Case {
        fs::path candidate;
        fs::path root;
        bool unsafe;
    } cases[] = {
        {tmp / "to-root", root, false},
        {tmp / "to-root/", root, true},
        {tmp / "to-root" / ".", root, true},
        {tmp / "to-root" / "versions" / "..", root, true},
        {tmp / "to-root" / "versions", root, false},
        {tmp / "lib" / "g1", root, true},
        {tmp / "lib", root, false},
        {tmp / "lib" / "g1" / "versions", root, false},
        // The root itself reached through a link: its real places are protected.
        {tmp / "games", tmp / "lib" / "g1", true},
        {root, tmp / "to-root", true},
        {tmp / "games" / "missing" / ".." / "g1", root, true},
    };
    for (const auto& c : cases) {
        auto unsafe = is_unsafe_journal_path(c.candidate, c.root);
        ASSERT_TRUE(unsafe);
        EXPECT_EQ(*unsafe, c.unsafe) << c.candidate << " for " << c.root;
    }
}

// Judged from tmp/home/desk, with the root as recorded reached directly,
// through a link, through a linked ancestor, or relative to that directory.
TEST(UnsafeRemoval, GuardsTheWorkingDirectoryAndTheRootAsRecorded) {
    // Beyond the root, the working directory and its ancestors are guarded too: ".", ".." and home
    // are unsafe, while a sibling or child is not. A root given relative to desk is resolved the
    // same way as a candidate.
    TempDir tmp;
    fs::create_directories(tmp / "home" / "desk" / "sub");
    fs::create_directories(tmp / "games" / "g1" / "versions");
    fs::create_directory_symlink(tmp / "games" / "g1", tmp / "to-root");
    fs::create_directory_symlink(tmp / "games", tmp / "lib");
    fs::create_directory_symlink(tmp / "home" / "desk", tmp / "to-desk");
    // All relative candidates and roots below are resolved from tmp/home/desk.
    const CurrentDir in_desk(tmp / "home" / "desk");
    const fs::path root = tmp / "games" / "g1";
    struct Case {
        fs::path candidate;
        fs::path root;
        bool unsafe;
    } cases[] = {
        {".", root, true},
        {"./", root, true},
        {"..", root, true},
        {"sub/..", root, true},
        {"sub", root, false},
        {"../other", root, false},
        {tmp / "home", root, true},
        {tmp / "home" / "desk" / "sub", root, false},
        {tmp / "to-desk", root, false},
        {tmp / "to-desk/", root, true},
        {tmp / "to-desk" / "sub" / "..", root, true},
        {tmp / "to-root", tmp / "to-root", true},
        {tmp / "to-root/", tmp / "to-root", true},
        {tmp / "games" / "g1", tmp / "to-root", true},
        {tmp / "to-root" / "versions", tmp / "to-root", false},
        {tmp / "lib", tmp / "lib" / "g1", true},
        {tmp / "lib" / "g1", tmp / "lib" / "g1", true},
        {tmp / "games", tmp / "lib" / "g1", true},
        {tmp / "lib" / "g1" / "versions", tmp / "lib" / "g1", false},
        {"../../lib", "../../lib/g1", true},
        {"../../games/g1/versions", "../../lib/g1", false},
    };
    for (const auto& c : cases) {
        auto unsafe = is_unsafe_journal_path(c.candidate, c.root);
        ASSERT_TRUE(unsafe) << message_of(unsafe.error());
        EXPECT_EQ(*unsafe, c.unsafe) << c.candidate << " for " << c.root;
    }
}

// Where the current directory cannot be named, an absolute path cannot be
// compared with it either: nothing is judged safe.
TEST(UnsafeRemoval, AnUnknownWorkingDirectoryIsAnError) {
    TempDir tmp;
    fs::create_directories(tmp / "gone");
    const CurrentDir in_gone(tmp / "gone");
    // Removing the directory after entering it leaves the process in a working directory that can
    // no longer be named.
    fs::remove(tmp / "gone");
    for (const fs::path& candidate : {fs::path("."), tmp / "staging"}) {
        auto unsafe = is_unsafe_journal_path(candidate, tmp / "games" / "g1");
        ASSERT_FALSE(unsafe) << candidate;
        // The guard reports ENOENT at the candidate for both a relative and an absolute path,
        // instead of judging either.
        EXPECT_EQ(message_of(unsafe.error()),
                  "I/O error at " + candidate.string() + ": No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace ostrune

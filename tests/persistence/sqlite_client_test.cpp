/*
 * Exercises SqliteClient on real database files in temporary folders: creating and migrating them,
 * refusing unusable ones, running concurrent writes, and carrying on after the file is deleted. A
 * test typically prepares a file with RawExec, lets a client connect, and reads the result back
 * with Sql, which starts the sqlite3 command-line program and so sees only what was committed to
 * disk. Log messages are gathered in a memory core and checked beside the returned errors. Tests
 * on SqliteClientTest make their own clients, while those on WriteTest use the one from
 * DatabaseFixture. The sqlite3 program has to be on the search path.
 */
#include "persistence/sqlite_client.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database_fixture.h"
#include "logging/memory_core.h"
#include "persistence/db_time.h"
#include "persistence/file_task_state_store.h"
#include "support/test_support.h"

// POSIX leaves the declaration of environ to the program. RunProgram hands it on so that a child
// runs in the test's own environment.
extern char** environ;

namespace nolvo::persistence {
namespace {

using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

// Runs a program with an argument vector (no shell) and returns its standard output.
std::string RunProgram(std::vector<std::string> args) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe; it has no use for the read end, so that is
  // closed on its side.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not be changed before the spawn. The
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  // After this the parent gives up its own copy of the write end. While any write end is open,
  // read waits for more instead of returning 0, and the loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Stops at 0 (end of output) or at a read error. Appending by count keeps zero bytes in the
  // output.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The child is waited for only after its output has been drained: one that filled the pipe would
  // block on writing and never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A non-zero exit code or death by a signal fails the test, but the text read so far is still
  // returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
  return text;
}

// Plain SQL on a database file, outside the code under test.
void RawExec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this function only, so a caller goes on after a failed open unless it
  // checks for that itself.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // Runs all the semicolon-separated statements in turn and stops at the first that fails, which
  // lets one call set up a whole schema.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  // The message belongs to SQLite's allocator and is freed only after it has been printed above;
  // freeing a null pointer does nothing.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Each row comes back as one line ending in a newline, with its columns joined by '|', so two ids
// give "1\n2\n" and no rows give an empty string.
std::string Sql(const std::filesystem::path& db, const std::string& query) {
  return RunProgram({"sqlite3", db.string(), query});
}

// The database an older release left behind: migrations "1" and "2" only, with the stream_ column names.
void WriteReleaseTwoDatabase(const std::filesystem::path& path, const std::vector<std::string>& extraIds = {}) {
  // The times carry a +01:00 offset, some with fractions, so that a migration which rewrote them
  // in another form would show up in a text comparison.
  std::string sql = R"(
create table if not exists "gorp_migrations" ("id" varchar(255) not null primary key, "applied_at" datetime) ;
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at DATETIME NOT NULL, event_id TEXT NOT NULL,
  event_type TEXT NOT NULL, event_time DATETIME NOT NULL, project_id TEXT NOT NULL, project_name TEXT NOT NULL,
  trigger_id TEXT, trigger_name TEXT, exporter_id TEXT, exporter_name TEXT, folder TEXT, source_file TEXT,
  destination_files TEXT, stream_id TEXT, error TEXT);
CREATE TABLE files_state (file TEXT PRIMARY KEY, project_id TEXT NOT NULL, trigger_id TEXT, stream_id TEXT,
  stream_created_at DATETIME NOT NULL, stream_state TEXT, stream_client_action TEXT,
  stream_state_update_time DATETIME NOT NULL);
INSERT INTO "gorp_migrations" VALUES ('1', '2023-01-01 09:00:00.123+01:00'), ('2', '2023-01-01 09:00:00.124+01:00');
INSERT INTO files_state VALUES ('/in/a.pdf', 'a6e4EJ2tEdGAtADAT9QwyA', 'AAAAAAAAAAAAAAAAAAAAAA', 'AAAAAAAAAAAAAAAAAAAAAQ',
  '2023-02-01 10:00:00+01:00', 'completed', '', '2023-02-01 10:05:00+01:00');
INSERT INTO events (created_at, event_id, event_type, event_time, project_id, project_name, stream_id)
  VALUES ('2023-02-01 10:00:00+01:00', 'AAAAAAAAAAAAAAAAAAAAAg', 'trigger-success', '2023-02-01 10:00:00+01:00',
  'a6e4EJ2tEdGAtADAT9QwyA', 'Invoices', 'AAAAAAAAAAAAAAAAAAAAAQ');
)";
  // Extra ids are only recorded as applied; the tables keep their old columns. With {"3", "4"} the
  // bookkeeping lists 1 to 4 over the schema of 2.
  for (const auto& id : extraIds) sql += "INSERT INTO \"gorp_migrations\" VALUES ('" + id + "', '2024-01-01');";
  RawExec(path, sql);
}

// Gives each test its own folder and log. A client made and connected in a single statement is
// destroyed at the end of it, so calling NewClient again on the same path stands for a restart of
// the agent.
class SqliteClientTest : public ::testing::Test {
 protected:
  std::filesystem::path DbPath() const { return dir_ / "agent.db"; }
  std::unique_ptr<SqliteClient> NewClient(const std::filesystem::path& path) {
    return std::make_unique<SqliteClient>(path.string(), logging::Logger(core_));
  }

  TempDir dir_;
  // NewClient passes on whichever core is here at the time of the call. A test that cares only
  // about later messages puts a new core here before it makes the next client.
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
};

TEST_F(SqliteClientTest, NewDatabaseGetsAllThreeMigrationsInOneConnect) {
  auto client = NewClient(DbPath());
  ASSERT_TRUE(client->Connect().has_value());

  EXPECT_TRUE(core_->Contains("Opening (or creating) sqlite database '" + DbPath().string() + "'..."));
  EXPECT_TRUE(core_->Contains("Opened sqlite database"));
  EXPECT_TRUE(core_->Contains("3 migrations were applied to the db."));
  EXPECT_EQ(Sql(DbPath(), R"(SELECT id FROM "gorp_migrations" ORDER BY id)"), "1\n2\n3\n");
  // The list is in table order and has task_ names where migration "2" still had stream_ ones,
  // which shows that the third migration really ran and was not merely recorded.
  EXPECT_EQ(Sql(DbPath(), "SELECT name FROM pragma_table_info('files_state')"),
            "file\nproject_id\ntrigger_id\ntask_id\ntask_created_at\ntask_state\ntask_client_action\n"
            "task_state_update_time\n");
  // In LIKE, '_' stands for any single character, so the pattern needs at least one character
  // before "id". That is why the plain id column is not in the expected list.
  EXPECT_EQ(Sql(DbPath(), "SELECT name FROM pragma_table_info('events') WHERE name LIKE '%_id'"),
            "event_id\nproject_id\ntrigger_id\nexporter_id\ntask_id\n");

  // Every applied_at is in the stored time text form.
  std::string appliedAt = Sql(DbPath(), R"(SELECT applied_at FROM "gorp_migrations" WHERE id = '3')");
  // Drops the newline that sqlite3 prints after the row, which would otherwise be part of the time
  // text.
  appliedAt.pop_back();
  auto parsed = ParseDbTime(appliedAt);
  ASSERT_TRUE(parsed.has_value()) << appliedAt;
  // Parsing alone would also accept other spellings of a time; getting the same text back shows
  // that it was stored in exactly the form FormatDbTime writes.
  EXPECT_EQ(FormatDbTime(*parsed), appliedAt);
}

TEST_F(SqliteClientTest, SecondConnectAppliesNothing) {
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  const std::string before = ReadFile(DbPath());
  // With the first core still in place, messages of the first connect would be mixed with those of
  // the second.
  core_ = std::make_shared<logging::MemoryCore>();

  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  EXPECT_TRUE(core_->Contains("No migrations were applied to the db. It is already up to date."));
  // Comparing the bytes of the whole file also catches a write that leaves tables and rows looking
  // the same.
  EXPECT_EQ(ReadFile(DbPath()), before);
}

TEST_F(SqliteClientTest, OlderDatabaseIsMigratedWithItsRowsIntact) {
  WriteReleaseTwoDatabase(DbPath());
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());

  EXPECT_TRUE(core_->Contains("1 migrations were applied to the db."));
  // The old applied_at texts must come through character for character, offset included; only the
  // row for "3" is new.
  EXPECT_EQ(Sql(DbPath(), R"(SELECT id, applied_at FROM "gorp_migrations" WHERE id IN ('1','2') ORDER BY id)"),
            "1|2023-01-01 09:00:00.123+01:00\n2|2023-01-01 09:00:00.124+01:00\n");
  // The values were inserted under stream_id, stream_created_at and stream_state, so finding them
  // under the task_ names shows that the columns were renamed with their contents.
  EXPECT_EQ(Sql(DbPath(), "SELECT file, task_id, task_created_at, task_state FROM files_state"),
            "/in/a.pdf|AAAAAAAAAAAAAAAAAAAAAQ|2023-02-01 10:00:00+01:00|completed\n");
  EXPECT_EQ(Sql(DbPath(), "SELECT event_id, task_id FROM events"), "AAAAAAAAAAAAAAAAAAAAAg|AAAAAAAAAAAAAAAAAAAAAQ\n");
}

// The export journal is a table beside the migrated ones: a database of an earlier release gets it at its first
// open here, and its migration bookkeeping stays what the releases before check.
TEST_F(SqliteClientTest, OlderDatabasesGetTheExportJournalOutsideTheMigrations) {
  WriteReleaseTwoDatabase(DbPath());
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  EXPECT_EQ(Sql(DbPath(), "SELECT count(*) FROM exports"), "0\n");
  EXPECT_EQ(Sql(DbPath(), R"(SELECT id FROM "gorp_migrations" ORDER BY id)"), "1\n2\n3\n");
  // Opened again, it is left as it is.
  RawExec(DbPath(), "INSERT INTO exports VALUES ('t', 'p', 'e', 'writing', 0, '', '[]', '', '', '2024-01-01', '2024-01-01');");
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  // The row inserted between the two opens survives, so opening creates the table only where it is
  // absent and does not empty it.
  EXPECT_EQ(Sql(DbPath(), "SELECT task_id, state FROM exports"), "t|writing\n");
}

// One kind of file that Connect has to turn down. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct RefusedCase {
  const char* name;
  // Has to leave a file with content at the given path, because the test stops on an empty one.
  std::function<void(const std::filesystem::path&)> make;
  // The message Connect returns, given the database's path; empty for the newer-release message.
  std::function<std::string(const std::string&)> message;
  // The whole log message, expected exactly once.
  const char* loggedLine;
};

// Each case runs as a test of its own with a new fixture, so the files of different cases do not
// meet.
class RefusedDatabaseTest : public SqliteClientTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDatabaseTest, ConnectRefusesAndLeavesTheFileUnchanged) {
  GetParam().make(DbPath());
  const std::string before = ReadFile(DbPath());
  // SQLite takes an empty file for a new database, so such a case would be accepted and would say
  // nothing about refusal.
  ASSERT_FALSE(before.empty());

  auto connected = NewClient(DbPath())->Connect();

  ASSERT_FALSE(connected.has_value());
  // A std::function made from nullptr converts to false, and that selects the newer-release
  // message.
  const std::string expected =
      GetParam().message ? GetParam().message(DbPath().string()) : std::string(kIncompatibleDatabaseMessage);
  EXPECT_EQ(connected.error().Text(), expected);
  EXPECT_EQ(core_->WithMessage(GetParam().loggedLine).size(), 1u) << core_->AllText();
  EXPECT_EQ(ReadFile(DbPath()), before);
  // A rollback journal left beside the file would mean that a write had been started and not
  // finished.
  EXPECT_FALSE(std::filesystem::exists(DbPath().string() + "-journal"));
}

// In the first case "3" is an id this release knows, so the plan fails on "4" alone. The other two
// are no databases at all: one is longer than 4096 bytes, the other only three bytes, shorter than
// SQLite's file header. TextFile spells the returned message out in full and so pins its wording,
// while ShortFile builds the same message with UnreadableDatabaseMessage.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDatabaseTest,
    ::testing::Values(
        RefusedCase{"MigratedByNewerRelease", [](const auto& p) { WriteReleaseTwoDatabase(p, {"3", "4"}); }, nullptr,
                    "Unable to apply migrations to the db. Underlying error: Unable to create migration plan because "
                    "of 4: unknown migration in database"},
        RefusedCase{"TextFile", [](const auto& p) { WriteFile(p, std::string(4096, 'x') + "this is not a database"); },
                    [](const std::string& path) {
                      return "The File System Agent database '" + path +
                             "' cannot be opened as a database: file is not a database (26). The file was left "
                             "unchanged; move it away to start with an empty database, or restore it from a backup.";
                    },
                    "Unable to open sqlite database. Underlying error: file is not a database (26)"},
        RefusedCase{"ShortFile", [](const auto& p) { WriteFile(p, "{}\n"); },
                    [](const std::string& path) {
                      return UnreadableDatabaseMessage(path, Error("file is not a database (26)"));
                    },
                    "Unable to open sqlite database. Underlying error: file is not a database (26)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts from a file with a foreign files_state table and no bookkeeping, so migration "1" can run
// and "2" collides with the table.
TEST_F(SqliteClientTest, FailedMigrationIsRolledBackAndEarlierOnesStay) {
  // A table in the way of migration "2" makes it fail after "1" went through.
  RawExec(DbPath(), "CREATE TABLE files_state (x TEXT);");
  auto connected = NewClient(DbPath())->Connect();

  ASSERT_FALSE(connected.has_value());
  // Not the newer-release message: the database carries no id that this release does not know.
  EXPECT_EQ(connected.error().Text(), "Unable to apply migrations to the database '" + DbPath().string() +
                                          "': table files_state already exists (1) handling 2");
  // Id "1" is recorded and "2" is not, so the migrations are committed one by one and not as a
  // single transaction.
  EXPECT_EQ(Sql(DbPath(), R"(SELECT id FROM "gorp_migrations")"), "1\n");
  // The table that was in the way keeps its own single column.
  EXPECT_EQ(Sql(DbPath(), "SELECT name FROM pragma_table_info('files_state')"), "x\n");
  EXPECT_EQ(core_
                ->WithMessage("Unable to apply migrations to the db. Underlying error: table files_state already "
                              "exists (1) handling 2")
                .size(),
            1u)
      << core_->AllText();
}

TEST_F(SqliteClientTest, MissingFolderChainIsCreatedWith0755) {
  const auto path = dir_ / "a" / "b" / "agent.db";
  // The umask is cleared so that the folder modes come out as the client asks for them. Under a
  // umask of 022 a request for 0777 would also end as 0755 and the check would pass for the wrong
  // reason. The umask belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  const mode_t old = ::umask(0);
  auto connected = NewClient(path)->Connect();
  ::umask(old);

  ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  for (const auto& folder : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(SqliteClientTest, ParentFolderThatCannotBeCreatedFailsConnect) {
  // Nobody, however privileged, may create folders in /proc; elsewhere a read-only folder does it.
  std::filesystem::path path = "/proc/nolvo-no-such-folder/agent.db";
  // Permission bits do not stop root, so root keeps the /proc path. Other users get a folder they
  // may read and enter but not write to, and creating "sub" in it fails.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir_ / "locked");
    std::filesystem::permissions(dir_ / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    path = dir_ / "locked" / "sub" / "agent.db";
  }

  auto connected = NewClient(path)->Connect();

  ASSERT_FALSE(connected.has_value());
  EXPECT_NE(connected.error().Text().find("could not create folder"), std::string::npos) << connected.error().Text();
  // The log line is a fixed prefix followed by the very text that Connect returned.
  EXPECT_EQ(core_->WithMessage("Unable to create parent folder for db: " + connected.error().Text()).size(), 1u);
  EXPECT_FALSE(core_->Contains("Opened sqlite database"));
}

TEST_F(SqliteClientTest, AFolderAtTheDatabasePathIsRefusedWithItsReason) {
  // A folder at the database's path exists, so nothing is created, and SQLite cannot open it.
  std::filesystem::create_directories(DbPath());
  auto client = NewClient(DbPath());

  auto connected = client->Connect();

  ASSERT_FALSE(connected.has_value());
  // Only the part up to the colon is compared; the reason after it comes from the failed open and
  // is not pinned here.
  EXPECT_NE(connected.error().Text().find("'" + DbPath().string() + "' cannot be opened as a database: "),
            std::string::npos)
      << connected.error().Text();
  EXPECT_NE(core_->AllText().find("Unable to open sqlite database. Underlying error: "), std::string::npos)
      << core_->AllText();
  EXPECT_FALSE(core_->Contains("Opened sqlite database"));
  EXPECT_TRUE(std::filesystem::is_directory(DbPath()));
  // A failed Connect leaves the client unconnected: work is refused with the same error as before
  // any Connect, although the callback itself would succeed.
  EXPECT_TRUE(Is(client->WithConnection([](Connection&) -> Status { return Ok(); }).error(),
                 ErrDatabaseNotConnected));
}

TEST_F(SqliteClientTest, IndexesAreCreatedOutsideTheMigrationBookkeeping) {
  WriteReleaseTwoDatabase(DbPath());
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  // A TEXT primary key makes SQLite add an index of its own, such as
  // sqlite_autoindex_files_state_1. The filter leaves those out.
  EXPECT_EQ(Sql(DbPath(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                          "ORDER BY name"),
            "events_created_at\nevents_event_time\nfiles_state_unfinished\n");
  // An older release checks only these ids, so it still opens the database.
  EXPECT_EQ(Sql(DbPath(), R"(SELECT id FROM "gorp_migrations" ORDER BY id)"), "1\n2\n3\n");

  // An index dropped (say, by an older release's repair) comes back at the next open; nothing else changes.
  RawExec(DbPath(), "DROP INDEX events_created_at;");
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  EXPECT_EQ(Sql(DbPath(), "SELECT count(*) FROM sqlite_master WHERE name = 'events_created_at'"), "1\n");
  EXPECT_EQ(Sql(DbPath(), R"(SELECT count(*) FROM "gorp_migrations")"), "3\n");

  // Indexes that earlier releases of this agent created are replaced, not kept beside their successor.
  RawExec(DbPath(),
          "CREATE INDEX files_state_open_tasks ON files_state (task_state, trigger_id);"
          "CREATE INDEX files_state_open_files ON files_state (task_state, trigger_id, file) "
          "WHERE task_state NOT IN ('completed', 'failed', 'timed-out', 'cancelled');");
  ASSERT_TRUE(NewClient(DbPath())->Connect().has_value());
  // The pattern asks for at least one character after "files_state", so the table itself is not
  // listed, and neither of the two old indexes may be.
  EXPECT_EQ(Sql(DbPath(), "SELECT name FROM sqlite_master WHERE name LIKE 'files_state_%' ORDER BY name"),
            "files_state_unfinished\n");
}

// Making a client does not yet connect it; the error is a distinct one that callers can test for
// with Is.
TEST_F(SqliteClientTest, WorkBeforeConnectIsRefused) {
  auto client = NewClient(DbPath());
  auto result = client->WithConnection([](Connection&) -> Status { return Ok(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrDatabaseNotConnected));
}

// Adds a table whose UNIQUE column lets a test make a write fail on demand, by inserting a value
// that is already there.
class WriteTest : public DatabaseFixture {
 protected:
  // The base SetUp has to run first, since the table is created in the database it prepares.
  void SetUp() override {
    DatabaseFixture::SetUp();
    Exec("CREATE TABLE t (v TEXT UNIQUE)");
  }
  // A write of the given values, one statement each.
  std::function<Status(Connection&)> Insert(std::vector<std::string> values) {
    // The returned function owns its values, so it can run later and on another thread after the
    // caller's vector is gone.
    return [values = std::move(values)](Connection& conn) -> Status {
      for (const std::string& v : values) {
        auto stmt = conn.Prepare("INSERT INTO t (v) VALUES (?)");
        if (!stmt) return Fail(stmt.error());
        // Stops at the first failing insert and does not undo the earlier ones: {"b", "first"} has
        // already written "b" when "first" is rejected. Removing "b" is left to Write.
        if (auto ran = stmt->Bind(1, v).Run(); !ran) return ran;
      }
      return Ok();
    };
  }
};

TEST_F(WriteTest, WritesThatWaitedForACommitShareTheNextOneAndFailAlone) {
  // The first write holds its commit open until the others wait behind it, so that they are committed together.
  std::atomic<bool> inside{false}, release{false};
  std::jthread first([&] {
    auto done = client_->Write([&](Connection& conn) -> Status {
      inside = true;
      EXPECT_TRUE(WaitFor([&] { return release.load(); }));
      return Insert({"first"})(conn);
    });
    EXPECT_TRUE(done.has_value());
  });
  // The other writes may start only once the first is inside its callback; otherwise one of them
  // could get ahead of it and "first" would not yet be a duplicate.
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));

  // The value "first" is taken by the write that is being held, so both cases using it fail, one
  // before it has written anything and one after writing "b". The last case shows that writes
  // queued with the failing ones still go through.
  const struct {
    const char* name;
    std::vector<std::string> values;
    bool succeeds;
  } cases[] = {
      {"a write of its own", {"a"}, true},
      {"a write that fails at once", {"first"}, false},
      {"a write that fails after writing", {"b", "first"}, false},
      {"a write after the failures", {"c", "d"}, true},
  };
  // An empty optional tells a write that did not finish from one that failed. The vector has its
  // full size before the threads start, so each fills its own element and nothing is moved.
  std::vector<std::optional<Status>> results(std::size(cases));
  std::vector<std::jthread> others;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    others.emplace_back([&, i] { results[i] = client_->Write(Insert(cases[i].values)); });
  }
  // All four must be queued before the first write is let go; releasing it earlier would let some
  // of them commit separately. The write in progress does not count as waiting.
  ASSERT_TRUE(WaitFor([&] { return client_->WaitingWrites() == std::size(cases); }));
  release = true;
  first.join();
  // Destroying a jthread joins it, so from here on all results are written and can be read without
  // a lock.
  others.clear();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i]->has_value(), cases[i].succeeds);
  }
  // "b" is missing because its write failed as a whole, while "a", "c" and "d" stay: a failure
  // undoes its own write, not its neighbours'.
  EXPECT_EQ(Query("SELECT v FROM t ORDER BY v"), "a\nc\nd\nfirst\n");
}

TEST_F(WriteTest, AnExceptionUndoesItsWriteAndReachesItsCaller) {
  // The exception comes after "a" has been inserted, so there is something to undo.
  EXPECT_THROW((void)client_->Write([&](Connection& conn) -> Status {
    (void)Insert({"a"})(conn);
    throw std::runtime_error("unexpected");
  }),
               std::runtime_error);
  // This write could not go through if the exception had left a transaction open or the writer
  // blocked.
  ASSERT_TRUE(client_->Write(Insert({"b"})).has_value());
  EXPECT_EQ(Query("SELECT v FROM t"), "b\n");
}

}  // namespace
}  // namespace nolvo::persistence

namespace nolvo::persistence {
namespace {

// agent.db deleted under the running agent (by hand, by a cleaning tool, with its whole folder): the agent says
// so once and goes on with a new database in its place instead of writing into a file nobody can see.
TEST_F(SqliteClientTest, ADeletedDatabaseIsSaidOnceAndMadeAnewInPlace) {
  for (const bool wholeFolder : {false, true}) {
    SCOPED_TRACE(wholeFolder ? "its folder deleted" : "the file deleted");
    // A new core for each round, so that the message count of 1 below applies to this round alone.
    core_ = std::make_shared<logging::MemoryCore>();
    // The empty component adds no folder: the first round uses agent.db directly in the temporary
    // folder, the second cfg/agent.db, whose folder the client creates.
    const std::filesystem::path path = dir_ / (wholeFolder ? "cfg" : "") / "agent.db";
    auto client = NewClient(path);
    ASSERT_TRUE(client->Connect());
    FileTaskStateStore store(*client, logging::Logger(core_));
    const domain::TriggerId trigger{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
    ASSERT_TRUE(store.AddPending("/in/before.pdf", trigger));
    auto before = store.ReadDatabaseVersion();
    ASSERT_TRUE(before);

    // The client still has the file open. On POSIX systems a deleted file goes on working for
    // whoever holds it open, so writes alone would not reveal the loss.
    std::filesystem::remove_all(wholeFolder ? path.parent_path() : path);
    // The first call finds the file gone and replaces it; the second must find the new one in
    // order and stay silent, which the count of 1 below checks.
    client->CheckDatabaseFile();
    client->CheckDatabaseFile();

    const std::string said = "The database file '" + path.string() +
                             "' was deleted while the agent was running. A new, empty database is created in its "
                             "place; the file states and the activity log recorded until now are lost.";
    EXPECT_EQ(core_->WithMessage(said).size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Sql(path, R"(SELECT id FROM "gorp_migrations" ORDER BY id)"), "1\n2\n3\n");
    // What was read from the old database is not taken for the new one's.
    auto after = store.ReadDatabaseVersion();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    // The same store object goes on working across the change, and it must not return the row of
    // the deleted database.
    EXPECT_FALSE(store.Get("/in/before.pdf"));
    ASSERT_TRUE(store.AddPending("/in/after.pdf", trigger));
    // Sql opens the file by its path, so this shows that the write went into the new file and not
    // into the deleted one.
    EXPECT_EQ(Sql(path, "SELECT file FROM files_state"), "/in/after.pdf\n");
  }
}

// Without being asked: the calls themselves look at the file, at most once a second.
TEST_F(SqliteClientTest, TheCallsNoticeADeletedDatabaseByThemselves) {
  auto client = NewClient(DbPath());
  ASSERT_TRUE(client->Connect());
  FileTaskStateStore store(*client, logging::Logger(core_));
  const domain::TriggerId trigger{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
  std::filesystem::remove(DbPath());
  int n = 0;
  const std::string made = "A new database was created at '" + DbPath().string() + "'";
  // Each try is a real write under a new name ("/in/1.pdf", "/in/2.pdf", and so on). At one try
  // every 50 ms about twenty can pass between two looks at the file, so the test repeats them for
  // up to ten seconds.
  ASSERT_TRUE(WaitFor(
      [&] {
        // The first ones land in the deleted file, as they did before the database was watched.
        IgnoreError(store.AddPending("/in/" + std::to_string(++n) + ".pdf", trigger),
                    "only the notice of the new database counts here");
        return core_->Contains(made);
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)));
  ASSERT_TRUE(store.AddPending("/in/last.pdf", trigger));
  // Looks for the one row only, since some of the numbered files may have reached the new database
  // as well.
  EXPECT_NE(Sql(DbPath(), "SELECT file FROM files_state").find("/in/last.pdf\n"), std::string::npos);
}

}  // namespace
}  // namespace nolvo::persistence

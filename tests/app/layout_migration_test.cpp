/*
 * Runs CreateSubfoldersForTriggers on real folders in a temporary directory, with in-memory fakes
 * in place of the trigger store and the file records. A test calls Bind to make a folder and its
 * binding, Record to put a file and its record there, then Migrate, and afterwards checks the
 * disk, the paths in the records and the captured log entries. The order matters, because Record
 * builds its path from the folder of the binding it is given. The fake records apply a Relocate to
 * their own list, so a moved file and its record can be compared.
 */
#include "app/layout_migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "logging/memory_core.h"
#include "support/test_support.h"

namespace nolvo::app {
namespace {

using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;
namespace fsys = std::filesystem;

const char* const kSubfolders[] = {"processing", "timed-out", "failed", "canceled", "completed"};

class FakeTriggerStore final : public stores::TriggerStore {
 public:
  // Looking up a single trigger fails here, so a migration that passes can have learned of the
  // folders only through List.
  Result<domain::Trigger> Get(const domain::TriggerId&) override { return Fail(stores::ErrTriggerNotFound); }
  Result<std::vector<domain::Trigger>> List() override {
    if (fail) return Fail("triggers file is not valid yaml");
    return bindings;
  }
  Status Set(const domain::Trigger&) override { return Ok(); }
  std::vector<domain::Trigger> bindings;
  bool fail = false;
};

class FakeRecords final : public FileRecordsLister {
 public:
  Result<std::vector<domain::FileTaskState>> GetAll() override {
    if (fail) return Fail("database is locked");
    return records;
  }
  Status Relocate(const std::string& file, const std::string& movedTo) override {
    // The path is replaced in place, so a record keeps its index and tests can compare records by
    // position. A path that matches no record still gives Ok.
    for (auto& record : records) {
      if (record.File == file) record.File = movedTo;
    }
    return Ok();
  }
  std::vector<domain::FileTaskState> records;
  bool fail = false;
};

class LayoutMigrationTest : public ::testing::Test {
 protected:
  // The reference points into the bindings vector, and the next Bind may reallocate it. The tests
  // therefore copy the result with "const auto" before they bind another trigger.
  domain::Trigger& Bind(const std::string& name, bool enabled) {
    domain::Trigger t;
    t.ID = {domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
    t.Enabled = enabled;
    // An empty name gives a binding with an empty Folder and creates no directory, which is the
    // case of a trigger that has no folder set.
    t.Folder = name.empty() ? "" : (dir_ / name).string();
    if (!name.empty()) fsys::create_directories(dir_ / name);
    triggers_.bindings.push_back(t);
    return triggers_.bindings.back();
  }
  // A file found at the top of the trigger's folder in the old layout.
  void Record(const domain::Trigger& t, const std::string& name, const std::string& state, bool fileThere = true) {
    domain::FileTaskState r;
    r.File = (fsys::path(t.Folder) / name).string();
    r.TriggerId = t.ID;
    r.TaskState = state;
    // The file's content is its own name. With fileThere false the record is added all the same,
    // so it names a file that does not exist.
    if (fileThere) WriteFile(r.File, name);
    records_.records.push_back(r);
  }
  // Each call wraps the same core in a new Logger, so the entries of repeated calls in one test
  // would add up.
  Status Migrate() { return CreateSubfoldersForTriggers(records_, triggers_, logging::Logger(core_)); }
  bool HasAllSubfolders(const std::string& folder) const {
    for (const char* sub : kSubfolders) {
      if (!fsys::is_directory(dir_ / folder / sub)) return false;
    }
    return true;
  }

  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  FakeTriggerStore triggers_;
  FakeRecords records_;
};

TEST_F(LayoutMigrationTest, ACurrentLayoutIsLeftAsItIs) {
  const auto t = Bind("in", true);
  // With all five subfolders in place beforehand, even a "running" file stays at the top, whereas
  // the same file is moved to "processing" when the subfolders are missing.
  for (const char* sub : kSubfolders) fsys::create_directory(dir_ / "in" / sub);
  Record(t, "a.pdf", "running");

  ASSERT_TRUE(Migrate());

  EXPECT_TRUE(fsys::exists(dir_ / "in" / "a.pdf")) << "nothing was created, so nothing moves";
  EXPECT_TRUE(core_->Entries().empty());
}

struct Placement {
  const char* state;
  const char* folder;  // "" when the file stays at the top
};

class PlacementTest : public LayoutMigrationTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(PlacementTest, AnOldFolderGetsItsSubfoldersAndEachFileItsPlace) {
  const auto t = Bind("in", true);
  Record(t, "a.pdf", GetParam().state);

  ASSERT_TRUE(Migrate());

  EXPECT_TRUE(HasAllSubfolders("in"));
  // Appending an empty folder adds only the separator, so for "completed" the expected path is
  // again in/a.pdf, the place where the file started. For "queued" it is in/processing/a.pdf.
  const fsys::path expected = dir_ / "in" / GetParam().folder / "a.pdf";
  EXPECT_TRUE(fsys::exists(expected)) << expected;
  if (*GetParam().folder != '\0') {
    EXPECT_FALSE(fsys::exists(dir_ / "in" / "a.pdf"));
    const auto moving = core_->WithMessage("Moving file '" + (dir_ / "in" / "a.pdf").string() + "' to subfolder '" +
                                           expected.string() + "'");
    ASSERT_EQ(moving.size(), 1u);
    // The log field holds the trigger's own part of the ID, not the pair that the binding and the
    // record carry.
    EXPECT_EQ(moving[0].FieldText("trigger"), t.ID.TriggerId.String());
  }
  EXPECT_EQ(records_.records[0].File, expected.string()) << "records follow their files";
}

INSTANTIATE_TEST_SUITE_P(
    States, PlacementTest,
    ::testing::Values(Placement{"running", "processing"}, Placement{"queued", "processing"},
                      Placement{"not-started", "processing"}, Placement{"pending:start_client_action", "processing"},
                      Placement{"pending:complete_client_action", "processing"}, Placement{"failed", "failed"},
                      Placement{"cancelled", "canceled"}, Placement{"timed-out", "timed-out"},
                      Placement{"completed", ""}, Placement{"pending", ""}, Placement{"unknown", ""}),
    [](const auto& info) {
      // GoogleTest does not accept '-' or ':' in a parameter name. Stripped names must stay
      // distinct: "timed-out" becomes "timedout", and "pending:start_client_action" becomes
      // "pendingstartclientaction", which does not clash with plain "pending".
      std::string s = info.param.state;
      std::erase_if(s, [](char c) { return c == '-' || c == ':' || c == '_'; });
      return s;
    });

// Files the agent filed lie in the subfolder of their state already: their records follow them there, or (written
// by an older version) still name the top. A start that has to make a subfolder (a new trigger's, one the user
// removed) must leave them as they are, not give them a free name beside themselves.
TEST_F(LayoutMigrationTest, AFileAlreadyInTheSubfolderOfItsStateStaysAsItIs) {
  struct Case {
    const char* state;
    const char* folder;
    bool recordedAtTop;  // an older version's record
  };
  const Case cases[] = {
      {"running", "processing", false}, {"pending:start_client_action", "processing", false},
      {"failed", "failed", false},      {"cancelled", "canceled", false},
      {"timed-out", "timed-out", false}, {"failed", "failed", true},
      {"running", "processing", true},
  };
  const auto t = Bind("in", true);
  std::vector<fsys::path> files;
  for (const Case& c : cases) {
    // The number of records so far makes each name unique even where the folder repeats, for
    // example failed-2.pdf and failed-5.pdf.
    const std::string name = fmt::format("{}-{}.pdf", c.folder, records_.records.size());
    const fsys::path file = dir_ / "in" / c.folder / name;
    WriteFile(file, name);
    domain::FileTaskState r;
    r.File = c.recordedAtTop ? (dir_ / "in" / name).string() : file.string();
    r.TriggerId = t.ID;
    r.TaskState = c.state;
    records_.records.push_back(r);
    files.push_back(file);
  }
  // A copy is needed because Relocate changes the records in place.
  const auto before = records_.records;
  // The user removed "completed"; the start makes it again.
  ASSERT_FALSE(fsys::exists(dir_ / "in" / "completed"));

  ASSERT_TRUE(Migrate());

  EXPECT_TRUE(HasAllSubfolders("in"));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(nolvo::testing::ReadFile(files[i]), files[i].filename().string());
    // The directory must hold exactly as many entries as the cases put there: three in
    // "processing", two in "failed", one each in "canceled" and "timed-out". A renamed duplicate
    // would raise the count.
    EXPECT_EQ(std::distance(fsys::directory_iterator(files[i].parent_path()), fsys::directory_iterator()),
              std::count_if(files.begin(), files.end(),
                            [&](const fsys::path& f) { return f.parent_path() == files[i].parent_path(); }))
        << "no file got a second name";
    // This also holds for the two records that name the top: their path is not corrected to the
    // subfolder.
    EXPECT_EQ(records_.records[i].File, before[i].File);
  }
  for (const auto& entry : core_->Entries()) {
    EXPECT_FALSE(entry.message.starts_with("Moving file")) << entry.message;
    EXPECT_NE(entry.level, logging::Level::Warn) << entry.message;
  }
}

TEST_F(LayoutMigrationTest, AFileNoLongerThereIsOnlyAWarning) {
  const auto t = Bind("in", true);
  Record(t, "gone.pdf", "running", false);
  // Recorded after the missing file, so its move shows that the failure before it did not end the
  // loop.
  Record(t, "here.pdf", "failed");

  ASSERT_TRUE(Migrate());

  const std::string from = (dir_ / "in" / "gone.pdf").string();
  const auto warnings =
      core_->WithMessage("Failed to move file " + from + " to " + (dir_ / "in" / "processing" / "gone.pdf").string());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_TRUE(fsys::exists(dir_ / "in" / "failed" / "here.pdf")) << "the migration goes on";
}

TEST_F(LayoutMigrationTest, ADisabledTriggerGetsSubfoldersOnlyWhenItHasRecordedFiles) {
  const auto withFiles = Bind("with", false);
  Bind("without", false);
  Record(withFiles, "a.pdf", "running");

  ASSERT_TRUE(Migrate());

  EXPECT_TRUE(HasAllSubfolders("with"));
  EXPECT_TRUE(fsys::exists(dir_ / "with" / "processing" / "a.pdf"));
  EXPECT_TRUE(fsys::is_empty(dir_ / "without"));
}

TEST_F(LayoutMigrationTest, ABindingWithoutAFolderAndItsRecordsAreSkipped) {
  const auto noFolder = Bind("", true);
  const auto other = Bind("in", true);
  domain::FileTaskState r;
  // The record is built by hand because Record would join the empty Folder with the name and give
  // a path relative to the working directory.
  r.File = (dir_ / "elsewhere" / "a.pdf").string();
  r.TriggerId = noFolder.ID;
  r.TaskState = "running";
  WriteFile(r.File, "x");
  records_.records.push_back(r);

  ASSERT_TRUE(Migrate());

  EXPECT_TRUE(HasAllSubfolders("in"));
  EXPECT_TRUE(fsys::exists(r.File));
  EXPECT_FALSE(fsys::exists(dir_ / "elsewhere" / "processing"));
}

TEST_F(LayoutMigrationTest, StoreErrorsAreReturned) {
  triggers_.fail = true;
  EXPECT_EQ(Migrate().error().Text(), "triggers file is not valid yaml");

  triggers_.fail = false;
  // No trigger is bound here, and still the error comes back, so the records are read even when
  // there is nothing to migrate.
  records_.fail = true;
  EXPECT_EQ(Migrate().error().Text(), "database is locked");
}

// A folder that is away at the start (missing, a dead share) is left to its trigger, which waits for it; the
// other folders are migrated all the same.
TEST_F(LayoutMigrationTest, AFolderThatIsAwayIsSaidAndTheOthersAreMigrated) {
  Bind("not-there", true);
  // Bind has created the directory; removing it leaves a binding whose folder is gone. It is bound
  // first, so "in" comes after the failure.
  fsys::remove(dir_ / "not-there");
  const auto t = Bind("in", true);
  Record(t, "a.pdf", "failed");

  ASSERT_TRUE(Migrate());

  EXPECT_TRUE(HasAllSubfolders("in"));
  EXPECT_TRUE(fsys::exists(dir_ / "in" / "failed" / "a.pdf"));
  EXPECT_FALSE(fsys::exists(dir_ / "not-there"));
  const auto said = core_->WithMessage("Could not create the subfolders of trigger folder '" +
                                       (dir_ / "not-there").string() + "'; its trigger waits for it");
  ASSERT_EQ(said.size(), 1u);
  // The error names the first subfolder, and the single log entry shows that the other four are
  // not reported one by one. The missing parent must not be created along the way.
  EXPECT_EQ(said[0].FieldText("error"),
            "mkdir " + (dir_ / "not-there" / "processing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace nolvo::app

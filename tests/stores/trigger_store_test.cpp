/*
 * Exercises FSTriggerStore through its public List, Get and Set against a real YAML file in a
 * temporary folder. A test either writes the file by hand and checks what the store reads, or
 * calls Set and compares the bytes on disk. Asking the same store again can show state held only
 * in memory, while a second store opened on the same folder shows what reached the file. Broken
 * files, a failed save and parallel callers are covered as well.
 */
#include "stores/folder_bindings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace nolvo::stores {
namespace {

using domain::StatusType;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

domain::EntityId Id(const char* text) { return domain::NewEntityIdFrom(text).value(); }

// The project id comes first here, although the file lists triggerId first. Both constants share
// the project and differ only in the trigger part, so a lookup that compared projects alone would
// confuse them.
const domain::TriggerId kFirst{Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAQ")};
const domain::TriggerId kSecond{Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAg")};

// Leaves Name and Status at their defaults; a test that needs them sets them afterwards.
domain::Trigger Binding(const domain::TriggerId& id, std::string folder, bool enabled) {
  domain::Trigger t;
  t.ID = id;
  t.Folder = std::move(folder);
  t.Enabled = enabled;
  return t;
}

class FSTriggerStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_ / "trigger-folders.yaml"; }
  // Each call builds a separate store over the same folder, so a later one knows only what an
  // earlier one saved.
  FSTriggerStore NewStore() { return FSTriggerStore(config::AppDirectory(dir_.str())); }
  TempDir dir_;
};

// A hand-edited file may lack the list; reading it must not throw.
TEST_F(FSTriggerStoreTest, AFileWithoutTheFolderListHoldsNoBindings) {
  // The key is absent in the first two contents and null in the last two. A file of zero bytes is
  // different: it is an error, as the "Empty" case below expects.
  for (const char* content : {"other: 1\n", "{}\n", "folders:\n", "folders: ~\n"}) {
    WriteFile(File(), content);
    auto list = NewStore().List();
    ASSERT_TRUE(list.has_value()) << content << list.error().Text();
    EXPECT_TRUE(list->empty()) << content;
  }
}

TEST_F(FSTriggerStoreTest, WritesTheLayoutWithFourSpaceIndentation) {
  auto store = NewStore();
  auto first = Binding(kFirst, "/home/u/Scans", true);
  first.Name = "kept in memory only";
  first.Status = StatusType::WaitingForLock;
  ASSERT_TRUE(store.Set(first).has_value());
  ASSERT_TRUE(store.Set(Binding(kSecond, "", false)).has_value());

  // The comparison is byte for byte, so key order, indentation and quoting are all fixed. Name and
  // Status must not appear, and the empty folder needs its quotes because a bare value would read
  // back as null.
  EXPECT_EQ(ReadFile(File()),
            "folders:\n"
            "    - triggerId: AAAAAAAAAAAAAAAAAAAAAQ\n"
            "      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: /home/u/Scans\n"
            "      enabled: true\n"
            "    - triggerId: AAAAAAAAAAAAAAAAAAAAAg\n"
            "      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: \"\"\n"
            "      enabled: false\n");
  EXPECT_EQ(RenderBindings<TriggerFoldersCodec>({}), "folders: []\n");
  // Asks the same store on purpose: the file holds neither Name nor Status, so a new store could
  // not return them.
  auto got = store.Get(kFirst);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "kept in memory only");
  EXPECT_EQ(got->Status, StatusType::WaitingForLock);
}

TEST_F(FSTriggerStoreTest, FileIsCreatedWithMode0666BeforeTheUmask) {
  // The umask belongs to the whole process and would hide the requested mode: under 022, 0666
  // would show as 0644. It is put back before the first assertion, which could leave the test
  // early.
  const mode_t old = ::umask(0);
  auto store = NewStore();
  auto set = store.Set(Binding(kFirst, "/x", true));
  ::umask(old);
  ASSERT_TRUE(set.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes before the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(FSTriggerStoreTest, ReadsAnyLayoutWithLongIdsMissingSwitchesAndUnknownKeys) {
  WriteFile(File(),
            "# written by hand\n"
            "folders:\n"
            "- {triggerId: 00000000-0000-0000-0000-000000000001, projectId: 6BA7B810-9DAD-11D1-80B4-00C04FD430C8,\n"
            "   folderPath: '/home/u/a: b', comment: ignored}\n"
            "- triggerId: AAAAAAAAAAAAAAAAAAAAAg\n"
            "  projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "  folderPath: /off\n"
            "  enabled: false\n"
            "other: ignored too\n");
  auto store = NewStore();
  auto list = store.List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, kFirst);
  EXPECT_EQ((*list)[0].Folder, "/home/u/a: b");
  EXPECT_TRUE((*list)[0].Enabled) << "a binding without the switch is on";
  // The file has no status, so loading derives it from the switch: on gives Running, off gives
  // Idle.
  EXPECT_EQ((*list)[0].Status, StatusType::Running);
  EXPECT_TRUE((*list)[0].Name.empty());
  EXPECT_FALSE((*list)[1].Enabled);
  EXPECT_EQ((*list)[1].Status, StatusType::Idle);

  // Writing back gives short ids, the switch, and no unknown keys.
  ASSERT_TRUE(store.Set((*list)[1]).has_value());
  // Setting the second binding rewrites the whole file, so the untouched first one changes form
  // too: its long ids become short and its missing switch is written as true.
  EXPECT_EQ(ReadFile(File()),
            "folders:\n"
            "    - triggerId: AAAAAAAAAAAAAAAAAAAAAQ\n"
            "      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: '/home/u/a: b'\n"
            "      enabled: true\n"
            "    - triggerId: AAAAAAAAAAAAAAAAAAAAAg\n"
            "      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: /off\n"
            "      enabled: false\n");
}

TEST_F(FSTriggerStoreTest, AnEmptySwitchIsOffAndAMissingOneIsOn) {
  // The first two entries have the key with a null value, written as ~ and as nothing, and load as
  // off. Only the third, which lacks the key, gets the default of on.
  WriteFile(File(),
            "folders:\n"
            "- {triggerId: AAAAAAAAAAAAAAAAAAAAAQ, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /a, enabled: ~}\n"
            "- {triggerId: AAAAAAAAAAAAAAAAAAAAAg, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /b, enabled:}\n"
            "- {triggerId: AAAAAAAAAAAAAAAAAAAAAw, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /c}\n");
  auto list = NewStore().List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].Enabled);
  EXPECT_EQ((*list)[0].Status, StatusType::Idle);
  EXPECT_FALSE((*list)[1].Enabled);
  EXPECT_TRUE((*list)[2].Enabled);
}

TEST_F(FSTriggerStoreTest, SetReplacesInPlaceAndAppendsNewBindings) {
  auto store = NewStore();
  ASSERT_TRUE(store.Set(Binding(kFirst, "/a", true)).has_value());
  ASSERT_TRUE(store.Set(Binding(kSecond, "/b", true)).has_value());
  ASSERT_TRUE(store.Set(Binding(kFirst, "/a2", false)).has_value());

  auto reread = NewStore().List();
  ASSERT_TRUE(reread.has_value());
  ASSERT_EQ(reread->size(), 2u);
  EXPECT_EQ((*reread)[0].Folder, "/a2");
  EXPECT_FALSE((*reread)[0].Enabled);
  EXPECT_EQ((*reread)[1].Folder, "/b");
}

TEST_F(FSTriggerStoreTest, GetMatchesTheWholeId) {
  auto store = NewStore();
  ASSERT_TRUE(store.Set(Binding(kFirst, "/a", true)).has_value());
  // Keeps the trigger part of the stored binding and changes only the project, so a match on the
  // trigger id alone would wrongly succeed.
  const domain::TriggerId otherProject{Id("CCCCCCCCCCCCCCCCCCCCCA"), kFirst.TriggerId};
  auto got = store.Get(otherProject);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrTriggerNotFound));
  EXPECT_EQ(got.error().Text(), "trigger not found");
}

TEST_F(FSTriggerStoreTest, WithoutAFileTheListIsEmptyAndNoFileIsMade) {
  auto store = NewStore();
  auto list = store.List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(std::filesystem::exists(File()));
}

struct BadFileCase {
  // Becomes the suffix of the generated test's name, so it must be unique and made of letters and
  // digits.
  const char* name;
  const char* content;
  const char* error;
};

class BadTriggerFileTest : public FSTriggerStoreTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadTriggerFileTest, EveryOperationFailsUntilTheFileIsMended) {
  WriteFile(File(), GetParam().content);
  auto store = NewStore();
  EXPECT_EQ(store.List().error().Text(), GetParam().error);
  EXPECT_EQ(store.Get(kFirst).error().Text(), GetParam().error);
  EXPECT_EQ(store.Set(Binding(kFirst, "/a", true)).error().Text(), GetParam().error);
  // The refused Set must leave the broken file as it was, so that its owner can still repair it.
  EXPECT_EQ(ReadFile(File()), GetParam().content);

  // A failed load is tried again by the next operation.
  WriteFile(File(), "folders: []\n");
  EXPECT_TRUE(store.List().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTriggerFileTest,
    ::testing::Values(
        BadFileCase{"Empty", "", "triggers file is not valid yaml: EOF"},
        BadFileCase{"WrongKind", "folders:\n- triggerId: AAAAAAAAAAAAAAAAAAAAAQ\n  enabled: maybe\n",
                    "triggers file is not valid yaml: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str "
                    "`maybe` into bool"},
        BadFileCase{"BadId",
                    "folders:\n- triggerId: AAAAAAAAAAAAAAAAAAAAAQ\n  projectId: not-an-id\n  folderPath: /a\n",
                    "invalid entity ID"},
        BadFileCase{"BadYamlWinsOverABadId", "folders:\n- triggerId: x\n  projectId: y\n- triggerId: [1]\n",
                    "triggers file is not valid yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!seq "
                    "into string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FSTriggerStoreTest, FailedSaveKeepsTheFileAndTheChangeInMemory) {
  auto store = NewStore();
  ASSERT_TRUE(store.Set(Binding(kFirst, "/a", true)).has_value());
  const std::string before = ReadFile(File());
  Status saved;
  {
    // Sixteen bytes cannot hold even one binding, so the save fails partway. The block lifts the
    // limit before the assertions run, since their own output may go to a file.
    nolvo::testing::ScopedFileSizeLimit limit(16);
    saved = store.Set(Binding(kSecond, "/b", true));
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Text().starts_with("could not write configuration: ")) << saved.error().Text();
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_TRUE(store.Get(kSecond).has_value());
}

TEST_F(FSTriggerStoreTest, ConcurrentSetsAllReachTheFile) {
  auto store = NewStore();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop counter is captured by value because it changes while the threads run; the store is
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Random trigger ids keep one Set from replacing another's binding, so 4 threads with 10
        // calls each must leave 40.
        domain::TriggerId id{kFirst.ProjectId, domain::EntityId::NewRandom()};
        EXPECT_TRUE(store.Set(Binding(id, "/t" + std::to_string(t), true)).has_value());
        EXPECT_TRUE(store.Get(id).has_value());
      }
    });
  }
  // Destroying a jthread joins it, so all the writers have finished before the file is read again.
  threads.clear();
  auto reread = NewStore().List();
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->size(), 40u);
}

}  // namespace
}  // namespace nolvo::stores

/*
 * Checks how exporter bindings are written to and read from their YAML file in a temporary
 * directory. Most tests either write the file by hand and read it through a store, or save through
 * a store and compare the file's exact text. Stores made one after another over the same directory
 * share only the file, so reading with a new one shows what was really saved. The main rule tested
 * is that the enabled switch decides the status on reading, because the status is written as 0.
 */
#include "stores/folder_bindings.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace nolvo::stores {
namespace {

using domain::StatusType;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

// Throws on text that is not a valid id, so a mistyped constant stops the test program before any
// test runs.
domain::EntityId Id(const char* text) { return domain::NewEntityIdFrom(text).value(); }

const domain::ExporterId kFirst{Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAQ")};
// Same project as kFirst with another exporter, so the two differ only in the second part of the
// id.
const domain::ExporterId kSecond{Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAg")};

domain::Exporter Binding(const domain::ExporterId& id, std::string folder, bool exportAll, bool enabled,
                         StatusType status = StatusType::Idle) {
  domain::Exporter e;
  e.ID = id;
  e.Folder = std::move(folder);
  e.ExportAllTasks = exportAll;
  e.Enabled = enabled;
  e.Status = status;
  return e;
}

class FSExporterStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_ / "exporter-folders.yaml"; }
  // Each call opens the same directory afresh, so a binding saved by one store reaches the next
  // only through the file.
  FSExporterStore NewStore() { return FSExporterStore(config::AppDirectory(dir_.str())); }
  TempDir dir_;
};

// A hand-edited file may lack the list; reading it must not throw.
TEST_F(FSExporterStoreTest, AFileWithoutTheFolderListHoldsNoBindings) {
  // In turn: the key is missing, the document is an empty map, the key has no value, and the value
  // is an explicit null.
  for (const char* content : {"other: 1\n", "{}\n", "folders:\n", "folders: ~\n"}) {
    WriteFile(File(), content);
    auto list = NewStore().List();
    ASSERT_TRUE(list.has_value()) << content << list.error().Text();
    EXPECT_TRUE(list->empty()) << content;
  }
}

TEST_F(FSExporterStoreTest, WritesTheLayoutWithExportAllOnlyWhenSetAndStatusZero) {
  auto store = NewStore();
  // The two statuses differ from each other and from Idle, yet both entries must show status 0.
  // The exportAllTasks line appears only for this first one.
  ASSERT_TRUE(store.Set(Binding(kFirst, "/out/all", true, true, StatusType::Running)).has_value());
  ASSERT_TRUE(store.Set(Binding(kSecond, "/out/mine", false, false, StatusType::Stopping)).has_value());

  EXPECT_EQ(ReadFile(File()),
            "folders:\n"
            "    - exporterId: AAAAAAAAAAAAAAAAAAAAAQ\n"
            "      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: /out/all\n"
            "      exportAllTasks: true\n"
            "      enabled: true\n"
            "      status: 0\n"
            "    - exporterId: AAAAAAAAAAAAAAAAAAAAAg\n"
            "      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: /out/mine\n"
            "      enabled: false\n"
            "      status: 0\n");
  // An empty list is written out as [], not as a key without a value.
  EXPECT_EQ(RenderBindings<ExporterFoldersCodec>({}), "folders: []\n");
}

// The entry tail is pasted after the folderPath line of a YAML entry, so its lines must keep that
// entry's two-space indent.
struct StatusCase {
  const char* name;
  const char* entryTail;
  bool enabled;
  StatusType status;
};

class ExporterStatusOnReadTest : public FSExporterStoreTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExporterStatusOnReadTest, EnabledReadsAsRunningOtherwiseTheFilesStatus) {
  WriteFile(File(), std::string("folders:\n- exporterId: AAAAAAAAAAAAAAAAAAAAAQ\n  projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
                                "  folderPath: /out\n") +
                        GetParam().entryTail);
  auto got = NewStore().Get(kFirst);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Enabled, GetParam().enabled);
  EXPECT_EQ(got->Status, GetParam().status);
  // None of the cases contains exportAllTasks, and a missing one reads as false.
  EXPECT_FALSE(got->ExportAllTasks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExporterStatusOnReadTest,
    ::testing::Values(StatusCase{"NoSwitch", "", true, StatusType::Running},
                      StatusCase{"EnabledWithStatus", "  enabled: true\n  status: 2\n", true, StatusType::Running},
                      StatusCase{"DisabledNoStatus", "  enabled: false\n", false, StatusType::Idle},
                      StatusCase{"DisabledWithStatus", "  enabled: false\n  status: 3\n", false,
                                 StatusType::WaitingForLock}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FSExporterStoreTest, ARunningExporterRoundTripsThroughStatusZero) {
  auto store = NewStore();
  ASSERT_TRUE(store.Set(Binding(kFirst, "/out", false, true, StatusType::Running)).has_value());
  // Saved as Running but disabled. The file holds status 0 for both entries, so this one comes
  // back Idle, while the first is Running because of its switch.
  ASSERT_TRUE(store.Set(Binding(kSecond, "/out2", false, false, StatusType::Running)).has_value());
  auto reread = NewStore().List();
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ((*reread)[0].Status, StatusType::Running);
  EXPECT_EQ((*reread)[1].Status, StatusType::Idle);
}

TEST_F(FSExporterStoreTest, LongIdsAreReadAndWrittenBackShort) {
  // The file uses two long forms, 32 hex digits and a urn:uuid. Get finds the entry by the short
  // id, so ids are compared by value and not by their text.
  WriteFile(File(),
            "folders:\n- exporterId: 00000000000000000000000000000001\n"
            "  projectId: urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8\n  folderPath: /out\n"
            "  exportAllTasks: false\n  enabled: true\n  status: 0\n");
  auto store = NewStore();
  auto got = store.Get(kFirst);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Saving the unchanged binding rewrites both ids in the short form and drops the exportAllTasks
  // line, since its value is false.
  ASSERT_TRUE(store.Set(*got).has_value());
  EXPECT_EQ(ReadFile(File()),
            "folders:\n    - exporterId: AAAAAAAAAAAAAAAAAAAAAQ\n      projectId: a6e4EJ2tEdGAtADAT9QwyA\n"
            "      folderPath: /out\n      enabled: true\n      status: 0\n");
}

TEST_F(FSExporterStoreTest, SetReplacesInPlaceAndGetMatchesTheWholeId) {
  auto store = NewStore();
  ASSERT_TRUE(store.Set(Binding(kFirst, "/a", false, true)).has_value());
  ASSERT_TRUE(store.Set(Binding(kSecond, "/b", false, true)).has_value());
  // An existing id keeps its place: the list stays at two entries and "/a2" is still the first.
  ASSERT_TRUE(store.Set(Binding(kFirst, "/a2", true, true)).has_value());
  auto list = store.List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Folder, "/a2");
  EXPECT_TRUE((*list)[0].ExportAllTasks);

  // The exporter part exists but under another project, so a match on that part alone would
  // wrongly find an entry.
  auto missing = store.Get({Id("CCCCCCCCCCCCCCCCCCCCCA"), kFirst.ExporterId});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrExporterNotFound));
  EXPECT_EQ(missing.error().Text(), "exporter not found");
}

TEST_F(FSExporterStoreTest, BadFilesFailWithTheExportersMessage) {
  // An empty file is an error, although a missing file and a file holding only {} both read as an
  // empty list.
  WriteFile(File(), "");
  EXPECT_EQ(NewStore().List().error().Text(), "exporters file is not valid yaml: EOF");
  WriteFile(File(), "folders:\n- status: busy\n");
  EXPECT_EQ(NewStore().List().error().Text(),
            "exporters file is not valid yaml: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `busy` into "
            "int");
  // This file is valid YAML, so the id's own error is returned without the "not valid yaml"
  // prefix.
  WriteFile(File(), "folders:\n- exporterId: short\n  projectId: a6e4EJ2tEdGAtADAT9QwyA\n");
  EXPECT_EQ(NewStore().List().error().Text(), "invalid entity ID");
}

TEST_F(FSExporterStoreTest, AnEmptySwitchIsOffAndAMissingOneIsOn) {
  // The first three entries spell an empty value as ~, as null and as nothing at all, and each
  // reads as off. The fourth has no switch and reads as on, like the fifth, which says true.
  // Treating an empty value as a missing one would turn the first three on.
  WriteFile(File(),
            "folders:\n"
            "- {exporterId: AAAAAAAAAAAAAAAAAAAAAQ, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /a, enabled: ~}\n"
            "- {exporterId: AAAAAAAAAAAAAAAAAAAAAg, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /b, enabled: null}\n"
            "- {exporterId: AAAAAAAAAAAAAAAAAAAAAw, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /c, enabled:}\n"
            "- {exporterId: AAAAAAAAAAAAAAAAAAAABA, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /d}\n"
            "- {exporterId: AAAAAAAAAAAAAAAAAAAABQ, projectId: a6e4EJ2tEdGAtADAT9QwyA, folderPath: /e, enabled: true}\n");
  auto list = NewStore().List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::vector<bool> enabled;
  for (const auto& e : *list) enabled.push_back(e.Enabled);
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, true, true}));
}

TEST_F(FSExporterStoreTest, WithoutAFileTheListIsEmptyAndNoFileIsMade) {
  auto list = NewStore().List();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  // Only reading has happened, and reading must not leave a new file in the user's directory.
  EXPECT_FALSE(std::filesystem::exists(File()));
}

}  // namespace
}  // namespace nolvo::stores

/*
 * Checks the store that keeps API contexts in contexts.yaml by comparing the exact bytes of that
 * file with what the store's calls return. A typical test writes a file, opens the store, which
 * reads the file and writes it back in its own layout, and then looks at both the disk and the
 * returned records. Opening a second store on the same folder shows that a change reached the disk
 * and does not just live in the first store's memory. Failing paths are checked the other way
 * round: the old bytes must still be there afterwards.
 */
#include "persistence/api_contexts_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace nolvo::persistence {
namespace {

using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

// The full text the store writes when it starts without a file. Reading it and writing it back
// gives the same bytes, so tests can compare a whole file with it after an open. Empty strings
// appear as "" while a workflow version of 0 has no line at all.
const std::string kFreshFile = std::string(
                                   "current-context: live\n"
                                   "contexts:\n"
                                   "- name: live\n"
                                   "  url: ") +
                               NOLVO_DEFAULT_API_URL +
                               "\n"
                               "  id: \"\"\n"
                               "  secret: \"\"\n";

class APIContextsStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_ / "contexts.yaml"; }
  Result<std::unique_ptr<APIContextsStore>> Open() {
    return APIContextsStore::NewAPIContextsStore(config::AppDirectory(dir_.str()));
  }
  // EXPECT does not end the test, so a failed open is reported here and a null pointer is
  // returned. Callers need their own ASSERT_TRUE on the pointer before they use it.
  std::unique_ptr<APIContextsStore> MustOpen() {
    auto store = Open();
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }
  mode_t FileMode() const {
    struct stat st {};
    EXPECT_EQ(::stat(File().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky, so a comparison with 0600 covers those three as well.
    return st.st_mode & 07777;
  }

  TempDir dir_;
};

TEST_F(APIContextsStoreTest, WithoutAFileALiveContextIsCreatedAndWritten) {
  auto store = MustOpen();
  ASSERT_TRUE(store);

  // Opening alone must have produced the file; no saving call has been made yet.
  EXPECT_EQ(ReadFile(File()), kFreshFile);
  EXPECT_EQ(FileMode(), 0600u);
  auto current = store->GetCurrentContext();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)->Name, "live");
  EXPECT_EQ((*current)->URL, NOLVO_DEFAULT_API_URL);
  EXPECT_TRUE((*current)->ClientID.empty());
  EXPECT_TRUE((*current)->ClientSecret.empty());
}

TEST_F(APIContextsStoreTest, AnExistingFileIsRewrittenOwnerOnly) {
  WriteFile(File(), kFreshFile);
  ::chmod(File().c_str(), 0644);
  // The content is already in the writer's layout, so the open has no text to change. It must
  // still tighten the mode from 0644 to 0600.
  ASSERT_TRUE(MustOpen());
  EXPECT_EQ(FileMode(), 0600u);
  EXPECT_EQ(ReadFile(File()), kFreshFile);
}

TEST_F(APIContextsStoreTest, AnyValidLayoutIsReadAndWrittenBackInTheWritersLayout) {
  // One flow-style line that exercises the reader: unknown keys at both levels, three ways of
  // quoting, and no "live" entry. Writing it back drops the unknown keys, leaves out the version
  // that is 0, and appends "live" with the default URL behind the existing entries.
  WriteFile(File(),
            "{current-context: Prod, unknown: 1, contexts: [{name: prod, url: 'https://api.test.example', "
            "id: abc, secret: 's: 3', workflow-version: 3, extra: x}, {name: other, url: \"https://api.o\", "
            "id: '', secret: \"\", workflow-version: 0}]}");
  auto store = MustOpen();
  ASSERT_TRUE(store);

  // The secret keeps its quotes because a colon followed by a space would make plain YAML text
  // read as a mapping. The URL has a colon without a space after it and can stand unquoted.
  EXPECT_EQ(ReadFile(File()), std::string("current-context: Prod\n"
                                          "contexts:\n"
                                          "- name: prod\n"
                                          "  url: https://api.test.example\n"
                                          "  id: abc\n"
                                          "  secret: 's: 3'\n"
                                          "  workflow-version: 3\n"
                                          "- name: other\n"
                                          "  url: https://api.o\n"
                                          "  id: \"\"\n"
                                          "  secret: \"\"\n"
                                          "- name: live\n"
                                          "  url: ") +
                                  NOLVO_DEFAULT_API_URL + "\n  id: \"\"\n  secret: \"\"\n");
  auto current = store->GetCurrentContext();
  ASSERT_TRUE(current.has_value()) << "the current name matches without regard to case";
  // The file keeps "Prod" as the current name, but the record found through it carries its own
  // spelling.
  EXPECT_EQ((*current)->Name, "prod");
  EXPECT_EQ((*current)->WorkflowVersion, 3);
}

TEST_F(APIContextsStoreTest, EmptyNameAndEmptyListAreWrittenInTheirEmptyForms) {
  WriteFile(File(), "current-context: live\ncontexts: []\n");
  auto store = MustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ClearCurrentContext().has_value());
  // The prefix has 20 characters: 17 for the key, colon and space, 2 for the quotes and 1 for the
  // line end.
  EXPECT_EQ(ReadFile(File()).substr(0, 20), "current-context: \"\"\n");
  // Start always adds "live", so only the writer itself shows an empty list.
  EXPECT_EQ(RenderContextsYaml("", {}), "current-context: \"\"\ncontexts: []\n");
  auto current = store->GetCurrentContext();
  ASSERT_FALSE(current.has_value());
  // An empty current name has an error of its own, distinct from ErrContextNotFound for a name
  // that matches no entry.
  EXPECT_TRUE(Is(current.error(), ErrNoCurrentContext));
  EXPECT_EQ(current.error().Text(), "No current context");
}

// One file the store must refuse. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores; the error is compared as the whole text, not as a
// fragment.
struct BadFileCase {
  const char* name;
  const char* content;
  const char* error;
};

class BadContextsFileTest : public APIContextsStoreTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadContextsFileTest, StartFailsAndTheFileIsUntouched) {
  WriteFile(File(), GetParam().content);
  auto store = Open();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Text(), GetParam().error);
  // A successful open rewrites the file, so this comparison shows that a refused one is left
  // before the writing step.
  EXPECT_EQ(ReadFile(File()), GetParam().content);
}

// "LiveWithoutUrl" is well-formed YAML and fails on its content, while the other cases fail in
// reading. The line numbers in the messages count from 1: the list "[x]" stands on the second line
// of its text.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadContextsFileTest,
    ::testing::Values(
        BadFileCase{"Empty", "", "configuration file is not valid yaml: EOF"},
        BadFileCase{"LiveWithoutUrl", "current-context: live\ncontexts:\n- name: live\n  url: \"\"\n",
                    "Context invalid"},
        BadFileCase{"NotAMapping", "- just\n- a list\n",
                    "configuration file is not valid yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq "
                    "into persistence.contextConfig"},
        BadFileCase{"WrongValueKind", "contexts:\n- name: [x]\n",
                    "configuration file is not valid yaml: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq "
                    "into string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(APIContextsStoreTest, CurrentContextWithoutEntryStartsButIsNotFound) {
  // A current name without an entry does not stop the open. The mistake shows up at the lookup,
  // and the added "live" entry can still be found by name.
  WriteFile(File(), "current-context: staging\ncontexts: []\n");
  auto store = MustOpen();
  ASSERT_TRUE(store);
  auto current = store->GetCurrentContext();
  ASSERT_FALSE(current.has_value());
  EXPECT_TRUE(Is(current.error(), ErrContextNotFound));
  EXPECT_EQ(current.error().Text(), "Context not found");
  EXPECT_TRUE(store->GetContext("LIVE").has_value());
}

TEST_F(APIContextsStoreTest, AddOrUpdateReplacesOnlyTheCredentialsOfAKnownContext) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  // Differs from the stored record in every field, so the checks below show which ones are taken
  // over: the ID and the secret. Name, URL and version 0 stay as they were.
  domain::APIContext update{"LIVE", "https://api.elsewhere", "client", "secret", 7};
  ASSERT_TRUE(store->AddOrUpdateContext(update).has_value());

  auto live = store->GetContext("live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->Name, "live");
  EXPECT_EQ((*live)->URL, NOLVO_DEFAULT_API_URL);
  EXPECT_EQ((*live)->ClientID, "client");
  EXPECT_EQ((*live)->ClientSecret, "secret");
  EXPECT_EQ((*live)->WorkflowVersion, 0);
  EXPECT_NE(ReadFile(File()).find("  id: client\n  secret: secret\n"), std::string::npos);

  // An unknown name is appended with all its fields, including the URL and version that an update
  // of a known context ignores.
  ASSERT_TRUE(store->AddOrUpdateContext({"dev", "https://api.dev", "i", "s", 2}).has_value());
  auto again = MustOpen();
  ASSERT_TRUE(again);
  auto dev = again->GetContext("dev");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ((*dev)->URL, "https://api.dev");
  EXPECT_EQ((*dev)->WorkflowVersion, 2);
}

TEST_F(APIContextsStoreTest, AddOrUpdateOfAnInvalidContextChangesNothing) {
  // The second entry has no URL. As it is neither "live" nor the current one, the open accepts it.
  WriteFile(File(), "current-context: live\ncontexts:\n- name: live\n  url: https://api.x\n- name: broken\n");
  auto store = MustOpen();
  ASSERT_TRUE(store);
  // Taken after the open, because the open has already rewritten the file in the writer's layout.
  const std::string before = ReadFile(File());

  // Matches the entry "broken" without regard to case. A known context keeps its own URL, which is
  // missing here, so the URL passed in does not make it valid and the call is refused.
  auto added = store->AddOrUpdateContext({"Broken", "https://api.y", "i", "s", 0});
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(Is(added.error(), ErrContextInvalid));
  EXPECT_EQ(ReadFile(File()), before);
}

TEST_F(APIContextsStoreTest, ChangesThroughTheReturnedRecordReachTheFileWithTheNextSave) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  auto current = store->GetCurrentContext();
  ASSERT_TRUE(current.has_value());
  (*current)->URL = "https://api.redeemed.example";
  // The update itself would not change the URL of a known context. The new URL reaches the file
  // because it was set through the pointer and the save writes the store's records.
  ASSERT_TRUE(store->AddOrUpdateContext({"live", "https://api.redeemed.example", "id1", "secret1", 0}).has_value());

  // Appending another context keeps the pointer valid.
  ASSERT_TRUE(store->AddOrUpdateContext({"second", "https://api.2", "", "", 0}).has_value());
  // Reads through the pointer taken before both calls. Records must therefore keep their address
  // when the list grows; holding them by value in a vector that reallocates would leave this
  // pointer dangling.
  EXPECT_EQ((*current)->ClientID, "id1");
  EXPECT_NE(ReadFile(File()).find("- name: live\n  url: https://api.redeemed.example\n  id: id1\n  secret: secret1\n"),
            std::string::npos)
      << ReadFile(File());
}

TEST_F(APIContextsStoreTest, UpdateCurrentContextSavesUnderTheLock) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store
                  ->UpdateCurrentContext([](domain::APIContext& c) {
                    // Unlike AddOrUpdateContext, this call hands out the record itself, so the URL
                    // can change too.
                    c.URL = "https://api.other";
                    c.ClientID = "id";
                    c.ClientSecret = "s";
                  })
                  .has_value());
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  auto current = reopened->GetCurrentContext();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)->URL, "https://api.other");
  EXPECT_EQ((*current)->ClientSecret, "s");
}

TEST_F(APIContextsStoreTest, WorkflowVersionIsKeptAndZeroIsLeftOut) {
  WriteFile(File(),
            "current-context: live\ncontexts:\n- name: live\n  url: https://api.x\n  workflow-version: 3\n"
            "- name: b\n  url: https://api.b\n  workflow-version: 0\n");
  // A version of 0 in the file means the same as no version, so rewriting drops that line while 3
  // is kept.
  ASSERT_TRUE(MustOpen());
  EXPECT_EQ(ReadFile(File()),
            "current-context: live\ncontexts:\n- name: live\n  url: https://api.x\n  id: \"\"\n  secret: \"\"\n"
            "  workflow-version: 3\n- name: b\n  url: https://api.b\n  id: \"\"\n  secret: \"\"\n");
}

TEST_F(APIContextsStoreTest, DuplicateNamesFindTheFirstAndKeepBoth) {
  WriteFile(File(),
            "current-context: live\ncontexts:\n- name: live\n  url: https://api.first\n"
            "- name: Live\n  url: https://api.second\n");
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store->GetCurrentContext())->URL, "https://api.first");
  // Two entries, not three: the names are equal without regard to case, so "live" counts as
  // present and is not added again.
  EXPECT_EQ(store->Contexts().size(), 2u);
  EXPECT_NE(ReadFile(File()).find("- name: Live\n  url: https://api.second\n"), std::string::npos);
}

TEST_F(APIContextsStoreTest, SetCurrentContextIsSavedWithoutChecking) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetCurrentContext("nowhere").has_value());
  // 17 characters of key, colon and space, 7 for the name and 1 for the line end make 25.
  EXPECT_EQ(ReadFile(File()).substr(0, 25), "current-context: nowhere\n");
  EXPECT_TRUE(Is(store->GetCurrentContext().error(), ErrContextNotFound));
}

TEST_F(APIContextsStoreTest, FailedSaveKeepsTheFileAndTheChangeInMemory) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  Status saved;
  {
    // 16 bytes are fewer than the file needs, so the write fails. The limit lives in a block of
    // its own and ends before the checks run.
    nolvo::testing::ScopedFileSizeLimit limit(16);
    saved = store->AddOrUpdateContext({"live", "", "new-id", "new-secret", 0});
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Text().starts_with("could not write configuration: write ")) << saved.error().Text();
  // The old text must be complete, so the new text may not be written over it in place. The change
  // in memory is not rolled back, and the next successful save would carry it along.
  EXPECT_EQ(ReadFile(File()), kFreshFile);
  EXPECT_EQ((*store->GetCurrentContext())->ClientID, "new-id");
}

TEST_F(APIContextsStoreTest, ConcurrentCallersSeeConsistentContexts) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(store->AddOrUpdateContext({"ctx" + std::to_string(t), "https://api.t", "i", "s", 0}));
        EXPECT_TRUE(store->GetContext("live").has_value());
        EXPECT_FALSE(store->Contexts().empty());
      }
    });
  }
  // Destroying a jthread joins it, so the writers are done before the file is read again.
  threads.clear();
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  // 80 calls use just four names, one per thread; with "live" that makes 5. A lost update between
  // threads would give fewer.
  EXPECT_EQ(reopened->Contexts().size(), 5u);
}

}  // namespace
}  // namespace nolvo::persistence

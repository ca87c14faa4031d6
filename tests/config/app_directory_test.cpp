/*
 * Checks how folders are looked up and created and how the application directory is built on top
 * of that, using real temporary folders. Where possible the error texts are compared whole, so
 * their wording and nesting are fixed here; the paths and the account name in them are filled in
 * at run time. The default directory depends on HOME, which belongs to the whole process, so a
 * guard object changes it and restores it for each test that needs it.
 */
#include "config/app_directory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fs/directory.h"
#include "support/test_support.h"

namespace nolvo {
namespace {

// Looks the account up by the real user ID, because the expected error texts contain its name. An
// ID without an account entry gives an empty name.
std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
  // folder compares as 0755 and not as 040755.
  return st.st_mode & 07777;
}

// Sets HOME for the test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which differs from HOME set to an empty text; the
  // destructor then unsets it again.
  std::optional<std::string> old_;
};

TEST(DirectoryOrFileExistsTest, FilesFoldersAndMissingPaths) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file.txt", "x");
  EXPECT_EQ(fs::DirectoryOrFileExists((dir / "file.txt").string()), true);
  EXPECT_EQ(fs::DirectoryOrFileExists(dir.str()), true);
  EXPECT_EQ(fs::DirectoryOrFileExists((dir / "missing").string()), false);
  EXPECT_EQ(fs::DirectoryOrFileExists((dir / "missing" / "deeper").string()), false);
}

// A path below a regular file fails with "not a directory", which says nothing certain about
// absence, so it comes back as an error. A missing parent folder, as in the test above, is a plain
// false.
TEST(DirectoryOrFileExistsTest, FailureToLookIsAnErrorNotAbsence) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file.txt", "x");
  const std::string below = (dir / "file.txt" / "inside").string();
  auto exists = fs::DirectoryOrFileExists(below);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().Text(), "stat " + below + ": not a directory");
}

TEST(CreateDirTest, CreatesParentsWithTheGivenModeAndAcceptsExistingFolders) {
  testing::TempDir dir;
  // With the mask cleared the requested bits arrive unchanged; under a mask of 077 the same call
  // would give 0700 and the checks would fail.
  const mode_t oldMask = ::umask(0);
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(fs::CreateDir(deep.string(), 0755).has_value());
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(deep), 0755u);
  testing::WriteFile(deep / "keep.txt", "kept");
  // The second call asks for 0700 on a folder that exists: it succeeds, yet the mode stays 0755
  // and the content stays in place.
  ASSERT_TRUE(fs::CreateDir(deep.string(), 0700).has_value());
  EXPECT_EQ(ModeOf(deep), 0755u);
  EXPECT_EQ(testing::ReadFile(deep / "keep.txt"), "kept");
  ::umask(oldMask);
}

TEST(CreateDirTest, FailureNamesTheFolderAndTheUser) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file.txt", "x");
  const std::string target = (dir / "file.txt" / "sub").string();
  auto made = fs::CreateDir(target, 0755);
  ASSERT_FALSE(made.has_value());
  // The message names two paths: the folder that was asked for, and after "mkdir" the parent at
  // which creation really stopped.
  EXPECT_EQ(made.error().Text(), "could not create folder '" + target + "' - please check user '" + CurrentUser() +
                                     "' has write permissions: mkdir " + (dir / "file.txt").string() +
                                     ": not a directory");
}

TEST(AppDirectoryTest, NewAppDirectoryCreatesTheDirectoryAndNamesItsFiles) {
  testing::TempDir dir;
  const std::string path = (dir / "cfg" / "agent").string();
  auto appDir = config::NewAppDirectoryInDir(path);
  ASSERT_TRUE(appDir.has_value()) << appDir.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(appDir->GetPath(), path);
  EXPECT_EQ(appDir->ConfigFilePath("contexts.yaml"), path + "/contexts.yaml");
  // An existing directory is fine.
  EXPECT_TRUE(config::NewAppDirectoryInDir(path).has_value());
}

TEST(AppDirectoryTest, UncreatableDirectoryReportsTheApplicationFolder) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file.txt", "x");
  const std::string path = (dir / "file.txt" / "agent").string();
  auto appDir = config::NewAppDirectoryInDir(path);
  ASSERT_FALSE(appDir.has_value());
  EXPECT_EQ(appDir.error().Text(), "Could not create application folder '" + path +
                                       "'. Details: could not create folder '" + path + "' - please check user '" +
                                       CurrentUser() + "' has write permissions: mkdir " +
                                       (dir / "file.txt").string() + ": not a directory");
}

TEST(AppDirectoryTest, UnwritableParentFailsForAnOrdinaryUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  testing::TempDir dir;
  // Mode 0555 takes away write permission even from the owner. It is given back before the result
  // is checked, so a failed check cannot leave the folder locked.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string path = (dir / "agent").string();
  auto appDir = config::NewAppDirectoryInDir(path);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(appDir.has_value());
  EXPECT_NE(appDir.error().Text().find("please check user '" + CurrentUser() + "' has write permissions: mkdir " +
                                       path + ": permission denied"),
            std::string::npos)
      << appDir.error().Text();
}

TEST(AppDirectoryTest, DefaultDirectoryIsBelowHome) {
  ScopedHome home("/home/someone");
  EXPECT_EQ(config::DefaultAppDir(), "/home/someone/.nolvo/file-system-agent");
}

TEST(AppDirectoryTest, DefaultDirectoryFallsBackToTheAccountDatabase) {
  ScopedHome home(nullptr);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(config::DefaultAppDir(), std::string(pw->pw_dir) + "/.nolvo/file-system-agent");
}

}  // namespace
}  // namespace nolvo

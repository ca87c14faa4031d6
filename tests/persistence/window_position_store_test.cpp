/*
 * Checks how a window rectangle is written to and read from a YAML file in a temporary directory.
 * Loading has three outcomes: an error, success with nothing found, and success with a rectangle,
 * which is why the tests unwrap two layers. The last test drives the same store type through the
 * window manager, whose save and restore report success here without creating a file.
 */
#include "persistence/window_position_store.h"

#include <gtest/gtest.h>

#include "display/window_manager.h"
#include "support/test_support.h"

namespace nolvo::persistence {
namespace {

using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

class WindowPositionStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_ / "window.yaml"; }
  TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it: members initialise in declaration
  // order.
  WindowPositionStore store_{config::AppDirectory(dir_.str())};
};

TEST_F(WindowPositionStoreTest, WithoutAFileNothingIsFound) {
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(WindowPositionStoreTest, SavedRectangleLoadsBack) {
  ASSERT_TRUE(store_.Save({10, -20, 800, 600}).has_value());
  // Compares the whole text, so key order and the final newline are part of the file format.
  EXPECT_EQ(ReadFile(File()), "left: 10\ntop: -20\nwidth: 800\nheight: 600\n");
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, (WindowRect{10, -20, 800, 600}));
}

TEST_F(WindowPositionStoreTest, AnyLayoutIsReadAndMissingKeysAreZero) {
  // Flow style with an unknown key: other is ignored, and the absent left, top and height become
  // 0, giving {0, 0, 640, 0}.
  WriteFile(File(), "{width: 640, other: 1}");
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(**loaded, (WindowRect{0, 0, 640, 0}));
}

TEST_F(WindowPositionStoreTest, BadFilesFailWithTheWindowsMessage) {
  // An empty file is an error, while an absent one loads as nothing found.
  WriteFile(File(), "");
  EXPECT_EQ(store_.Load().error().Text(), "windows file is not valid yaml: EOF");
  WriteFile(File(), "left: far\n");
  EXPECT_EQ(store_.Load().error().Text(),
            "windows file is not valid yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `far` into int");
}

TEST(WindowManager, PlacementIsNotOfferedOnThisPlatformAndTouchesNothing) {
  TempDir dir;
  auto store = std::make_shared<WindowPositionStore>(config::AppDirectory(dir.str()));
  display::WindowManager manager(store);

  auto size = display::WindowManager::GetDefaultWindowSize();
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(Is(size.error(), display::ErrNotSupportedOnThisOS));
  EXPECT_EQ(size.error().Text(), "Not supported on this os");
  EXPECT_TRUE(manager.SavePosition(Context::Background()).has_value());
  EXPECT_TRUE(manager.RestorePreviousPosition(Context::Background()).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace nolvo::persistence

// A small test program for TestFolders_test.cc: its tests make folders, pass or fail on
// purpose, and write the folders' paths, one a line, to the file $TREVAN_FOLDERS_RECORD.

#include "test/common/TestFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

  std::filesystem::path recorded(std::filesystem::path const& folder)
  {
    std::ofstream{ std::getenv("TREVAN_FOLDERS_RECORD"), std::ios::app } << folder.string() << "\n";
    std::ofstream{ folder / "inside.txt" } << "what the test wrote\n";
    return folder;
  }

  class Shared : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { folder_ = recorded(trevan::test::test_folder("trevan-probe")); }
    static std::filesystem::path folder_;
  };
  std::filesystem::path Shared::folder_;

} // namespace

TEST(Probe, Passes)
{
  recorded(trevan::test::test_folder("trevan-probe"));
}

TEST(Probe, Fails)
{
  recorded(trevan::test::test_folder("trevan-probe"));
  ADD_FAILURE() << "failed on purpose";
}

TEST(Probe, IsSkipped)
{
  recorded(trevan::test::test_folder("trevan-probe"));
  GTEST_SKIP() << "skipped on purpose";
}

// The suite's folder outlives each of its tests.
TEST_F(Shared, First)
{
  EXPECT_TRUE(std::filesystem::exists(folder_ / "inside.txt"));
}
TEST_F(Shared, Second)
{
  EXPECT_TRUE(std::filesystem::exists(folder_ / "inside.txt"));
}

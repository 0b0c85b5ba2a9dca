/*
 * Keeps a list of folders handed out to tests, each tagged with the test, suite or program that
 * was running when it was asked for. test_folder adds an entry, and a GoogleTest listener takes it
 * out again when that owner ends, deleting the folder or printing its path. Both sides reach the
 * list through one mutex.
 */
#include "test/common/TestFolders.h"

#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace trevan::test {

  namespace {

    struct Owned
    {
      std::string owner; // "Suite.Test", "Suite", or "" for the program
      std::filesystem::path folder;
    };

    std::mutex& folders_mutex()
    {
      // A function-local static is built on first use, so a folder can be asked for even while
      // other globals are still being initialised.
      static std::mutex m;
      return m;
    }

    std::vector<Owned>& folders()
    {
      static std::vector<Owned> list;
      return list;
    }

    std::string test_name(::testing::TestInfo const& test)
    {
      return std::string{ test.test_suite_name() } + "." + test.name();
    }

    // Removes the folders of `owner` when it passed, names them when it failed.
    void settle(std::string const& owner, bool failed)
    {
      // Matching entries are moved out under the lock, and the slow printing and deleting happen
      // after it is released. Each folder is therefore settled once.
      std::vector<std::filesystem::path> mine;
      {
        std::lock_guard lock{ folders_mutex() };
        auto& list = folders();
        for (auto it = list.begin(); it != list.end();) {
          if (it->owner == owner) {
            mine.push_back(std::move(it->folder));
            it = list.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto const& folder : mine) {
        if (failed) {
          std::cout << "[   KEPT   ] "
                    << (owner.empty() ? std::string{ "the test program" } : owner) << ": "
                    << folder.string() << " (its folder, for inspection)" << std::endl;
        } else {
          // With an error code, a folder that cannot be removed is left behind without an
          // exception leaving the listener.
          std::error_code ec;
          std::filesystem::remove_all(folder, ec);
        }
      }
    }

    class FolderKeeper : public ::testing::EmptyTestEventListener
    {
      void OnTestEnd(::testing::TestInfo const& test) override
      {
        settle(test_name(test), test.result()->Failed());
      }
      void OnTestSuiteEnd(::testing::TestSuite const& suite) override
      {
        // A suite counts as failed as soon as one of its tests failed, so its shared folder is
        // then kept.
        settle(suite.name(), suite.Failed());
      }
      void OnTestProgramEnd(::testing::UnitTest const& unit) override { settle("", unit.Failed()); }
    };

  } // namespace

  std::filesystem::path test_folder(std::string const& stem)
  {
    auto& unit = *::testing::UnitTest::GetInstance();
    {
      std::lock_guard lock{ folders_mutex() };
      // The listener joins the first time a test asks for a folder; the listener list owns it.
      static bool const listening = [&unit] {
        unit.listeners().Append(new FolderKeeper);
        return true;
      }();
      (void)listening;
    }
    auto folder = make_temp_dir(stem);
    std::string owner;
    // Between tests, as in SetUpTestSuite, there is no current test but there is a suite; with
    // neither, the owner stays empty and OnTestProgramEnd settles the folder.
    if (auto const* test = unit.current_test_info())
      owner = test_name(*test);
    else if (auto const* suite = unit.current_test_suite())
      owner = suite->name();
    std::lock_guard lock{ folders_mutex() };
    folders().push_back({ std::move(owner), folder });
    return folder;
  }

}

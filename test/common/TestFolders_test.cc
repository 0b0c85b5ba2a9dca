// Test folders go when their test passed and stay, named in the output, when it failed: the
// probe program's tests are run and what they leave is looked at.

#include "test/common/JobRunner.h"
#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

  struct ProbeRun
  {
    int status = -1;
    std::string out;
    std::vector<fs::path> folders; // in the order the probe made them
  };

  ProbeRun probe(trevan::test::TempDir const& dir, std::string const& filter)
  {
    fs::path const record = dir / (filter + ".record");
    fs::path const out = dir / (filter + ".out");
    std::string const cmd = "TREVAN_FOLDERS_RECORD='" + record.string() + "' '" +
                            TREVAN_FOLDERS_PROBE + "' --gtest_filter='" + filter + "' > '" +
                            out.string() + "' 2>&1 < /dev/null";
    ProbeRun r;
    int const raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = trevan::test::slurp(out);
    std::istringstream lines{ trevan::test::slurp(record) };
    for (std::string line; std::getline(lines, line);)
      r.folders.emplace_back(line);
    return r;
  }

} // namespace

TEST(TestFolders, RemovedWhenTheTestPassesKeptAndNamedWhenItFails)
{
  trevan::test::TempDir dir{ "trevan-folders" };
  struct Case
  {
    char const* filter;
    bool passes;
    bool kept;
  };
  Case const cases[] = {
    { "Probe.Passes", true, false },
    { "Probe.IsSkipped", true, false },
    { "Probe.Fails", false, true },
    { "Shared.*", true, false }, // the suite's folder, used by both tests, goes at its end
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.filter);
    auto const r = probe(dir, c.filter);
    EXPECT_EQ(r.status == 0, c.passes) << r.out;
    ASSERT_EQ(r.folders.size(), 1u) << r.out;
    fs::path const& folder = r.folders.front();
    EXPECT_EQ(fs::exists(folder / "inside.txt"), c.kept) << r.out;
    bool const named = r.out.find("[   KEPT   ] Probe.Fails: " + folder.string() +
                                  " (its folder, for inspection)") != std::string::npos;
    EXPECT_EQ(named, c.kept) << r.out;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

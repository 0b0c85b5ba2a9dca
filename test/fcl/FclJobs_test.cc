// Every job in fcl/ runs as it stands in an empty folder, or its first lines name the job that
// must run before it ("Run first, in the same folder: <job>.fcl"), which in turn runs after the
// one it names. Each job is cut to a few events (-n) and runs without a display.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

  namespace fs = std::filesystem;
  using trevan::test::run_art;
  using trevan::test::slurp;

  fs::path const fcl_dir{ TREVAN_SOURCE_DIR "/fcl" };

  std::vector<std::string> jobs()
  {
    std::vector<std::string> names;
    for (auto const& f : fs::directory_iterator{ fcl_dir })
      if (f.path().extension() == ".fcl") names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The job named on a "Run first" line among the first lines of `job`, or "" when it stands
  // alone.
  std::string run_first(std::string const& job)
  {
    std::ifstream in{ fcl_dir / job };
    std::string line;
    std::regex const pattern{ R"(^# Run first, in the same folder: ([A-Za-z0-9_]+\.fcl))" };
    for (int i = 0; i < 3 && std::getline(in, line); ++i) {
      std::smatch m;
      if (std::regex_search(line, m, pattern)) return m[1];
    }
    return {};
  }

  // Runs the jobs `job` needs, then `job`, in `dir`; the first failure is reported.
  ::testing::AssertionResult run_chain(std::string const& job, fs::path const& dir, int depth = 0)
  {
    if (depth > 5) return ::testing::AssertionFailure() << "the jobs to run first go in a circle";
    if (auto const before = run_first(job); !before.empty()) {
      if (!fs::exists(fcl_dir / before))
        return ::testing::AssertionFailure() << job << " names " << before << ", which fcl/ lacks";
      if (auto r = run_chain(before, dir, depth + 1); !r) return r;
    }
    // The job's own text as the configuration: its #include lines find fcl/ as usual.
    auto const text = slurp(fcl_dir / job);
    auto const r = run_art(text, { "-n", "5" }, { "DISPLAY=" }, dir);
    if (r.status != 0)
      return ::testing::AssertionFailure()
             << job << " ended with status " << r.status << ":\n"
             << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    // What the shipped jobs' plug-ins read is what art --print-description says they read.
    if (auto const at = r.err.find("parameter description of"); at != std::string::npos)
      return ::testing::AssertionFailure()
             << job << ": " << r.err.substr(at, r.err.find('\n', at) - at);
    // A job with the web view takes a free port, so that it runs beside other jobs on this
    // machine, and says which.
    std::smatch port;
    if (text.find("services.WebDisplay") != std::string::npos &&
        !(std::regex_search(
            r.out, port,
            std::regex{ R"(WebDisplay: the live displays are at http://127\.0\.0\.1:(\d+)/)" }) &&
          std::stoi(port[1]) > 0))
      return ::testing::AssertionFailure() << job << " did not say which port it took:\n" << r.out;
    return ::testing::AssertionSuccess();
  }

  class FclJobs : public ::testing::TestWithParam<std::string>
  {};

}

TEST_P(FclJobs, RunsInAnEmptyFolderAfterTheJobItNames)
{
  auto const dir = trevan::test::fresh_dir("trevan-fcl");
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(run_chain(GetParam(), dir));
}

INSTANTIATE_TEST_SUITE_P(EveryJob, FclJobs, ::testing::ValuesIn(jobs()), [](auto const& info) {
  std::string name = info.param.substr(0, info.param.size() - 4);
  std::replace_if(
    name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
});

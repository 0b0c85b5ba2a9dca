// The alarm command: started without a shell with its fixed arguments, the alarm on its
// standard input, ended when it overruns its time, refused when it is not an absolute path to
// an executable.

#include "dataquality/AlarmCommand.h"

#include "test/common/TestFolders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using trevan::dataquality::AlarmCommand;
using trevan::dataquality::AlarmCommandOptions;

namespace {

  std::string slurp(fs::path const& p)
  {
    std::ifstream in{ p };
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path script(fs::path const& dir, std::string const& name, std::string const& body)
  {
    fs::path const p = dir / name;
    std::ofstream{ p } << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  struct Reports
  {
    std::mutex mutex;
    std::vector<std::string> lines;
    AlarmCommand::Report sink()
    {
      return [this](std::string const& what) {
        std::lock_guard lock{ mutex };
        lines.push_back(what);
      };
    }
  };

} // namespace

TEST(AlarmCommand, RunsTheExecutableWithItsArgumentsAndTheAlarmOnStandardInput)
{
  auto const dir = trevan::test::test_folder("trevan-alarm");
  fs::path const out = dir / "seen.txt";
  // Each argument on a line of its own, then the standard input.
  auto const exe = script(dir, "page",
                          "for a in \"$@\"; do echo \"arg:$a\"; done >> '" + out.string() +
                            "'\ncat >> '" + out.string() + "'\n");
  Reports reports;
  {
    AlarmCommandOptions o;
    o.executable = exe.string();
    // Text a shell would act on: it must arrive as it is.
    o.args = { "--shift", "$(touch " + (dir / "injected").string() + ")", "a b;c" };
    AlarmCommand alarm{ o, reports.sink() };
    EXPECT_TRUE(alarm.raise(R"({"check":"trigger_dead","channel":5})"));
    EXPECT_TRUE(alarm.raise(R"({"check":"baseline_noisy","channel":7})"));
  } // waits for both
  std::string const seen = slurp(out);
  EXPECT_NE(seen.find("arg:--shift\narg:$(touch "), std::string::npos) << seen;
  EXPECT_NE(seen.find("arg:a b;c\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("{\"check\":\"trigger_dead\",\"channel\":5}\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("{\"check\":\"baseline_noisy\",\"channel\":7}\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "injected"));
  ASSERT_EQ(reports.lines.size(), 2u);
  EXPECT_EQ(reports.lines[0], "exit 0");
}

TEST(AlarmCommand, EndsACommandThatOverrunsItsTime)
{
  auto const dir = trevan::test::test_folder("trevan-alarm");
  // Reads nothing and would run for a minute, with a child of its own.
  auto const exe = script(dir, "hang", "sleep 60 &\nsleep 60\n");
  Reports reports;
  auto const start = std::chrono::steady_clock::now();
  {
    AlarmCommandOptions o;
    o.executable = exe.string();
    o.timeout = std::chrono::milliseconds{ 200 };
    AlarmCommand alarm{ o, reports.sink() };
    alarm.raise(std::string(1 << 20, 'x')); // more than a pipe holds
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{ 20 });
  ASSERT_EQ(reports.lines.size(), 1u);
  EXPECT_EQ(reports.lines[0].rfind("killed after", 0), 0u) << reports.lines[0];
}

TEST(AlarmCommand, RefusesWhatIsNotAnAbsoluteExecutableAndBoundsItsQueue)
{
  auto const dir = trevan::test::test_folder("trevan-alarm");
  fs::path const plain = dir / "plain.txt";
  std::ofstream{ plain } << "not a program\n";
  for (std::string const& exe : { std::string{ "page" }, std::string{ "" }, plain.string(),
                                  (dir / "missing").string(), dir.string() }) {
    AlarmCommandOptions o;
    o.executable = exe;
    EXPECT_THROW(AlarmCommand{ o }, std::invalid_argument) << exe;
  }
  AlarmCommandOptions o;
  o.executable = script(dir, "slow", "sleep 1\n").string();
  o.max_queued = 2;
  o.timeout = std::chrono::milliseconds{ 100 };
  AlarmCommand alarm{ o };
  int accepted = 0;
  for (int i = 0; i < 10; ++i)
    accepted += alarm.raise("{}");
  EXPECT_LE(accepted, 3); // two queued, perhaps one taken already
  EXPECT_EQ(alarm.dropped(), static_cast<std::size_t>(10 - accepted));
}

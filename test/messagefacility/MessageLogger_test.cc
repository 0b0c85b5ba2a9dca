// The logger's own rules that a job cannot show quickly: the timespan of a category on a
// clock of the test's, a file that stops taking entries, and other threads during an event.

#include "messagefacility/MessageLogger/MessageLogger.h"
#include "test/common/JobRunner.h"
#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

  // Drives the logger inside the test process, without a job: a test sends entries to a temporary
  // file or to captured standard error and compares the complete text. Clock, destinations and
  // counts are set through free functions of mf and outlast a test, so FileLogger starts and ends
  // the facility and clears the rest. Declaration order carries the teardown: the directory or
  // capture that receives the text is declared before the logger and so outlives it.
  std::chrono::steady_clock::time_point test_now;
  std::chrono::steady_clock::time_point test_clock()
  {
    return test_now;
  }

  // One file destination for the test's duration.
  struct FileLogger
  {
    explicit FileLogger(std::filesystem::path const& file, mf::CategoryLimits defaults = {})
    {
      mf::Destination d;
      d.name = "log";
      d.kind = mf::Destination::Kind::file;
      d.filename = file.string();
      d.defaults = defaults;
      mf::resetMessageCounts();
      mf::StartMessageFacility({ { d }, true });
    }
    // The facility ends first, while the test's clock is still in place; then clock and counts are
    // cleared so that nothing carries over to the next test in this process.
    ~FileLogger()
    {
      mf::EndMessageFacility();
      mf::setClock(nullptr);
      mf::resetMessageCounts();
    }
  };

  // Standard error of this process into a file while it exists.
  struct CapturedStderr
  {
    explicit CapturedStderr(std::filesystem::path const& file)
      : path{ file }
    {
      // Text buffered before the swap would otherwise land in the capture file.
      std::fflush(stderr);
      // This second descriptor keeps the original standard error open; the destructor puts it back
      // on 2 and then closes it.
      saved = dup(2);
      int const fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      close(fd);
    }
    std::string text()
    {
      std::fflush(stderr);
      return trevan::test::slurp(path);
    }
    ~CapturedStderr()
    {
      std::fflush(stderr);
      dup2(saved, 2);
      close(saved);
    }
    std::filesystem::path path;
    int saved;
  };

} // namespace

TEST(MessageLogger, TimespanStartsTheCountOfACategoryAgainAfterAQuietSpell)
{
  trevan::test::TempDir dir{ "trevan-mf" };
  mf::setClock(&test_clock);
  FileLogger logger{ dir.path() / "log", { .limit = 3, .reportEvery = {}, .timespan_s = 60 } };
  // Five entries within seconds: the limit writes three. After 61 s without one, three more.
  for (int t : { 0, 1, 2, 3, 4, 65, 66, 67, 68 }) {
    test_now = std::chrono::steady_clock::time_point{ std::chrono::seconds{ t } };
    mf::LogError("C") << "at " << t;
  }
  EXPECT_EQ(trevan::test::slurp(dir.path() / "log"), "%MSG-e C:  at 0\n%MSG-e C:  at 1\n"
                                                     "%MSG-e C:  at 2\n%MSG-e C:  at 65\n"
                                                     "%MSG-e C:  at 66\n%MSG-e C:  at 67\n");
  auto const counts = mf::messageCounts();
  ASSERT_EQ(counts.size(), 1u);
  // All nine entries count, written or not. Suppressed are those at 3, 4 and 68 s; the gap from 4
  // to 65 is 61 s, over the 60 s timespan.
  EXPECT_EQ(counts[0].count, 9);
  EXPECT_EQ(counts[0].suppressed, 3);
}

TEST(MessageLogger, AFileThatStopsTakingEntriesHandsThemToStandardError)
{
  trevan::test::TempDir dir{ "trevan-mf" };
  CapturedStderr err{ dir.path() / "stderr" };
  {
    // On Linux /dev/full opens normally and fails each write with "No space left on device", so
    // the failure comes after the start.
    FileLogger logger{ "/dev/full" };
    mf::LogError("C") << "first";
    mf::LogError("C") << "second";
  }
  auto const text = err.text();
  EXPECT_EQ(text, "MessageLogger: cannot write to \"/dev/full\" (destination log): No space left "
                  "on device; its entries go to standard error from now on\n"
                  "%MSG-e C:  first\n%MSG-e C:  second\n");
}

TEST(MessageLogger, AnEventHoldsOnlyItsOwnThreadsEntries)
{
  trevan::test::TempDir dir{ "trevan-mf" };
  auto const file = dir.path() / "log";
  FileLogger logger{ file };
  {
    mf::EventScope const event;
    mf::LogError("Module") << "in the event";
    // The join makes the other thread's entry complete before the file is read, while this
    // thread's are still held by the scope.
    std::thread{ [] { mf::LogWarning("Server") << "from a server thread"; } }.join();
    EXPECT_EQ(trevan::test::slurp(file), "%MSG-w Server:  from a server thread\n");
    mf::LogError("Other") << "in the event";
  }
  // Closing the scope writes the held entries: same text under two categories, so one line under
  // the first category.
  EXPECT_EQ(trevan::test::slurp(file),
            "%MSG-w Server:  from a server thread\n"
            "%MSG-e Module:  in the event  (2 times in this event; also Other)\n");
}

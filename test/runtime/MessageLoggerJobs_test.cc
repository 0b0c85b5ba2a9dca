// The MessageLogger as art users configure it (services.message), through the `art`
// executable: destinations, thresholds, category limits, one line per event for a fault that
// several modules log, and the closing summary.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

using trevan::test::run_art;

namespace {

  // Runs complete `art` processes on small FHiCL texts and judges the exit status, the two output
  // streams and the log files left in the job's directory. job() sets up two modules that log one
  // text under two categories, which makes folding into one line visible. The helpers reduce the
  // output to lines with a known start and cut off dates and event ids, so that whole ordered
  // lists can be compared with what msg() and default_progress spell out.
  std::vector<std::string> const plugin_env{ "ART_PLUGIN_PATH=" RT_PLUGIN_DIR };

  // Two modules that log the same text at every one of 12 events, under categories A and B.
  std::string job(std::string const& message, std::string const& b_severity = "error")
  {
    // An empty `message` leaves services.message out altogether, which is how the defaults are
    // tested. Twelve events are enough to reach the 8th entry of the back-off and the 10th record
    // of the progress lines; the expected lists below depend on that number.
    return "process_name: T\n"
           "source: { module_type: EmptyEvent maxEvents: 12 firstRun: 3 }\n"
           "physics: { analyzers: {\n"
           "  a: { module_type: RtPrinter log_errors: true log_category: A }\n"
           "  b: { module_type: RtPrinter log_errors: true log_category: B log_severity: " +
           b_severity +
           " } }\n"
           "  e: [a, b] }\n" +
           (message.empty() ? "" : "services.message: " + message + "\n");
  }

  // The lines of `text` that start with `prefix`.
  std::vector<std::string> lines_starting(std::string const& text, std::string const& prefix)
  {
    // Order and duplicates are kept, so comparing the result with a list also checks the sequence.
    // rfind with position 0 can match only at the start of a line, and getline has removed the
    // newline.
    std::vector<std::string> out;
    std::istringstream in{ text };
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  // Builds an entry as the console shows it, with two spaces after the colon. `note` is appended
  // as it is, so a folding note has to bring its own leading spaces.
  std::string msg(char const* sev, char const* category, int event, char const* note = "")
  {
    return std::string{ "%MSG-" } + sev + " " + category + ":  planned error at event " +
           std::to_string(event) + note;
  }

  // Records 1, 2, 5 and 10 out of 12. The run's line stands second because it is written after the
  // line of the first record, whose event opens the run.
  std::vector<std::string> const default_progress{ "Begin processing the 1st record", "Begin run 3",
                                                   "Begin processing the 2nd record",
                                                   "Begin processing the 5th record",
                                                   "Begin processing the 10th record" };

  // Cuts each progress line before its changing part: "Begin run 3 at <date>" becomes "Begin run
  // 3", and a record's line ends before ". run:". Where the marker is not found, find gives npos
  // and substr keeps the line whole.
  std::vector<std::string> progress_of(std::string const& text)
  {
    std::vector<std::string> out;
    for (auto const& line : lines_starting(text, "Begin ")) {
      auto const cut = line.find(line.rfind("Begin run", 0) == 0 ? " at " : ". run:");
      out.push_back(line.substr(0, cut));
    }
    return out;
  }

} // namespace

TEST(MessageLoggerJobs, DestinationsLimitsAndOneLinePerEvent)
{
  std::vector<std::string> folded, each, limited;
  for (int e = 1; e <= 12; ++e) {
    // Path e runs a before b, so the line kept for the event is A's and the note names B as the
    // other category.
    folded.push_back(msg("e", "A", e, "  (2 times in this event; also B)"));
    each.push_back(msg("e", "A", e));
    // Without folding the two modules alternate within each event, A before B.
    each.push_back(msg("e", "B", e));
  }
  // A limit of 2 writes the 1st and 2nd, then the 4th, 8th ... (back-off); reportEvery 5
  // counts the 1st, 5th, 10th entries only, of which the limit takes two.
  limited = { msg("e", "A", 1), msg("e", "B", 1), msg("e", "A", 2),
              msg("e", "A", 4), msg("e", "B", 5), msg("e", "A", 8) };
  // The expectation for b logging warnings under a threshold of ERROR: B's lines are held back,
  // and A's carry no note since entries of different severity are not folded.
  std::vector<std::string> errors_only;
  for (int e = 1; e <= 12; ++e)
    errors_only.push_back(msg("e", "A", e));

  struct Case
  {
    char const* name;
    std::string message;
    std::string b_severity;
    // The complete list of %MSG lines in order; one line too many fails the case as surely as one
    // too few.
    std::vector<std::string> lines;
    // Record and run lines count together under ArtReport. With limit 1 the 1st, 2nd and 4th of
    // them are written: record 1, run 3 and record 5. Record 2 is the third and record 10 the
    // fifth, so both are left out.
    std::vector<std::string> progress;
    // Each row is a piece of a regular expression, and the count includes entries that were not
    // written. In the limit case A writes its entries 1, 2, 4 and 8, so 12 - 4 = 8 are suppressed;
    // B offers 1, 5 and 10 and writes the first two, which leaves 10.
    std::vector<char const*> summary; // rows: severity, category, count, suppressed
  };
  Case const cases[] = {
    { "without a configuration, the same fault of one event once",
      "",
      "error",
      folded,
      default_progress,
      { R"(Error +A +12 +0)", R"(Error +B +12 +0)" } },
    { "oncePerEvent false: every module's own line",
      "{ oncePerEvent: false }",
      "error",
      each,
      default_progress,
      { R"(Error +A +12 +0)", R"(Error +B +12 +0)" } },
    { "limit and reportEvery per category",
      "{ oncePerEvent: false destinations: { console: { categories: { default: { limit: 2 } "
      "B: { reportEvery: 5 } } } } }",
      "error",
      limited,
      default_progress,
      { R"(Error +A +12 +8)", R"(Error +B +12 +10)" } },
    { "a threshold holds back warnings and the progress lines; other severities never fold",
      "{ destinations: { console: { type: cerr threshold: ERROR } } }",
      "warning",
      errors_only,
      {},
      { R"(Error +A +12 +0)", R"(Warning +B +12 +12)" } },
    { "ArtReport's limit thins the progress lines (1st, 2nd, 4th ...)",
      "{ destinations: { console: { categories: { ArtReport: { limit: 1 } } } } }",
      "error",
      folded,
      { "Begin processing the 1st record", "Begin run 3", "Begin processing the 5th record" },
      { R"(Error +A +12 +0)" } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const r = run_art(job(c.message, c.b_severity), {}, plugin_env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_starting(r.err, "%MSG"), c.lines) << r.err;
    EXPECT_EQ(progress_of(r.err), c.progress) << r.err;
    // The rows are searched from the heading onwards, so that text earlier in the output cannot
    // satisfy them. The heading must exist, as substr throws when given npos.
    auto const at = r.err.find("MessageLogger Summary");
    ASSERT_NE(at, std::string::npos) << r.err;
    for (auto const* row : c.summary)
      EXPECT_TRUE(
        std::regex_search(r.err.substr(at), std::regex{ std::string{ " " } + row + "\n" }))
        << row << "\n"
        << r.err;
    // The console destination of these cases is standard error, so no entry may turn up on
    // standard output.
    EXPECT_EQ(r.out.find("%MSG"), std::string::npos) << r.out;
    // Failed EXPECTs still get here; only a failed ASSERT leaves the test early and the directory
    // in place.
    std::filesystem::remove_all(r.dir);
  }
}

TEST(MessageLoggerJobs, FileAndStandardOutputDestinations)
{
  // A file destination alone: nothing on the console but the reports; the file gets the
  // entries and, with outputStatistics, the summary; append keeps what an earlier job wrote.
  std::string const to_file =
    "{ destinations: { log: { type: file filename: \"job.log\" threshold: WARNING "
    "outputStatistics: true append: %s } } }";
  // The %s is a plain marker replaced by "true" or "false", not a printf format. The lambda works
  // on a copy, so the template serves all three jobs.
  auto config = [&](char const* append) {
    std::string s = to_file;
    s.replace(s.find("%s"), 2, append);
    return job(s);
  };
  auto const first = run_art(config("false"), {}, plugin_env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(lines_starting(first.err, "%MSG").empty()) << first.err;
  EXPECT_TRUE(lines_starting(first.err, "Begin ").empty()) << first.err;
  // The summary belongs to the closing reports on standard error too, even though no console
  // destination is configured.
  EXPECT_NE(first.err.find("MessageLogger Summary"), std::string::npos) << first.err;
  auto const log = trevan::test::slurp(first.dir / "job.log");
  // Twelve events with two entries each, folded to one line per event.
  EXPECT_EQ(lines_starting(log, "%MSG").size(), 12u) << log;
  EXPECT_EQ(lines_starting(log, "%MSG").front(),
            msg("e", "A", 1, "  (2 times in this event; also B)"));
  EXPECT_TRUE(lines_starting(log, "Begin ").empty()) << log;
  // In this regex grammar `[^]*` also crosses line ends, which `.` does not, so the row may stand
  // some lines below the heading.
  EXPECT_TRUE(std::regex_search(log, std::regex{ R"(MessageLogger Summary[^]*Error +B +12 +0\n)" }))
    << log;

  // These two jobs run in the first job's directory and depend on their order: appending to its 12
  // lines gives 24, and the last job, with append false, starts the file again and leaves 12.
  auto const again = run_art(config("true"), {}, plugin_env, first.dir);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lines_starting(trevan::test::slurp(first.dir / "job.log"), "%MSG").size(), 24u);
  auto const replaced = run_art(config("false"), {}, plugin_env, first.dir);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(lines_starting(trevan::test::slurp(first.dir / "job.log"), "%MSG").size(), 12u);

  // A file that cannot be opened stops the job before it starts.
  auto const unopenable =
    run_art(job("{ destinations: { log: { type: file filename: \"no/such/folder/job.log\" } } }"),
            {}, plugin_env);
  EXPECT_EQ(unopenable.status, 1);
  EXPECT_NE(unopenable.err.find(
              "message destination log: cannot open \"no/such/folder/job.log\" for writing"),
            std::string::npos)
    << unopenable.err;
  // No progress line at all: the job gave up before its first record.
  EXPECT_TRUE(lines_starting(unopenable.err, "Begin ").empty()) << unopenable.err;

  // Standard output: the entries and the progress lines there, the reports on standard error;
  // a statistics destination gets the summary alone.
  auto const out = run_art(job("{ destinations: { console: { type: cout } statistics: { "
                               "summary: { type: file filename: \"summary.log\" } } } }"),
                           {}, plugin_env);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(lines_starting(out.out, "%MSG").size(), 12u) << out.out;
  EXPECT_EQ(progress_of(out.out), default_progress) << out.out;
  EXPECT_TRUE(lines_starting(out.err, "%MSG").empty()) << out.err;
  // Only the logger's entries and progress lines moved to standard output; the path report stays
  // on standard error.
  EXPECT_NE(out.err.find("TrigReport"), std::string::npos) << out.err;
  auto const summary = trevan::test::slurp(out.dir / "summary.log");
  // The pattern begins at the start of the file with an empty line and the heading, and `[^%]*`
  // lets no %MSG entry stand before the row. So the file holds the summary without the entries.
  EXPECT_TRUE(
    std::regex_search(summary, std::regex{ R"(^\nMessageLogger Summary\n[^%]*Error +A +12 +0\n)" }))
    << summary;
  // The appending and the replacing job shared first.dir, so three removals clear the directories
  // of all five jobs.
  for (auto const& r : { first, unopenable, out })
    std::filesystem::remove_all(r.dir);
}

TEST(MessageLoggerJobs, AFaultSeveralModulesMeetAtARunStartIsSaidOnce)
{
  auto const r = run_art("process_name: T\n"
                         "source: { module_type: EmptyEvent maxEvents: 2 firstRun: 3 }\n"
                         "physics: { analyzers: {\n"
                         "  a: { module_type: RtPrinter log_at_begin_run: true log_category: A }\n"
                         "  b: { module_type: RtPrinter log_at_begin_run: true log_category: B }\n"
                         "} e: [a, b] }\n",
                         {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // Entries logged at a run's start are folded like those of an event, but the note speaks of the
  // run's start. The whole list is compared, so a separate line from b would fail.
  EXPECT_EQ(lines_starting(r.err, "%MSG"),
            std::vector<std::string>{ "%MSG-e A:  planned error at the start of run 3  (2 times "
                                      "at this run's start; also B)" })
    << r.err;
  std::filesystem::remove_all(r.dir);
}

TEST(MessageLoggerJobs, WhatAnEventLoggedIsWrittenWhenAnExceptionEndsIt)
{
  // RtThrower logs a warning and then throws at event 3, while the entry is still held back for
  // folding.
  auto const r = run_art("process_name: T\n"
                         "source: { module_type: EmptyEvent maxEvents: 5 }\n"
                         "physics: { producers: { t: { module_type: RtThrower category: Boom "
                         "at_event: 3 log_before: true } } p: [t] }\n",
                         {}, plugin_env);
  EXPECT_EQ(r.status, 1) << r.err;
  auto const logged = r.err.find("%MSG-w RtThrower:  failing at event 3\n");
  ASSERT_NE(logged, std::string::npos) << r.err;
  // The held entry has to come out before the job's closing error line, so that the reader sees
  // the cause ahead of the failure.
  EXPECT_LT(logged, r.err.find("art: Boom: planned failure")) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex{ R"(Warning +RtThrower +1 +0\n)" })) << r.err;
  std::filesystem::remove_all(r.dir);

  // A crash in the middle of the event: its entries are written before the process goes.
  auto const crash = run_art("process_name: T\n"
                             "source: { module_type: EmptyEvent maxEvents: 5 }\n"
                             "physics: { producers: { t: { module_type: RtThrower category: "
                             "SIGSEGV at_event: 2 log_before: true } } p: [t] }\n",
                             {}, plugin_env);
  // Any nonzero status will do here; what matters is the text that reached standard error.
  EXPECT_NE(crash.status, 0) << crash.err;
  // The crash comes while event 2 is open, so the normal end of the event, which writes the held
  // entries, is not reached. Finding the line shows that they are written on this way out too.
  EXPECT_NE(crash.err.find("%MSG-w RtThrower:  failing at event 2\n"), std::string::npos)
    << crash.err;
  std::filesystem::remove_all(crash.dir);
}

TEST(MessageLoggerJobs, MistakesInTheConfigurationAreNamed)
{
  struct Case
  {
    // The value put after services.message, wrapped in the usual two-module job.
    char const* message;
    // A part of the error line, not all of it: some cases begin in the middle of the message. The
    // lists after "known:" are written out, so a new parameter of a destination or category has to
    // be added here.
    char const* expected;
  };
  // The last case writes one file in two spellings, x.log and ./x.log. They have to be recognised
  // as the same file, and the message quotes the second spelling.
  Case const cases[] = {
    { "{ destinations: { console: { treshold: WARNING } } }",
      "unknown parameter \"treshold\" for services.message.destinations.console; known: append, "
      "categories, filename, outputStatistics, threshold, type; did you mean \"threshold\"?" },
    { "{ destinations: { console: { categories: { A: { limt: 2 } } } } }",
      "unknown parameter \"limt\" for services.message.destinations.console.categories.A; known: "
      "limit, reportEvery, timespan; did you mean \"limit\"?" },
    { "{ destnations: { } }", "for services.message; known: destinations, oncePerEvent; did you "
                              "mean \"destinations\"?" },
    { "{ destinations: { console: { type: syslog } } }",
      "services.message.destinations.console.type \"syslog\" is none of cout, cerr, file" },
    { "{ destinations: { console: { threshold: LOUD } } }",
      "services.message.destinations.console.threshold: \"LOUD\" is no severity" },
    { "{ destinations: { f: { type: file } } }",
      "services.message.destinations.f is a file destination without a filename" },
    { "{ destinations: { console: { filename: \"x.log\" } } }",
      "services.message.destinations.console.filename is for destinations of type file, not cerr" },
    { "{ destinations: { console: { categories: { default: { limit: -2 } } } } }",
      "services.message.destinations.console.categories.default.limit must be -1 (no limit), 0 "
      "(none) or more, not -2" },
    { "{ destinations: { console: { categories: { A: { timespan: -1 } } } } }",
      "categories.A.timespan (seconds) must not be negative" },
    { "{ destinations: { console: { categories: { ArtReport: { reportEvery: -1 } } } } }",
      "services.message.destinations.console.categories.ArtReport.reportEvery must not be "
      "negative" },
    { "{ destinations: { console: 5 } }", "services.message.destinations.console must be a table" },
    { "{ destinations: { a: { type: file filename: \"x.log\" } b: { type: file filename: "
      "\"./x.log\" } } }",
      "message destinations a and b both write \"./x.log\"; give each its own file" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    auto const r = run_art(job(c.message), {}, plugin_env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    // Exactly one newline means one line of error and nothing else: no progress, no reports, hence
    // no job that had already started.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::filesystem::remove_all(r.dir);
  }
}

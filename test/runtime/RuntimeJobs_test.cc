// End-to-end jobs through the `art` executable with the test modules of this folder.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

using trevan::test::run_art;

namespace {

  // Starts the `art` executable on small FHiCL configurations, with the test plug-ins on its
  // plug-in path, and judges it from outside. What the modules print on standard output shows
  // which events and transitions reached them; standard error carries progress, reports and
  // failures. The exit status is part of each contract: 0 for success, 1 for a bad configuration
  // or a failed job, 2 for a wrong command line, 128 plus the signal's number after a signal. The
  // signal test steers a running process; the others wait for theirs to end.
  std::vector<std::string> const plugin_env{ "ART_PLUGIN_PATH=" RT_PLUGIN_DIR };

  // Events 3:1 to 3:5, the ids that the expectations below spell out. The closing newline lets
  // further lines of configuration be appended directly.
  std::string const source5 = "source: { module_type: EmptyEvent maxEvents: 5 firstRun: 3 }\n";

  // Counts occurrences, overlapping ones included, since the search goes on one character after
  // the last hit: "aa" occurs twice in "aaa". A text that is part of a longer line counts as well,
  // so callers pass enough of the line to be unambiguous.
  long count(std::string const& text, std::string const& what)
  {
    long n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
      ++n;
    return n;
  }

}

TEST(RuntimeJobs, EmptyEventWithAnalyzerPrintsProgressAndSummary)
{
  auto r = run_art("process_name: T\n" + source5 +
                     "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n",
                   {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // RtPrinter prints one line per event under its label p, so five lines mean that each event
  // reached it once.
  EXPECT_EQ(count(r.out, "p event 3:"), 5);
  EXPECT_NE(r.out.find("p event 3:1\n"), std::string::npos);
  EXPECT_NE(r.out.find("p event 3:5\n"), std::string::npos);
  // Progress as art prints it, at records 1, 2, 5, 10, ... by default, with the share done
  // when the number of events is known; each run announced.
  EXPECT_TRUE(std::regex_search(
    r.err, std::regex{ R"(Begin processing the 1st record\. run: 3 subRun: 0 event: 1 at )"
                       R"([0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:]{8} .*\(0\.0% of 5\)\n)" }))
    << r.err;
  EXPECT_NE(r.err.find("Begin processing the 2nd record. run: 3 subRun: 0 event: 2 at "),
            std::string::npos);
  // The line is written when the 5th record begins, with four of five events done: 4/5 = 80.0%.
  // For the same reason the 1st record shows 0.0%, and it has no rate or remaining time yet.
  EXPECT_TRUE(std::regex_search(
    r.err, std::regex{ R"(Begin processing the 5th record\. .* \(80\.0% of 5, [0-9.]+ events/s, )"
                       R"(about [0-9]+ s left\)\n)" }))
    << r.err;
  // Of the default steps 1, 2, 5, 10 only the first three lie within five events.
  EXPECT_EQ(count(r.err, "Begin processing the "), 3) << r.err;
  EXPECT_EQ(count(r.err, "Begin run 3 at "), 1) << r.err;
  EXPECT_NE(r.err.find("TrigReport Events total = 5 passed = 5 failed = 0"), std::string::npos)
    << r.err;
  EXPECT_NE(r.err.find("TimeReport"), std::string::npos);
  // The source and the reading of input products have lines of their own; an EmptyEvent job
  // reads no product.
  EXPECT_TRUE(std::regex_search(
    r.err, std::regex{ R"(TimeReport +[0-9.]+ +[0-9.]+ source \(EmptyEvent\)\n)" }))
    << r.err;
  // Both columns have to be exactly zero, as no time is spent on reading products that are not
  // there.
  EXPECT_NE(r.err.find("0.000000       0.000000 input products"), std::string::npos) << r.err;
}

TEST(RuntimeJobs, RejectingFilterEndsItsPathAndEndPathsSeeEveryEvent)
{
  // n: 2 lets events 2 and 4 pass. `ints` stands behind the filter on p1 and so runs for those two
  // only, while `seen` is on an end path and is called for all five.
  auto r = run_art("process_name: T\n" + source5 + R"(
physics: {
  producers: { ints: { module_type: RtIntProducer offset: 100 } }
  filters: { even: { module_type: RtEveryNthFilter n: 2 } }
  analyzers: { seen: { module_type: RtPrinter product: "ints" } }
  # the producer after the filter runs only on passing events
  p1: [ even, ints ]
  e: [ seen ]
}
)",
                   {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "seen event"), 5);
  // The value is the event number plus the offset: 2 + 100 = 102.
  EXPECT_NE(r.out.find("seen event 3:2 value 102"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("seen event 3:4 value 104"), std::string::npos);
  // The producer did not run for event 3, and the printer reports the absence instead of failing.
  EXPECT_NE(r.out.find("seen event 3:3 no product"), std::string::npos);
  // An event whose only trigger path was ended by the filter counts as failed: events 1, 3 and 5.
  EXPECT_NE(r.err.find("passed = 2 failed = 3"), std::string::npos) << r.err;
}

TEST(RuntimeJobs, InvertedAndIgnoredFilters)
{
  // One filter module serves two paths in two roles. "!even" turns its decision round, so `a` is
  // made for events 1, 3 and 5; "-even" runs it without regard to the decision, so `b` is made for
  // each event.
  auto r = run_art("process_name: T\n" + source5 + R"(
physics: {
  producers: { a: { module_type: RtIntProducer } b: { module_type: RtIntProducer offset: 10 } }
  filters: { even: { module_type: RtEveryNthFilter n: 2 } }
  analyzers: { pa: { module_type: RtPrinter product: a } pb: { module_type: RtPrinter product: b } }
  odd: [ "!even", a ]
  all: [ "-even", b ]
  e: [ pa, pb ]
}
)",
                   {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pa event 3:1 value 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pa event 3:2 no product"), std::string::npos);
  // The offset of 10 gives the values 11 to 15, without a gap at the odd events that the filter
  // itself would reject.
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(r.out.find("pb event 3:" + std::to_string(i) + " value " + std::to_string(10 + i)),
              std::string::npos)
      << "an ignored filter does not end its path";
}

TEST(RuntimeJobs, OutputsWriteWhatSelectEventsAndOutputCommandsChoose)
{
  // The two outputs differ only in their choices: o3 takes the events that pass p3 and drops what
  // module b made, while oall has neither setting and shows the defaults. Path p2 ends in a filter
  // as well, but no output selects on it.
  auto r = run_art(R"(process_name: T
source: { module_type: EmptyEvent maxEvents: 6 }
physics: {
  producers: { a: { module_type: RtIntProducer } b: { module_type: RtIntProducer } }
  filters: { two: { module_type: RtEveryNthFilter n: 2 } three: { module_type: RtEveryNthFilter n: 3 } }
  p2: [ a, b, two ]
  p3: [ a, three ]
  out: [ o3, oall ]
}
outputs: {
  o3: { module_type: RtOutput SelectEvents: [ p3 ] outputCommands: [ "keep *", "drop *_b_*_*" ] }
  oall: { module_type: RtOutput }
}
)",
                   {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // Path p3 passes events 3 and 6 of the six.
  EXPECT_EQ(count(r.out, "o3 writes"), 2);
  // Besides the producers' products, every event carries the runtime's path decisions.
  EXPECT_NE(r.out.find("o3 writes 1:3 a TriggerResults\n"), std::string::npos) << r.out;
  // Module b ran before its filter on p2, so event 6 does hold its product; the list shows that
  // the drop command removed it.
  EXPECT_NE(r.out.find("o3 writes 1:6 a TriggerResults\n"), std::string::npos) << r.out;
  // Without SelectEvents an output takes each event, also event 1, which both filters reject.
  EXPECT_EQ(count(r.out, "oall writes"), 6);
  // Both paths contain `a`, yet its product appears once in the event.
  EXPECT_NE(r.out.find("oall writes 1:4 a b TriggerResults\n"), std::string::npos)
    << "a module on two paths runs once";

  // A name under SelectEvents has to be that of a trigger path. A wrong one stops the job with an
  // error; silently selecting nothing would leave an empty output.
  auto bad = run_art(R"(process_name: T
source: { module_type: EmptyEvent maxEvents: 1 }
physics: { out: [ o ] }
outputs: { o: { module_type: RtOutput SelectEvents: [ nowhere ] } }
)",
                     {}, plugin_env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("output \"o\" selects events of \"nowhere\", which is not a trigger path"),
            std::string::npos)
    << bad.err;
}

TEST(RuntimeJobs, RunTransitionsFollowTheEventIds)
{
  // With two events to a run, five events starting in run 7 are 7:1, 7:2, 8:1, 8:2 and 9:1.
  auto r = run_art(R"(process_name: T
source: { module_type: EmptyEvent maxEvents: 5 firstRun: 7 numberEventsInRun: 2 }
physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }
)",
                   {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // One unbroken piece of text, so it checks the order too: a run is ended before the next one
  // begins, and event numbers start again at 1.
  EXPECT_NE(r.out.find("beginRun 7\np event 7:1\np event 7:2\nendRun 7\nbeginRun 8\np event 8:1\n"),
            std::string::npos)
    << r.out;
  // The last run holds a single event and is still ended when the source runs out.
  EXPECT_NE(r.out.find("beginRun 9\np event 9:1\nendRun 9\n"), std::string::npos) << r.out;
}

TEST(RuntimeJobs, ExceptionPolicy)
{
  // The same job text is run under both policies. The printer is on an end path, so its lines tell
  // which events got past the failing producer.
  std::string const job = "process_name: T\n" + source5 + R"(
physics: {
  producers: { boom: { module_type: RtThrower category: "BadData" at_event: 3 } }
  analyzers: { p: { module_type: RtPrinter product: boom } }
  t: [ boom ]
  e: [ p ]
}
)";
  // By default the job stops with one line naming the module and the event.
  auto fatal = run_art(job, {}, plugin_env);
  EXPECT_EQ(fatal.status, 1);
  EXPECT_NE(
    fatal.err.find(
      "art: BadData: planned failure (in module RtThrower/boom at run: 3 subRun: 0 event: 3)"),
    std::string::npos)
    << fatal.err;
  // Events 1 and 2 were printed; the job stopped at 3 before the end path.
  EXPECT_EQ(count(fatal.out, "p event"), 2);

  // Listed under SkipEvent, the event is dropped and the job goes on; the failed producer
  // left nothing in the event.
  auto skip = run_art(job + "services.scheduler.SkipEvent: [ BadData ]\n", {}, plugin_env);
  // The setting is added as a dotted key after the tables, which creates services.scheduler. It
  // names the exception's category, and the job now ends with status 0.
  ASSERT_EQ(skip.status, 0) << skip.err;
  // Five events less the dropped one; the end path does not see event 3 at all.
  EXPECT_EQ(count(skip.out, "p event"), 4);
  EXPECT_EQ(skip.out.find("p event 3:3"), std::string::npos);
  EXPECT_NE(skip.err.find("skipped = 1"), std::string::npos) << skip.err;
}

TEST(RuntimeJobs, AfterAFailureOutputsEndTheRunOnce)
{
  // A failure on an event: the outputs still end the run, so that their files are complete.
  auto on_event = run_art("process_name: T\n" + source5 + R"(
outputs: { o: { module_type: RtOutput } }
physics: {
  producers: { boom: { module_type: RtThrower category: "BadData" at_event: 3 } }
  t: [ boom ]
  e: [ o ]
}
)",
                          {}, plugin_env);
  EXPECT_EQ(on_event.status, 1);
  // Exactly one: none would leave the output's files unfinished, two would end the same run twice.
  EXPECT_EQ(count(on_event.out, "o endRun 3"), 1) << on_event.out;

  // A failure in a module that ends the run after the output: the output has ended it already.
  auto on_end_run = run_art("process_name: T\n" + source5 + R"(
outputs: { o: { module_type: RtOutput } }
physics: {
  analyzers: { p: { module_type: RtPrinter fail_end_run: true } }
  e: [ o, p ]
}
)",
                            {}, plugin_env);
  // The failure at the end of the run still decides the status, although the events themselves
  // went well.
  EXPECT_EQ(on_end_run.status, 1);
  EXPECT_NE(on_end_run.err.find("planned failure at the end of the run"), std::string::npos)
    << on_end_run.err;
  // The path lists o before p, so the output had ended the run by the time p failed. The clean-up
  // after the failure must not call it again.
  EXPECT_EQ(count(on_end_run.out, "o endRun 3"), 1) << on_end_run.out;
}

TEST(RuntimeJobs, CommandLineOverrides)
{
  auto r = run_art("process_name: T\n" + source5 +
                     "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n",
                   { "-n", "2", "--nskip", "1" }, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // Skipping one event starts at 3:2, and two events from there end at 3:3. The whole output is
  // compared, so a trace of event 1 would fail, and so would a second beginRun.
  EXPECT_EQ(r.out, "beginRun 3\np event 3:2\np event 3:3\nendRun 3\n");

  // Help as soon as it is asked for, whatever follows; a bad option before it is an error.
  for (auto const& args :
       { std::vector<std::string>{ "--help" }, { "-h", "--bogus" }, { "-c", "job.fcl", "-h" } }) {
    // The configuration is empty: help is answered while the options are read, before one is
    // needed.
    auto help = run_art("", args);
    EXPECT_EQ(help.status, 0) << args.front();
    // rfind with position 0 tests for the start of the text, so nothing may be printed before the
    // usage line.
    EXPECT_EQ(help.out.rfind("Usage: art -c", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
  auto bogus = run_art("", { "--bogus", "-h" });
  // Options are taken in order, so --bogus is met before -h can ask for help. The usage text then
  // goes to standard error, after the message and an empty line.
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err.rfind("art: unknown option --bogus\n\nUsage: art -c", 0), 0u) << bogus.err;
  auto no_value = run_art("", { "-c" });
  EXPECT_EQ(no_value.status, 2);
  EXPECT_EQ(no_value.err.rfind("art: -c needs a value\n", 0), 0u) << no_value.err;
}

TEST(RuntimeJobs, OptionsArtUsersType)
{
  std::string const printer = "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n";
  std::string const job = "process_name: T\n" + source5 + printer;

  auto version = run_art("", { "--version" });
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("art (trevan) ", 0), 0u) << version.out;

  // One thread: -j 1 runs, anything else is refused before the job starts.
  auto one = run_art(job, { "-j", "1", "--nevts", "1" }, plugin_env);
  // --nevts is the long form of -n here and keeps the accepted job to one event.
  EXPECT_EQ(one.status, 0) << one.err;
  // The message repeats the spelling that was typed, -j or --nthreads, together with its value, so
  // both spellings are tried.
  for (auto const& args : { std::vector<std::string>{ "-j", "4" }, { "--nthreads", "0" } }) {
    auto many = run_art(job, args, plugin_env);
    EXPECT_EQ(many.status, 2);
    EXPECT_EQ(many.err.rfind("art: " + args[0] + " " + args[1] +
                               ": this art processes events on one thread; only " + args[0] +
                               " 1 is accepted\n",
                             0),
              0u)
      << many.err;
  }

  // -e numbers the first event.
  auto estart = run_art(job, { "-e", "100", "-n", "2" }, plugin_env);
  ASSERT_EQ(estart.status, 0) << estart.err;
  // -e moves only the event number; the run stays the 3 of the configuration, and two events from
  // 100 on are 100 and 101.
  EXPECT_EQ(estart.out, "beginRun 3\np event 3:100\np event 3:101\nendRun 3\n");

  // --timing and --memcheck add their tables, --trace a line per transition and call.
  auto looked = run_art(job, { "--timing", "--memcheck", "--trace" }, plugin_env);
  ASSERT_EQ(looked.status, 0) << looked.err;
  // The 5 in the last column is the number of events measured; the three columns before it are
  // times and vary from run to run, so the pattern leaves them open.
  EXPECT_TRUE(std::regex_search(
    looked.err, std::regex{ R"(TimeTracker full event +[0-9.]+ +[0-9.]+ +[0-9.]+ +5\n)" }))
    << looked.err;
  EXPECT_TRUE(std::regex_search(
    looked.err, std::regex{ R"(TimeTracker p \(RtPrinter\) +[0-9.]+ +[0-9.]+ +[0-9.]+ +5\n)" }))
    << looked.err;
  EXPECT_TRUE(std::regex_search(
    looked.err,
    std::regex{ R"(MemoryTracker now [0-9.]+, peak after an event [0-9.]+ \(run: 3 )" }))
    << looked.err;
  EXPECT_NE(looked.err.find("MemoryTracker p (RtPrinter)"), std::string::npos) << looked.err;
  // The number of plus signs gives the depth: one for the job, two for a run, three for a subrun,
  // four for an event and for module calls. Each line is looked up by itself, so their order is
  // not checked here.
  for (auto const* line :
       { "+ begin job\n", "++ begin run 3\n", "+++ begin subRun 0\n",
         "++++ event run: 3 subRun: 0 event: 5\n", "++++ module p (RtPrinter): event 3:0:5\n",
         "++++ module p (RtPrinter): endRun\n", "+ end job\n" })
    EXPECT_NE(looked.err.find(line), std::string::npos) << line << "\n" << looked.err;

  // --config-out writes the configuration and runs the job.
  auto dumped = run_art(job, { "--config-out", "seen.fcl", "-n", "1" }, plugin_env);
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.out, "beginRun 3\np event 3:1\nendRun 3\n");
  // The configuration asks for five events and the option for one. Finding 1 in the written file
  // shows that options are applied before the configuration is written.
  EXPECT_NE(trevan::test::slurp(dumped.dir / "seen.fcl").find("maxEvents: 1\n"), std::string::npos);
  auto unwritable = run_art(job, { "--config-out", "no/such/folder/seen.fcl" }, plugin_env);
  // Status 1 and not 2: the command line is correct, but the file cannot be created because its
  // folder does not exist.
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write the configuration to no/such/folder/seen.fcl"),
            std::string::npos)
    << unwritable.err;
}

TEST(RuntimeJobs, ProgressIntervalAsArtUsersSetIt)
{
  // The dotted name sets one destination without the tables around it. reportEvery: 3 replaces the
  // default steps 1, 2, 5, 10 by the first record and each multiple of three.
  auto r = run_art("process_name: T\nsource: { module_type: EmptyEvent maxEvents: 7 }\n"
                   "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n"
                   "services.message.destinations.console: { type: cout categories: { "
                   "ArtReport: { reportEvery: 3 } } }\n",
                   {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The destination is standard output, so that is where they go.
  for (auto const* nth : { "1st", "3rd", "6th" })
    EXPECT_NE(r.out.find(std::string{ "Begin processing the " } + nth + " record"),
              std::string::npos)
      << nth << "\n"
      << r.out;
  // Seven events give records 1, 3 and 6; the next would be 9.
  EXPECT_EQ(count(r.out, "Begin processing the "), 3) << r.out;
}

TEST(RuntimeJobs, PathsAreTheSequencesOfPhysicsWhateverTheirNames)
{
  // Any sequence of physics other than trigger_paths and end_paths is a path, also one whose
  // name looks like a framework key.
  auto r = run_art("process_name: T\n" + source5 +
                     "physics: { analyzers: { p: { module_type: RtPrinter } } outputs_: [p] "
                     "end_paths: [outputs_] }\n",
                   { "-n", "1" }, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  // p is reached through `outputs_` alone, so its lines show that the sequence was run as a path.
  EXPECT_EQ(r.out, "beginRun 3\np event 3:1\nendRun 3\n");
}

TEST(RuntimeJobs, DebugConfigPrintsTheCanonicalConfiguration)
{
  // Names alphabetically, three spaces per level, one sequence element per line, canonical
  // numbers; the prolog's names are not part of the configuration.
  auto r = run_art("BEGIN_PROLOG\nbase: { module_type: EmptyEvent maxEvents: 2.0e1 }\nEND_PROLOG\n"
                   "source: @local::base\nsource.ratio: [.5, 0x10]\nprocess_name: T\n",
                   { "--debug-config", "-" });
  ASSERT_EQ(r.status, 0) << r.err;
  // 2.0e1 becomes 20, .5 becomes 5e-1 and the hexadecimal 0x10 becomes 16. `ratio` was added after
  // the prolog's table was copied, and takes its alphabetical place behind module_type. Neither
  // `base` nor the prolog shows up.
  EXPECT_EQ(r.out, "process_name: \"T\"\n"
                   "source: {\n"
                   "   maxEvents: 20\n"
                   "   module_type: \"EmptyEvent\"\n"
                   "   ratio: [\n"
                   "      5e-1,\n"
                   "      16\n"
                   "   ]\n"
                   "}\n");
}

TEST(RuntimeJobs, AnnotatedConfigurationSaysWhereEachValueWasSet)
{
  // A value from an included file, a prolog copied with @local:: (its members where the prolog
  // defined them), an override at the end, an element set by index, the options' own values.
  auto const dir = trevan::test::fresh_dir("trevan-job");
  // The unnamed stream is destroyed at the end of this statement, so the file is complete and
  // closed before a job includes it.
  std::ofstream{ dir / "common.fcl" } << "BEGIN_PROLOG\n"
                                         "base: {\n"
                                         "  module_type: EmptyEvent\n"
                                         "  firstRun: 7\n"
                                         "}\n"
                                         "END_PROLOG\n";
  std::string const job = "#include \"common.fcl\"\n"
                          "process_name: T\n"
                          "source: @local::base\n"
                          "physics: { analyzers: { p: { module_type: RtPrinter } }\n"
                          "  e: [ p,\n"
                          "       p ] }\n"
                          "source.firstRun: 9\n"
                          "physics.e[1]: p\n";
  auto r = run_art(job, { "--debug-config", "-", "--annotate", "-n", "3", "--timing" },
                   { "FHICL_FILE_PATH=" + dir.string() }, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "physics: {\n"
                   "   analyzers: {\n"
                   "      p: {\n"
                   "         module_type: \"RtPrinter\"  # job.fcl:4\n"
                   "      }\n"
                   "   }\n"
                   "   e: [  # job.fcl:5\n"
                   "      \"p\",\n"
                   "      \"p\"  # job.fcl:8\n"
                   "   ]\n"
                   "}\n"
                   "process_name: \"T\"  # job.fcl:2\n"
                   "services: {\n"
                   "   TimeTracker: {}  # art --timing\n"
                   "}\n"
                   "source: {\n"
                   "   firstRun: 9  # job.fcl:7\n"
                   "   maxEvents: 3  # art -n\n"
                   "   module_type: \"EmptyEvent\"  # " +
                     (dir / "common.fcl").string() +
                     ":3\n"
                     "}\n");
  // The annotated text is still FHiCL: it reads back to the same configuration.
  auto again = run_art(r.out, { "--debug-config", "-" }, plugin_env);
  // The annotated text already contains what -n and --timing added, so reading it back needs
  // neither option. The plain dump of the original job has to be given both again to be
  // comparable.
  auto plain = run_art(job, { "--debug-config", "-", "-n", "3", "--timing" },
                       { "FHICL_FILE_PATH=" + dir.string() }, dir);
  EXPECT_EQ(again.out, plain.out);
  // Without a dump there is nothing to annotate.
  auto alone = run_art(job, { "--annotate" }, plugin_env);
  // A wrong combination of options counts as a command-line error, hence 2 and a message that
  // names the options it goes with.
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err.rfind("art: --annotate goes with --debug-config or --config-out\n", 0), 0u)
    << alone.err;
}

TEST(RuntimeJobs, BadConfigurationsFailWithOneClearLine)
{
  struct Case
  {
    // Most of these texts leave out process_name, and still the fault under test is the one
    // reported.
    std::string fcl;
    // A part of the message. The search for a library, for example, is checked up to "in ",
    // because the folders after it depend on the build.
    std::string expected;
  };
  std::vector<Case> const cases{
    { source5 + "physics: { filters: { f: { module_type: RtEveryNthFilter } } t: [f] }\n",
      "art: Can't find key: n (while constructing module \"f\" (RtEveryNthFilter))" },
    { source5 + "physics: { producers: { x: { module_type: NoSuchThing } } t: [x] }\n",
      "no library for module type \"NoSuchThing\": looked for lib*_NoSuchThing_module.so in " },
    { source5 + "physics: { producers: { x: { module_type: NoFactory } } t: [x] }\n",
      "does not define moduleType" },
    { source5 + "physics: { analyzers: { x: { module_type: RtPrinter } } t: [y] }\n",
      "path \"t\" names \"y\", which is not a configured module" },
    { source5 + "physics: { producers: { x: { module_type: RtPrinter } } t: [x] }\n",
      "module \"x\" is configured under physics.producers, but its type RtPrinter is an analyzer" },
    { source5 + "physics: { analyzers: { x: { module_type: RtPrinter } } t: [x, o] }\n"
                "outputs: { o: { module_type: RtPrinter } }\n",
      "(it belongs under physics.analyzers)" },
    { source5 + "physics: { analyzers: { x: { module_type: RtPrinter } } e: [x] }\n"
                "outputs: { x: { module_type: RtOutput } }\n",
      "module label \"x\" is used twice" },
    { source5 + "physics: { analyzers: { x: { module_type: RtPrinter } } e: [x] end_paths: [f] }\n",
      "\"f\" is listed as a path but physics.f is not a sequence of module labels" },
    { source5 + "physics: { filters: { f: { module_type: RtEveryNthFilter n: 2 } }\n"
                "  analyzers: { x: { module_type: RtPrinter } } t: [f, x] }\n",
      "path \"t\" mixes producers or filters with analyzers or outputs" },
    { source5 + "physics: { analyzers: { x: { module_type: RtPrinter } } e: [x, o] }\n"
                "outputs: { o: { module_type: RtOutput SelectEvents: [e] } }\n",
      "output \"o\" selects events of \"e\", which is not a trigger path" },
    { "process_name: T\nphysics: { producers: { a: { module_type: RtIntProducer } } \n  t: [a\n",
      "Parse error: job.fcl:4:1: missing ']'" },
  };
  for (auto const& c : cases) {
    auto r = run_art(c.fcl, {}, plugin_env);
    EXPECT_EQ(r.status, 1) << c.fcl;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.fcl << "\n---\n" << r.err;
    // One newline means that the error is the only line: no progress and no report of a job that
    // ran partly.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("art: ", 0), 0u) << r.err;
  }
}

TEST(RuntimeJobs, UnknownParametersAreNamedWithTheNearestKnownName)
{
  std::string const printer = "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n";
  struct Case
  {
    // Shown by SCOPED_TRACE when a check fails, as several of the texts look alike.
    std::string name;
    std::string fcl;
    std::string expected = {}; // in the one line of the error; empty: the job runs
  };
  // Known names are listed with capitals first, so SelectEvents comes before module_type. The
  // first case writes out the whole list of RtPrinter, so a parameter added to that module has to
  // be added there. The later cases cover allow_unknown_parameters: a list frees only the names in
  // it, true frees all, and another type of value is itself an error.
  std::vector<Case> const cases{
    { .name = "module",
      .fcl = source5 + "physics: { analyzers: { p: { module_type: RtPrinter prodct: a } } e: [p] }",
      .expected = "art: Configuration: unknown parameter \"prodct\" for module p (RtPrinter); "
                  "known: fail_end_run, log_at_begin_run, log_category, log_errors, log_severity, "
                  "module_type, "
                  "product, sleep_ms; "
                  "did you mean \"product\"?\n" },
    { .name = "two names, each with its nearest",
      .fcl = source5 + "physics: { filters: { f: { module_type: RtEveryNthFilter n: 2 m: 1 "
                       "modul_type: x } } t: [f] }",
      .expected = "unknown parameters \"m\", \"modul_type\" for module f (RtEveryNthFilter); "
                  "known: module_type, n; for \"m\" did you mean \"n\"?; "
                  "for \"modul_type\" did you mean \"module_type\"?" },
    { .name = "output (names its base class reads are known)",
      .fcl = source5 + "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p, o] }\n"
                       "outputs: { o: { module_type: RtOutput SelectEvent: [t] } }",
      .expected = "for module o (RtOutput); known: SelectEvents, module_type, outputCommands; "
                  "did you mean \"SelectEvents\"?" },
    { .name = "source",
      .fcl = "source: { module_type: EmptyEvent maxEvent: 5 }\n" + printer,
      .expected = "unknown parameter \"maxEvent\" for the source (EmptyEvent); known: " },
    { .name = "service",
      .fcl = source5 + printer + "services: { RtCounter: { strat: 3 } }",
      .expected = "unknown parameter \"strat\" for service RtCounter; known: start; "
                  "did you mean \"start\"?" },
    { .name = "scheduler",
      .fcl = source5 + printer + "services.scheduler.wantSumary: false",
      .expected = "for services.scheduler; known: SkipEvent, wantSummary; "
                  "did you mean \"wantSummary\"?" },
    { .name = "allowed by name",
      .fcl = source5 + "physics: { analyzers: { p: { module_type: RtPrinter shared_key: 1 "
                       "allow_unknown_parameters: [shared_key] } } e: [p] }" },
    { .name = "allowed by name, another name still caught",
      .fcl = source5 + "physics: { analyzers: { p: { module_type: RtPrinter shared_key: 1 "
                       "sleepms: 1 allow_unknown_parameters: [shared_key] } } e: [p] }",
      .expected = "unknown parameter \"sleepms\" for module p (RtPrinter)" },
    { .name = "every name allowed",
      .fcl = source5 + "physics: { analyzers: { p: { module_type: RtPrinter a: 1 b: 2 "
                       "allow_unknown_parameters: true } } e: [p] }" },
    { .name = "allowance of the wrong shape",
      .fcl = source5 + "physics: { analyzers: { p: { module_type: RtPrinter "
                       "allow_unknown_parameters: 3 } } e: [p] }",
      .expected = "allow_unknown_parameters must be true, false or a sequence of parameter names" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The newline is added here because the texts end without one. One event is enough for the
    // cases that are expected to run.
    auto r = run_art("process_name: T\n" + c.fcl + "\n", { "-n", "1" }, plugin_env);
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      // An empty text would be found in any output, so the checks below could say nothing about
      // these cases.
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(RuntimeJobs, FirstSignalEndsRunAndJobNormallySecondStopsAtOnce)
{
  // Each event takes a while, so that the signals arrive while one is being processed.
  std::string const job = R"(process_name: T
source: { module_type: EmptyEvent firstRun: 4 }
outputs: { o: { module_type: RtOutput } }
physics: { analyzers: { p: { module_type: RtPrinter sleep_ms: 300 } } e: [p, o] }
)";
  for (int sig : { SIGINT, SIGTERM, SIGHUP }) {
    std::string const name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    SCOPED_TRACE(name);
    // No maxEvents is given, so the source goes on until the signal comes. start_art hands back
    // the process while it is running, and finish() collects its result.
    auto running = trevan::test::start_art(job, {}, plugin_env);
    // The signal may only be sent once an event is under way; sent earlier, it could arrive before
    // the job is ready for it.
    ASSERT_TRUE(running.wait_for_stderr("Begin processing the 1st record"));
    kill(running.pid, sig);
    auto const r = running.finish();
    // The shell's convention for signals: 130 for SIGINT (2), 143 for SIGTERM (15) and 129 for
    // SIGHUP (1).
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    // The event under way was finished and written, the run ended by the output, the job ended.
    EXPECT_GE(count(r.out, "o writes 4:"), 1) << r.out;
    // An orderly stop ends the run through the output once, as at the normal end of a job.
    EXPECT_EQ(count(r.out, "o endRun 4"), 1) << r.out;
    EXPECT_NE(r.out.find("endRun 4"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("art: stopped by " + name + " after "), std::string::npos) << r.err;
    EXPECT_NE(
      r.err.find("Art has completed and will exit with status " + std::to_string(128 + sig)),
      std::string::npos)
      << r.err;
    std::filesystem::remove_all(r.dir);
  }

  // A second signal does not wait for the event.
  auto running = trevan::test::start_art(job, {}, plugin_env);
  ASSERT_TRUE(running.wait_for_stderr("Begin processing the 1st record"));
  kill(running.pid, SIGINT);
  // Two signals of one kind sent close together can merge into a single pending one. Waiting for
  // the message makes sure that the first has been handled, so the next really counts as the
  // second.
  ASSERT_TRUE(running.wait_for_stderr("SIGINT received"));
  kill(running.pid, SIGINT);
  auto const r = running.finish();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  // Neither the printer nor the output ended the run: the process left without the closing
  // transitions. The status is the same as after one signal, so this is what tells the two ways
  // apart.
  EXPECT_EQ(count(r.out, "endRun"), 0) << r.out;
  std::filesystem::remove_all(r.dir);
}

TEST(RuntimeJobs, MessageSummaryCountsWhatWasLogged)
{
  auto r =
    run_art("process_name: T\n" + source5 +
              "physics: { analyzers: { p: { module_type: RtPrinter log_errors: true } } e: [p] }\n",
            {}, plugin_env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto const summary = r.err.find("MessageLogger Summary");
  ASSERT_NE(summary, std::string::npos) << r.err;
  // One error for each of the five events and none suppressed. The category is the module type
  // because log_category is not set.
  EXPECT_TRUE(std::regex_search(r.err.substr(summary), std::regex{ R"(Error +RtPrinter +5 +0\n)" }))
    << r.err;
  // It comes last, before the closing line.
  EXPECT_LT(summary, r.err.find("Art has completed"));
  // Together with the check above this fixes the order: time report, message summary, closing
  // line.
  EXPECT_GT(summary, r.err.find("TimeReport"));

  // Nothing logged, no summary.
  auto quiet = run_art("process_name: T\n" + source5 +
                         "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n",
                       {}, plugin_env);
  // This job also writes progress lines and reports, so those do not count as logged messages.
  EXPECT_EQ(quiet.err.find("MessageLogger Summary"), std::string::npos) << quiet.err;
}

TEST(RuntimeJobs, SourceLimitsAreRefusedOrHonouredWithoutGeneratingSkippedEvents)
{
  std::string const printer = "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n";
  // -s with a source that reads no files.
  auto s = run_art("process_name: T\n" + source5 + printer, { "-s", "run.root" }, plugin_env);
  // A list of files that the source would ignore is refused, so that nobody takes generated events
  // for the contents of run.root.
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("-s names input files, but the configured source is EmptyEvent"),
            std::string::npos)
    << s.err;
  EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;

  // -1 is the default of maxEvents and stands for no limit, so -2 is the first value that has no
  // meaning.
  for (auto const* n : { "-2", "-100" }) {
    auto m = run_art("process_name: T\n" + source5 + printer, { "-n", n }, plugin_env);
    EXPECT_EQ(m.status, 1) << n;
    EXPECT_NE(m.err.find("source.maxEvents " + std::string{ n } + " is invalid"), std::string::npos)
      << m.err;
  }

  // A huge skip moves the numbering (across runs too) without making the skipped events.
  auto skip = run_art(
    "process_name: T\nsource: { module_type: EmptyEvent maxEvents: 2 numberEventsInRun: 1000 }\n" +
      printer,
    { "--nskip", "1000000001" }, plugin_env);
  // At 1000 events to a run, 1000000001 skipped events are 1000000 full runs and one event more.
  // Counting from 1:1, the first event made is therefore 1000001:2, and the second follows in the
  // same run.
  ASSERT_EQ(skip.status, 0) << skip.err;
  EXPECT_EQ(skip.out, "beginRun 1000001\np event 1000001:2\np event 1000001:3\nendRun 1000001\n");

  // Beyond what the numbering can hold: refused, naming the parameter.
  auto beyond =
    run_art("process_name: T\n" + source5 + printer, { "--nskip", "1000000000000" }, plugin_env);
  // source5 sets no numberEventsInRun, so all events stay in run 3 and the skip would need an
  // event number beyond the 32-bit maximum of 4294967295.
  EXPECT_EQ(beyond.status, 1);
  EXPECT_NE(beyond.err.find("skipEvents"), std::string::npos) << beyond.err;
  EXPECT_NE(beyond.err.find("4294967295"), std::string::npos) << beyond.err;
}

TEST(RuntimeJobs, PrintDescriptionListsEachParameterWithItsDefault)
{
  struct Case
  {
    std::string type;
    // Pieces looked up one by one, so neither their order nor the text between them is checked.
    // The leading spaces are part of the format: a parameter with a default is shown commented
    // out, one without, such as n, as a line to fill in.
    std::vector<std::string> lines; // each in the listing
  };
  for (auto const& c : {
         Case{ "RtPrinter",
               { "    module_type : RtPrinter (analyzer)\n",
                 "    library     : " RT_PLUGIN_DIR "/librt_RtPrinter_module.so\n",
                 "    ## prints each transition it sees\n", "    <module_label>: {\n",
                 "       module_type: RtPrinter\n",
                 "       ## the label of a std::vector<int> to print\n",
                 "     # product: \"\"  # default\n", "     # sleep_ms: 0  # default\n" } },
         Case{ "RtEveryNthFilter",
               { "(filter)\n", "       ## the divisor\n", "       n: <unsigned>\n" } },
         // What the runtime reads for every output and every source is listed with them.
         Case{ "RtOutput",
               { "(output)\n", "     # SelectEvents: []  # default\n",
                 "     # outputCommands: [\"keep *\"]  # default\n" } },
         Case{ "EmptyEvent",
               { "    source      : EmptyEvent\n", "    source: {\n",
                 "       module_type: EmptyEvent\n", "     # maxEvents: -1  # default\n",
                 "     # firstRun: 1  # default\n" } },
         Case{ "RtCounter",
               { "    service     : RtCounter\n", "    services.RtCounter: {\n",
                 "     # start: 0  # default\n" } },
         Case{ "TimeTracker",
               { "    library     : (built into art)\n", "       ## (no parameters)\n" } },
         // The runtime's own tables of services, as art users know them.
         Case{ "message",
               { "    services.message: {\n", "     # oncePerEvent: true  # default\n",
                 "     # destinations: { ... }\n" } },
         Case{ "scheduler",
               { "     # SkipEvent: []  # default\n", "     # wantSummary: true  # default\n" } },
         Case{ "RtThrower", { "    RtThrower registers no description of its parameters" } },
       }) {
    SCOPED_TRACE(c.type);
    auto r = run_art("", { "--print-description", c.type }, plugin_env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Describing a plug-in writes to standard output only, including the case of RtThrower, which
    // has no description to show.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string(100, '=') + "\n\n", 0), 0u) << r.out;
    for (auto const& line : c.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  // Several at once; the project's own plug-ins beside the test ones.
  auto both = run_art("", { "--print-description", "RtPrinter", "FileDumperOutput" }, plugin_env);
  EXPECT_EQ(both.status, 0) << both.err;
  // Two descriptions are framed by three rules: one at the top, one between them and one at the
  // end.
  EXPECT_EQ(count(both.out, std::string(100, '=')), 3) << both.out;
  EXPECT_NE(both.out.find("     # wantProvenance: false  # default\n"), std::string::npos)
    << both.out;

  // A type nobody provides: the nearest names, and a failing status.
  auto unknown = run_art("", { "--print-description", "RtPrinterr" }, plugin_env);
  // An unknown type is a failed request and gives 1, whereas the option without a type, below, is
  // a wrong command line and gives 2.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "art: Configuration: no module, source or service of type \"RtPrinterr\" "
                         "on the plug-in path; did you mean RtPrinter? (art --print-available "
                         "lists them all)\n");
  auto none = run_art("", { "--print-description" }, plugin_env);
  EXPECT_EQ(none.status, 2);

  auto listed = run_art("", { "--print-available", "modules" }, plugin_env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The text after the name is the module's own description, the same line that
  // --print-description shows after "##". The spaces between them may vary with the width of the
  // longest name.
  EXPECT_TRUE(
    std::regex_search(listed.out, std::regex{ "\n  RtPrinter +prints each transition it sees\n" }))
    << listed.out;
  // The word "modules" limits the listing, so the heading for sources has to be absent.
  EXPECT_EQ(listed.out.find("Sources:"), std::string::npos) << listed.out;
}

TEST(RuntimeJobs, ADescriptionThatDisagreesWithWhatTheModuleReadsIsReported)
{
  // RtDrifting disagrees with its description in two ways, a different default and a parameter
  // that is not listed, and each gets a line of its own.
  auto r = run_art("process_name: T\n" + source5 +
                     "physics: { producers: { d: { module_type: RtDrifting } } t: [d] }\n",
                   {}, plugin_env);
  // The disagreement is only reported; the job runs on and succeeds.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("art: the parameter description of module d (RtDrifting) is out of date: "
                       "the default of \"offset\" is 0, its description says 1\n"),
            std::string::npos)
    << r.err;
  EXPECT_NE(r.err.find("art: the parameter description of module d (RtDrifting) is out of date: "
                       "it reads \"scale\" (default 2), which its description does not list\n"),
            std::string::npos)
    << r.err;
  // A module that reads what its description says gets no such line.
  auto fine = run_art("process_name: T\n" + source5 +
                        "physics: { analyzers: { p: { module_type: RtPrinter } } e: [p] }\n",
                      {}, plugin_env);
  ASSERT_EQ(fine.status, 0) << fine.err;
  // The check looks for the common words of both reports, so either of them would make it fail.
  EXPECT_EQ(fine.err.find("parameter description"), std::string::npos) << fine.err;
}

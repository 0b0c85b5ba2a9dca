// MonitorLiveTime on hand-made trigger fragments and on simulated runs, against both
// conditions-database back ends: the printed summary, the stored vantor.livetime row, the
// logged faults, and OnlineRunInfo reading the row back in a later pass.

#include "MonitorLiveTimeJob.h"

#include "ArtModules/OnlineEvent.hh"
#include "sim/EventGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::livetime;

namespace {

  // Captured log entries are filtered by this category before their texts are compared. An entry
  // under another category goes unnoticed unless a test also compares the size of the whole log.
  constexpr char const* category = "MonitorLiveTime";

  // Passes both numbers through without normalizing or range checks. The invalid-time case depends
  // on this: at(t0 + 1, 1000000) must reach the module as 1000000 us and not turn into t0 + 2.
  timeval at(long s, long us)
  {
    return timeval{ s, us };
  }

  // Trigger times around 1700000000 = 2023-11-14 22:13:20 UTC.
  constexpr long t0 = 1700000000;

  // A damaged fragment: a metadata area of one word, too small for the trigger time record.
  Event event_with_short_metadata(Trigger t)
  {
    // Keeps trigger_fragment from attaching a full time record first, so that the short area set
    // below is the fragment's one piece of metadata.
    t.metadata = false;
    auto frag = trigger_fragment(t);
    // The value is t0 + 3, plausible as seconds, so the content gives no hint of damage. What
    // makes the record unusable is its size, 8 bytes against the 32 of the full record.
    frag.setMetadata(std::uint64_t{ 1700000003 });
    return Fragments{ std::move(frag) };
  }

  // What the row of a run holds, as the database gives it back.
  struct Row
  {
    // Valid events alone; invalid ones appear in the printed summary but are not compared here.
    long events;
    // UTC text with trailing zeros of the fraction dropped: 10.500000 s in the summary reads
    // "22:13:30.5+00" here. Both back ends have to give the same text.
    std::string start, stop;
    double runtime_daq, runtime_gps, livetime, deadtime;
  };

  // Checks every field of the run's single row. A failed ASSERT leaves this function but not the
  // calling test, which goes on with its next step.
  void expect_row(ConditionsDb& db, int run, Row const& expected)
  {
    auto const row = db.stored(run);
    ASSERT_EQ(row.rows(), 1u) << "run " << run;
    EXPECT_EQ(row.get<std::string>("version", 0), "MonitorLiveTime");
    EXPECT_EQ(row.get<long>("run", 0), run);
    EXPECT_EQ(row.get<long>("events", 0), expected.events);
    EXPECT_EQ(row.get<std::string>("start", 0), expected.start);
    EXPECT_EQ(row.get<std::string>("stop", 0), expected.stop);
    // The tolerance is tighter than it looks. A double near 1.7e9 has steps of about 2.4e-7 s, so
    // subtracting two absolute times held as doubles could miss it; seconds and microseconds have
    // to be subtracted separately. It is also a hundredth of one 100 ns counter unit, so a single
    // miscounted unit shows.
    EXPECT_NEAR(row.get<double>("runtime_daq", 0), expected.runtime_daq, 1e-9);
    EXPECT_NEAR(row.get<double>("runtime_gps", 0), expected.runtime_gps, 1e-9);
    EXPECT_NEAR(row.get<double>("livetime_v1495", 0), expected.livetime, 1e-9);
    EXPECT_NEAR(row.get<double>("deadtime_v1495", 0), expected.deadtime, 1e-9);
  }

  class MonitorLiveTimeTest : public ::testing::TestWithParam<Backend>
  {
  protected:
    // Opened on the back end under test before the test body runs, and closed after the modules
    // created there are gone. Googletest builds a new fixture for each test and parameter, so rows
    // do not carry over between tests.
    ConditionsDb db_{ GetParam() };

    // Returns a new module with an empty configuration, so the defaults are what is tested.
    // Accounting carries over between runs only where a test keeps the same module.
    std::unique_ptr<art::ModuleBase> monitor()
    {
      return make_module("MonitorLiveTime", "", "livetime");
    }
  };

} // namespace

// Checks the same accounting three ways for each case: the printed text with its rounded numbers,
// the log, and the stored row with its finer values. In the overflow case the live time prints as
// 515.396 while the row must hold 515.3960754.
TEST_P(MonitorLiveTimeTest, SummaryAndStoredRow)
{
  struct Case
  {
    char const* what;
    std::vector<Event> events;
    // The printed missing time is runtime DAQ less live time less dead time, and may be negative.
    // In the first case it is 1.5001 - 0.3 - 0.0015 = 1.1986.
    std::string summary; // without the "run: " line
    // Complete texts in the order logged; an empty list means that the run must log nothing.
    std::vector<std::string> log;
    Row row;
  };
  // Counter values become seconds by the board run. From 5800 on a unit is 100 ns, so 0xFFFFFFFF
  // gives 429.4967295 s; at 5799 it is 20 ns and gives 85.8993459 s, together the 515.3960754 s of
  // the overflow case. Saturated counters are thus summed as well as counted. Time order is judged
  // by whole seconds: 9 after 12 logs -3 s, while 5.1 after 5.9 logs nothing and becomes the stop
  // time. GPS time is coarse seconds plus fine units of 20 ns: 20 + 12500000 * 20 ns = 20.25.
  Case const cases[] = {
    { "time flowing back: logged, stop time kept, event still accounted",
      { event_with({ .time = at(t0 + 10, 500000),
                     .live_raw = 1000000,
                     .inhibit_raw = 5000,
                     .gps_coarse_s = 10,
                     .counter = 1 }),
        event_with({ .time = at(t0 + 12, 100),
                     .live_raw = 1000000,
                     .inhibit_raw = 5000,
                     .gps_coarse_s = 12,
                     .counter = 2 }),
        event_with({ .time = at(t0 + 9, 999999),
                     .live_raw = 1000000,
                     .inhibit_raw = 5000,
                     .gps_coarse_s = 9,
                     .counter = 3 }) },
      "events: 3\ninvalid: 0\noverflow: 0\n"
      "start: 1700000010.500000\nstop: 1700000012.000100\n"
      "runtime DAQ: 1.5001\nruntime GPS: 12\n"
      "livetime v1495: 0.3\ndeadtime v1495: 0.0015\nmissing time: 1.1986\n",
      { "time is flowing back -3 s at event 3" },
      { 3, "2023-11-14 22:13:30.5+00", "2023-11-14 22:13:32.0001+00", 1.5001, 12, 0.3, 0.0015 } },

    { "overflow marker of either counter, from board run 5800 on; never before",
      { event_with({ .time = at(t0, 0), .live_raw = 0xFFFFFFFF, .board_run = 5800 }),
        event_with({ .time = at(t0 + 1, 0), .live_raw = 0xFFFFFFFF, .board_run = 5799 }),
        event_with({ .time = at(t0 + 2, 0), .inhibit_raw = 0xFFFFFFFF, .board_run = 5800 }) },
      "events: 3\ninvalid: 0\noverflow: 2\n"
      "start: 1700000000.000000\nstop: 1700000002.000000\n"
      "runtime DAQ: 2\nruntime GPS: 0\n"
      "livetime v1495: 515.396\ndeadtime v1495: 429.497\nmissing time: -942.893\n",
      {},
      { 3, "2023-11-14 22:13:20+00", "2023-11-14 22:13:22+00", 2, 0, 515.3960754, 429.4967295 } },

    { "two events in one second: the later one's microseconds, although smaller",
      { event_with({ .time = at(t0 + 5, 900000), .live_raw = 20, .inhibit_raw = 1 }),
        event_with({ .time = at(t0 + 5, 100000), .live_raw = 30, .inhibit_raw = 2 }) },
      "events: 2\ninvalid: 0\noverflow: 0\n"
      "start: 1700000005.900000\nstop: 1700000005.100000\n"
      "runtime DAQ: -0.8\nruntime GPS: 0\n"
      "livetime v1495: 5e-06\ndeadtime v1495: 3e-07\nmissing time: -0.800005\n",
      {},
      { 2, "2023-11-14 22:13:25.9+00", "2023-11-14 22:13:25.1+00", -0.8, 0, 5e-6, 3e-7 } },

    { "GPS time of the largest coarse second; a tie replaces it, a smaller one does not",
      { event_with({ .time = at(t0, 0), .gps_coarse_s = 20, .gps_fine_20ns = 25000000 }),
        event_with({ .time = at(t0 + 1, 0), .gps_coarse_s = 19, .gps_fine_20ns = 49999999 }),
        event_with({ .time = at(t0 + 2, 0), .gps_coarse_s = 20, .gps_fine_20ns = 12500000 }),
        event_with({ .time = at(t0 + 3, 0), .gps_coarse_s = 0, .gps_fine_20ns = 0 }) },
      "events: 4\ninvalid: 0\noverflow: 0\n"
      "start: 1700000000.000000\nstop: 1700000003.000000\n"
      "runtime DAQ: 3\nruntime GPS: 20.25\n"
      "livetime v1495: 0\ndeadtime v1495: 0\nmissing time: 3\n",
      {},
      { 4, "2023-11-14 22:13:20+00", "2023-11-14 22:13:23+00", 3, 20.25, 0, 0 } },

    { "a run without a valid event",
      { std::nullopt, Fragments{},
        Fragments{ trigger_fragment({ .live_raw = 7 }), trigger_fragment({ .live_raw = 9 }) },
        event_with({ .live_raw = 11, .metadata = false }) },
      "events: 0\ninvalid: 4\noverflow: 0\n"
      "start: 0.000000\nstop: 0.000000\n"
      "runtime DAQ: 0\nruntime GPS: 0\n"
      "livetime v1495: 0\ndeadtime v1495: 0\nmissing time: 0\n",
      { "0 fragment for V1495", "2 fragment for V1495" },
      { 0, "1970-01-01 00:00:00+00", "1970-01-01 00:00:00+00", 0, 0, 0, 0 } },

    { "trigger records whose time no clock shows, or whose metadata cannot hold it",
      { event_with({ .time = at(t0, 250), .live_raw = 10, .counter = 1 }),
        event_with({ .time = at(t0 + 1, 1000000), .live_raw = 10, .counter = 2 }),
        event_with({ .time = at(t0 + 2, -1), .live_raw = 10, .counter = 3 }),
        event_with({ .time = at(-5, 0), .live_raw = 10, .counter = 4 }),
        event_with_short_metadata({ .live_raw = 10, .counter = 5 }) },
      "events: 1\ninvalid: 4\noverflow: 0\n"
      "start: 1700000000.000250\nstop: 1700000000.000250\n"
      "runtime DAQ: 0\nruntime GPS: 0\n"
      "livetime v1495: 1e-06\ndeadtime v1495: 0\nmissing time: -1e-06\n",
      { "invalid trigger time 1700000001 s 1000000 us at event 2",
        "invalid trigger time 1700000002 s -1 us at event 3",
        "invalid trigger time -5 s 0 us at event 4",
        "trigger metadata of 8 bytes, shorter than the 32 of its record, at event 5" },
      { 1, "2023-11-14 22:13:20.00025+00", "2023-11-14 22:13:20.00025+00", 0, 0, 1e-6, 0 } },
  };

  // The cases share one database, so each needs its own run number for expect_row to find exactly
  // one row. The six cases use 6001 to 6006.
  art::RunNumber_t run = 6001;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = monitor();
    auto const printed = run_job(*m, run, c.events);
    EXPECT_EQ(printed.out, "run: " + std::to_string(run) + "\n" + c.summary);
    EXPECT_EQ(printed.log_texts(category), c.log);
    // The line above sees one category; equal sizes show that nothing was logged under any other.
    EXPECT_EQ(printed.log.size(), c.log.size());
    expect_row(db_, static_cast<int>(run), c.row);
    ++run;
  }
}

// Every run starts from zero, and each stores its own row. The summary keeps the default
// number format even when another module left standard output set otherwise.
TEST_P(MonitorLiveTimeTest, RunsAreAccountedSeparately)
{
  // One module serves both runs on purpose, since leftovers can only show in a module that is used
  // again. The first run leaves two valid events, one invalid one and a GPS time of 51; the second
  // has a smaller GPS time, 3, so a maximum that was not reset would still print 51.
  auto m = monitor();
  run_job(*m, 6101,
          { event_with({ .time = at(t0, 0), .live_raw = 100, .gps_coarse_s = 50 }),
            event_with({ .time = at(t0 + 1, 0), .live_raw = 100, .gps_coarse_s = 51 }),
            std::nullopt });
  // A stream without a buffer that merely holds the format settings. run_job swaps the buffer of
  // std::cout but leaves its format alone, so the settings made below do reach the module.
  std::ios saved{ nullptr };
  saved.copyfmt(std::cout);
  // With these settings in force the GPS time would print as +3.00 and the live time of 4e-06 as
  // +0.00.
  std::cout << std::fixed << std::setprecision(2) << std::showpos;
  auto const second =
    run_job(*m, 6102, { event_with({ .time = at(t0 + 7, 0), .live_raw = 40, .gps_coarse_s = 3 }) });
  // Restored before any expectation, so that later tests find the default format even if one fails
  // here.
  std::cout.copyfmt(saved);
  EXPECT_EQ(second.out, "run: 6102\nevents: 1\ninvalid: 0\noverflow: 0\n"
                        "start: 1700000007.000000\nstop: 1700000007.000000\n"
                        "runtime DAQ: 0\nruntime GPS: 3\n"
                        "livetime v1495: 4e-06\ndeadtime v1495: 0\nmissing time: -4e-06\n");
  // The first run's row is read after the second run was stored, which shows that the second
  // neither replaced nor changed it.
  expect_row(db_, 6101, { 2, "2023-11-14 22:13:20+00", "2023-11-14 22:13:21+00", 1, 51, 2e-5, 0 });
  expect_row(db_, 6102, { 1, "2023-11-14 22:13:27+00", "2023-11-14 22:13:27+00", 0, 3, 4e-6, 0 });
  EXPECT_EQ(db_.entries("vantor.livetime"), 2u);
}

// A database step that fails is logged; the summary is out already, nothing is stored and the
// run ends normally.
TEST_P(MonitorLiveTimeTest, DatabaseFailureIsLoggedAndStoresNothing)
{
  struct Case
  {
    char const* what;
    char const* dropped_column; // nullptr: the table is complete
    timeval time;
    std::string message;
  };
  // The last case has a complete table and a well-formed time: 1e14 s is not negative and has 0
  // us, so the event passes the accounting and the failure comes from the database, about three
  // million years past 1970.
  Case const cases[] = {
    { "table without version", "version", at(t0, 0),
      "column \"version\" does not exist in table vantor.livetime" },
    { "table without start", "start", at(t0, 0),
      "column \"start\" does not exist in table vantor.livetime" },
    { "table without deadtime_v1495", "deadtime_v1495", at(t0, 0),
      "column \"deadtime_v1495\" does not exist in table vantor.livetime" },
    { "a trigger time beyond the database's timestamps", nullptr, at(100000000000000, 0),
      "out of range" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A database for each case, because a dropped column would stay missing for the cases after
    // it. The row count below is taken from this one, not from the fixture's db_.
    ConditionsDb db{ GetParam() };
    if (c.dropped_column) db.drop_column("vantor.livetime", c.dropped_column);
    auto m = monitor();
    auto const printed = run_job(*m, 6301, { event_with({ .time = c.time, .live_raw = 10 }) });
    // Missing time is the last line of the summary, so finding it shows that printing got to the
    // end despite the failure.
    EXPECT_NE(printed.out.find("\nmissing time: "), std::string::npos) << printed.out;
    auto const log = printed.log_texts(category);
    ASSERT_EQ(log.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(log[0].rfind("exception: ", 0), 0u) << log[0];
    // A part of the text is enough, which leaves the remaining wording to the back end.
    EXPECT_NE(log[0].find(c.message), std::string::npos) << log[0];
    EXPECT_EQ(db.entries("vantor.livetime"), 0u);
  }
}

// A later pass: OnlineRunInfo puts the run's stored values into every event.
TEST_P(MonitorLiveTimeTest, LaterPassCarriesTheStoredRow)
{
  // Three of the four events are valid. Runtime is 100.9 - 0.25 = 100.65 s and live time is 3 *
  // 123456789 * 1e-7 = 37.0370367 s.
  std::vector<Event> const events = {
    event_with({ .time = at(t0, 250000), .live_raw = 123456789, .inhibit_raw = 1000 }),
    std::nullopt,
    event_with({ .time = at(t0 + 60, 0), .live_raw = 123456789, .inhibit_raw = 1000 }),
    event_with({ .time = at(t0 + 100, 900000), .live_raw = 123456789, .inhibit_raw = 1000 }),
  };
  auto m = monitor();
  auto const first = run_job(*m, 6401, events);
  EXPECT_NE(first.out.find("runtime DAQ: 100.65\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("livetime v1495: 37.037\n"), std::string::npos) << first.out;

  // This pass runs OnlineRunInfo alone, after the first job has ended and stored the row it is to
  // read.
  auto runinfo = make_module("OnlineRunInfo", "", "runinfo");
  std::vector<zorv::Online::RunInfo> seen;
  run_job({ runinfo.get() }, 6401, events, [&](art::EventPrincipal const& ep) {
    // A failed ASSERT in here leaves just the lambda, and the event is then missing from `seen`.
    // The record is copied because the event principal lives no longer than its turn in run_job's
    // loop.
    auto const* info = ep.findProduct<zorv::Online::RunInfo>("runinfo", "");
    ASSERT_NE(info, nullptr);
    seen.push_back(*info);
  });
  // Without this check an empty `seen` would skip the loop below and the test would pass.
  ASSERT_EQ(seen.size(), events.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].run_number, 6401);
    EXPECT_EQ(seen[i].event_number, static_cast<int>(i + 1));
    // Whole seconds, cut off and not rounded: 100.65 becomes 100.
    EXPECT_EQ(seen[i].run_time_s, 100);
    EXPECT_EQ(seen[i].live_time_s, 37);
    // The count comes from the stored row, so the event without a trigger collection is left out
    // of it, although that event receives a record too.
    EXPECT_EQ(seen[i].n_events, 3);
  }
}

// A simulated run, faults included: what the monitor sums is what the simulator put into the
// counters of the events it can account.
TEST_P(MonitorLiveTimeTest, SimulatedRunAgreesWithTruth)
{
  namespace sim = zorv::sim;
  // One board run on each side of 5800, where the counter unit and the meaning of 0xFFFFFFFF
  // change.
  for (int board_run : { 5799, 6002 }) {
    SCOPED_TRACE("board run " + std::to_string(board_run));
    sim::GeneratorConfig config;
    config.seed = 17;
    config.board_run = board_run;
    config.record_length = 64;
    config.trigger_mix = { 0, 0, 0, 0, 0.5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }; // pulser, random
    config.faults.trigger_missing_metadata = 0.02;
    config.faults.two_trigger_fragments = 0.02;
    config.faults.no_trigger_fragment = 0.02;
    config.faults.counter_overflow = 0.02;
    // Events with this fault stay among the valid ones below, as in the hand-made case of time
    // flowing back.
    config.faults.time_backwards = 0.02;
    sim::EventGenerator generator{ config };

    // Gives 6599 for board run 5799 and 6502 for 6002, so the two rows stay apart in the shared
    // database.
    art::RunNumber_t const run = 6500 + static_cast<art::RunNumber_t>(board_run % 100);
    constexpr std::uint32_t n_events = 1500;
    std::vector<Event> events;
    long valid = 0, invalid = 0, overflow = 0;
    double live = 0, dead = 0;
    for (std::uint32_t i = 1; i <= n_events; ++i) {
      auto ev = generator.generate(run, 0, i);
      auto const& t = ev.truth;
      bool const unusable =
        t.faults & (sim::fault::trigger_missing_metadata | sim::fault::two_trigger_fragments |
                    sim::fault::no_trigger_fragment);
      if (unusable) {
        ++invalid;
      } else {
        ++valid;
        // Added event by event in run order, since rounding in a sum of doubles depends on the
        // order and the row is compared to within a few units in the last place.
        live += t.live_time_100ns * 1e-7;
        dead += t.inhibit_time_100ns * 1e-7;
        // An event counts once even if both counters are saturated, and its marker values remain
        // in the sums.
        if (t.live_time_100ns == 0xFFFFFFFF || t.inhibit_time_100ns == 0xFFFFFFFF) ++overflow;
      }
      // Unusable events are handed over too, as the monitor has to recognize them by itself. The
      // truth was read before the fragments are moved out.
      events.emplace_back(std::move(ev.trigger));
    }
    ASSERT_GT(invalid, 0);
    // Makes sure that the simulated run contains what the comparison is about. Before board run
    // 5800 a full counter of 20 ns units is 858993459 units of 100 ns, so the marker value must
    // not occur in the truth.
    ASSERT_EQ(overflow > 0, board_run >= 5800);

    auto m = monitor();
    auto const printed = run_job(*m, run, events);
    std::ostringstream expected;
    expected << "events: " << valid << "\ninvalid: " << invalid << "\noverflow: " << overflow
             << "\n";
    EXPECT_NE(printed.out.find(expected.str()), std::string::npos) << printed.out;
    std::ostringstream sums;
    // Written with the default six digits, like the summary; the row below is compared at full
    // precision.
    sums << "livetime v1495: " << live << "\ndeadtime v1495: " << dead << "\n";
    EXPECT_NE(printed.out.find(sums.str()), std::string::npos) << printed.out;

    auto const row = db_.stored(static_cast<int>(run));
    ASSERT_EQ(row.rows(), 1u);
    EXPECT_EQ(row.get<long>("events", 0), valid);
    EXPECT_DOUBLE_EQ(row.get<double>("livetime_v1495", 0), live);
    EXPECT_DOUBLE_EQ(row.get<double>("deadtime_v1495", 0), dead);
  }
}

// Runs every test above once per back end, with the back end's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(backends, MonitorLiveTimeTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](auto const& info) { return std::string{ name(info.param) }; });

/*
 * Checks that run-level numbers read from the conditions database at begin of run reach the record
 * put into every event of that run. A job keeps one database and one module alive across runs, so
 * values left over from an earlier run would show. Each run's row must be stored before its
 * begin_run, and events follow it.
 */
#include "ArtModules/OnlineEvent.hh"
#include "ConditionsDb.h"
#include "ModuleHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace trevan::test;
using zorv::Online::RunInfo;

namespace {

  struct RunInfoJob
  {
    ConditionsDb db;
    std::unique_ptr<art::ModuleBase> module = make_module("OnlineRunInfo", "", "runinfo");

    void begin_run(int run)
    {
      db.enter_run(run);
      art::RunPrincipal rp{ art::RunID{ static_cast<art::RunNumber_t>(run) } };
      module->doBeginRun(rp);
    }
    // Returns a copy because the product belongs to the local principal. With no product it
    // returns -1 in the fields, so run_number == -1 means that nothing was put.
    RunInfo event(int run, int event)
    {
      art::EventPrincipal ep{ art::EventID{ static_cast<art::RunNumber_t>(run), 0,
                                            static_cast<art::EventNumber_t>(event) } };
      module->doEvent(ep);
      auto const* info = ep.findProduct<RunInfo>("runinfo", "");
      return info ? *info : RunInfo{ -1, -1, -1, -1, -1 };
    }
  };

} // namespace

TEST(OnlineRunInfo, RunValuesInEveryEvent)
{
  struct Case
  {
    std::string runtime_daq, livetime_v1495, events;
    int run_time_s, live_time_s, n_events;
  };
  // The columns are text, read as floating point and cut to int: "-7.9" gives -7, not -8, and
  // "1e9" still fits.
  Case const cases[] = {
    { "359.9", "300.2", "1234", 359, 300, 1234 },
    { "0", "-0.5", "0", 0, 0, 0 }, // truncation toward zero
    { "-7.9", "1e9", "-3", -7, 1000000000, -3 },
  };
  RunInfoJob job;
  int run = 6000;
  for (auto const& c : cases) {
    job.db.store_livetime(run, c.runtime_daq, c.livetime_v1495, c.events);
    job.begin_run(run);
    for (int event : { 1, 17 }) {
      RunInfo const info = job.event(run, event);
      EXPECT_EQ(info.run_number, run);
      EXPECT_EQ(info.event_number, event);
      EXPECT_EQ(info.run_time_s, c.run_time_s) << c.runtime_daq;
      EXPECT_EQ(info.live_time_s, c.live_time_s) << c.livetime_v1495;
      EXPECT_EQ(info.n_events, c.n_events) << c.events;
    }
    ++run;
  }
}

TEST(OnlineRunInfo, RunWithoutUsableRow)
{
  // Run 7000 succeeds first, so the module has good values that a failing begin of run could
  // wrongly leave in place.
  RunInfoJob job;
  job.db.store_livetime(7000, "10", "9", "5");
  job.begin_run(7000);
  EXPECT_EQ(job.event(7000, 1).run_time_s, 10);

  struct Case
  {
    char const* what;
    int run;
    bool store;
    std::string runtime_daq, livetime_v1495, events;
    char const* category;
  };
  // 1e12 seconds exceeds the 2147483647 of a 32-bit int; its row is found, so the error carries
  // the module's category instead of the database's.
  Case const cases[] = {
    // The entry must be of exactly that run: 7000's does not apply to 7001.
    { "no entry for the run", 7001, false, "", "", "", "dbi::get" },
    { "empty column", 7002, true, "", "9", "5", "dbi::get" },
    { "more seconds than an int holds", 7003, true, "1e12", "9", "5", "OnlineRunInfo" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.store) job.db.store_livetime(c.run, c.runtime_daq, c.livetime_v1495, c.events);
    try {
      job.begin_run(c.run);
      ADD_FAILURE() << "no exception";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), c.category) << e.explain_self();
    }
    // Events of that run get no record, rather than the previous run's values.
    EXPECT_EQ(job.event(c.run, 1).run_number, -1);
  }
}

#include "ArtModules/RunLiveTime.hh"
#include "ConditionsDb.h"
#include "ModuleHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

using namespace trevan::test;
using zorv::Online::LiveTime;

namespace {

  struct LiveTimeJob
  {
    ConditionsDb db;
    std::unique_ptr<art::ModuleBase> module = make_module("OnlineLiveTime", "", "livetime");

    // The row as MonitorLiveTime stores it, every value given as text.
    void store(int run, std::string const& events, std::string const& daq, std::string const& gps,
               std::string const& live, std::string const& dead)
    {
      auto row = db.service().latest(run, "vantor.livetime", "");
      row.wipe();
      row.set("version", 0, std::string{ "test" });
      row.set("run", 0, run);
      row.set("events", 0, events);
      row.set("start", 0, std::string{ "2027-01-02 22:00:00+00" });
      row.set("stop", 0, std::string{ "2027-01-02 22:00:19.904812+00" });
      row.set("runtime_daq", 0, daq);
      row.set("runtime_gps", 0, gps);
      row.set("livetime_v1495", 0, live);
      row.set("deadtime_v1495", 0, dead);
      db.service().insert(row, "test");
    }

    // Runs beginRun and endRun of a run; the product its endRun put, or nullptr.
    LiveTime const* run(int run, art::RunPrincipal& rp)
    {
      db.enter_run(run);
      module->doBeginRun(rp);
      module->doEndRun(rp);
      return rp.findProduct<LiveTime>("livetime", "");
    }
  };

} // namespace

TEST(OnlineLiveTime, RunProductHoldsTheRowsValuesExactly)
{
  struct Case
  {
    std::string events, daq, gps, live, dead;
  };
  // Values that whole seconds, floats or six printed digits would change.
  Case const cases[] = {
    { "200", "19.904812345678901", "19.90481234", "19.035612345678902", "0.0002" },
    { "4294967296", "359.9", "0", "429.4967295", "1e-7" },
    { "0", "0", "0", "0", "0" },
  };
  LiveTimeJob job;
  int run = 6001;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.daq);
    job.store(run, c.events, c.daq, c.gps, c.live, c.dead);
    art::RunPrincipal rp{ art::RunID{ static_cast<art::RunNumber_t>(run) } };
    LiveTime const* t = job.run(run, rp);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->run, static_cast<unsigned>(run));
    EXPECT_EQ(t->events, std::stoll(c.events));
    EXPECT_EQ(t->runtime_daq_s, std::strtod(c.daq.c_str(), nullptr));
    EXPECT_EQ(t->runtime_gps_s, std::strtod(c.gps.c_str(), nullptr));
    EXPECT_EQ(t->livetime_v1495_s, std::strtod(c.live.c_str(), nullptr));
    EXPECT_EQ(t->deadtime_v1495_s, std::strtod(c.dead.c_str(), nullptr));
    EXPECT_NE(t->start.find("22:00:00"), std::string::npos) << t->start;
    EXPECT_NE(t->stop.find("22:00:19.904812"), std::string::npos) << t->stop;
    ++run;
  }
}

TEST(OnlineLiveTime, RowWithoutTheOptionalColumns)
{
  // A row written by another tool, with only what OnlineRunInfo reads.
  LiveTimeJob job;
  auto row = job.db.service().latest(6100, "vantor.livetime", "");
  row.wipe();
  row.set("version", 0, std::string{ "test" });
  row.set("run", 0, 6100);
  row.set("events", 0, 200);
  row.set("runtime_daq", 0, 20.75);
  row.set("livetime_v1495", 0, 19.5);
  job.db.service().insert(row, "test");
  art::RunPrincipal rp{ art::RunID{ 6100 } };
  LiveTime const* t = job.run(6100, rp);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->runtime_daq_s, 20.75);
  EXPECT_EQ(t->livetime_v1495_s, 19.5);
  EXPECT_TRUE(std::isnan(t->runtime_gps_s));
  EXPECT_TRUE(std::isnan(t->deadtime_v1495_s));
  EXPECT_EQ(t->start, "");
}

TEST(OnlineLiveTime, RunWithoutItsRowGetsNoProduct)
{
  LiveTimeJob job;
  job.store(7000, "5", "10", "10", "9", "1");
  art::RunPrincipal first{ art::RunID{ 7000 } };
  ASSERT_NE(job.run(7000, first), nullptr);
  // 7000's row does not apply to 7001: the run start fails with the database layer's error and
  // the run's end puts nothing, rather than the previous run's values.
  art::RunPrincipal rp{ art::RunID{ 7001 } };
  job.db.enter_run(7001);
  try {
    job.module->doBeginRun(rp);
    ADD_FAILURE() << "no exception";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "dbi::get") << e.explain_self();
  }
  job.module->doEndRun(rp);
  EXPECT_EQ(rp.findProduct<LiveTime>("livetime", ""), nullptr);
}

// The live-time jobs end to end, with the real executable: fcl/livetime.fcl accounts a
// simulated run (checked against the simulator's truth, printed by a probe analyzer) and
// stores its row; fcl/livetime_runinfo.fcl then reads the recorded run back and OnlineRunInfo
// puts the stored values into every event. On both database back ends.

#include "test/common/JobRunner.h"
#include "test/common/PgTestServer.h"

#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"
#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "quellarcore/ArtServices/zorvdb_spool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace trevan::test;

namespace {

  std::vector<std::string> const probe_env{ "ART_PLUGIN_PATH=" LIVETIME_PLUGIN_DIR };
  constexpr int run = 6001;
  constexpr int n_events = 100;

  // "key: value" lines of a job's standard output; the last one of a key wins.
  std::map<std::string, std::string> lines(std::string const& out)
  {
    std::map<std::string, std::string> values;
    std::istringstream in{ out };
    for (std::string line; std::getline(in, line);) {
      auto const colon = line.find(": ");
      if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
  }

  std::string formatted(double value)
  {
    std::ostringstream os;
    os << value;
    return os.str();
  }

  class MonitorLiveTimeJobs : public ::testing::TestWithParam<std::string>
  {
  protected:
    void SetUp() override
    {
      dir_ = fresh_dir("trevan-livetime-job");
      if (GetParam() == "postgresql") {
        auto& server = pg_test_server::shared();
        dbname_ = server.create_database();
        port_ = std::to_string(server.port());
        services_ = "services.DBInterface: { backend: \"postgresql\" host: \"127.0.0.1\" port: \"" +
                    port_ + "\" user: \"postgres\" dbname: \"" + dbname_ + "\" create: true }\n";
      }
    }
    // The conditions database the jobs used, as the jobs reach it.
    std::unique_ptr<zorv::db::connection> database() const
    {
      if (GetParam() == "postgresql") {
        zorv::db::postgresql_settings s;
        s.host = "127.0.0.1";
        s.port = port_;
        s.user = "postgres";
        s.dbname = dbname_;
        return zorv::db::open_postgresql(s);
      }
      return zorv::db::open_sqlite({ (dir_ / "conditions.sqlite").string(), false });
    }

    JobResult run_job(std::string const& fcl)
    {
      return run_art(fcl + services_, {}, probe_env, dir_);
    }

    std::filesystem::path dir_;
    std::string services_;
    std::string dbname_, port_;
  };

} // namespace

TEST_P(MonitorLiveTimeJobs, SimulatedRunThenLaterPass)
{
  // The accounting pass, with saturated live-time counters among the faults.
  auto const first = run_job(R"(#include "livetime.fcl"
source.maxEvents: 100
source.faults.counter_overflow: 0.05
physics.analyzers.probe: { module_type: LiveTimeProbe }
physics.monitor: [ livetime, probe, raw ]
)");
  ASSERT_EQ(first.status, 0) << first.err;
  auto const summary = lines(first.out);
  ASSERT_EQ(summary.count("truth livetime"), 1u) << first.out;
  EXPECT_EQ(summary.at("run"), std::to_string(run));
  EXPECT_EQ(summary.at("events"), summary.at("truth events"));
  EXPECT_EQ(summary.at("invalid"), summary.at("truth invalid"));
  EXPECT_EQ(summary.at("overflow"), summary.at("truth overflow"));
  EXPECT_NE(summary.at("invalid"), "0");
  EXPECT_NE(summary.at("overflow"), "0");
  double const truth_live = std::stod(summary.at("truth livetime"));
  double const truth_dead = std::stod(summary.at("truth deadtime"));
  EXPECT_EQ(summary.at("livetime v1495"), formatted(truth_live));
  EXPECT_EQ(summary.at("deadtime v1495"), formatted(truth_dead));

  auto const row = database()->run(run, "vantor.livetime", "");
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.get<std::string>("version", 0), "MonitorLiveTime");
  EXPECT_EQ(row.get<std::string>("events", 0), summary.at("truth events"));
  EXPECT_DOUBLE_EQ(row.get<double>("livetime_v1495", 0), truth_live);
  EXPECT_DOUBLE_EQ(row.get<double>("deadtime_v1495", 0), truth_dead);
  double const runtime_daq = row.get<double>("runtime_daq", 0);
  EXPECT_EQ(formatted(runtime_daq), summary.at("runtime DAQ"));
  EXPECT_GT(runtime_daq, 1); // 100 triggers at 10 Hz
  EXPECT_EQ(std::filesystem::exists(dir_ / "conditions.sqlite"), GetParam() == "sqlite");

  // The later pass over the recorded run.
  auto const second = run_job(R"(#include "livetime_runinfo.fcl"
physics.analyzers.probe: { module_type: LiveTimeProbe }
physics.stream: [ probe, out ]
)");
  ASSERT_EQ(second.status, 0) << second.err;
  std::ostringstream expected;
  for (int event = 1; event <= n_events; ++event)
    expected << "runinfo: " << run << ' ' << event << ' ' << static_cast<int>(runtime_daq) << ' '
             << static_cast<int>(truth_live) << ' ' << row.get<int>("events", 0) << '\n';
  EXPECT_EQ(second.out, expected.str());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "livetime_runinfo.root"));
}

INSTANTIATE_TEST_SUITE_P(backends, MonitorLiveTimeJobs, ::testing::Values("sqlite", "postgresql"),
                         [](auto const& info) { return info.param; });

// The database goes away during a run: the run's row is kept in the spool, the job says how
// many rows and where and ends with status 75; zorvdb replay stores the row once when the
// server is back, and a second replay stores nothing.
TEST(MonitorLiveTimeSpool, RowOfARunEndWithoutDatabaseIsKeptAndReplayedOnce)
{
  pg_test_server server; // its own, since this test takes it away
  std::string const dbname = server.create_database();
  std::string const port = std::to_string(server.port());
  std::string const fcl = R"(#include "livetime.fcl"
source.maxEvents: 100000
services.DBInterface: { backend: "postgresql" host: "127.0.0.1" port: ")" +
                          port + R"(" user: "postgres" dbname: ")" + dbname +
                          R"(" create: true connect_timeout_s: 2 }
)";
  auto job = start_art(fcl, {}, {});
  ASSERT_TRUE(job.wait_for_stderr("Begin processing the 20th record"))
    << slurp(job.dir / "stderr.txt");
  server.halt();
  kill(job.pid, SIGINT);
  auto const r = job.finish();
  EXPECT_EQ(r.status, zorv::spooled_rows_exit_status) << r.err;
  // The module's own log line stays, and the job's end says where the row went.
  EXPECT_NE(r.err.find("exception: "), std::string::npos) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
    r.err, m,
    std::regex{ R"(DBInterface: 1 row could not be written to .* and is kept in (\S+);)" }))
    << r.err;
  std::filesystem::path const spool = m[1].str();
  EXPECT_EQ(spool, std::filesystem::absolute(job.dir / "conditions-spool"));
  ASSERT_EQ(zorv::db::spooled_files(spool).size(), 1u);
  auto const events = lines(r.out).at("events");

  // The job never reached the database, so its tables are made first.
  server.restart();
  std::string const zorvdb = "cd '" + job.dir.string() +
                             "' && '" TREVAN_BINARY_DIR "/bin/zorvdb' --host 127.0.0.1 --port " +
                             port + " --user postgres --dbname " + dbname;
  ASSERT_EQ(std::system((zorvdb + " create > create.txt 2>&1").c_str()), 0)
    << slurp(job.dir / "create.txt");
  std::string const tool = zorvdb + " replay > replay.txt 2>&1";
  ASSERT_EQ(std::system(tool.c_str()), 0) << slurp(job.dir / "replay.txt");
  EXPECT_NE(slurp(job.dir / "replay.txt").find("1 stored, 0 already in the database"),
            std::string::npos)
    << slurp(job.dir / "replay.txt");
  ASSERT_EQ(std::system(tool.c_str()), 0) << slurp(job.dir / "replay.txt");
  EXPECT_NE(slurp(job.dir / "replay.txt").find("0 stored, 0 already in the database"),
            std::string::npos)
    << slurp(job.dir / "replay.txt");

  zorv::db::postgresql_settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = "postgres";
  s.dbname = dbname;
  auto const rows = zorv::db::open_postgresql(s)->recent("vantor.livetime", 10);
  ASSERT_EQ(rows.rows(), 1u);
  EXPECT_EQ(rows.get<std::string>("events", 0), events);
  EXPECT_EQ(rows.get<std::string>("version", 0), "MonitorLiveTime");
  EXPECT_EQ(rows.get<std::string>("start", 0).rfind("20", 0), 0u)
    << rows.get<std::string>("start", 0);
}

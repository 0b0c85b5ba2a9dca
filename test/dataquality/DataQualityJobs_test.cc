// The DataQuality service in whole monitoring jobs (fcl/monitors.fcl with the shipped checks)
// on simulated runs of one detector: a reference run, clean runs with other seeds that raise
// nothing, each detector problem raising its alarm naming the channel within one check
// interval, the archive, the database rows on both back ends, the alarm command, dqm-compare,
// and the settings that must stop a job at its start.

#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "test/common/JobRunner.h"
#include "test/common/PgTestServer.h"

#include <gtest/gtest.h>

#include <TFile.h>
#include <TH2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace trevan::test;

namespace {

  constexpr int interval_events = 50;

  // A run of the monitors (monitors.fcl and its data-quality checks) of detector 5.
  std::string monitors_job(int run, int seed, int events, std::string const& extra)
  {
    return "#include \"monitors.fcl\"\n"
           "source.maxEvents: " +
           std::to_string(events) +
           "\nsource.numberEventsInRun: -1\n"
           "source.firstRun: " +
           std::to_string(run) + "\nsource.seed: " + std::to_string(seed) +
           "\nsource.detector_seed: 5\n"
           "services.CanvasSnapshot.interval_s: 0\n"
           "services.DataQuality.interval_events: " +
           std::to_string(interval_events) + "\n" + extra;
  }

  JobResult run_in(fs::path const& dir, std::string const& fcl)
  {
    return run_art(fcl, {}, { "DISPLAY=" }, dir);
  }

  std::string summary(int run, int checks, int warnings, int errors)
  {
    return "DataQuality: run " + std::to_string(run) + ": " + std::to_string(checks) + " checks, " +
           std::to_string(warnings) + " warnings, " + std::to_string(errors) + " errors\n";
  }

  // The events after which the log says the check's channel rose to `state`; -1 when never.
  long raised_after(JobResult const& r, std::string const& check, int channel,
                    std::string const& state = "ERROR")
  {
    std::regex const line{ "check " + check + " channel " + std::to_string(channel) + " is " +
                           state +
                           ": value [^,]*, limit [^(]*\\(run [0-9]+, after ([0-9]+) events" };
    std::smatch m;
    std::string const all = r.out + r.err;
    return std::regex_search(all, m, line) ? std::stol(m[1]) : -1;
  }

  // One folder for the reference run and the runs compared with it.
  class DataQualityJobs : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      dir_ = fresh_dir("trevan-dq-jobs");
      auto const ref = run_in(dir_, monitors_job(100, 1, 400, ""));
      ASSERT_EQ(ref.status, 0) << ref.err;
      ASSERT_NE(ref.out.find(summary(100, 14, 0, 0)), std::string::npos) << ref.out;
      ASSERT_TRUE(fs::is_regular_file(dir_ / "dqm/run100/monitors.root"));
    }
    fs::path dir_;
  };

} // namespace

TEST_F(DataQualityJobs, CleanRunsOfOtherSeedsRaiseNothing)
{
  for (int seed : { 2, 3, 4 }) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    int const run = 100 + seed;
    auto const r =
      run_in(dir_, monitors_job(run, seed, 400, "services.DataQuality.reference.run: 100\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(summary(run, 14, 0, 0)), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("DataQuality:  check"), std::string::npos) << r.err;
    // The reference-based checks did judge.
    EXPECT_NE(r.out.find("reference run 100 ("), std::string::npos);
    EXPECT_EQ(r.out.find("no reference"), std::string::npos) << r.out;
  }
}

// Every problem of the simulator on its own channel, from event 100 on (the trigger class's
// rate from event 300 on); each raises its check's alarm naming the channel at the first
// judgement after the problem began.
TEST_F(DataQualityJobs, EachDetectorProblemRaisesItsAlarm)
{
  fs::path const alarms = dir_ / "alarms.jsonl";
  {
    std::ofstream{ dir_ / "page-crew" } << "#!/bin/sh\ncat >> '" << alarms.string() << "'\n";
    fs::permissions(dir_ / "page-crew", fs::perms::owner_all);
  }
  auto const r = run_in(
    dir_,
    monitors_job(110, 7, 900,
                 "source.problems: [\n"
                 "  { kind: dead channel: 5 from_event: 100 },\n"
                 "  { kind: noisy channel: 7 from_event: 100 noise_rms: 6 },\n"
                 "  { kind: baseline channel: 3 from_event: 100 offset_adc: 25 },\n"
                 "  { kind: baseline channel: 12 from_event: 100 drift_adc_per_event: 0.5 },\n"
                 "  { kind: hot channel: 9 from_event: 100 dark_rate_Hz: 1e6 } ]\n"
                 "source.trigger_rate_changes: [ { class: tpc from_event: 300 scale: 0.2 } ]\n"
                 "services.DataQuality.reference.run: 100\n"
                 "services.DataQuality.alarm_command: { executable: \"" +
                   (dir_ / "page-crew").string() + "\" timeout_s: 5 }\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  struct Expect
  {
    char const* check;
    int channel;
  };
  for (auto const& e : { Expect{ "trigger_dead", 5 }, Expect{ "baseline_noisy", 7 },
                         Expect{ "baseline_shift", 3 }, Expect{ "baseline_hot", 9 } }) {
    SCOPED_TRACE(e.check);
    long const after = raised_after(r, e.check, e.channel);
    EXPECT_GT(after, 100) << r.err;
    EXPECT_LE(after, 100 + interval_events) << r.err;
  }
  // The drift passes 10 counts after 20 events; the judgement after the one it passed in.
  long const drift = raised_after(r, "baseline_shift", 12);
  EXPECT_GT(drift, 120);
  EXPECT_LE(drift, 120 + 2 * interval_events);
  // Healthy channels raise nothing.
  for (int ch : { 0, 4, 20, 37 })
    for (char const* check : { "trigger_dead", "baseline_noisy", "baseline_shift" })
      EXPECT_EQ(raised_after(r, check, ch, "(WARNING|ERROR)"), -1) << check << " " << ch;
  // The lost trigger rate, once the first 30 s bin after it is full.
  EXPECT_NE(r.err.find("check rate_tpc is ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("check rate_laser is"), std::string::npos) << r.err;
  // One line per change of state, latched: not repeated at later judgements.
  auto const count = [&](std::string const& text) {
    std::size_t n = 0;
    for (auto at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("check trigger_dead channel 5 is ERROR"), 1u);

  // The run-end table names the channels; its last line counts the checks.
  EXPECT_NE(r.out.find("trigger_dead     ERROR"), std::string::npos) << r.out;
  std::regex const last{ "DataQuality: run 110: 14 checks, [0-9]+ warnings, ([0-9]+) errors\n" };
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, last)) << r.out;
  EXPECT_GE(std::stoi(m[1]), 5);

  // The alarm command had every alarm as JSON.
  std::string const seen = slurp(alarms);
  EXPECT_NE(seen.find("\"check\":\"trigger_dead\",\"test\":\"dead\",\"canvas\":\"TriggerRate\","
                      "\"histogram\":\"Channels\",\"channel\":5,\"state\":\"ERROR\""),
            std::string::npos)
    << seen;
  EXPECT_NE(seen.find("\"check\":\"rate_tpc\""), std::string::npos);

  // The archive holds the monitors under their own names, the pictures beside it.
  {
    std::unique_ptr<TFile> f{ TFile::Open((dir_ / "dqm/run110/monitors.root").c_str()) };
    ASSERT_TRUE(f && !f->IsZombie());
    auto* mean = f->Get<TH2>("Baseline V1720/mean_V1720");
    ASSERT_NE(mean, nullptr);
    EXPECT_GT(mean->GetEntries(), 0);
    EXPECT_NE(f->Get<TH1>("TriggerRate/TriggerRate_tpc"), nullptr);
    EXPECT_NE(f->Get<TH1>("TriggerRate/TriggerRate_tpc_low"), nullptr);
    EXPECT_NE(f->Get<TH1>("TriggerRate/Channels"), nullptr);
    EXPECT_EQ(f->Get<TH1>("Spectrum V1720/dq_reference_simple_spectrum_V1720"), nullptr);
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "dqm/run110/Baseline V1720.png"));

  // dqm-compare prints the same checks offline.
  std::string const cmd = "'" + std::string{ TREVAN_BINARY_DIR } + "/bin/dqm-compare' '" +
                          (dir_ / "dqm/run110/monitors.root").string() + "' '" +
                          (dir_ / "dqm/run100/monitors.root").string() + "' > '" +
                          (dir_ / "compare.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string const table = slurp(dir_ / "compare.txt");
  EXPECT_NE(table.find("trigger_dead     ERROR"), std::string::npos) << table;
  EXPECT_NE(table.find("baseline_noisy   ERROR"), std::string::npos) << table;
  EXPECT_TRUE(std::regex_search(table, last)) << table;
}

// The gain check at the end of a laser run: each tube's fitted gain against the previous
// vantor.ser row.
TEST(DataQualityJob, GainChangeOfOneTubeAtRunEnd)
{
  auto const dir = fresh_dir("trevan-dq-gain");
  auto const laser = [](int run, int seed, std::string const& extra) {
    return "#include \"dataquality.fcl\"\n#include \"ser.fcl\"\n"
           "source.maxEvents: 1500\nsource.laser_mean_pe: 0.5\nsource.detector_seed: 5\n"
           "source.firstRun: " +
           std::to_string(run) + "\nsource.seed: " + std::to_string(seed) +
           "\nservices.DataQuality: { interval_s: 10 checks: { ser_gain: "
           "@local::trevan_dataquality.checks.ser_gain } }\n" +
           extra;
  };
  auto const first = run_in(dir, laser(300, 1, ""));
  ASSERT_EQ(first.status, 0) << first.err;
  auto const second =
    run_in(dir, laser(301, 2, "source.problems: [ { kind: gain channel: 4 gain_scale: 0.6 } ]\n"));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_GT(raised_after(second, "ser_gain", 4), 0) << second.err;
  EXPECT_NE(second.out.find(summary(301, 1, 0, 1)), std::string::npos) << second.out;
  for (int ch : { 0, 3, 5, 37 })
    EXPECT_EQ(raised_after(second, "ser_gain", ch, "(WARNING|ERROR)"), -1) << ch;
}

// The reference overlays never touch a monitor's own histograms, also when the monitor
// replaces them: the trigger monitor widens its rate histograms (new ones, drawn into a
// cleared pad) once a run passes 600 s, as this one does at one trigger a second. The rate
// histograms archived with the overlays on are those archived with them off.
TEST(DataQualityJob, OverlaysLeaveTheMonitorsHistogramsAsTheyAre)
{
  auto const dir = fresh_dir("trevan-dq-overlays");
  auto const job = [](int run, int seed, int events, std::string const& extra) {
    return monitors_job(run, seed, events,
                        "source.trigger_rate_Hz: 1\nsource.record_length: 1000\n"
                        "physics.monitors: [ trigger ]\nservices.DataQuality.checks: { "
                        "rate_tpc: @local::trevan_dataquality.checks.rate_tpc }\n" +
                          extra);
  };
  ASSERT_EQ(run_in(dir, job(400, 1, 100, "")).status, 0);
  // The same run twice, in folders of its own, with and without the overlays.
  auto const rates = [&](std::string const& overlay) {
    fs::path const folder = dir / overlay;
    fs::create_directories(folder);
    std::map<std::string, std::vector<double>> out;
    auto const r = run_in(folder, job(401, 2, 700,
                                      "services.DataQuality.reference: { file: \"" +
                                        (dir / "dqm/run400/monitors.root").string() +
                                        "\" overlay: " + overlay + " }\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    TFile f{ (folder / "dqm/run401/monitors.root").c_str() };
    auto* canvas = f.GetDirectory("TriggerRate");
    if (!canvas) return out;
    for (char const* cls :
         { "tpc", "tpc_high", "tpc_low", "pulser", "random", "laser", "external" }) {
      auto* h = canvas->Get<TH1>((std::string{ "TriggerRate_" } + cls).c_str());
      if (!h) continue;
      for (int b = 1; b <= h->GetNbinsX(); ++b)
        out[cls].push_back(h->GetBinContent(b));
    }
    return out;
  };
  auto const with = rates("true"), without = rates("false");
  ASSERT_EQ(with.size(), 7u);
  ASSERT_EQ(without.size(), 7u);
  for (auto const& [cls, bins] : without) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(bins.size(), 40u); // widened once
    EXPECT_GT(std::accumulate(bins.begin(), bins.end(), 0.0), 0);
    EXPECT_EQ(with.at(cls), bins);
  }
}

// One row per check and run in vantor.dataquality, on both back ends.
class DataQualityRows : public ::testing::TestWithParam<std::string>
{};

TEST_P(DataQualityRows, OneRowPerCheckAndRun)
{
  auto const dir = fresh_dir("trevan-dq-rows");
  std::string services = "services.DBInterface: { }\n";
  zorv::db::sqlite_settings lite;
  lite.file = (dir / "conditions.sqlite").string();
  zorv::db::postgresql_settings pg;
  if (GetParam() == "postgresql") {
    auto& server = pg_test_server::shared();
    pg.dbname = server.create_database();
    pg.host = "127.0.0.1";
    pg.port = std::to_string(server.port());
    pg.user = "postgres";
    pg.create = true;
    services = "services.DBInterface: { backend: \"postgresql\" host: \"127.0.0.1\" port: \"" +
               pg.port + "\" user: \"postgres\" dbname: \"" + pg.dbname + "\" create: true }\n";
  }
  auto const r = run_in(
    dir, monitors_job(120, 1, 200,
                      services + "source.problems: [ { kind: dead channel: 5 from_event: 1 } ]\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto db =
    GetParam() == "postgresql" ? zorv::db::open_postgresql(pg) : zorv::db::open_sqlite(lite);
  auto const rows = db->recent("vantor.dataquality", 100);
  ASSERT_EQ(rows.rows(), 14u);
  bool dead_seen = false;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    EXPECT_EQ(rows.get<int>("run", i), 120);
    EXPECT_EQ(rows.get<std::string>(std::string{ "version" }, i), "DataQuality");
    if (rows.get<std::string>(std::string{ "check_name" }, i) == "trigger_dead") {
      dead_seen = true;
      EXPECT_EQ(rows.get<std::string>(std::string{ "state" }, i), "ERROR");
      EXPECT_EQ(rows.get<int>("channel", i), 5);
      EXPECT_FALSE(rows.get<std::string>(std::string{ "first_seen" }, i).empty());
    }
  }
  EXPECT_TRUE(dead_seen);
}

INSTANTIATE_TEST_SUITE_P(backends, DataQualityRows, ::testing::Values("sqlite", "postgresql"),
                         [](auto const& info) { return info.param; });

// Settings that cannot work end the job at its start, naming the setting.
TEST(DataQualitySettings, BadSettingsStopTheJobNamingThem)
{
  auto const dir = fresh_dir("trevan-dq-settings");
  {
    std::ofstream{ dir / "notes.txt" } << "not a ROOT file\n";
  }
  {
    std::unique_ptr<TFile> f{ TFile::Open((dir / "plain.root").c_str(), "RECREATE") };
    TH1F h{ "h", "", 10, 0, 1 };
    f->WriteTObject(&h);
  }
  struct Case
  {
    std::string setting;
    std::string message;
  };
  std::vector<Case> const cases = {
    { "services.DataQuality.checks.bogus: { test: mean canvas: \"Baseline V1720\" histogram: "
      "\"nope\" warning: [0, 1] }",
      "checks.bogus.histogram: canvas \"Baseline V1720\" shows no histogram nope" },
    { "services.DataQuality.checks.bogus: { test: mean canvas: \"Nowhere\" histogram: \"h\" "
      "warning: [0, 1] }",
      "" },
    { "services.DataQuality.checks.bogus: { test: noisy canvas: \"a\" histogram: \"b\" "
      "warning: 3 error: 2 }",
      "checks.bogus.error 2 contradicts checks.bogus.warning 3" },
    { "services.DataQuality.checks.bogus: { test: mean canvas: \"a\" histogram: \"b\" "
      "warning: [0, 10] error: [2, 8] }",
      "checks.bogus.error 2..8 contradicts checks.bogus.warning 0..10" },
    { "services.DataQuality.checks.bogus: { test: median canvas: \"a\" histogram: \"b\" }",
      "checks.bogus.test: unknown test \"median\"" },
    { "services.DataQuality.checks.bogus: { test: dead canvas: \"a\" histogram: \"b\" "
      "warning: 0.5 limit: 3 }",
      "checks.bogus.limit is not a setting of a dead check" },
    { "services.DataQuality.reference.run: 999", "reference.run: \"dqm/run999/monitors.root\" "
                                                 "does not exist" },
    { "services.DataQuality.reference.file: \"" + (dir / "notes.txt").string() + "\"",
      "is not a ROOT file" },
    { "services.DataQuality.reference.file: \"" + (dir / "plain.root").string() + "\"",
      "is not a monitors archive" },
    { "services.DataQuality.reference: { run: 1 file: \"x\" }",
      "reference.file and reference.run contradict each other" },
    { "services.DataQuality.alarm_command: { executable: \"page-crew\" }",
      "alarm_command.executable: the alarm command must be an absolute path" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.setting);
    auto const r = run_in(dir, monitors_job(130, 1, 5, c.setting + "\n"));
    if (c.message.empty()) { // a canvas no monitor of the job draws: that check is off
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("checks.bogus.canvas: no canvas \"Nowhere\" is open"), std::string::npos)
        << r.err;
      EXPECT_NE(r.out.find("bogus            NOT ENOUGH DATA"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // dqm-compare on what is not an archive.
  std::string const cmd = "'" + std::string{ TREVAN_BINARY_DIR } + "/bin/dqm-compare' '" +
                          (dir / "plain.root").string() + "' '" + (dir / "plain.root").string() +
                          "' > '" + (dir / "compare.txt").string() + "' 2>&1";
  int const raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  EXPECT_NE(slurp(dir / "compare.txt").find("the run archive: "), std::string::npos);
}

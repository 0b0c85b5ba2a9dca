// fcl/monitors.fcl end to end: the real executable runs the live monitors on a simulated run
// of several thousand events, with a display (Xvfb) and without one. The snapshot folder then
// holds one whole, drawn picture per canvas; pictures read while the job runs are never half
// written; and the job's event output and database rows are the same as without the monitors.

#include "test/common/JobRunner.h"
#include "test/common/Pictures.h"

#include <TBranch.h>
#include <TFile.h>
#include <TObjArray.h>
#include <TTree.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace trevan::test;

namespace {

  // monitors.fcl with the run's live-time row stored and its raw events recorded, so that a
  // job with monitors can be compared to one without.
  std::string job(bool with_monitors, double snapshot_interval_s = 30, std::string const& more = "")
  {
    return more + std::string{ R"(#include "monitors.fcl"
source.maxEvents: 2000
source.numberEventsInRun: 1000
services.CanvasSnapshot.interval_s: )" } +
           std::to_string(snapshot_interval_s) + R"(
physics.analyzers.livetime: { module_type: MonitorLiveTime }
outputs.raw: { module_type: RootOutput fileName: "raw.root" autosaveSeconds: -1 outputCommands: [ "keep *", "drop *_sim_*_*" ] }
physics.monitors: [ )" +
           (with_monitors ? "spectrum, waveforms, baseline, " : "") + "livetime, raw ]\n";
  }

  std::vector<std::string> const canvases{ "Spectrum V1720", "wf0V1720", "wf1V1720",
                                           "digital sum V1720", "Baseline V1720" };

  // What the Events tree of a file holds, branch by branch: entries, bytes before and after
  // compression. Equal for two files only when their event data are the same and their
  // baskets were flushed at the same entries: the jobs' outputs save by size alone
  // (autosaveSeconds: -1), not every few seconds of wall time, which differ between two runs.
  using BranchSummary = std::map<std::string, std::tuple<Long64_t, Long64_t, Long64_t>>;
  BranchSummary events_of(fs::path const& file)
  {
    BranchSummary summary;
    std::unique_ptr<TFile> f{ TFile::Open(file.c_str(), "READ") };
    if (!f || f->IsZombie()) return summary;
    auto* events = f->Get<TTree>("Events");
    if (!events) return summary;
    std::vector<TObjArray*> pending{ events->GetListOfBranches() };
    while (!pending.empty()) {
      TObjArray* list = pending.back();
      pending.pop_back();
      for (TObject* o : *list) {
        auto* b = static_cast<TBranch*>(o);
        summary[b->GetName()] = { b->GetEntries(), b->GetTotBytes(), b->GetZipBytes() };
        pending.push_back(b->GetListOfBranches());
      }
    }
    return summary;
  }

  // Every table of the job's conditions database, as the crew's tool prints it.
  std::string database_rows(fs::path const& dir)
  {
    std::string text;
    for (char const* table : { "vantor.ser", "vantor.livetime", "calib.pmt_geometry" }) {
      std::string const out = (dir / "rows.txt").string();
      std::string const cmd = "'" + std::string{ TREVAN_BINARY_DIR } + "/bin/zorvdb' --sqlite '" +
                              (dir / "conditions.sqlite").string() + "' show " + table +
                              " -n 100 > '" + out + "' 2>&1";
      text += table + std::string{ ":\n" } +
              (std::system(cmd.c_str()) == 0 ? slurp(out) : "zorvdb failed\n");
    }
    return text;
  }

  void expect_pictures(fs::path const& folder, bool windowless)
  {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator{ folder })
      if (entry.is_regular_file()) found.insert(entry.path().filename().string());
    std::set<std::string> expected;
    for (auto const& c : canvases)
      expected.insert(c + ".png");
    EXPECT_EQ(found, expected);
    for (auto const& name : expected) {
      SCOPED_TRACE(name);
      Picture const p = read_picture(folder / name);
      ASSERT_TRUE(p.whole) << p.problem;
      EXPECT_GT(p.width, 100u);
      if (windowless) {
        // The snapshots' default size, readable on a shift screen.
        EXPECT_EQ(p.width, 1600u);
        EXPECT_EQ(p.height, 1200u);
      }
      EXPECT_GT(p.inked_fraction(), 0.02) << "a blank canvas";
    }
  }

  class MonitorJobs : public ::testing::TestWithParam<bool>
  {};

} // namespace

TEST_P(MonitorJobs, RunTheMonitorsOnASimulatedRun)
{
  bool const display = GetParam();
  if (display && !std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; run under scripts/with-xvfb";
  std::vector<std::string> const env{ display ? std::string{ "DISPLAY=" } + std::getenv("DISPLAY")
                                              : "DISPLAY=" };

  // Pictures written while the job runs, every second, are read as they appear.
  fs::path const dir = fresh_dir("trevan-monitors");
  std::atomic<bool> done{ false };
  std::atomic<int> reads{ 0 };
  std::vector<std::string> broken;
  std::thread reader{ [&] {
    while (!done) {
      std::error_code ec;
      for (auto const& entry : fs::directory_iterator{ dir / "snapshots", ec }) {
        if (entry.path().extension() != ".png") continue;
        Picture const p = read_picture(entry.path(), /*decode=*/false);
        if (!p.whole && fs::exists(entry.path())) broken.push_back(p.problem);
        ++reads;
      }
    }
  } };
  auto const with = run_art(job(true, 1), {}, env, dir);
  done = true;
  reader.join();
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(broken.empty()) << broken.front();
  expect_pictures(with.dir / "snapshots", !display);

  if (display) return; // the monitors' effect on the job's output is the same with a display

  // Painting at every repaint instead of at most five times a second: the same pictures at the
  // end of the runs, the same events written. (Both take their pictures at run ends only: a
  // picture drawn during the run at the pictures' size, as every second above, places a
  // statistics box made then for that size.)
  auto const coalesced = run_art(job(true, 0), {}, env);
  auto const uncoalesced =
    run_art(job(true, 0) + "services.RootDisplay: { max_paints_per_s: 0 }\n", {}, env);
  ASSERT_EQ(coalesced.status, 0) << coalesced.err;
  ASSERT_EQ(uncoalesced.status, 0) << uncoalesced.err;
  for (auto const& name : canvases) {
    SCOPED_TRACE(name);
    auto const coalesced_picture = slurp(coalesced.dir / "snapshots" / (name + ".png"));
    EXPECT_FALSE(coalesced_picture.empty());
    EXPECT_TRUE(coalesced_picture == slurp(uncoalesced.dir / "snapshots" / (name + ".png")))
      << "the pictures at the end of the run differ";
  }
  EXPECT_EQ(events_of(coalesced.dir / "raw.root"), events_of(uncoalesced.dir / "raw.root"));
  EXPECT_EQ(events_of(with.dir / "raw.root"), events_of(uncoalesced.dir / "raw.root"));

  auto const without = run_art(job(false), {}, env);
  ASSERT_EQ(without.status, 0) << without.err;
  auto const events = events_of(with.dir / "raw.root");
  EXPECT_GT(events.size(), 3u);
  EXPECT_EQ(events, events_of(without.dir / "raw.root"));
  std::string const rows = database_rows(with.dir);
  EXPECT_NE(rows.find("7002"), std::string::npos) << rows;
  EXPECT_EQ(rows, database_rows(without.dir));
}

INSTANTIATE_TEST_SUITE_P(, MonitorJobs, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "WithDisplay" : "Batch"; });

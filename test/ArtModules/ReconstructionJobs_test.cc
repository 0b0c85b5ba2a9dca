// The reconstruction jobs end to end with the real executable and the SQLite conditions
// database: fcl/reconstruction_sim.fcl on the simulator, and fcl/reconstruction.fcl on a run
// recorded by an earlier pass. A probe analyzer prints what each event carries.

#include "test/common/JobRunner.h"

#include "quellarcore/ArtServices/zorvdb_backends.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace trevan::test;

namespace {

  std::vector<std::string> const probe_env{ "ART_PLUGIN_PATH=" RECO_PLUGIN_DIR };
  constexpr int run = 6001;

  // One probe line.
  struct Seen
  {
    int event = 0;
    bool has_truth = false;
    int trigger_type = 0;
    std::string s1, s2; // truth start times, "-" for none
    bool clustered = false;
    std::vector<int> starts;
    std::vector<int> peaks;
    std::string runinfo;
  };

  std::vector<Seen> probe_lines(std::string const& out)
  {
    std::vector<Seen> seen;
    std::istringstream in{ out };
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("event ", 0) != 0) continue;
      std::istringstream words{ line };
      Seen s;
      std::string word;
      words >> word >> s.event >> word;
      if (word == "truth") {
        s.has_truth = true;
        words >> s.trigger_type >> s.s1 >> s.s2 >> word;
      }
      std::string count;
      words >> count;
      s.clustered = count != "none";
      int const n = s.clustered ? std::stoi(count) : 0;
      for (int i = 0; i < n; ++i) {
        words >> word;
        auto const a = word.find(':'), b = word.rfind(':');
        s.starts.push_back(std::stoi(word.substr(0, a)));
        s.peaks.push_back(std::stoi(word.substr(b + 1)));
      }
      if (words >> word && word == "runinfo") std::getline(words, s.runinfo);
      seen.push_back(s);
    }
    return seen;
  }

  // conditions.sqlite in dir with the vantor.livetime row of `run`.
  void store_run_summary(std::filesystem::path const& dir)
  {
    auto db = zorv::db::open_sqlite({ (dir / "conditions.sqlite").string(), true });
    auto row = db->latest(run, "vantor.livetime", "");
    row.wipe();
    row.set("version", 0, std::string{ "test" });
    row.set("run", 0, run);
    row.set("events", 0, 200);
    row.set("runtime_daq", 0, 20.75);
    row.set("livetime_v1495", 0, 19.5);
    db->insert(row, "test");
  }

  class ReconstructionJobs : public ::testing::Test
  {
  protected:
    void SetUp() override { dir_ = fresh_dir("trevan-reco-job"); }
    JobResult job(std::string const& fcl, std::vector<std::string> const& args = {})
    {
      return run_art(fcl, args, probe_env, dir_);
    }
    std::filesystem::path dir_;
  };

} // namespace

TEST_F(ReconstructionJobs, SimulatedRun)
{
  store_run_summary(dir_);
  auto const first = job(R"(#include "reconstruction_sim.fcl"
source.maxEvents: 60
physics.analyzers.probe: { module_type: RecoProbe }
physics.check: [ probe ]
)");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::filesystem::exists(dir_ / "reco_sim.root"));
  auto const all = probe_lines(first.out);
  ASSERT_EQ(all.size(), 60u) << first.out;
  int s1s2 = 0, found = 0;
  for (auto const& s : all) {
    ASSERT_TRUE(s.has_truth);
    EXPECT_EQ(s.runinfo, " 20 19 200") << "event " << s.event;
    // Only plain TPC triggers are clustered.
    EXPECT_EQ(s.clustered, s.trigger_type == 7) << "event " << s.event;
    if (s.trigger_type != 7 || s.s1 == "-" || s.s2 == "-") continue;
    ++s1s2;
    if (s.starts.size() >= 2 && std::fabs(s.starts[0] - std::stod(s.s1)) <= 2000 &&
        std::fabs(s.starts[1] - std::stod(s.s2)) <= 2000)
      ++found;
  }
  EXPECT_GT(s1s2, 10);
  EXPECT_EQ(found, s1s2);

  // The file holds the events that passed the selection, with their records.
  auto const second = job(R"(process_name: READBACK
source: { module_type: RootInput fileNames: [ "reco_sim.root" ] }
physics: { analyzers: { probe: { module_type: RecoProbe } } check: [ probe ] }
)");
  ASSERT_EQ(second.status, 0) << second.err;
  auto const kept = probe_lines(second.out);
  EXPECT_GE(kept.size(), static_cast<std::size_t>(s1s2) * 8 / 10);
  EXPECT_LE(kept.size(), static_cast<std::size_t>(s1s2));
  for (auto const& s : kept) {
    EXPECT_EQ(s.trigger_type, 7);
    EXPECT_GE(s.starts.size(), 2u);
    EXPECT_LE(s.starts.size(), 3u);
    EXPECT_EQ(s.peaks.at(0), 1);
    EXPECT_EQ(s.runinfo, " 20 19 200");
  }
}

TEST_F(ReconstructionJobs, RecordedRun)
{
  auto const record = job(R"(process_name: DAQ
source: { module_type: DAQSimulator maxEvents: 30 firstRun: 6001 seed: 77 }
outputs: { raw: { module_type: RootOutput fileName: "raw.root" outputCommands: [ "keep *", "drop *_sim_*_*" ] } }
physics: { out: [ raw ] }
)");
  ASSERT_EQ(record.status, 0) << record.err;

  // Without the run's summary in the database, OnlineRunInfo stops the job at the run start.
  auto const without = job(R"(#include "reconstruction.fcl")", { "-s", "raw.root" });
  EXPECT_NE(without.status, 0);
  EXPECT_TRUE(without.contains("dbi::get")) << without.err;

  store_run_summary(dir_);
  auto const reco = job(R"(#include "reconstruction.fcl")", { "-s", "raw.root" });
  ASSERT_EQ(reco.status, 0) << reco.err;
  ASSERT_TRUE(std::filesystem::exists(dir_ / "reco.root"));
  auto const back = job(R"(process_name: READBACK
source: { module_type: RootInput fileNames: [ "reco.root" ] }
physics: { analyzers: { probe: { module_type: RecoProbe } } check: [ probe ] }
)");
  ASSERT_EQ(back.status, 0) << back.err;
  auto const kept = probe_lines(back.out);
  EXPECT_FALSE(kept.empty());
  for (auto const& s : kept) {
    EXPECT_GE(s.starts.size(), 2u);
    EXPECT_EQ(s.runinfo, " 20 19 200");
  }
}

namespace {

  // Per channel, the true photoelectrons and the waveform charges of the probe's "charges"
  // lines, summed over the events.
  struct ChannelCharges
  {
    std::vector<double> pe = std::vector<double>(40, 0.0);
    std::vector<double> charge = std::vector<double>(40, 0.0);
    int events = 0;
  };

  ChannelCharges channel_charges(std::string const& out)
  {
    ChannelCharges c;
    std::istringstream in{ out };
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("charges ", 0) != 0) continue;
      std::istringstream words{ line };
      std::string word;
      words >> word >> word;
      for (int ch = 0; ch < 40 && words >> word; ++ch) {
        auto const colon = word.find(':');
        c.pe[ch] += std::stod(word.substr(0, colon));
        c.charge[ch] += std::stod(word.substr(colon + 1));
      }
      ++c.events;
    }
    return c;
  }

  // A physics run of the tubes that fcl/ser.fcl calibrates (seed 6001), through the waveform
  // producer with the gains of the conditions database in the job's folder.
  constexpr char const* physics_pass = R"(#include "reconstruction.fcl"
process_name: PHYSICS
source: { module_type: DAQSimulator maxEvents: 8 firstRun: 6001 seed: 6001
          trigger_mix: { tpc: 1 } }
physics: {
  producers: { waveform: @local::reco_producers.waveform }
  analyzers: { probe: { module_type: RecoProbe channel_charges: true } }
  reco: [ waveform ]
  check: [ probe ]
}
outputs: @erase
)";

} // namespace

// The calibration loop: a laser run calibrated by fcl/ser.fcl stores the fitted
// single-photoelectron means, and the next reconstruction pass takes them as its gains. The
// same physics events, reconstructed with the starting row's nominal gain of 80 in a folder of
// their own, come out with charges that follow the tubes' true gains instead.
TEST_F(ReconstructionJobs, SerCalibrationSetsTheGainsOfTheNextPass)
{
  // A short laser run: short records, enough events for a fit within a few per cent.
  auto const ser = job(R"(#include "ser.fcl"
source.maxEvents: 2000
source.record_length: 400
)");
  ASSERT_EQ(ser.status, 0) << ser.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Ser6000.root"));
  EXPECT_NE(ser.out.find("FIT RESULTS: "), std::string::npos) << ser.out;
  std::vector<double> fitted(40);
  {
    auto db = zorv::db::open_sqlite({ (dir_ / "conditions.sqlite").string(), false });
    auto const row = db->run(6000, "vantor.ser", "");
    ASSERT_EQ(row.cell_elements("spe_mean", 0), 40u);
    for (int ch = 0; ch < 40; ++ch)
      fitted[ch] = row.get<float>("spe_mean", 0, ch);
  }

  auto const calibrated = job(physics_pass);
  ASSERT_EQ(calibrated.status, 0) << calibrated.err;
  auto const nominal_dir = fresh_dir("trevan-reco-nominal");
  auto const nominal = run_art(physics_pass, {}, probe_env, nominal_dir);
  ASSERT_EQ(nominal.status, 0) << nominal.err;

  auto const with_fit = channel_charges(calibrated.out);
  auto const with_80 = channel_charges(nominal.out);
  ASSERT_EQ(with_fit.events, 8) << calibrated.out;
  ASSERT_EQ(with_80.events, 8) << nominal.out;
  double off_fit = 0, off_80 = 0;
  for (int ch = 0; ch < 38; ++ch) { // 38 and 39 see no TPC light
    SCOPED_TRACE("channel " + std::to_string(ch));
    ASSERT_GT(with_fit.pe[ch], 500);
    EXPECT_EQ(with_fit.pe[ch], with_80.pe[ch]) << "the two passes saw other events";
    // The same samples divided by the fitted mean instead of 80.
    EXPECT_NEAR(with_fit.charge[ch] * fitted[ch], with_80.charge[ch] * 80,
                1e-3 * std::fabs(with_80.charge[ch] * 80));
    double const ratio = with_fit.charge[ch] / with_fit.pe[ch];
    EXPECT_NEAR(ratio, 1, 0.08);
    off_fit += std::fabs(ratio - 1);
    off_80 += std::fabs(with_80.charge[ch] / with_80.pe[ch] - 1);
  }
  EXPECT_LT(off_fit, off_80 / 3) << "summed deviations: fitted " << off_fit << ", nominal "
                                 << off_80;
}

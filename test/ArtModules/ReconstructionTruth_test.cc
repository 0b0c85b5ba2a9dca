// The reconstruction chain, configured as in fcl/reconstruction.fcl, on simulated runs whose
// truth is known: the clusters must be the simulated S1 and S2, and the filter must pick
// exactly the events that have both.

#include "ArtModules/OnlineEvent.hh"
#include "ConditionsDb.h"
#include "ModuleHarness.h"
#include "sim/EventGenerator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

using namespace trevan::test;
using zorv::Online::Clusters;
using zorv::sim::GeneratorConfig;

namespace {

  constexpr int run_number = 321;

  // OnlineWaveform, OnlineCluster and SelectS1S2 on one run whose vantor.ser entry holds `gains`.
  class Chain
  {
  public:
    explicit Chain(std::vector<float> const& gains)
    {
      std::array<float, 40> g;
      for (std::size_t i = 0; i < 40; ++i)
        g[i] = gains[i];
      db_.store_gains(run_number, g);
      db_.enter_run(run_number);
      art::RunPrincipal rp{ art::RunID{ run_number } };
      waveform_->doBeginRun(rp);
      cluster_->doBeginRun(rp);
      filter_->doBeginRun(rp);
    }

    struct Result
    {
      std::optional<Clusters> clusters;
      bool pass;
    };

    Result run(zorv::sim::SimEvent const& ev)
    {
      art::EventPrincipal ep{ art::EventID{ run_number, 0, ev.truth.event } };
      ep.put(std::make_unique<std::vector<artdaq::Fragment>>(ev.digitizers), "daq", "V1720", "DAQ");
      ep.put(std::make_unique<std::vector<artdaq::Fragment>>(ev.trigger), "daq", "V1495", "DAQ");
      waveform_->doEvent(ep);
      cluster_->doEvent(ep);
      bool const pass = filter_->doEvent(ep);
      auto const* c = ep.findProduct<Clusters>("cluster", "");
      return { c ? std::optional<Clusters>{ *c } : std::nullopt, pass };
    }

  private:
    ConditionsDb db_;
    std::unique_ptr<art::ModuleBase> waveform_ =
      make_module("OnlineWaveform", reconstruction_config("waveform"), "waveform");
    std::unique_ptr<art::ModuleBase> cluster_ =
      make_module("OnlineCluster", reconstruction_config("cluster"), "cluster");
    std::unique_ptr<art::ModuleBase> filter_ =
      make_module("SelectS1S2", reconstruction_config("s1s2"), "s1s2");
  };

  GeneratorConfig tpc_run(std::uint64_t seed)
  {
    GeneratorConfig cfg;
    cfg.seed = seed;
    cfg.trigger_mix.fill(0);
    cfg.trigger_mix[7] = 1; // tpc
    return cfg;
  }

  // One gate step of the job's cluster search, in ns.
  double gate_ns()
  {
    return reconstruction_config("cluster").get<int>("gwidth_us") * 1000.0;
  }

} // namespace

TEST(ReconstructionTruth, ClustersAreTheSimulatedS1AndS2)
{
  zorv::sim::EventGenerator gen{ tpc_run(11) };
  Chain chain{ gen.spe_mean() };
  double const gate = gate_ns();
  for (std::uint32_t e = 1; e <= 30; ++e) {
    auto const ev = gen.generate(run_number, 0, e);
    auto const& t = ev.truth;
    ASSERT_TRUE(t.has_s1 && t.has_s2);
    auto const r = chain.run(ev);
    ASSERT_TRUE(r.clusters.has_value());
    auto const& c = r.clusters->clusters;
    SCOPED_TRACE(testing::Message() << "event " << e << ": S1 at " << t.s1_start_ns << " ns, S2 at "
                                    << t.s2_start_ns << " ns, " << c.size() << " clusters");
    ASSERT_GE(c.size(), 2u);
    EXPECT_LE(std::fabs(c[0].start_time_ns - t.s1_start_ns), gate) << c[0].start_time_ns;
    EXPECT_LE(std::fabs(c[1].start_time_ns - t.s2_start_ns), gate) << c[1].start_time_ns;
    // S1 is the fast pulse: most of its light in the first 90 ns, unlike S2.
    EXPECT_GT(c[0].psd[zorv::Online::Cluster::f90], c[1].psd[zorv::Online::Cluster::f90]);
  }
}

TEST(ReconstructionTruth, ChargesAreTheTruePhotoelectrons)
{
  // The calibration alone: a photoelectron's mean charge is the gain, and pulses whose light
  // all falls inside their clusters (singlet S1 light only, S2 without its slow tail), of a few
  // hundred photoelectrons at least so that the photoelectrons' charge spread (30 % each)
  // averages out.
  GeneratorConfig cfg = tpc_run(12);
  cfg.nr_fraction = 1;
  cfg.f90_nr = { 1, 1 };
  cfg.s1_pe_tpc = { 300, 600 };
  cfg.s2_fast_fraction = 1;
  cfg.dark_rate_Hz = 0;
  zorv::sim::EventGenerator gen{ cfg };

  // With the true gains in the database every cluster holds its pulse's photoelectrons; with
  // gains 20 % high the charges come out 20 % low.
  for (float const scale : { 1.f, 1.2f }) {
    SCOPED_TRACE(testing::Message() << "database gains " << scale << " x true");
    std::vector<float> gains = gen.spe_mean();
    for (float& g : gains)
      g *= scale;
    Chain chain{ gains };
    double s1_sum = 0, s1_true = 0, s2_sum = 0, s2_true = 0;
    for (std::uint32_t e = 1; e <= 20; ++e) {
      auto const ev = gen.generate(run_number, 0, e);
      auto const r = chain.run(ev);
      ASSERT_TRUE(r.clusters.has_value());
      auto const& c = r.clusters->clusters;
      ASSERT_GE(c.size(), 2u) << "event " << e;
      if (scale == 1.f) {
        // 300 pe or more: the charges' own spread is below 1.8 %; S2s are ten times larger.
        EXPECT_NEAR(c[0].charge / ev.truth.s1_pe_total, 1.0, 0.06)
          << "event " << e << " S1 of " << ev.truth.s1_pe_total << " pe";
        EXPECT_NEAR(c[1].charge / ev.truth.s2_pe_total, 1.0, 0.02)
          << "event " << e << " S2 of " << ev.truth.s2_pe_total << " pe";
      }
      s1_sum += c[0].charge;
      s1_true += ev.truth.s1_pe_total;
      s2_sum += c[1].charge;
      s2_true += ev.truth.s2_pe_total;
    }
    EXPECT_NEAR(s1_sum / s1_true, 1.0 / scale, 0.02);
    EXPECT_NEAR(s2_sum / s2_true, 1.0 / scale, 0.02);
  }
}

TEST(ReconstructionTruth, FilterPassesS1S2EventsOnly)
{
  struct Case
  {
    char const* what;
    GeneratorConfig cfg;
    double least_pass, most_pass; // share of events passing
    bool clustered;               // whether OnlineCluster puts a record
  };
  GeneratorConfig s1s2 = tpc_run(21);
  GeneratorConfig noise = tpc_run(22);
  noise.s1_pe_tpc = { 0, 0 };
  GeneratorConfig single = tpc_run(23);
  single.s2_s1_ratio = { 0, 0 };
  GeneratorConfig random = tpc_run(24);
  random.trigger_mix.fill(0);
  random.trigger_mix[5] = 1;
  GeneratorConfig high = tpc_run(25);
  high.trigger_mix.fill(0);
  high.trigger_mix[1] = 1; // tpc_high: not clustered
  Case const cases[] = {
    { "S1 and S2", s1s2, 0.9, 1.0, true },
    { "noise only", noise, 0.0, 0.0, true },
    { "S1 without S2", single, 0.0, 0.0, true },
    { "random triggers", random, 0.0, 0.0, false },
    { "high-class TPC triggers", high, 0.0, 0.0, false },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    zorv::sim::EventGenerator gen{ c.cfg };
    Chain chain{ gen.spe_mean() };
    int passed = 0;
    int const events = 40;
    for (std::uint32_t e = 1; e <= events; ++e) {
      auto const r = chain.run(gen.generate(run_number, 0, e));
      EXPECT_EQ(r.clusters.has_value(), c.clustered) << "event " << e;
      passed += r.pass ? 1 : 0;
    }
    double const share = static_cast<double>(passed) / events;
    EXPECT_GE(share, c.least_pass);
    EXPECT_LE(share, c.most_pass);
  }
}

#include "ArtModules/ClusterFinding.hh"
#include "ArtModules/OnlineEvent.hh"
#include "ModuleHarness.h"
#include "RawFragments.h"
#include "ReferenceChain.h"

#include "test/common/ExpectCetException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace trevan::test;
using zorv::Online::Clusters;
using zorv::Online::Waveforms;

namespace {

  std::string const settings = "mov_avg: 10 stairs: 5 gwidth_us: 1 delta: 0.5 threshold: 1";
  reference::ClusterSettings const reference_settings{ 10, 5, 1, 0.5f, 1.f };

  // Waveforms at 4 ns with 600 pre-trigger samples, the sum given, no channel.
  Waveforms waveforms_of(std::vector<float> sum, int pre_samples = 600)
  {
    Waveforms w{};
    w.sample_ns = 4.f;
    w.pre_samples = pre_samples;
    w.post_samples = static_cast<int>(sum.size()) - pre_samples;
    w.times_ns.resize(sum.size());
    w.sum = std::move(sum);
    return w;
  }

  struct Event
  {
    std::vector<artdaq::Fragment> triggers;
    bool with_triggers = true;
    std::unique_ptr<Waveforms> waveforms;
  };

  // Runs OnlineCluster on one event; the product it put, or null.
  Clusters const* run(art::EventPrincipal& ep, Event ev, std::string const& config = settings)
  {
    auto module = make_module("OnlineCluster", config, "cluster");
    if (ev.with_triggers)
      ep.put(std::make_unique<std::vector<artdaq::Fragment>>(std::move(ev.triggers)), "daq",
             "V1495", "DAQ");
    if (ev.waveforms) ep.put(std::move(ev.waveforms), "waveform", "", "TEST");
    module->doEvent(ep);
    return ep.findProduct<Clusters>("cluster", "");
  }

  Event tpc_event(Waveforms w)
  {
    Event ev;
    ev.triggers.push_back(trigger_fragment(7));
    ev.waveforms = std::make_unique<Waveforms>(std::move(w));
    return ev;
  }

  // A sum of 5000 samples: value 10 on [1009, 1496) and at 1510.
  std::vector<float> two_pulse_sum()
  {
    std::vector<float> s(5000, 0.f);
    for (int k = 1009; k < 1496; ++k)
      s[k] = 10.f;
    s[1510] = 10.f;
    return s;
  }

  // A noisy S1/S2-like sum and channels that add up to it.
  Waveforms noisy_event(unsigned seed, std::size_t n = 5000,
                        std::vector<int> const& channels = { 0, 1, 2, 7, 20, 37 })
  {
    std::mt19937 gen{ seed };
    std::normal_distribution<float> noise{ 0.f, 0.05f };
    Waveforms w = waveforms_of(std::vector<float>(n, 0.f));
    for (int k : channels)
      w.wf[k].assign(n, 0.f);
    for (std::size_t i = 0; i < n; ++i) {
      float const t = static_cast<float>(i);
      float pulse = 0.f;
      if (i >= 650)
        pulse += 3.f * std::exp(-(t - 650.f) / 2.f) + 0.3f * std::exp(-(t - 650.f) / 400.f);
      if (i >= 2500)
        pulse += 0.8f * std::exp(-(t - 2500.f) / 300.f) * (1.f - std::exp(-(t - 2500.f) / 50.f));
      for (int k : channels) {
        float const v = pulse / static_cast<float>(channels.size()) + noise(gen);
        w.wf[k][i] = v;
        w.sum[i] += v;
      }
    }
    return w;
  }

} // namespace

TEST(OnlineCluster, GateSteppingAndTiming)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  auto const* out = run(ep, tpc_event(waveforms_of(two_pulse_sum())));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->clusters.size(), 2u);
  // Opens at smoothed index 1000, closes at 1500 after two gates of 250 samples: waveform
  // samples 1005 to 1504.
  auto const& c = out->clusters[0];
  EXPECT_EQ(c.cluster_rep, 2);
  EXPECT_EQ(c.start_time_ns, 1620);
  EXPECT_EQ(c.stop_time_ns, 3620);
  EXPECT_FLOAT_EQ(c.charge, 10.f * (1496 - 1009));
  // The scan resumes at 1501, where the next pulse is already in the running mean.
  auto const& d = out->clusters[1];
  EXPECT_EQ(d.start_time_ns, 4 * (1501 + 5 - 600));
  EXPECT_EQ(d.cluster_rep, 1);
  EXPECT_FLOAT_EQ(d.charge, 10.f);
  ASSERT_EQ(d.peaks.size(), 1u);
  EXPECT_EQ(d.peaks[0].time_ns, 4 * (1510 - 1506));
  EXPECT_EQ(d.peaks[0].height, 10.f);
}

namespace {

  // Runs the module on the waveforms of a TPC event and compares every number it puts with the
  // step-by-step reference chain. A running mean whose window is a power of two goes the quick
  // way, partly beside the channels' sums.
  void expect_reference_clusters(Waveforms const& w, unsigned event, int mov_avg = 10)
  {
    art::EventPrincipal ep{ art::EventID{ 1, 0, event } };
    Event ev = tpc_event(w);
    ev.triggers[0] = trigger_fragment(7, 1234567, 49999999);
    auto const* out = run(ep, std::move(ev),
                          "mov_avg: " + std::to_string(mov_avg) +
                            " stairs: 5 gwidth_us: 1 delta: 0.05 threshold: 0.2");
    ASSERT_NE(out, nullptr);
    EXPECT_GE(out->clusters.size(), 2u);
    reference::expect_same(
      *out, reference::cluster(w, { static_cast<std::size_t>(mov_avg), 5, 1, 0.05f, 0.2f },
                               1234567.0 + 49999999.0 * 2e-8));
  }

} // namespace

TEST(OnlineCluster, MatchesTheReferenceBitForBit)
{
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    expect_reference_clusters(noisy_event(seed), seed);
  }
}

// The channels' quantities are taken in groups of several channels side by side, the last group
// filled up with repeats: every count of channels gives each channel its own values.
TEST(OnlineCluster, ManyChannelsMatchTheReferenceBitForBit)
{
  std::vector<int> all(40);
  for (int k = 0; k < 40; ++k)
    all[static_cast<std::size_t>(k)] = k;
  std::vector<int> thirty_eight = all;
  thirty_eight.erase(thirty_eight.begin() + 21);
  thirty_eight.erase(thirty_eight.begin() + 33);
  std::vector<std::vector<int>> const cases = {
    all,
    thirty_eight,
    { 3, 4, 5, 6, 8, 9, 10, 11, 12 },                             // nine
    { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 39 }, // seventeen
    { 5 },
  };
  unsigned seed = 20;
  for (auto const& channels : cases)
    for (int mov_avg : { 10, 16 }) {
      SCOPED_TRACE(testing::Message() << channels.size() << " channels, window " << mov_avg);
      ++seed;
      expect_reference_clusters(noisy_event(seed, 5000, channels), seed, mov_avg);
    }
}

TEST(OnlineCluster, PerChannelQuantities)
{
  Waveforms w = noisy_event(9);
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  auto const* out =
    run(ep, tpc_event(w), "mov_avg: 10 stairs: 5 gwidth_us: 1 delta: 0.05 threshold: 0.2");
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(out->clusters.empty());
  auto const& c = out->clusters[0];
  // A channel without waveform is marked with -100 in all eleven numbers.
  EXPECT_EQ(c.pmts[3].charge, -100.f);
  EXPECT_EQ(c.pmts[3].abs_charge, -100.f);
  for (float f : c.pmts[39].psd)
    EXPECT_EQ(f, -100.f);
  // The cluster's own quantities come from the sum; the channels' add up to them.
  float channels = 0.f;
  for (int k : { 0, 1, 2, 7, 20, 37 })
    channels += c.pmts[k].charge;
  EXPECT_NEAR(channels, c.charge, 1e-3f * std::fabs(c.charge));
  // Prompt windows at 4 ns: 20, 21, 22, 23, 25, 26, 27, 28 and 30 samples.
  int const windows[9] = { 20, 21, 22, 23, 25, 26, 27, 28, 30 };
  std::size_t const c_start = static_cast<std::size_t>(c.start_time_ns / 4 + 600);
  std::size_t const c_size = static_cast<std::size_t>(c.cluster_rep) * 250;
  for (int n = 0; n < 9; ++n) {
    auto const it = w.wf[7].cbegin() + static_cast<long>(c_start);
    EXPECT_EQ(c.pmts[7].psd[n], zorv::detail::psd_f(it, c_size, windows[n], w.wf[7].cend()))
      << "window " << n;
  }
}

TEST(OnlineCluster, GpsTime)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  Event ev = tpc_event(waveforms_of(std::vector<float>(5000, 0.f)));
  ev.triggers[0] = trigger_fragment(7, 100, 50);
  auto const* out = run(ep, std::move(ev));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->gps_time, 100.0 + 50.0 * 2e-8);
  EXPECT_NEAR(out->gps_time, 100.000001, 1e-9);
  // A sum that never reaches the threshold gives an empty product.
  EXPECT_TRUE(out->clusters.empty());
}

TEST(OnlineCluster, EventsItDoesNotCluster)
{
  struct Case
  {
    char const* what;
    std::vector<unsigned> trigger_types; // one fragment per entry
    bool with_triggers;
    bool with_waveforms;
    char const* logged; // nullptr: nothing
  };
  Case const cases[] = {
    { "tpc_high", { 1 }, true, true, nullptr },
    { "laser", { 2 }, true, true, nullptr },
    { "tpc_low", { 6 }, true, true, nullptr },
    { "no class", { 0 }, true, true, nullptr },
    { "class 15", { 15 }, true, true, nullptr },
    { "no trigger collection", {}, false, true, nullptr },
    { "empty trigger collection", {}, true, true, "0 fragment for V1495" },
    { "two trigger fragments", { 7, 7 }, true, true, "2 fragment for V1495" },
    { "no waveforms", { 7 }, true, false, nullptr },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Event ev;
    for (unsigned t : c.trigger_types)
      ev.triggers.push_back(trigger_fragment(t));
    ev.with_triggers = c.with_triggers;
    if (c.with_waveforms) ev.waveforms = std::make_unique<Waveforms>(waveforms_of(two_pulse_sum()));
    art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
    EXPECT_EQ(run(ep, std::move(ev)), nullptr);
    if (c.logged) {
      ASSERT_EQ(LogCapture::entries().size(), 1u);
      EXPECT_EQ(LogCapture::entries()[0].severity, mf::Severity::error);
      EXPECT_EQ(LogCapture::entries()[0].category, "OnlineCluster");
      EXPECT_EQ(LogCapture::entries()[0].text, c.logged);
    } else
      EXPECT_TRUE(LogCapture::entries().empty());
  }
}

TEST(OnlineCluster, SearchLimits)
{
  // A pulse still above the threshold at the end of the search closes at the bound: the
  // smoothed sum has 4991 values, the bound is 4991 - 250 - 5 = 4736.
  std::vector<float> s(5000, 0.f);
  for (int k = 4300; k < 5000; ++k)
    s[k] = 10.f;
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  auto const* out = run(ep, tpc_event(waveforms_of(s)));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->clusters.size(), 1u);
  auto const& c = out->clusters[0];
  // Opens at 4291, steps to 4541 and 4791 (past the bound), and stops there.
  EXPECT_EQ(c.cluster_rep, 2);
  EXPECT_EQ(c.start_time_ns, 4 * (4291 + 5 - 600));
  reference::expect_same(*out, reference::cluster(waveforms_of(s), reference_settings, 0.));

  // A sum too short for one gate step plus the margins gives no search, and no cluster.
  for (std::size_t n :
       { std::size_t{ 10 }, std::size_t{ 200 }, std::size_t{ 264 }, std::size_t{ 265 } }) {
    art::EventPrincipal ep2{ art::EventID{ 1, 0, 2 } };
    auto const* none = run(ep2, tpc_event(waveforms_of(std::vector<float>(n, 50.f), 0)));
    ASSERT_NE(none, nullptr) << n;
    EXPECT_TRUE(none->clusters.empty()) << n;
  }
  // A sum shorter than the running mean's window cannot be smoothed.
  art::EventPrincipal ep3{ art::EventID{ 1, 0, 3 } };
  EXPECT_TRUE(throws_cet([&] { run(ep3, tpc_event(waveforms_of({}, 0))); }, "OnlineCluster",
                         "mowing avg larger than vector size"));
}

TEST(OnlineCluster, RecordsItCannotWorkWith)
{
  Waveforms zero_period = waveforms_of(two_pulse_sum());
  zero_period.sample_ns = 0.f;
  Waveforms short_channel = waveforms_of(two_pulse_sum());
  short_channel.wf[4].assign(100, 1.f);
  Waveforms coarse = waveforms_of(two_pulse_sum());
  coarse.sample_ns = 2000.f;
  struct Case
  {
    Waveforms w;
    char const* message;
  };
  Case cases[] = {
    { zero_period, "waveforms with a sampling period of 0 ns" },
    { short_channel, "waveform of channel 4 has 100 samples, the summed waveform 5000" },
    { coarse, "gate of 1 us is shorter than the sampling period of 2000 ns" },
  };
  for (auto& c : cases) {
    art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
    EXPECT_TRUE(
      throws_cet([&] { run(ep, tpc_event(std::move(c.w))); }, "OnlineCluster", c.message));
    EXPECT_EQ(ep.findProduct<Clusters>("cluster", ""), nullptr);
  }
}

TEST(OnlineCluster, ConfigurationErrors)
{
  struct Case
  {
    std::string config;
    std::string parameter;
  };
  Case const cases[] = {
    { "mov_avg: 0 stairs: 5 gwidth_us: 1 delta: 0.5 threshold: 1", "mov_avg" },
    { "mov_avg: 10 stairs: 0 gwidth_us: 1 delta: 0.5 threshold: 1", "stairs" },
    { "mov_avg: 10 stairs: -2 gwidth_us: 1 delta: 0.5 threshold: 1", "stairs" },
    { "mov_avg: 10 stairs: 5 gwidth_us: 0 delta: 0.5 threshold: 1", "gwidth_us" },
  };
  for (auto const& c : cases) {
    try {
      make_module("OnlineCluster", c.config, "cluster");
      ADD_FAILURE() << c.config << " was accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "OnlineCluster");
      EXPECT_EQ(e.explain_self().rfind("parameter " + c.parameter + " must be positive", 0), 0u)
        << e.explain_self();
    }
  }
  // Every parameter is required.
  for (std::string const missing : { "mov_avg", "stairs", "gwidth_us", "delta", "threshold" }) {
    std::string config;
    for (std::string const p : { "mov_avg", "stairs", "gwidth_us", "delta", "threshold" })
      if (p != missing) config += p + ": 5 ";
    EXPECT_ANY_THROW(make_module("OnlineCluster", config, "cluster")) << missing;
  }
}

// The extent search alone, on hand-made running means: gate 10, stairs 5, threshold 1.
TEST(OnlineCluster, ExtentSearch)
{
  using zorv::detail::ClusterExtent;
  // M of n values, with the ranges [from, to) set to level.
  auto mean = [](std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> blocks,
                 float level = 2.f) {
    std::vector<float> m(n, 0.f);
    for (auto [from, to] : blocks)
      for (std::size_t i = from; i < to; ++i)
        m[i] = level;
    return m;
  };
  struct Case
  {
    char const* name;
    std::vector<float> m;
    std::vector<ClusterExtent> expected;
  };
  Case const cases[] = {
    { .name = "nothing above threshold", .m = mean(100, {}), .expected = {} },
    { .name = "one pulse of two gates",
      .m = mean(100, { { 20, 35 } }),
      .expected = { { 20, 40, 2 } } },
    { .name = "two pulses",
      .m = mean(100, { { 20, 25 }, { 50, 52 } }),
      .expected = { { 20, 30, 1 }, { 50, 60, 1 } } },
    { .name = "below threshold at the boundary but not around it",
      .m =
        [] {
          auto m = std::vector<float>(100, 0.f);
          for (std::size_t i = 20; i < 45; ++i)
            m[i] = 2.f;
          m[30] = 0.f; // the first gate boundary: the mean around it is still high
          return m;
        }(),
      .expected = { { 20, 50, 3 } } },
    { .name = "before the first stairs values", .m = mean(100, { { 0, 5 } }), .expected = {} },
    { .name = "too short for a gate and the closing test",
      .m = mean(15, { { 0, 15 } }),
      .expected = {} },
    { .name = "a pulse after a long quiet stretch",
      .m = mean(1000, { { 503, 510 } }),
      .expected = { { 503, 513, 1 } } },
    { .name = "a value at the threshold just before the search bound",
      .m = mean(1000, { { 984, 985 } }, 1.f),
      .expected = { { 984, 994, 1 } } },
    { .name = "a value not a number opens a cluster",
      .m =
        [] {
          auto m = std::vector<float>(1000, 0.f);
          m[700] = std::numeric_limits<float>::quiet_NaN();
          return m;
        }(),
      .expected = { { 700, 710, 1 } } },
  };
  std::vector<ClusterExtent> found;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    zorv::detail::find_cluster_extents(c.m, 10, 5, 1.f, 1.f, found);
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t n = 0; n < found.size(); ++n) {
      EXPECT_EQ(found[n].first, c.expected[n].first);
      EXPECT_EQ(found[n].last, c.expected[n].last);
      EXPECT_EQ(found[n].gates, c.expected[n].gates);
    }
  }
}

namespace {

  // A long record of noise with an S1/S2-like pair near its start and, where asked, a small
  // pulse of the given height late in it.
  std::vector<float> long_record(unsigned seed, std::size_t n, std::size_t late_at = 0,
                                 float late_height = 0.f)
  {
    std::mt19937 gen{ seed };
    std::normal_distribution<float> noise{ 0.f, 0.12f };
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
      float const t = static_cast<float>(i);
      float v = noise(gen);
      if (i >= 650) v += 3.f * std::exp(-(t - 650.f) / 2.f) + 0.3f * std::exp(-(t - 650.f) / 400.f);
      if (i >= 2500)
        v += 0.8f * std::exp(-(t - 2500.f) / 300.f) * (1.f - std::exp(-(t - 2500.f) / 50.f));
      if (late_at != 0 && i >= late_at && i < late_at + 40) v += late_height;
      s[i] = v;
    }
    return s;
  }

} // namespace

// Past the index cluster_openings_end gives, the running mean never reaches the threshold,
// checked on the running mean itself: for thresholds at a value of the tail's running mean
// exactly, a last place below it and one float above it, and for a late pulse.
TEST(OnlineCluster, NoOpeningPastTheOpeningsEnd)
{
  using zorv::detail::cluster_openings_end;
  using zorv::detail::search_bound;
  std::size_t const m = 32, gate = 250, stairs = 32, n = 20000;
  std::vector<float> work;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    for (std::size_t late : { std::size_t{ 0 }, std::size_t{ 12000 }, std::size_t{ 19500 } }) {
      auto const s = long_record(seed, n, late, 0.4f);
      auto const M = zorv::detail::moving_avg(s.cbegin(), s.cend(), m);
      std::size_t const bound = search_bound(M.size(), gate, stairs);
      // The tail's largest running mean and its place, from 5000 on.
      std::size_t at = 5000;
      for (std::size_t i = 5000; i < bound; ++i)
        if (M[i] > M[at]) at = i;
      for (float threshold :
           { 0.2f, M[at], std::nextafter(M[at], 1.f), std::nextafter(M[at], -1.f), 1.f }) {
        std::size_t const end = cluster_openings_end(s, m, gate, stairs, threshold, work);
        EXPECT_LE(end, bound);
        for (std::size_t i = end; i < bound; ++i)
          ASSERT_LT(M[i], threshold) << "at " << i << " of " << bound << ", threshold " << threshold
                                     << ", late pulse at " << late;
      }
      // It does shorten a quiet record's search: only the pulses' stretch is left.
      if (late == 0) {
        EXPECT_LT(cluster_openings_end(s, m, gate, stairs, 0.2f, work), 6000u);
      }
    }
  }
  // Nothing to show: windows that are not a power of two, values not finite, short records.
  auto s = long_record(1, n);
  std::size_t const bound = search_bound(n - 31, gate, stairs);
  EXPECT_EQ(cluster_openings_end(s, 31, gate, stairs, 0.2f, work),
            search_bound(n - 30, gate, stairs));
  s[15000] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(cluster_openings_end(s, m, gate, stairs, 0.2f, work), bound);
  s[15000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(cluster_openings_end(s, m, gate, stairs, 0.2f, work), bound);
  auto const short_record = long_record(1, 5000);
  EXPECT_EQ(cluster_openings_end(short_record, m, gate, stairs, 0.2f, work),
            search_bound(5000 - 31, gate, stairs));
}

// Long records, where the search stops at the last place a cluster may open and the running
// mean is taken only as far as the search reads it: the same clusters as the reference chain.
TEST(OnlineCluster, LongRecordsMatchTheReferenceBitForBit)
{
  std::string const config = "mov_avg: 32 stairs: 8 gwidth_us: 1 delta: 0.05 threshold: 0.2";
  reference::ClusterSettings const reference{ 32, 8, 1, 0.05f, 0.2f };
  unsigned event = 100;
  for (std::size_t late : { std::size_t{ 0 }, std::size_t{ 17000 }, std::size_t{ 19900 } }) {
    SCOPED_TRACE(testing::Message() << "late pulse at " << late);
    auto s = long_record(event, 20000, late, 0.5f);
    std::vector<int> const channels = { 0, 5 };
    Waveforms w = waveforms_of(std::vector<float>(s.size(), 0.f));
    for (int k : channels)
      w.wf[k].assign(s.size(), 0.f);
    for (std::size_t i = 0; i < s.size(); ++i) {
      w.wf[0][i] = 0.25f * s[i];
      w.wf[5][i] = s[i] - w.wf[0][i];
      w.sum[i] = w.wf[0][i] + w.wf[5][i];
    }
    art::EventPrincipal ep{ art::EventID{ 1, 0, ++event } };
    Event ev = tpc_event(w);
    ev.triggers[0] = trigger_fragment(7, 1234567, 49999999);
    auto const* out = run(ep, std::move(ev), config);
    ASSERT_NE(out, nullptr);
    EXPECT_GE(out->clusters.size(), late == 0 ? 1u : 2u);
    reference::expect_same(*out, reference::cluster(w, reference, 1234567.0 + 49999999.0 * 2e-8));
  }
}

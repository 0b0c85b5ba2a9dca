/*
 * Feeds hand-made cluster lists to the SelectS1S2 filter and compares its verdict with a table,
 * then checks that a malformed range is refused when the module is built. The position in the list
 * decides the role: the first cluster is judged as S1 and the second as S2. Each decision builds
 * its own filter and its own event, so no case depends on an earlier one.
 */
#include "ArtModules/OnlineEvent.hh"
#include "ModuleHarness.h"

#include "cetlib_except/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using trevan::test::make_module;
using zorv::Online::Cluster;
using zorv::Online::Clusters;

namespace {

  // Fields not named here are zero, and the peaks are identical copies, so that only their number
  // differs between cases.
  Cluster cluster(int start_ns, float mean_ns, float rms_ns, std::size_t n_peaks = 1)
  {
    Cluster c{};
    c.start_time_ns = start_ns;
    c.mean_time_ns = mean_ns;
    c.rms_time_ns = rms_ns;
    c.peaks.assign(n_peaks, { 0, 1.f });
    return c;
  }

  // This pair passes under the default configuration. Replacing one of them by a cluster with a
  // single changed value therefore exercises a single test of the filter.
  Cluster const s1 = cluster(-200, 500.f, 300.f);
  Cluster const s2 = cluster(8000, 5000.f, 4000.f);

  // The filter's decision on an event holding these clusters under "cluster" (none when null).
  bool decide(std::string const& config, std::vector<Cluster> const* clusters,
              std::string const& label = "cluster")
  {
    // The configuration text is applied on construction, so a bad one throws here and not in
    // doEvent.
    auto filter = make_module("SelectS1S2", config, "s1s2");
    art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
    if (clusters) {
      auto product = std::make_unique<Clusters>();
      product->gps_time = 0.;
      product->clusters = *clusters;
      ep.put(std::move(product), label, "", "TEST");
    }
    return filter->doEvent(ep);
  }

} // namespace

TEST(SelectS1S2, DecisionTable)
{
  struct Case
  {
    char const* what;
    std::string config;
    std::vector<Cluster> clusters;
    bool pass;
  };
  Cluster const s1_two_peaks = cluster(-200, 500.f, 300.f, 2);
  Cluster const s2_two_peaks = cluster(8000, 5000.f, 4000.f, 2);
  // Its times and its five peaks do not fit an S1, which shows that a third cluster is counted but
  // not judged.
  Cluster const odd = cluster(123456, -7.f, 1e9f, 5);
  std::string const all_off = "start_time_s1_range_ns: [] mean_s1_range_ns: [] rms_s1_range_ns: [] "
                              "start_time_s2_range_ns: [] mean_s2_range_ns: [] rms_s2_range_ns: []";
  // Two or three clusters are accepted, one or four are not. Range bounds are inclusive: S1 starts
  // of -250 and -180 pass, while -251 and -170 fail.
  Case const cases[] = {
    { "S1 then S2", "", { s1, s2 }, true },
    { "a third cluster of any kind", "", { s1, s2, odd }, true },
    { "no cluster", "", {}, false },
    { "one cluster", "", { s1 }, false },
    { "four clusters", "", { s1, s2, s2, s2 }, false },
    { "S1 starting at the upper bound", "", { cluster(-180, 500.f, 300.f), s2 }, true },
    { "S1 starting at the lower bound", "", { cluster(-250, 500.f, 300.f), s2 }, true },
    { "S1 starting late", "", { cluster(-170, 500.f, 300.f), s2 }, false },
    { "S1 starting early", "", { cluster(-251, 500.f, 300.f), s2 }, false },
    { "S1 mean time too late", "", { cluster(-200, 4000.5f, 300.f), s2 }, false },
    { "S1 mean time negative", "", { cluster(-200, -0.5f, 300.f), s2 }, false },
    { "S1 spread too wide", "", { cluster(-200, 500.f, 3000.5f), s2 }, false },
    { "S1 with two peaks", "", { s1_two_peaks, s2 }, false },
    { "S1 without peaks", "", { cluster(-200, 500.f, 300.f, 0), s2 }, false },
    { "S2 mean time too early", "", { s1, cluster(8000, 3999.f, 4000.f) }, false },
    { "S2 spread too narrow", "", { s1, cluster(8000, 5000.f, 2999.f) }, false },
    { "S2 spread too wide", "", { s1, cluster(8000, 5000.f, 100001.f) }, false },
    { "S2 start time untested by default", "", { s1, cluster(-999999, 5000.f, 4000.f) }, true },
    { "S2 start time tested when configured",
      "start_time_s2_range_ns: [0, 1000]",
      { s1, s2 },
      false },
    { "S2 with two peaks, unchecked", "", { s1, s2_two_peaks }, true },
    { "S2 with two peaks, checked", "check_s2_peaks: true", { s1, s2_two_peaks }, false },
    { "S2 with one peak, checked", "check_s2_peaks: true", { s1, s2 }, true },
    { "an empty range switches its test off",
      "mean_s1_range_ns: []",
      { cluster(-200, 9999.f, 300.f), s2 },
      true },
    { "a longer range counts with its first two values",
      "start_time_s1_range_ns: [-300, -100, -250]",
      { cluster(-120, 500.f, 300.f), s2 },
      true },
    { "all ranges off: the counts decide", all_off, { odd, odd }, false },
    { "all ranges off, single-peaked S1", all_off, { cluster(99999, -5.f, -5.f), odd }, true },
  };
  for (auto const& c : cases)
    EXPECT_EQ(decide(c.config, &c.clusters), c.pass) << c.what;
}

TEST(SelectS1S2, RejectsEventsWithoutClusters)
{
  // With no product in the event the filter must answer false and not throw.
  EXPECT_FALSE(decide("", nullptr));
  // Clusters under another label are not looked at.
  std::vector<Cluster> const good{ s1, s2 };
  EXPECT_FALSE(decide("", &good, "other"));
  // The same list passes under the expected label, so the rejection just above comes from the
  // label alone.
  EXPECT_TRUE(decide("", &good, "cluster"));
}

TEST(SelectS1S2, OneValueRangeIsAConfigurationError)
{
  for (std::string const name :
       { "start_time_s1_range_ns", "mean_s1_range_ns", "rms_s1_range_ns", "start_time_s2_range_ns",
         "mean_s2_range_ns", "rms_s2_range_ns" }) {
    // The error has to come from building the module, before any event is seen.
    try {
      make_module("SelectS1S2", name + ": [5]", "s1s2");
      ADD_FAILURE() << name << " with one value was accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "SelectS1S2");
      // The space after the name makes the search match the whole parameter name and not just the
      // beginning of a longer one.
      EXPECT_NE(e.explain_self().find("parameter " + name + " "), std::string::npos)
        << e.explain_self();
    }
  }
}

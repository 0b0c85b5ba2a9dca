// SelectS1S2: passes events whose pulse clusters look like an S1 pulse followed by an S2 pulse.
// Two or three clusters; the first (S1) and the second (S2) with start time, mean time and time
// spread inside configured ranges; S1 with a single peak, S2 too when asked. Each range is a
// lower and an upper bound, both inclusive; an empty range switches its test off.

#include "ArtModules/OnlineEvent.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "art/Framework/Principal/Handle.h"
#include "canvas/Utilities/InputTag.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <string>
#include <vector>

namespace zorv {

  class SelectS1S2 : public art::EDFilter
  {
  public:
    explicit SelectS1S2(fhicl::ParameterSet const& ps);
    bool filter(art::Event& e) override;

  private:
    std::vector<float> start_time_s1_range_ns_;
    std::vector<float> mean_s1_range_ns_;
    std::vector<float> rms_s1_range_ns_;
    std::vector<float> start_time_s2_range_ns_;
    std::vector<float> mean_s2_range_ns_;
    std::vector<float> rms_s2_range_ns_;
    bool check_s2_peaks_;
  };

  namespace {

    // A range parameter: empty (test off) or at least a lower and an upper bound. A single value
    // cannot be a range, so it is refused here rather than read past on every event.
    std::vector<float> range_parameter(fhicl::ParameterSet const& ps, std::string const& name,
                                       std::vector<float> const& default_range)
    {
      auto range = ps.get<std::vector<float>>(name, default_range);
      if (range.size() == 1)
        throw cet::exception("SelectS1S2")
          << "parameter " << name
          << " holds one value; a range needs a lower and an upper bound (or none to switch the "
             "test off)";
      return range;
    }

    // True when the range is in use and the value lies outside it.
    bool outside(std::vector<float> const& range, float value)
    {
      return !range.empty() && (range[0] > value || value > range[1]);
    }

  } // namespace

  SelectS1S2::SelectS1S2(fhicl::ParameterSet const& ps)
    : EDFilter{ ps }
    , start_time_s1_range_ns_{ range_parameter(ps, "start_time_s1_range_ns", { -250.f, -180.f }) }
    , mean_s1_range_ns_{ range_parameter(ps, "mean_s1_range_ns", { 0.f, 4000.f }) }
    , rms_s1_range_ns_{ range_parameter(ps, "rms_s1_range_ns", { 0.f, 3000.f }) }
    , start_time_s2_range_ns_{ range_parameter(ps, "start_time_s2_range_ns", {}) }
    , mean_s2_range_ns_{ range_parameter(ps, "mean_s2_range_ns", { 4000.f, 100000.f }) }
    , rms_s2_range_ns_{ range_parameter(ps, "rms_s2_range_ns", { 3000.f, 100000.f }) }
    , check_s2_peaks_{ ps.get<bool>("check_s2_peaks", false) }
  {
  }

  bool SelectS1S2::filter(art::Event& e)
  {
    art::Handle<Online::Clusters> clusters;
    if (!e.getByLabel(art::InputTag{ "cluster" }, clusters)) return false;

    auto const& found = clusters->clusters;
    if (found.size() < 2 || found.size() > 3) return false;

    Online::Cluster const& s1 = found[0];
    if (outside(start_time_s1_range_ns_, static_cast<float>(s1.start_time_ns))) return false;
    if (outside(mean_s1_range_ns_, s1.mean_time_ns)) return false;
    if (outside(rms_s1_range_ns_, s1.rms_time_ns)) return false;
    if (s1.peaks.size() != 1) return false;

    Online::Cluster const& s2 = found[1];
    if (outside(start_time_s2_range_ns_, static_cast<float>(s2.start_time_ns))) return false;
    if (outside(mean_s2_range_ns_, s2.mean_time_ns)) return false;
    if (outside(rms_s2_range_ns_, s2.rms_time_ns)) return false;
    if (check_s2_peaks_ && s2.peaks.size() != 1) return false;

    return true;
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::SelectS1S2)

ART_PLUGIN_DESCRIPTION(
  "passes events whose clusters look like an S1 followed by an S2 (two or three clusters, times "
  "and spreads in range, single-peaked S1); each range is [low, high], empty: no test",
  art::parameter("start_time_s1_range_ns", std::vector<float>{ -250.f, -180.f },
                 "start of the first cluster [ns from the trigger]"),
  art::parameter("mean_s1_range_ns", std::vector<float>{ 0.f, 4000.f },
                 "mean time of the first cluster [ns from its start]"),
  art::parameter("rms_s1_range_ns", std::vector<float>{ 0.f, 3000.f },
                 "time spread of the first cluster [ns]"),
  art::parameter("start_time_s2_range_ns", std::vector<float>{},
                 "start of the second cluster [ns from the trigger]"),
  art::parameter("mean_s2_range_ns", std::vector<float>{ 4000.f, 100000.f },
                 "mean time of the second cluster [ns from its start]"),
  art::parameter("rms_s2_range_ns", std::vector<float>{ 3000.f, 100000.f },
                 "time spread of the second cluster [ns]"),
  art::parameter("check_s2_peaks", false, "the second cluster must have exactly one peak"))

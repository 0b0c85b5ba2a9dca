// LiveTimeProbe: a test analyzer for the live-time jobs. It prints, for every event, the
// zorv::Online::RunInfo record found under `runinfo_label` (if any):
//   runinfo: <run_number> <event_number> <run_time_s> <live_time_s> <n_events>
// and, at the end of a run in which it saw the simulator's truth (label "sim"), what the
// simulator put into the trigger records that the live-time accounting can use, with full
// precision:
//   truth events: <n>  truth invalid: <n>  truth overflow: <n>
//   truth livetime: <s>  truth deadtime: <s>

#include "ArtModules/OnlineEvent.hh"
#include "sim/SimTruth.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Handle.h"
#include "art/Framework/Principal/Run.h"
#include "fhiclcpp/ParameterSet.h"

#include <cstdint>
#include <iostream>
#include <string>

namespace trevan::test {

  class LiveTimeProbe : public art::EDAnalyzer
  {
  public:
    explicit LiveTimeProbe(fhicl::ParameterSet const& ps)
      : art::EDAnalyzer{ ps }
      , runinfo_label_{ ps.get<std::string>("runinfo_label", "runinfo") }
    {
    }

    void beginRun(art::Run const&) override { totals_ = {}; }

    void analyze(art::Event const& event) override
    {
      art::Handle<zorv::Online::RunInfo> info;
      if (event.getByLabel(runinfo_label_, "", info))
        std::cout << "runinfo: " << info->run_number << ' ' << info->event_number << ' '
                  << info->run_time_s << ' ' << info->live_time_s << ' ' << info->n_events
                  << std::endl;

      art::Handle<zorv::sim::Truth> truth;
      if (!event.getByLabel("sim", "", truth)) return;
      totals_.seen = true;
      namespace fault = zorv::sim::fault;
      if (truth->faults & (fault::trigger_missing_metadata | fault::two_trigger_fragments |
                           fault::no_trigger_fragment)) {
        ++totals_.invalid;
        return;
      }
      constexpr std::uint32_t marker = 0xFFFFFFFF;
      ++totals_.events;
      if (truth->live_time_100ns == marker || truth->inhibit_time_100ns == marker)
        ++totals_.overflow;
      totals_.live_s += truth->live_time_100ns * 1e-7;
      totals_.dead_s += truth->inhibit_time_100ns * 1e-7;
    }

    void endRun(art::Run const&) override
    {
      if (!totals_.seen) return;
      auto const precision = std::cout.precision(17);
      std::cout << "truth events: " << totals_.events << "\ntruth invalid: " << totals_.invalid
                << "\ntruth overflow: " << totals_.overflow
                << "\ntruth livetime: " << totals_.live_s << "\ntruth deadtime: " << totals_.dead_s
                << std::endl;
      std::cout.precision(precision);
    }

  private:
    struct Totals
    {
      bool seen = false;
      long events = 0, invalid = 0, overflow = 0;
      double live_s = 0, dead_s = 0;
    };
    std::string runinfo_label_;
    Totals totals_;
  };

} // namespace trevan::test

DEFINE_ART_MODULE(trevan::test::LiveTimeProbe)

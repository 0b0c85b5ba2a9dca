// RecoProbe: a test analyzer for the reconstruction jobs. For every event it prints one line:
//   event <n> [truth <trigger type> <S1 start ns|-> <S2 start ns|->]
//     clusters <count|none> [<start ns>:<charge>:<peaks> ...] [runinfo <run s> <live s> <events>]
// from the simulator's truth ("sim"), the Clusters ("cluster") and the RunInfo ("runinfo").
// With channel_charges: true it also prints, when the event has both, one line
//   charges <n> <true pe>:<charge> ... (40 channels)
// with each channel's photoelectrons from the truth and the sum of its calibrated waveform
// ("waveform"), in photoelectrons.

#include "ArtModules/OnlineEvent.hh"
#include "sim/SimTruth.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Handle.h"
#include "fhiclcpp/ParameterSet.h"

#include <iostream>
#include <sstream>

namespace trevan::test {

  class RecoProbe : public art::EDAnalyzer
  {
  public:
    explicit RecoProbe(fhicl::ParameterSet const& ps)
      : art::EDAnalyzer{ ps }
      , channel_charges_{ ps.get<bool>("channel_charges", false) }
    {
    }

    void analyze(art::Event const& event) override
    {
      std::ostringstream line;
      line << "event " << event.event();
      art::Handle<zorv::sim::Truth> truth;
      if (event.getByLabel("sim", "", truth)) {
        line << " truth " << truth->trigger_type << ' ';
        if (truth->has_s1)
          line << truth->s1_start_ns;
        else
          line << '-';
        line << ' ';
        if (truth->has_s2)
          line << truth->s2_start_ns;
        else
          line << '-';
      }
      line << " clusters ";
      art::Handle<zorv::Online::Clusters> clusters;
      if (event.getByLabel("cluster", "", clusters)) {
        line << clusters->clusters.size();
        for (auto const& c : clusters->clusters)
          line << ' ' << c.start_time_ns << ':' << c.charge << ':' << c.peaks.size();
      } else
        line << "none";
      art::Handle<zorv::Online::RunInfo> info;
      if (event.getByLabel("runinfo", "", info))
        line << " runinfo " << info->run_time_s << ' ' << info->live_time_s << ' '
             << info->n_events;
      std::cout << line.str() << std::endl;

      art::Handle<zorv::Online::Waveforms> waveforms;
      if (channel_charges_ && truth.isValid() && event.getByLabel("waveform", "", waveforms)) {
        std::ostringstream charges;
        charges << "charges " << event.event();
        for (int ch = 0; ch < zorv::Online::logical_channels; ++ch) {
          double sum = 0;
          for (float v : waveforms->wf[ch])
            sum += v;
          charges << ' ' << truth->pe.at(ch) << ':' << sum;
        }
        std::cout << charges.str() << std::endl;
      }
    }

  private:
    bool channel_charges_;
  };

}

DEFINE_ART_MODULE(trevan::test::RecoProbe)

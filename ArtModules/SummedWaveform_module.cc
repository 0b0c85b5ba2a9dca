// SummedWaveform: puts the summed waveform of the event's Waveforms (sum, sample times and
// timing members) as a zorv::Online::SummedWaveform, so that an output can keep it without the
// 40 channel waveforms. An event without Waveforms gets none.
//
// Parameter: waveforms (the label of the Waveforms to read, default "waveform").

#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/SummedWaveform.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "fhiclcpp/ParameterSet.h"

#include <memory>
#include <string>

namespace zorv {

  class SummedWaveform : public art::EDProducer
  {
  public:
    explicit SummedWaveform(fhicl::ParameterSet const& ps);
    void produce(art::Event& e) override;

  private:
    std::string label_;
  };

  SummedWaveform::SummedWaveform(fhicl::ParameterSet const& ps)
    : EDProducer{ ps }
    , label_{ ps.get<std::string>("waveforms", "waveform") }
  {
    produces<Online::SummedWaveform>();
  }

  void SummedWaveform::produce(art::Event& e)
  {
    art::Handle<Online::Waveforms> waveforms;
    if (!e.getByLabel(label_, "", waveforms)) return;
    auto out = std::make_unique<Online::SummedWaveform>();
    out->times_ns = waveforms->times_ns;
    out->sum = waveforms->sum;
    out->sample_ns = waveforms->sample_ns;
    out->pre_samples = waveforms->pre_samples;
    out->post_samples = waveforms->post_samples;
    e.put(std::move(out));
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::SummedWaveform)

ART_PLUGIN_DESCRIPTION("the summed waveform of the event's Waveforms as a product of its own",
                       art::parameter("waveforms", "waveform",
                                      "the module label of the Waveforms to read"))

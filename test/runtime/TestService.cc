// A small service for the runtime's tests: counts the events it sees and says so at the end of
// the job, starting from `start`.

#include "art/Framework/Core/PluginDescription.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"

#include <iostream>

namespace rt {

  class RtCounter
  {
  public:
    RtCounter(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
      : count_{ ps.get<long>("start", 0) }
    {
      registry.sPostProcessEvent.watch([this](art::Event const&) { ++count_; });
      registry.sPostEndJob.watch([this] { std::cout << "RtCounter " << count_ << std::endl; });
    }

  private:
    long count_;
  };

}

DEFINE_ART_SERVICE(rt::RtCounter)
ART_PLUGIN_DESCRIPTION("counts the events it sees and says so at the end of the job",
                       art::parameter("start", 0L, "the count to start from"))

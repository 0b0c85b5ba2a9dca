// StreamProbe: a test analyzer that writes what a job saw, one line at a time and at once (a
// test reads the file while the job runs, or after it was killed): "begin <run>",
// "event <run> <event>", "end <run>".
//
// Parameters: fileName (required).

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <fstream>
#include <string>

namespace trevan::test {

  class StreamProbe : public art::EDAnalyzer
  {
  public:
    explicit StreamProbe(fhicl::ParameterSet const& ps)
      : art::EDAnalyzer{ ps }
      , out_{ ps.get<std::string>("fileName") }
    {
      if (!out_) throw cet::exception("StreamProbe") << "cannot write the probe file";
    }
    void beginRun(art::Run const& run) override { out_ << "begin " << run.run() << std::endl; }
    void endRun(art::Run const& run) override { out_ << "end " << run.run() << std::endl; }
    void analyze(art::Event const& event) override
    {
      out_ << "event " << event.run() << " " << event.event() << std::endl;
    }

  private:
    std::ofstream out_;
  };

}

DEFINE_ART_MODULE(trevan::test::StreamProbe)

// Modules for the benchmarks of the runtime and of the event files, one a library, selected at
// compile time by BENCH_MODULE so that the runtime finds each by its module_type:
//   BenchEmpty  does nothing: a job of many of them measures the runtime's cost per module.
//   BenchTouch  reads the fragment collections its `products` name ("<label>:<instance>"),
//               so that a job reads from a file exactly the branches a benchmark asks for.

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Handle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

  class BenchEmpty : public art::EDAnalyzer
  {
  public:
    explicit BenchEmpty(fhicl::ParameterSet const& ps)
      : EDAnalyzer{ ps }
    {
    }
    void analyze(art::Event const&) override {}
  };

  class BenchTouch : public art::EDAnalyzer
  {
  public:
    explicit BenchTouch(fhicl::ParameterSet const& ps)
      : EDAnalyzer{ ps }
    {
      for (auto const& p : ps.get<std::vector<std::string>>("products")) {
        auto const colon = p.find(':');
        if (colon == std::string::npos)
          throw cet::exception("BenchTouch") << "product \"" << p << "\" is not <label>:<instance>";
        tags_.emplace_back(p.substr(0, colon), p.substr(colon + 1));
      }
    }
    void analyze(art::Event const& e) override
    {
      for (auto const& tag : tags_) {
        art::Handle<std::vector<artdaq::Fragment>> h;
        if (e.getByLabel(tag, h)) fragments_ += h->size();
      }
    }

  private:
    std::vector<art::InputTag> tags_;
    std::size_t fragments_ = 0;
  };

}

DEFINE_ART_MODULE(bench::BENCH_MODULE)

// Modules for the benchmarks of the runtime and of the event files, one a library, selected at
// compile time by BENCH_MODULE so that the runtime finds each by its module_type:
//   BenchEmpty  does nothing: a job of many of them measures the runtime's cost per module.
//   BenchTouch  reads the fragment collections its `products` name ("<label>:<instance>"),
//               so that a job reads from a file exactly the branches a benchmark asks for.
//   BenchClock  writes "<event> <wall-clock ns>" for every event into its `fileName` (kept in
//               memory, written at the end): in a publishing job after StreamOutput and in a
//               monitoring job, the pairs give each event's latency from publishing to analyze.

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Handle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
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

  class BenchClock : public art::EDAnalyzer
  {
  public:
    explicit BenchClock(fhicl::ParameterSet const& ps)
      : EDAnalyzer{ ps }
      , file_{ ps.get<std::string>("fileName") }
    {
      stamps_.reserve(1 << 16);
    }
    void analyze(art::Event const& e) override
    {
      auto const now = std::chrono::system_clock::now().time_since_epoch();
      stamps_.emplace_back(e.event(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    void endJob() override
    {
      std::ofstream out{ file_ };
      for (auto const& [event, ns] : stamps_)
        out << event << " " << ns << "\n";
    }

  private:
    std::string file_;
    std::vector<std::pair<std::uint32_t, std::int64_t>> stamps_;
  };

}

DEFINE_ART_MODULE(bench::BENCH_MODULE)

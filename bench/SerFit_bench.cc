// MonitorSer's end-of-run fit of 40 channels, with each fit method, on spectra of simulated
// laser runs (the model's response at occupancies 0.05 to 0.3 and 1, gains 60 to 120 ADC counts
// x samples, 4000 and 16000 events). Goal: the 40 fits of a run in under a second. Run alone:
// build/bin/bench_serfit.

#include "ArtModules/SerFit.hh"

#include <TH1F.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

  namespace fit = zorv::ser_fit;

  // The 40 spectra of one laser run: photoelectrons per flash `mean_pe` times a share of 0.7
  // to 1.3, as the simulator draws them, on a pedestal 9 counts wide, in 5-count bins.
  std::vector<std::unique_ptr<TH1F>> laser_run(double mean_pe, int events, unsigned seed)
  {
    TRandom3 random{ seed };
    std::vector<std::unique_ptr<TH1F>> run;
    for (int k = 0; k < 40; ++k) {
      double const lambda = mean_pe * random.Uniform(0.7, 1.3);
      double const mu = random.Uniform(60, 120);
      double const low = -600; // fcl/ser.fcl's range
      auto h = std::make_unique<TH1F>(("Ser" + std::to_string(k)).c_str(), "",
                                      static_cast<int>((50 - low) / 5), low, 50);
      h->SetDirectory(nullptr);
      for (int e = 0; e < events; ++e) {
        double q = random.Gaus(0, 9);
        for (int n = random.Poisson(lambda); n > 0; --n)
          q -= random.Gaus(mu, 0.3 * mu);
        h->Fill(q);
      }
      run.push_back(std::move(h));
    }
    return run;
  }

  void end_of_run_fit(benchmark::State& state, fit::method how, double mean_pe, int events)
  {
    gROOT->SetBatch(true);
    auto const run = laser_run(mean_pe, events, 6001);
    int accepted = 0;
    for (auto _ : state) {
      accepted = 0;
      for (auto const& h : run) {
        // A fresh copy, as the module fits each spectrum once.
        TH1F copy{ *h };
        copy.SetDirectory(nullptr);
        auto f = fit::make_function();
        accepted += fit::fit(copy, *f, how).accepted;
      }
    }
    state.counters["accepted"] = accepted;
  }

  void register_all()
  {
    for (auto how : { fit::method::likelihood, fit::method::chi2 })
      for (auto [mean_pe, events] :
           { std::pair{ 0.07, 4000 }, std::pair{ 0.23, 16000 }, std::pair{ 1.0, 10000 } })
        benchmark::RegisterBenchmark(
          (std::string{ "end_of_run_fit_40/" } + fit::method_name(how) + "/mean_pe_" +
           std::to_string(mean_pe).substr(0, 4) + "/events_" + std::to_string(events))
            .c_str(),
          [=](benchmark::State& s) { end_of_run_fit(s, how, mean_pe, events); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
  }

} // namespace

int main(int argc, char** argv)
{
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

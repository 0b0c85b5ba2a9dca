// Speed of the online reconstruction chain, OnlineWaveform followed by OnlineCluster, on
// simulated TPC events of 38 channels, in raw samples per second; beside it the floor of the
// chain's memory traffic, measured in the same run: reading every raw sample once and writing
// one float per sample. The chain's target is to stay within 3 times the floor, without
// allocating per event more than its products hold. At the end the ratios are printed. The
// modules are configured as in the reconstruction job, fcl/reconstruction.fcl.

#include "ArtModules/OnlineEvent.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/EventPrincipal.h"
#include "sim/EventGenerator.h"
#include "test/ArtModules/ConditionsDb.h"
#include "test/ArtModules/ModuleHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

// ---- allocation count ----------------------------------------------------------------------

namespace {
  std::size_t allocations = 0;
}

void* operator new(std::size_t n)
{
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc{};
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
  std::free(p);
}

namespace {

  constexpr int run_number = 100;
  constexpr std::size_t events_in_pool = 6;

  using Fragments = std::vector<artdaq::Fragment>;

  struct SimulatedRun
  {
    std::vector<zorv::sim::SimEvent> events;
    std::array<float, 40> gains;
  };

  // TPC events only; 38 channels read out (the last board has six).
  SimulatedRun const& simulated_run(std::uint32_t record_length)
  {
    static std::map<std::uint32_t, SimulatedRun> runs;
    auto& run = runs[record_length];
    if (run.events.empty()) {
      zorv::sim::GeneratorConfig cfg;
      cfg.seed = 7;
      cfg.trigger_mix.fill(0);
      cfg.trigger_mix[7] = 1;
      cfg.record_length = record_length;
      cfg.channel_masks = { 0xFF, 0xFF, 0xFF, 0xFF, 0x3F };
      zorv::sim::EventGenerator gen{ cfg };
      for (std::uint32_t e = 1; e <= events_in_pool; ++e)
        run.events.push_back(gen.generate(run_number, 0, e));
      std::copy(gen.spe_mean().begin(), gen.spe_mean().end(), run.gains.begin());
    }
    return run;
  }

  // Module `label` as the reconstruction job fcl/reconstruction.fcl configures it.
  std::unique_ptr<art::ModuleBase> load_module(std::string const& type, std::string const& label)
  {
    return trevan::test::make_module(type, trevan::test::reconstruction_config(label), label);
  }

  std::size_t raw_samples(Fragments const& boards)
  {
    std::size_t n = 0;
    for (auto const& f : boards) {
      zorv::V172xFragment const v{ f };
      n += v.enabled_channels() * v.adc_values_for_channel();
    }
    return n;
  }

  // ---- the floor: every raw sample read once, one float written per sample -------------------

  void floor_pass(Fragments const& boards, std::array<std::vector<float>, 40>& out)
  {
    for (auto const& f : boards) {
      zorv::V172xFragment const v{ f };
      std::size_t const n = v.adc_values_for_channel();
      for (int ch = 0; ch < 8; ++ch) {
        if (!v.channel_present(ch)) continue;
        auto const* __restrict raw = v.chDataBegin(ch);
        float* __restrict o = out[static_cast<std::size_t>(v.board_id() * 8 + ch) % 40].data();
        for (std::size_t k = 0; k < n; ++k)
          o[k] = static_cast<float>(raw[k]);
      }
    }
  }

  struct Result
  {
    double floor_ns = 0, chain_ns = 0;
  };
  void BM_Floor(benchmark::State& state)
  {
    auto const& run = simulated_run(static_cast<std::uint32_t>(state.range(0)));
    std::array<std::vector<float>, 40> out;
    for (auto& v : out)
      v.resize(static_cast<std::size_t>(state.range(0)));
    std::size_t samples = 0, i = 0;
    for (auto _ : state) {
      auto const& boards = run.events[i++ % run.events.size()].digitizers;
      floor_pass(boards, out);
      benchmark::DoNotOptimize(out[0].data());
      benchmark::ClobberMemory();
      samples += raw_samples(boards);
    }
    state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  }

  void BM_Chain(benchmark::State& state)
  {
    auto const& run = simulated_run(static_cast<std::uint32_t>(state.range(0)));
    // The job's conditions database: a scratch SQLite file holding the simulation's true gains.
    trevan::test::ConditionsDb conditions;
    conditions.enter_run(run_number);
    conditions.store_gains(run_number, run.gains);
    auto waveform = load_module("OnlineWaveform", "waveform");
    auto cluster = load_module("OnlineCluster", "cluster");
    art::RunPrincipal rp{ art::RunID{ run_number } };
    waveform->doBeginRun(rp);
    cluster->doBeginRun(rp);

    std::size_t samples = 0, i = 0, allocs = 0, clusters = 0, events = 0;
    double waveform_s = 0, cluster_s = 0;
    for (auto _ : state) {
      auto const& ev = run.events[i++ % run.events.size()];
      art::EventPrincipal ep{ art::EventID{ run_number, 0, static_cast<art::EventNumber_t>(i) } };
      ep.put(std::make_unique<Fragments>(ev.digitizers), "daq", "V1720", "DAQ");
      ep.put(std::make_unique<Fragments>(ev.trigger), "daq", "V1495", "DAQ");
      auto const start = std::chrono::steady_clock::now();
      std::size_t const before = allocations;
      waveform->doEvent(ep);
      auto const middle = std::chrono::steady_clock::now();
      cluster->doEvent(ep);
      allocs += allocations - before;
      auto const stop = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
      waveform_s += std::chrono::duration<double>(middle - start).count();
      cluster_s += std::chrono::duration<double>(stop - middle).count();
      auto const* c = ep.findProduct<zorv::Online::Clusters>("cluster", "");
      clusters += c ? c->clusters.size() : 0;
      samples += raw_samples(ev.digitizers);
      ++events;
    }
    state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(events);
    state.counters["clusters_per_event"] =
      static_cast<double>(clusters) / static_cast<double>(events);
    state.counters["waveform_us"] = waveform_s * 1e6 / static_cast<double>(events);
    state.counters["cluster_us"] = cluster_s * 1e6 / static_cast<double>(events);
  }

  // Keeps each run's time per iteration so that the ratios can be printed at the end.
  class RatioReporter : public benchmark::ConsoleReporter
  {
  public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
      ConsoleReporter::ReportRuns(runs);
      for (auto const& r : runs) {
        // Single runs, or the median of repeated ones.
        bool const single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
        bool const median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
        if (!(single || median) || r.iterations == 0) continue;
        std::string const name = r.run_name.str();
        auto const slash = name.find('/');
        long const length = std::stol(name.substr(slash + 1));
        double const ns = r.GetAdjustedRealTime();
        if (name.rfind("BM_Floor", 0) == 0) times_[length].floor_ns = ns;
        if (name.rfind("BM_Chain", 0) == 0) times_[length].chain_ns = ns;
      }
    }
    void Finalize() override
    {
      ConsoleReporter::Finalize();
      for (auto const& [length, t] : times_) {
        if (t.floor_ns <= 0 || t.chain_ns <= 0) continue;
        std::printf("chain / floor at 38 x %ld samples: %.2f (target: at most 3)\n", length,
                    t.chain_ns / t.floor_ns);
      }
    }

  private:
    std::map<long, Result> times_;
  };

} // namespace

BENCHMARK(BM_Floor)->Arg(5000)->Arg(110000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain)->Arg(5000)->Arg(110000)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

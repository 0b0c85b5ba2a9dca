// Speed of the online reconstruction chain, OnlineWaveform followed by OnlineCluster, and of
// each monitor, on simulated TPC events of 38 channels; beside them the floor of the chain's
// memory traffic, measured on the same events in the same run: reading every raw sample once and
// writing one float per sample. Chain, monitors and floor all stream from memory: the pool of
// events (and, for the floor, of output buffers) is a few times the last-level cache. All are
// timed in the thread's CPU time, which other jobs on the machine disturb least. At the end
// the ratios to the floor are printed, one line each ("ratio <name>: <value>"), which
// scripts/bench gathers into bench/README.md. The chain's modules are configured as in
// fcl/reconstruction.fcl, each monitor as in the job of fcl/ that runs it.

#include "ArtModules/OnlineEvent.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/EventPrincipal.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "fhiclcpp/ParameterSet.h"
#include "fhiclcpp/make_ParameterSet.h"
#include "runtime/MemoryPolicy.h"
#include "sim/EventGenerator.h"
#include "test/ArtModules/ConditionsDb.h"
#include "test/ArtModules/ModuleHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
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

  // The thread's CPU time in seconds: every benchmark here is timed in CPU time, so that the
  // ratios hold on a machine that other jobs load.
  double cpu_now()
  {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }

  // Bytes the pool of raw events must at least hold: three times the last-level cache.
  std::size_t pool_bytes()
  {
    long const llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return 3 * static_cast<std::size_t>(llc > 0 ? llc : 32L << 20);
  }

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
      std::size_t const event_bytes = 38u * record_length * sizeof(std::uint16_t);
      std::size_t const n = std::max<std::size_t>(4, pool_bytes() / event_bytes + 1);
      for (std::uint32_t e = 1; e <= n; ++e)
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
    // One set of output buffers per event of the pool, so that the writes stream too.
    std::vector<std::array<std::vector<float>, 40>> outs(run.events.size());
    for (auto& out : outs)
      for (auto& v : out)
        v.resize(static_cast<std::size_t>(state.range(0)));
    std::size_t samples = 0, i = 0;
    for (auto _ : state) {
      auto& out = outs[i % outs.size()];
      auto const& boards = run.events[i++ % run.events.size()].digitizers;
      double const start = cpu_now();
      floor_pass(boards, out);
      state.SetIterationTime(cpu_now() - start);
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

    std::size_t samples = 0, i = 0, allocs = 0, clusters = 0, events = 0, cluster_gates = 0;
    double waveform_s = 0, cluster_s = 0;
    for (auto _ : state) {
      auto const& ev = run.events[i++ % run.events.size()];
      art::EventPrincipal ep{ art::EventID{ run_number, 0, static_cast<art::EventNumber_t>(i) } };
      ep.put(std::make_unique<Fragments>(ev.digitizers), "daq", "V1720", "DAQ");
      ep.put(std::make_unique<Fragments>(ev.trigger), "daq", "V1495", "DAQ");
      auto const start = cpu_now();
      std::size_t const before = allocations;
      waveform->doEvent(ep);
      auto const middle = cpu_now();
      cluster->doEvent(ep);
      allocs += allocations - before;
      auto const stop = cpu_now();
      state.SetIterationTime(stop - start);
      waveform_s += middle - start;
      cluster_s += stop - middle;
      auto const* c = ep.findProduct<zorv::Online::Clusters>("cluster", "");
      clusters += c ? c->clusters.size() : 0;
      if (c)
        for (auto const& cl : c->clusters)
          cluster_gates += static_cast<std::size_t>(cl.cluster_rep);
      samples += raw_samples(ev.digitizers);
      ++events;
    }
    state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(events);
    state.counters["clusters_per_event"] =
      static_cast<double>(clusters) / static_cast<double>(events);
    state.counters["gates_per_event"] =
      static_cast<double>(cluster_gates) / static_cast<double>(events);
    state.counters["waveform_us"] = waveform_s * 1e6 / static_cast<double>(events);
    state.counters["cluster_us"] = cluster_s * 1e6 / static_cast<double>(events);
  }

  // A monitor as the job of fcl/ that runs it configures it, on the same events as the floor.
  // Its beginRun builds its histograms (and canvases: run without DISPLAY, ROOT works in batch);
  // its end of run, which writes files and database rows, is left out.
  void BM_Monitor(benchmark::State& state, std::string const& type, fhicl::ParameterSet const& ps)
  {
    auto const& run = simulated_run(static_cast<std::uint32_t>(state.range(0)));
    trevan::test::ConditionsDb conditions;
    conditions.enter_run(run_number);
    conditions.store_gains(run_number, run.gains);
    auto monitor = trevan::test::make_module(type, ps, "monitor");
    art::RunPrincipal rp{ art::RunID{ run_number } };
    monitor->doBeginRun(rp);
    std::size_t i = 0;
    for (auto _ : state) {
      auto const& ev = run.events[i++ % run.events.size()];
      art::EventPrincipal ep{ art::EventID{ run_number, 0, static_cast<art::EventNumber_t>(i) } };
      ep.put(std::make_unique<Fragments>(ev.digitizers), "daq", "V1720", "DAQ");
      ep.put(std::make_unique<Fragments>(ev.trigger), "daq", "V1495", "DAQ");
      ep.put(std::make_unique<Fragments>(ev.tdcs), "daq", "V1190", "DAQ");
      auto const start = cpu_now();
      monitor->doEvent(ep);
      auto const stop = cpu_now();
      state.SetIterationTime(stop - start);
    }
  }

  // The six monitors of fcl/monitors.fcl, configured as there.
  std::vector<std::unique_ptr<art::ModuleBase>> online_monitors()
  {
    std::vector<std::unique_ptr<art::ModuleBase>> monitors;
    auto const analyzers =
      fhicl::make_ParameterSet(TREVAN_SOURCE_DIR "/fcl/monitors.fcl", TREVAN_SOURCE_DIR "/fcl")
        .get<fhicl::ParameterSet>("physics.analyzers");
    for (auto const& label : analyzers.get_names()) {
      auto const ps = analyzers.get<fhicl::ParameterSet>(label);
      monitors.push_back(trevan::test::make_module(ps.get<std::string>("module_type"), ps, label));
    }
    return monitors;
  }

  // The display as a monitoring job has it: the RootDisplay service (defined by the display
  // library that the monitors brought in) painting at most max_paints_per_s times a second.
  // With a DISPLAY (scripts/with-xvfb) the canvases are real windows.
  void start_display()
  {
    auto& registry = art::ServiceRegistry::instance();
    auto const pending = registry.pending();
    if (std::find(pending.begin(), pending.end(), "RootDisplay") != pending.end())
      registry.create("RootDisplay", fhicl::ParameterSet{});
  }

  // One event through the six monitors, and the job's idle work after it (painting, window
  // events): the monitors' whole cost to the event loop. Returns the thread's CPU seconds.
  double monitor_event(std::vector<std::unique_ptr<art::ModuleBase>>& monitors,
                       zorv::sim::SimEvent const& ev, std::size_t i)
  {
    art::EventPrincipal ep{ art::EventID{ run_number, 0, static_cast<art::EventNumber_t>(i) } };
    // The DAQ numbers every fragment of an event with it; the monitors' prescales use that.
    for (auto const* from : { &ev.digitizers, &ev.trigger, &ev.tdcs }) {
      auto copy = std::make_unique<Fragments>(*from);
      for (auto& f : *copy)
        f.setSequenceID(i);
      char const* instance = from == &ev.digitizers ? "V1720"
                             : from == &ev.trigger  ? "V1495"
                                                    : "V1190";
      ep.put(std::move(copy), "daq", instance, "DAQ");
    }
    auto const start = cpu_now();
    for (auto& m : monitors)
      m->doEvent(ep);
    art::ServiceRegistry::instance().activityRegistry().sIdle.invoke();
    return cpu_now() - start;
  }

  // The six monitors of the online job together, on the chain's events, as a job runs them.
  void BM_Monitors(benchmark::State& state)
  {
    auto const& run = simulated_run(static_cast<std::uint32_t>(state.range(0)));
    trevan::test::ConditionsDb conditions;
    conditions.enter_run(run_number);
    auto monitors = online_monitors();
    start_display();
    art::RunPrincipal rp{ art::RunID{ run_number } };
    for (auto& m : monitors)
      m->doBeginRun(rp);
    std::size_t i = 0;
    for (auto _ : state) {
      auto const& ev = run.events[i % run.events.size()];
      ++i;
      state.SetIterationTime(monitor_event(monitors, ev, i));
    }
  }

  // Whether the monitors' cost stays flat over a long run: the mean CPU time per event over
  // events 2001-10000 and over events 92001-100000 of one run. Painting happens at most twice
  // a second of the wall clock, so a window holds a paint more or less by chance: the windows
  // are long (several paints each), the run is taken three times, each with fresh monitors,
  // and the median ratio reported.
  double cost_at_1e4_us = 0, cost_at_1e5_us = 0, cost_ratio = 0;
  void BM_MonitorsOverARun(benchmark::State& state)
  {
    auto const& run = simulated_run(static_cast<std::uint32_t>(state.range(0)));
    trevan::test::ConditionsDb conditions;
    conditions.enter_run(run_number);
    std::vector<std::array<double, 3>> runs; // ratio, at 1e4, at 1e5 (us)
    for (auto _ : state) {
      auto monitors = online_monitors();
      start_display();
      art::RunPrincipal rp{ art::RunID{ run_number } };
      for (auto& m : monitors)
        m->doBeginRun(rp);
      double at_1e4 = 0, at_1e5 = 0;
      for (std::size_t i = 1; i <= 100000; ++i) {
        double const t = monitor_event(monitors, run.events[i % run.events.size()], i);
        if (i > 2000 && i <= 10000) at_1e4 += t;
        if (i > 92000) at_1e5 += t;
      }
      runs.push_back({ at_1e5 / at_1e4, at_1e4 / 8000 * 1e6, at_1e5 / 8000 * 1e6 });
      state.SetIterationTime(at_1e5 / 8000);
    }
    std::sort(runs.begin(), runs.end());
    auto const& median = runs[runs.size() / 2];
    cost_ratio = median[0];
    cost_at_1e4_us = median[1];
    cost_at_1e5_us = median[2];
    state.counters["us_per_event_at_1e4"] = cost_at_1e4_us;
    state.counters["us_per_event_at_1e5"] = cost_at_1e5_us;
    state.counters["ratio"] = cost_ratio;
  }

  // Every monitor (an analyzer other than an output) that a job of fcl/ configures, once.
  void register_monitors(long record_length)
  {
    std::map<std::string, fhicl::ParameterSet> monitors;
    for (auto const& f : std::filesystem::directory_iterator{ TREVAN_SOURCE_DIR "/fcl" }) {
      if (f.path().extension() != ".fcl") continue;
      fhicl::ParameterSet job;
      try {
        job = fhicl::make_ParameterSet(f.path().string(), TREVAN_SOURCE_DIR "/fcl");
      } catch (...) {
        continue;
      }
      if (!job.has_key("physics.analyzers")) continue;
      auto const analyzers = job.get<fhicl::ParameterSet>("physics.analyzers");
      for (auto const& label : analyzers.get_names()) {
        auto const ps = analyzers.get<fhicl::ParameterSet>(label);
        auto const type = ps.get<std::string>("module_type", "");
        if (!type.empty() && !monitors.count(type)) monitors.emplace(type, ps);
      }
    }
    for (auto const& [type, ps] : monitors)
      benchmark::RegisterBenchmark(("BM_Monitor/" + type).c_str(), BM_Monitor, type, ps)
        ->Arg(record_length)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }

  // Keeps each run's time per iteration so that the ratios to the floor can be printed at the
  // end, one "ratio: <what> = <value>" line each.
  class RatioReporter : public benchmark::ConsoleReporter
  {
  public:
    // Colours only on a terminal: the library applies --benchmark_color to its own reporter
    // only, and the ratio lines are read by scripts.
    RatioReporter()
      : ConsoleReporter{ isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular }
    {
    }

    void ReportRuns(std::vector<Run> const& runs) override
    {
      ConsoleReporter::ReportRuns(runs);
      for (auto const& r : runs) {
        // Single runs, or the median of repeated ones.
        bool const single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
        bool const median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
        if (!(single || median) || r.iterations == 0) continue;
        // "BM_Chain" with argument "6000" and so on; the manual times are CPU times.
        std::string const name = r.run_name.function_name;
        long const length = std::stol(r.run_name.args);
        times_[length][name.substr(3)] = r.GetAdjustedRealTime();
      }
    }
    void Finalize() override
    {
      ConsoleReporter::Finalize();
      char const* display = std::getenv("DISPLAY");
      std::string const mode = display && *display ? "with a display (Xvfb)" : "without a display";
      for (auto const& [length, by_name] : times_) {
        auto const chain = by_name.find("Chain");
        auto const monitors = by_name.find("Monitors");
        if (chain == by_name.end() || monitors == by_name.end() || chain->second <= 0) continue;
        std::printf("ratio: six monitors of fcl/monitors.fcl / reconstruction chain, 38 x %ld "
                    "samples, %s = %.2f (%.1f us / %.1f us per event) target %s\n",
                    length, mode.c_str(), monitors->second / chain->second, monitors->second,
                    chain->second, display && *display ? "5" : "3");
      }
      if (cost_at_1e4_us > 0)
        std::printf("ratio: six monitors' cost per event after 100000 / after 10000 events of a "
                    "run, 38 x 6000 samples, %s = %.3f (%.1f us / %.1f us per event; median "
                    "of 3 runs) target 1.05\n",
                    mode.c_str(), cost_ratio, cost_at_1e5_us, cost_at_1e4_us);
      for (auto const& [length, by_name] : times_) {
        auto const floor = by_name.find("Floor");
        if (floor == by_name.end() || floor->second <= 0) continue;
        for (auto const& [name, us] : by_name) {
          if (name == "Floor" || name == "Monitors" || name == "MonitorsOverARun") continue;
          std::string const what = name == "Chain" ? "reconstruction chain" : name.substr(8);
          std::printf("ratio: %s / memory floor, 38 x %ld samples = %.2f (%.1f us / %.1f us per "
                      "event)%s\n",
                      what.c_str(), length, us / floor->second, us, floor->second,
                      name == "Chain" ? " target 1.5" : "");
        }
      }
    }

  private:
    std::map<long, std::map<std::string, double>> times_;
  };

} // namespace

BENCHMARK(BM_Floor)->Arg(6000)->Arg(110000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain)->Arg(6000)->Arg(110000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Monitors)->Arg(6000)->Arg(110000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorsOverARun)
  ->Arg(6000)
  ->Iterations(3)
  ->Repetitions(1)
  ->UseManualTime()
  ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
  // The allocator as the `art` executable sets it for its event loop.
  art::runtime::keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  register_monitors(6000);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

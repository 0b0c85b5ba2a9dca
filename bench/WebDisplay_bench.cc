// The web view must not slow data taking: the event rate of a monitoring job (fcl/monitors.fcl's
// three monitors on a simulated run, batch mode) with the WebDisplay service and no client,
// and with 50 clients polling it (each asks for the index and a canvas's JSON every 50 ms:
// 1000 requests a second together). The rate is the job's own (art's last progress line);
// the goal is that 50 clients cost less than 5 %. The ratio is printed at the end.

#include "test/common/JobRunner.h"
#include "test/web/HttpClient.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace trevan::test;

namespace {

  constexpr long events = 2000;

  std::string const fcl = R"(
process_name: BENCH
source: { module_type: DAQSimulator maxEvents: )" + std::to_string(events) + R"( firstRun: 7001 seed: 7001
          numberEventsInRun: 100000 }
services: { DBInterface: { } WebDisplay: { port: 0 refresh_s: 1 } }
physics: {
  analyzers: {
    spectrum: { module_type: MonitorSpectrum start_us: -0.25 stop_us: 1.25
                range: [ -2000, 250000, 500 ] prescale: 50 }
    waveforms: { module_type: WFViewer prescale: 100 }
    baseline: { module_type: MonitorBaseline prescale: 50 }
  }
  monitors: [ spectrum, waveforms, baseline ]
}
)";

  double rates[2] = { 0, 0 };

  // Runs the job with `clients` polling clients; returns its events per second.
  double run_job(int clients)
  {
    auto job = start_art(fcl, {}, { "DISPLAY=" });
    std::regex const address{ R"(live displays are at http://127\.0\.0\.1:(\d+)/)" };
    unsigned short port = 0;
    for (int i = 0; i < 600 && port == 0; ++i) {
      std::smatch m;
      auto const out = slurp(job.dir / "stdout.txt");
      if (std::regex_search(out, m, address)) port = static_cast<unsigned short>(std::stoi(m[1]));
      else std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
    }
    std::atomic<bool> done{ false };
    std::vector<std::thread> pollers;
    for (int c = 0; c < clients && port; ++c)
      pollers.emplace_back([&, c] {
        for (int i = 0; !done; ++i) {
          http_get(port, (i + c) % 2 ? "/json/Spectrum%20V1720" : "/");
          std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
        }
      });
    auto const result = job.finish();
    done = true;
    for (auto& t : pollers)
      t.join();
    std::smatch m;
    std::regex const rate{ R"(processed (\d+) events \(([0-9.]+) events/s\))" };
    double last = 0;
    for (auto it = std::sregex_iterator(result.err.begin(), result.err.end(), rate);
         it != std::sregex_iterator(); ++it)
      last = std::stod((*it)[2]);
    for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), rate);
         it != std::sregex_iterator(); ++it)
      last = std::stod((*it)[2]);
    std::filesystem::remove_all(job.dir);
    return last;
  }

  void BM_MonitoringJob(benchmark::State& state)
  {
    int const clients = static_cast<int>(state.range(0));
    double rate = 0;
    for (auto _ : state)
      rate = run_job(clients);
    state.counters["events_per_s"] = rate;
    rates[clients ? 1 : 0] = rate;
  }
  BENCHMARK(BM_MonitoringJob)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (rates[0] > 0 && rates[1] > 0)
    std::printf("event rate with 50 polling clients: %.1f %% of the rate without (goal: above 95 %%)\n",
                100 * rates[1] / rates[0]);
  benchmark::Shutdown();
}

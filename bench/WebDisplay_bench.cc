// The web view must not slow data taking: the event rate of a monitoring job (three monitors of
// fcl/monitors.fcl on a simulated run of 110000 samples per channel, batch mode) with the
// WebDisplay service and 50 clients polling it (each asks for the index or a canvas's JSON every
// 50 ms: 1000 requests a second together) against the same job without the view. The rate is
// the job's own (art's last progress line); the goal is at least 98 % of the rate without.
//
// The machine may be shared and loaded, so the two cases run in alternating pairs (without,
// with, with, without, ...) and the ratio is the median of the pairs' ratios. The clients stand for
// browsers on other machines: their threads run at the lowest priority, so that what is
// measured is the job serving them, not the clients' own work competing for the processor.
// The ratio is printed at the end ("event rate with 50 polling clients: ...", read by
// scripts/bench), with each pair's figures and the job's processor time per event (its event
// thread and its server threads together, from the rusage of the finished job), which a loaded
// machine moves much less than the rate.

#include "test/common/HttpClient.h"
#include "test/common/JobRunner.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>

using namespace trevan::test;

namespace {

  // Records of 110000 samples per channel, as the longest runs take them: the waveform
  // canvases are then the costliest to paint and to serialise for the browsers.
  constexpr long events = 300;
  constexpr long record_length = 110000;
  constexpr int clients = 50;

  std::string const fcl = R"(
process_name: BENCH
source: { module_type: DAQSimulator maxEvents: )" +
                          std::to_string(events) + R"( firstRun: 7001 seed: 7001
          numberEventsInRun: 100000 record_length: )" +
                          std::to_string(record_length) + R"( }
services: { DBInterface: { } @VIEW@ }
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

  struct JobFigures
  {
    double rate = 0;   // events per second (0 when the job failed)
    double cpu_ms = 0; // processor time per event, ms
  };

  double children_cpu_s()
  {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }

  // Runs the job with the web view and n polling clients, or without the view (n < 0).
  JobFigures run_job(int n)
  {
    double const cpu_before = children_cpu_s();
    std::string job_fcl = fcl;
    job_fcl.replace(job_fcl.find("@VIEW@"), 6, n < 0 ? "" : "WebDisplay: { port: 0 refresh_s: 1 }");
    auto job = start_art(job_fcl, {}, { "DISPLAY=" });
    std::regex const address{ R"(live displays are at http://127\.0\.0\.1:(\d+)/)" };
    unsigned short port = 0;
    for (int i = 0; i < 600 && port == 0 && n >= 0; ++i) {
      std::smatch m;
      auto const out = slurp(job.dir / "stdout.txt");
      if (std::regex_search(out, m, address))
        port = static_cast<unsigned short>(std::stoi(m[1]));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
    }
    std::atomic<bool> done{ false };
    std::atomic<long> answered{ 0 };
    std::vector<std::thread> pollers;
    for (int c = 0; c < n && port; ++c)
      pollers.emplace_back([&, c] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        for (int i = 0; !done; ++i) {
          if (http_get(port, (i + c) % 2 ? "/json/Spectrum%20V1720" : "/").status == 200)
            ++answered;
          std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
        }
      });
    auto const result = job.finish();
    double const cpu = children_cpu_s() - cpu_before;
    done = true;
    for (auto& t : pollers)
      t.join();
    // art's progress lines: "... (66.3% of 300, 19.7 events/s, about 5 s left)".
    std::regex const rate{ R"(% of \d+, ([0-9.]+) events/s)" };
    double last = 0;
    for (auto const* text : { &result.err, &result.out })
      for (auto it = std::sregex_iterator(text->begin(), text->end(), rate);
           it != std::sregex_iterator(); ++it)
        last = std::stod((*it)[1]);
    if (result.status != 0 || last == 0)
      std::fprintf(
        stderr, "bench_webdisplay: the job failed (status %d):\n%s\n", result.status,
        result.err.substr(result.err.size() > 3000 ? result.err.size() - 3000 : 0).c_str());
    if (n > 0 && answered == 0) {
      std::fprintf(stderr, "bench_webdisplay: no client got an answer\n");
      last = 0;
    }
    std::filesystem::remove_all(job.dir);
    return { last, 1e3 * cpu / events };
  }

  double median(std::vector<double> v)
  {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto const m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

  double ratio_found = 0;

  // One iteration: a pair of jobs, without the view and with it and the clients (their order
  // alternates).
  void BM_MonitoringJobPolled(benchmark::State& state)
  {
    std::vector<double> none, polled, ratios, cpu_none, cpu_polled;
    bool polled_first = false;
    for (auto _ : state) {
      JobFigures r0, r1;
      if (polled_first) {
        r1 = run_job(clients);
        r0 = run_job(-1);
      } else {
        r0 = run_job(-1);
        r1 = run_job(clients);
      }
      polled_first = !polled_first;
      if (r0.rate <= 0 || r1.rate <= 0) {
        state.SkipWithError("a job failed");
        return;
      }
      std::fprintf(stderr,
                   "pair %zu: %.1f events/s (%.2f ms CPU per event) without the view, %.1f "
                   "events/s (%.2f ms) with it and 50 clients\n",
                   ratios.size() + 1, r0.rate, r0.cpu_ms, r1.rate, r1.cpu_ms);
      none.push_back(r0.rate);
      polled.push_back(r1.rate);
      ratios.push_back(r1.rate / r0.rate);
      cpu_none.push_back(r0.cpu_ms);
      cpu_polled.push_back(r1.cpu_ms);
    }
    ratio_found = median(ratios);
    state.counters["events_per_s_no_view"] = median(none);
    state.counters["events_per_s_50_clients"] = median(polled);
    state.counters["ratio"] = ratio_found;
    state.counters["cpu_ms_per_event_no_view"] = median(cpu_none);
    state.counters["cpu_ms_per_event_50_clients"] = median(cpu_polled);
  }
  BENCHMARK(BM_MonitoringJobPolled)->Iterations(3)->Unit(benchmark::kSecond);

}

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (ratio_found > 0)
    std::printf("event rate with 50 polling clients: %.1f %% of the rate without the view (goal: "
                "at least 98 %%)\n",
                100 * ratio_found);
  benchmark::Shutdown();
  return ratio_found > 0 ? 0 : 1;
}

#ifndef test_ArtModules_MonitorLiveTimeJob_h
#define test_ArtModules_MonitorLiveTimeJob_h

// What the MonitorLiveTime tests share: hand-made trigger board fragments with the fields the
// live-time accounting reads, a fresh conditions database of either back end (ConditionsDb.h),
// and a run driven through a module the way the runtime drives it (service
// signals around the module's transitions, standard output and log entries captured).

#include "ConditionsDb.h"
#include "ModuleHarness.h"

#include "Data/V1495Fragment.hh"
#include "art/Framework/Principal/EventPrincipal.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "artdaq-core/Data/Fragment.hh"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"
#include "sim/PackWords.h"

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevan::test::livetime {

  using Fragments = std::vector<artdaq::Fragment>;

  // The fields of a V1495 record that the accounting reads; the rest stays zero.
  struct Trigger
  {
    timeval time{ 1700000000, 0 };
    std::uint32_t live_raw = 0;    // word 12
    std::uint32_t inhibit_raw = 0; // word 11
    std::uint32_t gps_coarse_s = 0;
    std::uint32_t gps_fine_20ns = 0;
    std::uint32_t gps_pps_20ns = 0;
    std::uint32_t counter = 0;
    std::uint16_t board_run = 6000; // 100 ns counter units from 5800 on
    bool metadata = true;
  };

  inline artdaq::Fragment trigger_fragment(Trigger const& t)
  {
    std::array<std::uint32_t, 13> w{};
    w[0] = std::uint32_t{ t.board_run } << 16 | 13;
    w[1] = std::uint32_t{ zorv::V1495Fragment::tpc } << 12;
    w[3] = t.gps_coarse_s & 0xFFFFFF;
    w[4] = t.gps_fine_20ns;
    w[5] = t.gps_pps_20ns;
    w[8] = t.counter;
    w[11] = t.inhibit_raw;
    w[12] = t.live_raw;
    auto frag = zorv::sim::pack_words(w);
    if (t.metadata) {
      zorv::V1495Fragment::metadata md{};
      md.trigger_time = t.time;
      frag.setMetadata(md);
    }
    return frag;
  }

  // One event's trigger collection; nullopt: the event has none.
  using Event = std::optional<Fragments>;

  inline Event event_with(Trigger const& t)
  {
    return Fragments{ trigger_fragment(t) };
  }

  // What a module printed and logged.
  struct Printed
  {
    std::string out;
    std::vector<LogCapture::Entry> log;

    std::vector<std::string> log_texts(std::string const& category) const
    {
      std::vector<std::string> texts;
      for (auto const& e : log)
        if (e.category == category) texts.push_back(e.text);
      return texts;
    }
  };

  // Replaces std::cout's buffer while it lives.
  class CoutCapture
  {
  public:
    CoutCapture()
      : old_{ std::cout.rdbuf(buffer_.rdbuf()) }
    {
    }
    ~CoutCapture() { std::cout.rdbuf(old_); }
    CoutCapture(CoutCapture const&) = delete;
    CoutCapture& operator=(CoutCapture const&) = delete;
    std::string text() const { return buffer_.str(); }

  private:
    std::ostringstream buffer_;
    std::streambuf* old_;
  };

  // Drives the modules through one run as the runtime does: the services' run signals around
  // each module transition; `put(ep, i)` fills the i-th of `n` events before the modules see
  // it, `inspect(ep)` sees it after them. With `end` false the run is left open.
  template<class Put, class Inspect>
  Printed drive_run(std::vector<art::ModuleBase*> const& modules, art::RunNumber_t run,
                    std::size_t n, Put&& put, Inspect&& inspect, bool end = true)
  {
    Printed printed;
    LogCapture log;
    CoutCapture out;
    auto& signals = art::ServiceRegistry::instance().activityRegistry();
    art::RunPrincipal rp{ art::RunID{ run } };
    art::ModuleDescription const source{ "source", "EmptyEvent", "TEST" };
    art::Run const view{ rp, source };

    signals.sPreBeginRun.invoke(view);
    for (auto* m : modules)
      m->doBeginRun(rp);
    signals.sPostBeginRun.invoke(view);
    for (std::size_t i = 0; i < n; ++i) {
      art::EventPrincipal ep{ art::EventID{ run, 0, static_cast<art::EventNumber_t>(i + 1) } };
      put(ep, i);
      for (auto* m : modules)
        m->doEvent(ep);
      inspect(ep);
    }
    if (end) {
      signals.sPreEndRun.invoke(rp.id(), art::Timestamp{});
      for (auto* m : modules)
        m->doEndRun(rp);
      signals.sPostEndRun.invoke(view);
    }

    printed.out = out.text();
    printed.log = LogCapture::entries();
    return printed;
  }

  // A run of events that hold a trigger collection (if any) under "daq"/"V1495". `inspect` sees
  // each event after the modules ran.
  template<class Inspect>
  Printed run_job(std::vector<art::ModuleBase*> const& modules, art::RunNumber_t run,
                  std::vector<Event> const& events, Inspect&& inspect)
  {
    return drive_run(
      modules, run, events.size(),
      [&](art::EventPrincipal& ep, std::size_t i) {
        if (events[i]) ep.put(std::make_unique<Fragments>(*events[i]), "daq", "V1495", "DAQ");
      },
      inspect);
  }

  inline Printed run_job(art::ModuleBase& module, art::RunNumber_t run,
                         std::vector<Event> const& events)
  {
    return run_job({ &module }, run, events, [](art::EventPrincipal const&) {});
  }

} // namespace trevan::test::livetime

#endif

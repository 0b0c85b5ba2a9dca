#ifndef test_ArtModules_MonitorLiveTimeJob_h
#define test_ArtModules_MonitorLiveTimeJob_h

// What the MonitorLiveTime tests share: hand-made trigger board fragments with the fields the
// live-time accounting reads, a fresh conditions database of either back end served as the
// job's DBInterface, and a run driven through a module the way the runtime drives it (service
// signals around the module's transitions, standard output and log entries captured).

#include "ModuleHarness.h"
#include "test/ArtServices/PgTestServer.h"
#include "test/common/TempDir.h"

#include "Data/V1495Fragment.hh"
#include "art/Framework/Principal/EventPrincipal.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "artdaq-core/Data/Fragment.hh"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"
#include "sim/PackWords.h"

#include <dlfcn.h>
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
  struct Trigger {
    timeval time{1700000000, 0};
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
    w[0] = std::uint32_t{t.board_run} << 16 | 13;
    w[1] = std::uint32_t{zorv::V1495Fragment::tpc} << 12;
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

  inline Event event_with(Trigger const& t) { return Fragments{trigger_fragment(t)}; }

  enum class Backend { sqlite, postgresql };
  inline char const* name(Backend b) { return b == Backend::sqlite ? "sqlite" : "postgresql"; }

  // A fresh conditions database (an SQLite file in a temporary folder, or a new database on the
  // test process's PostgreSQL server), created with its tables and seed rows and installed as
  // the job's DBInterface service.
  class ConditionsDatabase {
  public:
    explicit ConditionsDatabase(Backend backend) : backend_{backend}
    {
      fhicl::ParameterSet ps;
      ps.put("create", true);
      if (backend == Backend::postgresql) {
        auto& server = pg_test_server::shared();
        ps.put("backend", std::string{"postgresql"});
        ps.put("host", server.host());
        ps.put("port", server.port());
        ps.put("user", std::string{"postgres"});
        ps.put("dbname", server.create_database());
      }
      else {
        ps.put("backend", std::string{"sqlite"});
        ps.put("file", (dir_ / "conditions.sqlite").string());
      }
      settings_ = ps;
      // As the runtime does: loading the service's library registers its factory.
      std::string const library =
        std::string{TREVAN_BINARY_DIR} + "/lib/libquellarcore_ArtServices_DBInterface_service.so";
      if (!dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL))
        throw std::runtime_error{"cannot load " + library + ": " + dlerror()};
      auto& registry = art::ServiceRegistry::instance();
      registry.reset();
      registry.create("DBInterface", ps);
    }
    ~ConditionsDatabase()
    {
      art::ServiceRegistry::instance().reset();
    }
    ConditionsDatabase(ConditionsDatabase const&) = delete;
    ConditionsDatabase& operator=(ConditionsDatabase const&) = delete;

    zorv::DBInterface& service()
    {
      return art::ServiceRegistry::instance().get<zorv::DBInterface>();
    }
    fhicl::ParameterSet const& settings() const { return settings_; }
    std::filesystem::path const& dir() const { return dir_.path(); }

    // The table as SQL names it on this back end.
    std::string sql_table(std::string const& table) const
    {
      return backend_ == Backend::postgresql ? table : "\"" + table + "\"";
    }
    void drop_column(std::string const& table, std::string const& column)
    {
      service().query("alter table " + sql_table(table) + " drop column \"" + column + "\"", true);
    }
    // The vantor.livetime entry of exactly that run (no rows when there is none).
    zorv::db::result stored(int run) { return service().run(run, "vantor.livetime", ""); }
    std::size_t entries(std::string const& table)
    {
      return service()
        .query("select count(*) from " + sql_table(table), false)
        .get<std::size_t>(std::size_t{0}, std::size_t{0});
    }

  private:
    Backend backend_;
    TempDir dir_{"trevan-livetime"};
    fhicl::ParameterSet settings_;
  };

  // What a module printed and logged.
  struct Printed {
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
  class CoutCapture {
  public:
    CoutCapture() : old_{std::cout.rdbuf(buffer_.rdbuf())} {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    CoutCapture(CoutCapture const&) = delete;
    CoutCapture& operator=(CoutCapture const&) = delete;
    std::string text() const { return buffer_.str(); }

  private:
    std::ostringstream buffer_;
    std::streambuf* old_;
  };

  // Drives the modules through one run as the runtime does: the services' run signals around
  // each module transition, every event put with its trigger collection (if any) under
  // "daq"/"V1495". `inspect` sees each event after the modules ran.
  template <class Inspect>
  Printed run_job(std::vector<art::ModuleBase*> const& modules, art::RunNumber_t run,
                  std::vector<Event> const& events, Inspect&& inspect)
  {
    Printed printed;
    LogCapture log;
    CoutCapture out;
    auto& signals = art::ServiceRegistry::instance().activityRegistry();
    art::RunPrincipal rp{art::RunID{run}};
    art::ModuleDescription const source{"source", "EmptyEvent", "TEST"};
    art::Run const view{rp, source};

    signals.sPreBeginRun.invoke(view);
    for (auto* m : modules)
      m->doBeginRun(rp);
    signals.sPostBeginRun.invoke(view);
    art::EventNumber_t number = 0;
    for (auto const& e : events) {
      art::EventPrincipal ep{art::EventID{run, 0, ++number}};
      if (e) ep.put(std::make_unique<Fragments>(*e), "daq", "V1495", "DAQ");
      for (auto* m : modules)
        m->doEvent(ep);
      inspect(ep);
    }
    signals.sPreEndRun.invoke(rp.id(), art::Timestamp{});
    for (auto* m : modules)
      m->doEndRun(rp);
    signals.sPostEndRun.invoke(view);

    printed.out = out.text();
    printed.log = LogCapture::entries();
    return printed;
  }

  inline Printed run_job(art::ModuleBase& module, art::RunNumber_t run,
                         std::vector<Event> const& events)
  {
    return run_job({&module}, run, events, [](art::EventPrincipal const&) {});
  }

} // namespace trevan::test::livetime

#endif

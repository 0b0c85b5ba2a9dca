#ifndef test_ArtModules_ConditionsDb_h
#define test_ArtModules_ConditionsDb_h

// A fresh conditions database, created with its tables and seed rows and served through the
// job's DBInterface service: an SQLite file in a temporary folder, or a new database on the
// test process's PostgreSQL server. Helpers store the rows the modules read and look at what
// they wrote.

#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"
#include "test/common/PgTestServer.h"
#include "test/common/Plugins.h"
#include "test/common/TempDir.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevan::test {

  enum class Backend
  {
    sqlite,
    postgresql
  };
  inline char const* name(Backend b)
  {
    return b == Backend::sqlite ? "sqlite" : "postgresql";
  }

  class ConditionsDb
  {
  public:
    explicit ConditionsDb(Backend backend = Backend::sqlite)
      : backend_{ backend }
    {
      fhicl::ParameterSet ps;
      ps.put("create", true);
      if (backend == Backend::postgresql) {
        auto& server = pg_test_server::shared();
        ps.put("backend", std::string{ "postgresql" });
        ps.put("host", server.host());
        ps.put("port", server.port());
        ps.put("user", std::string{ "postgres" });
        ps.put("dbname", server.create_database());
      } else {
        ps.put("backend", std::string{ "sqlite" });
        ps.put("file", file().string());
      }
      settings_ = ps;
      // The service registers itself when its library is loaded, as in a job.
      load_plugin("DBInterface", "service");
      auto& registry = art::ServiceRegistry::instance();
      registry.reset();
      registry.create("DBInterface", ps);
    }
    ~ConditionsDb() { art::ServiceRegistry::instance().reset(); }
    ConditionsDb(ConditionsDb const&) = delete;
    ConditionsDb& operator=(ConditionsDb const&) = delete;

    // The SQLite file (with the SQLite back end).
    std::filesystem::path file() const { return dir_ / "conditions.sqlite"; }
    std::filesystem::path const& dir() const { return dir_.path(); }
    // The service's settings, for a job that is to use the same database.
    fhicl::ParameterSet const& settings() const { return settings_; }
    zorv::DBInterface& service()
    {
      return art::ServiceRegistry::instance().get<zorv::DBInterface>();
    }

    // Makes `run` the run whose transitions the modules are in.
    void enter_run(int run) { service().set_current_run(run); }

    // A vantor.ser entry for `run` whose spe_mean array holds these texts.
    void store_spe_means(int run, std::vector<std::string> const& means)
    {
      auto row = service().latest(run, "vantor.ser", "");
      row.wipe();
      row.set("version", 0, std::string{ "test" });
      row.set("run", 0, run);
      for (std::size_t i = 0; i < means.size(); ++i)
        row.set("spe_mean", 0, i, means[i]);
      service().insert(row, "test");
    }
    // With `flags`, the entry's gain_flag array holds them (MonitorSer's "fitted",
    // "carried-no-fit", ...).
    void store_gains(int run, std::array<float, 40> const& gains,
                     std::vector<std::string> const& flags = {})
    {
      auto row = service().latest(run, "vantor.ser", "");
      row.wipe();
      row.set("version", 0, std::string{ "test" });
      row.set("run", 0, run);
      for (std::size_t i = 0; i < gains.size(); ++i)
        row.set("spe_mean", 0, i, gains[i]);
      for (std::size_t i = 0; i < flags.size(); ++i)
        row.set("gain_flag", 0, i, flags[i]);
      service().insert(row, "test");
    }

    // A calib.pmt_geometry entry for `run` whose "r" array holds these texts.
    void store_geometry(int run, std::vector<std::string> const& r)
    {
      auto row = service().latest(run, "calib.pmt_geometry", "");
      row.wipe();
      row.set("version", 0, std::string{ "test" });
      row.set("run", 0, run);
      for (std::size_t i = 0; i < r.size(); ++i)
        row.set("r", 0, i, r[i]);
      service().insert(row, "test");
    }

    // A vantor.livetime entry for `run`; empty texts leave a column without value.
    void store_livetime(int run, std::string const& runtime_daq, std::string const& livetime_v1495,
                        std::string const& events)
    {
      auto row = service().latest(run, "vantor.livetime", "");
      row.wipe();
      row.set("version", 0, std::string{ "test" });
      row.set("run", 0, run);
      if (!runtime_daq.empty()) row.set("runtime_daq", 0, runtime_daq);
      if (!livetime_v1495.empty()) row.set("livetime_v1495", 0, livetime_v1495);
      if (!events.empty()) row.set("events", 0, events);
      service().insert(row, "test");
    }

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
        .get<std::size_t>(std::size_t{ 0 }, std::size_t{ 0 });
    }

  private:
    Backend backend_;
    TempDir dir_{ "trevan-conditions" };
    fhicl::ParameterSet settings_;
  };

}

#endif

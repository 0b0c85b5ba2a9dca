#ifndef test_ArtModules_ConditionsDb_h
#define test_ArtModules_ConditionsDb_h

// A fresh SQLite conditions database in a temporary folder, served through the job's
// DBInterface service, with helpers to store the rows the reconstruction modules read.

#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"
#include "test/common/TempDir.h"

#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevan::test {

  class ConditionsDb
  {
  public:
    ConditionsDb()
    {
      // The service registers itself when its library is loaded, as in a job.
      std::string const lib =
        std::string{ TREVAN_BINARY_DIR } + "/lib/libquellarcore_ArtServices_DBInterface_service.so";
      if (!dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL))
        throw std::runtime_error{ std::string{ "cannot load " } + lib + ": " + dlerror() };
      auto& registry = art::ServiceRegistry::instance();
      registry.reset();
      registry.create("DBInterface", fhicl::ParameterSet::make("backend: sqlite file: \"" +
                                                               file().string() + "\""));
    }
    ~ConditionsDb()
    {
      art::ServiceRegistry::instance().reset();
    }
    ConditionsDb(ConditionsDb const&) = delete;
    ConditionsDb& operator=(ConditionsDb const&) = delete;

    std::filesystem::path file() const { return dir_ / "conditions.sqlite"; }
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
    void store_gains(int run, std::array<float, 40> const& gains)
    {
      std::vector<std::string> texts;
      for (float g : gains)
        texts.push_back(boost::lexical_cast<std::string>(g));
      store_spe_means(run, texts);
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

  private:
    TempDir dir_{ "trevan-reco-db" };
  };

}

#endif

#ifndef test_ArtModules_ModuleHarness_h
#define test_ArtModules_ModuleHarness_h

// Drives one module library of the build without the executable: loads the module's library
// through the runtime's plug-in loader, builds the module from a FHiCL text through the
// library's make_worker, and runs it on principals that the test fills.

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/EventPrincipal.h"
#include "fhiclcpp/ParameterSet.h"
#include "fhiclcpp/make_ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"
#include "test/common/Plugins.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevan::test {

  inline std::unique_ptr<art::ModuleBase> make_module(std::string const& type,
                                                      fhicl::ParameterSet const& ps,
                                                      std::string const& label)
  {
    using factory_t = art::ModuleBase* (*)(fhicl::ParameterSet const&);
    auto const make = reinterpret_cast<factory_t>(plugin_symbol(type, "module"));
    std::unique_ptr<art::ModuleBase> m{ make(ps) };
    m->setModuleDescription({ label, type, "TEST" });
    return m;
  }

  inline std::unique_ptr<art::ModuleBase> make_module(std::string const& type,
                                                      std::string const& fhicl_text,
                                                      std::string const& label)
  {
    return make_module(type, fhicl::ParameterSet::make(fhicl_text), label);
  }

  // The configuration of module `label` in the reconstruction job fcl/reconstruction.fcl.
  inline fhicl::ParameterSet reconstruction_config(std::string const& label)
  {
    auto const job =
      fhicl::make_ParameterSet(std::string{ TREVAN_SOURCE_DIR } + "/fcl/reconstruction.fcl");
    for (char const* table : { "physics.producers.", "physics.filters." })
      if (job.has_key(table + label)) return job.get<fhicl::ParameterSet>(table + label);
    throw std::runtime_error{ "fcl/reconstruction.fcl configures no module " + label };
  }

  // Collects the error-level log entries written while it lives.
  class LogCapture
  {
  public:
    LogCapture()
    {
      entries().clear();
      mf::setLogSink(&LogCapture::sink);
    }
    ~LogCapture() { mf::setLogSink(nullptr); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    struct Entry
    {
      mf::Severity severity;
      std::string category;
      std::string text;
    };
    static std::vector<Entry>& entries()
    {
      static std::vector<Entry> e;
      return e;
    }

  private:
    static void sink(mf::Severity s, std::string const& category, std::string const& text)
    {
      entries().push_back({ s, category, text });
    }
  };

}

#endif

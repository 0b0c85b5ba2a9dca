#ifndef trevan_test_io_Plugins_h
#define trevan_test_io_Plugins_h

// Loads the I/O plug-ins through the runtime's plug-in loader and drives them directly: tests
// of the output module and the source without a job around them.

#include "art/Framework/Core/InputSource.h"
#include "art/Framework/Core/OutputModule.h"
#include "fhiclcpp/ParameterSet.h"
#include "test/common/Plugins.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace trevan::test {

  // An output module of the given type built from FHiCL text; its beginJob has been called.
  inline std::unique_ptr<art::OutputModule> make_output(std::string const& type,
                                                        std::string const& fhicl)
  {
    using make_t = art::ModuleBase* (*)(fhicl::ParameterSet const&);
    auto make = reinterpret_cast<make_t>(plugin_symbol(type, "module"));
    std::unique_ptr<art::ModuleBase> module{ make(fhicl::ParameterSet::make(fhicl)) };
    auto* output = dynamic_cast<art::OutputModule*>(module.get());
    if (!output) throw std::runtime_error{ type + " is not an output module" };
    module.release();
    std::unique_ptr<art::OutputModule> out{ output };
    out->setModuleDescription({ "out", type, "TEST" });
    out->doBeginJob();
    return out;
  }

  inline std::unique_ptr<art::InputSource> make_source(std::string const& type,
                                                       std::string const& fhicl)
  {
    using make_t =
      art::InputSource* (*)(fhicl::ParameterSet const&, art::InputSourceDescription const&);
    auto make = reinterpret_cast<make_t>(plugin_symbol(type, "source"));
    return std::unique_ptr<art::InputSource>{ make(
      fhicl::ParameterSet::make(fhicl), art::InputSourceDescription{ "TEST", "source", type }) };
  }

  // FHiCL for a list of file names.
  inline std::string fhicl_names(std::vector<std::string> const& names)
  {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
      s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s + "]";
  }

}

#endif

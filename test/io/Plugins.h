#ifndef trevan_test_io_Plugins_h
#define trevan_test_io_Plugins_h

// Loads the I/O plug-ins from the build's library folder, as the runtime does, and drives them
// directly: tests of the output module and the source without a job around them.

#include "art/Framework/Core/InputSource.h"
#include "art/Framework/Core/OutputModule.h"
#include "fhiclcpp/ParameterSet.h"

#include <dlfcn.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace trevan::test {

  inline void* plugin_symbol(std::string const& library, char const* symbol)
  {
    std::string const path = std::string{ TREVAN_BINARY_DIR } + "/lib/" + library;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) throw std::runtime_error{ "cannot load " + path + ": " + dlerror() };
    void* sym = dlsym(handle, symbol);
    if (!sym) throw std::runtime_error{ path + " has no " + symbol };
    return sym;
  }

  // An output module of the given type built from FHiCL text; its beginJob has been called.
  inline std::unique_ptr<art::OutputModule> make_output(std::string const& type,
                                                        std::string const& fhicl)
  {
    using make_t = art::ModuleBase* (*)(fhicl::ParameterSet const&);
    auto make =
      reinterpret_cast<make_t>(plugin_symbol("libtrevan_io_" + type + "_module.so", "make_worker"));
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
    auto make =
      reinterpret_cast<make_t>(plugin_symbol("libtrevan_io_" + type + "_source.so", "make_worker"));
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

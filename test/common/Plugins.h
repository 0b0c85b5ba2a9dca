#ifndef test_common_Plugins_h
#define test_common_Plugins_h

// Loads plug-ins of the build through the runtime's own loader, from the build's library folder
// only: modules, sources and services for tests that drive them without a job around them.

#include "runtime/PluginLoader.h"

#include <string>

namespace trevan::test {

  inline art::runtime::PluginLoader const& build_plugins()
  {
    static art::runtime::PluginLoader const loader{ { std::string{ TREVAN_BINARY_DIR } + "/lib" } };
    return loader;
  }

  // Loads the library of plug-in `type` of `kind` ("module", "source", "service"); a service
  // registers itself when its library is loaded, as in a job.
  inline void* load_plugin(std::string const& type, std::string const& kind)
  {
    auto const& loader = build_plugins();
    return loader.open(loader.find(type, kind));
  }

  // The library's `symbol` (by default its factory, make_worker).
  inline void* plugin_symbol(std::string const& type, std::string const& kind,
                             char const* symbol = "make_worker")
  {
    auto const& loader = build_plugins();
    auto const library = loader.find(type, kind);
    return loader.symbol(loader.open(library), library, symbol);
  }

}

#endif

#ifndef trevan_runtime_Descriptions_h
#define trevan_runtime_Descriptions_h

// `art --print-description <type>` and `art --print-available`: what the plug-ins on the
// plug-in path take, from the description each registers beside its factory
// (art/Framework/Core/PluginDescription.h), and the check that keeps those descriptions true
// to what the plug-ins read.

#include "PluginLoader.h"
#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Core/PluginDescription.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace art::runtime {

  // The description of one of the runtime's own services (TimeTracker, MemoryTracker, Tracer),
  // or nullptr.
  PluginDescription const* builtin_description(std::string const& type);

  // Prints the parameters of the module, source or service `type` as art prints them. Throws
  // cet::exception("Configuration") when nothing on the plug-in path has that type, naming
  // the types of nearby names.
  // Each description begins with a rule; print_description_end closes the last one.
  void print_description(std::ostream& os, std::string const& type, PluginLoader const& loader);
  void print_description_end(std::ostream& os);

  // Lists the plug-ins on the path of a kind ("module", "source", "service"; empty: all), each
  // with its one-line summary.
  void print_available(std::ostream& os, std::string const& kind, PluginLoader const& loader);

  // How a plug-in built from `recorded` (recording its reads) departs from its description:
  // a name read that the description does not list, a default other than the described one.
  // One text each; empty when they agree. `kind` adds what the runtime itself reads.
  std::vector<std::string> description_drift(PluginDescription const& description,
                                             fhicl::ParameterSet const& recorded, ModuleType kind);

}

#endif

#ifndef zorv_sim_GeneratorConfigFhicl_h
#define zorv_sim_GeneratorConfigFhicl_h

// Reads the simulator's settings from a FHiCL table (the DAQSimulator source's parameter set).
// Every parameter is optional; the names are listed in sim/DAQSimulator_source.cc and the
// defaults are those of GeneratorConfig. Unknown names inside the trigger_mix and faults tables
// are an error, so that a misspelt fault does not silently stay off.

#include "fhiclcpp/ParameterSet.h"
#include "sim/GeneratorConfig.h"

namespace zorv::sim {

  // Throws cet::exception (category "DAQSimulator") for malformed values, and the parameter
  // set's own exceptions for values of the wrong type.
  GeneratorConfig config_from_pset(fhicl::ParameterSet const& ps);

} // namespace zorv::sim

#endif

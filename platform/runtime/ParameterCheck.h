#ifndef trevan_runtime_ParameterCheck_h
#define trevan_runtime_ParameterCheck_h

// A misspelled parameter must not pass unnoticed: after a plug-in was built from a parameter
// set that recorded its reads (fhicl::ParameterSet::record_reads), every name the plug-in never
// looked up is an error, reported with the names it did look up and the nearest of them.
//
// A configuration shared between packages may hold names a plug-in does not know on purpose:
// `allow_unknown_parameters: [ name, ... ]` in the plug-in's table lets those names through
// (`allow_unknown_parameters: true` lets every name through).

#include "fhiclcpp/ParameterSet.h"

#include <set>
#include <string>
#include <vector>

namespace art::runtime {

  inline constexpr char const* allow_unknown_key = "allow_unknown_parameters";

  // The name of `known` closest to `name` by edit distance (the first in order on a tie);
  // empty when `known` is.
  std::string nearest_name(std::string const& name, std::set<std::string> const& known);
  // The names of `known` near `name` (a few edits away, or holding it regardless of case),
  // nearest first, at most `most` of them.
  std::vector<std::string> nearby_names(std::string const& name,
                                        std::vector<std::string> const& known,
                                        std::size_t most = 3);

  // Throws cet::exception("Configuration") when `ps` (recording its reads) holds a name that
  // was not read and is neither in `also_known` (names the runtime reads for the plug-in) nor
  // allowed through allow_unknown_parameters. `what` names the plug-in in the message, for
  // example `module spectrum (MonitorSpectrum)`:
  //   unknown parameter "prescal" for module spectrum (MonitorSpectrum); known: board_type,
  //   module_type, prescale; did you mean "prescale"?
  void check_parameters(fhicl::ParameterSet const& ps, std::string const& what,
                        std::set<std::string> const& also_known = {});

}

#endif

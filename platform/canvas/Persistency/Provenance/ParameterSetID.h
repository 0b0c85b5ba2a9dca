#ifndef canvas_Persistency_Provenance_ParameterSetID_h
#define canvas_Persistency_Provenance_ParameterSetID_h

// Ids of configurations as provenance records them.

#include <string>
#include <string_view>

namespace fhicl {
  class ParameterSet;
}

namespace art {

  // SHA-1 of the bytes, 40 lower-case hex digits.
  std::string sha1Hex(std::string_view bytes);

  // The id of a configuration: SHA-1 of its canonical one-line form (ParameterSet::to_string,
  // names in alphabetical order, numbers in canonical form) without credentials
  // (Credentials.h). Equal configurations have equal ids, however they were written.
  std::string parameterSetID(fhicl::ParameterSet const& ps);

}

#endif

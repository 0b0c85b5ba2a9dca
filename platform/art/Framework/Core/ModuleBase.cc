/*
 * Gives the lower-case name of each module kind as a static string the caller must not free.
 */
#include "art/Framework/Core/ModuleBase.h"

namespace art {

  char const* to_string(ModuleType t)
  {
    switch (t) {
      case ModuleType::producer:
        return "producer";
      case ModuleType::filter:
        return "filter";
      case ModuleType::analyzer:
        return "analyzer";
      case ModuleType::output:
        return "output";
      case ModuleType::source:
        return "source";
      case ModuleType::service:
        return "service";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
  }

}

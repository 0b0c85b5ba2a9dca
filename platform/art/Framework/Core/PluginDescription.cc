/*
 * Holds the parameter lists that plug-ins of a kind share. Each function builds its list in a
 * function-local static on the first call and returns a reference to that same list afterwards, so
 * callers may keep the reference while the program runs.
 */
#include "art/Framework/Core/PluginDescription.h"

namespace art {

  std::vector<ParameterDescription> const& output_module_parameters()
  {
    // The empty default spells out its vector type because parameter() deduces T from it and
    // renders the FHiCL text from that T.
    static std::vector<ParameterDescription> const p{
      parameter("SelectEvents", std::vector<std::string>{},
                "write only the events that passed one of these trigger paths (empty: every "
                "event); also SelectEvents: { SelectEvents: [ ... ] }"),
      parameter("outputCommands", std::vector<std::string>{ "keep *" },
                "which products to write: \"keep <pattern>\" / \"drop <pattern>\" in order, "
                "the pattern <type>_<label>_<instance>_<process> with * and ?"),
    };
    return p;
  }

  std::vector<ParameterDescription> const& source_parameters()
  {
    static std::vector<ParameterDescription> const p{
      parameter("maxEvents", -1L, "process at most this many events (-1: all); art -n"),
      parameter("skipEvents", 0L, "skip this many events first; art --nskip"),
    };
    return p;
  }

  std::vector<ParameterDescription> const& event_id_parameters()
  {
    // The u and L suffixes matter: they make parameter() render unsigned and long values instead
    // of int.
    static std::vector<ParameterDescription> const p{
      parameter("firstRun", 1u, "the run number of the first event"),
      parameter("firstSubRun", 0u, "the subrun number of the first event"),
      parameter("firstEvent", 1u, "the number of the first event of each run; art -e"),
      parameter("numberEventsInRun", -1L,
                "events per run before the next run begins (-1: one run)"),
      parameter("numberEventsInSubRun", -1L,
                "events per subrun before the next subrun begins (-1: one subrun a run)"),
    };
    return p;
  }

}

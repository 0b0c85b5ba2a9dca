#ifndef quellarcore_ArtServices_DBInterface_h
#define quellarcore_ArtServices_DBInterface_h

// zorv::DBInterface: the conditions database as a framework service, configured in
// services.DBInterface (see zorvdb_backends.h for the parameters; without any, the SQLite file
// "conditions.sqlite" in the working directory, created with its tables and seed rows on
// first use). It follows the run transitions so that current_run_ is the run whose beginRun
// or endRun the modules are executing. Nothing is opened before the first database operation.

#include "ArtServices/zorvdb_interface.h"

namespace art {
  class ActivityRegistry;
  class Run;
  class RunID;
  class Timestamp;
}

namespace fhicl {
  class ParameterSet;
}

namespace zorv {

  class DBInterface : public db::interface
  {
  public:
    DBInterface(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry);

    void pre_begin_run(art::Run const& run);
    void post_begin_run(art::Run const& run);
    void pre_end_run(art::RunID const& run, art::Timestamp const& time);
  };

} // namespace zorv

#endif

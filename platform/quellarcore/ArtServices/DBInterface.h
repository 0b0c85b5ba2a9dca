#ifndef quellarcore_ArtServices_DBInterface_h
#define quellarcore_ArtServices_DBInterface_h

// zorv::DBInterface: the conditions database as a framework service, configured in
// services.DBInterface (see zorvdb_backends.h for the parameters; without any, the SQLite file
// "conditions.sqlite" in the working directory, created with its tables and seed rows on
// first use). It follows the run transitions so that current_run_ is the run whose beginRun
// or endRun the modules are executing. Nothing is opened before the first database operation.
//
// A row that cannot be stored at a run's end (the database cannot be reached, or refuses it)
// is kept in the spool folder, setting "spool" (default "conditions-spool", relative to the
// working directory; zorvdb_spool.h); the writer still gets the failure, with the file named in
// its text. At the end of the job the service prints how many rows it kept and where, and the
// job ends with spooled_rows_exit_status. `zorvdb replay` stores them later, each once.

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

  // The exit status of a job that kept rows in the spool (EX_TEMPFAIL: try again later).
  constexpr int spooled_rows_exit_status = 75;

  class DBInterface : public db::interface
  {
  public:
    DBInterface(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry);

    void pre_begin_run(art::Run const& run);
    void post_begin_run(art::Run const& run);
    void pre_end_run(art::RunID const& run, art::Timestamp const& time);
    void post_end_run(art::Run const& run);
    void post_end_job();
  };

} // namespace zorv

#endif

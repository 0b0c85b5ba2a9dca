#include "quellarcore/ArtServices/DBInterface.h"

#include "quellarcore/ArtServices/zorvdb_backends.h"

#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "fhiclcpp/ParameterSet.h"

namespace zorv {

  DBInterface::DBInterface(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
    : db::interface {
    db::open_connection(ps)
  }
  {
    registry.sPreBeginRun.watch(this, &DBInterface::pre_begin_run);
    registry.sPostBeginRun.watch(this, &DBInterface::post_begin_run);
    registry.sPreEndRun.watch(this, &DBInterface::pre_end_run);
  }

  void DBInterface::pre_begin_run(art::Run const& run)
  {
    current_run_ = static_cast<int>(run.run());
  }

  // The modules' beginRun has ended; the run stays current until the next transition.
  void DBInterface::post_begin_run(art::Run const& run)
  {
    current_run_ = static_cast<int>(run.run());
  }

  void DBInterface::pre_end_run(art::RunID const& run, art::Timestamp const&)
  {
    current_run_ = static_cast<int>(run.run());
  }

} // namespace zorv

DEFINE_ART_SERVICE(zorv::DBInterface)

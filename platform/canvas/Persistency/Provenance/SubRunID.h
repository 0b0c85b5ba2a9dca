/*
 * Identifies a subrun by its run number and its number within that run, with ordering, printing
 * and reduction to the run.
 */
#ifndef canvas_Persistency_Provenance_SubRunID_h
#define canvas_Persistency_Provenance_SubRunID_h

#include "canvas/Persistency/Provenance/RunID.h"

namespace art {

  class SubRunID
  {
  public:
    constexpr SubRunID() = default;
    constexpr SubRunID(RunNumber_t run, SubRunNumber_t subRun)
      : run_{ run }
      , subRun_{ subRun }
    {
    }
    constexpr RunNumber_t run() const { return run_; }
    constexpr SubRunNumber_t subRun() const { return subRun_; }
    constexpr RunID runID() const { return RunID{ run_ }; }
    /* The run is compared first, then the subrun: run 1 subrun 5 sorts before run 2 subrun 0. */
    constexpr auto operator<=>(SubRunID const&) const = default;

  private:
    RunNumber_t run_ = 0;
    SubRunNumber_t subRun_ = 0;
  };

  inline std::ostream& operator<<(std::ostream& os, SubRunID const& id)
  {
    return os << "run: " << id.run() << " subRun: " << id.subRun();
  }

}

#endif

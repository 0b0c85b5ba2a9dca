/*
 * Identifies an event by its run, subrun and event numbers, as a small value that can be compared,
 * reduced to its run or subrun, and printed.
 */
#ifndef canvas_Persistency_Provenance_EventID_h
#define canvas_Persistency_Provenance_EventID_h

#include "canvas/Persistency/Provenance/SubRunID.h"

namespace art {

  class EventID
  {
  public:
    constexpr EventID() = default;
    constexpr EventID(RunNumber_t run, SubRunNumber_t subRun, EventNumber_t event)
      : run_{ run }
      , subRun_{ subRun }
      , event_{ event }
    {
    }
    constexpr RunNumber_t run() const { return run_; }
    constexpr SubRunNumber_t subRun() const { return subRun_; }
    constexpr EventNumber_t event() const { return event_; }
    constexpr RunID runID() const { return RunID{ run_ }; }
    constexpr SubRunID subRunID() const { return SubRunID{ run_, subRun_ }; }
    /* Compares members in the order they are declared, so run 1 event 9 sorts before run 2 event
       1. Reordering the members would change the sort order. */
    constexpr auto operator<=>(EventID const&) const = default;

  private:
    RunNumber_t run_ = 0;
    SubRunNumber_t subRun_ = 0;
    EventNumber_t event_ = 0;
  };

  inline std::ostream& operator<<(std::ostream& os, EventID const& id)
  {
    return os << "run: " << id.run() << " subRun: " << id.subRun() << " event: " << id.event();
  }

}

#endif

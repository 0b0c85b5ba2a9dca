#ifndef art_Framework_Core_EventIDSequence_h
#define art_Framework_Core_EventIDSequence_h

// The numbering of generated events that sources share, with art's parameter names:
// firstRun [1], firstSubRun [0], firstEvent [1], numberEventsInRun and numberEventsInSubRun
// (-1 = unlimited) start a new run or subrun when the current one is full.

#include "canvas/Persistency/Provenance/EventID.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <string>

namespace art {

  class EventIDSequence {
  public:
    // `who` names the source in configuration errors.
    EventIDSequence(fhicl::ParameterSet const& ps, std::string const& who)
      : run_{ps.get<RunNumber_t>("firstRun", 1)}
      , first_subrun_{ps.get<SubRunNumber_t>("firstSubRun", 0)}
      , subrun_{first_subrun_}
      , first_event_{ps.get<EventNumber_t>("firstEvent", 1)}
      , event_{first_event_}
      , per_run_{ps.get<long>("numberEventsInRun", -1)}
      , per_subrun_{ps.get<long>("numberEventsInSubRun", -1)}
    {
      if (run_ == 0) throw cet::exception(who) << "firstRun must be at least 1";
      if (first_event_ == 0) throw cet::exception(who) << "firstEvent must be at least 1";
    }

    // The id of the next event.
    EventID next()
    {
      if (per_run_ > 0 && in_run_ == per_run_) {
        ++run_;
        subrun_ = first_subrun_;
        event_ = first_event_;
        in_run_ = in_subrun_ = 0;
      }
      else if (per_subrun_ > 0 && in_subrun_ == per_subrun_) {
        ++subrun_;
        in_subrun_ = 0;
      }
      ++in_run_;
      ++in_subrun_;
      return EventID{run_, subrun_, event_++};
    }

  private:
    RunNumber_t run_;
    SubRunNumber_t first_subrun_;
    SubRunNumber_t subrun_;
    EventNumber_t first_event_;
    EventNumber_t event_;
    long per_run_;
    long per_subrun_;
    long in_run_ = 0;
    long in_subrun_ = 0;
  };

}

#endif

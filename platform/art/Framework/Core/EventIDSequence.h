#ifndef art_Framework_Core_EventIDSequence_h
#define art_Framework_Core_EventIDSequence_h

// The numbering of generated events that sources share, with art's parameter names:
// firstRun [1], firstSubRun [0], firstEvent [1], numberEventsInRun and numberEventsInSubRun
// (-1 = unlimited) start a new run or subrun when the current one is full.

#include "canvas/Persistency/Provenance/EventID.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <cstdint>
#include <limits>
#include <string>

namespace art {

  class EventIDSequence
  {
  public:
    // `who` names the source in configuration errors.
    EventIDSequence(fhicl::ParameterSet const& ps, std::string const& who)
      : who_{ who }
      , run_{ ps.get<RunNumber_t>("firstRun", 1) }
      , first_subrun_{ ps.get<SubRunNumber_t>("firstSubRun", 0) }
      , subrun_{ first_subrun_ }
      , first_event_{ ps.get<EventNumber_t>("firstEvent", 1) }
      , event_{ first_event_ }
      , per_run_{ ps.get<long>("numberEventsInRun", -1) }
      , per_subrun_{ ps.get<long>("numberEventsInSubRun", -1) }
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
      } else if (per_subrun_ > 0 && in_subrun_ == per_subrun_) {
        ++subrun_;
        in_subrun_ = 0;
      }
      ++in_run_;
      ++in_subrun_;
      return EventID{ run_, subrun_, event_++ };
    }

    // Moves past n ids as n calls of next() would, without making them; how many of the ids
    // passed over belong to the run of the last of them is what in_run() tells afterwards.
    // Throws when the numbering would run out (run or event numbers beyond their type).
    void skip(std::uint64_t n)
    {
      if (n == 0) return;
      constexpr std::uint64_t max_run = std::numeric_limits<RunNumber_t>::max();
      constexpr std::uint64_t max_event = std::numeric_limits<EventNumber_t>::max();
      std::uint64_t run = run_, subrun = subrun_, event = event_;
      std::uint64_t in_run = static_cast<std::uint64_t>(in_run_);
      std::uint64_t in_subrun = static_cast<std::uint64_t>(in_subrun_);
      if (per_run_ > 0) {
        auto const per = static_cast<std::uint64_t>(per_run_);
        std::uint64_t const total = in_run + n; // events of the current run and those after
        std::uint64_t const new_runs = (total - 1) / per;
        if (new_runs > 0) {
          if (new_runs > max_run - run) throw beyond(n, "run", max_run);
          run += new_runs;
          subrun = first_subrun_;
          event = first_event_;
          in_run = in_subrun = 0;
          n = (total - 1) % per + 1; // what falls into the last run
        }
      }
      if (per_subrun_ > 0) {
        auto const per = static_cast<std::uint64_t>(per_subrun_);
        std::uint64_t const total = in_subrun + n;
        std::uint64_t const new_subruns = (total - 1) / per;
        if (new_subruns > std::numeric_limits<SubRunNumber_t>::max() - subrun)
          throw beyond(n, "subrun", std::numeric_limits<SubRunNumber_t>::max());
        subrun += new_subruns;
        in_subrun = (total - 1) % per + 1;
      } else
        in_subrun += n;
      if (n > max_event - event + 1) throw beyond(n, "event", max_event);
      event += n;
      in_run += n;
      run_ = static_cast<RunNumber_t>(run);
      subrun_ = static_cast<SubRunNumber_t>(subrun);
      event_ = static_cast<EventNumber_t>(event);
      in_run_ = static_cast<long>(in_run);
      in_subrun_ = static_cast<long>(in_subrun);
    }

    RunNumber_t run() const { return run_; }
    // Ids of the current run handed out (or skipped) so far.
    long in_run() const { return in_run_; }

  private:
    cet::exception beyond(std::uint64_t n, char const* what, std::uint64_t max) const
    {
      cet::exception e{ who_ };
      e << "skipEvents: skipping " << n << " events would number " << what << "s beyond " << max
        << ", the largest " << what << " number";
      return e;
    }

    std::string who_;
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

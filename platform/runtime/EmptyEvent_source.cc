// EmptyEvent: events that hold nothing, numbered from firstRun/firstSubRun/firstEvent.
// numberEventsInRun and numberEventsInSubRun (-1 = unlimited) start new runs and subruns.

#include "art/Framework/Core/InputSourceMacros.h"

#include <chrono>

namespace art {

  class EmptyEvent : public InputSource {
  public:
    EmptyEvent(fhicl::ParameterSet const& ps, InputSourceDescription const&)
      : run_{ps.get<RunNumber_t>("firstRun", 1)}
      , first_subrun_{ps.get<SubRunNumber_t>("firstSubRun", 0)}
      , subrun_{first_subrun_}
      , first_event_{ps.get<EventNumber_t>("firstEvent", 1)}
      , event_{first_event_}
      , per_run_{ps.get<long>("numberEventsInRun", -1)}
      , per_subrun_{ps.get<long>("numberEventsInSubRun", -1)}
    {
      if (run_ == 0)
        throw cet::exception("Configuration") << "EmptyEvent: firstRun must be at least 1";
    }

    std::unique_ptr<EventPrincipal> readNext() override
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
      auto const now = std::chrono::system_clock::now().time_since_epoch();
      auto const s = std::chrono::duration_cast<std::chrono::seconds>(now);
      auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s);
      Timestamp const t{(static_cast<std::uint64_t>(s.count()) << 32) | static_cast<std::uint32_t>(ns.count())};
      return std::make_unique<EventPrincipal>(EventID{run_, subrun_, event_++}, t);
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

DEFINE_ART_INPUT_SOURCE(art::EmptyEvent)

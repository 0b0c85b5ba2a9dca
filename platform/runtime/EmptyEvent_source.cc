// EmptyEvent: events that hold nothing, numbered as EventIDSequence describes, stamped with
// the time they were made.

#include "art/Framework/Core/EventIDSequence.h"
#include "art/Framework/Core/InputSourceMacros.h"
#include "art/Framework/Core/PluginDescription.h"

#include <chrono>

namespace art {

  // A source whose readNext does not return null, so the event loop ends through source.maxEvents,
  // a stop signal or an exception.
  class EmptyEvent : public InputSource
  {
  public:
    EmptyEvent(fhicl::ParameterSet const& ps, InputSourceDescription const&)
      : ids_{ ps, "EmptyEvent" }
    {
    }

    std::unique_ptr<EventPrincipal> readNext() override
    {
      auto const now = std::chrono::system_clock::now().time_since_epoch();
      auto const s = std::chrono::duration_cast<std::chrono::seconds>(now);
      auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s);
      // Whole seconds go in the upper 32 bits and the nanoseconds within the second, below 10^9,
      // in the lower 32: 2 s and 5 ns give (2 << 32) | 5 = 8589934597.
      Timestamp const t{ (static_cast<std::uint64_t>(s.count()) << 32) |
                         static_cast<std::uint32_t>(ns.count()) };
      return std::make_unique<EventPrincipal>(ids_.next(), t);
    }

    void skipEvents(long n) override
    {
      // Zero and negative counts are ignored; cast to unsigned, -1 would become a huge skip.
      if (n > 0) ids_.skip(static_cast<std::uint64_t>(n));
    }

  private:
    EventIDSequence ids_;
  };

}

DEFINE_ART_INPUT_SOURCE(art::EmptyEvent)

ART_PLUGIN_DESCRIPTION("events that hold nothing, numbered in runs and subruns",
                       art::event_id_parameters())

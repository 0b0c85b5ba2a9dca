/*
 * Wraps a run number in its own type, with ordering and printing.
 */
#ifndef canvas_Persistency_Provenance_RunID_h
#define canvas_Persistency_Provenance_RunID_h

#include "canvas/Persistency/Provenance/IDNumber.h"

#include <compare>
#include <ostream>

namespace art {

  class RunID
  {
  public:
    constexpr RunID() = default;
    /* Explicit, so that a bare number does not silently turn into a RunID where one is expected. */
    constexpr explicit RunID(RunNumber_t run)
      : run_{ run }
    {
    }
    constexpr RunNumber_t run() const { return run_; }
    constexpr auto operator<=>(RunID const&) const = default;

  private:
    RunNumber_t run_ = 0;
  };

  inline std::ostream& operator<<(std::ostream& os, RunID const& id)
  {
    return os << "run: " << id.run();
  }

}

#endif

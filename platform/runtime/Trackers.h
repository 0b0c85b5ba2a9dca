#ifndef trevan_runtime_Trackers_h
#define trevan_runtime_Trackers_h

// The runtime's own services for looking into a job, as art users ask for them:
//   TimeTracker (--timing)    each module's time per event and the whole event's: minimum,
//                             mean, maximum;
//   MemoryTracker (--memcheck) resident memory: each module's largest growth in one call and
//                             the event after which the job was largest;
//   Tracer (--trace)          one line per transition and per module call, as it happens.
// Configured as services.TimeTracker: {} and so on; none takes a parameter.

#include <iosfwd>
#include <limits>
#include <string>

namespace art::runtime {

  struct TimeStats
  {
    long n = 0;
    double sum = 0, min = std::numeric_limits<double>::infinity(), max = 0;
    void add(double seconds)
    {
      ++n;
      sum += seconds;
      if (seconds < min) min = seconds;
      if (seconds > max) max = seconds;
    }
    double mean() const { return n ? sum / n : 0.0; }
  };

  struct MemoryStats
  {
    long largest_growth_kb = 0;
    std::string growth_at; // the call that grew most: "construction", "event 1:0:5", ...
  };

  // The job's resident memory in kB (0 when the system does not tell).
  long resident_kb();

}

#endif

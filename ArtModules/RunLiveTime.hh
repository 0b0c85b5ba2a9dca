#ifndef trevan_ArtModules_RunLiveTime_hh
#define trevan_ArtModules_RunLiveTime_hh

// The run's live-time accounting as a run product: the values of the run's vantor.livetime row
// (written by MonitorLiveTime at the end of the run) as the database holds them, so that an
// event file alone gives the run's exact exposure. RunInfo carries the same times in every
// event, but in whole seconds.
//
// A plain record like the event records; its dictionary is its own
// (livetime_classes_def.xml), beside theirs.

#include <string>

namespace zorv {
  namespace Online {

    struct LiveTime
    {
      unsigned int run;        // the run the row accounts
      long long events;        // events accounted
      std::string start;       // timestamp of the first valid event, as the database writes it
      std::string stop;        // timestamp of the latest trigger time
      double runtime_daq_s;    // run time from the trigger times of the data acquisition
      double runtime_gps_s;    // run time from the trigger board's GPS counters
      double livetime_v1495_s; // live time counted by the trigger board
      double deadtime_v1495_s; // inhibit time counted by the trigger board
    };

  } // namespace Online
} // namespace zorv

#endif

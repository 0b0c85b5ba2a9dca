#ifndef trevan_runtime_MessageConfig_h
#define trevan_runtime_MessageConfig_h

// services.message as art users write it:
//   message: {
//     destinations: {
//       console: { type: cerr threshold: WARNING
//                  categories: { default: { limit: 5 timespan: 60 }
//                                ArtReport: { reportEvery: 100 } } }
//       logfile: { type: file filename: "job.log" append: true outputStatistics: true }
//       statistics: { summary: { type: file filename: "summary.log" } }   # the summary alone
//     }
//     oncePerEvent: true      # the same text from several modules of one event on one line
//   }
// A destination's type is cout, cerr (the default) or file (with filename, append); its
// threshold DEBUG, INFO (the default), WARNING or ERROR; each category (or `default`, for the
// others) may set limit, reportEvery and timespan (seconds). Without destinations, entries go
// to standard error. Every name is checked as the plug-ins' parameters are.

#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

namespace art::runtime {

  // Throws cet::exception("Configuration") naming the offending parameter.
  mf::Configuration message_configuration(fhicl::ParameterSet const& services);

  // The interval of the "Begin processing" lines: the smallest reportEvery that a destination
  // gives the ArtReport category; 0 when none does.
  long progress_interval(mf::Configuration const& configuration);

}

#endif

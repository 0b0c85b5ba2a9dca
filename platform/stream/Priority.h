#ifndef trevan_platform_stream_Priority_h
#define trevan_platform_stream_Priority_h

// Lower scheduling priority for the live stream's work, so that on a busy machine the data
// taking keeps the processor: the publisher's threads in a DAQ job, and a monitoring job as a
// whole. An increment to the Unix nice value (0 to 19; the result is at most 19). A lowered
// priority cannot be raised again without privileges, and threads start at their creator's.

#include <string>

namespace trevan::stream {

  // Checks a configured increment; throws cet::exception "Configuration" naming `what`.
  void check_nice_increment(int increment, std::string const& what);

  // The calling thread only (the threads it starts afterwards inherit it), or every thread of
  // this process. Empty when done, else why it could not be lowered.
  std::string lower_this_thread(int increment);
  std::string lower_this_process(int increment);

}

#endif

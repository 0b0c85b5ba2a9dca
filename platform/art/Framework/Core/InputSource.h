#ifndef art_Framework_Core_InputSource_h
#define art_Framework_Core_InputSource_h

// An input source hands the runtime one event at a time. The runtime counts events against
// maxEvents and notices run and subrun changes from the event ids.

#include "art/Framework/Principal/EventPrincipal.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"

#include <csignal>
#include <memory>
#include <string>

namespace art {

  namespace detail {
    // The signal that asked the job to stop (0: none), set by the runtime's signal handler.
    extern volatile std::sig_atomic_t stop_requested;
  }

  struct InputSourceDescription
  {
    std::string process_name;
    std::string module_label = "source";
    std::string module_type;
    // The source's own table, as FHiCL text, and its parameter-set id (for a source that makes
    // data in the name of an earlier process, such as a simulated data acquisition).
    std::string configuration = {};
    std::string parameterSetID = {};
  };

  class InputSource
  {
  public:
    virtual ~InputSource() = default;
    // The next event, or nullptr at the end of the input.
    virtual std::unique_ptr<EventPrincipal> readNext() = 0;
    // Lets a source skip events cheaply (--nskip); the default reads and drops them.
    virtual void skipEvents(long n)
    {
      for (long i = 0; i < n && readNext(); ++i) {
      }
    }
    // Run products the source carries for a run it is about to begin (none by default).
    virtual void fillRun(RunPrincipal&) {}
    virtual void endJob() {}
    // Asked when readNext returned nullptr: true when only the current run has ended (a live
    // stream whose publisher ended the run or fell silent) and the source goes on; the runtime
    // then ends the run and asks for the next event. False (the default): the end of the input.
    virtual bool continuesAfterRunEnd() { return false; }

  protected:
    // Whether the job has been asked to stop (a first SIGINT or SIGTERM): a source that waits
    // for data returns nullptr then.
    static bool stopRequested() { return detail::stop_requested != 0; }
    // A source that waits for data calls this at least every 100 ms while it waits, so that
    // the job's idle work (live windows repainting, periodic snapshots) goes on meanwhile.
    static void idle() { ServiceRegistry::instance().activityRegistry().sIdle.invoke(); }
  };

}

#endif

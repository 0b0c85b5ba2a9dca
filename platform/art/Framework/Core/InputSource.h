#ifndef art_Framework_Core_InputSource_h
#define art_Framework_Core_InputSource_h

// An input source hands the runtime one event at a time. The runtime counts events against
// maxEvents and notices run and subrun changes from the event ids.

#include "art/Framework/Principal/EventPrincipal.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"

#include <memory>
#include <string>

namespace art {

  struct InputSourceDescription
  {
    std::string process_name;
    std::string module_label = "source";
    std::string module_type;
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

  protected:
    // A source that waits for data calls this at least every 100 ms while it waits, so that
    // the job's idle work (live windows repainting, periodic snapshots) goes on meanwhile.
    static void idle() { ServiceRegistry::instance().activityRegistry().sIdle.invoke(); }
  };

}

#endif

#ifndef canvas_Persistency_Common_TriggerResults_h
#define canvas_Persistency_Common_TriggerResults_h

// The decisions of a process's trigger paths for one event, put by the runtime into every
// event under the module label "TriggerResults" (no instance), so that a file written with
// SelectEvents says why it holds the events it holds.
//
// paths[i] is the name of a trigger path in the order of the configuration, state[i] its
// decision: 0 not run, 1 passed, 2 rejected, 3 ended by an exception.

#include <string>
#include <vector>

namespace art {

  struct TriggerResults
  {
    enum State : unsigned char
    {
      ready = 0,
      pass = 1,
      fail = 2,
      exception = 3
    };
    std::vector<std::string> paths;
    std::vector<unsigned char> state;

    bool accept(std::string const& path) const
    {
      for (std::size_t i = 0; i < paths.size() && i < state.size(); ++i)
        if (paths[i] == path) return state[i] == pass;
      return false;
    }
  };

}

#endif

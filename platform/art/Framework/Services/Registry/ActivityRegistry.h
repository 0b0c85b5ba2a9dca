#ifndef art_Framework_Services_Registry_ActivityRegistry_h
#define art_Framework_Services_Registry_ActivityRegistry_h

// Signals the runtime emits around the transitions of a job; services watch them.

#include "art/Framework/Core/ModuleBase.h"
#include "canvas/Persistency/Provenance/RunID.h"
#include "canvas/Persistency/Provenance/Timestamp.h"

#include <functional>
#include <vector>

namespace art {

  class Run;
  class Event;

  template<class... Args>
  class GlobalSignal
  {
  public:
    using slot_type = std::function<void(Args...)>;
    void watch(slot_type slot) { slots_.push_back(std::move(slot)); }
    template<class T>
    void watch(T* obj, void (T::*fn)(Args...))
    {
      slots_.push_back([obj, fn](Args... args) { (obj->*fn)(args...); });
    }
    template<class T>
    void watch(T const* obj, void (T::*fn)(Args...) const)
    {
      slots_.push_back([obj, fn](Args... args) { (obj->*fn)(args...); });
    }
    void invoke(Args... args) const
    {
      for (auto const& s : slots_)
        s(args...);
    }
    void clear() { slots_.clear(); }

  private:
    std::vector<slot_type> slots_;
  };

  class ActivityRegistry
  {
  public:
    GlobalSignal<> sPostBeginJob;
    GlobalSignal<> sPostEndJob;
    GlobalSignal<Run const&> sPreBeginRun;
    GlobalSignal<Run const&> sPostBeginRun;
    GlobalSignal<RunID const&, Timestamp const&> sPreEndRun;
    GlobalSignal<Run const&> sPostEndRun;
    // Around each event's paths (after an event skipped by the exception policy too). Watchers
    // run on the event thread and keep it short.
    GlobalSignal<Event const&> sPreProcessEvent;
    GlobalSignal<Event const&> sPostProcessEvent;
    // The job has a moment to spare: emitted by the runtime after each event, and by a source
    // that waits for data at least every 100 ms while it waits (InputSource::idle). Watchers
    // keep it short (live windows handle their pending events here).
    GlobalSignal<> sIdle;
    // Around every call into a module: its construction, beginJob, each run and subrun
    // transition, each event, endJob. Watchers learn which module is at work (the TFileService
    // files what a module makes under the module's label); they keep it short and never throw.
    GlobalSignal<ModuleDescription const&> sPreModuleCall;
    GlobalSignal<ModuleDescription const&> sPostModuleCall;
  };

}

#endif

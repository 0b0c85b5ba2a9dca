/*
 * Adds an identity, and for events and runs their times, to the product store inherited from
 * Principal. Event, Run and SubRun each wrap the matching class here and read their accessors from
 * it. The getters return references into the principal, so these are valid only as long as it
 * lives.
 */
#ifndef art_Framework_Principal_EventPrincipal_h
#define art_Framework_Principal_EventPrincipal_h

#include "art/Framework/Principal/Principal.h"
#include "canvas/Persistency/Provenance/EventID.h"
#include "canvas/Persistency/Provenance/Timestamp.h"

namespace art {

  class EventPrincipal : public Principal
  {
  public:
    EventPrincipal(EventID const& id, Timestamp const& time = {})
      : id_{ id }
      , time_{ time }
    {
    }
    EventID const& id() const { return id_; }
    Timestamp const& time() const { return time_; }

  private:
    EventID id_;
    Timestamp time_;
  };

  class RunPrincipal : public Principal
  {
  public:
    explicit RunPrincipal(RunID const& id, Timestamp const& begin = {})
      : id_{ id }
      , begin_{ begin }
    {
    }
    RunID const& id() const { return id_; }
    Timestamp const& beginTime() const { return begin_; }
    Timestamp const& endTime() const { return end_; }
    /* The begin time is fixed at construction, but the end time stays a default Timestamp until
       this is called. */
    void setEndTime(Timestamp const& t) { end_ = t; }

  private:
    RunID id_;
    Timestamp begin_;
    Timestamp end_;
  };

  class SubRunPrincipal : public Principal
  {
  public:
    explicit SubRunPrincipal(SubRunID const& id)
      : id_{ id }
    {
    }
    SubRunID const& id() const { return id_; }

  private:
    SubRunID id_;
  };

}

#endif

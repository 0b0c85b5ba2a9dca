/*
 * Gives a module its view of one event: the base class reads and puts products, and the accessors
 * here take the ID and time from the same principal.
 */
#ifndef art_Framework_Principal_Event_h
#define art_Framework_Principal_Event_h

#include "art/Framework/Principal/DataViewImpl.h"
#include "art/Framework/Principal/EventPrincipal.h"

namespace art {

  class Event : public DataViewImpl
  {
  public:
    Event(EventPrincipal& ep, ModuleDescription const& md,
          std::vector<ProductDeclaration> const* declared = nullptr)
      : DataViewImpl{ ep, md, declared }
      , ep_{ ep }
    {
    }

    EventID id() const { return ep_.id(); }
    RunNumber_t run() const { return ep_.id().run(); }
    SubRunNumber_t subRun() const { return ep_.id().subRun(); }
    EventNumber_t event() const { return ep_.id().event(); }
    Timestamp time() const { return ep_.time(); }

  private:
    /* The base holds this same object as a plain Principal, which has no id() or time(). */
    EventPrincipal& ep_;
  };

}

#endif

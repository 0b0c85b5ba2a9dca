/*
 * Gives a module its view of one run: products go through the base class, ID and times come from
 * the run principal. endTime() is a default Timestamp until setEndTime() has been called on that
 * principal.
 */
#ifndef art_Framework_Principal_Run_h
#define art_Framework_Principal_Run_h

#include "art/Framework/Principal/DataViewImpl.h"
#include "art/Framework/Principal/EventPrincipal.h"

namespace art {

  class Run : public DataViewImpl
  {
  public:
    Run(RunPrincipal& rp, ModuleDescription const& md,
        std::vector<ProductDeclaration> const* declared = nullptr)
      : DataViewImpl{ rp, md, declared }
      , rp_{ rp }
    {
    }

    RunID id() const { return rp_.id(); }
    RunNumber_t run() const { return rp_.id().run(); }
    Timestamp beginTime() const { return rp_.beginTime(); }
    Timestamp endTime() const { return rp_.endTime(); }

  private:
    RunPrincipal& rp_;
  };

}

#endif

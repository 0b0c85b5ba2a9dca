/*
 * Gives a module its view of one subrun, with products handled by the base class and the numbers
 * taken from the principal's ID. Unlike Event and Run, it offers no time.
 */
#ifndef art_Framework_Principal_SubRun_h
#define art_Framework_Principal_SubRun_h

#include "art/Framework/Principal/DataViewImpl.h"
#include "art/Framework/Principal/EventPrincipal.h"

namespace art {

  class SubRun : public DataViewImpl
  {
  public:
    SubRun(SubRunPrincipal& sp, ModuleDescription const& md,
           std::vector<ProductDeclaration> const* declared = nullptr)
      : DataViewImpl{ sp, md, declared }
      , sp_{ sp }
    {
    }

    SubRunID id() const { return sp_.id(); }
    RunNumber_t run() const { return sp_.id().run(); }
    SubRunNumber_t subRun() const { return sp_.id().subRun(); }

  private:
    SubRunPrincipal& sp_;
  };

}

#endif

/*
 * Base of modules that decide whether an event passes. The runtime enters through the do* methods,
 * which hand a modifiable view to the matching hook, so a filter can also add products. A derived
 * module must supply filter().
 */
#ifndef art_Framework_Core_EDFilter_h
#define art_Framework_Core_EDFilter_h

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Principal/SubRun.h"
#include "fhiclcpp/ParameterSet.h"

namespace art {

  class EDFilter : public ModuleBase
  {
  public:
    static constexpr bool Pass = true;
    static constexpr bool Fail = false;

    explicit EDFilter(fhicl::ParameterSet const&) {}
    ModuleType moduleType() const override { return ModuleType::filter; }

    virtual void beginJob() {}
    virtual void endJob() {}
    /* The bool from the run and subrun hooks is dropped, because their do* callers return void;
       only the result of filter() reaches the runtime. */
    virtual bool beginRun(Run&) { return true; }
    virtual bool endRun(Run&) { return true; }
    virtual bool beginSubRun(SubRun&) { return true; }
    virtual bool endSubRun(SubRun&) { return true; }
    virtual bool filter(Event&) = 0;

    void doBeginJob() override { beginJob(); }
    void doEndJob() override { endJob(); }
    void doBeginRun(RunPrincipal& rp) override;
    void doEndRun(RunPrincipal& rp) override;
    void doBeginSubRun(SubRunPrincipal& sp) override;
    void doEndSubRun(SubRunPrincipal& sp) override;
    bool doEvent(EventPrincipal& ep) override;
  };

}

#endif

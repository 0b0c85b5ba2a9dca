/*
 * Base of modules that add products to events, runs or subruns. The runtime enters through the do*
 * methods, which pass a modifiable view together with the products declared through produces(). A
 * derived module must supply produce().
 */
#ifndef art_Framework_Core_EDProducer_h
#define art_Framework_Core_EDProducer_h

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Principal/SubRun.h"
#include "fhiclcpp/ParameterSet.h"

namespace art {

  class EDProducer : public ModuleBase
  {
  public:
    explicit EDProducer(fhicl::ParameterSet const&) {}
    ModuleType moduleType() const override { return ModuleType::producer; }

    virtual void beginJob() {}
    virtual void endJob() {}
    virtual void beginRun(Run&) {}
    virtual void endRun(Run&) {}
    virtual void beginSubRun(SubRun&) {}
    virtual void endSubRun(SubRun&) {}
    virtual void produce(Event&) = 0;

    /* The job hooks get no view, so products cannot be put from them. */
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

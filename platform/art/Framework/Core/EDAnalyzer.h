/*
 * Base of modules that look at events without adding products. The runtime enters through the do*
 * methods, which wrap the principal in a view and pass it as const to the matching hook. A derived
 * module must supply analyze(); the other hooks do nothing unless overridden.
 */
#ifndef art_Framework_Core_EDAnalyzer_h
#define art_Framework_Core_EDAnalyzer_h

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Principal/SubRun.h"
#include "fhiclcpp/ParameterSet.h"

namespace art {

  class EDAnalyzer : public ModuleBase
  {
  public:
    explicit EDAnalyzer(fhicl::ParameterSet const&) {}
    ModuleType moduleType() const override { return ModuleType::analyzer; }

    virtual void beginJob() {}
    virtual void endJob() {}
    virtual void beginRun(Run const&) {}
    virtual void endRun(Run const&) {}
    virtual void beginSubRun(SubRun const&) {}
    virtual void endSubRun(SubRun const&) {}
    virtual void analyze(Event const&) = 0;

    void doBeginJob() override { beginJob(); }
    void doEndJob() override { endJob(); }
    void doBeginRun(RunPrincipal& rp) override;
    void doEndRun(RunPrincipal& rp) override;
    void doBeginSubRun(SubRunPrincipal& sp) override;
    void doEndSubRun(SubRunPrincipal& sp) override;
    /* The result is true whatever analyze() does, as an analyzer takes no decision. */
    bool doEvent(EventPrincipal& ep) override;
  };

}

#endif

#ifndef art_Framework_Core_OutputModule_h
#define art_Framework_Core_OutputModule_h

// Base of output modules. The runtime calls write() for every event that passed one of the
// trigger paths named in SelectEvents (all events when it is empty); keep() applies the
// outputCommands ("keep *", "drop *_daq_*_*", "keep *_cluster_*_*"; the last matching command
// decides; fields are friendly type, label, instance and process, with * and ? wildcards).

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/EventPrincipal.h"
#include "fhiclcpp/ParameterSet.h"

#include <string>
#include <vector>

namespace art {

  class OutputModule : public ModuleBase
  {
  public:
    explicit OutputModule(fhicl::ParameterSet const& ps);
    ModuleType moduleType() const override { return ModuleType::output; }

    std::vector<std::string> const& selectEvents() const { return select_events_; }
    bool keep(ProductEntry const& entry) const;

    virtual void beginJob() {}
    virtual void endJob() {}
    virtual void beginRun(RunPrincipal const&) {}
    virtual void endRun(RunPrincipal const&) {}
    virtual void write(EventPrincipal const& ep) = 0;

    void doBeginJob() override { beginJob(); }
    void doEndJob() override { endJob(); }
    void doBeginRun(RunPrincipal& rp) override { beginRun(rp); }
    void doEndRun(RunPrincipal& rp) override { endRun(rp); }
    bool doEvent(EventPrincipal& ep) override
    {
      write(ep);
      return true;
    }

  private:
    struct Command
    {
      bool keep;
      std::vector<std::string> fields; // friendly type, label, instance, process
    };
    std::vector<std::string> select_events_;
    std::vector<Command> commands_;
  };

  // Shell-style match of * and ? wildcards.
  bool wildcard_match(std::string const& pattern, std::string const& text);

}

#endif

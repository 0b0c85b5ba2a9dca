#ifndef test_ArtModules_MonitorHarness_h
#define test_ArtModules_MonitorHarness_h

// Drives a live monitor through runs and events of hand-made fragments.

#include "ModuleHarness.h"

#include "art/Framework/Principal/EventPrincipal.h"
#include "art/Framework/Principal/Principal.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevan::test {

  using Fragments = std::vector<artdaq::Fragment>;

  // What one event carries: the trigger board's fragments ("daq", "V1495") and the
  // digitizers' (under digitizer_label, instance board_type); a missing collection is absent.
  struct MonitorEvent
  {
    std::optional<Fragments> trigger;
    std::optional<Fragments> digitizers;
    std::string digitizer_label = "daq";
    std::string board_type = "V1720";
    unsigned long sequence_id = 0; // given to every fragment
  };

  // Whether f throws a cet::exception of this category whose text names `parameter`.
  template<class F>
  ::testing::AssertionResult fails_naming(F&& f, std::string const& category,
                                          std::string const& parameter)
  {
    try {
      f();
    } catch (cet::exception const& e) {
      if (e.category() == category && std::string{ e.what() }.find(parameter) != std::string::npos)
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "threw \"" << e.category() << "\": " << e.what();
    }
    return ::testing::AssertionFailure() << "did not throw";
  }

  class MonitorHarness
  {
  public:
    MonitorHarness(std::string const& type, std::string const& config)
      : module_{ make_module(type, config, "monitor") }
    {
    }

    void begin_run(unsigned run)
    {
      art::RunPrincipal rp{ art::RunID{ run } };
      module_->doBeginRun(rp);
      run_ = run;
    }

    void event(MonitorEvent e)
    {
      art::EventPrincipal ep{ art::EventID{ run_, 0, ++event_ } };
      for (auto* fragments : { &e.trigger, &e.digitizers })
        if (*fragments)
          for (auto& f : **fragments)
            f.setSequenceID(e.sequence_id);
      if (e.trigger)
        ep.put(std::make_unique<Fragments>(std::move(*e.trigger)), "daq", "V1495", "DAQ");
      if (e.digitizers)
        ep.put(std::make_unique<Fragments>(std::move(*e.digitizers)), e.digitizer_label,
               e.board_type, "DAQ");
      module_->doEvent(ep);
    }

    art::ModuleBase& module() { return *module_; }

  private:
    std::unique_ptr<art::ModuleBase> module_;
    art::RunNumber_t run_ = 1;
    art::EventNumber_t event_ = 0;
  };

}

#endif

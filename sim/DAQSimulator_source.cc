// DAQSimulator: an input source that emits raw events as the data acquisition writes them,
// with known truth (see sim/EventGenerator.h for the physics and sim/GeneratorConfigFhicl.cc
// for the parameters). Products, all with process name "DAQ":
//   std::vector<artdaq::Fragment>  ("daq", board_type)  digitizers, or ("unhuff" + board_type,
//                                                        board_type) with unhuff: true
//   std::vector<artdaq::Fragment>  ("daq", "V1495")     trigger board
//   std::vector<artdaq::Fragment>  ("daq", "V1190")     veto TDCs
//   zorv::sim::Truth               (truth_label, "")    what was simulated (truth_label "sim")
// Numbering as art's sources: firstRun, firstSubRun, firstEvent, numberEventsInRun and
// numberEventsInSubRun (-1: unlimited); the runtime applies maxEvents and skipEvents.

#include "art/Framework/Core/InputSourceMacros.h"
#include "cetlib_except/exception.h"
#include "sim/EventGenerator.h"
#include "sim/GeneratorConfigFhicl.h"

#include <memory>
#include <string>

namespace zorv::sim {

  class DAQSimulator : public art::InputSource {
  public:
    DAQSimulator(fhicl::ParameterSet const& ps, art::InputSourceDescription const&)
      : generator_{config_from_pset(ps)}
      , run_{ps.get<art::RunNumber_t>("firstRun", 1)}
      , first_subrun_{ps.get<art::SubRunNumber_t>("firstSubRun", 0)}
      , subrun_{first_subrun_}
      , first_event_{ps.get<art::EventNumber_t>("firstEvent", 1)}
      , event_{first_event_}
      , per_run_{ps.get<long>("numberEventsInRun", -1)}
      , per_subrun_{ps.get<long>("numberEventsInSubRun", -1)}
      , truth_label_{ps.get<std::string>("truth_label", "sim")}
    {
      if (run_ == 0) throw cet::exception("DAQSimulator") << "firstRun must be at least 1";
      if (first_event_ == 0) throw cet::exception("DAQSimulator") << "firstEvent must be at least 1";
    }

    std::unique_ptr<art::EventPrincipal> readNext() override
    {
      art::EventID const id = next_id_();
      SimEvent ev = generator_.generate(id.run(), id.subRun(), id.event());
      Truth const& t = ev.truth;
      art::Timestamp const time{static_cast<std::uint64_t>(t.trigger_time_s) << 32 |
                                static_cast<std::uint32_t>(t.trigger_time_us * 1000)};
      auto ep = std::make_unique<art::EventPrincipal>(id, time);
      using Fragments = std::vector<artdaq::Fragment>;
      auto const& board_type = generator_.config().board_type;
      if (ev.has_digitizers)
        ep->put(std::make_unique<Fragments>(std::move(ev.digitizers)), generator_.digitizer_label(),
                board_type, process_);
      ep->put(std::make_unique<Fragments>(std::move(ev.trigger)), "daq", "V1495", process_);
      ep->put(std::make_unique<Fragments>(std::move(ev.tdcs)), "daq", "V1190", process_);
      ep->put(std::make_unique<Truth>(std::move(ev.truth)), truth_label_, "", process_);
      return ep;
    }

    void skipEvents(long n) override
    {
      for (long i = 0; i < n; ++i)
        generator_.skip(next_id_().run());
    }

  private:
    // The id of the next event, moving to a new run or subrun when the current one is full.
    art::EventID next_id_()
    {
      if (per_run_ > 0 && in_run_ == per_run_) {
        ++run_;
        subrun_ = first_subrun_;
        event_ = first_event_;
        in_run_ = in_subrun_ = 0;
      }
      else if (per_subrun_ > 0 && in_subrun_ == per_subrun_) {
        ++subrun_;
        in_subrun_ = 0;
      }
      ++in_run_;
      ++in_subrun_;
      return art::EventID{run_, subrun_, event_++};
    }

    static constexpr char const* process_ = "DAQ";
    EventGenerator generator_;
    art::RunNumber_t run_;
    art::SubRunNumber_t first_subrun_;
    art::SubRunNumber_t subrun_;
    art::EventNumber_t first_event_;
    art::EventNumber_t event_;
    long per_run_;
    long per_subrun_;
    long in_run_ = 0;
    long in_subrun_ = 0;
    std::string truth_label_;
  };

} // namespace zorv::sim

DEFINE_ART_INPUT_SOURCE(zorv::sim::DAQSimulator)

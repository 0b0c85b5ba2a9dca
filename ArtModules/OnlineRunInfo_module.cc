// OnlineRunInfo: attaches the run's summary from the conditions table vantor.livetime (run
// time, live time and event count, as MonitorLiveTime stores them at the end of the run) to
// every event, together with the event's own run and event numbers. The table is read once per
// run; a run without its row stops at the run start with the database layer's error.

#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include <memory>

namespace zorv {

  class OnlineRunInfo : public art::EDProducer
  {
  public:
    explicit OnlineRunInfo(fhicl::ParameterSet const& ps);
    void beginRun(art::Run& r) override;
    void produce(art::Event& e) override;

  private:
    int run_time_s_ = 0;
    int live_time_s_ = 0;
    int n_events_ = 0;
    // Whether the values belong to the run being processed: a run whose row could not be read
    // gets no record rather than the previous run's.
    bool have_run_ = false;
  };

  namespace {

    // Whole seconds of a stored time, truncated toward zero.
    int whole_seconds(float seconds, char const* column)
    {
      int s = 0;
      if (!detail::integer_part(seconds, s))
        throw cet::exception("OnlineRunInfo") << "vantor.livetime column " << column << " holds "
                                              << seconds << ", which is no number of seconds";
      return s;
    }

  } // namespace

  OnlineRunInfo::OnlineRunInfo(fhicl::ParameterSet const& ps)
    : EDProducer{ ps }
  {
    produces<Online::RunInfo>();
  }

  void OnlineRunInfo::beginRun(art::Run&)
  {
    have_run_ = false;
    art::ServiceHandle<DBInterface> db;
    auto const row = db->current("vantor.livetime", "");
    run_time_s_ = whole_seconds(row.get<float>("runtime_daq", 0), "runtime_daq");
    live_time_s_ = whole_seconds(row.get<float>("livetime_v1495", 0), "livetime_v1495");
    n_events_ = row.get<int>("events", 0);
    have_run_ = true;
  }

  void OnlineRunInfo::produce(art::Event& e)
  {
    if (!have_run_) return;
    auto info = std::make_unique<Online::RunInfo>();
    info->run_number = static_cast<int>(e.run());
    info->event_number = static_cast<int>(e.event());
    info->run_time_s = run_time_s_;
    info->live_time_s = live_time_s_;
    info->n_events = n_events_;
    e.put(std::move(info));
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::OnlineRunInfo)

ART_PLUGIN_DESCRIPTION("the run's summary (run time, live time, events) from vantor.livetime, "
                       "with the event's run and event numbers, in every event")

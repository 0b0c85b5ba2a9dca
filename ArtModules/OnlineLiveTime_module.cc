// OnlineLiveTime: puts the run's live-time accounting into the run, as a zorv::Online::LiveTime
// run product: the values of the run's vantor.livetime row (events, start and stop, run times
// from the data acquisition and from GPS, live and dead time of the trigger board) exactly as
// the database holds them, times in double. An output writes it into the Runs tree of its file.
//
// The row is read at the run's start (as OnlineRunInfo reads it) and put at the run's end, when
// run products are written. The columns OnlineRunInfo needs (events, runtime_daq,
// livetime_v1495) are needed here too: a run without its row or with one of them empty stops at
// the run start with the database layer's error, as OnlineRunInfo does, and gets no product.
// The others may be empty in rows not written by MonitorLiveTime: NaN (times) or "" (texts).

#include "ArtModules/RunLiveTime.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace zorv {

  class OnlineLiveTime : public art::EDProducer
  {
  public:
    explicit OnlineLiveTime(fhicl::ParameterSet const& ps);
    void beginRun(art::Run& r) override;
    void endRun(art::Run& r) override;
    void produce(art::Event&) override {}

  private:
    std::optional<Online::LiveTime> row_;
  };

  namespace {

    bool has_value(db::result const& row, std::string const& column)
    {
      return row.check_cell(column, 0) && !row.get<std::string>(column, 0).empty();
    }

    double seconds_or_nan(db::result const& row, std::string const& column)
    {
      return has_value(row, column) ? row.get<double>(column, 0)
                                    : std::numeric_limits<double>::quiet_NaN();
    }

    std::string text_or_empty(db::result const& row, std::string const& column)
    {
      return has_value(row, column) ? row.get<std::string>(column, 0) : std::string{};
    }

  } // namespace

  OnlineLiveTime::OnlineLiveTime(fhicl::ParameterSet const& ps)
    : EDProducer{ ps }
  {
    produces<Online::LiveTime>();
  }

  void OnlineLiveTime::beginRun(art::Run& r)
  {
    row_.reset();
    art::ServiceHandle<DBInterface> db;
    auto const row = db->current("vantor.livetime", "");
    Online::LiveTime t{};
    t.run = r.run();
    t.events = row.get<long long>("events", 0);
    t.runtime_daq_s = row.get<double>("runtime_daq", 0);
    t.livetime_v1495_s = row.get<double>("livetime_v1495", 0);
    t.start = text_or_empty(row, "start");
    t.stop = text_or_empty(row, "stop");
    t.runtime_gps_s = seconds_or_nan(row, "runtime_gps");
    t.deadtime_v1495_s = seconds_or_nan(row, "deadtime_v1495");
    row_ = std::move(t);
  }

  void OnlineLiveTime::endRun(art::Run& r)
  {
    if (!row_ || row_->run != r.run()) return;
    r.put(std::make_unique<Online::LiveTime>(*row_));
    row_.reset();
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::OnlineLiveTime)

ART_PLUGIN_DESCRIPTION("the run's live-time accounting (its vantor.livetime row) as a run product")

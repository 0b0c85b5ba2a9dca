// MonitorLiveTime: accounts for the time of a run as the trigger board saw it. Per event it
// takes the wall-clock trigger time from the V1495 metadata and the live-time, inhibit-time and
// GPS counters from its record; at the end of the run it prints a summary and stores one row in
// vantor.livetime, which OnlineRunInfo reads in later passes.

#include "ArtModules/FragmentLookup.hh"
#include "Data/V1495Fragment.hh"
#include "art/Framework/Core/PluginDescription.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace zorv {

  class MonitorLiveTime : public art::EDAnalyzer
  {
  public:
    explicit MonitorLiveTime(fhicl::ParameterSet const& ps);

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;
    void endRun(art::Run const& run) override;

  private:
    using count_t = V1495Fragment::count_t;

    void store_row_(art::Run const& run, double runtime_daq_s, double runtime_gps_s) const;

    time_t start_time_ = 0;
    time_t stop_time_ = 0;
    suseconds_t start_time_us_ = 0;
    suseconds_t stop_time_us_ = 0;
    double live_time_v1495_ = 0;
    double dead_time_v1495_ = 0;
    count_t gps_coarse_s_ = 0;
    count_t gps_fine_20ns_ = 0;
    count_t gps_pps_20ns_ = 0;
    std::int64_t events_ = 0;
    std::int64_t invalid_ = 0;
    std::int64_t overflow_ = 0;
  };

} // namespace zorv

namespace {

  constexpr char const* category = "MonitorLiveTime";
  constexpr char const* table = "vantor.livetime";
  constexpr zorv::V1495Fragment::count_t overflow_marker = 0xFFFFFFFF;

  // A wall-clock time the board can have written: not before the epoch, microseconds within
  // their second. Anything else would make the start and stop texts meaningless.
  bool valid_trigger_time(timeval const& t)
  {
    return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec <= 999999;
  }

  // "<seconds>.<microseconds in six digits>", as printed and as sent to the database.
  std::string time_text(time_t s, suseconds_t us)
  {
    std::ostringstream os;
    os << s << '.' << std::setw(6) << std::setfill('0') << us;
    return os.str();
  }

  // One summary line on standard output, flushed. The value is formatted in a stream of its own,
  // so that it has the default format whatever another module left std::cout set to.
  template<class T>
  void print_line(char const* label, T const& value)
  {
    std::ostringstream os;
    os << label << value << '\n';
    std::cout << os.str() << std::flush;
  }

  // The database's own timestamp text for a Unix time. The query interface takes no bound
  // parameters, so the statement is formed from the two integers alone: seconds not negative and
  // microseconds below a million give a text of digits and one '.', and nothing else can reach
  // the statement (the accumulated times only ever hold values checked by valid_trigger_time).
  std::string database_timestamp(zorv::DBInterface& db, time_t s, suseconds_t us)
  {
    if (!valid_trigger_time(timeval{ s, us }))
      throw cet::exception(category)
        << "refusing to query the timestamp of " << s << " s " << us << " us";
    auto const answer = db.query("select to_timestamp(" + time_text(s, us) + ")", false);
    return answer.get<std::string>(std::size_t{ 0 }, std::size_t{ 0 });
  }

} // namespace

namespace zorv {

  MonitorLiveTime::MonitorLiveTime(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
  {
  }

  void MonitorLiveTime::beginRun(art::Run const&)
  {
    start_time_ = 0;
    stop_time_ = 0;
    start_time_us_ = 0;
    stop_time_us_ = 0;
    live_time_v1495_ = 0;
    dead_time_v1495_ = 0;
    gps_coarse_s_ = 0;
    gps_fine_20ns_ = 0;
    gps_pps_20ns_ = 0;
    events_ = 0;
    invalid_ = 0;
    overflow_ = 0;
  }

  void MonitorLiveTime::analyze(art::Event const& event)
  {
    // A missing collection, one not holding exactly one fragment (logged by the lookup) and a
    // fragment without its trigger time all leave the event unaccounted.
    artdaq::Fragment const* const found = single_trigger_fragment(event, category);
    if (!found || !found->hasMetadata()) {
      ++invalid_;
      return;
    }
    artdaq::Fragment const& fragment = *found;
    // A metadata area too small for the record (a damaged fragment) is not read past its end.
    std::size_t const metadata_bytes =
      fragment.sizeOfMetadata() * sizeof(artdaq::Fragment::RawDataType);
    if (metadata_bytes < sizeof(V1495Fragment::metadata)) {
      mf::LogError(category) << "trigger metadata of " << metadata_bytes
                             << " bytes, shorter than the " << sizeof(V1495Fragment::metadata)
                             << " of its record, at event "
                             << V1495Fragment{ fragment }.trigger_counter();
      ++invalid_;
      return;
    }
    V1495Fragment const trigger{ fragment };
    // A payload that does not hold the whole record has no live time to give: counting the event
    // would add a live time of zero to the run.
    if (!trigger.fast_verify()) {
      mf::LogError(category) << "trigger record of " << fragment.dataSizeBytes()
                             << " bytes is short or damaged (a whole one has "
                             << V1495Fragment::pod_size() << "), at run " << event.run()
                             << " event " << event.event() << "; the event is counted as invalid";
      ++invalid_;
      return;
    }
    timeval const trigger_time = fragment.metadata<V1495Fragment::metadata>()->trigger_time;
    if (!valid_trigger_time(trigger_time)) {
      mf::LogError(category) << "invalid trigger time " << trigger_time.tv_sec << " s "
                             << trigger_time.tv_usec << " us at event "
                             << trigger.trigger_counter();
      ++invalid_;
      return;
    }
    time_t const t = trigger_time.tv_sec;
    suseconds_t const u = trigger_time.tv_usec;

    if (start_time_ == 0) {
      start_time_ = t;
      start_time_us_ = u;
    }
    if (stop_time_ > t) {
      mf::LogError(category) << "time is flowing back " << std::difftime(t, stop_time_)
                             << " s at event " << trigger.trigger_counter();
    } else {
      stop_time_ = t;
      stop_time_us_ = u;
    }

    count_t const live_100ns = trigger.live_time_100ns();
    count_t const dead_100ns = trigger.incremental_inhibit_time_100ns();
    if (live_100ns == overflow_marker || dead_100ns == overflow_marker) ++overflow_;
    live_time_v1495_ += live_100ns * 1e-7;
    dead_time_v1495_ += dead_100ns * 1e-7;

    if (gps_coarse_s_ <= trigger.gps_coarse_s()) {
      gps_coarse_s_ = trigger.gps_coarse_s();
      gps_fine_20ns_ = trigger.gps_fine_20ns();
      gps_pps_20ns_ = trigger.gps_pps_20ns();
    }
    ++events_;
  }

  void MonitorLiveTime::endRun(art::Run const& run)
  {
    std::string const start = time_text(start_time_, start_time_us_);
    std::string const stop = time_text(stop_time_, stop_time_us_);
    double const runtime_daq_s =
      std::difftime(stop_time_, start_time_) + (stop_time_us_ - start_time_us_) * 1e-6;
    double const runtime_gps_s = gps_coarse_s_ + gps_fine_20ns_ * 2e-8;

    print_line("run: ", run.run());
    print_line("events: ", events_);
    print_line("invalid: ", invalid_);
    print_line("overflow: ", overflow_);
    print_line("start: ", start);
    print_line("stop: ", stop);
    print_line("runtime DAQ: ", runtime_daq_s);
    print_line("runtime GPS: ", runtime_gps_s);
    print_line("livetime v1495: ", live_time_v1495_);
    print_line("deadtime v1495: ", dead_time_v1495_);
    print_line("missing time: ", runtime_daq_s - live_time_v1495_ - dead_time_v1495_);

    try {
      store_row_(run, runtime_daq_s, runtime_gps_s);
    } catch (cet::exception const& e) {
      mf::LogError(category) << "exception: " << e.what();
    }
  }

  void MonitorLiveTime::store_row_(art::Run const& run, double runtime_daq_s,
                                   double runtime_gps_s) const
  {
    art::ServiceHandle<DBInterface> db;
    auto row = db->latest(table, "");
    row.wipe();
    row.set("version", 0, "MonitorLiveTime");
    row.set("run", 0, static_cast<std::uint32_t>(run.run()));
    row.set("events", 0, events_);
    row.set("start", 0, database_timestamp(*db, start_time_, start_time_us_));
    row.set("stop", 0, database_timestamp(*db, stop_time_, stop_time_us_));
    row.set("runtime_daq", 0, runtime_daq_s);
    row.set("runtime_gps", 0, runtime_gps_s);
    row.set("livetime_v1495", 0, live_time_v1495_);
    row.set("deadtime_v1495", 0, dead_time_v1495_);
    db->insert(row, "MonitorLiveTime");
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::MonitorLiveTime)

ART_PLUGIN_DESCRIPTION("the run's live-time accounting from the trigger board: a summary at the "
                       "run's end and a row in vantor.livetime")

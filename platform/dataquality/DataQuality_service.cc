// DataQuality: watches every monitor's histograms against a reference run and the configured
// limits, keeps each run's monitors, and raises alarms the crew cannot miss. It finds the
// histograms through the monitors' canvases by name (platform/dataquality/Archive.h), so no
// monitor knows about it. Shipped defaults: fcl/dataquality.fcl.
//
//   services.DataQuality: {
//     folder: "dqm"              # the archive: <folder>/run<N>/monitors.root and the PNGs
//     interval_s: 10             # checks (and the archive) every so many seconds of wall time,
//     interval_events: 0         # and/or every so many events (0: not by events)
//     archive_interval_s: 60     # the archive while a run goes on (0: at run ends only)
//     keep_runs: 0  keep_bytes: 0   # retention of run folders (0: no limit)
//     reference: { run: 6000 }   # or { file: "some/monitors.root" }; overlay: true
//     database: true             # one vantor.dataquality row per check and run
//     alarm_command: { executable: "/usr/local/bin/page-shift" args: [ "--dq" ] timeout_s: 10 }
//     checks: { <name>: { test: ... canvas: ... histogram: ... warning: ... error: ... } }
//   }
//
// When it works: the checks at every interval (from the job's idle time, after an event, never
// inside one), at run end together with the database checks; then the archive, the run's
// pictures, the run-end table on standard output and the database rows. A check's state is
// latched for the run; each rise to WARNING or ERROR is logged once (category "DataQuality"),
// shown on the web view's board and handed to the alarm command, which runs on a thread of its
// own. Bad settings (an unknown test or key, contradicting limits, a reference that is missing
// or not a monitors archive, a histogram that a check's canvas does not show once the monitors
// have booked them) end the job at its start with a message naming the setting. A check whose
// canvas no monitor of the job draws is off (said once at the start), so that a job running
// only some of the monitors can keep the shipped checks.

#include "AlarmCommand.h"
#include "Archive.h"
#include "Checks.h"
#include "art/Framework/Core/PluginDescription.h"
#include "display/Display.h"
#include "quellarcore/ArtServices/DBInterface.h"
#include "web/LiveView.h"

#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TCanvas.h>
#include <TH1.h>
#include <TLegend.h>
#include <TList.h>
#include <TPad.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace trevan::dataquality {

  namespace fs = std::filesystem;

  namespace {

    // One name for both the exceptions and the log messages of this service, so that both can be
    // filtered together.
    constexpr char const* category = "DataQuality";
    constexpr char const* table = "vantor.dataquality";

    // Formats with gmtime_r, so the fixed "+00" suffix holds whatever the machine's time zone is.
    // Fractions of a second are dropped. The board, the alarm message and the first_seen column
    // all use this text.
    std::string utc_text(std::chrono::system_clock::time_point t)
    {
      std::time_t const s = std::chrono::system_clock::to_time_t(t);
      std::tm tm{};
      gmtime_r(&s, &tm);
      char buf[40];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
      return buf;
    }

    // JSON has no way to write NaN or infinity, and a Result's value starts as NaN, so such values
    // become null. Others keep nine significant digits: 0.12345678912 is written as 0.123456789.
    std::string json_number(double v)
    {
      if (!std::isfinite(v)) return "null";
      std::ostringstream s;
      s.precision(9);
      s << v;
      return s.str();
    }

    // Whether `target` is the pad or one of its sub-pads (pointers compared only).
    bool holds_pad(TVirtualPad* pad, TVirtualPad const* target)
    {
      // The target may belong to a canvas that has since been redrawn, so it must not be
      // dereferenced here. The pad being searched has to be alive, because its list is walked and
      // its sub-pads are entered recursively.
      if (pad == target) return true;
      TIter next{ pad->GetListOfPrimitives() };
      while (auto* o = next())
        if (auto* sub = dynamic_cast<TPad*>(o))
          if (holds_pad(sub, target)) return true;
      return false;
    }

    // Looks at the pad's own list, not into its sub-pads. The object is compared by address and
    // may already be gone, but the pad must be alive, which drop_closed_overlays_ establishes with
    // holds_pad first.
    bool pad_holds(TVirtualPad* pad, TObject const* object)
    {
      TIter next{ pad->GetListOfPrimitives() };
      while (auto* o = next())
        if (o == object) return true;
      return false;
    }

    // Reads a number and insists on the inclusive range low to high. T is deduced as double from
    // arguments such as 10., but the integer settings must name their type: plain 0 would deduce
    // int and narrow the setting.
    template<class T>
    T checked(fhicl::ParameterSet const& ps, char const* name, T fallback, T low, T high)
    {
      T value = fallback;
      try {
        value = ps.get<T>(name, fallback);
      } catch (std::exception const&) {
        // A value that cannot be read as T ends up here, so the message names the setting and its
        // range instead of a bare conversion failure.
        throw cet::exception(category)
          << name << " must be a number between " << low << " and " << high;
      }
      // Written as a negated "inside" test so that NaN is refused too: both comparisons are false
      // for NaN, whereas "value < low or value > high" would let it through.
      if (!(value >= low && value <= high))
        throw cet::exception(category)
          << name << " must be between " << low << " and " << high << ", got " << value;
      return value;
    }

  } // namespace

  class DataQuality
  {
  public:
    DataQuality(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry);
    ~DataQuality();
    DataQuality(DataQuality const&) = delete;
    DataQuality& operator=(DataQuality const&) = delete;

  private:
    using clock = std::chrono::steady_clock;

    // A reference histogram drawn over a live one, in the live one's pad. The service owns it,
    // and the pad never does (no kCanDelete): a monitor that clears its pad (to draw new
    // histograms) only drops it from the pad, so its address stays ours and can never come
    // back as a monitor's new histogram that the service would then take for its overlay.
    struct Overlay
    {
      // The canvas and pad are borrowed from the monitors and can dangle once a window closes or
      // is divided anew. Run drop_closed_overlays_ before using them.
      TCanvas* canvas = nullptr;
      TVirtualPad* pad = nullptr;
      std::unique_ptr<TH1> drawn;
      std::string name; // the live histogram's archive name
      // Points into reference_, which is set in the constructor and not replaced afterwards. It
      // stays unscaled, so each rescale can start from it.
      TH1 const* reference = nullptr;
      double reference_integral = 0;
      // A ratio of counts is not negative, so -1 differs from the first real factor and forces the
      // first fill, even when the live histogram is still empty and the factor is 0.
      double factor = -1; // the scale drawn (none yet)
      // The first overlay of a pad carries the pad's legend line for the reference, owned by
      // the service too; declared after `drawn`, so that it is deleted before what it names.
      std::unique_ptr<TLegend> legend;
    };

    void run_began_(art::Run const& run);
    void event_done_(art::Event const&);
    void idle_();
    void run_ended_(art::Run const& run);

    void validate_();
    void evaluate_();
    void database_checks_();
    void escalated_(Escalation const& e);
    void publish_board_();
    void store_rows_();
    void write_archive_(bool with_pictures);

    void add_overlays_();
    // With a canvas given, the other canvases' overlays are left alone, as a repaint of one canvas
    // needs; null means all of them.
    void rescale_overlays_(TCanvas const* only = nullptr);
    // Forgets the overlays (of canvas `only`, or all) that their pad no longer shows.
    void drop_closed_overlays_(std::vector<TCanvas*> const& open, TCanvas const* only);

    fs::path folder_;
    double interval_s_ = 10;
    std::uint64_t interval_events_ = 0;
    double archive_interval_s_ = 60;
    bool archive_ = true;
    std::size_t keep_runs_ = 0;
    std::uintmax_t keep_bytes_ = 0;
    // Empty when no reference is configured, and then the evaluator gets a null reference and no
    // overlays are drawn. Declared before overlays_, so the overlays that point into it are
    // destroyed first.
    std::optional<Archive> reference_;
    std::string reference_text_;
    bool overlay_ = true;
    bool database_ = true;
    std::string process_name_;

    // Must stay declared before evaluator_ and status_, which are constructed from it. The entries
    // of status_ hold pointers to check configurations and no copies, so this vector must not be
    // resized or reassigned after construction.
    std::vector<CheckConfig> checks_;
    Evaluator evaluator_;
    RunStatus status_;
    std::unique_ptr<AlarmCommand> alarm_;

    // True from the begin-run callback to the end of run_ended_. It keeps event and idle callbacks
    // from judging or archiving between runs.
    bool in_run_ = false;
    bool validated_ = false;
    std::uint64_t events_ = 0;
    // The value of events_ at the end of the latest judgement, whichever trigger caused it.
    std::uint64_t events_at_last_ = 0;
    // Steady clock times, so a change of the system's wall time neither delays nor hastens a
    // check.
    clock::time_point last_check_{}, last_archive_{};
    std::vector<Overlay> overlays_;
    int watcher_ = 0;
  };

  // Settings are read and tested before any callback is registered, so a bad one throws while
  // nothing else refers to this object yet. The folder comes before the reference because
  // reference.run is looked up inside it.
  DataQuality::DataQuality(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
    : folder_{ ps.get<std::string>("folder", "dqm") }
    , checks_{ read_checks(ps.get<fhicl::ParameterSet>("checks", fhicl::ParameterSet{})) }
    , evaluator_{ checks_ }
    , status_{ checks_ }
  {
    static std::set<std::string> const known{
      "folder",    "interval_s",  "interval_events", "archive",  "archive_interval_s",
      "keep_runs", "keep_bytes",  "reference",       "database", "alarm_command",
      "checks",    "service_type"
    };
    // An unknown key is refused, because a misspelt setting would otherwise silently leave its
    // default in force.
    for (auto const& key : ps.get_names())
      if (!known.count(key))
        throw cet::exception(category) << key << " is not a setting of DataQuality";
    if (folder_.empty()) throw cet::exception(category) << "folder must name a folder";
    interval_s_ = checked(ps, "interval_s", 10., 0., 86400.);
    interval_events_ = checked<std::uint64_t>(ps, "interval_events", 0, 0, 1000000000);
    archive_interval_s_ = checked(ps, "archive_interval_s", 60., 0., 86400.);
    archive_ = ps.get<bool>("archive", true);
    keep_runs_ = checked<std::size_t>(ps, "keep_runs", 0, 0, 1000000);
    // The upper bound is two to the power 50 bytes, that is 1125899906842624.
    keep_bytes_ = checked<std::uintmax_t>(ps, "keep_bytes", 0, 0, std::uintmax_t{ 1 } << 50);
    database_ = ps.get<bool>("database", true);
    // One trigger is enough: interval_s 0 with interval_events 500 is accepted and judges by
    // events alone.
    if (interval_s_ <= 0 && interval_events_ == 0)
      throw cet::exception(category)
        << "interval_s and interval_events are both 0: the checks would run at run ends only; "
           "give one of them";

    std::error_code ec;
    fs::create_directories(folder_, ec);
    // Creating a folder that already exists is not an error, so the path is also tested for being
    // a directory; a plain file of that name is refused here.
    if (ec || !fs::is_directory(folder_))
      throw cet::exception(category) << "folder: cannot use " << folder_ << " as the archive folder"
                                     << (ec ? ": " + ec.message() : std::string{});

    if (ps.has_key("reference")) {
      auto const ref = ps.get<fhicl::ParameterSet>("reference");
      for (auto const& key : ref.get_names())
        if (key != "file" && key != "run" && key != "overlay")
          throw cet::exception(category)
            << "reference." << key << " is not a setting (file, run or overlay)";
      overlay_ = ref.get<bool>("overlay", true);
      // Giving neither key is allowed: reference_ then stays empty, and the job runs without a
      // reference or overlays.
      bool const by_file = ref.has_key("file"), by_run = ref.has_key("run");
      if (by_file && by_run)
        throw cet::exception(category)
          << "reference.file and reference.run contradict each other: name the reference one "
             "way";
      if (by_file) {
        auto const file = ref.get<std::string>("file");
        reference_ = Archive::read(file, "reference.file");
      } else if (by_run) {
        auto const run = ref.get<std::uint32_t>("run");
        reference_ = Archive::read(run_folder(folder_, run) / "monitors.root", "reference.run");
        // The folder name alone does not prove what the file holds, for instance after a folder
        // was copied or renamed. For run 6000, the archive inside run 6000's folder must itself
        // say 6000.
        if (reference_->run() != run)
          throw cet::exception(category) << "reference.run: " << reference_->file() << " holds run "
                                         << reference_->run() << ", not run " << run;
      }
      if (reference_)
        reference_text_ =
          "run " + std::to_string(reference_->run()) + " (" + reference_->file().string() + ")";
    }
    // Tested at the start so that a check without its reference histogram stops the job now, not
    // in the middle of a run. Without a configured reference this test is skipped.
    if (reference_)
      for (auto const& c : checks_)
        if (c.needs_reference() && !reference_->find(c.canvas, c.histogram))
          throw cet::exception(category)
            << "checks." << c.name << ": the reference " << reference_->file()
            << " has no histogram " << c.histogram << " in canvas " << c.canvas;

    if (ps.has_key("alarm_command")) {
      auto const a = ps.get<fhicl::ParameterSet>("alarm_command");
      for (auto const& key : a.get_names())
        if (key != "executable" && key != "args" && key != "timeout_s")
          throw cet::exception(category)
            << "alarm_command." << key << " is not a setting (executable, args, timeout_s)";
      AlarmCommandOptions options;
      options.executable = a.get<std::string>("executable", "");
      options.args = a.get<std::vector<std::string>>("args", {});
      double const timeout_s = checked(a, "timeout_s", 10., 0.01, 3600.);
      // Converts to whole milliseconds, dropping the rest: 2.5 s becomes 2500. The lower bound of
      // 0.01 s keeps the truncated timeout above zero.
      options.timeout = std::chrono::milliseconds{ static_cast<long>(timeout_s * 1000) };
      try {
        // Successful commands stay silent and every other outcome is logged. The lambda captures
        // nothing, so it touches no service state whichever thread calls it.
        alarm_ = std::make_unique<AlarmCommand>(std::move(options), [](std::string const& what) {
          if (what != "exit 0") mf::LogWarning(category) << "the alarm command: " << what;
        });
      } catch (std::invalid_argument const& e) {
        // Turned into the service's own exception so that the message names the setting at fault.
        throw cet::exception(category) << "alarm_command.executable: " << e.what();
      }
    }

    process_name_ = art::ServiceRegistry::instance().processName();
    display::prepare();
    // The callback captures this, so it is registered after the settings that can throw: if the
    // constructor threw later, the destructor would not run and the callback would outlive the
    // object. On each repaint it rescales that canvas's overlays.
    watcher_ = display::watch_repaints([this](TCanvas& canvas) { rescale_overlays_(&canvas); });
    // The post-signals fire after the modules have had their turn. At begin run the monitors can
    // thus have booked their histograms before validate_ looks for them, and at end run they have
    // finished filling before the last judgement.
    registry.sPostBeginRun.watch(this, &DataQuality::run_began_);
    registry.sPostProcessEvent.watch(this, &DataQuality::event_done_);
    registry.sIdle.watch(this, &DataQuality::idle_);
    registry.sPostEndRun.watch(this, &DataQuality::run_ended_);
  }

  DataQuality::~DataQuality()
  {
    // Comes first, so that no repaint can call into the object while its members are being
    // destroyed.
    display::unwatch_repaints(watcher_);
    alarm_.reset(); // waits for queued alarms, each bounded by its timeout
  }

  // Clears everything that belongs to one run before anything is judged. The order below matters:
  // status_ must be started before the database checks are entered, and validation comes before
  // overlays and board.
  void DataQuality::run_began_(art::Run const& run)
  {
    status_.start(run.run());
    evaluator_.reset();
    overlays_.clear();
    events_ = 0;
    events_at_last_ = 0;
    in_run_ = true;
    // Both intervals count from the start of the run, so with interval_s 10 the first timed check
    // comes at least 10 s into it, not at once.
    last_check_ = last_archive_ = clock::now();
    // Done at the first run of the job. The flag is set after validate_ returns, so an exception
    // leaves it false.
    if (!validated_) {
      validate_();
      validated_ = true;
    }
    // The database checks say, until the run ends, when they will be judged.
    for (std::size_t i = 0; i < checks_.size(); ++i)
      if (checks_[i].from_database()) {
        // A default Result is NOT ENOUGH DATA, so this raises nothing and the returned escalations
        // can be ignored. The detail is replaced when database_checks_ passes its own judgement.
        Result later;
        later.detail = "judged at the run's end";
        status_.update(i, std::move(later), 0);
      }
    if (reference_ && overlay_) add_overlays_();
    // Replaces the previous run's board at once instead of after the first interval.
    publish_board_();
  }

  // Treats two cases differently: a canvas that is not open gives a warning, while an open canvas
  // without the named histogram throws, since that points to a wrong name. Both messages list what
  // is available.
  void DataQuality::validate_()
  {
    LiveSource live;
    std::vector<TCanvas*> const canvases = open_canvases();
    for (auto const& c : checks_) {
      if (c.from_database()) continue;
      TCanvas* canvas = nullptr;
      // The search does not stop at a match, so if two open canvases share a name the last one is
      // taken.
      for (auto* k : canvases)
        if (c.canvas == k->GetName()) canvas = k;
      if (!canvas) {
        // A job that leaves a monitor out keeps the shipped checks: those of its canvases
        // are off, and say so once.
        std::ostringstream open;
        for (auto* k : canvases)
          open << (k == canvases.front() ? "" : ", ") << '"' << k->GetName() << '"';
        mf::LogWarning(category) << "checks." << c.name << ".canvas: no canvas \"" << c.canvas
                                 << "\" is open (open: "
                                 << (canvases.empty() ? std::string{ "none" } : open.str())
                                 << "); the check is off in this job";
        continue;
      }
      if (!live.find(c.canvas, c.histogram)) {
        std::ostringstream shown;
        auto const objects = canvas_objects(*canvas);
        // The address comparison finds the first element, which gets no separator: two names come
        // out as "a, b".
        for (auto const& o : objects)
          shown << (&o == &objects.front() ? "" : ", ") << o.name;
        throw cet::exception(category)
          << "checks." << c.name << ".histogram: canvas \"" << c.canvas << "\" shows no histogram "
          << c.histogram << " (it shows: " << shown.str() << ")";
      }
    }
  }

  // The count restarts from any judgement, also a timed one. With interval_events 100, a timed
  // check at event 250 moves the next event-driven one to event 350.
  void DataQuality::event_done_(art::Event const&)
  {
    ++events_;
    if (in_run_ && interval_events_ > 0 && events_ - events_at_last_ >= interval_events_)
      evaluate_();
  }

  // Handles the two wall-time intervals, so both are as punctual as the idle calls: an interval
  // that runs out during a long event is noticed at the next idle call.
  void DataQuality::idle_()
  {
    if (!in_run_) return;
    auto const now = clock::now();
    // evaluate_ sets last_check_ when it finishes, so the interval runs from the end of one
    // judgement to the start of the next, and slow checks do not run back to back.
    if (interval_s_ > 0 && std::chrono::duration<double>(now - last_check_).count() >= interval_s_)
      evaluate_();
    if (archive_ && archive_interval_s_ > 0 &&
        std::chrono::duration<double>(now - last_archive_).count() >= archive_interval_s_) {
      write_archive_(false);
      // Also set after a write whose failure write_archive_ logged, so the next attempt waits a
      // full archive interval instead of coming at every idle call.
      last_archive_ = clock::now();
    }
  }

  // One round of judgements over the live histograms, shared by both triggers and the end of the
  // run. It leaves the overlays, the board and both interval counters up to date.
  void DataQuality::evaluate_()
  {
    LiveSource live;
    Source const* ref = reference_ ? &*reference_ : nullptr;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      // The evaluator must not be given database checks; those go through database_checks_.
      if (checks_[i].from_database()) continue;
      // The states are latched, so update returns rises and not standing conditions: a check that
      // reaches WARNING in one round and stays there is reported once, and again if it later
      // reaches ERROR.
      for (auto const& e : status_.update(i, evaluator_.evaluate(i, live, ref), events_))
        escalated_(e);
    }
    if (reference_ && overlay_) {
      // Repeated each round because monitors may have opened canvases or drawn new histograms
      // since the last one.
      add_overlays_();
      rescale_overlays_();
    }
    publish_board_();
    last_check_ = clock::now();
    events_at_last_ = events_;
  }

  // Runs at the end of the run. Each check that cannot be judged still hands update a Result whose
  // detail says why, so the board and the table show the reason.
  void DataQuality::database_checks_()
  {
    bool any = false;
    for (auto const& c : checks_)
      any = any || c.from_database();
    // Leaves before the service lookup, so a job without such checks needs no database for them.
    if (!any) return;
    int const run = static_cast<int>(status_.run());
    zorv::DBInterface* db = nullptr;
    std::string why;
    try {
      // Getting the handle throws when the service is not available. The pointer then stays null,
      // and each database check reports the reason kept in why.
      db = &*art::ServiceHandle<zorv::DBInterface>{};
    } catch (std::exception const& e) {
      why = "no conditions database";
    }
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      CheckConfig const& c = checks_[i];
      if (!c.from_database()) continue;
      Result r;
      r.detail = why;
      // The try block sits inside the loop, so a failure in one check does not keep the next from
      // being judged.
      if (db) try {
          if (c.test == Test::ser_gain) {
            auto const now = db->run(run, "vantor.ser", "");
            // Asks with run - 1 so that a run is not compared with its own row: run 6100 is judged
            // against what is found for 6099.
            auto const before = db->latest(run - 1, "vantor.ser", "");
            auto const gains = [](zorv::db::result const& row) {
              std::vector<float> g;
              std::size_t const n = row.cell_elements("spe_mean", 0);
              for (std::size_t k = 0; k < n; ++k)
                try {
                  g.push_back(row.get<float>("spe_mean", 0, k));
                } catch (std::exception const&) {
                  // The 0 holds the place of an unreadable element. Skipping it would shift the
                  // later gains: with element 5 missing, the gain of element 6 would land at index
                  // 5 and be compared with the wrong one.
                  g.push_back(0);
                }
              return g;
            };
            if (!now.check_cell("spe_mean", 0))
              r.detail = "no vantor.ser row of this run";
            else if (!before.check_cell("spe_mean", 0))
              r.detail = "no earlier vantor.ser row";
            else
              r = judge_ser_gain(c, gains(now), gains(before));
          } else {
            auto const row = db->run(run, "vantor.livetime", "");
            if (!row.check_cell("runtime_daq", 0))
              r.detail = "no vantor.livetime row of this run";
            else
              r = judge_live_time(c, row.get<double>("livetime_v1495", 0),
                                  row.get<double>("runtime_daq", 0));
          }
        } catch (std::exception const& e) {
          // Starts again from a fresh Result, so the state is NOT ENOUGH DATA with no value,
          // whatever the failed attempt left behind.
          r = Result{};
          r.detail = std::string{ "cannot read the database: " } + e.what();
        }
      for (auto const& e : status_.update(i, std::move(r), events_))
        escalated_(e);
    }
  }

  // Sends one rise down two ways: the log first, then the alarm command if there is one. The log
  // line is out before the command is involved, so it does not depend on it.
  void DataQuality::escalated_(Escalation const& e)
  {
    CheckConfig const* check = nullptr;
    // An Escalation carries just the check's name, while the alarm message also needs its test,
    // canvas and histogram, so the configuration is looked up here.
    for (auto const& c : checks_)
      if (c.name == e.check) check = &c;
    std::ostringstream line;
    line << "check " << e.check;
    // A channel of -1 stands for the check as a whole. The log line then omits it, and the JSON
    // below writes null.
    if (e.channel >= 0) line << " channel " << e.channel;
    line << " is " << state_name(e.state) << ": value " << format_value(e.value) << ", limit "
         << e.limit << " (run " << status_.run() << ", after " << e.events << " events)";
    if (e.state == State::error)
      mf::LogError(category) << line.str();
    else
      mf::LogWarning(category) << line.str();

    if (!alarm_) return;
    std::ostringstream json;
    // The JSON is put together by hand, so every free text goes through json_escape. State and
    // test names come from fixed lists and are written as they are. A rise on channel 7 contains
    // "channel":7 and "state":"ERROR".
    json << "{\"process\":\"" << web::json_escape(process_name_) << "\",\"run\":" << status_.run()
         << ",\"check\":\"" << web::json_escape(e.check) << "\",\"test\":\""
         << (check ? test_name(check->test) : "") << "\",\"canvas\":\""
         << web::json_escape(check ? check->canvas : "") << "\",\"histogram\":\""
         << web::json_escape(check ? check->histogram : "") << "\",\"channel\":"
         << (e.channel >= 0 ? std::to_string(e.channel) : std::string{ "null" }) << ",\"state\":\""
         << state_name(e.state) << "\",\"value\":" << json_number(e.value) << ",\"limit\":\""
         << web::json_escape(e.limit) << "\",\"events\":" << e.events << ",\"time\":\""
         << utc_text(std::chrono::system_clock::now()) << "\"}";
    // A false return means the command did not take this alarm. It is not tried again here, but
    // the rise itself is already in the log.
    if (!alarm_->raise(json.str()))
      mf::LogWarning(category) << "the alarm command is behind: an alarm was not handed to it";
  }

  // Builds the whole section anew from status_ and replaces the old one, so no part of the page
  // has to be updated in place.
  void DataQuality::publish_board_()
  {
    using web::html_escape;
    std::ostringstream html;
    html << "<section id=\"quality\" class=\"quality\"><style>"
         << "#quality table{border-collapse:collapse;margin-bottom:1em}"
         << "#quality td,#quality th{padding:2px 8px;border:1px solid #999;text-align:left}"
         << "#quality .dq-ok{background:#c8f0c8}#quality .dq-warning{background:#ffe680}"
         << "#quality .dq-error{background:#ff9c9c;font-weight:bold}"
         << "#quality .dq-nodata{background:#e4e4e4}#dq-summary{padding:0 6px}</style>\n"
         << "<h2>Data quality: run " << status_.run() << ": <span id=\"dq-summary\" class=\""
         << (status_.errors()     ? "dq-error"
             : status_.warnings() ? "dq-warning"
                                  : "dq-ok")
         << "\">" << status_.errors() << " errors, " << status_.warnings()
         << " warnings</span></h2>\n"
         << "<p>Reference: " << html_escape(reference_text_.empty() ? "none" : reference_text_)
         << "</p>\n<table id=\"dq-board\"><tr><th>Check</th><th>State</th><th>Value</th>"
         << "<th>Limit</th><th>Channel</th><th>First seen</th><th>Details</th></tr>\n";
    // Row colour and state come from the latched state, while value, limit, channel and detail
    // come from shown(). A check that has recovered thus keeps its WARNING beside the value that
    // caused it.
    for (auto const& e : status_.entries()) {
      char const* cls = e.latched == State::error     ? "dq-error"
                        : e.latched == State::warning ? "dq-warning"
                        : e.latched == State::ok      ? "dq-ok"
                                                      : "dq-nodata";
      Result const& r = e.shown();
      html << "<tr class=\"" << cls << "\" data-check=\"" << html_escape(e.check->name) << "\"><td>"
           << html_escape(e.check->name) << "</td><td>" << state_name(e.latched) << "</td><td>"
           << html_escape(format_value(r.value)) << "</td><td>" << html_escape(r.limit)
           << "</td><td>" << (r.channel >= 0 ? std::to_string(r.channel) : std::string{})
           << "</td><td>"
           << (e.first_seen ? html_escape(utc_text(*e.first_seen)) + " (event " +
                                std::to_string(e.first_seen_events) + ")"
                            : std::string{})
           << "</td><td>" << html_escape(r.detail) << "</td></tr>\n";
    }
    html << "</table></section>\n";
    // Handed over as one finished string, after the last row and the closing tags are in it.
    display::set_quality_board(html.str());
  }

  // The order matters: the last judgements come first, because the board, archive, table and rows
  // all report them. Retention comes last, when this run's folder has been written.
  void DataQuality::run_ended_(art::Run const&)
  {
    if (!in_run_) return;
    // Judges whatever came in since the last interval: a run that ends 4 s after a check would
    // otherwise lose those 4 s.
    evaluate_();
    database_checks_();
    publish_board_();
    if (archive_) write_archive_(true);
    std::cout << format_table(status_, reference_text_) << std::flush;
    if (database_) store_rows_();
    in_run_ = false;
    if (archive_ && (keep_runs_ > 0 || keep_bytes_ > 0)) {
      // The finished run and the reference run are passed as runs to keep, so that a small
      // keep_runs or keep_bytes does not cost the job its own reference. A reference given by file
      // is listed by its run number too.
      std::vector<std::uint32_t> keep{ status_.run() };
      if (reference_) keep.push_back(reference_->run());
      for (auto const& removed : apply_retention(folder_, keep_runs_, keep_bytes_, keep))
        mf::LogInfo(category) << "removed the archive " << removed << " (retention)";
    }
  }

  void DataQuality::write_archive_(bool with_pictures)
  {
    try {
      write_archive(folder_, status_.run());
    } catch (cet::exception const& e) {
      // A failed archive is logged and does not end the job; the pictures below are still
      // attempted.
      mf::LogError(category) << e.explain_self();
    }
    if (with_pictures) display::save_canvases(run_folder(folder_, status_.run()));
  }

  // Writes one row per check, with the same latched state and shown judgement as the board.
  // Problems are logged and not thrown, since the run's table has already been printed.
  void DataQuality::store_rows_()
  {
    zorv::DBInterface* db = nullptr;
    try {
      db = &*art::ServiceHandle<zorv::DBInterface>{};
    } catch (std::exception const& e) {
      mf::LogWarning(category) << "no conditions database, the run's checks are not stored: "
                               << e.what();
      return;
    }
    int const run = static_cast<int>(status_.run());
    try {
      // Serves as a template for the table's columns. Each check takes a copy and wipes it, so no
      // value from the queried row or from the previous check gets into the new row.
      auto const empty = db->latest(run, table, "");
      for (auto const& e : status_.entries()) {
        Result const& r = e.shown();
        auto row = empty;
        row.wipe();
        row.set("version", 0, std::string{ "DataQuality" });
        row.set("run", 0, run);
        row.set("check_name", 0, e.check->name);
        row.set("test", 0, std::string{ test_name(e.check->test) });
        row.set("state", 0, std::string{ state_name(e.latched) });
        // A check that was not judged has NaN as its value. The column is then left unset, as are
        // an empty limit, a channel of -1 and the other absent fields below.
        if (std::isfinite(r.value)) row.set("value", 0, r.value);
        if (!r.limit.empty()) row.set("limits", 0, r.limit);
        if (r.channel >= 0) row.set("channel", 0, r.channel);
        row.set("events", 0, static_cast<long>(events_));
        if (e.first_seen) row.set("first_seen", 0, utc_text(*e.first_seen));
        if (!r.detail.empty()) row.set("detail", 0, r.detail);
        // An exception here leaves the loop, so the checks after the failing one are not inserted.
        db->insert(row, "DataQuality");
      }
    } catch (std::exception const& e) {
      // A database made before the table existed gets it from `zorvdb ... create`.
      mf::LogError(category) << "exception: " << e.what();
    }
  }

  // ---- reference overlays

  void DataQuality::drop_closed_overlays_(std::vector<TCanvas*> const& open, TCanvas const* only)
  {
    // Erasing an entry also deletes its histogram and legend. The next add_overlays_ then draws a
    // new overlay if the live histogram is still shown somewhere.
    std::erase_if(overlays_, [&](Overlay const& o) {
      if (only && o.canvas != only) return false;
      // The order of these tests protects against stale pointers. The canvas must be among the
      // open ones before holds_pad follows it, and the pad must be found in that canvas before
      // pad_holds reads its list; the short-circuiting "or" stops at the first failure.
      return std::find(open.begin(), open.end(), o.canvas) == open.end() ||
             !holds_pad(o.canvas, o.pad) || !pad_holds(o.pad, o.drawn.get());
    });
  }

  void DataQuality::add_overlays_()
  {
    std::vector<TCanvas*> const open = open_canvases();
    // Dropped first, because a stale entry would count as done below and keep its histogram from
    // getting a new overlay.
    drop_closed_overlays_(open, nullptr);
    for (auto* canvas : open) {
      for (auto const& object : canvas_objects(*canvas)) {
        auto const* live = dynamic_cast<TH1 const*>(object.object);
        // Overlays are drawn for one-dimensional histograms that sit in a known pad.
        if (!live || live->GetDimension() != 1 || !object.pad) continue;
        bool const done = std::any_of(overlays_.begin(), overlays_.end(), [&](Overlay const& o) {
          return o.canvas == canvas && o.name == object.name;
        });
        if (done) continue;
        TH1 const* ref = reference_->find(canvas->GetName(), object.name);
        // Rescaling adds the reference bin by bin, so the bins must correspond. The number of bins
        // and both axis ends are compared exactly: 100 bins from 0 to 500 do not match 100 bins
        // from 0 to 400, and no overlay is drawn.
        if (!ref || ref->GetDimension() != 1 || ref->GetNbinsX() != live->GetNbinsX() ||
            ref->GetXaxis()->GetXmin() != live->GetXaxis()->GetXmin() ||
            ref->GetXaxis()->GetXmax() != live->GetXaxis()->GetXmax())
          continue;
        std::unique_ptr<TH1> drawn{ static_cast<TH1*>(
          ref->Clone((overlay_prefix + object.name).c_str())) };
        // Detaches the clone from ROOT's current directory, which would otherwise own it as well
        // and delete it along with itself.
        drawn->SetDirectory(nullptr);
        drawn->SetTitle(("reference " + reference_text_).c_str());
        drawn->SetLineColor(kAzure + 7);
        drawn->SetLineStyle(2);
        drawn->SetLineWidth(2);
        drawn->SetFillStyle(0);
        drawn->SetStats(false);
        // Drawing goes to the global current pad, so that pad is remembered and restored below;
        // otherwise a monitor's next Draw could land in the wrong pad.
        TVirtualPad* const was = gPad;
        object.pad->cd();
        // SAME keeps what the pad already shows, since a plain Draw would clear the live histogram
        // from it. HIST draws the outline without error bars.
        drawn->Draw("HIST SAME");
        // One line per pad says what the dashed line is: in the top margin, left of the
        // (centred) title, where no monitor draws.
        std::unique_ptr<TLegend> legend;
        // A legend counts if its pad still shows it. Several histograms in one pad therefore share
        // one line, and a cleared pad gets a new one.
        bool const named = std::any_of(overlays_.begin(), overlays_.end(), [&](Overlay const& o) {
          return o.pad == object.pad && o.legend && pad_holds(o.pad, o.legend.get());
        });
        if (!named) {
          // Coordinates are fractions of the pad. With both margins at 0.1 the box spans 0.1 to
          // 0.35 across and 0.9 to 0.985 up; a left margin of 0.2 is cut off at 0.4 to leave room
          // for the title.
          double const left = object.pad->GetLeftMargin(), top = object.pad->GetTopMargin();
          legend =
            std::make_unique<TLegend>(left, 1 - top, std::min(left + 0.25, 0.4), 1 - 0.15 * top);
          legend->SetName((std::string{ overlay_prefix } + "legend").c_str());
          legend->SetBorderSize(0);
          legend->SetFillStyle(0);
          // The legend keeps a plain pointer to the drawn histogram, which must therefore outlive
          // it.
          legend->AddEntry(
            drawn.get(),
            ("reference run " + std::to_string(reference_->run()) + " (scaled)").c_str(), "l");
          legend->Draw();
          legend->ResetBit(kCanDelete); // ours, as the overlay is
        }
        if (was) was->cd();
        // Moving the unique_ptrs does not move the objects, so the addresses held by the pad and
        // the legend stay valid. The clone still has the reference's own contents here; the factor
        // of -1 makes rescale_overlays_ below fill it to scale.
        overlays_.push_back({ canvas, object.pad, std::move(drawn), object.name, ref,
                              ref->Integral(), -1, std::move(legend) });
      }
    }
    rescale_overlays_();
  }

  void DataQuality::rescale_overlays_(TCanvas const* only)
  {
    if (overlays_.empty()) return;
    // Needed before the loop, which follows the canvas and pad pointers of every overlay it
    // handles.
    drop_closed_overlays_(open_canvases(), only);
    // Each canvas's objects are looked up once, for all its overlays.
    TCanvas* looked_up = nullptr;
    std::vector<CanvasObject> objects;
    for (auto& o : overlays_) {
      if (only && o.canvas != only) continue;
      // The lookup is repeated when the canvas changes from one overlay to the next. Overlays of
      // one canvas that are not adjacent in the list cost a second lookup but give the same
      // result.
      if (o.canvas != looked_up) {
        objects = canvas_objects(*o.canvas);
        looked_up = o.canvas;
      }
      // Looked up by name each time and not remembered, because a monitor may have replaced its
      // histogram since the last call.
      TH1 const* live = nullptr;
      for (auto const& object : objects)
        if (object.name == o.name) live = dynamic_cast<TH1 const*>(object.object);
      // An empty reference has no scale, and the negated test also refuses a NaN integral before
      // the division.
      if (!live || !(o.reference_integral > 0)) continue;
      // Brings the reference to the live histogram's total: 5000 live entries against 20000 in the
      // reference give 0.25, so a reference bin of 400 is drawn as 100.
      double const factor = live->Integral() / o.reference_integral;
      // Also keeps repaints from feeding themselves: this runs on every repaint, and marking the
      // pad modified each time would ask for another.
      if (factor == o.factor) continue; // drawn at this scale already
      // Refilled from the untouched reference instead of scaling what is drawn. After an empty
      // live histogram the factor is 0 and the drawn bins are all 0, from which no scaling could
      // recover. This reset keeps the line style and title.
      o.drawn->Reset("ICES");
      o.drawn->Add(o.reference, factor);
      o.factor = factor;
      // Marks the pad for redrawing at the canvas's next update; nothing is painted here.
      o.pad->Modified();
    }
  }

}

DEFINE_ART_SERVICE(trevan::dataquality::DataQuality)

ART_PLUGIN_DESCRIPTION(
  "checks the monitors' histograms against a reference run and limits, archives each run's "
  "monitors, raises alarms (shipped checks: fcl/dataquality.fcl)",
  art::parameter("folder", "dqm", "the archive: <folder>/run<N>/monitors.root and the pictures"),
  art::parameter("interval_s", 10., "run the checks (and archive) every so many seconds"),
  art::parameter("interval_events", 0, "and/or every so many events (0: not by events)"),
  art::parameter("archive", true, "keep each run's monitors in the archive"),
  art::parameter("archive_interval_s", 60., "archive while a run goes on (0: at run ends only)"),
  art::parameter("keep_runs", 0, "run folders kept (0: no limit)"),
  art::parameter("keep_bytes", 0, "bytes of run folders kept (0: no limit)"),
  art::table("reference", "{ run: N } or { file: \"monitors.root\" }, overlay [true]: the "
                          "reference run the checks compare with"),
  art::parameter("database", true, "one vantor.dataquality row per check and run"),
  art::table("alarm_command", "{ executable: ... args: [ ... ] timeout_s: ... }: run on each "
                              "new WARNING or ERROR"),
  art::parameter("checks", fhicl::ParameterSet{},
                 "{ <name>: { test: ... canvas: ... histogram: ... warning: ... error: ... } }"))

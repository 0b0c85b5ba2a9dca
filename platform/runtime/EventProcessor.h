#ifndef trevan_runtime_EventProcessor_h
#define trevan_runtime_EventProcessor_h

// Runs a job: builds services, source and modules from the configuration, then drives the
// event loop on one thread with run and subrun transitions, trigger and end paths, output
// selection, the exception policy, progress lines and the end-of-job reports.

#include "PluginLoader.h"
#include "Trackers.h"
#include "art/Framework/Core/InputSource.h"
#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Core/OutputModule.h"
#include "fhiclcpp/ParameterSet.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace art::runtime {

  struct Worker
  {
    std::string label;
    std::string type;
    ModuleDescription description; // known before the module is built
    std::unique_ptr<ModuleBase> module;
    long visited = 0, passed = 0, failed = 0, errors = 0;
    double seconds = 0;
    TimeStats event_time; // per event (TimeTracker)
    MemoryStats memory;   // (MemoryTracker)
    // Result within the current event, so a module on two paths runs once.
    long last_event = -1;
    bool last_result = true;
    // The current run is still to be ended for this module (set when the run begins, cleared
    // as its endRun is called), so that closing after a failure never ends a run twice.
    bool run_open = false;
  };

  struct PathEntry
  {
    Worker* worker;
    bool invert = false; // "!label": pass when the filter rejects
    bool ignore = false; // "-label": the filter's decision does not end the path
  };

  struct Path
  {
    std::string name;
    std::vector<PathEntry> entries;
    long run = 0, passed = 0, failed = 0, errors = 0;
    bool current = false;
  };

  enum class PathKind
  {
    none,
    trigger,
    end
  };

  // The module tables of a job: physics.producers, physics.filters, physics.analyzers and
  // outputs. Throws cet::exception when a label is used in two of them.
  struct ModuleTables
  {
    ModuleTables(fhicl::ParameterSet const& physics, fhicl::ParameterSet const& outputs);
    // The kind of path a module belongs on (none: no module has that label).
    PathKind kindOf(std::string const& label) const;
    // The module's configuration and the type its table expects.
    std::pair<fhicl::ParameterSet, ModuleType> find(std::string const& label) const;

    fhicl::ParameterSet producers, filters, analyzers, outputs;
  };

  class EventProcessor
  {
  public:
    // Builds everything; throws cet::exception with a clear message on a bad configuration.
    // `release` is the software version recorded in the process history of what the job
    // writes (the executable knows it; a test may leave the default).
    EventProcessor(fhicl::ParameterSet const& config, std::ostream& report,
                   std::string const& release = "unknown");
    ~EventProcessor();

    // Runs the event loop; returns the process exit code (0 on success). An exception the
    // configuration does not skip ends the loop: outputs close their files, then it leaves.
    // While it runs, a first SIGINT, SIGTERM or SIGHUP lets the current event finish and then ends
    // the run and the job as the end of the input would (status 128 + the signal's number); a
    // second one stops the process at once.
    int run();

  private:
    void build(fhicl::ParameterSet const& config, std::string const& release);
    // Destroys modules, source and services, in that order.
    void release_all();
    void makeServices(fhicl::ParameterSet const& services);
    void makeSource(fhicl::ParameterSet const& source);
    // Says on the report stream where the plug-in just built from `recorded` read other
    // parameters or defaults than its description lists (art --print-description).
    void checkDescription(void* handle, std::string const& library, std::string const& what,
                          fhicl::ParameterSet const& recorded, ModuleType kind);
    Worker& makeWorker(std::string const& label, fhicl::ParameterSet const& ps,
                       ModuleType expected);
    // The trigger and end paths of physics (those listed in trigger_paths and end_paths, when
    // given), an implicit end path when there is none, then each output's SelectEvents checked.
    void makePaths(fhicl::ParameterSet const& physics, ModuleTables const& modules);
    Path makePath(std::string const& name, std::vector<std::string> const& labels,
                  ModuleTables const& modules);
    Path makeImplicitEndPath(ModuleTables const& modules);
    void checkSelectEvents() const;

    void beginRun(RunID const& id, Timestamp const& t);
    void endRun();
    void beginSubRun(SubRunID const& id);
    void endSubRun();
    void processEvent(EventPrincipal& ep);
    void putTriggerResults(EventPrincipal& ep);
    bool runWorker(Worker& w, EventPrincipal& ep, long event_index);
    int runLoop();
    void closeAfterFailure();
    // The "Begin processing the Nth record" line for the event about to be processed.
    void printProgress(long n, EventPrincipal const& ep);
    void printSummary();
    void printMessageSummary();

    template<class F>
    void forEachWorker(char const* transition, F&& f);
    // Runs a module's call for `transition` ("constructor", "beginRun", "event 1:0:3", ...)
    // under the trackers the job asked for.
    template<class F>
    auto tracked(Worker& w, std::string const& transition, F&& f);
    void trace(int depth, std::string const& text);
    void printTimeTracker();
    void printMemoryTracker();

    std::ostream& report_;
    std::string process_name_;
    long max_events_ = -1;
    long skip_events_ = 0;
    std::set<std::string> skip_categories_;
    bool want_summary_ = true;
    bool timing_ = false, memcheck_ = false, tracing_ = false;
    long progress_every_ = 0; // 0: records 1, 2, 5, 10, 20, 50, ...
    TimeStats event_time_;
    long peak_rss_kb_ = 0;
    std::string peak_rss_at_;

    PluginLoader loader_;
    std::unique_ptr<InputSource> source_;
    std::string source_type_;
    // Time in the source's readNext and the events it delivered, for the time report.
    double source_seconds_ = 0;
    long source_events_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_; // construction order
    std::vector<Path> trigger_paths_;
    std::vector<Path> end_paths_;

    std::unique_ptr<RunPrincipal> run_;
    std::unique_ptr<SubRunPrincipal> subrun_;
    long events_total_ = 0, events_passed_ = 0, events_failed_ = 0, events_skipped_ = 0;
    std::chrono::steady_clock::time_point start_;
  };

}

#endif

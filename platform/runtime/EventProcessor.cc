/*
 * Runs one job from its configuration to its exit status. The constructor builds the logger,
 * services, source and modules in that order; run() then loops over the source's events, opens and
 * closes runs and subruns as the ids change, and prints the reports. Modules sit in Workers that
 * workers_ owns and paths point to, so a module on several paths is built once and called once per
 * event. Counters for the reports gather in Workers, Paths and the processor. Signals set a flag
 * tested between events, and an exception that leaves the loop makes run() close the outputs
 * before passing it on.
 */
#include "EventProcessor.h"
#include "Descriptions.h"
#include "MessageConfig.h"
#include "ParameterCheck.h"

#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "canvas/Persistency/Common/TriggerResults.h"
#include "canvas/Persistency/Provenance/Credentials.h"
#include "canvas/Persistency/Provenance/ParameterSetID.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <unistd.h>

namespace art::runtime {

  namespace {

    using clock = std::chrono::steady_clock;

    // Uses the steady clock, so a change of the system time during the job does not disturb the
    // measured times.
    double seconds_since(clock::time_point t0)
    {
      return std::chrono::duration<double>(clock::now() - t0).count();
    }

    // The framework's own view for the run signals the services watch.
    ModuleDescription const& framework_description()
    {
      static ModuleDescription const md{ "art", "EventProcessor", "" };
      return md;
    }

    // The running process as the provenance of its files records it. Its configuration and id
    // without the credentials of any connection string in them.
    ProcessConfiguration describe_process(std::string const& name, std::string const& release,
                                          fhicl::ParameterSet const& config)
    {
      ProcessConfiguration p;
      p.processName = name;
      p.releaseVersion = release;
      p.configuration = withoutCredentials(config.to_indented_string());
      p.parameterSetID = parameterSetID(config);
      p.processID = newProcessID();
      // The buffer starts as zeros and its last byte is kept out of the call, so a host name cut
      // short is still terminated. If the call fails, p.host is left as it was.
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) p.host = host;
      // The effective user's entry in the password database comes first, then the USER variable,
      // as an account may have no entry.
      if (struct passwd const* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        p.user = pw->pw_name;
      else if (char const* user = std::getenv("USER"))
        p.user = user;
      std::time_t const now = std::time(nullptr);
      std::tm utc{};
      char when[32] = {};
      if (::gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
      p.startTime = when;
      return p;
    }

    // 11, 12 and 13 take "th" in every hundred, hence the test on n % 100: 111 gives "111th",
    // while 21 gives "21st" and 102 gives "102nd".
    std::string ordinal(long n)
    {
      long const mod100 = n % 100;
      char const* suffix = "th";
      if (mod100 < 11 || mod100 > 13) {
        switch (n % 10) {
          case 1:
            suffix = "st";
            break;
          case 2:
            suffix = "nd";
            break;
          case 3:
            suffix = "rd";
            break;
          default:
            break;
        }
      }
      return std::to_string(n) + suffix;
    }

    // "03-Jan-2027 00:05:07 UTC", as art stamps its progress lines.
    std::string local_time_text()
    {
      std::time_t const now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char text[64];
      // strftime returns 0 when the text does not fit and leaves the buffer undefined; building
      // the string from the count then gives an empty text.
      std::size_t const n = std::strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S %Z", &local);
      return std::string(text, n);
    }

    // Rounds to whole seconds before choosing the units, so 59.5 becomes "1 min 0 s" and not "60
    // s". From an hour on the seconds are dropped: 3725 gives "1 h 2 min".
    std::string duration_text(double seconds)
    {
      long const s = static_cast<long>(seconds + 0.5);
      std::ostringstream os;
      if (s >= 3600)
        os << s / 3600 << " h " << (s % 3600) / 60 << " min";
      else if (s >= 60)
        os << s / 60 << " min " << s % 60 << " s";
      else
        os << s << " s";
      return os.str();
    }

    bool is_progress_point(long n)
    {
      // 1, 2, 5, 10, 20, 50, 100, ...
      long decade = 1;
      // Finds the largest power of ten not above n. For n = 200 it is 100, and 200 is twice that,
      // a progress point; for n = 70 it is 10, and 70 is none of 10, 20 and 50.
      while (decade * 10 <= n)
        decade *= 10;
      return n == decade || n == 2 * decade || n == 5 * decade;
    }

    // `what` is the context line, or a callable that makes it: the line is then only built
    // when something was thrown (the per-event calls).
    template<class W, class F>
    auto with_context(W const& what, F&& f)
    {
      auto line = [&]() -> std::string {
        if constexpr (std::is_invocable_v<W const&>)
          return what();
        else
          return what;
      };
      // cet::exception is itself a std::exception, so its handler must come first. It is rethrown
      // as the same object with one more context line. Other standard exceptions become a
      // cet::exception of category "StdException", which lets SkipEvent name them too. Anything
      // else thrown passes through without context.
      try {
        return f();
      } catch (cet::exception& e) {
        e.add_context(line());
        throw;
      } catch (std::exception& e) {
        cet::exception wrapped{ "StdException", e.what() };
        wrapped.add_context(line());
        throw wrapped;
      }
    }

    // The signal that asked the job to stop (0: none).
    volatile std::sig_atomic_t stop_signal = 0;

    // The first signal only leaves a mark that the event loop tests between events, so the current
    // event is finished and the run and job are closed in the normal way.
    extern "C" void on_stop_signal(int sig)
    {
      // A second signal counts whichever of the three it is: SIGTERM after SIGINT also stops at
      // once.
      if (stop_signal != 0) {
        // The second request: stop at once, as the signal would without us.
        std::signal(sig, SIG_DFL);
        // The signal is blocked while its own handler runs, so the default action strikes when
        // this handler returns.
        std::raise(sig);
        return;
      }
      stop_signal = sig;
      art::detail::stop_requested = sig;
      if (sig == SIGHUP) {
        // The terminal or the SSH session has gone: what the job still writes to it must not
        // kill it on the way to closing its outputs (writes fail with EPIPE instead).
        struct sigaction ignore
        {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
      }
      // Only async-signal-safe calls here: write(2) of fixed texts.
      static char const interrupt[] = "\nart: SIGINT received";
      static char const terminate[] = "\nart: SIGTERM received";
      static char const hangup[] = "\nart: SIGHUP received";
      static char const rest[] = "; finishing the current event, then ending the run and the job "
                                 "(send it again to stop at once)\n";
      // Each caller passes sizeof minus 1 to leave out the terminating zero. The result of write
      // is dropped because a handler can do nothing useful about a failure.
      auto say = [](char const* text, std::size_t bytes) {
        [[maybe_unused]] auto const written = ::write(2, text, bytes);
      };
      if (sig == SIGINT)
        say(interrupt, sizeof interrupt - 1);
      else if (sig == SIGHUP)
        say(hangup, sizeof hangup - 1);
      else
        say(terminate, sizeof terminate - 1);
      say(rest, sizeof rest - 1);
    }

    // Our handlers for SIGINT, SIGTERM and SIGHUP while the event loop runs, the previous ones
    // after. A SIGHUP that the job was started ignoring (nohup) stays ignored.
    class StopSignals
    {
    public:
      StopSignals()
      {
        // Both flags are cleared before the handlers go in; the other way round, a signal arriving
        // in between would be forgotten.
        stop_signal = 0;
        art::detail::stop_requested = 0;
        install(true);
      }
      // Runs when runLoop is left by return or by exception, so closeAfterFailure already works
      // under the previous handlers.
      ~StopSignals()
      {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGHUP, &old_hup_, nullptr);
        art::detail::stop_requested = 0;
      }
      StopSignals(StopSignals const&) = delete;
      StopSignals& operator=(StopSignals const&) = delete;

      // Again after the first run has begun: libraries set up lazily (ROOT's graphics) may have
      // put their own handlers in place.
      void install(bool save = false)
      {
        struct sigaction sa
        {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART lets an interrupted read or write carry on instead of failing with EINTR in
        // the middle of the event that is to be finished.
        sa.sa_flags = SA_RESTART;
        // The previous handlers are saved on the first call only. Saving again would store our own
        // handler as the previous one, and the destructor would then put that back.
        sigaction(SIGINT, &sa, save ? &old_int_ : nullptr);
        sigaction(SIGTERM, &sa, save ? &old_term_ : nullptr);
        if (save) {
          // Passing no new action only asks for the present one, which has to be known before
          // deciding whether to replace it. The answer is kept for later calls of install.
          sigaction(SIGHUP, nullptr, &old_hup_);
          hup_ignored_ = old_hup_.sa_handler == SIG_IGN;
        }
        if (!hup_ignored_) sigaction(SIGHUP, &sa, nullptr);
      }

    private:
      struct sigaction old_int_
      {};
      struct sigaction old_term_
      {};
      struct sigaction old_hup_
      {};
      bool hup_ignored_ = false;
    };

    char const* signal_name(int sig)
    {
      return sig == SIGINT    ? "SIGINT"
             : sig == SIGTERM ? "SIGTERM"
             : sig == SIGHUP  ? "SIGHUP"
                              : "a signal";
    }

    // Tells the services which module is being called, for as long as the call lasts.
    class ModuleCall
    {
    public:
      explicit ModuleCall(ModuleDescription const& module)
        : module_{ module }
      {
        ServiceRegistry::instance().activityRegistry().sPreModuleCall.invoke(module_);
      }
      // Sent from a destructor so that the services also hear of the end of a call that throws.
      ~ModuleCall()
      {
        ServiceRegistry::instance().activityRegistry().sPostModuleCall.invoke(module_);
      }
      ModuleCall(ModuleCall const&) = delete;
      ModuleCall& operator=(ModuleCall const&) = delete;

    private:
      // A reference, so the description has to outlive the call; the callers pass the one inside
      // the Worker.
      ModuleDescription const& module_;
    };

  } // namespace

  // Goes through workers_ and not the paths, so a module on several paths gets each transition
  // once, in the order in which the modules were built. An exception stops the round, and the
  // modules after it are not called.
  template<class F>
  void EventProcessor::forEachWorker(char const* transition, F&& f)
  {
    for (auto& w : workers_)
      with_context("in module " + w->type + "/" + w->label,
                   [&] { tracked(*w, transition, [&] { f(*w); }); });
  }

  // Calls f between the services' pre and post signals and passes its result through. Tracing and
  // memory bookkeeping are added only when their service is configured.
  template<class F>
  auto EventProcessor::tracked(Worker& w, std::string const& transition, F&& f)
  {
    if (tracing_) trace(4, "module " + w.label + " (" + w.type + "): " + transition);
    ModuleCall const call{ w.description };
    if (!memcheck_) return f();
    long const before = resident_kb();
    // Measuring in a destructor works for an f that returns a value as well as for one that
    // returns nothing, and also when f throws. `after` is declared later than `call` and so
    // destroyed first: the memory is read before the post-call signal lets services run.
    struct After
    {
      Worker& w;
      std::string const& transition;
      long before;
      ~After()
      {
        long const growth = resident_kb() - before;
        // On equal growth the earlier transition is kept: growths of 100, 300 and 300 kB leave the
        // first 300 as the one reported.
        if (growth > w.memory.largest_growth_kb) {
          w.memory.largest_growth_kb = growth;
          w.memory.growth_at = transition;
        }
      }
    } after{ w, transition, before };
    return f();
  }

  // Flushed line by line, so that after a crash the last line shows what was under way.
  void EventProcessor::trace(int depth, std::string const& text)
  {
    report_ << std::string(static_cast<std::size_t>(depth), '+') << ' ' << text << '\n'
            << std::flush;
  }

  EventProcessor::EventProcessor(fhicl::ParameterSet const& config, std::ostream& report,
                                 std::string const& release)
    : report_{ report }
  {
    // The destructor does not run for an object whose constructor throws, so the cleanup has to be
    // called by hand here.
    try {
      build(config, release);
    } catch (...) {
      // What was built goes now, while the libraries and ROOT are all there, as after a job.
      release_all();
      throw;
    }
  }

  // The order of the steps matters: the logger has to stand before anything is constructed that
  // may log, and the services before the source and modules that may use them.
  void EventProcessor::build(fhicl::ParameterSet const& config, std::string const& release)
  {
    process_name_ = config.get<std::string>("process_name", "DUMMY");
    if (process_name_.empty() || process_name_.find_first_of("_: ") != std::string::npos)
      throw cet::exception("Configuration")
        << "process_name \"" << process_name_
        << "\" must be non-empty and hold no '_', ':' or space (it is part of branch names)";
    // The provenance of what this job writes: its own configuration, in full, as FHiCL text,
    // its id, and where, by whom and when it ran.
    jobProvenance().setCurrentProcess(describe_process(process_name_, release, config));

    auto const services = config.get<fhicl::ParameterSet>("services", {});
    // The logger first, so that what the services and modules log at construction reaches
    // the destinations the job configured.
    auto const message = message_configuration(services);
    mf::StartMessageFacility(message);
    progress_every_ = progress_interval(message);
    auto scheduler = services.get<fhicl::ParameterSet>("scheduler", {});
    // Recording is switched on before the first get, because the table with its recorded reads is
    // what check_parameters receives below.
    scheduler.record_reads();
    for (auto const& c : scheduler.get<std::vector<std::string>>("SkipEvent", {}))
      skip_categories_.insert(c);
    want_summary_ = scheduler.get<bool>("wantSummary", true);
    check_parameters(scheduler, "services.scheduler");
    // For these three the mere presence of the table switches the feature on. They are handled by
    // this class, and makeServices passes over the same names.
    for (auto [flag, name] : { std::pair{ &timing_, "TimeTracker" },
                               { &memcheck_, "MemoryTracker" },
                               { &tracing_, "Tracer" } }) {
      if (!services.has_key(name)) continue;
      auto ps = services.get<fhicl::ParameterSet>(name);
      ps.record_reads();
      check_parameters(ps, std::string{ "service " } + name);
      *flag = true;
    }

    ServiceRegistry::instance().setProcessName(process_name_);
    makeServices(services);
    makeSource(config.get<fhicl::ParameterSet>("source", {}));

    auto const physics = config.get<fhicl::ParameterSet>("physics", {});
    // Duplicate labels are refused while the tables are put together, before the first module is
    // constructed.
    ModuleTables const modules{ physics, config.get<fhicl::ParameterSet>("outputs", {}) };
    makePaths(physics, modules);

    // Services defined by libraries the modules pulled in, not named in the configuration,
    // are created now, before the first run, so that they see every transition.
    for (auto const& name : ServiceRegistry::instance().pending())
      with_context("while creating service \"" + name + "\"",
                   [&] { ServiceRegistry::instance().create(name, fhicl::ParameterSet{}); });
  }

  EventProcessor::~EventProcessor()
  {
    release_all();
  }

  // Path entries hold plain pointers to the Workers that workers_ owns, so the paths are cleared
  // before the Workers are destroyed.
  void EventProcessor::release_all()
  {
    // Modules go before services, services before the loaded libraries (never unloaded).
    trigger_paths_.clear();
    end_paths_.clear();
    workers_.clear();
    source_.reset();
    ServiceRegistry::instance().reset();
    // The logger goes last, so that what modules, source and services log while they are destroyed
    // still has somewhere to go.
    mf::EndMessageFacility();
  }

  void EventProcessor::makeServices(fhicl::ParameterSet const& services)
  {
    auto& registry = ServiceRegistry::instance();
    for (auto const& name : services.get_names()) {
      // build has already dealt with these five names; the loader would be asked for a library
      // that does not exist.
      if (name == "scheduler" || name == "message" || name == "TimeTracker" ||
          name == "MemoryTracker" || name == "Tracer")
        continue;
      if (!services.is_key_to_table(name))
        throw cet::exception("Configuration") << "services." << name << " must be a table";
      std::string lib;
      // Stays null unless a library is opened in this step and the service is built from it; the
      // description check at the end is made only then.
      void* handle = nullptr;
      auto const ps = with_context("while creating service \"" + name + "\"", [&] {
        // A library loaded earlier may have registered this factory already, and then no look-up
        // is needed.
        if (!registry.hasFactory(name)) {
          lib = loader_.find(name, "service");
          handle = loader_.open(lib);
          // Opening a library is expected to register its factory as a side effect, so the
          // registry is asked again to see that it did.
          if (!registry.hasFactory(name))
            throw cet::exception("PluginError")
              << "library " << lib << " does not define the service " << name;
        }
        auto ps = services.get<fhicl::ParameterSet>(name);
        auto const pending = registry.pending();
        // A service created earlier through a handle keeps the parameters it was built with.
        bool const builds = std::count(pending.begin(), pending.end(), name) != 0;
        ps.record_reads();
        registry.create(name, ps);
        // The service was built earlier from other parameters, so `ps` has no reads by its
        // constructor to judge. An empty table and a null handle keep both checks below from
        // reporting on it.
        if (!builds) handle = nullptr;
        return builds ? ps : fhicl::ParameterSet{};
      });
      check_parameters(ps, "service " + name);
      if (handle) checkDescription(handle, lib, "service " + name, ps, ModuleType::service);
    }
  }

  void EventProcessor::makeSource(fhicl::ParameterSet const& config)
  {
    // Reads are recorded in this copy. `config` itself stays as it was given, and the id and the
    // text stored with the source are made from it.
    fhicl::ParameterSet source = config;
    source.record_reads();
    auto const type = source.get<std::string>("module_type", "EmptyEvent");
    // The runtime reads its own parameters from the recording copy too, which is why
    // description_drift adds the common source parameters to the plug-in's own.
    max_events_ = source.get<long>("maxEvents", -1);
    if (max_events_ < -1)
      throw cet::exception("Configuration")
        << "source.maxEvents " << max_events_
        << " is invalid: -1 (no limit) or a number of events from 0 on";
    skip_events_ = source.get<long>("skipEvents", 0);
    if (skip_events_ < 0)
      throw cet::exception("Configuration") << "source.skipEvents must not be negative";
    auto const [handle, lib] = with_context("while creating the source (" + type + ")", [&] {
      auto const lib = loader_.find(type, "source");
      void* handle = loader_.open(lib);
      auto kind = reinterpret_cast<ModuleType (*)()>(loader_.symbol(handle, lib, "moduleType"))();
      // The kind has to be tested before make_worker is called: a module's make_worker takes other
      // arguments and returns another type, so calling it through the source's signature would be
      // undefined behaviour.
      if (kind != ModuleType::source)
        throw cet::exception("Configuration")
          << lib << " holds a " << to_string(kind) << ", not a source";
      using make_t = InputSource* (*)(fhicl::ParameterSet const&, InputSourceDescription const&);
      auto make = reinterpret_cast<make_t>(loader_.symbol(handle, lib, "make_worker"));
      auto const id = parameterSetID(config);
      jobProvenance().noteModule("source", type, id);
      source_.reset(make(source, InputSourceDescription{ process_name_, "source", type,
                                                         config.to_indented_string(), id }));
      source_type_ = type;
      return std::pair{ handle, lib };
    });
    check_parameters(source, "the source (" + type + ")");
    checkDescription(handle, lib, "the source (" + type + ")", source, ModuleType::source);
  }

  // A description that is out of date is reported and nothing more; the job goes on.
  void EventProcessor::checkDescription(void* handle, std::string const& library,
                                        std::string const& what,
                                        fhicl::ParameterSet const& recorded, ModuleType kind)
  {
    using describe_t = PluginDescription const* (*)();
    auto describe =
      reinterpret_cast<describe_t>(loader_.find_symbol(handle, library, "describe_plugin"));
    // Describing itself is optional for a plug-in: a missing function and a null result are
    // treated alike, and nothing is checked.
    PluginDescription const* description = describe ? describe() : nullptr;
    if (!description) return;
    std::ostringstream os;
    for (auto const& d : description_drift(*description, recorded, kind))
      os << "art: the parameter description of " << what << " is out of date: " << d << "\n";
    report_ << os.str() << std::flush;
  }

  // Returns the Worker of this label, building it on first use. A failure on the way leaves
  // workers_ as it was, since the new Worker is added at the very end.
  Worker& EventProcessor::makeWorker(std::string const& label, fhicl::ParameterSet const& ps,
                                     ModuleType expected)
  {
    // A label already built is shared, so the same module on two paths is one object with one set
    // of counters, and runWorker can reuse its result within an event.
    for (auto& w : workers_)
      if (w->label == label) return *w;
    auto w = std::make_unique<Worker>();
    w->label = label;
    if (!ps.has_key("module_type"))
      throw cet::exception("Configuration") << "module \"" << label << "\" has no module_type";
    w->type = ps.get<std::string>("module_type");
    // Filled in before the module exists, because `tracked` hands it to the services' call signals
    // around the constructor.
    w->description = { label, w->type, process_name_ };
    auto const [reading, handle, lib] =
      with_context("while constructing module \"" + label + "\" (" + w->type + ")", [&] {
        auto const lib = loader_.find(w->type, "module");
        void* handle = loader_.open(lib);
        auto kind = reinterpret_cast<ModuleType (*)()>(loader_.symbol(handle, lib, "moduleType"))();
        // The table in which a label stands decides what the paths take it for, so a module of
        // another kind must not get through: processEvent treats trigger modules and end modules
        // differently.
        if (kind != expected) {
          auto const table = [](ModuleType t) {
            return t == ModuleType::producer   ? "physics.producers"
                   : t == ModuleType::filter   ? "physics.filters"
                   : t == ModuleType::analyzer ? "physics.analyzers"
                   : t == ModuleType::output   ? "outputs"
                                               : "no module table";
          };
          throw cet::exception("Configuration")
            << "module \"" << label << "\" is configured under " << table(expected)
            << ", but its type " << w->type << " is a"
            << (kind == ModuleType::analyzer || kind == ModuleType::output ? "n " : " ")
            << to_string(kind) << " (it belongs under " << table(kind) << ")";
        }
        using make_t = ModuleBase* (*)(fhicl::ParameterSet const&);
        auto make = reinterpret_cast<make_t>(loader_.symbol(handle, lib, "make_worker"));
        // The constructor reads from this recording copy, while the id noted for provenance is
        // made from the untouched `ps`.
        fhicl::ParameterSet recorded = ps;
        recorded.record_reads();
        tracked(*w, "constructor", [&] { w->module.reset(make(recorded)); });
        w->module->setModuleDescription(w->description);
        jobProvenance().noteModule(label, w->type, parameterSetID(ps));
        return std::tuple{ recorded, handle, lib };
      });
    // module_type was read from `ps` above and not from the recording copy, so it is passed along
    // by name.
    check_parameters(reading, "module " + label + " (" + w->type + ")", { "module_type" });
    checkDescription(handle, lib, "module " + label + " (" + w->type + ")", reading, expected);
    workers_.push_back(std::move(w));
    // Paths keep the address of what is returned. It stays good while workers_ grows, because the
    // vector holds pointers to the Workers and not the Workers themselves.
    return *workers_.back();
  }

  ModuleTables::ModuleTables(fhicl::ParameterSet const& physics,
                             fhicl::ParameterSet const& outputs_table)
    : producers{ physics.get<fhicl::ParameterSet>("producers", {}) }
    , filters{ physics.get<fhicl::ParameterSet>("filters", {}) }
    , analyzers{ physics.get<fhicl::ParameterSet>("analyzers", {}) }
    , outputs{ outputs_table }
  {
    // Paths refer to modules by label; labels are unique across the module tables.
    std::set<std::string> seen;
    for (auto const* t : { &producers, &filters, &analyzers, &outputs })
      for (auto const& label : t->get_names())
        if (!seen.insert(label).second)
          throw cet::exception("Configuration") << "module label \"" << label << "\" is used twice";
  }

  PathKind ModuleTables::kindOf(std::string const& label) const
  {
    if (producers.has_key(label) || filters.has_key(label)) return PathKind::trigger;
    if (analyzers.has_key(label) || outputs.has_key(label)) return PathKind::end;
    return PathKind::none;
  }

  std::pair<fhicl::ParameterSet, ModuleType> ModuleTables::find(std::string const& label) const
  {
    for (auto [t, type] : { std::pair{ &producers, ModuleType::producer },
                            { &filters, ModuleType::filter },
                            { &analyzers, ModuleType::analyzer },
                            { &outputs, ModuleType::output } })
      if (t->has_key(label)) return { t->get<fhicl::ParameterSet>(label), type };
    // Makes the function total; makePath does not get here, since kind_of_path has by then refused
    // labels that no table holds.
    return { fhicl::ParameterSet{}, ModuleType::producer };
  }

  namespace {

    // A path entry's label without its "!" or "-".
    std::string bare_label(std::string const& raw)
    {
      // Takes off a single mark: "!a" and "-a" give "a", but "!-a" gives "-a", which is then
      // looked up as a label.
      return (!raw.empty() && (raw[0] == '!' || raw[0] == '-')) ? raw.substr(1) : raw;
    }

    // The sequences of physics other than the path lists: the paths, in configuration order.
    std::vector<std::string> path_names(fhicl::ParameterSet const& physics)
    {
      std::vector<std::string> names;
      for (auto const& name : physics.get_names()) {
        if (name == "producers" || name == "filters" || name == "analyzers" ||
            name == "trigger_paths" || name == "end_paths")
          continue;
        // Any sequence in physics outside the reserved names counts as a path; values that are not
        // sequences are passed over.
        if (physics.is_key_to_sequence(name)) names.push_back(name);
      }
      return names;
    }

    // Whether every label of a path names a configured module, all of one kind: trigger (producers
    // and filters) or end (analyzers and outputs). The kind; none for an empty path.
    PathKind kind_of_path(std::string const& name, std::vector<std::string> const& labels,
                          ModuleTables const& modules)
    {
      PathKind path_kind = PathKind::none;
      for (auto const& raw : labels) {
        auto const label = bare_label(raw);
        PathKind const k = modules.kindOf(label);
        if (k == PathKind::none)
          throw cet::exception("Configuration") << "path \"" << name << "\" names \"" << label
                                                << "\", which is not a configured module";
        if (path_kind != PathKind::none && k != path_kind)
          throw cet::exception("Configuration") << "path \"" << name
                                                << "\" mixes producers or filters with analyzers "
                                                   "or outputs; put them on separate paths";
        path_kind = k;
      }
      return path_kind;
    }

  } // namespace

  // Turns the sequences of physics into trigger and end paths. Modules are constructed here, on
  // the way through makePath, so a module that ends up on no path is not constructed.
  void EventProcessor::makePaths(fhicl::ParameterSet const& physics, ModuleTables const& modules)
  {
    auto const names = path_names(physics);
    auto const chosen_trigger = physics.get<std::vector<std::string>>("trigger_paths", {});
    auto const chosen_end = physics.get<std::vector<std::string>>("end_paths", {});
    for (auto const& list : { chosen_trigger, chosen_end })
      for (auto const& p : list)
        if (std::find(names.begin(), names.end(), p) == names.end())
          throw cet::exception("Configuration")
            << "\"" << p << "\" is listed as a path but physics." << p
            << " is not a sequence of module labels";

    for (auto const& name : names) {
      auto const labels = physics.get<std::vector<std::string>>(name);
      // Every path is checked before the choice is looked at, so an unknown label is an error even
      // on a path that the job does not use.
      PathKind const kind = kind_of_path(name, labels, modules);
      auto const& chosen = kind == PathKind::trigger ? chosen_trigger : chosen_end;
      // An empty list chooses all paths of its kind. With trigger_paths [p1] and sequences p1 and
      // p2 of producers, p2 is checked but not built.
      bool const wanted = chosen.empty() || std::count(chosen.begin(), chosen.end(), name);
      if (!wanted || kind == PathKind::none) continue;
      (kind == PathKind::trigger ? trigger_paths_ : end_paths_)
        .push_back(makePath(name, labels, modules));
    }

    // Without an end path, every analyzer and output runs on an implicit one.
    if (end_paths_.empty() && chosen_end.empty() &&
        (!modules.analyzers.is_empty() || !modules.outputs.is_empty()))
      end_paths_.push_back(makeImplicitEndPath(modules));

    // Has to come last: it needs the finished list of trigger paths and every output that was
    // built.
    checkSelectEvents();
  }

  Path EventProcessor::makePath(std::string const& name, std::vector<std::string> const& labels,
                                ModuleTables const& modules)
  {
    Path path;
    path.name = name;
    for (auto const& raw : labels) {
      PathEntry entry{ nullptr };
      // The first character decides, so an entry is either inverted or ignored, not both.
      if (!raw.empty() && raw[0] == '!') entry.invert = true;
      if (!raw.empty() && raw[0] == '-') entry.ignore = true;
      auto const label = bare_label(raw);
      auto const [ps, expected] = modules.find(label);
      entry.worker = &makeWorker(label, ps, expected);
      path.entries.push_back(entry);
    }
    return path;
  }

  Path EventProcessor::makeImplicitEndPath(ModuleTables const& modules)
  {
    Path path;
    path.name = "end_path";
    // Analyzers come before outputs, and processEvent calls the entries of an end path in this
    // order.
    for (auto const* t : { &modules.analyzers, &modules.outputs })
      for (auto const& label : t->get_names())
        path.entries.push_back(
          { &makeWorker(label, t->get<fhicl::ParameterSet>(label),
                        t == &modules.outputs ? ModuleType::output : ModuleType::analyzer) });
    return path;
  }

  // A misspelled path would match nothing in processEvent and leave the output without events,
  // with no message, so it is refused at construction.
  void EventProcessor::checkSelectEvents() const
  {
    for (auto const& w : workers_) {
      auto const* out = dynamic_cast<OutputModule const*>(w->module.get());
      if (!out) continue;
      for (auto const& p : out->selectEvents()) {
        bool known = std::any_of(trigger_paths_.begin(), trigger_paths_.end(),
                                 [&](Path const& tp) { return tp.name == p; });
        if (!known)
          throw cet::exception("Configuration")
            << "output \"" << w->label << "\" selects events of \"" << p
            << "\", which is not a trigger path";
      }
    }
  }

  void EventProcessor::beginRun(RunID const& id, Timestamp const& t)
  {
    run_ = std::make_unique<RunPrincipal>(id, t);
    // Marked for every module before the first of them is called, so that closeAfterFailure also
    // ends the run for outputs when a module fails in the middle of beginRun.
    for (auto& w : workers_)
      w->run_open = true;
    // The source gets the new run before the modules do, so that what it puts there is present
    // when doBeginRun is called.
    source_->fillRun(*run_);
    auto& signals = ServiceRegistry::instance().activityRegistry();
    std::ostringstream where;
    where << "while beginning run " << id.run();
    with_context(where.str(), [&] {
      Run run{ *run_, framework_description() };
      signals.sPreBeginRun.invoke(run);
      if (tracing_) trace(2, "begin run " + std::to_string(id.run()));
      // Every run the job meets is announced, the first and each change.
      mf::LogVerbatim("ArtReport") << "Begin run " << id.run() << " at " << local_time_text();
      // A fault that several modules meet at the run's start (the database) is said once.
      mf::EventScope const messages{ "at this run's start" };
      forEachWorker("beginRun", [&](Worker& w) { w.module->doBeginRun(*run_); });
      signals.sPostBeginRun.invoke(run);
    });
  }

  // The caller must have closed the subrun and set the run's end time, which the pre-end signal
  // passes on.
  void EventProcessor::endRun()
  {
    auto& signals = ServiceRegistry::instance().activityRegistry();
    std::ostringstream where;
    where << "while ending run " << run_->id().run();
    with_context(where.str(), [&] {
      signals.sPreEndRun.invoke(run_->id(), run_->endTime());
      if (tracing_) trace(2, "end run " + std::to_string(run_->id().run()));
      {
        // The inner block ends this scope before the post-end signal goes out.
        mf::EventScope const messages{ "at this run's end" };
        forEachWorker("endRun", [&](Worker& w) {
          // Cleared before the call: if doEndRun throws, closeAfterFailure must not call it a
          // second time for the same run.
          w.run_open = false;
          w.module->doEndRun(*run_);
        });
      }
      Run run{ *run_, framework_description() };
      signals.sPostEndRun.invoke(run);
    });
    // A null run_ tells the event loop that no run is open. After an exception this line is not
    // reached, and closeAfterFailure still finds the run.
    run_.reset();
  }

  void EventProcessor::beginSubRun(SubRunID const& id)
  {
    subrun_ = std::make_unique<SubRunPrincipal>(id);
    if (tracing_) trace(3, "begin subRun " + std::to_string(id.subRun()));
    forEachWorker("beginSubRun", [&](Worker& w) { w.module->doBeginSubRun(*subrun_); });
  }

  void EventProcessor::endSubRun()
  {
    if (tracing_) trace(3, "end subRun " + std::to_string(subrun_->id().subRun()));
    forEachWorker("endSubRun", [&](Worker& w) { w.module->doEndSubRun(*subrun_); });
    subrun_.reset();
  }

  // Calls the module for this event unless another path has already done so, and returns whether
  // it passed. An exception is counted and goes on to processEvent.
  bool EventProcessor::runWorker(Worker& w, EventPrincipal& ep, long event_index)
  {
    // A module met again in the same event is not called again. If a filter on path p1 ran for
    // event 7, path p2 gets the stored result and the counters do not move.
    if (w.last_event == event_index) return w.last_result;
    // A module's time is its own work: reading the input products it is the first to ask for
    // is charged to the input's line of the time report.
    auto const t0 = clock::now();
    double const read0 = delayedReadSeconds();
    // If a call lasts 0.5 s and the global read time meanwhile rises from 2.0 to 2.3 s, the module
    // is charged 0.2 s.
    auto const own_seconds = [&] { return seconds_since(t0) - (delayedReadSeconds() - read0); };
    ++w.visited;
    bool result = true;
    try {
      auto const where = [&] {
        std::ostringstream os;
        os << "in module " << w.type << "/" << w.label << " at " << ep.id();
        return os.str();
      };
      auto const call = [&] { return w.module->doEvent(ep); };
      // The event text is made only for tracing or memory tracking. `tracked` sends the call
      // signals itself, so the other branch makes its own ModuleCall to send them just once.
      if (tracing_ || memcheck_) {
        std::ostringstream id;
        id << "event " << ep.id().run() << ":" << ep.id().subRun() << ":" << ep.id().event();
        result = with_context(where, [&] { return tracked(w, id.str(), call); });
      } else
        result = with_context(where, [&] {
          ModuleCall const module_call{ w.description };
          return call();
        });
    } catch (...) {
      // A call that throws counts as an error and neither as passed nor as failed. Its time goes
      // into the total but not into event_time, which holds completed calls.
      ++w.errors;
      w.seconds += own_seconds();
      w.last_event = event_index;
      w.last_result = false;
      throw;
    }
    double const seconds = own_seconds();
    w.seconds += seconds;
    w.event_time.add(seconds);
    (result ? w.passed : w.failed) += 1;
    w.last_event = event_index;
    w.last_result = result;
    return result;
  }

  // Runs the trigger paths, stores their results in the event, then runs the end paths. An
  // exception of a category listed in SkipEvent ends the work on this event only: the remaining
  // paths, and with them their outputs, do not see it.
  void EventProcessor::processEvent(EventPrincipal& ep)
  {
    // The number doubles as the key by which runWorker recognises the event, so it must differ
    // from event to event.
    long const index = events_total_++;
    // Follows the path being run, so that the handler below can charge the error to it.
    Path* current = nullptr;
    try {
      // Without trigger paths there is nothing to fail, and the event counts as passed.
      bool any_pass = trigger_paths_.empty();
      for (auto& path : trigger_paths_) {
        current = &path;
        ++path.run;
        bool pass = true;
        for (auto const& entry : path.entries) {
          bool r = runWorker(*entry.worker, ep, index);
          // Applied after the call: "-" lets the path go on whatever the module says, "!" turns
          // the answer round, so a filter that returns false under "!" keeps the path going.
          if (entry.ignore) r = true;
          if (entry.invert) r = !r;
          // The first failure ends this path and its later modules are not called for it; the
          // other trigger paths still run.
          if (!r) {
            pass = false;
            break;
          }
        }
        // Kept for the rest of the event: putTriggerResults stores it and the outputs' selection
        // below reads it.
        path.current = pass;
        (pass ? path.passed : path.failed) += 1;
        any_pass = any_pass || pass;
      }
      (any_pass ? events_passed_ : events_failed_) += 1;
      // Must stand between the two loops: the trigger decisions are complete only now, and the
      // outputs on the end paths write the event next.
      putTriggerResults(ep);

      for (auto& path : end_paths_) {
        current = &path;
        ++path.run;
        for (auto const& entry : path.entries) {
          if (auto const* out = dynamic_cast<OutputModule const*>(entry.worker->module.get())) {
            // An output with an empty list takes every event; otherwise one listed trigger path
            // that passed is enough.
            auto const& sel = out->selectEvents();
            bool selected =
              sel.empty() ||
              std::any_of(trigger_paths_.begin(), trigger_paths_.end(), [&](Path const& p) {
                return p.current && std::count(sel.begin(), sel.end(), p.name);
              });
            if (!selected) continue;
          }
          // The result is not used: on an end path no module can stop those after it.
          runWorker(*entry.worker, ep, index);
        }
        ++path.passed;
      }
    } catch (cet::exception const& e) {
      if (current) ++current->errors;
      // An exception that is not listed goes on to end the job. The error has been charged to its
      // path in either case.
      if (!skip_categories_.count(e.category())) throw;
      ++events_skipped_;
      mf::LogWarning("SkipEvent") << "skipping " << ep.id() << " after an exception of category \""
                                  << e.category() << "\": " << e.explain_self();
    }
  }

  void EventProcessor::putTriggerResults(EventPrincipal& ep)
  {
    // Every event says which of this process's trigger paths it passed, so that a file
    // written with SelectEvents tells why it holds what it holds.
    auto results = std::make_unique<TriggerResults>();
    for (auto const& path : trigger_paths_) {
      results->paths.push_back(path.name);
      results->state.push_back(path.current ? TriggerResults::pass : TriggerResults::fail);
    }
    ep.put(std::move(results), "TriggerResults", "", process_name_);
    // The name is the same for every event, so it is worked out once.
    static std::string const class_name = className(typeid(TriggerResults));
    jobProvenance().noteMade({ class_name, "TriggerResults", "", process_name_ }, "TriggerResults",
                             {});
  }

  void EventProcessor::printProgress(long n, EventPrincipal const& ep)
  {
    // With a configured interval of 100 the events 1, 100, 200 and so on are announced; without
    // one, 1, 2, 5, 10, 20 and so on.
    if (progress_every_ > 0 ? (n != 1 && n % progress_every_ != 0) : !is_progress_point(n)) return;
    std::ostringstream os;
    os << "Begin processing the " << ordinal(n) << " record. " << ep.id() << " at "
       << local_time_text();
    // With a known number of events: the share done and an estimate of the time left.
    long const done = n - 1;
    // n is the event about to be processed, so the share and the rate count the n - 1 before it,
    // and the first event shows no rate because that would divide by zero.
    double const s = seconds_since(start_);
    if (max_events_ > 0) {
      os << " (" << std::fixed << std::setprecision(1) << 100.0 * done / max_events_ << "% of "
         << max_events_;
      if (done > 0 && s > 0) {
        // With maxEvents 200, at the 51st event and 10 s after the start, 50 are done: 25.0%, 5.0
        // events/s and 10 / 50 * 150 = 30 s left.
        double const left = s / done * static_cast<double>(max_events_ - done);
        os << ", " << std::setprecision(1) << done / s << " events/s, about " << duration_text(left)
           << " left";
      }
      os << ")";
    } else if (done > 0 && s > 0)
      os << " (" << std::fixed << std::setprecision(1) << done / s << " events/s)";
    mf::LogVerbatim("ArtReport") << os.str();
  }

  // After a failure the outputs are closed and the message summary is printed, then the same
  // exception goes on to the caller. The other reports are printed only by a loop that ended
  // normally.
  int EventProcessor::run()
  {
    try {
      return runLoop();
    } catch (...) {
      closeAfterFailure();
      printMessageSummary();
      throw;
    }
  }

  // The stop handlers cover everything from beginJob to the last report, and go when the function
  // is left.
  int EventProcessor::runLoop()
  {
    StopSignals signals;
    mf::writeHeldEntriesOnCrash();
    start_ = clock::now();
    if (tracing_) trace(1, "begin job");
    forEachWorker("beginJob", [](Worker& w) { w.module->doBeginJob(); });
    ServiceRegistry::instance().activityRegistry().sPostBeginJob.invoke();
    if (skip_events_ > 0)
      with_context("while skipping events", [&] { source_->skipEvents(skip_events_); });

    long n = 0;
    Timestamp last_time;
    // Tested between events, so a signal lets the current event finish. With maxEvents 0 no event
    // is read, but beginJob and endJob are still called.
    while ((max_events_ < 0 || n < max_events_) && stop_signal == 0) {
      auto const read_start = clock::now();
      std::unique_ptr<EventPrincipal> ep =
        with_context("in the source", [&] { return source_->readNext(); });
      source_seconds_ += seconds_since(read_start);
      if (!ep) {
        // A live source may end only the run and go on.
        if (stop_signal != 0 || !source_->continuesAfterRunEnd()) break;
        // The run may be closed already when a live source returns nothing several times in a row;
        // then there is nothing to end and the source is simply asked again.
        if (run_) {
          run_->setEndTime(last_time);
          endSubRun();
          endRun();
        }
        continue;
      }
      ++source_events_;
      printProgress(n + 1, *ep);
      if (!run_ || run_->id() != ep->id().runID()) {
        if (run_) {
          // last_time still belongs to the previous event, the last of the run being closed; the
          // new event's time is stored further down. The subrun is closed before the run that
          // contains it.
          run_->setEndTime(last_time);
          endSubRun();
          endRun();
        }
        beginRun(ep->id().runID(), ep->time());
        beginSubRun(ep->id().subRunID());
        signals.install();
        mf::writeHeldEntriesOnCrash();
      } else if (subrun_->id() != ep->id().subRunID()) {
        endSubRun();
        beginSubRun(ep->id().subRunID());
      }
      // Remembered as the end time in case no further event of this run follows.
      last_time = ep->time();
      {
        auto& activity = ServiceRegistry::instance().activityRegistry();
        Event const event{ *ep, framework_description() };
        if (tracing_) {
          std::ostringstream os;
          os << "event " << ep->id();
          trace(4, os.str());
        }
        auto const event_start = clock::now();
        // What the modules log about this event is written at its end, a fault that several
        // of them meet once.
        mf::EventScope const messages;
        activity.sPreProcessEvent.invoke(event);
        processEvent(*ep);
        activity.sPostProcessEvent.invoke(event);
        event_time_.add(seconds_since(event_start));
        if (memcheck_) {
          long const rss = resident_kb();
          // Only a new maximum is kept, so the event named in the report is the first that reached
          // it.
          if (rss > peak_rss_kb_) {
            peak_rss_kb_ = rss;
            std::ostringstream os;
            os << ep->id();
            peak_rss_at_ = os.str();
          }
        }
      }
      // Events skipped after an exception count as well, since processEvent returns normally for
      // them; maxEvents therefore limits events read, not events passed.
      ++n;
      ServiceRegistry::instance().activityRegistry().sIdle.invoke();
    }
    // Closes the run still open after the last event. A live source may have ended it already, and
    // a job without events did not begin one.
    if (run_) {
      run_->setEndTime(last_time);
      endSubRun();
      endRun();
    }
    if (tracing_) trace(1, "end job");
    forEachWorker("endJob", [](Worker& w) { w.module->doEndJob(); });
    with_context("in the source", [&] { source_->endJob(); });
    ServiceRegistry::instance().activityRegistry().sPostEndJob.invoke();
    // A service's request (rows kept aside for a later replay) wins over the signal's status,
    // so that whoever runs the job learns that something is left to do.
    int const requested = ServiceRegistry::instance().requestedExitStatus();
    // 128 plus the signal number follows the shell's convention: SIGINT (2) gives 130, SIGTERM
    // (15) gives 143.
    int const status = requested != 0 ? requested : stop_signal ? 128 + stop_signal : 0;
    if (stop_signal) {
      std::ostringstream os;
      os << "art: stopped by " << signal_name(stop_signal) << " after " << n
         << (n == 1 ? " event" : " events")
         << "; the run and the job were ended normally (outputs closed, end-of-run work done)\n";
      report_ << os.str() << std::flush;
    }
    if (want_summary_) printSummary();
    if (timing_) printTimeTracker();
    if (memcheck_) printMemoryTracker();
    printMessageSummary();
    if (want_summary_)
      report_ << "\nArt has completed and will exit with status " << status << ".\n" << std::flush;
    return status;
  }

  // Ends the run and the job for the outputs alone; analyzers, producers and filters get no
  // further calls after a failure.
  void EventProcessor::closeAfterFailure()
  {
    // Outputs close their files so that what was written stays readable.
    for (auto& w : workers_) {
      if (!dynamic_cast<OutputModule*>(w->module.get())) continue;
      // Each output has its own try block, so that one which cannot close does not keep the others
      // from closing. The exception is dropped because run() is about to rethrow the first
      // failure.
      try {
        // run_open is false for an output whose doEndRun has been called already, even if that
        // call threw.
        if (run_ && w->run_open) {
          w->run_open = false;
          w->module->doEndRun(*run_);
        }
        w->module->doEndJob();
      } catch (...) {
      }
    }
  }

  void EventProcessor::printMessageSummary()
  {
    // One text serves both the report and the logger's statistics destinations, so the two agree.
    auto const text = mf::messageSummary();
    if (text.empty()) return;
    report_ << text << std::flush;
    mf::writeStatistics(text);
  }

  void EventProcessor::printTimeTracker()
  {
    // The table is put together in a stream of its own, so that fixed and setprecision do not stay
    // set on report_, and it is written in one go.
    std::ostringstream os;
    auto row = [&](std::string const& name, TimeStats const& t) {
      os << "TimeTracker " << std::left << std::setw(40) << name << std::right << std::fixed
         << std::setprecision(6) << std::setw(12) << (t.n ? t.min : 0.0) << std::setw(12)
         << t.mean() << std::setw(12) << t.max << std::setw(10) << t.n << "\n";
    };
    os << "\nTimeTracker ---------- per event [sec] ----------\n"
       << "TimeTracker " << std::left << std::setw(40) << "module" << std::right << std::setw(12)
       << "min" << std::setw(12) << "mean" << std::setw(12) << "max" << std::setw(10) << "events"
       << "\n";
    row("full event", event_time_);
    for (auto const& w : workers_)
      row(w->label + " (" + w->type + ")", w->event_time);
    report_ << os.str() << std::flush;
  }

  // Sizes are kept in kB and divided by 1024 for the table, so 2048 is printed as 2.0. A module
  // with no recorded growth shows "-" in the last column.
  void EventProcessor::printMemoryTracker()
  {
    std::ostringstream os;
    os << std::fixed << std::setprecision(1) << "\nMemoryTracker ---------- resident memory [MB] "
       << "----------\n"
       << "MemoryTracker now " << resident_kb() / 1024.0 << ", peak after an event "
       << peak_rss_kb_ / 1024.0 << (peak_rss_at_.empty() ? "" : " (" + peak_rss_at_ + ")") << "\n"
       << "MemoryTracker " << std::left << std::setw(40) << "module" << std::right << std::setw(14)
       << "largest growth"
       << "  in\n";
    for (auto const& w : workers_)
      os << "MemoryTracker " << std::left << std::setw(40) << (w->label + " (" + w->type + ")")
         << std::right << std::setw(14) << w->memory.largest_growth_kb / 1024.0 << "  "
         << (w->memory.growth_at.empty() ? "-" : w->memory.growth_at) << "\n";
    report_ << os.str() << std::flush;
  }

  void EventProcessor::printSummary()
  {
    std::ostringstream os;
    // setw holds for one value only, so the fold sets it again for each column.
    auto row = [&](char const* tag, auto... cols) {
      os << tag;
      ((os << ' ' << std::setw(10) << cols), ...);
    };
    os << "\nTrigReport ---------- Event summary ------------\n"
       << "TrigReport Events total = " << events_total_ << " passed = " << events_passed_
       << " failed = " << events_failed_;
    if (events_skipped_) os << " skipped = " << events_skipped_;
    os << "\n";
    auto paths = [&](char const* title, std::vector<Path> const& list) {
      os << "\nTrigReport ---------- " << title << " ------------\n";
      row("TrigReport", "Run", "Passed", "Failed", "Error");
      os << " Name\n";
      for (auto const& p : list) {
        row("TrigReport", p.run, p.passed, p.failed, p.errors);
        os << " " << p.name << "\n";
      }
    };
    paths("Path summary", trigger_paths_);
    paths("End-path summary", end_paths_);
    // The counters belong to the Worker and not to the path entry, so a module on two paths shows
    // the same numbers under both.
    for (auto const* list : { &trigger_paths_, &end_paths_ })
      for (auto const& p : *list) {
        os << "\nTrigReport ---------- Modules in path: " << p.name << " ------------\n";
        row("TrigReport", "Visited", "Passed", "Failed", "Error");
        os << " Name\n";
        for (auto const& e : p.entries) {
          auto const& w = *e.worker;
          row("TrigReport", w.visited, w.passed, w.failed, w.errors);
          os << " " << (e.invert ? "!" : e.ignore ? "-" : "") << w.label << "\n";
        }
      }
    double const total = seconds_since(start_);
    os << "\nTimeReport ---------- Time summary [sec] -------\n"
       << "TimeReport total " << std::fixed << std::setprecision(6) << total << " s for "
       << events_total_ << " events\n"
       << "TimeReport " << std::setw(14) << "per event"
       << " " << std::setw(14) << "total"
       << " module\n";
    auto line = [&](long events, double seconds, std::string const& name) {
      // A job without events prints 0 here instead of dividing by zero.
      double const per = events ? seconds / events : 0.0;
      os << "TimeReport " << std::setw(14) << per << " " << std::setw(14) << seconds << " " << name
         << "\n";
    };
    line(source_events_, source_seconds_, "source (" + source_type_ + ")");
    // This line holds the read time that runWorker takes out of the modules' own times.
    line(events_total_, delayedReadSeconds(),
         "input products (read and decompressed on first use)");
    for (auto const& w : workers_) {
      // Both numbers include calls that threw, so this mean can differ from the one
      // printTimeTracker prints.
      double const per = w->visited ? w->seconds / w->visited : 0.0;
      os << "TimeReport " << std::setw(14) << per << " " << std::setw(14) << w->seconds << " "
         << w->label << " (" << w->type << ")\n";
    }
    report_ << os.str() << std::flush;
  }

}

// Small modules that exercise the runtime: each library holds one of them, selected at compile
// time by TEST_MODULE, so that the runtime finds them by module_type.

#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "art/Framework/Principal/Handle.h"
#include "cetlib_except/exception.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

namespace rt {

  // Puts the event number (plus an offset) as a one-element vector.
  class RtIntProducer : public art::EDProducer
  {
  public:
    explicit RtIntProducer(fhicl::ParameterSet const& ps)
      : EDProducer{ ps }
      , offset_{ ps.get<int>("offset", 0) }
    {
      produces<std::vector<int>>();
    }
    void produce(art::Event& e) override
    {
      e.put(std::make_unique<std::vector<int>>(1, static_cast<int>(e.event()) + offset_));
    }

  private:
    int offset_;
  };

  // Passes events whose number is a multiple of n.
  class RtEveryNthFilter : public art::EDFilter
  {
  public:
    explicit RtEveryNthFilter(fhicl::ParameterSet const& ps)
      : EDFilter{ ps }
      , n_{ ps.get<unsigned>("n") }
    {
    }
    bool filter(art::Event& e) override { return e.event() % n_ == 0; }

  private:
    unsigned n_;
  };

  // Prints what it sees on standard output, one line per transition; with fail_end_run, throws
  // after printing its end of run; with sleep_ms, takes that long over each event; with
  // log_errors, logs "planned error at event N" for each event (with log_at_begin_run,
  // "planned error at the start of run R" at each run start), as an error of category
  // RtPrinter unless log_severity and log_category say otherwise.
  class RtPrinter : public art::EDAnalyzer
  {
  public:
    explicit RtPrinter(fhicl::ParameterSet const& ps)
      : EDAnalyzer{ ps }
      , tag_{ ps.get<std::string>("product", "") }
      , fail_end_run_{ ps.get<bool>("fail_end_run", false) }
      , sleep_ms_{ ps.get<int>("sleep_ms", 0) }
      , log_errors_{ ps.get<bool>("log_errors", false) }
      , log_severity_{ mf::severity_from_name(ps.get<std::string>("log_severity", "error")) }
      , log_category_{ ps.get<std::string>("log_category", "RtPrinter") }
      , log_at_begin_run_{ ps.get<bool>("log_at_begin_run", false) }
    {
    }
    void beginRun(art::Run const& r) override
    {
      if (log_at_begin_run_)
        mf::LogStream{ log_severity_, log_category_ } << "planned error at the start of run "
                                                      << r.run();
      std::cout << "beginRun " << r.run() << std::endl;
    }
    void endRun(art::Run const& r) override
    {
      std::cout << "endRun " << r.run() << std::endl;
      if (fail_end_run_) throw cet::exception("BadData") << "planned failure at the end of the run";
    }
    void analyze(art::Event const& e) override
    {
      if (sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds{ sleep_ms_ });
      if (log_errors_)
        mf::LogStream{ log_severity_, log_category_ } << "planned error at event " << e.event();
      std::cout << moduleLabel() << " event " << e.run() << ":" << e.event();
      if (!tag_.empty()) {
        art::Handle<std::vector<int>> h;
        if (e.getByLabel(tag_, h))
          std::cout << " value " << h->at(0);
        else
          std::cout << " no product";
      }
      std::cout << std::endl;
    }

  private:
    std::string tag_;
    bool fail_end_run_;
    int sleep_ms_;
    bool log_errors_;
    mf::Severity log_severity_;
    std::string log_category_;
    bool log_at_begin_run_;
  };

  // Throws an exception of the configured category at the configured event (category SIGSEGV:
  // crashes instead); with log_before, logs a warning (category RtThrower) just before.
  class RtThrower : public art::EDProducer
  {
  public:
    explicit RtThrower(fhicl::ParameterSet const& ps)
      : EDProducer{ ps }
      , category_{ ps.get<std::string>("category") }
      , at_event_{ ps.get<unsigned>("at_event") }
      , log_before_{ ps.get<bool>("log_before", false) }
    {
      produces<std::vector<int>>();
    }
    void produce(art::Event& e) override
    {
      e.put(std::make_unique<std::vector<int>>(1, 7));
      if (e.event() != at_event_) return;
      if (log_before_) mf::LogWarning("RtThrower") << "failing at event " << e.event();
      if (category_ == "SIGSEGV") std::raise(SIGSEGV);
      throw cet::exception(category_) << "planned failure";
    }

  private:
    std::string category_;
    unsigned at_event_;
    bool log_before_;
  };

  // An output that lists what it would write: the event and the products its outputCommands keep.
  class RtOutput : public art::OutputModule
  {
  public:
    explicit RtOutput(fhicl::ParameterSet const& ps)
      : OutputModule{ ps }
    {
    }
    void write(art::EventPrincipal const& ep) override
    {
      std::cout << moduleLabel() << " writes " << ep.id().run() << ":" << ep.id().event();
      for (auto const& entry : ep.entries())
        if (keep(entry)) std::cout << " " << entry.label;
      std::cout << std::endl;
    }
    void endRun(art::RunPrincipal const& rp) override
    {
      std::cout << moduleLabel() << " endRun " << rp.id().run() << std::endl;
    }
  };

}

namespace rt {

  // A producer whose description has gone out of date: its default of offset is not the one
  // described, and scale is not described at all.
  class RtDrifting : public art::EDProducer
  {
  public:
    explicit RtDrifting(fhicl::ParameterSet const& ps)
      : EDProducer{ ps }
      , offset_{ ps.get<int>("offset", 0) }
      , scale_{ ps.get<int>("scale", 2) }
    {
    }
    void produce(art::Event&) override {}

  private:
    int offset_, scale_;
  };

  // The descriptions --print-description lists; RtThrower has none.
  template<class T>
  art::PluginDescription const* description_of(T*)
  {
    return nullptr;
  }
  inline art::PluginDescription const* description_of(RtPrinter*)
  {
    static auto const d = art::describe(
      "prints each transition it sees",
      art::parameter("product", "", "the label of a std::vector<int> to print"),
      art::parameter("fail_end_run", false, "throw after printing the end of the run"),
      art::parameter("sleep_ms", 0, "take this long over each event"),
      art::parameter("log_errors", false, "log an error for each event"),
      art::parameter("log_at_begin_run", false, "log one at the start of each run too"),
      art::parameter("log_severity", "error", "the severity of what it logs"),
      art::parameter("log_category", "RtPrinter", "the category of what it logs"));
    return &d;
  }
  inline art::PluginDescription const* description_of(RtEveryNthFilter*)
  {
    static auto const d = art::describe("passes events whose number is a multiple of n",
                                        art::required<unsigned>("n", "the divisor"));
    return &d;
  }
  inline art::PluginDescription const* description_of(RtIntProducer*)
  {
    static auto const d = art::describe("puts the event number as a std::vector<int>",
                                        art::parameter("offset", 0, "added to the event number"));
    return &d;
  }
  inline art::PluginDescription const* description_of(RtOutput*)
  {
    static auto const d = art::describe("lists what it would write");
    return &d;
  }
  inline art::PluginDescription const* description_of(RtDrifting*)
  {
    static auto const d = art::describe("a producer with an outdated description",
                                        art::parameter("offset", 1, "added to nothing"));
    return &d;
  }

}

#if defined(TEST_MODULE)
DEFINE_ART_MODULE(rt::TEST_MODULE)
extern "C" art::PluginDescription const* describe_plugin()
{
  return rt::description_of(static_cast<rt::TEST_MODULE*>(nullptr));
}
#endif

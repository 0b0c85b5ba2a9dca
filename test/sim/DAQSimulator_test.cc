// The DAQSimulator source as the runtime sees it, and the fragment lookup convention on the
// events it makes.

#include "ArtModules/FragmentLookup.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/InputSource.h"
#include "art/Framework/Principal/Event.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"
#include "sim/EventGenerator.h"
#include "sim/GeneratorConfigFhicl.h"
#include "sim/SimTruth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The plug-in's factory, as the runtime finds it.
extern "C" art::InputSource* make_worker(fhicl::ParameterSet const&,
                                         art::InputSourceDescription const&);

using Fragments = std::vector<artdaq::Fragment>;
using zorv::sim::Truth;

namespace {

  // Goes through the plug-in's factory and not a constructor, so the tests see the source as the
  // runtime does. The raw pointer is owned by the unique_ptr at once. A refused configuration
  // throws out of this call, which the rejection tests below catch.
  std::unique_ptr<art::InputSource> make_source(std::string const& fhicl)
  {
    auto const ps = fhicl::ParameterSet::make("module_type: DAQSimulator " + fhicl);
    return std::unique_ptr<art::InputSource>{ make_worker(
      ps, art::InputSourceDescription{ "TEST", "source", "DAQSimulator" }) };
  }

  struct LogEntry
  {
    std::string category, text;
  };
  // The sink is a free function with no state of its own, so the captured entries live in a
  // function-local static that both the sink and the tests can reach.
  std::vector<LogEntry>& log_entries()
  {
    static std::vector<LogEntry> entries;
    return entries;
  }
  void capture(mf::Severity, std::string const& category, std::string const& text)
  {
    log_entries().push_back({ category, text });
  }

  // Captures log messages for the length of a scope. The entries outlive the guard, but two guards
  // must not overlap: the second clears what the first collected, and whichever ends first removes
  // the sink for both.
  struct CaptureLog
  {
    CaptureLog()
    {
      // Entries of an earlier guard are still in the static, so they go before the sink is set.
      log_entries().clear();
      mf::setLogSink(&capture);
    }
    ~CaptureLog() { mf::setLogSink(nullptr); }
  };

  // Views a principal as a module does.
  struct EventView
  {
    explicit EventView(art::EventPrincipal& ep)
      : event{ ep, md }
    {
    }
    // Declared before event because members are initialized in declaration order and event is
    // constructed from md.
    art::ModuleDescription md{ "reader", "Reader", "TEST" };
    art::Event event;
  };

} // namespace

TEST(DAQSimulator, NumbersEventsAsArtSourcesDo)
{
  auto src = make_source("firstRun: 7 firstEvent: 5 numberEventsInRun: 3 numberEventsInSubRun: 2");
  // Three events per run and two per subrun: run 7 gives events 5 and 6 in subrun 0 and 7 in
  // subrun 1. The event number runs on across subruns and goes back to firstEvent with each new
  // run, so the seventh read is run 9, event 5.
  std::vector<art::EventID> ids;
  for (int i = 0; i < 7; ++i)
    ids.push_back(src->readNext()->id());
  std::vector<art::EventID> const expected{ { 7, 0, 5 }, { 7, 0, 6 }, { 7, 1, 7 }, { 8, 0, 5 },
                                            { 8, 0, 6 }, { 8, 1, 7 }, { 9, 0, 5 } };
  EXPECT_EQ(ids, expected);
  EXPECT_THROW(make_source("firstRun: 0"), cet::exception);
}

TEST(DAQSimulator, PutsTheBoardsCollectionsAndTheTruth)
{
  auto src = make_source("seed: 3");
  auto ep = src->readNext();
  auto const* digitizers = ep->findProduct<Fragments>("daq", "V1720", "DAQ");
  auto const* trigger = ep->findProduct<Fragments>("daq", "V1495", "DAQ");
  auto const* tdcs = ep->findProduct<Fragments>("daq", "V1190", "DAQ");
  auto const* truth = ep->findProduct<Truth>("sim", "", "DAQ");
  // findProduct returns null for a product that is not there, so all four are checked before the
  // first is dereferenced.
  ASSERT_TRUE(digitizers && trigger && tdcs && truth);
  EXPECT_EQ(digitizers->size(), 5u);
  EXPECT_EQ(trigger->size(), 1u);
  EXPECT_EQ(tdcs->size(), 2u);
  EXPECT_EQ(ep->findProduct<Fragments>("unhuffV1720", "V1720"), nullptr);

  EXPECT_EQ(truth->event, ep->id().event());
  EXPECT_EQ(zorv::V1495Fragment{ trigger->front() }.trigger_type(), truth->trigger_type);
  // The event time holds the seconds in its high word and the nanoseconds within the second in its
  // low word. A trigger at 250000 us gives a low word of 250000000.
  EXPECT_EQ(ep->time().timeHigh(), static_cast<std::uint32_t>(truth->trigger_time_s));
  EXPECT_EQ(ep->time().timeLow(), static_cast<std::uint32_t>(truth->trigger_time_us * 1000));

  // The same seed through the plain generator gives the same event.
  zorv::sim::EventGenerator gen{ zorv::sim::config_from_pset(
    fhicl::ParameterSet::make("seed: 3")) };
  // Run 1, subrun 0, event 1 are the numbers the source starts from by default. Other numbers
  // would give another event even with the same seed.
  auto const ev = gen.generate(1, 0, 1);
  EXPECT_EQ(ev.digitizers, *digitizers);
  EXPECT_EQ(ev.truth.pe, truth->pe);
}

TEST(DAQSimulator, SkippingGivesTheEventsOfAFullRead)
{
  auto reader = make_source("seed: 11 numberEventsInRun: 4");
  // Each read replaces the principal before it, so after seven reads only the seventh is still
  // held.
  std::unique_ptr<art::EventPrincipal> seventh;
  for (int i = 0; i < 7; ++i)
    seventh = reader->readNext();
  auto skipper = make_source("seed: 11 numberEventsInRun: 4");
  // Six skipped events cross a run boundary: with four per run, the next one read is the third
  // event of the second run. Comparing the time as well shows that skipping moves the clock as
  // reading does.
  skipper->skipEvents(6);
  auto const ep = skipper->readNext();
  EXPECT_EQ(ep->id(), seventh->id());
  EXPECT_EQ(ep->time(), seventh->time());
  EXPECT_EQ(*ep->findProduct<Fragments>("daq", "V1495"),
            *seventh->findProduct<Fragments>("daq", "V1495"));
  EXPECT_EQ(*ep->findProduct<Fragments>("daq", "V1720"),
            *seventh->findProduct<Fragments>("daq", "V1720"));
}

TEST(DAQSimulator, ReadsItsParameters)
{
  // The rate change starts at event 2 and only event 1 is read, so here it is merely parsed and
  // accepted. A fault rate of 1 makes the second trigger fragment certain.
  auto src = make_source(R"(
    seed: 5 board_type: "V1751" board_ids: [0, 1] channel_masks: [0x0F, 3]
    record_length: 400 post_trigger: 50 unhuff: true truth_label: "truth"
    trigger_mix: { laser: 1 }
    faults: { two_trigger_fragments: 1 }
    baseline_spread: 0 problems: [ { kind: baseline channel: 1 offset_adc: 100 } ]
    trigger_rate_changes: [ { class: laser from_event: 2 scale: 0.5 } ]
  )");
  auto ep = src->readNext();
  EXPECT_EQ(ep->findProduct<Fragments>("daq", "V1751"), nullptr);
  auto const* d = ep->findProduct<Fragments>("unhuffV1751", "V1751", "DAQ");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(zorv::V172xFragment{ (*d)[1] }.channel_mask(), 3);
  EXPECT_EQ(zorv::V172xFragment{ (*d)[0] }.adc_values_for_channel(), 400u);
  auto const* t = ep->findProduct<Fragments>("daq", "V1495");
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ(zorv::V1495Fragment{ (*t)[0] }.trigger_type(), zorv::V1495Fragment::laser);
  auto const* truth = ep->findProduct<Truth>("truth", "");
  ASSERT_NE(truth, nullptr);
  // Without a baseline spread both channels start from the same mean, so the difference is the
  // configured offset alone.
  EXPECT_EQ(truth->baseline[1], truth->baseline[0] + 100);
}

TEST(DAQSimulator, RejectsUnknownNamesAndMalformedValues)
{
  struct Case
  {
    char const* fhicl;
    char const* message;
  };
  Case const cases[] = {
    { "faults: { two_trigger_fragment: 1 }", "faults: unknown fault \"two_trigger_fragment\"" },
    { "trigger_mix: { tcp: 1 }", "trigger_mix: unknown trigger class \"tcp\"" },
    { "trigger_mix: { type_16: 1 }", "trigger_mix: unknown trigger class \"type_16\"" },
    { "drift_time_us_range: [5]", "drift_time_us_range needs two values (low, high), not 1" },
    { "record_length: 6001", "record_length must be a positive even number of samples, not 6001" },
    { "problems: [ { kind: cold channel: 1 } ]",
      "problems: unknown kind \"cold\" (dead, noisy, baseline, gain or hot)" },
    { "problems: [ { kind: noisy channel: 1 gain_scale: 2 } ]",
      "problems: \"gain_scale\" is not a setting of a noisy channel (it takes noise_rms)" },
    { "problems: [ { kind: dead channel: 40 } ]",
      "problems: channel 40 is not a logical channel (0 to 39)" },
    { "trigger_rate_changes: [ { class: tcp scale: 0 } ]",
      "trigger_rate_changes: unknown trigger class \"tcp\"" },
    { "trigger_rate_changes: [ { class: tpc scale: 0 rate: 1 } ]",
      "trigger_rate_changes: unknown key \"rate\" (class, from_event and scale are known)" },
  };
  // A case that is wrongly accepted is recorded with ADD_FAILURE and the loop goes on, so one run
  // reports all such cases. The messages are compared in full, so rewording one in the source
  // means changing it here too.
  for (auto const& c : cases) {
    try {
      make_source(c.fhicl);
      ADD_FAILURE() << c.fhicl << ": accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "DAQSimulator") << c.fhicl;
      EXPECT_EQ(e.explain_self(), c.message);
    }
  }
  // Trigger values that name no class can be simulated on purpose.
  auto src = make_source("trigger_mix: { type_12: 1 }");
  auto ep = src->readNext();
  EXPECT_EQ(
    zorv::V1495Fragment{ ep->findProduct<Fragments>("daq", "V1495")->front() }.trigger_type(), 12);
}

// Digitizer data: "daq" first, then "unhuff" + board type, nothing otherwise.
TEST(FragmentLookup, DigitizersDaqFirstThenUnhuff)
{
  // The temporary source is gone at the end of this statement, while the event lives on in its
  // unique_ptr. An event must therefore not depend on the source that made it.
  auto daq_only = make_source("")->readNext();
  auto unhuff_only = make_source("unhuff: true")->readNext();
  auto both = make_source("")->readNext();
  // A smaller collection under the other label, to tell which one the lookup returns.
  both->put(std::make_unique<Fragments>(1), "unhuffV1720", "V1720", "UNHUFF");
  auto neither = make_source("faults: { no_digitizer_data: 1 }")->readNext();
  auto other_board = make_source("board_type: V1751")->readNext();

  struct Case
  {
    char const* what;
    art::EventPrincipal* ep;
    bool valid;
    std::size_t size;
  };
  // The cases hold plain pointers into the unique_ptrs above, which must stay alive through the
  // loop. For "both", the size 5 and not 1 shows that the "daq" collection wins.
  Case const cases[] = {
    { "daq only", daq_only.get(), true, 5 },
    { "unhuff only", unhuff_only.get(), true, 5 },
    { "both", both.get(), true, 5 },
    { "neither", neither.get(), false, 0 },
    { "another board type", other_board.get(), false, 0 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EventView view{ *c.ep };
    auto const h = zorv::digitizer_fragments(view.event, "V1720");
    // ASSERT and not EXPECT: the handle is dereferenced below whenever a valid one is expected.
    ASSERT_EQ(h.isValid(), c.valid);
    if (c.valid) {
      EXPECT_EQ(h->size(), c.size);
    }
  }
  // The event that gave nothing for V1720 does give its data for V1751, so the lookup failed on
  // the board type and not for want of digitizer data.
  EventView view{ *other_board };
  EXPECT_TRUE(zorv::digitizer_fragments(view.event, "V1751").isValid());
}

// Trigger and TDC data: only under "daq"; exactly one trigger fragment, else a log entry.
TEST(FragmentLookup, TriggerOnlyUnderDaqAndExactlyOne)
{
  // The log field lists the expected message texts in order; an empty list means that the lookup
  // must stay silent.
  struct Case
  {
    char const* fhicl;
    bool found;
    std::vector<std::string> log;
  };
  Case const cases[] = {
    { "", true, {} },
    { "faults: { two_trigger_fragments: 1 }", false, { "2 fragment for V1495" } },
    { "faults: { no_trigger_fragment: 1 }", false, { "0 fragment for V1495" } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.fhicl);
    auto ep = make_source(c.fhicl)->readNext();
    EventView view{ *ep };
    // Made after the event has been read, so only messages from the lookup itself are captured and
    // none from the source.
    CaptureLog capture;
    auto const* f = zorv::single_trigger_fragment(view.event, "MonitorX");
    EXPECT_EQ(f != nullptr, c.found);
    ASSERT_EQ(log_entries().size(), c.log.size());
    for (std::size_t i = 0; i < c.log.size(); ++i) {
      EXPECT_EQ(log_entries()[i].category, "MonitorX");
      EXPECT_EQ(log_entries()[i].text, c.log[i]);
    }
    // The trigger faults leave the TDC collection alone, so it is found in all three cases.
    EXPECT_TRUE(zorv::tdc_fragments(view.event).isValid());
  }

  // No fallback label for the trigger or the TDCs.
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  ep.put(std::make_unique<Fragments>(1), "unhuffV1495", "V1495", "DAQ");
  ep.put(std::make_unique<Fragments>(2), "unhuffV1190", "V1190", "DAQ");
  EventView view{ ep };
  // The last case of the loop left its "0 fragment" entry behind. This guard clears it; without
  // that, the check for an empty log below would fail.
  CaptureLog capture;
  EXPECT_EQ(zorv::single_trigger_fragment(view.event, "MonitorX"), nullptr);
  EXPECT_FALSE(zorv::trigger_fragments(view.event).isValid());
  EXPECT_FALSE(zorv::tdc_fragments(view.event).isValid());
  EXPECT_TRUE(log_entries().empty()) << "a missing collection is silent";
}

TEST(DAQSimulator, RefusesSettingsBeyondWhatItCanHonourNamingTheParameter)
{
  struct Case
  {
    char const* fhicl;
    char const* parameter;
  };
  // The values are well formed but too large. The first case pins down most of the message, limit
  // included, and the others only the start or the parameter's name. The third is refused for a
  // product: its upper end of 100000 is limited together with the S2/S1 ratio range.
  Case const cases[] = {
    { "record_length: 2000000000",
      "record_length 2e+09 is beyond what the simulator can honour (at most 1.25e+06 samples)" },
    { "s1_pe_range_tpc: [1e12, 1e12]", "s1_pe_range_tpc 1e+12 is beyond" },
    { "s1_pe_range_tpc_high: [1000, 100000]", "s1_pe_range_tpc_high times s2_s1_ratio_range" },
    { "dark_rate_Hz: 1e300", "dark_rate_Hz" },
    { "laser_mean_pe: 1e9", "laser_mean_pe" },
    { "tdc_burst_hits_range: [1, 1e10]", "tdc_burst_hits_range" },
    { "trigger_rate_Hz: 1e20", "trigger_rate_Hz" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.fhicl);
    try {
      make_source(c.fhicl);
      ADD_FAILURE() << "accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "DAQSimulator");
      // A substring search, since most cases give only part of the message; the full text is
      // printed when the part is not found.
      EXPECT_NE(e.explain_self().find(c.parameter), std::string::npos) << e.explain_self();
    }
  }
}

TEST(DAQSimulator, SkipsBillionsOfEventsWithoutGeneratingThem)
{
  auto src = make_source("numberEventsInRun: 4 numberEventsInSubRun: 2");
  // A count beyond 32 bits. Subruns hold two events, so the second event of a run is still in
  // subrun 0.
  src->skipEvents(4000000001L);
  auto const ep = src->readNext();
  // 1e9 full runs of four, then one event of the next.
  EXPECT_EQ(ep->id(), (art::EventID{ 1000000001, 0, 2 }));
  // Beyond the numbering: refused, naming the parameter.
  auto again = make_source("");
  // The source is built outside the try block, so the exception expected here can only come from
  // skipEvents.
  try {
    again->skipEvents(1000000000000L);
    ADD_FAILURE() << "accepted";
  } catch (cet::exception const& e) {
    EXPECT_NE(e.explain_self().find("skipEvents"), std::string::npos) << e.explain_self();
  }
}

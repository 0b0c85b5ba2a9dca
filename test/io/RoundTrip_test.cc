// Event files written by RootOutput and read back by RootInput give the events back exactly:
// a simulated run (raw fragments and the simulator's truth), and the reconstruction records
// with every field.

#include "test/io/Plugins.h"

#include "io/RootIO.h"

#include "ArtModules/OnlineEvent.hh"
#include "artdaq-core/Data/Fragment.hh"
#include "sim/EventGenerator.h"
#include "test/common/JobRunner.h"

#include <TBufferFile.h>
#include <TClass.h>
#include <TDataMember.h>
#include <TFile.h>
#include <TList.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace {

  using Fragments = std::vector<artdaq::Fragment>;
  using trevan::test::fhicl_names;
  using trevan::test::make_output;
  using trevan::test::make_source;

  // One simulated event as the DAQ simulator source puts it into the event.
  struct Expected
  {
    art::EventID id;
    art::Timestamp time;
    // No value means that the event has no V1720 collection at all, which is not the same as an
    // empty collection; expect_event tells the two apart.
    std::optional<Fragments> digitizers;
    Fragments trigger, tdcs;
    zorv::sim::Truth truth;
  };

  // A simulated run with injected faults, so that some events lack the digitizer collection
  // and some collections are empty or odd-sized.
  std::vector<Expected> simulate(std::vector<art::EventID> const& ids,
                                 std::uint32_t record_length = 400)
  {
    zorv::sim::GeneratorConfig config;
    // The seed is fixed, and each call makes a new generator from it. The tests check that the
    // draw contains the cases they need, so another seed may make those checks fail.
    config.seed = 4242;
    config.record_length = record_length;
    config.faults.no_digitizer_data = 0.2;
    config.faults.no_trigger_fragment = 0.1;
    config.faults.two_trigger_fragments = 0.1;
    config.faults.digitizer_missing_metadata = 0.2;
    config.faults.high_board_id = 0.2;
    zorv::sim::EventGenerator generator{ config };
    std::vector<Expected> events;
    for (auto const& id : ids) {
      auto ev = generator.generate(id.run(), id.subRun(), id.event());
      // Packs the seconds into the upper 32 bits and the microseconds into the lower ones: 1 s and
      // 500000 us give 4294967296 + 500000 = 4295467296. Widening comes before the shift, so the
      // seconds are not shifted out of a narrower type, and the unsigned cast keeps a sign from
      // spreading into the upper half.
      Expected e{ id,
                  art::Timestamp{ static_cast<std::uint64_t>(ev.truth.trigger_time_s) << 32 |
                                  static_cast<std::uint32_t>(ev.truth.trigger_time_us) },
                  std::nullopt,
                  ev.trigger,
                  ev.tdcs,
                  ev.truth };
      if (ev.has_digitizers) e.digitizers = ev.digitizers;
      events.push_back(std::move(e));
    }
    return events;
  }

  // Puts copies into the event, so e is still there for comparing after the file is read. A
  // missing digitizer collection is simply not put; the other products always are, even when
  // empty.
  std::unique_ptr<art::EventPrincipal> principal_of(Expected const& e)
  {
    auto ep = std::make_unique<art::EventPrincipal>(e.id, e.time);
    if (e.digitizers) ep->put(std::make_unique<Fragments>(*e.digitizers), "daq", "V1720", "DAQ");
    ep->put(std::make_unique<Fragments>(e.trigger), "daq", "V1495", "DAQ");
    ep->put(std::make_unique<Fragments>(e.tdcs), "daq", "V1190", "DAQ");
    ep->put(std::make_unique<zorv::sim::Truth>(e.truth), "sim", "", "DAQ");
    return ep;
  }

  // Writes the events with a RootOutput, run by run as the runtime would.
  void write_file(std::string const& path, std::vector<Expected> const& events)
  {
    auto out = make_output("RootOutput", "fileName: \"" + path + "\"");
    std::unique_ptr<art::RunPrincipal> run;
    for (auto const& e : events) {
      // A change of run ends the open run before the next one begins. Events must come grouped by
      // run: one that returned to an earlier run would begin that run a second time.
      if (!run || run->id() != e.id.runID()) {
        if (run) out->doEndRun(*run);
        run = std::make_unique<art::RunPrincipal>(e.id.runID(), e.time);
        out->doBeginRun(*run);
      }
      auto ep = principal_of(e);
      out->doEvent(*ep);
    }
    // No later event closes the last run, so it is ended here. For an empty list there is no run
    // and only doEndJob is called.
    if (run) out->doEndRun(*run);
    out->doEndJob();
  }

  // The bytes ROOT writes for an object, through its dictionary.
  std::string streamed(TClass* cls, void const* object)
  {
    // Streamer takes a non-const pointer for reading and writing alike; in write mode it only
    // reads the object, which makes the const_cast below acceptable.
    TBufferFile buffer{ TBuffer::kWrite };
    cls->Streamer(const_cast<void*>(object), buffer);
    // The length is passed along because the bytes can contain zeros, at which a plain C string
    // would end.
    return std::string{ buffer.Buffer(), static_cast<std::size_t>(buffer.Length()) };
  }

  // An ASSERT that fails leaves only this function, so the caller goes on with the next event.
  void expect_event(art::EventPrincipal const& ep, Expected const& e)
  {
    EXPECT_EQ(ep.id(), e.id);
    EXPECT_EQ(ep.time(), e.time);
    auto const* digitizers = ep.findProduct<Fragments>("daq", "V1720");
    // Compares presence first: a collection that is missing on both sides is right, and one that
    // is missing on one side ends the check.
    ASSERT_EQ(digitizers != nullptr, e.digitizers.has_value())
      << "presence of the V1720 collection";
    if (digitizers) {
      EXPECT_TRUE(*digitizers == *e.digitizers) << "V1720 fragments differ";
    }
    auto const* trigger = ep.findProduct<Fragments>("daq", "V1495");
    ASSERT_TRUE(trigger != nullptr);
    EXPECT_TRUE(*trigger == e.trigger) << "V1495 fragments differ";
    auto const* tdcs = ep.findProduct<Fragments>("daq", "V1190");
    ASSERT_TRUE(tdcs != nullptr);
    EXPECT_TRUE(*tdcs == e.tdcs) << "V1190 fragments differ";
    auto const* truth = ep.findProduct<zorv::sim::Truth>("sim", "");
    ASSERT_TRUE(truth != nullptr);
    TClass* cls = TClass::GetClass(typeid(zorv::sim::Truth));
    ASSERT_TRUE(cls != nullptr);
    // Compares Truth through its streamed bytes, so a member the dictionary does not store would
    // go unnoticed; EveryMemberOfTheStoredClassesIsPersistent rules that out.
    EXPECT_EQ(streamed(cls, truth), streamed(cls, &e.truth)) << "truth differs";
  }

  class RoundTrip : public ::testing::Test
  {
  protected:
    // The framework also calls this after a failed ASSERT, so the files go away in that case too.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(std::string const& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_ = trevan::test::fresh_dir("trevan-io");
  };

  // Gives n consecutive events of subrun 0, counting from first: ids(1, 7, 5) is events 7 to 11 of
  // run 1.
  std::vector<art::EventID> ids(art::RunNumber_t run, int first, int n)
  {
    std::vector<art::EventID> v;
    for (int i = 0; i < n; ++i)
      v.emplace_back(run, 0, first + i);
    return v;
  }

}

// Twenty events in two runs, 12 and 8, so the output also passes through a change of run. The
// event numbers start again at 1 in run 2, so only the run number tells those events apart.
TEST_F(RoundTrip, SimulatedRunComesBackByteForByte)
{
  auto all = ids(1, 1, 12);
  for (auto const& id : ids(2, 1, 8))
    all.push_back(id);
  auto const events = simulate(all);
  // The faults must have produced what the test is about.
  ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) { return !e.digitizers; }));
  ASSERT_TRUE(events.front().digitizers)
    << "first event should carry digitizers (branch made late otherwise)";

  write_file(path("run.root"), events);
  auto source = make_source("RootInput", "fileNames: " + fhicl_names({ path("run.root") }));
  for (auto const& e : events) {
    auto ep = source->readNext();
    ASSERT_TRUE(ep) << "file ends early";
    SCOPED_TRACE(::testing::Message() << e.id);
    expect_event(*ep, e);
  }
  EXPECT_FALSE(source->readNext());
}

TEST_F(RoundTrip, ProductFirstSeenLaterIsAbsentBeforeIt)
{
  // The V1720 collection appears only from the third event on: its branch is made then, and
  // the first two events read it as absent.
  auto events = simulate(ids(3, 1, 5));
  // The simulation may have left the third event without digitizers. An empty collection then
  // stands in for it, so the product is certain to be present from that event on.
  Fragments const kept = events[2].digitizers.value_or(Fragments{});
  events[0].digitizers.reset();
  events[1].digitizers.reset();
  events[2].digitizers = kept;
  write_file(path("late.root"), events);
  auto source = make_source("RootInput", "fileNames: " + fhicl_names({ path("late.root") }));
  for (auto const& e : events) {
    auto ep = source->readNext();
    ASSERT_TRUE(ep);
    SCOPED_TRACE(::testing::Message() << e.id);
    expect_event(*ep, e);
  }
}

TEST_F(RoundTrip, EveryMemberOfTheStoredClassesIsPersistent)
{
  // Streamed bytes compare only what the dictionary knows; it must know every member as
  // persistent (none transient), for each class that events store.
  art::io::register_dictionaries();
  // A class's list names its own members without looking inside them, so nested types such as
  // Cluster::PMT and Peak need entries of their own. A newly stored class has to be added here by
  // hand.
  for (auto const* name :
       { "zorv::sim::Truth", "artdaq::Fragment", "zorv::Online::Cluster",
         "zorv::Online::Cluster::PMT", "zorv::Online::Clusters", "zorv::Online::Waveforms",
         "zorv::Online::RunInfo", "zorv::Online::Peak", "zorv::Online::Position",
         "zorv::Online::Positions", "zorv::Online::TDCCluster", "zorv::Online::TDCClusters" }) {
    TClass* cls = TClass::GetClass(name);
    ASSERT_TRUE(cls && cls->HasDictionary()) << name;
    for (auto* obj : *cls->GetListOfDataMembers()) {
      auto* member = static_cast<TDataMember*>(obj);
      // Static members are no part of an object and are not streamed.
      if (member->Property() & kIsStatic) continue;
      EXPECT_TRUE(member->IsPersistent()) << name << "::" << member->GetName();
    }
  }
}

TEST_F(RoundTrip, ReadsSeveralFilesInOrderAndSkipsAcrossThem)
{
  // Events 1 to 6 go into the first file and 7 to 11 into the second, so the two read in order
  // make one list of 11.
  auto const first = simulate(ids(1, 1, 6));
  auto const second = simulate(ids(1, 7, 5));
  write_file(path("a.root"), first);
  write_file(path("b.root"), second);
  std::vector<Expected> all = first;
  all.insert(all.end(), second.begin(), second.end());

  struct Case
  {
    long skip;
  };
  // The skips end at the start, inside the first file, exactly at its end, inside the second file,
  // at the very end and beyond it. For 11 and 20 the loop below does not run and the first
  // readNext must already give nothing.
  for (Case c : { Case{ 0 }, Case{ 4 }, Case{ 6 }, Case{ 8 }, Case{ 11 }, Case{ 20 } }) {
    SCOPED_TRACE("skip " + std::to_string(c.skip));
    auto source =
      make_source("RootInput", "fileNames: " + fhicl_names({ path("a.root"), path("b.root") }));
    source->skipEvents(c.skip);
    for (std::size_t i = c.skip; i < all.size(); ++i) {
      auto ep = source->readNext();
      ASSERT_TRUE(ep);
      EXPECT_EQ(ep->id(), all[i].id);
    }
    EXPECT_FALSE(source->readNext());
  }
  // Products of an event stay readable after the source has moved to the next file.
  auto source =
    make_source("RootInput", "fileNames: " + fhicl_names({ path("a.root"), path("b.root") }));
  // Leaves one event in the first file, so the next two reads fall on either side of the change of
  // file.
  source->skipEvents(5);
  auto last_of_first = source->readNext();
  auto first_of_second = source->readNext();
  // Both events are held before either is looked at, so the products of the first are fetched when
  // the source has already moved on.
  ASSERT_TRUE(last_of_first && first_of_second);
  expect_event(*last_of_first, first[5]);
  expect_event(*first_of_second, second[0]);
}

TEST_F(RoundTrip, RunProductsComeBackWithTheirRun)
{
  auto const events = simulate({ { 5, 0, 1 }, { 5, 0, 2 }, { 6, 0, 1 } });
  {
    auto out = make_output("RootOutput", "fileName: \"" + path("runs.root") + "\"");
    for (art::RunNumber_t r : { 5u, 6u }) {
      art::RunPrincipal rp{ art::RunID{ r }, art::Timestamp{ 100u + r } };
      out->doBeginRun(rp);
      for (auto const& e : events)
        if (e.id.run() == r) out->doEvent(*principal_of(e));
      rp.setEndTime(art::Timestamp{ 200u + r });
      // Put after the run's events and before doEndRun, so the output has to take run products at
      // the end of the run.
      rp.put(std::make_unique<zorv::Online::RunInfo>(zorv::Online::RunInfo{ int(r), 0, 60, 55, 2 }),
             "summary", "", "TEST");
      out->doEndRun(rp);
    }
    out->doEndJob();
  }
  auto source = make_source("RootInput", "fileNames: " + fhicl_names({ path("runs.root") }));
  // Only one event, of run 5, is read before the run products are asked for. Run 6 must still be
  // found, so the lookup goes by run number and not by how far the source has read.
  ASSERT_TRUE(source->readNext());
  for (art::RunNumber_t r : { 5u, 6u }) {
    art::RunPrincipal rp{ art::RunID{ r } };
    source->fillRun(rp);
    auto const* info = rp.findProduct<zorv::Online::RunInfo>("summary", "");
    ASSERT_TRUE(info != nullptr) << "run " << r;
    EXPECT_EQ(info->run_number, int(r));
    EXPECT_EQ(info->run_time_s, 60);
    EXPECT_EQ(info->live_time_s, 55);
    EXPECT_EQ(info->n_events, 2);
  }
  // A run the file does not hold gets nothing.
  art::RunPrincipal other{ art::RunID{ 7 } };
  source->fillRun(other);
  EXPECT_TRUE(other.entries().empty());
}

TEST_F(RoundTrip, ReadsOnlyTheBranchesAskedFor)
{
  // Bytes, not time: a job that looks only at the trigger record must not read the digitizer
  // data (the read cache would fetch every branch if left to its defaults).
  auto const events = simulate(ids(1, 1, 30), 4000);
  write_file(path("big.root"), events);
  auto bytes_reading = [&](char const* instance) {
    // ROOT counts the bytes for the whole process, so the count is set to zero before the source
    // opens the file.
    TFile::SetFileBytesRead(0);
    auto source = make_source("RootInput", "fileNames: " + fhicl_names({ path("big.root") }));
    // Reads all events but asks for one product in each; the result is dropped because only the
    // reading matters.
    while (auto ep = source->readNext())
      ep->findProduct<Fragments>("daq", instance);
    // Destroys the source before the count is taken, so that whatever it still reads while closing
    // is included.
    source.reset();
    return TFile::GetFileBytesRead();
  };
  auto const trigger_only = bytes_reading("V1495");
  auto const digitizers_only = bytes_reading("V1720");
  // Asks for a ratio, not a fixed size: with 1 MB read for V1495, reading V1720 must take more
  // than 20 MB.
  EXPECT_LT(trigger_only * 20, digitizers_only)
    << "reading V1495 took " << trigger_only << " bytes, V1720 " << digitizers_only;
}

TEST_F(RoundTrip, OutputCommandsChooseTheProductsWritten)
{
  auto const events = simulate(ids(1, 1, 3));
  {
    // The commands apply in order and the last match decides: everything is kept, then all
    // products labelled daq are dropped, then V1495 is taken back. The patterns match type, label,
    // instance and process, so the product labelled sim is never dropped.
    auto out = make_output("RootOutput", "fileName: \"" + path("skim.root") +
                                           "\" outputCommands: [\"keep *\", \"drop *_daq_*_*\","
                                           " \"keep artdaqFragments_daq_V1495_*\"]");
    for (auto const& e : events)
      out->doEvent(*principal_of(e));
    out->doEndJob();
  }
  auto source = make_source("RootInput", "fileNames: " + fhicl_names({ path("skim.root") }));
  for (auto const& e : events) {
    auto ep = source->readNext();
    ASSERT_TRUE(ep);
    std::set<std::string> names;
    for (auto const& entry : ep->entries())
      names.insert(entry.label + ":" + entry.instance);
    // The whole set is compared, so a product kept by mistake fails as surely as a missing one.
    // The instance of sim is empty, hence nothing after its colon.
    EXPECT_EQ(names, (std::set<std::string>{ "daq:V1495", "sim:" }));
    auto const* trigger = ep->findProduct<Fragments>("daq", "V1495");
    ASSERT_TRUE(trigger != nullptr);
    EXPECT_TRUE(*trigger == e.trigger);
  }
}

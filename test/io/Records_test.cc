// The reconstruction records survive an event file field by field: Clusters with their peaks
// and all 40 per-channel PMT entries, Waveforms with empty and filled channels, RunInfo,
// Positions and TDCClusters. Waveforms and Clusters are stored in their stored forms, whose
// members plain ROOT draws right; files holding the records themselves (written before the
// stored forms) still read; stored forms that do not make whole records (or fragments) are
// refused.

#include "test/io/Plugins.h"

#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/StoredOnlineEvent.hh"
#include "artdaq-core/Data/StoredFragments.h"
#include "canvas/Persistency/Common/Wrapper.h"
#include "cetlib_except/exception.h"
#include "test/common/JobRunner.h"
#include "test/common/RecordComparisons.h"

#include <TBranch.h>
#include <TFile.h>
#include <TSystem.h>
#include <TTree.h>
#include <TVirtualStreamerInfo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace {

  using namespace zorv::Online;
  using trevan::test::expect_same;
  using trevan::test::fhicl_names;

  // Hands out distinct values, so that a field read into the wrong place shows.
  struct Counter
  {
    // An unseeded Counter starts here, so its first draws are 1.75, 3 and 4.25.
    float next = 0.5f;
    // The step is added before the value is returned, so the seed itself is never handed out.
    // Seeds of 0.5, 1, 2 or 3 with steps of 1.25 give multiples of 0.25, which a float holds
    // exactly at this size.
    float operator()() { return next += 1.25f; }
    // Makes a draw of its own, so it moves the same sequence on as a float draw does. Four times a
    // multiple of 0.25 is whole, so the cast cuts nothing off: a draw of 1.75 gives 7, the next
    // one, 3, gives 12.
    int integer() { return static_cast<int>(operator()() * 4); }
  };

  // The result depends on where v stands, and v is left advanced for the next record. Two calls
  // give equal clusters only if the counter and n_peaks are the same, so a draw added here shifts
  // every value drawn after it.
  Cluster make_cluster(Counter& v, int n_peaks)
  {
    Cluster c;
    c.start_time_ns = v.integer();
    c.stop_time_ns = v.integer();
    c.cluster_rep = v.integer();
    c.mean_time_ns = v();
    c.rms_time_ns = v();
    c.charge = v();
    c.abs_charge = v();
    for (auto& f : c.psd)
      f = v();
    // Braces evaluate their elements from left to right, so the integer is drawn before the height
    // each time. With parentheses the order would be open, and the written and expected records
    // could differ.
    for (int i = 0; i < n_peaks; ++i)
      c.peaks.push_back(Peak{ v.integer(), v() });
    // Channels 3, 10, 17, 24, 31 and 38 are the ones without data. Channel 7 has data, which the
    // drawing test relies on when it selects that channel.
    for (int ch = 0; ch < 40; ++ch) {
      auto& pmt = c.pmts[ch];
      if (ch % 7 == 3) {
        // A channel without data: -100 everywhere.
        pmt.charge = pmt.abs_charge = -100;
        for (auto& f : pmt.psd)
          f = -100;
        // A channel without data takes nothing from the counter, so the next channel goes on with
        // the very next value.
        continue;
      }
      pmt.charge = v();
      pmt.abs_charge = v();
      for (auto& f : pmt.psd)
        f = v();
    }
    return c;
  }

  // One event's worth of each record, held by value: a test copies the members into an event and
  // can build an equal set later to compare with.
  struct Products
  {
    Clusters clusters;
    Waveforms waveforms;
    RunInfo run_info;
    Positions positions;
    TDCClusters tdc_clusters;
  };

  // Depends on the event number alone. The tests call it once to write and again to get the
  // expected values, so nothing random or time-dependent may enter, and the order of the draws is
  // part of the result.
  Products make_products(int event)
  {
    // The seeds 1, 2 and 3 differ by amounts that are no multiple of the 1.25 step, so the events'
    // sequences share no value. An event read in place of another therefore shows.
    Counter v{ static_cast<float>(event) };
    Products p;
    // Needs a double all the way through the file: near 1.7e9 neighbouring floats lie 128 apart,
    // so the fraction would be lost on a detour through one.
    p.clusters.gps_time = 1.7e9 + 0.123456789 * event;
    // Event 2 has no cluster: an empty collection is a valid product.
    if (event != 2)
      for (int i = 0; i < 3; ++i)
        p.clusters.clusters.push_back(make_cluster(v, 1 + i));

    // The members agree with each other: 10 samples before and 22 after make the 32 samples filled
    // below, and at 4 ns a sample the times run from -40 to 84.
    auto& w = p.waveforms;
    w.sample_ns = 4;
    w.pre_samples = 10;
    w.post_samples = 22;
    for (int k = 0; k < 32; ++k) {
      w.times_ns.push_back((k - 10) * 4.f);
      w.sum.push_back(0);
    }
    // Channels 0, 5, 10 and so on up to 35 stay empty, which leaves 32 filled channels of 32
    // samples, 1024 values an event. Empty vectors between filled ones show whether each channel
    // keeps its own length.
    for (int ch = 0; ch < 40; ++ch) {
      if (ch % 5 == 0) continue; // left empty
      for (int k = 0; k < 32; ++k) {
        w.wf[ch].push_back(v());
        // The sum adds up the filled channels only; it was set to zero for all 32 samples above,
        // so it can be indexed here.
        w.sum[k] += w.wf[ch].back();
      }
    }

    // Five different values for each event used here, so two members swapped on the way would be
    // noticed.
    p.run_info = { 7, event, 3600, 3500, 123456 };

    for (int i = 0; i < 2; ++i) {
      Position pos;
      pos.total_charge = v();
      for (auto& f : pos.normalized_charge)
        f = v();
      pos.x_col = v();
      pos.y_col = v();
      pos.x_ls = v();
      pos.y_ls = v();
      pos.lkl_ls = v();
      pos.z = v();
      p.positions.positions.push_back(pos);
    }

    // Clusters 0 and 2 go to ls_clusters and cluster 1 to wc_clusters. The collections differ in
    // length as well as content, so exchanging them cannot pass.
    for (int i = 0; i < 3; ++i) {
      TDCCluster t;
      t.start_time_ns = v.integer();
      t.stop_time_ns = v.integer();
      t.mean_time_ns = v();
      t.n_hits = static_cast<short>(v.integer());
      // Negative on purpose of the check: the sign has to survive the file along with the size of
      // the number.
      t.n_long_hits = static_cast<short>(-v.integer());
      t.long_hits_avg = v();
      for (int k = 0; k < 8; ++k)
        t.multiplicity[k] = static_cast<unsigned char>(200 + 7 * k + i);
      (i == 1 ? p.tdc_clusters.wc_clusters : p.tdc_clusters.ls_clusters).push_back(t);
    }
    return p;
  }

}

// Goes through the output and source modules only: records are put into events, written, then
// compared with a second set from make_products. The writer sits in its own block, so it is
// finished and destroyed before the source opens the file.
TEST(Records, EveryFieldOfEveryRecordSurvivesAnEventFile)
{
  auto const dir = trevan::test::fresh_dir("trevan-records");
  auto const file = (dir / "records.root").string();
  {
    auto out = trevan::test::make_output("RootOutput", "fileName: \"" + file + "\"");
    art::RunPrincipal run{ art::RunID{ 7 } };
    out->doBeginRun(run);
    for (int event = 1; event <= 3; ++event) {
      auto p = make_products(event);
      art::EventPrincipal ep{ art::EventID{ 7, 0, static_cast<art::EventNumber_t>(event) } };
      // The event gets a copy. Label, instance and process name given here identify the product;
      // the reading half looks it up by the first two.
      ep.put(std::make_unique<Clusters>(p.clusters), "cluster", "", "reco");
      ep.put(std::make_unique<Waveforms>(p.waveforms), "waveform", "", "reco");
      ep.put(std::make_unique<RunInfo>(p.run_info), "runinfo", "", "reco");
      ep.put(std::make_unique<Positions>(p.positions), "position", "", "reco");
      ep.put(std::make_unique<TDCClusters>(p.tdc_clusters), "tdccluster", "", "reco");
      out->doEvent(ep);
    }
    out->doEndRun(run);
    // Comes after the last run has ended and before the file is opened for reading.
    out->doEndJob();
  }

  auto source = trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ file }));
  for (int event = 1; event <= 3; ++event) {
    SCOPED_TRACE("event " + std::to_string(event));
    // Built anew from the event number instead of kept from the writing half, which works because
    // make_products gives the same values each time.
    auto const want = make_products(event);
    auto ep = source->readNext();
    // Stops the test if the file holds too few events; the lines below dereference ep.
    ASSERT_TRUE(ep);

    auto const* clusters = ep->findProduct<Clusters>("cluster", "");
    ASSERT_TRUE(clusters != nullptr);
    expect_same(*clusters, want.clusters);

    auto const* w = ep->findProduct<Waveforms>("waveform", "");
    ASSERT_TRUE(w != nullptr);
    expect_same(*w, want.waveforms);

    auto const* info = ep->findProduct<RunInfo>("runinfo", "");
    ASSERT_TRUE(info != nullptr);
    EXPECT_EQ(info->run_number, want.run_info.run_number);
    EXPECT_EQ(info->event_number, want.run_info.event_number);
    EXPECT_EQ(info->run_time_s, want.run_info.run_time_s);
    EXPECT_EQ(info->live_time_s, want.run_info.live_time_s);
    EXPECT_EQ(info->n_events, want.run_info.n_events);

    auto const* positions = ep->findProduct<Positions>("position", "");
    ASSERT_TRUE(positions != nullptr);
    // The sizes must agree before the loop, which indexes both vectors with one counter. ASSERT
    // ends the test here, where EXPECT would go on and could read past the shorter one.
    ASSERT_EQ(positions->positions.size(), want.positions.positions.size());
    for (std::size_t i = 0; i < positions->positions.size(); ++i) {
      auto const& a = positions->positions[i];
      auto const& b = want.positions.positions[i];
      EXPECT_EQ(a.total_charge, b.total_charge);
      for (int ch = 0; ch < 40; ++ch)
        EXPECT_EQ(a.normalized_charge[ch], b.normalized_charge[ch]);
      EXPECT_EQ(a.x_col, b.x_col);
      EXPECT_EQ(a.y_col, b.y_col);
      EXPECT_EQ(a.x_ls, b.x_ls);
      EXPECT_EQ(a.y_ls, b.y_ls);
      EXPECT_EQ(a.lkl_ls, b.lkl_ls);
      EXPECT_EQ(a.z, b.z);
    }

    auto const* tdc = ep->findProduct<TDCClusters>("tdccluster", "");
    ASSERT_TRUE(tdc != nullptr);
    // Pairs of pointers let one loop body compare both collections without copying them.
    for (auto [got, expected] :
         { std::pair{ &tdc->ls_clusters, &want.tdc_clusters.ls_clusters },
           std::pair{ &tdc->wc_clusters, &want.tdc_clusters.wc_clusters } }) {
      ASSERT_EQ(got->size(), expected->size());
      for (std::size_t i = 0; i < got->size(); ++i) {
        auto const& a = (*got)[i];
        auto const& b = (*expected)[i];
        EXPECT_EQ(a.start_time_ns, b.start_time_ns);
        EXPECT_EQ(a.stop_time_ns, b.stop_time_ns);
        EXPECT_EQ(a.mean_time_ns, b.mean_time_ns);
        EXPECT_EQ(a.n_hits, b.n_hits);
        EXPECT_EQ(a.n_long_hits, b.n_long_hits);
        EXPECT_EQ(a.long_hits_avg, b.long_hits_avg);
        for (int k = 0; k < 8; ++k)
          EXPECT_EQ(a.multiplicity[k], b.multiplicity[k]);
      }
    }
  }
  // A fourth event would mean that something was written twice.
  EXPECT_FALSE(source->readNext());
  std::filesystem::remove_all(dir);
}

namespace {

  // The values TTree::Draw gives for an expression over all entries.
  std::vector<double> draw(TTree& tree, std::string const& expression,
                           std::string const& selection = "")
  {
    // With "goff" nothing is plotted and the values stay in the tree's buffer. The count is
    // negative if ROOT cannot evaluate the expression; the loop then does not run and the result
    // is empty, so the EXPECT is what tells an error from a selection without values.
    auto const n = tree.Draw(expression.c_str(), selection.c_str(), "goff");
    EXPECT_GE(n, 0) << expression;
    std::vector<double> values;
    for (Long64_t i = 0; i < n; ++i)
      values.push_back(tree.GetV1()[i]);
    // A copy, because the next Draw on the tree reuses the buffer behind GetV1. Floats turn into
    // doubles without loss, so the callers can compare with ==.
    return values;
  }

}

// Reads the file with ROOT alone, without the source, so what counts is the layout on disk. The
// expected lists are built in the order in which Draw walks the tree: by event, then by the
// containers from the outside in.
TEST(Records, PlainRootDrawsTheStoredMembersRight)
{
  auto const dir = trevan::test::fresh_dir("trevan-records-draw");
  auto const file = (dir / "records.root").string();
  {
    auto out = trevan::test::make_output("RootOutput", "fileName: \"" + file + "\"");
    for (int event = 1; event <= 3; ++event) {
      auto p = make_products(event);
      art::EventPrincipal ep{ art::EventID{ 7, 0, static_cast<art::EventNumber_t>(event) } };
      ep.put(std::make_unique<Clusters>(p.clusters), "cluster", "", "reco");
      ep.put(std::make_unique<Waveforms>(p.waveforms), "waveform", "", "reco");
      out->doEvent(ep);
    }
    out->doEndJob();
  }
  // Open can give null or a file object marked as a zombie, so both are checked before use.
  std::unique_ptr<TFile> f{ TFile::Open(file.c_str()) };
  ASSERT_TRUE(f && !f->IsZombie());
  // The default compression: ZSTD level 1 (ROOT's algorithm * 100 + level).
  EXPECT_EQ(f->GetCompressionSettings(), 501);
  // The tree belongs to the file and dies with it, so all drawing has to be done before f is
  // reset.
  auto* tree = f->Get<TTree>("Events");
  ASSERT_TRUE(tree);
  // The name joins type, label, instance and process with underscores; the instance is empty,
  // hence the two in a row. The dot at the end separates it from the member names in the
  // expressions below.
  std::string const w = "zorvOnlineWaveforms_waveform__reco.";
  std::string const c = "zorvOnlineClusters_cluster__reco.";
  // The event was given zorv::Online::Waveforms, yet the branch holds the stored form: the output
  // converts it.
  EXPECT_STREQ(tree->GetBranch(w.c_str())->GetClassName(),
               "art::Wrapper<zorv::Online::stored::Waveforms>");
  EXPECT_STREQ(tree->GetBranch(c.c_str())->GetClassName(),
               "art::Wrapper<zorv::Online::stored::Clusters>");

  // Over the three events this gives 3 values for ch3_k7, 96 for ch3, none for ch0 and 3072 for
  // every. Event 2 has no cluster, so the PMT lists get 3 + 0 + 3 values and the peak lists 6 + 0
  // + 6.
  std::vector<double> ch3_k7, ch3, ch0, every, pmt7_charge, pmt7_psd2, heights, peak_clusters;
  for (int event = 1; event <= 3; ++event) {
    auto const p = make_products(event);
    ch3_k7.push_back(p.waveforms.wf[3][7]);
    ch3.insert(ch3.end(), p.waveforms.wf[3].begin(), p.waveforms.wf[3].end());
    ch0.insert(ch0.end(), p.waveforms.wf[0].begin(), p.waveforms.wf[0].end());
    for (auto const& v : p.waveforms.wf)
      every.insert(every.end(), v.begin(), v.end());
    for (int i = 0; i < static_cast<int>(p.clusters.clusters.size()); ++i) {
      auto const& k = p.clusters.clusters[i];
      pmt7_charge.push_back(k.pmts[7].charge);
      pmt7_psd2.push_back(k.pmts[7].psd[2]);
      for (auto const& peak : k.peaks) {
        heights.push_back(peak.height);
        // The index counts within one event and starts again at 0 in the next. With 1, 2 and 3
        // peaks in the clusters, an event contributes 0, 1, 1, 2, 2, 2.
        peak_clusters.push_back(i);
      }
    }
  }
  // wf[channel][sample], as the record indexes it.
  EXPECT_EQ(draw(*tree, w + "obj.wf[3][7]"), ch3_k7);
  EXPECT_EQ(draw(*tree, w + "obj.wf[3]"), ch3);
  EXPECT_EQ(draw(*tree, w + "obj.wf[0]"), ch0); // channel 0 is empty in every event
  EXPECT_EQ(draw(*tree, w + "obj.wf"), every);
  // A cluster's PMT entry of a channel, and its peaks.
  EXPECT_EQ(draw(*tree, c + "obj.pmts.charge", c + "obj.pmts.channel==7"), pmt7_charge);
  // The empty brackets run over the PMT entries while [2] picks one element of each entry's psd.
  EXPECT_EQ(draw(*tree, c + "obj.pmts.psd[][2]", c + "obj.pmts.channel==7"), pmt7_psd2);
  EXPECT_EQ(draw(*tree, c + "obj.peaks.height"), heights);
  EXPECT_EQ(draw(*tree, c + "obj.peaks.cluster"), peak_clusters);
  // Closes the file before its directory is removed.
  f.reset();
  std::filesystem::remove_all(dir);
}

namespace {

  // One event's raw fragments: with metadata and payload, and empty.
  std::vector<artdaq::Fragment> make_fragments(int event)
  {
    struct Metadata
    {
      std::uint64_t words[3];
    };
    // The second fragment stays as default-constructed, so the collection also holds one with
    // neither metadata nor payload.
    std::vector<artdaq::Fragment> f(2);
    f[0] = artdaq::Fragment{ static_cast<std::uint64_t>(event), 7, 1, 1000u + event };
    f[0].setMetadata(Metadata{ { 1, 2, static_cast<std::uint64_t>(event) } });
    // Sizes the payload before the loop writes to it. The factor k + event runs from 1 to 5 in
    // event 1 and from 3 to 7 in event 3, so no payload word is zero and the five differ.
    f[0].resize(5);
    for (int k = 0; k < 5; ++k)
      f[0].dataBegin()[k] = 0x0123456789ABCDEFull * (k + event);
    return f;
  }

}

TEST(Records, FilesWrittenBeforeTheStoredFormsStillRead)
{
  // Written as RootOutput wrote the records and the fragments before their stored forms: their
  // own wrappers, split, collections object-wise.
  for (char const* dict : { "libtrevan_ArtModules_dict.so", "libartdaq-core_Data_dict.so" })
    ASSERT_EQ(gSystem->Load((std::string{ TREVAN_BINARY_DIR } + "/lib/" + dict).c_str()), 0);
  auto const dir = trevan::test::fresh_dir("trevan-records-old");
  auto const file = (dir / "old.root").string();
  {
    TFile f{ file.c_str(), "RECREATE", "", 101 };
    // The file owns the tree, since it was the current directory when the tree was made; there is
    // nothing to delete here.
    auto* events = new TTree("Events", "events");
    struct
    {
      ULong64_t time = 0;
      UInt_t run = 7, subRun = 0, event = 0;
    } aux;
    // The leaf list describes memory, so it must follow the members of aux in order and width: l
    // is a 64-bit and i a 32-bit unsigned integer. With the widest member first there is no
    // padding between them.
    events->Branch("EventAuxiliary", &aux, "time/l:run/i:subRun/i:event/i");
    art::Wrapper<Waveforms> waveforms;
    art::Wrapper<Clusters> clusters;
    art::Wrapper<std::vector<artdaq::Fragment>> fragments;
    // Branch takes the address of a pointer to the object. These pointers and the wrappers must
    // therefore stay in place until the last Fill; the loop assigns new contents to the same
    // wrappers.
    void* w = &waveforms;
    void* c = &clusters;
    void* r = &fragments;
    // A setting of the whole process, so the old value is kept and put back after the last Fill.
    // Left changed, it would also alter how later tests write.
    bool const member_wise = TVirtualStreamerInfo::SetStreamMemberWise(false);
    events->Branch("zorvOnlineWaveforms_waveform__reco.", "art::Wrapper<zorv::Online::Waveforms>",
                   &w, 16384, 99);
    events->Branch("zorvOnlineClusters_cluster__reco.", "art::Wrapper<zorv::Online::Clusters>", &c,
                   16384, 99);
    events->Branch("artdaqFragments_daq_V1720_DAQ.", "art::Wrapper<std::vector<artdaq::Fragment> >",
                   &r, 16384, 99);
    for (int event = 1; event <= 3; ++event) {
      auto p = make_products(event);
      aux.event = event;
      waveforms = art::Wrapper<Waveforms>{ std::make_unique<Waveforms>(p.waveforms) };
      clusters = art::Wrapper<Clusters>{ std::make_unique<Clusters>(p.clusters) };
      fragments = art::Wrapper<std::vector<artdaq::Fragment>>{
        std::make_unique<std::vector<artdaq::Fragment>>(make_fragments(event))
      };
      // Writes the current contents of aux and the three wrappers as one entry, so all four must
      // be set for the event before this.
      events->Fill();
    }
    TVirtualStreamerInfo::SetStreamMemberWise(member_wise);
    // ROOT does not save a tree by itself when the file closes. The block then ends and closes the
    // file before the source opens it.
    events->Write();
  }
  auto source = trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ file }));
  for (int event = 1; event <= 3; ++event) {
    SCOPED_TRACE("event " + std::to_string(event));
    auto const want = make_products(event);
    auto ep = source->readNext();
    ASSERT_TRUE(ep);
    // The request is for the same record type as with a new file: the reader hides which form lies
    // on disk.
    auto const* clusters = ep->findProduct<Clusters>("cluster", "");
    ASSERT_TRUE(clusters != nullptr);
    expect_same(*clusters, want.clusters);
    auto const* w = ep->findProduct<Waveforms>("waveform", "");
    ASSERT_TRUE(w != nullptr);
    expect_same(*w, want.waveforms);
    auto const* raw = ep->findProduct<std::vector<artdaq::Fragment>>("daq", "V1720");
    ASSERT_TRUE(raw != nullptr);
    EXPECT_EQ(*raw, make_fragments(event));
  }
  EXPECT_FALSE(source->readNext());
  std::filesystem::remove_all(dir);
}

// First shows that an undamaged stored form restores to the same records, then damages one thing
// at a time and expects an exception. Without the first step a restore that refused everything
// would pass.
TEST(Records, StoredFormsThatDoNotMakeWholeRecordsAreRefused)
{
  namespace stored = zorv::Online::stored;
  Counter v;
  Clusters two;
  two.gps_time = 1;
  // Two clusters with 2 and 1 peaks: valid cluster indices are 0 and 1, and there are 80 PMT
  // entries, 40 for each cluster.
  two.clusters = { make_cluster(v, 2), make_cluster(v, 1) };
  auto const good = stored::store(two);
  expect_same(stored::restore(good), two);

  struct Case
  {
    char const* what;
    std::function<void(stored::Clusters&)> spoil;
  };
  // Each change breaks one rule. A peak's cluster of 2 or -1 lies just outside 0 to 1, and channel
  // 40 just outside 0 to 39. If the 40 entries of a cluster follow one another, entry 41 is
  // channel 1 of the second cluster, so naming it 0 repeats one channel and loses another while
  // the count stays right.
  Case const cases[] = {
    { "peak of a cluster that is not there", [](auto& s) { s.peaks.back().cluster = 2; } },
    { "peak of a negative cluster", [](auto& s) { s.peaks.front().cluster = -1; } },
    { "PMT entry missing", [](auto& s) { s.pmts.pop_back(); } },
    { "PMT entry twice", [](auto& s) { s.pmts[41].channel = 0; } },
    { "PMT channel out of range", [](auto& s) { s.pmts[3].channel = 40; } },
    { "PMT of a cluster that is not there", [](auto& s) { s.pmts[50].cluster = 5; } },
    { "clusters without their PMT entries", [](auto& s) { s.clusters.emplace_back(); } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the damage of one does not carry over into the next.
    auto bad = good;
    c.spoil(bad);
    EXPECT_THROW(stored::restore(bad), cet::exception);
  }

  auto const waveforms = stored::store(make_products(1).waveforms);
  // Restores from a temporary copy, which leaves waveforms whole for the cases after it.
  expect_same(stored::restore(stored::Waveforms{ waveforms }), make_products(1).waveforms);
  // A reader's own stored form is taken over: the records hold its vectors, not copies.
  auto own_waveforms = waveforms;
  float const* const channel_0 = own_waveforms.wf[0].data();
  auto const taken_waveforms = stored::restore(std::move(own_waveforms));
  expect_same(taken_waveforms, make_products(1).waveforms);
  EXPECT_EQ(taken_waveforms.wf[0].data(), channel_0);
  auto short_of_a_channel = waveforms;
  short_of_a_channel.wf.pop_back();
  EXPECT_THROW(stored::restore(std::move(short_of_a_channel)), cet::exception);

  // Fragments with and without metadata, with and without payload.
  struct Metadata
  {
    std::uint64_t words[4];
  };
  std::vector<artdaq::Fragment> fragments(3);
  fragments[0] = artdaq::Fragment{ 5, 1, 3, 77 };
  fragments[0].setMetadata(Metadata{ { 1, 2, 3, 4 } });
  fragments[0].resize(3);
  fragments[0].dataBegin()[2] = 0xFFFFFFFFFFFFFFFFull;
  fragments[1] = artdaq::Fragment{ 5, 2, 1, 78 };
  fragments[1].resize(2);
  fragments[1].dataBegin()[0] = 9;
  // The third fragment was never touched, so it goes in with no words at all.
  auto const words = artdaq::stored::store(fragments);
  // Four metadata words and three payload words lie in one vector.
  EXPECT_EQ(words.vals_[0].size(), 7u);
  EXPECT_EQ(artdaq::stored::restore(artdaq::stored::Fragments{ words }), fragments);
  auto own_words = words;
  // Taken before the move. A moved vector hands its buffer on, so the address can be looked for in
  // the restored fragment.
  auto const* const first_words = own_words.vals_[0].data();
  auto const taken = artdaq::stored::restore(std::move(own_words));
  EXPECT_EQ(taken, fragments);
  // The metadata comes first in the buffer, so stepping back its 4 words from the payload must
  // land on the first word of the vector that was moved in.
  EXPECT_EQ(taken[0].dataBegin() - taken[0].sizeOfMetadata(), first_words);
  struct FragmentCase
  {
    char const* what;
    std::function<void(artdaq::stored::Fragments&)> spoil;
  };
  // The second case claims 3 metadata words where only 2 words exist. The third claims 90 of 100,
  // which would fit, so only a limit on the metadata itself can refuse it.
  FragmentCase const fragment_cases[] = {
    { "a fragment without its words", [](auto& s) { s.vals_.pop_back(); } },
    { "metadata longer than the words", [](auto& s) { s.fragments[1].metadata_words_ = 3; } },
    { "metadata longer than any board writes",
      [](auto& s) {
        s.vals_[2].resize(100);
        s.fragments[2].metadata_words_ = 90;
      } },
  };
  for (auto const& c : fragment_cases) {
    SCOPED_TRACE(c.what);
    auto bad = words;
    c.spoil(bad);
    EXPECT_THROW(artdaq::stored::restore(std::move(bad)), cet::exception);
  }
}

// The reconstruction records survive an event file field by field: Clusters with their peaks
// and all 40 per-channel PMT entries, Waveforms with empty and filled channels, RunInfo,
// Positions and TDCClusters.

#include "test/io/Plugins.h"

#include "ArtModules/OnlineEvent.hh"
#include "test/common/JobRunner.h"
#include "test/common/RecordComparisons.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

  using namespace zorv::Online;
  using trevan::test::expect_same;
  using trevan::test::fhicl_names;

  // Hands out distinct values, so that a field read into the wrong place shows.
  struct Counter
  {
    float next = 0.5f;
    float operator()() { return next += 1.25f; }
    int integer() { return static_cast<int>(operator()() * 4); }
  };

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
    for (int i = 0; i < n_peaks; ++i)
      c.peaks.push_back(Peak{ v.integer(), v() });
    for (int ch = 0; ch < 40; ++ch) {
      auto& pmt = c.pmts[ch];
      if (ch % 7 == 3) {
        // A channel without data: -100 everywhere.
        pmt.charge = pmt.abs_charge = -100;
        for (auto& f : pmt.psd)
          f = -100;
        continue;
      }
      pmt.charge = v();
      pmt.abs_charge = v();
      for (auto& f : pmt.psd)
        f = v();
    }
    return c;
  }

  struct Products
  {
    Clusters clusters;
    Waveforms waveforms;
    RunInfo run_info;
    Positions positions;
    TDCClusters tdc_clusters;
  };

  Products make_products(int event)
  {
    Counter v{ static_cast<float>(event) };
    Products p;
    p.clusters.gps_time = 1.7e9 + 0.123456789 * event;
    // Event 2 has no cluster: an empty collection is a valid product.
    if (event != 2)
      for (int i = 0; i < 3; ++i)
        p.clusters.clusters.push_back(make_cluster(v, 1 + i));

    auto& w = p.waveforms;
    w.sample_ns = 4;
    w.pre_samples = 10;
    w.post_samples = 22;
    for (int k = 0; k < 32; ++k) {
      w.times_ns.push_back((k - 10) * 4.f);
      w.sum.push_back(0);
    }
    for (int ch = 0; ch < 40; ++ch) {
      if (ch % 5 == 0) continue; // left empty
      for (int k = 0; k < 32; ++k) {
        w.wf[ch].push_back(v());
        w.sum[k] += w.wf[ch].back();
      }
    }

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

    for (int i = 0; i < 3; ++i) {
      TDCCluster t;
      t.start_time_ns = v.integer();
      t.stop_time_ns = v.integer();
      t.mean_time_ns = v();
      t.n_hits = static_cast<short>(v.integer());
      t.n_long_hits = static_cast<short>(-v.integer());
      t.long_hits_avg = v();
      for (int k = 0; k < 8; ++k)
        t.multiplicity[k] = static_cast<unsigned char>(200 + 7 * k + i);
      (i == 1 ? p.tdc_clusters.wc_clusters : p.tdc_clusters.ls_clusters).push_back(t);
    }
    return p;
  }

}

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
      ep.put(std::make_unique<Clusters>(p.clusters), "cluster", "", "reco");
      ep.put(std::make_unique<Waveforms>(p.waveforms), "waveform", "", "reco");
      ep.put(std::make_unique<RunInfo>(p.run_info), "runinfo", "", "reco");
      ep.put(std::make_unique<Positions>(p.positions), "position", "", "reco");
      ep.put(std::make_unique<TDCClusters>(p.tdc_clusters), "tdccluster", "", "reco");
      out->doEvent(ep);
    }
    out->doEndRun(run);
    out->doEndJob();
  }

  auto source = trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ file }));
  for (int event = 1; event <= 3; ++event) {
    SCOPED_TRACE("event " + std::to_string(event));
    auto const want = make_products(event);
    auto ep = source->readNext();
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
  EXPECT_FALSE(source->readNext());
  std::filesystem::remove_all(dir);
}

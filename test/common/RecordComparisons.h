/*
 * Compares a computed record with the wanted one through gtest expectations, so that one run can
 * report several differing fields. The two expect_same overloads walk the records and pass float
 * values to same_bits. Differing cluster or peak counts end a comparison early, because elements
 * are then read by index from both sides.
 */
#ifndef trevan_test_common_RecordComparisons_h
#define trevan_test_common_RecordComparisons_h

// Comparisons of the reconstruction records field by field and bit for bit (a NaN equals the
// same NaN, -0 differs from 0), each difference reported with where it is.

#include "ArtModules/OnlineEvent.hh"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace trevan::test {

  using zorv::Online::Clusters;
  using zorv::Online::logical_channels;
  using zorv::Online::psd_windows;
  using zorv::Online::Waveforms;

  inline bool same_bits(float a, float b)
  {
    // Operator == would not do: it finds a NaN unequal to itself and 0 equal to -0.
    return std::memcmp(&a, &b, sizeof a) == 0;
  }

  inline bool same_bits(std::vector<float> const& a, std::vector<float> const& b)
  {
    // Sizes come first because memcmp takes its length from a alone. Empty vectors skip it, as
    // their data() may be null, which memcmp must not be given.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
  }

  inline void expect_same(Clusters const& got, Clusters const& want)
  {
    EXPECT_EQ(got.gps_time, want.gps_time);
    // ASSERT returns from this function only; the calling test goes on.
    ASSERT_EQ(got.clusters.size(), want.clusters.size());
    for (std::size_t c = 0; c < got.clusters.size(); ++c) {
      // Holds for one pass of the loop and names the cluster in failures below.
      SCOPED_TRACE(testing::Message() << "cluster " << c);
      auto const& a = got.clusters[c];
      auto const& b = want.clusters[c];
      EXPECT_EQ(a.start_time_ns, b.start_time_ns);
      EXPECT_EQ(a.stop_time_ns, b.stop_time_ns);
      EXPECT_EQ(a.cluster_rep, b.cluster_rep);
      EXPECT_TRUE(same_bits(a.mean_time_ns, b.mean_time_ns))
        << a.mean_time_ns << " " << b.mean_time_ns;
      EXPECT_TRUE(same_bits(a.rms_time_ns, b.rms_time_ns)) << a.rms_time_ns << " " << b.rms_time_ns;
      EXPECT_TRUE(same_bits(a.charge, b.charge)) << a.charge << " " << b.charge;
      EXPECT_TRUE(same_bits(a.abs_charge, b.abs_charge));
      for (int n = 0; n < psd_windows; ++n)
        EXPECT_TRUE(same_bits(a.psd[n], b.psd[n])) << "psd " << n;
      // A mismatch here also leaves the channels of this cluster and the later clusters
      // uncompared.
      ASSERT_EQ(a.peaks.size(), b.peaks.size());
      for (std::size_t p = 0; p < a.peaks.size(); ++p) {
        EXPECT_EQ(a.peaks[p].time_ns, b.peaks[p].time_ns) << "peak " << p;
        EXPECT_TRUE(same_bits(a.peaks[p].height, b.peaks[p].height)) << "peak " << p;
      }
      for (int k = 0; k < logical_channels; ++k) {
        EXPECT_TRUE(same_bits(a.pmts[k].charge, b.pmts[k].charge)) << "channel " << k;
        EXPECT_TRUE(same_bits(a.pmts[k].abs_charge, b.pmts[k].abs_charge)) << "channel " << k;
        for (int n = 0; n < psd_windows; ++n)
          EXPECT_TRUE(same_bits(a.pmts[k].psd[n], b.pmts[k].psd[n]))
            << "channel " << k << " psd " << n;
      }
    }
  }

  inline void expect_same(Waveforms const& got, Waveforms const& want)
  {
    EXPECT_TRUE(same_bits(got.sample_ns, want.sample_ns));
    EXPECT_EQ(got.pre_samples, want.pre_samples);
    EXPECT_EQ(got.post_samples, want.post_samples);
    EXPECT_TRUE(same_bits(got.times_ns, want.times_ns));
    EXPECT_TRUE(same_bits(got.sum, want.sum));
    // A channel of another length fails in same_bits instead of being read past its end.
    for (int k = 0; k < logical_channels; ++k)
      EXPECT_TRUE(same_bits(got.wf[k], want.wf[k])) << "channel " << k;
  }

} // namespace trevan::test

#endif

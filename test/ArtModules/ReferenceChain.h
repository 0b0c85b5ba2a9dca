/*
 * Recomputes, one plain loop at a time, the records that a test compares with the modules' output.
 * waveforms() turns digitizer fragments and gains into one scaled, baseline-free trace per logical
 * channel and their sum. cluster() takes such a record, searches the smoothed sum for stretches
 * above threshold and measures each stretch on the unsmoothed sum and on the channel traces. The
 * two functions share no state. The order of the float operations and the points where doubles are
 * rounded to float belong to the result, so regrouping them can change its last bits.
 */
#ifndef test_ArtModules_ReferenceChain_h
#define test_ArtModules_ReferenceChain_h

// The reconstruction chain written the plain way, step after step, with the plain pulse-shape
// helpers: the yardstick that the modules' fused and reordered loops must meet bit for bit.

#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/PulseShape.hh"
#include "Data/V172xFragment.hh"
#include "artdaq-core/Data/Fragment.hh"
#include "test/common/RecordComparisons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace trevan::test::reference {

  using zorv::Online::Cluster;
  using zorv::Online::Clusters;
  using zorv::Online::Waveforms;

  // mov_avg and stairs count samples while gwidth_us is in microseconds; threshold applies to the
  // smoothed sum, and delta goes unchanged to the peak finder.
  struct ClusterSettings
  {
    std::size_t mov_avg;
    int stairs;
    int gwidth_us;
    float delta;
    float threshold;
  };

  // Needs stairs of at least 1, since it divides by it, and a gate of at least one sample, or the
  // search would not advance.
  inline Clusters cluster(Waveforms const& W, ClusterSettings const& p, double gps_time)
  {
    using namespace zorv::detail;
    auto const& S = W.sum;
    std::vector<float> const M = moving_avg(S.cbegin(), S.cend(), p.mov_avg);
    // The gate in whole samples, truncated: 1 us at 4 ns per sample is 250.
    std::size_t const g = static_cast<std::size_t>(static_cast<int>(
      static_cast<double>(p.gwidth_us) * 1000.0 / static_cast<double>(W.sample_ns)));
    std::size_t const h = p.mov_avg / 2;
    std::size_t const stairs = static_cast<std::size_t>(p.stairs);
    int windows[9];
    // Prompt windows of 80 to 120 ns in steps of 5, truncated to samples: at 4 ns, 80 gives 20, 85
    // gives 21 and 90 gives 22.
    for (int n = 0; n < 9; ++n)
      windows[n] = static_cast<int>(static_cast<float>(80 + 5 * n) / W.sample_ns);
    int const t = static_cast<int>(W.sample_ns);
    // The sizes are unsigned, so a short trace must yield 0 here and not wrap around. Starting
    // below this bound, one gate step still leaves stairs samples ahead for the mean taken there.
    auto const bound = [&] { return M.size() > g + stairs ? M.size() - g - stairs : 0; };

    Clusters out;
    out.gps_time = gps_time;
    std::size_t i = stairs;
    while (i < bound()) {
      if (M[i] < p.threshold) {
        i = i + 1;
        continue;
      }
      std::size_t const i0 = i;
      int c_rep = 0;
      while (i < bound()) {
        // The step comes before the test, so a cluster is at least one gate long. Three steps of
        // 250 samples give a c_size of 750.
        i = i + g;
        c_rep = c_rep + 1;
        double A = 0.;
        for (std::size_t k = i - stairs; k <= i + stairs - 1; ++k)
          A += static_cast<double>(M[k]);
        A = A / 2.0 / static_cast<double>(p.stairs);
        float const rhs =
          static_cast<float>(p.mov_avg) * p.threshold / static_cast<float>(p.stairs);
        // Both the sample and the mean of the 2 * stairs samples around it must be low to close
        // the cluster; otherwise it runs on to the bound.
        if (M[i] < p.threshold && A < rhs) break;
      }
      std::size_t const c_size = static_cast<std::size_t>(c_rep) * g;
      std::size_t const c_start = i0 + h;
      auto const it = S.cbegin() + static_cast<long>(c_start);

      Cluster c{};
      // The signed cast keeps times before the trigger negative: with 1000 pre-trigger samples of
      // 4 ns, a c_start of 950 gives -200 ns.
      c.start_time_ns = static_cast<int>(
        W.sample_ns * static_cast<float>(static_cast<long>(c_start) - W.pre_samples));
      c.stop_time_ns = static_cast<int>(static_cast<float>(c.start_time_ns) +
                                        W.sample_ns * static_cast<float>(c_size));
      c.mean_time_ns = meantime(it, c_size, t);
      c.rms_time_ns = rms(it, c_size, t);
      c.cluster_rep = c_rep;
      c.charge = fcharge(it, c_size);
      c.abs_charge = fabs_charge(it, c_size);
      for (int n = 0; n < 9; ++n)
        c.psd[n] = psd_f(it, c_size, windows[n], S.cend());
      for (int k = 0; k < 40; ++k) {
        auto const& wf = W.wf[k];
        if (wf.empty()) {
          // -100 marks a channel that has no trace, which tells it from a measured charge of zero.
          c.pmts[k].charge = -100.f;
          c.pmts[k].abs_charge = -100.f;
          for (float& f : c.pmts[k].psd)
            f = -100.f;
          continue;
        }
        auto const wit = wf.cbegin() + static_cast<long>(c_start);
        c.pmts[k].charge = fcharge(wit, c_size);
        c.pmts[k].abs_charge = fabs_charge(wit, c_size);
        for (int n = 0; n < 9; ++n)
          c.pmts[k].psd[n] = psd_f(wit, c_size, windows[n], wf.cend());
      }
      c.peaks =
        peak_finder(M.cbegin() + static_cast<long>(i0), M.cbegin() + static_cast<long>(i0 + c_size),
                    it, it + static_cast<long>(c_size), static_cast<int>(i), stairs, p.delta, t,
                    static_cast<int>(h));
      // The subtracted term is the cluster's start counted from the first sample of the record: a
      // start at 800 ns with 1000 pre-trigger samples of 4 ns gives 4800.
      for (auto& peak : c.peaks)
        peak.time_ns = static_cast<int>(
          static_cast<float>(peak.time_ns) -
          (static_cast<float>(c.start_time_ns) + W.sample_ns * static_cast<float>(W.pre_samples)));
      out.clusters.push_back(c);
      i = i + 1;
    }
    return out;
  }

  // OnlineWaveform's product, step by step; nullopt where the module puts nothing.
  inline std::optional<Waveforms> waveforms(std::vector<artdaq::Fragment> const& frags,
                                            std::array<float, 40> const& gains,
                                            std::vector<float> const& limits_us = {})
  {
    using zorv::V172xFragment;
    Waveforms W{};
    std::size_t len = 100000000;
    // All channels are cut to the shortest record. Without fragments the loop below does not run
    // and an empty record is returned, not nullopt.
    for (auto const& f : frags)
      len = std::min(len, V172xFragment{ f }.adc_values_for_channel());
    for (std::size_t i = 0; i < frags.size(); ++i) {
      auto const& f = frags[i];
      if (!f.hasMetadata()) return std::nullopt;
      auto const& md = *f.metadata<V172xFragment::metadata>();
      if (i == 0) {
        W.sample_ns = static_cast<float>(1000 / md.sample_rate_MHz);
        // post_trigger is a percentage: 80 of 1000 samples leaves 800 after the trigger and 200
        // before it. The product is taken in 64 bits.
        W.post_samples = static_cast<int>(static_cast<std::uint64_t>(md.post_trigger) * len / 100);
        W.pre_samples = static_cast<int>(len) - W.post_samples;
        W.sum.assign(len, 0.f);
        W.times_ns.resize(len);
        float acc = W.sample_ns * static_cast<float>(-W.pre_samples);
        for (std::size_t k = 0; k < len; ++k) {
          // The times are summed up step by step; multiplying k by the sample width could round
          // differently.
          W.times_ns[k] = acc;
          acc += W.sample_ns;
        }
      }
      int start = 0, end = 0;
      if (limits_us.empty()) {
        // By default the baseline ends 0.5 us before the trigger: at 250 MHz and 200 pre-trigger
        // samples it covers samples 0 to 74.
        end = W.pre_samples - static_cast<int>(md.sample_rate_MHz * 0.5);
      } else {
        start = static_cast<int>(static_cast<float>(W.pre_samples) +
                                 limits_us[0] * static_cast<float>(md.sample_rate_MHz));
        end = static_cast<int>(static_cast<float>(W.pre_samples) +
                               limits_us[1] * static_cast<float>(md.sample_rate_MHz));
      }
      V172xFragment const v{ f };
      for (int ch = 0; ch < 8; ++ch) {
        int const lg = v.board_id() * 8 + ch;
        // The negated comparison also skips a gain that is NaN. A skipped channel keeps an empty
        // trace.
        if (!v.channel_present(ch) || lg > 39 || !(gains[lg] > 0.f)) continue;
        auto& wf = W.wf[lg];
        wf.resize(len);
        auto const* raw = v.chDataBegin(ch);
        for (std::size_t k = 0; k < len; ++k)
          wf[k] = static_cast<float>(raw[k]);
        // Dividing by the negative gain turns downward pulses upward. The baseline is then taken
        // from the scaled trace, so these steps cannot be swapped without changing the rounding.
        for (std::size_t k = 0; k < len; ++k)
          wf[k] = wf[k] / -gains[lg];
        double b = 0.;
        for (int k = start; k < end; ++k)
          b += static_cast<double>(wf[k]);
        float const baseline = static_cast<float>(b / static_cast<double>(end - start));
        for (std::size_t k = 0; k < len; ++k)
          wf[k] = wf[k] - baseline;
        for (std::size_t k = 0; k < len; ++k)
          W.sum[k] = W.sum[k] + wf[k];
      }
    }
    return W;
  }

  // The comparisons of records, bit for bit.
  using trevan::test::expect_same;
  using trevan::test::same_bits;

}

#endif

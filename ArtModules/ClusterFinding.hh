#ifndef trevan_ArtModules_ClusterFinding_hh
#define trevan_ArtModules_ClusterFinding_hh

// The two steps of OnlineCluster's per-event work, each usable alone:
// - find_cluster_extents: where the clusters lie on the running mean of the summed waveform;
// - fill_cluster: one cluster's charges, pulse-shape fractions, timing, per-channel charges and
//   peaks from the waveforms and the cluster's extent.
//
// A cluster opens where the running mean reaches the threshold and grows gate by gate until the
// running mean is below the threshold both at the gate boundary and on average over the `stairs`
// values on either side of it. Clusters never overlap.

#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/PulseShape.hh"
#include "ArtModules/PulseShapeKernels.hh"

#include <cstddef>
#include <iterator>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv::detail {

  // One cluster on the running mean: opened at `first`, closed at `last` (the index of the
  // gate boundary where it closed) after `gates` gates.
  struct ClusterExtent
  {
    std::size_t first;
    std::size_t last;
    int gates;

    std::size_t size(std::size_t gate) const { return static_cast<std::size_t>(gates) * gate; }
  };

  // The first index from i on, below bound, whose value is not below the threshold (a NaN is
  // not), or bound. Most of a record lies below the threshold: sixteen values are tested at a
  // time where the processor has vector compares.
  inline std::size_t next_not_below(float const* M, std::size_t i, std::size_t bound,
                                    float threshold)
  {
#if defined(__x86_64__)
    __m128 const t = _mm_set1_ps(threshold);
    while (i + 16 <= bound) {
      float const* const m = M + i;
      __m128 const below = _mm_and_ps(
        _mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(m), t), _mm_cmplt_ps(_mm_loadu_ps(m + 4), t)),
        _mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(m + 8), t), _mm_cmplt_ps(_mm_loadu_ps(m + 12), t)));
      if (_mm_movemask_ps(below) != 0xF) break;
      i += 16;
    }
#endif
    while (i < bound && M[i] < threshold)
      ++i;
    return i;
  }

  // The clusters of running mean M, in order. closing_level is the mean over 2 x stairs values
  // around a gate boundary below which a cluster closes.
  inline void find_cluster_extents(std::vector<float> const& M, std::size_t gate,
                                   std::size_t stairs, float threshold, float closing_level,
                                   std::vector<ClusterExtent>& out)
  {
    out.clear();
    // The last index from which a gate step still leaves stairs values for the closing test;
    // a running mean too short for that gives no search at all.
    std::size_t const bound = M.size() > gate + stairs ? M.size() - gate - stairs : 0;
    double const stairs_d = static_cast<double>(static_cast<int>(stairs));
    std::size_t i = stairs;
    while (i < bound) {
      i = next_not_below(M.data(), i, bound, threshold);
      if (i >= bound) break;
      std::size_t const first = i;
      int gates = 0;
      while (i < bound) {
        i += gate;
        ++gates;
        if (M[i] < threshold) {
          double around = 0.;
          for (std::size_t k = i - stairs; k < i + stairs; ++k)
            around += static_cast<double>(M[k]);
          if (around / 2.0 / stairs_d < closing_level) break;
        }
      }
      out.push_back({ first, i, gates });
      ++i;
    }
  }

  // What a cluster's quantities need to know about the event's waveforms.
  struct EventGeometry
  {
    std::size_t gate;  // gate width g in samples
    std::size_t delay; // h: delay of the running mean in samples
    int t_sample;      // sampling period in whole ns
    int prompt[n_psd]; // prompt windows of the pulse-shape fractions
  };

  // A channel that has a waveform: its logical number and first sample. The summed waveform
  // goes through the same sums as the channels, as one more lane numbered sum_lane.
  struct ChannelData
  {
    std::size_t lg;
    float const* data;
  };
  inline constexpr std::size_t sum_lane = Online::logical_channels;

  // The charge quantities of group g of the lanes over one cluster: lanes 8g to 8g + 7 (the
  // last group filled up to four or eight with repeats of its last lane), with steps of `side`
  // beside them. A channel's go to its PMT, the sum's to `sum`.
  template<class Side>
  void lane_group(ChannelData const* lanes, std::size_t n_lanes, std::size_t g, std::size_t c_start,
                  std::size_t c_size, std::size_t length, int const (&prompt)[n_psd],
                  Online::Cluster::PMT* pmts, ChargeQuantities& sum, Side& side)
  {
    constexpr std::size_t group = 8;
    std::ptrdiff_t const available = static_cast<std::ptrdiff_t>(length - c_start);
    std::size_t const first = g * group;
    std::size_t const count = n_lanes - first < group ? n_lanes - first : group;
    float const* p[group];
    for (std::size_t c = 0; c < group; ++c)
      p[c] = lanes[first + (c < count ? c : count - 1)].data + c_start;
    ChargeQuantities q[group];
    if (count > 4)
      charge_quantities_fast<8>(p, c_size, prompt, available, q, side);
    else
      charge_quantities_fast<4>(p, c_size, prompt, available, q, side);
    for (std::size_t c = 0; c < count; ++c) {
      std::size_t const lg = lanes[first + c].lg;
      if (lg == sum_lane) {
        sum = q[c];
        continue;
      }
      Online::Cluster::PMT& pmt = pmts[lg];
      pmt.charge = q[c].charge;
      pmt.abs_charge = q[c].abs_charge;
      for (std::size_t n = 0; n < n_psd; ++n)
        pmt.psd[n] = q[c].psd[n];
    }
  }

  // Fills cluster c from its extent on running mean M (smoothed with `stairs`, peak separation
  // `delta`) over waveforms W. `lanes` are the channels with data followed by the summed
  // waveform (lane sum_lane).
  inline void fill_cluster(Online::Waveforms const& W, std::vector<float> const& M,
                           ChannelData const* lanes, std::size_t n_lanes, EventGeometry const& geo,
                           ClusterExtent const& extent, std::size_t stairs, float delta,
                           PeakFinderWork& peak_work, Online::Cluster& c)
  {
    std::vector<float> const& S = W.sum;
    std::size_t const c_size = extent.size(geo.gate);
    std::size_t const c_start = extent.first + geo.delay;
    auto const first = S.cbegin() + static_cast<std::ptrdiff_t>(c_start);

    c.start_time_ns = integer_part_clamped(
      W.sample_ns * static_cast<float>(static_cast<long long>(c_start) - W.pre_samples));
    c.stop_time_ns = integer_part_clamped(static_cast<float>(c.start_time_ns) +
                                          W.sample_ns * static_cast<float>(c_size));
    c.cluster_rep = extent.gates;

    for (std::size_t k = 0; k < std::size(W.wf); ++k)
      if (W.wf[k].empty()) {
        Online::Cluster::PMT& pmt = c.pmts[k];
        pmt.charge = pmt.abs_charge = -100.f;
        for (float& f : pmt.psd)
          f = -100.f;
      }

    // The lanes' sums are limited by the processor's throughput, while the cluster's other
    // quantities are chains of dependent steps, limited by their latency: the sum's weighted
    // times, the peak finder's running mean and the times' spread are each taken beside one
    // group of lanes, whatever is left of them after. The group with the sum goes first, as the
    // spread needs the sum's absolute charge.
    auto const m_first = M.cbegin() + static_cast<std::ptrdiff_t>(extent.first);
    MovingAverage<true> peak_mean{ m_first, m_first + static_cast<std::ptrdiff_t>(c_size), stairs,
                                   peak_work.smoothed };
    SumTimes times{ first, c_size, geo.t_sample };
    ChargeQuantities charges{};
    std::size_t const groups = (n_lanes + 7) / 8;
    std::size_t done = 0;
    auto const next_group = [&](auto& side) {
      if (done == groups) return;
      std::size_t const g = done == 0 ? groups - 1 : done - 1; // the last group first
      lane_group(lanes, n_lanes, g, c_start, c_size, S.size(), geo.prompt, c.pmts, charges, side);
      ++done;
    };
    next_group(times);
    next_group(peak_mean);
    float const weighted = times.finish();
    SumSpread spread{ first, c_size, geo.t_sample, charges.abs_charge, weighted };
    next_group(spread);
    NoSide none;
    while (done < groups)
      next_group(none);
    peak_mean.finish();

    TimeMoments const time = spread.finish();
    c.mean_time_ns = time.mean_ns;
    c.rms_time_ns = time.rms_ns;
    c.charge = charges.charge;
    c.abs_charge = charges.abs_charge;
    for (std::size_t n = 0; n < n_psd; ++n)
      c.psd[n] = charges.psd[n];

    stairize_fast_into(peak_work.smoothed, stairs, peak_work.stairs);
    peaks_of_stairs(first, first + static_cast<std::ptrdiff_t>(c_size),
                    static_cast<int>(extent.last), stairs, delta, geo.t_sample,
                    static_cast<int>(geo.delay), peak_work.stairs, c.peaks);
    float const offset_ns =
      static_cast<float>(c.start_time_ns) + W.sample_ns * static_cast<float>(W.pre_samples);
    for (Online::Peak& p : c.peaks)
      p.time_ns = integer_part_clamped(static_cast<float>(p.time_ns) - offset_ns);
  }

} // namespace zorv::detail

#endif

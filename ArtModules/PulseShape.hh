#ifndef trevan_ArtModules_PulseShape_hh
#define trevan_ArtModules_PulseShape_hh

// Numerical helpers of the pulse clustering (OnlineCluster): two smoothing operations, a peak
// finder working on a coarse staircase of the smoothed waveform, and the charge quantities of a
// cluster's samples. Values are photoelectrons per sample.
//
// These functions define the arithmetic. It is part of the results that go into event files, so
// every function keeps its precision and order of operations exactly: sums marked "in double"
// convert each value to double and add in order from the first value; everything else is single
// precision. The *_into forms reuse the caller's storage and are the definitions themselves; the
// vectorised forms the module uses per event are in PulseShapeKernels.hh and must equal these
// bit for bit.
//
// Units and ranges: lengths are sample counts, t_sample the sampling period in whole ns.

#include "ArtModules/OnlineEvent.hh"
#include "cetlib_except/exception.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace zorv::detail {

  using fvec = std::vector<float>;
  using fiter = fvec::const_iterator;

  // Number of prompt windows of the pulse-shape fractions (Cluster::psd_types).
  inline constexpr std::size_t n_psd = Online::psd_windows;

  // Running mean of window m_size, written into out (its storage is reused): out[0] is the mean
  // of the first m_size values summed in double; every later element follows from its
  // predecessor as a running sum in single precision, ((out[i-1] * m) + entering) - leaving,
  // divided by m.
  inline void moving_avg_into(fiter v_start, fiter v_stop, std::size_t m_size, fvec& out)
  {
    if (m_size == 0) throw cet::exception("OnlineCluster") << "mowing avg window of 0 samples";
    std::ptrdiff_t const span = v_stop - v_start;
    std::size_t const n = span > 0 ? static_cast<std::size_t>(span) : 0;
    if (n < m_size) throw cet::exception("OnlineCluster") << "mowing avg larger than vector size";
    out.resize(n - m_size + 1);

    float const* const v = std::to_address(v_start);
    double first = 0.;
    for (std::size_t k = 0; k < m_size; ++k)
      first += static_cast<double>(v[k]);
    float prev = static_cast<float>(first / static_cast<double>(m_size));
    out[0] = prev;

    float const m = static_cast<float>(m_size);
    float* const o = out.data();
    std::size_t const count = out.size();

    // Each step waits for the previous one, so its latency is the cost. For a window that is a
    // power of two, multiplying by m and dividing by m are exact, so the running sum
    // y = out * m can be carried instead: y' = (y + entering) - leaving, out = y' / m, two
    // additions per step instead of a multiplication, two additions and a division. That holds
    // while no y' is too small for y' / m to stay exact or is not finite; a step that breaks
    // it sends the whole range back to the plain recurrence.
    if ((m_size & (m_size - 1)) == 0 && m_size <= (std::size_t{ 1 } << 20)) {
      float const inverse = 1.f / m;
      float const smallest = std::numeric_limits<float>::min() * m;
      float const largest = std::numeric_limits<float>::max();
      float y = prev * m;
      bool exact = std::fabs(y) <= largest;
      for (std::size_t i = 1; i < count; ++i) {
        y = y + v[m_size - 1 + i] - v[i - 1];
        o[i] = y * inverse;
        float const a = std::fabs(y);
        exact &= (a >= smallest && a <= largest) || y == 0.f;
      }
      if (exact) return;
    }
    for (std::size_t i = 1; i < count; ++i) {
      prev = (prev * m + v[m_size - 1 + i] - v[i - 1]) / m;
      o[i] = prev;
    }
  }

  inline fvec moving_avg(fiter v_start, fiter v_stop, std::size_t m_size)
  {
    fvec out;
    moving_avg_into(v_start, v_stop, m_size, out);
    return out;
  }

  // Means of consecutive blocks of st_size values, each block summed in double; a last partial
  // block is ignored.
  inline void stairize_into(fiter v_start, fiter v_stop, std::size_t st_size, fvec& out)
  {
    if (st_size == 0) throw cet::exception("OnlineCluster") << "stairs of 0 samples";
    std::ptrdiff_t const span = v_stop - v_start;
    std::size_t const n = span > 0 ? static_cast<std::size_t>(span) : 0;
    if (n < st_size) throw cet::exception("OnlineCluster") << "stairs larger than vector size";
    out.resize(n / st_size);

    float const* v = std::to_address(v_start);
    double const s = static_cast<double>(st_size);
    for (float& stair : out) {
      double block = 0.;
      for (std::size_t k = 0; k < st_size; ++k)
        block += static_cast<double>(v[k]);
      stair = static_cast<float>(block / s);
      v += st_size;
    }
  }

  inline fvec stairize(fiter v_start, fiter v_stop, std::size_t st_size)
  {
    fvec out;
    stairize_into(v_start, v_stop, st_size, out);
    return out;
  }

  // Working storage of the peak finder, kept by the caller so that repeated calls allocate
  // nothing once it has grown.
  struct PeakFinderWork
  {
    fvec smoothed;
    fvec stairs;
  };

  // Peaks of one cluster. [v_start, v_stop) is the cluster's smoothed waveform, [vr_start,
  // vr_stop) its unsmoothed one. The smoothed range is smoothed again with window st_size and cut
  // into stairs of st_size values; a stair whose rise is followed by a fall, with rise minus fall
  // above gap, is a peak, located at the largest raw value of the stair before it and itself
  // (for the first stair that search starts st_size values before vr_start: the caller keeps them
  // inside its waveform). Without any such stair the single peak is the largest raw value.
  // The peak time is t_sample x (c_time + step - raw length + position), the peak's sample index
  // in the caller's waveform times the sampling period.
  inline void peak_finder_into(fiter v_start, fiter v_stop, fiter vr_start, fiter vr_stop,
                               int c_time, std::size_t st_size, float gap, int t_sample, int step,
                               PeakFinderWork& work, std::vector<Online::Peak>& peaks)
  {
    moving_avg_into(v_start, v_stop, st_size, work.smoothed);
    stairize_into(work.smoothed.cbegin(), work.smoothed.cend(), st_size, work.stairs);

    std::ptrdiff_t const raw_size = vr_stop - vr_start;
    if (raw_size <= 0) throw cet::exception("OnlineCluster") << "peak search in an empty range";

    auto const make_peak = [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      // First largest value; positions relative to vr_start.
      std::ptrdiff_t t_max = lo;
      float best = vr_start[lo];
      for (std::ptrdiff_t k = lo + 1; k < hi; ++k)
        if (vr_start[k] > best) {
          best = vr_start[k];
          t_max = k;
        }
      int const pos = static_cast<int>(t_max);
      return Online::Peak{ t_sample * (c_time + step - static_cast<int>(raw_size) + pos), best };
    };

    peaks.clear();
    fvec const& st = work.stairs;
    std::ptrdiff_t const s = static_cast<std::ptrdiff_t>(st_size);
    // dv[0] = st[0], dv[k] = st[k] - st[k-1].
    float dv_j = st[0];
    for (std::size_t j = 0; j + 1 < st.size(); ++j) {
      float const dv_next = st[j + 1] - st[j];
      if (dv_j > 0.f && dv_next < 0.f && dv_j - dv_next > gap) {
        std::ptrdiff_t const jj = static_cast<std::ptrdiff_t>(j);
        std::ptrdiff_t const hi = (jj + 1) * s < raw_size ? (jj + 1) * s : raw_size;
        peaks.push_back(make_peak((jj - 1) * s, hi));
      }
      dv_j = dv_next;
    }
    if (peaks.empty()) peaks.push_back(make_peak(0, raw_size));
  }

  inline std::vector<Online::Peak> peak_finder(fiter v_start, fiter v_stop, fiter vr_start,
                                               fiter vr_stop, int c_time, std::size_t st_size,
                                               float gap, int t_sample, int step)
  {
    PeakFinderWork work;
    std::vector<Online::Peak> peaks;
    peak_finder_into(v_start, v_stop, vr_start, vr_stop, c_time, st_size, gap, t_sample, step, work,
                     peaks);
    return peaks;
  }

  // Sum of the cluster_size values from v, in double, stored as float.
  inline float fcharge(fiter const& v, std::size_t cluster_size)
  {
    float const* const p = std::to_address(v);
    double sum = 0.;
    for (std::size_t k = 0; k < cluster_size; ++k)
      sum += static_cast<double>(p[k]);
    return static_cast<float>(sum);
  }

  // Sum of the absolute values, in single precision.
  inline float fabs_charge(fiter const& v, std::size_t cluster_size)
  {
    float const* const p = std::to_address(v);
    float sum = 0.f;
    for (std::size_t k = 0; k < cluster_size; ++k)
      sum += std::fabs(p[k]);
    return sum;
  }

  // Share of the cluster's sum that lies in its first f_stop values (both sums in double). The
  // prompt window may reach beyond the cluster but stops at v_end, the end of the waveform the
  // cluster belongs to. A zero total follows IEEE division.
  inline float psd_f(fiter const& v, std::size_t cluster_size, int f_stop, fiter v_end)
  {
    float const* const p = std::to_address(v);
    std::ptrdiff_t const available = v_end - v;
    std::ptrdiff_t const prompt = f_stop < available ? f_stop : available;
    double total = 0.;
    for (std::size_t k = 0; k < cluster_size; ++k)
      total += static_cast<double>(p[k]);
    double part = 0.;
    for (std::ptrdiff_t k = 0; k < prompt; ++k)
      part += static_cast<double>(p[k]);
    return static_cast<float>(part / total);
  }

  // Mean time in ns from the first value, weighted by absolute value (0 for an all-zero range).
  inline float meantime(fiter const& v, std::size_t cluster_size, int t_sample)
  {
    float const q = fabs_charge(v, cluster_size);
    if (q == 0.f) return 0.f;
    float const* const p = std::to_address(v);
    float acc = 0.f;
    for (std::size_t k = 0; k < cluster_size; ++k)
      acc += static_cast<float>(static_cast<long long>(t_sample) * static_cast<long long>(k)) *
             std::fabs(p[k]);
    return acc / q;
  }

  // Spread of the sample times about the mean time, same weights (0 for an all-zero range).
  inline float rms(fiter const& v, std::size_t cluster_size, int t_sample)
  {
    float const q = fabs_charge(v, cluster_size);
    if (q == 0.f) return 0.f;
    float const mt = meantime(v, cluster_size, t_sample);
    float const* const p = std::to_address(v);
    float acc = 0.f;
    for (std::size_t k = 0; k < cluster_size; ++k) {
      float const d =
        static_cast<float>(static_cast<long long>(t_sample) * static_cast<long long>(k)) - mt;
      acc += d * (std::fabs(p[k]) * d);
    }
    return std::sqrt(acc / std::fabs(q));
  }

} // namespace zorv::detail

#endif

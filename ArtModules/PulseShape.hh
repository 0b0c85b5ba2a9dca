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
#include <cstring>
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
  //
  // Each step waits for the previous one, so its latency is the cost. For a window that is a
  // power of two, multiplying by m and dividing by m are exact, so the running sum y = out * m
  // can be carried instead: y' = (y + entering) - leaving, out = y' / m, two additions per step
  // instead of a multiplication, two additions and a division. That holds while no y' is too
  // small for y' / m to stay exact or is not finite; a step that breaks it sends the whole range
  // back to the plain recurrence.
  //
  // The steps can be taken a few at a time beside other work (step), which hides their latency;
  // finish() takes the rest and falls back to the plain recurrence where the quick form failed.
  // Beside other work (Deferred), each step only stores its running sum: the division by m and
  // the check that it was exact are left to finish(), eight values at a time, so that the steps
  // add as few operations as possible to the work they go beside.
  template<bool Deferred = false>
  class MovingAverage
  {
  public:
    MovingAverage(fiter v_start, fiter v_stop, std::size_t m_size, fvec& out)
    {
      if (m_size == 0) throw cet::exception("OnlineCluster") << "mowing avg window of 0 samples";
      std::ptrdiff_t const span = v_stop - v_start;
      std::size_t const n = span > 0 ? static_cast<std::size_t>(span) : 0;
      if (n < m_size) throw cet::exception("OnlineCluster") << "mowing avg larger than vector size";
      out.resize(n - m_size + 1);

      v_ = std::to_address(v_start);
      o_ = out.data();
      count_ = out.size();
      m_size_ = m_size;
      double first = 0.;
      for (std::size_t k = 0; k < m_size; ++k)
        first += static_cast<double>(v_[k]);
      o_[0] = static_cast<float>(first / static_cast<double>(m_size));
      quick_ = (m_size & (m_size - 1)) == 0 && m_size <= (std::size_t{ 1 } << 20);
      inverse_ = 1.f / static_cast<float>(m_size);
      smallest_ = std::numeric_limits<float>::min() * static_cast<float>(m_size);
      y_ = o_[0] * static_cast<float>(m_size);
      exact_ = std::fabs(y_) <= std::numeric_limits<float>::max();
    }

    // Up to `steps` more steps of the quick form (none where it does not apply).
    [[gnu::always_inline]] void step(std::size_t steps)
    {
      if constexpr (Deferred) {
        store_sums(steps);
      } else {
        if (!quick_) return;
        if (pending_ < i_) { // running sums stored by defer(): divided and checked first
          exact_ = exact_ && divide_sums(pending_, i_);
          pending_ = i_;
        }
        std::size_t const stop = count_ - i_ < steps ? count_ : i_ + steps;
        float y = y_;
        float const inverse = inverse_;
        float const smallest = smallest_;
        float const largest = std::numeric_limits<float>::max();
        bool exact = exact_;
        for (std::size_t i = i_; i < stop; ++i) {
          y = y + v_[m_size_ - 1 + i] - v_[i - 1];
          o_[i] = y * inverse;
          float const a = std::fabs(y);
          exact &= (a >= smallest && a <= largest) || y == 0.f;
        }
        exact_ = exact;
        y_ = y;
        i_ = stop;
        pending_ = stop;
      }
    }

    // Up to `steps` more steps of the quick form beside work where every operation counts:
    // like the deferred form's, they only store their running sums, which the next step() or
    // settle() divides by the window and checks before any of them is handed out.
    [[gnu::always_inline]] void defer(std::size_t steps) requires(!Deferred)
    {
      if (exact_) store_sums(steps);
    }

    void finish()
    {
      step(count_);
      if (quick_ && Deferred) exact_ = exact_ && divide_sums(1, count_);
      if (quick_ && exact_) return;
      float const m = static_cast<float>(m_size_);
      float prev = o_[0];
      for (std::size_t i = 1; i < count_; ++i) {
        prev = (prev * m + v_[m_size_ - 1 + i] - v_[i - 1]) / m;
        o_[i] = prev;
      }
    }

    // The running means out[0, i) final and no more (the rest is left untaken): the quick form
    // as far as it holds; where it fails, the plain recurrence from the last value settled
    // before, which the quick form had taken exactly.
    void settle(std::size_t i) requires(!Deferred)
    {
      if (i > count_) i = count_;
      if (i <= settled_) return;
      if (quick_ && exact_) {
        step(i > i_ ? i - i_ : 0); // steps deferred beside other work may have gone further
        if (exact_) {
          settled_ = i;
          return;
        }
      }
      float const m = static_cast<float>(m_size_);
      float prev = o_[settled_ - 1];
      for (std::size_t k = settled_; k < i; ++k) {
        prev = (prev * m + v_[m_size_ - 1 + k] - v_[k - 1]) / m;
        o_[k] = prev;
      }
      exact_ = false; // from here on the plain recurrence
      settled_ = i;
    }

  private:
    // Steps of the quick form that store their running sums only. Beside a kernel they come a
    // few at a time, as many as the kernel's step (a constant there, so that the loop is
    // written out).
    [[gnu::always_inline]] void store_sums(std::size_t steps)
    {
      if (!quick_) return;
      if (steps <= 4 && count_ - i_ >= steps) {
        float const* const in = v_ + (m_size_ - 1 + i_);
        float const* const out = v_ + (i_ - 1);
        float y = y_;
#pragma GCC unroll 4
        for (std::size_t k = 0; k < steps; ++k) {
          y = y + in[k] - out[k];
          o_[i_ + k] = y;
        }
        y_ = y;
        i_ += steps;
        return;
      }
      std::size_t const stop = count_ - i_ < steps ? count_ : i_ + steps;
      float y = y_;
      for (std::size_t i = i_; i < stop; ++i) {
        y = y + v_[m_size_ - 1 + i] - v_[i - 1];
        o_[i] = y;
      }
      y_ = y;
      i_ = stop;
    }

    // The deferred part of the steps: out[i] = y_i / m for from <= i < to (from >= 1), and
    // whether every y_i was zero or large enough for that to be exact, and finite; four values
    // at a time.
    bool divide_sums(std::size_t from, std::size_t to)
    {
      using v4sf = float __attribute__((vector_size(16)));
      using v4si = std::int32_t __attribute__((vector_size(16)));
      float const largest = std::numeric_limits<float>::max();
      v4sf const smallest = { smallest_, smallest_, smallest_, smallest_ };
      v4sf const inverse = { inverse_, inverse_, inverse_, inverse_ };
      v4si bad = {};
      std::size_t i = from;
      for (; i + 4 <= to; i += 4) {
        v4sf y;
        std::memcpy(&y, o_ + i, sizeof y);
        v4sf const a = reinterpret_cast<v4sf>(reinterpret_cast<v4si>(y) & 0x7fffffff);
        bad |= ((a < smallest) & (a != 0.f)) | ~(a <= largest);
        y *= inverse;
        std::memcpy(o_ + i, &y, sizeof y);
      }
      bool exact = (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
      for (; i < to; ++i) {
        float const a = std::fabs(o_[i]);
        exact &= (a >= smallest_ && a <= largest) || a == 0.f;
        o_[i] *= inverse_;
      }
      return exact;
    }

    float const* v_;
    float* o_;
    std::size_t count_;
    std::size_t m_size_;
    std::size_t i_ = 1;
    std::size_t settled_ = 1; // settle(): out[0, settled_) is final
    std::size_t pending_ = 1; // out[pending_, i_) hold running sums still to divide (defer())
    float inverse_;           // 1 / m
    float smallest_;          // the least |y| for which y / m is a normal float
    float y_;
    bool quick_;
    bool exact_;
  };

  inline void moving_avg_into(fiter v_start, fiter v_stop, std::size_t m_size, fvec& out)
  {
    MovingAverage<>{ v_start, v_stop, m_size, out }.finish();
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

  // The position of the first largest value of v[lo, hi), lo < hi: the last position where a
  // value larger than all before it was met, scanning from lo. A NaN is never larger, so a NaN
  // at lo stays. The largest value is found sixteen values at a time (four running maxima side
  // by side), then its first position sixteen and four values at a time.
  inline std::ptrdiff_t first_largest(float const* v, std::ptrdiff_t lo, std::ptrdiff_t hi)
  {
    float best = v[lo];
    if (best != best) return lo;
    using v4sf = float __attribute__((vector_size(16)));
    using v4si = std::int32_t __attribute__((vector_size(16)));
    auto const load = [v](std::ptrdiff_t k) {
      v4sf x;
      std::memcpy(&x, v + k, sizeof x);
      return x;
    };
    std::ptrdiff_t k = lo + 1;
    v4sf most[4];
    for (v4sf& m : most)
      m = v4sf{ best, best, best, best };
    for (; k + 16 <= hi; k += 16)
      for (int a = 0; a < 4; ++a) {
        v4sf const x = load(k + 4 * a);
        most[a] = x > most[a] ? x : most[a];
      }
    for (; k + 4 <= hi; k += 4) {
      v4sf const x = load(k);
      most[0] = x > most[0] ? x : most[0];
    }
    for (v4sf const& m : most)
      for (int l = 0; l < 4; ++l)
        if (m[l] > best) best = m[l];
    for (; k < hi; ++k)
      if (v[k] > best) best = v[k];
    // best is a value of the range and no NaN: its first position (0 and -0 count as equal,
    // as they do for the scan).
    k = lo;
    v4sf const b = { best, best, best, best };
    for (; k + 16 <= hi; k += 16) {
      v4si const equal =
        ((load(k) == b) | (load(k + 4) == b)) | ((load(k + 8) == b) | (load(k + 12) == b));
      if ((equal[0] | equal[1] | equal[2] | equal[3]) != 0) break;
    }
    for (; k + 4 <= hi; k += 4) {
      v4si const equal = load(k) == b;
      if ((equal[0] | equal[1] | equal[2] | equal[3]) != 0) break;
    }
    while (!(v[k] == best))
      ++k;
    return k;
  }

  // Peaks of one cluster. [v_start, v_stop) is the cluster's smoothed waveform, [vr_start,
  // vr_stop) its unsmoothed one. The smoothed range is smoothed again with window st_size and cut
  // into stairs of st_size values; a stair whose rise is followed by a fall, with rise minus fall
  // above gap, is a peak, located at the largest raw value of the stair before it and itself
  // (for the first stair that search starts st_size values before vr_start: the caller keeps them
  // inside its waveform). Without any such stair the single peak is the largest raw value.
  // The peak time is t_sample x (c_time + step - raw length + position), the peak's sample index
  // in the caller's waveform times the sampling period.
  //
  //
  // peaks_of_stairs is the part after the stairs, for a caller that has already smoothed
  // [v_start, v_stop) and cut it into `stairs`.
  inline void peaks_of_stairs(fiter vr_start, fiter vr_stop, int c_time, std::size_t st_size,
                              float gap, int t_sample, int step, fvec const& stairs,
                              std::vector<Online::Peak>& peaks)
  {
    std::ptrdiff_t const raw_size = vr_stop - vr_start;
    if (raw_size <= 0) throw cet::exception("OnlineCluster") << "peak search in an empty range";

    auto const make_peak = [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      // First largest value; positions relative to vr_start.
      float const* const v = std::to_address(vr_start);
      std::ptrdiff_t const t_max = first_largest(v, lo, hi);
      int const pos = static_cast<int>(t_max);
      return Online::Peak{ t_sample * (c_time + step - static_cast<int>(raw_size) + pos),
                           v[t_max] };
    };

    peaks.clear();
    fvec const& st = stairs;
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

  inline void peaks_of_smoothed(fiter vr_start, fiter vr_stop, int c_time, std::size_t st_size,
                                float gap, int t_sample, int step, PeakFinderWork& work,
                                std::vector<Online::Peak>& peaks)
  {
    stairize_into(work.smoothed.cbegin(), work.smoothed.cend(), st_size, work.stairs);
    peaks_of_stairs(vr_start, vr_stop, c_time, st_size, gap, t_sample, step, work.stairs, peaks);
  }

  inline void peak_finder_into(fiter v_start, fiter v_stop, fiter vr_start, fiter vr_stop,
                               int c_time, std::size_t st_size, float gap, int t_sample, int step,
                               PeakFinderWork& work, std::vector<Online::Peak>& peaks)
  {
    moving_avg_into(v_start, v_stop, st_size, work.smoothed);
    peaks_of_smoothed(vr_start, vr_stop, c_time, st_size, gap, t_sample, step, work, peaks);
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

#ifndef trevan_ArtModules_PulseShape_hh
#define trevan_ArtModules_PulseShape_hh

// Numerical helpers of the pulse clustering (OnlineCluster): two smoothing operations, a peak
// finder working on a coarse staircase of the smoothed waveform, and the charge quantities of a
// cluster's samples. Values are photoelectrons per sample.
//
// The arithmetic is part of the results that go into event files, so every function keeps its
// precision and order of operations exactly: sums marked "in double" convert each value to double
// and add in order from the first value; everything else is single precision. The faster forms
// used by the module per event (the *_into functions, channel_charges, time_moments) give results
// bit for bit equal to the plain ones.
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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv::detail {

  using fvec = std::vector<float>;
  using fiter = fvec::const_iterator;

  // Number of prompt windows of the pulse-shape fractions (Cluster::psd_types).
  inline constexpr std::size_t n_psd = 9;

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

  // --- Per-event forms used by the module ------------------------------------------------------
  //
  // A cluster's quantities are sums whose every step waits for the previous one. Working on
  // several waveforms at once keeps independent sums in flight side by side; each waveform's
  // own sums still add their values in order from the first, so the results equal the plain
  // functions' bit for bit.

  // charge, abs_charge and the nine prompt fractions of one waveform over one cluster: fcharge,
  // fabs_charge and psd_f with each window.
  struct ChargeQuantities
  {
    float charge;
    float abs_charge;
    float psd[n_psd];
  };

  namespace charges {

    // Where the running sums are read off: every prompt window's end (clipped to the values
    // available, ascending) and the cluster's end, in ascending order.
    struct ReadOffs
    {
      std::ptrdiff_t stops[n_psd];
      std::ptrdiff_t at[n_psd + 1];
      std::size_t count;

      ReadOffs(int const (&f_stop)[n_psd], std::ptrdiff_t n, std::ptrdiff_t available)
      {
        for (std::size_t w = 0; w < n_psd; ++w) {
          std::ptrdiff_t const s = f_stop[w] < available ? f_stop[w] : available;
          stops[w] = s > 0 ? s : 0;
        }
        std::ptrdiff_t all[n_psd + 1];
        for (std::size_t w = 0; w < n_psd; ++w)
          all[w] = stops[w];
        all[n_psd] = n;
        for (std::size_t x = 1; x <= n_psd; ++x) // insertion sort of ten values
          for (std::size_t y = x; y > 0 && all[y - 1] > all[y]; --y)
            std::swap(all[y - 1], all[y]);
        count = 0;
        for (std::size_t x = 0; x <= n_psd; ++x)
          if (count == 0 || all[x] != at[count - 1]) at[count++] = all[x];
      }
    };

    // Adds the values [from, to) of N waveforms to their sums (double) and, when WithAbs, their
    // absolute values to their absolute sums (float).
    template<std::size_t N, bool WithAbs>
    [[gnu::always_inline]] inline void accumulate(float const* const* p, std::ptrdiff_t from,
                                                  std::ptrdiff_t to, double* sums, float* abs_sums)
    {
      double s[N];
      float a[N];
      for (std::size_t c = 0; c < N; ++c) {
        s[c] = sums[c];
        a[c] = abs_sums[c];
      }
      for (std::ptrdiff_t k = from; k < to; ++k) {
#pragma GCC unroll 8
        for (std::size_t c = 0; c < N; ++c) {
          float const x = p[c][k];
          s[c] += static_cast<double>(x);
          if constexpr (WithAbs) a[c] += std::fabs(x);
        }
      }
      for (std::size_t c = 0; c < N; ++c) {
        sums[c] = s[c];
        abs_sums[c] = a[c];
      }
    }

    // Four channels side by side in the lanes of one vector: their sums in a vector of four
    // doubles, their absolute sums in a vector of four floats. Four samples of each channel are
    // loaded together and transposed, so that each step adds one sample of every channel.
    using v4sf = float __attribute__((vector_size(16)));
    using v4si = std::int32_t __attribute__((vector_size(16)));
    using v4df = double __attribute__((vector_size(32)));

    [[gnu::always_inline]] inline v4sf load4(float const* p)
    {
      v4sf v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }

    template<bool WithAbs>
    [[gnu::always_inline]] inline void add4(v4sf x, v4df& s, v4sf& a)
    {
      s += __builtin_convertvector(x, v4df);
      if constexpr (WithAbs) a += reinterpret_cast<v4sf>(reinterpret_cast<v4si>(x) & 0x7fffffff);
    }

    // Q groups of four channels, p[0] to p[4Q - 1].
    template<std::size_t Q, bool WithAbs>
    [[gnu::always_inline]] inline void accumulate_lanes(float const* const* p, std::ptrdiff_t from,
                                                        std::ptrdiff_t to, double* sums,
                                                        float* abs_sums)
    {
      v4df s[Q];
      v4sf a[Q];
      for (std::size_t q = 0; q < Q; ++q)
        for (std::size_t l = 0; l < 4; ++l) {
          s[q][l] = sums[4 * q + l];
          a[q][l] = abs_sums[4 * q + l];
        }
      std::ptrdiff_t k = from;
      for (; k + 4 <= to; k += 4) {
#pragma GCC unroll 4
        for (std::size_t q = 0; q < Q; ++q) {
          v4sf const r0 = load4(p[4 * q] + k), r1 = load4(p[4 * q + 1] + k);
          v4sf const r2 = load4(p[4 * q + 2] + k), r3 = load4(p[4 * q + 3] + k);
          v4sf const t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
          v4sf const t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
          v4sf const t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
          v4sf const t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
          add4<WithAbs>(__builtin_shufflevector(t0, t2, 0, 1, 4, 5), s[q], a[q]); // sample k
          add4<WithAbs>(__builtin_shufflevector(t0, t2, 2, 3, 6, 7), s[q], a[q]); // k + 1
          add4<WithAbs>(__builtin_shufflevector(t1, t3, 0, 1, 4, 5), s[q], a[q]); // k + 2
          add4<WithAbs>(__builtin_shufflevector(t1, t3, 2, 3, 6, 7), s[q], a[q]); // k + 3
        }
      }
      for (; k < to; ++k)
        for (std::size_t q = 0; q < Q; ++q) {
          v4sf const x = { p[4 * q][k], p[4 * q + 1][k], p[4 * q + 2][k], p[4 * q + 3][k] };
          add4<WithAbs>(x, s[q], a[q]);
        }
      for (std::size_t q = 0; q < Q; ++q)
        for (std::size_t l = 0; l < 4; ++l) {
          sums[4 * q + l] = s[q][l];
          abs_sums[4 * q + l] = a[q][l];
        }
    }

#if defined(__x86_64__)
    // The eight-channel kernel for processors with AVX2: each group of four channels keeps its
    // four double sums in one 256-bit register.
    template<bool WithAbs>
    [[gnu::target("avx2"), gnu::always_inline]] inline void add_avx2(__m128 x, __m256d& s,
                                                                     __m128& a)
    {
      s = _mm256_add_pd(s, _mm256_cvtps_pd(x));
      __m128 const magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
      if constexpr (WithAbs) a = _mm_add_ps(a, _mm_and_ps(x, magnitude));
    }

    // Q groups of four channels, p[0] to p[4Q - 1]. Each step of a sum waits for the one before,
    // so the more channels side by side, the more steps in flight.
    template<std::size_t Q, bool WithAbs>
    [[gnu::target("avx2")]] void accumulate_avx2(float const* const* p, std::ptrdiff_t from,
                                                 std::ptrdiff_t to, double* sums, float* abs_sums)
    {
      __m256d s[Q];
      __m128 a[Q];
      for (std::size_t q = 0; q < Q; ++q) {
        s[q] = _mm256_loadu_pd(sums + 4 * q);
        a[q] = _mm_loadu_ps(abs_sums + 4 * q);
      }
      std::ptrdiff_t k = from;
      for (; k + 4 <= to; k += 4) {
#pragma GCC unroll 4
        for (std::size_t q = 0; q < Q; ++q) {
          __m128 r0 = _mm_loadu_ps(p[4 * q] + k), r1 = _mm_loadu_ps(p[4 * q + 1] + k);
          __m128 r2 = _mm_loadu_ps(p[4 * q + 2] + k), r3 = _mm_loadu_ps(p[4 * q + 3] + k);
          _MM_TRANSPOSE4_PS(r0, r1, r2, r3); // r0: sample k of the four channels, r1: k + 1, ...
          add_avx2<WithAbs>(r0, s[q], a[q]);
          add_avx2<WithAbs>(r1, s[q], a[q]);
          add_avx2<WithAbs>(r2, s[q], a[q]);
          add_avx2<WithAbs>(r3, s[q], a[q]);
        }
      }
      for (; k < to; ++k)
        for (std::size_t q = 0; q < Q; ++q)
          add_avx2<WithAbs>(
            _mm_setr_ps(p[4 * q][k], p[4 * q + 1][k], p[4 * q + 2][k], p[4 * q + 3][k]), s[q],
            a[q]);
      for (std::size_t q = 0; q < Q; ++q) {
        _mm256_storeu_pd(sums + 4 * q, s[q]);
        _mm_storeu_ps(abs_sums + 4 * q, a[q]);
      }
    }

    inline bool have_avx2()
    {
      static bool const avx2 = __builtin_cpu_supports("avx2");
      return avx2;
    }
#endif

  } // namespace charges

  // The charge quantities of N waveforms over the same cluster: p[c] points at waveform c's
  // first value of the cluster, from which `available` values lie inside every waveform.
  // With Avx2 (and N a multiple of four) the sums go through the AVX2 kernel, which the
  // processor must have.
  template<std::size_t N, bool Avx2 = false>
  inline void charge_quantities(float const* const* p, std::size_t cluster_size,
                                int const (&f_stop)[n_psd], std::ptrdiff_t available,
                                ChargeQuantities* out)
  {
    std::ptrdiff_t const n = static_cast<std::ptrdiff_t>(cluster_size);
    charges::ReadOffs const plan{ f_stop, n, available };
    double sums[N] = {};
    float abs_sums[N] = {};
    double prompt[n_psd][N] = {};
    double total[N] = {};
    auto const read_off = [&](std::ptrdiff_t at) {
      for (std::size_t w = 0; w < n_psd; ++w)
        if (plan.stops[w] == at)
          for (std::size_t c = 0; c < N; ++c)
            prompt[w][c] = sums[c];
      if (at == n)
        for (std::size_t c = 0; c < N; ++c)
          total[c] = sums[c];
    };
    read_off(0);
    std::ptrdiff_t done = 0;
    for (std::size_t x = 0; x < plan.count; ++x) {
      std::ptrdiff_t const at = plan.at[x];
      if (at <= done) continue;
#if defined(__x86_64__)
      if constexpr (Avx2 && N % 4 == 0) {
        if (at <= n)
          charges::accumulate_avx2<N / 4, true>(p, done, at, sums, abs_sums);
        else
          charges::accumulate_avx2<N / 4, false>(p, done, at, sums, abs_sums);
      } else
#endif
        if constexpr (N % 4 == 0) {
        if (at <= n)
          charges::accumulate_lanes<N / 4, true>(p, done, at, sums, abs_sums);
        else
          charges::accumulate_lanes<N / 4, false>(p, done, at, sums, abs_sums);
      } else {
        if (at <= n)
          charges::accumulate<N, true>(p, done, at, sums, abs_sums);
        else
          charges::accumulate<N, false>(p, done, at, sums, abs_sums);
      }
      done = at;
      read_off(at);
    }
    for (std::size_t c = 0; c < N; ++c) {
      out[c].charge = static_cast<float>(total[c]);
      out[c].abs_charge = abs_sums[c];
      for (std::size_t w = 0; w < n_psd; ++w)
        out[c].psd[w] = static_cast<float>(prompt[w][c] / total[c]);
    }
  }

  // N waveforms at once (N a multiple of four), through the AVX2 kernel where the processor has
  // it: the same operations on wider registers, so the same results.
  template<std::size_t N>
  void charge_quantities_fast(float const* const* p, std::size_t cluster_size,
                              int const (&f_stop)[n_psd], std::ptrdiff_t available,
                              ChargeQuantities* out)
  {
#if defined(__x86_64__)
    if (charges::have_avx2()) {
      charge_quantities<N, true>(p, cluster_size, f_stop, available, out);
      return;
    }
#endif
    charge_quantities<N>(p, cluster_size, f_stop, available, out);
  }

  inline ChargeQuantities channel_charges(fiter const& v, std::size_t cluster_size,
                                          int const (&f_stop)[n_psd], fiter v_end)
  {
    float const* const p[1] = { std::to_address(v) };
    ChargeQuantities out;
    charge_quantities<1>(p, cluster_size, f_stop, v_end - v, &out);
    return out;
  }

  // meantime and rms of one range together, equal to the two functions above.
  struct TimeMoments
  {
    float mean_ns;
    float rms_ns;
  };

  // The summed waveform's quantities of a cluster: its charges as channel_charges, its timing
  // as meantime and rms. The absolute sum that weighs the times is the same sum as abs_charge,
  // so it is taken once, in the pass that also takes the weighted times.
  struct SumQuantities
  {
    ChargeQuantities charges;
    TimeMoments time;
  };

  inline SumQuantities sum_quantities(fiter const& v, std::size_t cluster_size,
                                      int const (&f_stop)[n_psd], fiter v_end, int t_sample)
  {
    float const* const p = std::to_address(v);
    std::ptrdiff_t const n = static_cast<std::ptrdiff_t>(cluster_size);
    charges::ReadOffs const plan{ f_stop, n, v_end - v };
    double sum = 0.;
    float abs_sum = 0.f;
    float weighted = 0.f;
    double prompt[n_psd] = {};
    double total = 0.;
    auto const read_off = [&](std::ptrdiff_t at) {
      for (std::size_t w = 0; w < n_psd; ++w)
        if (plan.stops[w] == at) prompt[w] = sum;
      if (at == n) total = sum;
    };
    read_off(0);
    long long const t = t_sample;
    std::ptrdiff_t done = 0;
    for (std::size_t x = 0; x < plan.count; ++x) {
      std::ptrdiff_t const at = plan.at[x];
      if (at <= done) continue;
      if (at <= n) {
        for (std::ptrdiff_t k = done; k < at; ++k) {
          float const a = std::fabs(p[k]);
          sum += static_cast<double>(p[k]);
          abs_sum += a;
          weighted += static_cast<float>(t * k) * a;
        }
      } else {
        for (std::ptrdiff_t k = done; k < at; ++k)
          sum += static_cast<double>(p[k]);
      }
      done = at;
      read_off(at);
    }

    SumQuantities out;
    out.charges.charge = static_cast<float>(total);
    out.charges.abs_charge = abs_sum;
    for (std::size_t w = 0; w < n_psd; ++w)
      out.charges.psd[w] = static_cast<float>(prompt[w] / total);
    if (abs_sum == 0.f) {
      out.time = { 0.f, 0.f };
      return out;
    }
    float const mt = weighted / abs_sum;
    float spread = 0.f;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
      float const d = static_cast<float>(t * k) - mt;
      spread += d * (std::fabs(p[k]) * d);
    }
    out.time = { mt, std::sqrt(spread / std::fabs(abs_sum)) };
    return out;
  }

} // namespace zorv::detail

#endif

#ifndef trevan_ArtModules_PulseShapeKernels_hh
#define trevan_ArtModules_PulseShapeKernels_hh

// The per-event forms of the pulse-shape quantities that OnlineCluster uses: several waveforms
// at once, in portable lanes or with AVX2 where the processor has it. Each must give results
// bit for bit equal to the plain functions of PulseShape.hh, which define the arithmetic.

#include "ArtModules/PulseShape.hh"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv::detail {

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

  // Work that a charge kernel can take a few steps of in each of its own steps: a chain of
  // dependent operations (a running mean) whose latency is then hidden behind the kernel's
  // throughput-bound sums. Any type with step(std::size_t) will do; NoSide takes none.
  struct NoSide
  {
    void step(std::size_t) {}
  };

  // A chain that takes Pace of every four steps offered: a chain longer than one kernel can
  // hide goes on beside the next. Holds the chain by value, so that the kernel keeps it in
  // registers.
  template<class Chain, std::size_t Pace>
  struct Paced
  {
    Chain chain;
    [[gnu::always_inline]] void step(std::size_t steps) { chain.step(steps * Pace / 4); }
  };

  // A running mean's steps beside a kernel in the deferred form (MovingAverage::defer), held by
  // value as Paced holds its chain.
  struct DeferredSteps
  {
    MovingAverage<> chain;
    [[gnu::always_inline]] void step(std::size_t steps) { chain.defer(steps); }
  };

  namespace charges {

    // Where the running sums are read off for the prompt windows: every window's end, clipped to
    // the values available, and those ends once each in ascending order.
    struct ReadOffs
    {
      std::ptrdiff_t stops[n_psd];
      std::ptrdiff_t at[n_psd];
      std::size_t count;

      ReadOffs(int const (&f_stop)[n_psd], std::ptrdiff_t available)
      {
        std::ptrdiff_t all[n_psd];
        for (std::size_t w = 0; w < n_psd; ++w) {
          std::ptrdiff_t const s = f_stop[w] < available ? f_stop[w] : available;
          stops[w] = all[w] = s > 0 ? s : 0;
        }
        for (std::size_t x = 1; x < n_psd; ++x) // insertion sort of nine values
          for (std::size_t y = x; y > 0 && all[y - 1] > all[y]; --y)
            std::swap(all[y - 1], all[y]);
        count = 0;
        for (std::size_t x = 0; x < n_psd; ++x)
          if (count == 0 || all[x] != at[count - 1]) at[count++] = all[x];
      }
      // The first end after `done`, or `to` if none comes before it.
      std::ptrdiff_t next(std::ptrdiff_t done, std::ptrdiff_t to) const
      {
        for (std::size_t x = 0; x < count; ++x)
          if (at[x] > done) return at[x] < to ? at[x] : to;
        return to;
      }
      std::ptrdiff_t last() const { return count > 0 ? at[count - 1] : 0; }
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
    // so the more channels side by side, the more steps in flight. Four steps of `side` are
    // taken with every four samples (on a copy, which the compiler keeps in registers).
    template<std::size_t Q, bool WithAbs, class Side>
    [[gnu::target("avx2")]] void accumulate_avx2(float const* const* p, std::ptrdiff_t from,
                                                 std::ptrdiff_t to, double* sums, float* abs_sums,
                                                 Side& side)
    {
      Side chain = side;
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
        chain.step(4);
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
      side = chain;
    }

    template<std::size_t Q, bool WithAbs>
    void accumulate_avx2(float const* const* p, std::ptrdiff_t from, std::ptrdiff_t to,
                         double* sums, float* abs_sums)
    {
      NoSide none;
      accumulate_avx2<Q, WithAbs>(p, from, to, sums, abs_sums, none);
    }

    inline bool have_avx2()
    {
      static bool const avx2 = __builtin_cpu_supports("avx2");
      return avx2;
    }
#endif

    // Whether the sums go through the AVX2 kernel.
    inline bool kernel_avx2()
    {
#if defined(__x86_64__)
      return have_avx2();
#else
      return false;
#endif
    }

  } // namespace charges

  // The charge quantities of N waveforms over the same cluster, their sums taken a part at a
  // time in their values' order: add() takes the values up to an index inside the cluster,
  // finish() the rest of the cluster's n values and any prompt window reaching past it. p[c]
  // points at waveform c's first value of the cluster, from which `available` values lie inside
  // every waveform. With avx2 (and N a multiple of four) the sums go through the AVX2 kernel,
  // which the processor must have, and `side` takes its steps beside them.
  template<std::size_t N>
  class ChargeSums
  {
  public:
    ChargeSums(int const (&f_stop)[n_psd], std::ptrdiff_t available, bool avx2)
      : plan_{ f_stop, available }
      , avx2_{ avx2 }
    {
      read_off();
    }

    template<class Side>
    void add(float const* const* p, std::ptrdiff_t to, Side& side)
    {
      run<true>(p, to, side);
    }

    template<class Side>
    void finish(float const* const* p, std::ptrdiff_t n, ChargeQuantities* out, Side& side)
    {
      run<true>(p, n, side);
      double total[N];
      for (std::size_t c = 0; c < N; ++c)
        total[c] = sums_[c];
      run<false>(p, plan_.last(), side); // prompt windows past the cluster
      for (std::size_t c = 0; c < N; ++c) {
        out[c].charge = static_cast<float>(total[c]);
        out[c].abs_charge = abs_sums_[c];
        for (std::size_t w = 0; w < n_psd; ++w)
          out[c].psd[w] = static_cast<float>(prompt_[w][c] / total[c]);
      }
    }

  private:
    // The values up to `to`, in pieces that end where a prompt window ends.
    template<bool WithAbs, class Side>
    void run(float const* const* p, std::ptrdiff_t to, Side& side)
    {
      while (done_ < to) {
        std::ptrdiff_t const next = plan_.next(done_, to);
#if defined(__x86_64__)
        if constexpr (N % 4 == 0)
          if (avx2_) {
            charges::accumulate_avx2<N / 4, WithAbs>(p, done_, next, sums_, abs_sums_, side);
            done_ = next;
            read_off();
            continue;
          }
#endif
        if constexpr (N % 4 == 0)
          charges::accumulate_lanes<N / 4, WithAbs>(p, done_, next, sums_, abs_sums_);
        else
          charges::accumulate<N, WithAbs>(p, done_, next, sums_, abs_sums_);
        done_ = next;
        read_off();
      }
    }

    void read_off()
    {
      for (std::size_t w = 0; w < n_psd; ++w)
        if (plan_.stops[w] == done_)
          for (std::size_t c = 0; c < N; ++c)
            prompt_[w][c] = sums_[c];
    }

    charges::ReadOffs plan_;
    bool avx2_;
    std::ptrdiff_t done_ = 0;
    double sums_[N] = {};
    float abs_sums_[N] = {};
    double prompt_[n_psd][N] = {};
  };

  // The charge quantities of N waveforms over the same cluster in one go (see ChargeSums).
  template<std::size_t N, bool Avx2 = false, class Side = NoSide>
  inline void charge_quantities(float const* const* p, std::size_t cluster_size,
                                int const (&f_stop)[n_psd], std::ptrdiff_t available,
                                ChargeQuantities* out, Side&& side = NoSide{})
  {
    ChargeSums<N> sums{ f_stop, available, Avx2 };
    sums.finish(p, static_cast<std::ptrdiff_t>(cluster_size), out, side);
  }

  // N waveforms at once (N a multiple of four), through the AVX2 kernel where the processor has
  // it: the same operations on wider registers, so the same results.
  template<std::size_t N, class Side = NoSide>
  void charge_quantities_fast(float const* const* p, std::size_t cluster_size,
                              int const (&f_stop)[n_psd], std::ptrdiff_t available,
                              ChargeQuantities* out, Side&& side = NoSide{})
  {
    ChargeSums<N> sums{ f_stop, available, charges::kernel_avx2() };
    sums.finish(p, static_cast<std::ptrdiff_t>(cluster_size), out, side);
  }

  // Adds the values [0, n) of N waveforms (N a multiple of four) to their sums in double, each
  // in its values' order, through the AVX2 kernel where the processor has it.
  template<std::size_t N>
  void add_to_sums(float const* const* p, std::size_t n, double* sums)
  {
    static_assert(N % 4 == 0);
    float unused[N] = {};
    std::ptrdiff_t const to = static_cast<std::ptrdiff_t>(n);
#if defined(__x86_64__)
    if (charges::have_avx2()) {
      charges::accumulate_avx2<N / 4, false>(p, 0, to, sums, unused);
      return;
    }
#endif
    charges::accumulate_lanes<N / 4, false>(p, 0, to, sums, unused);
  }

  // stairize_into with eight blocks side by side (their sums each in order, so the same
  // results): the blocks' sums are chains of dependent additions.
  inline void stairize_fast_into(fvec const& v, std::size_t st_size, fvec& out)
  {
    if (st_size == 0) throw cet::exception("OnlineCluster") << "stairs of 0 samples";
    if (v.size() < st_size)
      throw cet::exception("OnlineCluster") << "stairs larger than vector size";
    std::size_t const blocks = v.size() / st_size;
    out.resize(blocks);
    constexpr std::size_t side = 8;
    double const s = static_cast<double>(st_size);
    for (std::size_t first = 0; first < blocks; first += side) {
      std::size_t const count = blocks - first < side ? blocks - first : side;
      float const* p[side];
      for (std::size_t b = 0; b < side; ++b)
        p[b] = v.data() + (first + (b < count ? b : count - 1)) * st_size;
      double sums[side] = {};
      add_to_sums<side>(p, st_size, sums);
      for (std::size_t b = 0; b < count; ++b)
        out[first + b] = static_cast<float>(sums[b] / s);
    }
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
  // as meantime and rms, whose weights' sum is the same sum as abs_charge.
  struct SumQuantities
  {
    ChargeQuantities charges;
    TimeMoments time;
  };

  // The sample times t_sample x k of a cluster's values, k = 0, 1, ...: counted up in single
  // precision where every time is a whole number below 2^24 (each step is then exact), else
  // converted one by one.
  class SampleTimes
  {
  public:
    SampleTimes(int t_sample, std::ptrdiff_t n)
      : t_{ t_sample }
      , counted_{ static_cast<double>(t_sample < 0 ? -static_cast<long long>(t_sample) : t_sample) *
                    static_cast<double>(n) <=
                  16777216.0 }
    {
    }
    // What counts as time -1 (-t_sample, exact where the times are counted).
    float before_first() const { return counted_ ? -static_cast<float>(t_) : 0.f; }
    // Time k, given time k - 1 as `previous`.
    [[gnu::always_inline]] float next(float previous, std::ptrdiff_t k) const
    {
      if (counted_) return previous + static_cast<float>(t_);
      return static_cast<float>(t_ * k);
    }
    bool counted() const { return counted_; }
    float period() const { return static_cast<float>(t_); }
    // Time k where the times are counted (the same value, computed at once).
    float at(std::ptrdiff_t k) const { return static_cast<float>(t_ * k); }

  private:
    long long t_;
    bool counted_;
  };

  // One pass over a cluster's values of the sum, in order from 0 in single precision:
  // acc = acc + term.weight(time k, value k), a few values at a time beside other work (step) or
  // all at once (finish). Only the additions depend on each other: where the times are counted,
  // the weights of four values are taken side by side and then added in order, which leaves the
  // additions as the chain's only operations.
  template<class Term>
  class TimedPass
  {
    using v4sf = float __attribute__((vector_size(16)));

  public:
    TimedPass(float const* p, std::ptrdiff_t n, int t_sample, Term term)
      : p_{ p }
      , n_{ n }
      , times_{ t_sample, n }
      , time_{ times_.before_first() }
      , term_{ term }
    {
      float const t = times_.period();
      ahead_ = v4sf{ t, 2.f * t, 3.f * t, 4.f * t }; // whole numbers below 2^24 where counted
      four_ = v4sf{ ahead_[3], ahead_[3], ahead_[3], ahead_[3] };
      next4_ = time_ + ahead_;
    }

    [[gnu::always_inline]] void step(std::size_t steps)
    {
      // Beside a kernel: four values at a time, with the times of the next four kept, so that
      // a step is a load, the weights and the four additions.
      if (steps == 4 && times_.counted() && n_ - k_ >= 4) {
        add_four(p_ + k_, next4_, acc_);
        k_ += 4;
        return;
      }
      steps_of_any_length(steps);
    }

    // The pass's values end at n (no more than it was made for, and none of them taken yet):
    // for a pass begun before its range's end was known.
    void limit(std::ptrdiff_t n)
    {
      if (n < n_) n_ = n < k_ ? k_ : n;
    }

    float finish()
    {
      step(static_cast<std::size_t>(n_ - k_));
      return acc_;
    }

  private:
    // The weights of the four values from x, whose times are `times` (whole numbers below 2^24
    // as they are when counted one by one), added to acc in order; times moves on by four.
    [[gnu::always_inline]] void add_four(float const* x, v4sf& times, float& acc) const
    {
      v4sf v;
      std::memcpy(&v, x, sizeof v);
      v4sf const w = term_.weight(times, v);
      float a = acc;
      a = a + w[0];
      a = a + w[1];
      a = a + w[2];
      a = a + w[3];
      acc = a;
      times += four_;
    }

    void steps_of_any_length(std::size_t steps)
    {
      std::ptrdiff_t const stop =
        n_ - k_ < static_cast<std::ptrdiff_t>(steps) ? n_ : k_ + static_cast<std::ptrdiff_t>(steps);
      float acc = acc_;
      std::ptrdiff_t k = k_;
      if (times_.counted()) {
        v4sf times = next4_;
        for (; k + 4 <= stop; k += 4)
          add_four(p_ + k, times, acc);
      }
      // Where the times are counted, time k - 1 follows from k alone.
      float time = times_.counted() ? times_.at(k - 1) : time_;
      for (; k < stop; ++k) {
        time = times_.next(time, k);
        acc = acc + term_.weight(time, p_[k]);
      }
      acc_ = acc;
      time_ = time;
      k_ = stop;
      next4_ = time + ahead_;
    }

    float const* p_;
    std::ptrdiff_t n_;
    SampleTimes times_;
    float time_;
    Term term_;
    v4sf ahead_; // the next four times after a time: t, 2t, 3t and 4t later
    v4sf four_;  // 4t in every lane
    v4sf next4_; // times k_ to k_ + 3 where counted
    std::ptrdiff_t k_ = 0;
    float acc_ = 0.f;
  };

  // |x| of a value or of a vector of four.
  [[gnu::always_inline]] inline float magnitude(float x)
  {
    return std::fabs(x);
  }
  [[gnu::always_inline]] inline charges::v4sf magnitude(charges::v4sf x)
  {
    return reinterpret_cast<charges::v4sf>(reinterpret_cast<charges::v4si>(x) & 0x7fffffff);
  }

  // The sum's first timing pass: the times weighted by the absolute values.
  struct WeightedTime
  {
    template<class V>
    [[gnu::always_inline]] V weight(V time, V x) const
    {
      return time * magnitude(x);
    }
  };
  class SumTimes : public TimedPass<WeightedTime>
  {
  public:
    SumTimes(fiter const& v, std::size_t cluster_size, int t_sample)
      : TimedPass{ std::to_address(v), static_cast<std::ptrdiff_t>(cluster_size), t_sample, {} }
    {
    }
  };

  // The second pass, after the first: the spread of the times about their mean, weighted the
  // same way.
  struct TimeSpread
  {
    float mean;
    template<class V>
    [[gnu::always_inline]] V weight(V time, V x) const
    {
      V const d = time - mean;
      return d * (magnitude(x) * d);
    }
  };
  class SumSpread
  {
  public:
    SumSpread(fiter const& v, std::size_t cluster_size, int t_sample, float abs_sum, float weighted)
      : abs_sum_{ abs_sum }
      , mean_{ abs_sum == 0.f ? 0.f : weighted / abs_sum }
      , pass_{ std::to_address(v), abs_sum == 0.f ? 0 : static_cast<std::ptrdiff_t>(cluster_size),
               t_sample, TimeSpread{ mean_ } }
    {
    }

    [[gnu::always_inline]] void step(std::size_t steps) { pass_.step(steps); }

    TimeMoments finish()
    {
      float const spread = pass_.finish();
      if (abs_sum_ == 0.f) return { 0.f, 0.f };
      return { mean_, std::sqrt(spread / std::fabs(abs_sum_)) };
    }

  private:
    float abs_sum_;
    float mean_;
    TimedPass<TimeSpread> pass_; // no values when every value is 0: no spread to take
  };

  inline SumQuantities sum_quantities(fiter const& v, std::size_t cluster_size,
                                      int const (&f_stop)[n_psd], fiter v_end, int t_sample)
  {
    ChargeQuantities const charges = channel_charges(v, cluster_size, f_stop, v_end);
    float const weighted = SumTimes{ v, cluster_size, t_sample }.finish();
    SumSpread spread{ v, cluster_size, t_sample, charges.abs_charge, weighted };
    return { charges, spread.finish() };
  }

} // namespace zorv::detail

#endif

#ifndef trevan_ArtModules_CalibrationKernels_hh
#define trevan_ArtModules_CalibrationKernels_hh

// The per-sample work of OnlineWaveform: raw ADC values divided by the channel's negated gain,
// less the channel's baseline, written once into the channel's waveform and added to the sum.
//
// The division defines the result: value = raw / divisor - baseline in single precision. A
// division is the slowest step of the loop, so where the processor has fused multiply-add it
// goes through the divisor's reciprocal r instead: q = raw x r, corrected once, q + (raw - q x
// divisor) x r, with both corrections fused. That gives the correctly rounded quotient for
// almost every divisor and 16-bit value. Many divisors need one step less: 1 / divisor split
// into a high part and the rest, raw x high + raw x low in one fused multiply-add. A divisor is
// only divided either way after all 65536 values have been checked against the division, so the
// results are the division's bit for bit (the sign of a zero too) whichever way is taken.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv::detail {

  using adc_value = std::uint16_t;

  // How one channel's raw values are divided.
  struct AdcDivisor
  {
    float divisor;
    float reciprocal;   // 1 / divisor, rounded
    float high, low;    // 1 / divisor in two parts (see split_reciprocal)
    bool by_reciprocal; // every 16-bit value divides exactly through the reciprocal:
    bool split;         // as raw x high + raw x low, else corrected once
  };

  // On x86-64 the per-sample loops are compiled for AVX2 with fused multiply-add (the
  // reciprocal form, and the division) and for any x86-64 (the division only); elsewhere the
  // division is used as the compiler builds it.
#if defined(__x86_64__)
#define ZORV_FMA_LOOP [[gnu::target("avx2,fma")]]
#define ZORV_DIVISION_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define ZORV_FMA_LOOP
#define ZORV_DIVISION_LOOP
#endif

  namespace calibration {

    inline bool have_fma()
    {
#if defined(__x86_64__)
      static bool const fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
      return fma;
#else
      return false;
#endif
    }

    [[gnu::always_inline]] inline float by_reciprocal(float x, float d, float r)
    {
      float const q = x * r;
      float const e = std::fma(-q, d, x);
      return std::fma(e, r, q);
    }

    [[gnu::always_inline]] inline float by_split(float x, float high, float low)
    {
      return std::fma(x, high, x * low);
    }

    // 1 / d as high + low: high rounded toward zero, low the rest rounded, so that low has the
    // sign of high, a zero low too. 0 x high + 0 x low is then a zero of the sign of 0 / d (of
    // opposite signs the two zeros would add to +0). d x high is exact in double, 1 - d x high
    // too (Sterbenz).
    inline void split_reciprocal(float d, float& high, float& low)
    {
      high = 1.f / d;
      double rest = (1.0 - static_cast<double>(d) * high) / d;
      if (rest != 0.0 && (rest < 0.0) != (high < 0.f)) {
        high = std::nextafter(high, 0.f);
        rest = (1.0 - static_cast<double>(d) * high) / d;
      }
      low = rest == 0.0 ? std::copysign(0.f, high) : static_cast<float>(rest);
    }

    // Whether x x r corrected once (or, with `split`, x x high + x x low) equals x / d for
    // every 16-bit x.
    ZORV_FMA_LOOP inline bool reciprocal_is_exact(float d, float r, float high, float low,
                                                  bool split)
    {
      std::uint32_t differ = 0;
      for (std::int32_t x = 0; x < 65536; ++x) {
        float const v = static_cast<float>(x);
        float const a = split ? by_split(v, high, low) : by_reciprocal(v, d, r);
        float const b = v / d;
        std::uint32_t ua, ub;
        std::memcpy(&ua, &a, sizeof ua);
        std::memcpy(&ub, &b, sizeof ub);
        differ |= ua ^ ub;
      }
      return differ == 0;
    }

    // out[k] = raw[k] / d, k < n.
    ZORV_DIVISION_LOOP inline void divide(adc_value const* __restrict raw, float d,
                                          float* __restrict out, std::size_t n)
    {
      for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(raw[k]) / d;
    }

    ZORV_FMA_LOOP inline void divide(adc_value const* __restrict raw, float d, float r,
                                     float* __restrict out, std::size_t n)
    {
      for (std::size_t k = 0; k < n; ++k)
        out[k] = by_reciprocal(static_cast<float>(raw[k]), d, r);
    }

    ZORV_FMA_LOOP inline void divide_split(adc_value const* __restrict raw, float high, float low,
                                           float* __restrict out, std::size_t n)
    {
      for (std::size_t k = 0; k < n; ++k)
        out[k] = by_split(static_cast<float>(raw[k]), high, low);
    }

    // The values f(0), f(1), ... as a random-access iterator: lets a vector append computed
    // values straight into its new elements.
    template<class F>
    struct Generated
    {
      using iterator_category = std::random_access_iterator_tag;
      using value_type = float;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = float;

      difference_type i;
      F f;

      float operator*() const { return f(i); }
      float operator[](difference_type n) const { return f(i + n); }
      Generated& operator++()
      {
        ++i;
        return *this;
      }
      Generated operator++(int)
      {
        Generated const old = *this;
        ++i;
        return old;
      }
      Generated& operator--()
      {
        --i;
        return *this;
      }
      Generated& operator+=(difference_type n)
      {
        i += n;
        return *this;
      }
      Generated operator+(difference_type n) const { return { i + n, f }; }
      difference_type operator-(Generated const& o) const { return i - o.i; }
      bool operator==(Generated const& o) const { return i == o.i; }
      bool operator!=(Generated const& o) const { return i != o.i; }
    };

    // raw / d - b.
    struct ByDivision
    {
      float d, b;
      float operator()(adc_value x) const { return static_cast<float>(x) / d - b; }
    };
    struct ByReciprocal
    {
      float d, r, b;
      float operator()(adc_value x) const { return by_reciprocal(static_cast<float>(x), d, r) - b; }
    };
    struct BySplit
    {
      float high, low, b;
      float operator()(adc_value x) const { return by_split(static_cast<float>(x), high, low) - b; }
    };
    // Appends raw[0, n) calibrated to `out`.
    template<class Calibration>
    [[gnu::always_inline]] inline void calibrate_block(adc_value const* raw, Calibration const& c,
                                                       std::size_t n, std::vector<float>& out)
    {
      auto const value = [raw, c](std::ptrdiff_t k) { return c(raw[k]); };
      using In = Generated<decltype(value)>;
      out.insert(out.end(), In{ 0, value }, In{ static_cast<std::ptrdiff_t>(n), value });
    }

    // out[k] = (((s + v[0][k]) + v[1][k]) + ...) + v[count - 1][k], k < n, where s is out[k]
    // when `onto`, else 0: the sums stay in registers while the channels are added. A sum over
    // many channels can so be taken a few channels at a time, in the same order.
    ZORV_DIVISION_LOOP inline void add_channels(float const* const* v, std::size_t count,
                                                std::size_t n, float* __restrict out,
                                                bool onto = false)
    {
      using v8sf = float __attribute__((vector_size(32)));
      std::size_t k = 0;
      for (; k + 32 <= n; k += 32) {
        v8sf a0 = {}, a1 = {}, a2 = {}, a3 = {};
        if (onto) {
          std::memcpy(&a0, out + k, sizeof a0);
          std::memcpy(&a1, out + k + 8, sizeof a1);
          std::memcpy(&a2, out + k + 16, sizeof a2);
          std::memcpy(&a3, out + k + 24, sizeof a3);
        }
        for (std::size_t c = 0; c < count; ++c) {
          float const* const p = v[c] + k;
          v8sf x0, x1, x2, x3;
          std::memcpy(&x0, p, sizeof x0);
          std::memcpy(&x1, p + 8, sizeof x1);
          std::memcpy(&x2, p + 16, sizeof x2);
          std::memcpy(&x3, p + 24, sizeof x3);
          a0 += x0;
          a1 += x1;
          a2 += x2;
          a3 += x3;
        }
        std::memcpy(out + k, &a0, sizeof a0);
        std::memcpy(out + k + 8, &a1, sizeof a1);
        std::memcpy(out + k + 16, &a2, sizeof a2);
        std::memcpy(out + k + 24, &a3, sizeof a3);
      }
      for (; k < n; ++k) {
        float a = onto ? out[k] : 0.f;
        for (std::size_t c = 0; c < count; ++c)
          a += v[c][k];
        out[k] = a;
      }
    }

    ZORV_DIVISION_LOOP [[gnu::flatten]] inline void calibrate(adc_value const* raw, float d,
                                                              float b, std::size_t n,
                                                              std::vector<float>& out)
    {
      calibrate_block(raw, ByDivision{ d, b }, n, out);
    }

    ZORV_FMA_LOOP [[gnu::flatten]] inline void calibrate(adc_value const* raw, float d, float r,
                                                         float b, std::size_t n,
                                                         std::vector<float>& out)
    {
      calibrate_block(raw, ByReciprocal{ d, r, b }, n, out);
    }

    ZORV_FMA_LOOP [[gnu::flatten]] inline void calibrate_split(adc_value const* raw, float high,
                                                               float low, float b, std::size_t n,
                                                               std::vector<float>& out)
    {
      calibrate_block(raw, BySplit{ high, low, b }, n, out);
    }

#if defined(__x86_64__)
    // Eight values divided as the divisor's checked form divides them.
    [[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 quotients(
      __m256i values, __m256 d, __m256 r, __m256 high, __m256 low, bool reciprocal, bool split)
    {
      __m256 const x = _mm256_cvtepi32_ps(values);
      if (!reciprocal) return _mm256_div_ps(x, d);
      if (split) return _mm256_fmadd_ps(x, high, _mm256_mul_ps(x, low));
      __m256 const q = _mm256_mul_ps(x, r);
      return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, d, x), r, q);
    }

    // The sum in double of the quotients raw[k] / d (each rounded to float as the division
    // rounds it), k < n, added in an order of the processor's choosing, when that is provably
    // the sum in order: division rounds monotonically, so every nonzero quotient is at least
    // 1 / |d| in magnitude and therefore a whole multiple of that value's unit in the last
    // place, u; so is every partial sum, which is then held exactly by a double while below
    // 2^53 u, whatever the order. The largest raw value bounds every quotient. Returns false,
    // and leaves `sum` alone, where the bound does not hold.
    [[gnu::target("avx2,fma")]] inline bool sum_quotients_any_order(adc_value const* raw, float d,
                                                                    float r, float high, float low,
                                                                    bool reciprocal, bool split,
                                                                    std::size_t n, double& sum)
    {
      float const smallest = 1.f / std::fabs(d);
      if (!std::isnormal(smallest)) return false;
      __m256 const dv = _mm256_set1_ps(d);
      __m256 const rv = _mm256_set1_ps(r);
      __m256 const hv = _mm256_set1_ps(high);
      __m256 const lv = _mm256_set1_ps(low);
      __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
      __m256i largest = _mm256_setzero_si256();
      std::size_t k = 0;
      for (; k + 16 <= n; k += 16) {
        __m256i const i0 =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(raw + k)));
        __m256i const i1 =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(raw + k + 8)));
        largest = _mm256_max_epi32(largest, _mm256_max_epi32(i0, i1));
        __m256 const q0 = quotients(i0, dv, rv, hv, lv, reciprocal, split);
        __m256 const q1 = quotients(i1, dv, rv, hv, lv, reciprocal, split);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(q0)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(q0, 1)));
        s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm256_castps256_ps128(q1)));
        s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm256_extractf128_ps(q1, 1)));
      }
      alignas(32) std::int32_t lanes[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), largest);
      std::int32_t top = *std::max_element(lanes, lanes + 8);
      double rest = 0.;
      for (; k < n; ++k) {
        float const x = static_cast<float>(raw[k]);
        float const q = !reciprocal ? x / d
                        : split     ? by_split(x, high, low)
                                    : by_reciprocal(x, d, r);
        rest += static_cast<double>(q);
        top = std::max<std::int32_t>(top, raw[k]);
      }
      float const bound = static_cast<float>(top) / std::fabs(d);
      // Half the limit, for the rounding of the product.
      if (!(static_cast<double>(n) * static_cast<double>(bound) <=
            std::ldexp(1.0, std::ilogb(smallest) + 29)))
        return false;
      alignas(32) double parts[4];
      _mm256_store_pd(parts, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
      sum = ((parts[0] + parts[1]) + (parts[2] + parts[3])) + rest;
      return true;
    }
#endif

  } // namespace calibration

  // The sum in double of raw[k] / divisor, k < n, in any order when that provably equals the
  // sum in order (true), else nothing (false): see calibration::sum_quotients_any_order.
  inline bool sum_quotients_any_order(adc_value const* raw, AdcDivisor const& d, std::size_t n,
                                      double& sum)
  {
#if defined(__x86_64__)
    if (calibration::have_fma())
      return calibration::sum_quotients_any_order(raw, d.divisor, d.reciprocal, d.high, d.low,
                                                  d.by_reciprocal, d.split, n, sum);
#endif
    return false;
  }

  // The divisor of a channel; `allow_reciprocal` false keeps it to the division everywhere.
  inline AdcDivisor adc_divisor(float divisor, bool allow_reciprocal = true)
  {
    float const reciprocal = 1.f / divisor;
    bool const usable = allow_reciprocal && calibration::have_fma() && std::isfinite(divisor) &&
                        std::isnormal(reciprocal);
    float high = 0.f, low = 0.f;
    if (usable) calibration::split_reciprocal(divisor, high, low);
    bool const split = usable && std::isnormal(high) &&
                       calibration::reciprocal_is_exact(divisor, reciprocal, high, low, true);
    bool const fast =
      split || (usable && calibration::reciprocal_is_exact(divisor, reciprocal, high, low, false));
    return { divisor, reciprocal, high, low, fast, split };
  }

  // out[k] = raw[k] / divisor, k < n.
  inline void divide(adc_value const* raw, AdcDivisor const& d, float* out, std::size_t n)
  {
    if (d.split)
      calibration::divide_split(raw, d.high, d.low, out, n);
    else if (d.by_reciprocal)
      calibration::divide(raw, d.divisor, d.reciprocal, out, n);
    else
      calibration::divide(raw, d.divisor, out, n);
  }

  // Appends raw[0, n) / divisor - baseline to `out`.
  inline void calibrate(adc_value const* raw, AdcDivisor const& d, float baseline, std::size_t n,
                        std::vector<float>& out)
  {
    if (d.split)
      calibration::calibrate_split(raw, d.high, d.low, baseline, n, out);
    else if (d.by_reciprocal)
      calibration::calibrate(raw, d.divisor, d.reciprocal, baseline, n, out);
    else
      calibration::calibrate(raw, d.divisor, baseline, n, out);
  }

  using calibration::add_channels;

#undef ZORV_FMA_LOOP
#undef ZORV_DIVISION_LOOP

} // namespace zorv::detail

#endif

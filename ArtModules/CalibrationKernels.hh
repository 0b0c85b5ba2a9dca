#ifndef trevan_ArtModules_CalibrationKernels_hh
#define trevan_ArtModules_CalibrationKernels_hh

// The per-sample work of OnlineWaveform: raw ADC values divided by the channel's negated gain,
// less the channel's baseline, written once into the channel's waveform and added to the sum.
//
// The division defines the result: value = raw / divisor - baseline in single precision. A
// division is the slowest step of the loop, so where the processor has fused multiply-add it
// goes through the divisor's reciprocal r instead: q = raw x r, corrected once, q + (raw - q x
// divisor) x r, with both corrections fused. That gives the correctly rounded quotient for
// almost every divisor and 16-bit value; a divisor is only divided this way after all 65536
// values have been checked against the division, so the results are the division's bit for
// bit either way.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace zorv::detail {

  using adc_value = std::uint16_t;

  // How one channel's raw values are divided.
  struct AdcDivisor
  {
    float divisor;
    float reciprocal;   // 1 / divisor, rounded
    bool by_reciprocal; // every 16-bit value divides exactly through the reciprocal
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

    // Whether x x r corrected once equals x / d for every 16-bit x.
    ZORV_FMA_LOOP inline bool reciprocal_is_exact(float d, float r)
    {
      std::uint32_t differ = 0;
      for (std::int32_t x = 0; x < 65536; ++x) {
        float const v = static_cast<float>(x);
        float const a = by_reciprocal(v, d, r);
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

  } // namespace calibration

  // The divisor of a channel; `allow_reciprocal` false keeps it to the division everywhere.
  inline AdcDivisor adc_divisor(float divisor, bool allow_reciprocal = true)
  {
    float const reciprocal = 1.f / divisor;
    bool const fast = allow_reciprocal && calibration::have_fma() && std::isfinite(divisor) &&
                      std::isnormal(reciprocal) &&
                      calibration::reciprocal_is_exact(divisor, reciprocal);
    return { divisor, reciprocal, fast };
  }

  // out[k] = raw[k] / divisor, k < n.
  inline void divide(adc_value const* raw, AdcDivisor const& d, float* out, std::size_t n)
  {
    if (d.by_reciprocal)
      calibration::divide(raw, d.divisor, d.reciprocal, out, n);
    else
      calibration::divide(raw, d.divisor, out, n);
  }

  // Appends raw[0, n) / divisor - baseline to `out`.
  inline void calibrate(adc_value const* raw, AdcDivisor const& d, float baseline, std::size_t n,
                        std::vector<float>& out)
  {
    if (d.by_reciprocal)
      calibration::calibrate(raw, d.divisor, d.reciprocal, baseline, n, out);
    else
      calibration::calibrate(raw, d.divisor, baseline, n, out);
  }

  using calibration::add_channels;

#undef ZORV_FMA_LOOP
#undef ZORV_DIVISION_LOOP

} // namespace zorv::detail

#endif

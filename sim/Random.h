#ifndef zorv_sim_Random_h
#define zorv_sim_Random_h

// The simulator's random numbers: xoshiro256** seeded through splitmix64, and the few
// distributions it needs written out here, so that a seed gives the same events with every
// compiler and standard library.

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace zorv::sim {

  inline std::uint64_t splitmix64(std::uint64_t& state)
  {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Mixes several numbers into one seed (order matters).
  inline std::uint64_t mix_seed(std::initializer_list<std::uint64_t> parts)
  {
    std::uint64_t state = 0x5EED5EED5EED5EEDull;
    std::uint64_t out = 0;
    for (auto p : parts) {
      state ^= p;
      out = splitmix64(state);
    }
    return out;
  }

  class Rng
  {
  public:
    explicit Rng(std::uint64_t seed)
    {
      for (auto& s : s_)
        s = splitmix64(seed);
    }

    std::uint64_t next()
    {
      std::uint64_t const result = rotl_(s_[1] * 5, 7) * 9;
      std::uint64_t const t = s_[1] << 17;
      s_[2] ^= s_[0];
      s_[3] ^= s_[1];
      s_[1] ^= s_[2];
      s_[0] ^= s_[3];
      s_[2] ^= t;
      s_[3] = rotl_(s_[3], 45);
      return result;
    }

    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Uniform integer in [0, n); n > 0.
    std::uint64_t below(std::uint64_t n) { return static_cast<std::uint64_t>(uniform() * n); }
    bool chance(double p) { return p > 0 && uniform() < p; }

    double exponential(double mean) { return -mean * std::log1p(-uniform()); }

    double gauss()
    {
      if (has_spare_) {
        has_spare_ = false;
        return spare_;
      }
      double u, v, s;
      do {
        u = 2 * uniform() - 1;
        v = 2 * uniform() - 1;
        s = u * u + v * v;
      } while (s >= 1 || s == 0);
      double const f = std::sqrt(-2 * std::log(s) / s);
      spare_ = v * f;
      has_spare_ = true;
      return u * f;
    }
    double gauss(double mean, double sigma) { return mean + sigma * gauss(); }

    // Poisson; exact by multiplication for small means, normal approximation above 50.
    std::uint64_t poisson(double mean)
    {
      if (!(mean > 0)) return 0;
      if (mean > 50) {
        double const x = std::floor(gauss(mean, std::sqrt(mean)) + 0.5);
        return x < 0 ? 0 : static_cast<std::uint64_t>(x);
      }
      double const limit = std::exp(-mean);
      double prod = uniform();
      std::uint64_t n = 0;
      while (prod > limit) {
        prod *= uniform();
        ++n;
      }
      return n;
    }

  private:
    static std::uint64_t rotl_(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t s_[4];
    double spare_ = 0;
    bool has_spare_ = false;
  };

} // namespace zorv::sim

#endif

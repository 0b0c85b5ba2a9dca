#ifndef zorv_ArtModules_SerModel_hh
#define zorv_ArtModules_SerModel_hh

// The photomultiplier's single-electron response as MonitorSer fits it: a Poisson number of
// photoelectrons, each adding a Gaussian charge, on a Gaussian pedestal, plus an exponential
// component smeared by the pedestal's width. Charges are ADC counts x samples; photoelectron
// signals are negative, so the model is evaluated at x = -q. Single precision unless noted.
//
// Kept in a header of its own so that the tests evaluate exactly the functions the module fits.

#include <cmath>
#include <cstddef>

namespace zorv::ser_model {

  inline constexpr int n_parameters = 7;
  // TF1 parameter names, in order: lambda, normalization, pedestal width, mean and width of one
  // photoelectron, decay constant and weight of the exponential component.
  inline constexpr char const* parameter_names[n_parameters] = {
    "lambda", "normalization", "baseline", "spe_mean", "spe_sigma", "tau", "exp_prob"
  };

  // Gaussian density; the exponent is formed in double and converted to float first.
  inline float g_(float x, float m, float s)
  {
    auto const exponent =
      static_cast<float>(-0.5 * (static_cast<double>(x) - m) * (static_cast<double>(x) - m) /
                         (static_cast<double>(s) * s));
    return std::exp(exponent) / 2.5066283f / s;
  }

  // Poisson probability of n for mean lambda, accumulated in double.
  inline float p_(float lambda, int n)
  {
    double p = std::exp(-static_cast<double>(lambda));
    for (int i = 1; i <= n; ++i)
      p *= static_cast<double>(lambda) / i;
    return static_cast<float>(p);
  }

  // Exponential of decay constant t smeared by a Gaussian of width s (t times the density).
  inline float e_(float x, float t, float s)
  {
    return std::exp((s * s - 2 * x * t) / 2 / t / t) * 0.5f *
           (std::erf((x * t / s - s) / 1.4142135f / t) + 1);
  }

  // The TF1 function: -1000 for parameters outside the model's domain, -100 where the model is
  // not a normal number (an exact 0, a subnormal, an infinity or a NaN).
  inline double f_(double* x, double* p)
  {
    float const q = static_cast<float>(-x[0]);
    for (int i = 0; i < n_parameters; ++i)
      if (p[i] <= 0) return -1000;
    auto const lambda = static_cast<float>(p[0]);
    auto const norm = static_cast<float>(p[1]);
    auto const sigma_b = static_cast<float>(p[2]);
    auto const mu = static_cast<float>(p[3]);
    auto const sigma = static_cast<float>(p[4]);
    auto const tau = static_cast<float>(p[5]);
    auto const p_exp = static_cast<float>(p[6]);
    if (p[4] > 0.5 * p[3] || tau > mu / 2) return -1000;
    constexpr float mb = 0;

    float const baseline = g_(q, mb, sigma_b) * p_(lambda, 0);
    float spe = 0;
    for (int n = 1; n <= 9; ++n)
      spe += p_(lambda, n) * g_(q, n * mu, std::sqrt(sigma_b * sigma_b + n * sigma * sigma));
    float const expo = e_(q, tau, sigma_b);
    // Judged in the precision it was computed in: a float subnormal would widen to a normal
    // double.
    float const r = (baseline + spe + p_exp * expo) * norm;
    return std::isnormal(r) ? static_cast<double>(r) : -100;
  }

} // namespace zorv::ser_model

#endif

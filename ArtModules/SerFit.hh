#ifndef zorv_ArtModules_SerFit_hh
#define zorv_ArtModules_SerFit_hh

// MonitorSer's end-of-run fit of one charge spectrum with the model of SerModel.hh, and the
// choice of the gain the reconstruction is given.
//
// Every spectrum is fitted from the same fresh state: a new fit function whose start values
// come from the spectrum itself, so that no channel's result depends on the channel fitted
// before it (ROOT takes a function's parameter errors as the minimizer's first steps).
//   - the pedestal width from the positive half of the spectrum (a half-normal's second moment
//     is the full normal's variance), where no photoelectron lands;
//   - lambda = -ln(share) from the share of zero-photoelectron events, counted as the entries
//     above two pedestal widths below 0;
//   - the photoelectron's mean and width from the spectrum's mean and variance: a Poisson sum
//     of lambda charges of mean mu and width sigma on a pedestal of width sigma_b has mean
//     lambda mu and variance sigma_b^2 + lambda (mu^2 + sigma^2).
// Each start value is kept inside the fit's limits and the domain of the model.
//
// Two fit methods with the same model, limits, retries and acceptance rules:
//   chi2        ROOT's least-squares fit with the bins' own errors (empty bins left out);
//   likelihood  ROOT's binned Poisson likelihood; its goodness of fit for the acceptance rules
//               is the likelihood ratio to a perfect model (Baker and Cousins) per degree of
//               freedom, the degrees counted over the non-empty bins as for the chi2 fit, so
//               that a spectrum with many empty bins in its range is judged as the chi2 fit
//               judges it.
// Both run through ROOT's TMinuit with its "improve" step (fit option "M"), which looks for a
// lower minimum once MIGRAD has converged.

#include "ArtModules/SerModel.hh"

#include <TF1.h>
#include <TH1.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace zorv::ser_fit {

  enum class method
  {
    chi2,
    likelihood
  };

  // The method a `fit_method` text names, or nothing.
  inline std::optional<method> method_named(std::string_view name)
  {
    if (name == "chi2") return method::chi2;
    if (name == "likelihood") return method::likelihood;
    return std::nullopt;
  }
  inline char const* method_name(method m)
  {
    return m == method::chi2 ? "chi2" : "likelihood";
  }

  // The fit's limits (SetParLimits) and the retry threshold on the photoelectron's mean.
  inline constexpr double lambda_limits[2] = { 0, 10 };
  inline constexpr double sigma_b_limits[2] = { 5, 15 };
  inline constexpr double mu_limits[2] = { 20, 200 };
  inline constexpr double tau_limits[2] = { 2, 100 };
  inline constexpr int max_fits = 10;

  // A fresh fit function: "fitfun", the model on -1000 to 50, its parameters named.
  inline std::unique_ptr<TF1> make_function()
  {
    auto f = std::make_unique<TF1>("fitfun", ser_model::f_, -1000, 50, ser_model::n_parameters, 1,
                                   TF1::EAddToList::kNo);
    for (int i = 0; i < ser_model::n_parameters; ++i)
      f->SetParName(i, ser_model::parameter_names[i]);
    return f;
  }

  // The entries of bins 1 to N above x: a bin across x gives the share of its width above x.
  inline double entries_above(TH1 const& h, double x)
  {
    double count = 0;
    for (int b = 1; b <= h.GetNbinsX(); ++b) {
      double const low = h.GetXaxis()->GetBinLowEdge(b);
      double const high = h.GetXaxis()->GetBinUpEdge(b);
      if (high <= x) continue;
      double const share = low >= x ? 1 : (high - x) / (high - low);
      count += share * h.GetBinContent(b);
    }
    return count;
  }

  // Start values (in the order of the model's parameters) taken from a spectrum with signal;
  // `integral` is the normalization's start value.
  inline std::array<double, ser_model::n_parameters> start_values(TH1 const& h, double integral)
  {
    int const bins = h.GetNbinsX();
    double total = 0, positive = 0, positive_x2 = 0, sum_x = 0, sum_x2 = 0;
    double const width = h.GetBinWidth(1);
    for (int b = 1; b <= bins; ++b) {
      double const n = h.GetBinContent(b);
      if (!(n > 0)) continue;
      double const low = h.GetXaxis()->GetBinLowEdge(b);
      double const high = h.GetXaxis()->GetBinUpEdge(b);
      double const x = 0.5 * (low + high);
      total += n;
      sum_x += n * x;
      sum_x2 += n * x * x;
      // The positive half of the pedestal: a bin across 0 gives the share of its width above
      // 0, at the centre of that part.
      if (low >= 0) {
        positive += n;
        positive_x2 += n * x * x;
      } else if (high > 0) {
        double const share = high / (high - low);
        positive += share * n;
        positive_x2 += share * n * (0.5 * high) * (0.5 * high);
      }
    }
    // Bin centres stand for the charges in a bin: their spread is larger by width^2 / 12.
    double const binning = width * width / 12;

    double sigma_b = 10;
    if (positive > 0) sigma_b = std::sqrt(std::max(positive_x2 / positive - binning, 0.0));
    sigma_b = std::clamp(sigma_b, sigma_b_limits[0], sigma_b_limits[1]);

    // The zero-photoelectron events: those above two pedestal widths below 0 (97.7 % of the
    // pedestal), a count that a pedestal off 0 by a fraction of its width hardly changes.
    double lambda = 0.1;
    if (total > 0) {
      double const zero_share = entries_above(h, -2 * sigma_b) / 0.97725 / total;
      if (zero_share > 0) lambda = -std::log(std::min(zero_share, 1.0));
    }
    lambda = std::clamp(lambda, 0.005, lambda_limits[1]);

    // Photoelectron charges are negative: the model's abscissa is -q.
    double const mean = total > 0 ? -sum_x / total : 0;
    double const variance =
      total > 0 ? sum_x2 / total - (sum_x / total) * (sum_x / total) - binning : 0;
    double mu = mean / lambda;
    if (!std::isfinite(mu)) mu = 80;
    // Inside the limits and below the mean that makes the fit retry.
    mu = std::clamp(mu, 1.25 * mu_limits[0], 0.85 * mu_limits[1]);
    double const sigma2 = (variance - sigma_b * sigma_b) / lambda - mu * mu;
    double sigma = sigma2 > 0 ? std::sqrt(sigma2) : 0.3 * mu;
    // Inside the width the acceptance rules allow.
    if (!std::isfinite(sigma)) sigma = 0.3 * mu;
    sigma = std::clamp(sigma, 0.2 * mu, 0.4 * mu);
    // Below half the mean (the model's domain) and inside its limits.
    double const tau = std::clamp(std::min(20.0, 0.25 * mu), tau_limits[0], tau_limits[1]);
    return { lambda, integral, sigma_b, mu, sigma, tau, 0.01 };
  }

  // The bins from the first to the last non-empty one (first > last when all are empty).
  inline std::pair<int, int> filled_bins(TH1 const& h)
  {
    int first = 1, last = h.GetNbinsX();
    while (first <= last && h.GetBinContent(first) == 0)
      ++first;
    while (last >= first && h.GetBinContent(last) == 0)
      --last;
    return { first, last };
  }

  // The likelihood ratio of a binned Poisson fit to a perfect model, 2 sum(f - n + n ln(n/f)),
  // over the bins from `first` to `last`, with the model at the bin centres as the fit
  // evaluates it.
  inline double likelihood_chi2(TH1 const& h, TF1& f, int first, int last)
  {
    double chi2 = 0;
    for (int b = first; b <= last; ++b) {
      double const n = h.GetBinContent(b);
      double x = h.GetBinCenter(b);
      double const model = f.EvalPar(&x, f.GetParameters());
      if (!(model > 0)) {
        if (n > 0) return std::numeric_limits<double>::infinity();
        continue;
      }
      chi2 += 2 * (model - n);
      if (n > 0) chi2 += 2 * n * std::log(n / model);
    }
    return chi2;
  }

  inline int non_empty_bins(TH1 const& h)
  {
    int count = 0;
    for (int b = 1; b <= h.GetNbinsX(); ++b)
      if (h.GetBinContent(b) != 0) ++count;
    return count;
  }

  struct outcome
  {
    bool signal = false;   // false: the spectrum's mean is above -2, all parameters 0
    bool accepted = false; // a fit met the acceptance rules
    int fits = 0;          // fits made
    float chi2_ndf = 0;    // the goodness of fit of the last fit
  };

  // Fits one spectrum. A spectrum without signal gets all parameters 0 and chi2/NDF 0.
  // Otherwise up to ten fits: one that runs to 90 % of mu's upper limit, whose width is below
  // mu / 5 or above 0.4 mu (the width then restarts at 0.3 mu), or whose chi2/NDF lies outside
  // 0.6 to 5 is fitted again from where it ended; an accepted fit draws the histogram.
  inline outcome fit(TH1& h, TF1& f, method how)
  {
    outcome out;
    if (h.GetMean(1) > -2.0) {
      for (int i = 0; i < ser_model::n_parameters; ++i)
        f.SetParameter(i, 0);
      return out;
    }
    out.signal = true;
    auto const integral = static_cast<float>(h.GetBinWidth(1) * h.GetEntries());
    auto const start = start_values(h, integral);
    f.SetParameters(start.data());
    for (int i = 0; i < ser_model::n_parameters; ++i)
      f.SetParError(i, 0);
    f.SetParLimits(0, lambda_limits[0], lambda_limits[1]);
    f.SetParLimits(1, 0.7 * integral, 1.2 * integral);
    f.SetParLimits(2, sigma_b_limits[0], sigma_b_limits[1]);
    f.SetParLimits(3, mu_limits[0], mu_limits[1]);
    f.SetParLimits(5, tau_limits[0], tau_limits[1]);

    // The chi2 fit leaves empty bins out. The likelihood takes every bin, but beyond the last
    // charge on either side the model's share is nothing (its Gaussian tails): the fit spans
    // the filled bins only, which is the same fit at a fraction of the cost on a spectrum whose
    // axis reaches far beyond its photoelectrons.
    char const* const options = how == method::chi2 ? "QBM" : "QBLM";
    auto const [first, last] = filled_bins(h);
    double const low = how == method::chi2 ? 0 : h.GetXaxis()->GetBinLowEdge(first);
    double const high = how == method::chi2 ? 0 : h.GetXaxis()->GetBinUpEdge(last);
    for (int attempt = 0; attempt < max_fits; ++attempt) {
      h.Fit(&f, options, "", low, high);
      ++out.fits;
      if (how == method::chi2)
        out.chi2_ndf = static_cast<float>(f.GetChisquare() / f.GetNDF());
      else
        out.chi2_ndf = static_cast<float>(likelihood_chi2(h, f, first, last) /
                                          (non_empty_bins(h) - f.GetNumberFreeParameters()));
      double low = 0, high = 0;
      f.GetParLimits(3, low, high);
      double const mu = f.GetParameter(3);
      double const sigma = f.GetParameter(4);
      if (mu >= 0.9 * high) continue;
      if (sigma < mu / 5 || sigma > 0.4 * mu) {
        f.SetParameter(4, 0.3 * mu);
        continue;
      }
      // Written so that a NaN (no degrees of freedom, no chi-square) is refitted too.
      if (!(out.chi2_ndf >= 0.6f && out.chi2_ndf <= 5.f)) continue;
      h.Draw("");
      out.accepted = true;
      break;
    }
    return out;
  }

  // Where the gain given to the reconstruction comes from.
  enum class gain_source
  {
    fitted,       // the fit's mean
    no_signal,    // carried over: the spectrum had no signal
    not_accepted, // carried over: no fit met the acceptance rules
    out_of_range  // carried over: the fitted mean lies outside the plausible range
  };

  // The flag stored per channel in vantor.ser's "gain_flag" and printed in the fit table.
  inline char const* flag_text(gain_source s)
  {
    switch (s) {
      case gain_source::fitted:
        return "fitted";
      case gain_source::no_signal:
        return "carried-no-signal";
      case gain_source::not_accepted:
        return "carried-no-fit";
      case gain_source::out_of_range:
        return "carried-out-of-range";
    }
    return "";
  }

  struct gain_choice
  {
    double gain;
    gain_source source;
  };

  // The fitted mean when the fit was accepted and lies in [low, high]; otherwise the previous
  // gain (which is 0, a channel switched off, when there was none).
  inline gain_choice choose_gain(outcome const& o, double fitted_mean, double previous, double low,
                                 double high)
  {
    if (!o.signal) return { previous, gain_source::no_signal };
    if (!o.accepted) return { previous, gain_source::not_accepted };
    if (!(fitted_mean >= low && fitted_mean <= high))
      return { previous, gain_source::out_of_range };
    return { fitted_mean, gain_source::fitted };
  }

} // namespace zorv::ser_fit

#endif

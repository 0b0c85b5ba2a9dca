// MonitorSer's fit of one spectrum: start values from the spectrum, every fit from the same
// fresh state, both fit methods on spectra of known response, and the choice of the gain.

#include "ArtModules/SerFit.hh"

#include <TF1.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace fit = zorv::ser_fit;

namespace {

  // lambda is the Poisson mean of the photoelectrons per event, mu and sigma the mean and width of
  // one photoelectron's charge, sigma_b the pedestal's width. mu is given positive; spectrum()
  // subtracts the charges.
  struct Response
  {
    double lambda, mu, sigma, sigma_b;
  };

  // A charge spectrum as MonitorSer fills it: a Poisson number of Gaussian photoelectron
  // charges (negative) on a Gaussian pedestal, in 5-count bins.
  std::unique_ptr<TH1F> spectrum(Response const& r, int events, unsigned seed, double low = -600)
  {
    TRandom3 random{ seed };
    // Five counts per bin: the default low of -600 gives 650 / 5 = 130 bins, -1000 gives 210. The
    // name comes from the seed alone, so two spectra of one seed share it.
    auto h = std::make_unique<TH1F>(("h" + std::to_string(seed)).c_str(), "",
                                    static_cast<int>((50 - low) / 5), low, 50);
    // Taken out of ROOT's current directory, so the unique_ptr is the sole owner and histograms of
    // the same name can live side by side.
    h->SetDirectory(nullptr);
    for (int e = 0; e < events; ++e) {
      double q = random.Gaus(0, r.sigma_b);
      // An event without a photoelectron stays in the pedestal; at lambda 0.05 that is exp(-0.05),
      // about 95 % of them.
      for (int n = random.Poisson(r.lambda); n > 0; --n)
        q -= random.Gaus(r.mu, r.sigma);
      h->Fill(q);
    }
    return h;
  }

  class SerFit : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { gROOT->SetBatch(true); }
  };

} // namespace

TEST_F(SerFit, StartValuesFollowTheSpectrum)
{
  Response const cases[] = {
    { 0.05, 70, 21, 9 },
    { 0.2, 110, 33, 8 },
    { 1.0, 65, 20, 10 },
  };
  for (auto const& r : cases) {
    SCOPED_TRACE("lambda " + std::to_string(r.lambda) + ", mu " + std::to_string(r.mu));
    auto const h = spectrum(r, 20000, 11, -1000);
    // The second argument is the spectrum's area, bin width times events, and comes back unchanged
    // as the normalization. The values are ordered as the function's parameters: lambda,
    // normalization, pedestal width, mu, sigma, then one more.
    auto const start = fit::start_values(*h, 5 * 20000.);
    EXPECT_NEAR(start[0], r.lambda, 0.15 * r.lambda);
    EXPECT_DOUBLE_EQ(start[1], 5 * 20000.);
    EXPECT_NEAR(start[2], r.sigma_b, 0.1 * r.sigma_b);
    EXPECT_NEAR(start[3], r.mu, 0.15 * r.mu);
    // The start for sigma is held only to a share of the start for mu; the true ratios here are
    // 0.30 to 0.31.
    EXPECT_GE(start[4], 0.2 * start[3]);
    EXPECT_LE(start[4], 0.4 * start[3]);
    EXPECT_LT(start[5], start[3] / 2);
  }
}

// A function that fitted another spectrum before fits this one as a new function does.
TEST_F(SerFit, EveryFitStartsFromTheSameState)
{
  auto const first = spectrum({ 0.1, 180, 54, 9 }, 8000, 3);
  auto const second = spectrum({ 0.15, 70, 21, 9 }, 8000, 4);
  // The same seed gives the same contents, in a histogram that the fit with the used function has
  // not touched.
  auto const second_again = spectrum({ 0.15, 70, 21, 9 }, 8000, 4);
  for (auto how : { fit::method::chi2, fit::method::likelihood }) {
    SCOPED_TRACE(fit::method_name(how));
    auto used = fit::make_function();
    fit::fit(*first, *used, how);
    auto const after = fit::fit(*second, *used, how);
    auto fresh = fit::make_function();
    auto const alone = fit::fit(*second_again, *fresh, how);
    // Equality is exact, not approximate: a value left over from the first spectrum could move the
    // result by a few last digits only.
    EXPECT_EQ(after.fits, alone.fits);
    EXPECT_EQ(after.chi2_ndf, alone.chi2_ndf);
    for (int i = 0; i < zorv::ser_model::n_parameters; ++i)
      EXPECT_EQ(used->GetParameter(i), fresh->GetParameter(i)) << i;
  }
}

TEST_F(SerFit, BothMethodsRecoverTheResponse)
{
  Response const cases[] = {
    { 0.07, 75, 22.5, 9 },
    { 0.25, 100, 30, 9 },
  };
  for (auto how : { fit::method::chi2, fit::method::likelihood })
    for (auto const& r : cases) {
      SCOPED_TRACE(std::string{ fit::method_name(how) } + ", lambda " + std::to_string(r.lambda));
      auto const h = spectrum(r, 16000, 7);
      auto f = fit::make_function();
      auto const o = fit::fit(*h, *f, how);
      EXPECT_TRUE(o.signal);
      EXPECT_TRUE(o.accepted);
      EXPECT_GE(o.chi2_ndf, 0.6f);
      EXPECT_LE(o.chi2_ndf, 5.f);
      EXPECT_NEAR(f->GetParameter(0), r.lambda, 0.15 * r.lambda);
      EXPECT_NEAR(f->GetParameter(3), r.mu, 0.04 * r.mu);
      EXPECT_NEAR(f->GetParameter(4), r.sigma, 0.2 * r.sigma);
    }
  EXPECT_EQ(fit::method_named("likelihood"), fit::method::likelihood);
  EXPECT_EQ(fit::method_named("chi2"), fit::method::chi2);
  EXPECT_EQ(fit::method_named("Chi2"), std::nullopt);
}

TEST_F(SerFit, OnlyAnAcceptedFitInsideTheLimitsBecomesTheGain)
{
  struct Case
  {
    char const* what;
    fit::outcome outcome;
    double fitted, previous;
    double gain;
    fit::gain_source source;
  };
  fit::outcome const good{ .signal = true, .accepted = true, .fits = 1, .chi2_ndf = 1 };
  fit::outcome const failed{ .signal = true, .accepted = false, .fits = 10, .chi2_ndf = 7 };
  fit::outcome const none{};
  // Both ends of the range 20 to 180 belong to it: 20 is taken, 19.9 falls back to the previous
  // 77. An unaccepted fit carries 77 although its 81.5 lies inside the range, and without a
  // previous gain the result is 0.
  Case const cases[] = {
    { "accepted", good, 81.5, 80, 81.5, fit::gain_source::fitted },
    { "accepted at the lower limit", good, 20, 80, 20, fit::gain_source::fitted },
    { "never accepted", failed, 81.5, 77, 77, fit::gain_source::not_accepted },
    { "no signal", none, 0, 77, 77, fit::gain_source::no_signal },
    { "no signal, no previous gain", none, 0, 0, 0, fit::gain_source::no_signal },
    { "accepted below the limits", good, 19.9, 77, 77, fit::gain_source::out_of_range },
    { "accepted above the limits", good, 181, 77, 77, fit::gain_source::out_of_range },
    { "not a number", good, std::nan(""), 77, 77, fit::gain_source::out_of_range },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const choice = fit::choose_gain(c.outcome, c.fitted, c.previous, 20, 180);
    EXPECT_EQ(choice.gain, c.gain);
    EXPECT_EQ(choice.source, c.source);
  }
  EXPECT_STREQ(fit::flag_text(fit::gain_source::fitted), "fitted");
  EXPECT_STREQ(fit::flag_text(fit::gain_source::not_accepted), "carried-no-fit");
}

// A histogram filled from a known distribution, fitted with a TF1 built from a C++ function,
// written to a file and read back.

#include <TF1.h>
#include <TFile.h>
#include <TFitResult.h>
#include <TH1F.h>
#include <TRandom3.h>

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

namespace {

  // Gaussian peak on a flat background: p0 amplitude, p1 mean, p2 width, p3 background.
  double peak_on_flat(double const* x, double const* p)
  {
    double const z = (x[0] - p[1]) / p[2];
    return p[0] * std::exp(-0.5 * z * z) + p[3];
  }

  class HistFit : public ::testing::Test
  {
  protected:
    std::filesystem::path dir_ = trevan::test::fresh_dir("trevan-histfit");
  };

}

TEST_F(HistFit, FitsAFunctionFromCxxAndRoundTripsThroughAFile)
{
  constexpr double mean = 3.2, sigma = 0.45;
  TRandom3 random{ 12345 };
  TH1F h{ "h_peak", "peak;x;entries", 100, 0., 8. };
  h.SetDirectory(nullptr);
  for (int i = 0; i < 20000; ++i)
    h.Fill(random.Gaus(mean, sigma));
  for (int i = 0; i < 5000; ++i)
    h.Fill(random.Uniform(0., 8.));

  TF1 f{ "peak_on_flat", peak_on_flat, 0., 8., 4 };
  f.SetParameters(1000., 3., 0.6, 10.);
  TFitResultPtr result = h.Fit(&f, "QS0");
  ASSERT_TRUE(result.Get() != nullptr);
  ASSERT_EQ(result->Status(), 0) << "fit did not converge";
  // The fitted mean and width agree with the generated ones within a few standard errors.
  EXPECT_NEAR(f.GetParameter(1), mean, 5 * f.GetParError(1));
  EXPECT_NEAR(std::abs(f.GetParameter(2)), sigma, 5 * f.GetParError(2));
  // 5000 flat entries over 100 bins: about 50 a bin.
  EXPECT_NEAR(f.GetParameter(3), 50., 5 * f.GetParError(3));
  EXPECT_LT(result->Chi2() / result->Ndf(), 2.);

  auto const path = (dir_ / "histfit.root").string();
  {
    TFile out{ path.c_str(), "RECREATE" };
    ASSERT_FALSE(out.IsZombie());
    out.WriteObject(&h, "h_peak");
    out.Close();
  }

  TFile in{ path.c_str(), "READ" };
  ASSERT_FALSE(in.IsZombie());
  std::unique_ptr<TH1F> back{ in.Get<TH1F>("h_peak") };
  ASSERT_TRUE(back);
  back->SetDirectory(nullptr);
  EXPECT_STREQ(back->GetTitle(), "peak");
  EXPECT_STREQ(back->GetXaxis()->GetTitle(), "x");
  EXPECT_EQ(back->GetEntries(), h.GetEntries());
  ASSERT_EQ(back->GetNbinsX(), h.GetNbinsX());
  for (int bin = 0; bin <= h.GetNbinsX() + 1; ++bin)
    EXPECT_EQ(back->GetBinContent(bin), h.GetBinContent(bin)) << "bin " << bin;
  // The fit travels with the histogram, parameters and errors included.
  auto const* fit =
    dynamic_cast<TF1 const*>(back->GetListOfFunctions()->FindObject("peak_on_flat"));
  ASSERT_TRUE(fit != nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fit->GetParameter(i), f.GetParameter(i)) << "parameter " << i;
    EXPECT_EQ(fit->GetParError(i), f.GetParError(i)) << "parameter " << i;
  }
}

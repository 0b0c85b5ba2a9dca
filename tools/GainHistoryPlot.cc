// The gain history as a picture, drawn with ROOT in batch.

#include "tools/GainHistory.h"

#include <TCanvas.h>
#include <TError.h>
#include <TGraph.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TStyle.h>
#include <TSystem.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::history {

  bool can_plot()
  {
    return true;
  }

  // An entry's index in the history is its x position, and each channel gets its own pad and its
  // own y range. Texts that are empty or not numeric leave a gap at their index, so the other
  // points keep their places.
  void plot_gain_history(std::vector<entry> const& history, std::string const& png)
  {
    if (history.empty()) throw std::runtime_error("no entry to draw");
    namespace fs = std::filesystem;
    // A bare file name has an empty parent path and means the current folder, so there is nothing
    // to check then.
    auto const folder = fs::path{ png }.parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec))
      throw std::runtime_error("no folder " + folder.string() + " for " + png);

    // Batch mode opens no window, so no display is needed. This and the settings below are global
    // to ROOT and stay changed after the return.
    gROOT->SetBatch(true);
    gErrorIgnoreLevel = kWarning; // no "file created" line
    gStyle->SetOptTitle(1);
    gStyle->SetTitleFontSize(0.08f);
    TCanvas canvas{ "gain_history", "", 1600, 1000 };
    canvas.Divide(8, 5, 0.002f, 0.002f);
    // A pad holds only pointers to what was drawn on it, so the frames and graphs must stay alive
    // until SaveAs has painted them.
    std::vector<std::unique_ptr<TObject>> keep;
    auto const n = static_cast<double>(history.size());
    for (std::size_t k = 0; k < channels; ++k) {
      // Pads count from 1, since 0 selects the canvas itself; 8 by 5 pads hold the 40 channels.
      canvas.cd(static_cast<int>(k) + 1);
      gPad->SetGridy(1);
      std::vector<double> xf, yf, xc, yc;
      // The start values are crossed over, so low is still above high after the loop if the
      // channel had no usable value.
      double low = 1e30, high = -1e30;
      for (std::size_t i = 0; i < history.size(); ++i) {
        auto const& text = history[i].gain[k];
        if (text.empty()) continue;
        double value = 0;
        try {
          value = std::stod(text);
        } catch (std::exception const&) {
          continue;
        }
        // Any non-empty mark counts as carried, including the "?" of an unknown flag; an entry
        // without flags is drawn as fitted.
        bool const carried = *mark(history[i].flag[k]) != '\0';
        (carried ? xc : xf).push_back(static_cast<double>(i));
        (carried ? yc : yf).push_back(value);
        low = std::min(low, value);
        high = std::max(high, value);
      }
      if (low > high) low = 0, high = 1;
      // The second term keeps the range open when all gains are equal. Gains from 90 to 110 give
      // max(2, 5.5) = 5.5, an axis from 84.5 to 115.5.
      double const margin = std::max(0.1 * (high - low), 0.05 * std::max(high, 1.0));
      // One bin per entry, centred on its index: three entries span -0.5 to 2.5, so point i lies
      // in the middle of bin i + 1 and under its label.
      auto frame =
        std::make_unique<TH1F>(Form("frame%zu", k), Form("ch %zu;entry (oldest first);spe_mean", k),
                               static_cast<int>(history.size()), -0.5, n - 0.5);
      // Detached from ROOT's current directory, so that the unique_ptr is the only owner.
      frame->SetDirectory(nullptr);
      frame->SetStats(false);
      frame->SetMinimum(low - margin);
      frame->SetMaximum(high + margin);
      if (history.size() <= 12)
        for (std::size_t i = 0; i < history.size(); ++i)
          frame->GetXaxis()->SetBinLabel(static_cast<int>(i) + 1, history[i].run.c_str());
      // Drawn as an empty histogram, so that the pad shows its title.
      frame->SetLineColor(0);
      // Drawn first, because the graphs below are drawn without an axis option and use this
      // frame's axes.
      frame->Draw("hist");
      if (!xf.empty()) {
        auto g = std::make_unique<TGraph>(static_cast<int>(xf.size()), xf.data(), yf.data());
        g->SetMarkerStyle(20);
        g->SetMarkerColor(kBlack);
        g->SetLineColor(kGray + 1);
        g->Draw(xf.size() > 1 ? "LP" : "P");
        keep.push_back(std::move(g));
      }
      if (!xc.empty()) {
        auto g = std::make_unique<TGraph>(static_cast<int>(xc.size()), xc.data(), yc.data());
        g->SetMarkerStyle(25);
        g->SetMarkerSize(1.4f);
        g->SetMarkerColor(kRed);
        g->Draw("P");
        keep.push_back(std::move(g));
      }
      keep.push_back(std::move(frame));
    }
    // Written under another name and renamed, so that a reader never sees half a picture.
    std::string const part = png + ".part.png";
    // SaveAs takes the format from the extension, hence the .png at the end of the temporary name.
    // It returns no status, so the file itself is checked afterwards.
    canvas.SaveAs(part.c_str());
    if (!fs::exists(part, ec) || fs::file_size(part, ec) == 0) {
      fs::remove(part, ec);
      throw std::runtime_error("cannot write " + png);
    }
    fs::rename(part, png, ec);
    if (ec) {
      fs::remove(part, ec);
      throw std::runtime_error("cannot write " + png + ": " + ec.message());
    }
  }

} // namespace zorv::history

// MonitorBaseline: the digitizer baselines, live. For every present channel it takes the mean
// and the standard deviation of the samples in a signal-free window and fills them against the
// logical channel into two 2-D histograms side by side ("Baseline <board>"). The window is the
// whole record for random triggers; for the others, the record up to 0.5 us plus the trigger
// board's second-level gate delay before the trigger.
//
// Parameters: board_type ["V1720"], random_only [false] (random triggers only), prescale [50]
// (the window is repainted for events whose digitizer sequence ID is a multiple of it; at
// least 1).
//
// The window never reaches past the channel's samples: it is cut to the record.

#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/MonitorDisplay.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "fhiclcpp/ParameterSet.h"

#include <TCanvas.h>
#include <TH2F.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace zorv {

  class MonitorBaseline : public art::EDAnalyzer
  {
  public:
    explicit MonitorBaseline(fhicl::ParameterSet const& ps);
    ~MonitorBaseline() override { monitor::forget_if_deleted(canvas_); }

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;

  private:
    std::string board_type_;
    std::unique_ptr<TCanvas> canvas_;
    std::array<std::unique_ptr<TH2F>, 2> hist_;
    bool random_only_;
    int prescale_;
    art::RunNumber_t current_run_ = 0;

    // The means' axis shows the means filled so far with a margin, so that a shift of a few
    // counts is seen (the axis spans 4096 counts); the binning stays.
    void show_means_();
    struct Span
    {
      double low = 1e300;
      double high = -1e300;
    } shown_means_;
  };

} // namespace zorv

namespace {

  constexpr char const* category = "MonitorBaseline";

  // Samples from the start of the record up to 0.5 us plus the trigger delay before the
  // trigger, truncated toward zero; at most the record's n samples.
  std::int64_t signal_free_samples(std::size_t n, zorv::V172xFragment::metadata const& digitizer,
                                   zorv::V1495Fragment::metadata const& trigger)
  {
    float const delay_us =
      trigger.inhibit_20ns != 0 ? static_cast<float>(trigger.g2_gate_20ns / 50) + 0.85f : 0.f;
    double const window = ((100.0 - digitizer.post_trigger) * static_cast<double>(n) / 100.0) -
                          (delay_us + 0.5) * digitizer.sample_rate_MHz;
    if (!(window >= 1)) return 0;
    return window >= static_cast<double>(n) ? static_cast<std::int64_t>(n)
                                            : static_cast<std::int64_t>(window);
  }

} // namespace

namespace zorv {

  MonitorBaseline::MonitorBaseline(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
    , board_type_{ ps.get<std::string>("board_type", "V1720") }
    , random_only_{ ps.get<bool>("random_only", false) }
    , prescale_{ monitor::checked_prescale(ps, category, 50) }
  {
  }

  void MonitorBaseline::beginRun(art::Run const& run)
  {
    if (run.run() == current_run_) return;
    current_run_ = run.run();
    monitor::forget_if_deleted(canvas_);
    canvas_.reset();
    hist_[0].reset();
    hist_[1].reset();

    char const* board = board_type_.c_str();
    canvas_ = monitor::make_canvas(Form("Baseline %s", board));
    monitor::divide(*canvas_, 2, 1);
    canvas_->cd(1);
    hist_[0] = monitor::book<TH2F>(Form("mean_%s", board), Form("Mean of %s", board), 40, 0, 40,
                                   4096, 0, 4096);
    hist_[0]->Draw("COL");
    hist_[0]->SetStats(0);
    monitor::axis_titles(*hist_[0], "channel", "baseline mean (ADC counts)");
    monitor::readable_in_rows(*hist_[0], *canvas_->GetPad(1), 1);

    canvas_->cd(2);
    hist_[1] = monitor::book<TH2F>(Form("sigma_%s", board), Form("Stdev of %s", board), 40, 0, 40,
                                   1024, 0, 3);
    hist_[1]->Draw("COL");
    hist_[1]->SetStats(0);
    monitor::axis_titles(*hist_[1], "channel", "baseline standard deviation (ADC counts)");
    monitor::readable_in_rows(*hist_[1], *canvas_->GetPad(2), 1);
    shown_means_ = {};
    monitor::repaint_marked(*canvas_);
  }

  void MonitorBaseline::show_means_()
  {
    if (shown_means_.low > shown_means_.high) return;
    constexpr double margin = 20; // ADC counts
    double const low = std::max(std::floor(shown_means_.low) - margin, 0.0);
    double const high = std::min(std::ceil(shown_means_.high) + margin, 4096.0);
    hist_[0]->GetYaxis()->SetRangeUser(low, high);
  }

  void MonitorBaseline::analyze(art::Event const& event)
  {
    artdaq::Fragment const* trigger_fragment = single_trigger_fragment(event, category);
    if (!trigger_fragment || !canvas_) return;
    bool const random = V1495Fragment{ *trigger_fragment }.trigger_type() == V1495Fragment::random;
    if (random_only_ && !random) return;
    auto const fragments = digitizer_fragments(event, board_type_);
    if (!fragments.isValid()) return;

    auto const* trigger_md = monitor::metadata_of<V1495Fragment::metadata>(*trigger_fragment);
    for (auto const& fragment : *fragments) {
      V172xFragment const digitizer{ fragment };
      auto n = static_cast<std::int64_t>(digitizer.adc_values_for_channel());
      if (!random) {
        auto const* md = monitor::metadata_of<V172xFragment::metadata>(fragment);
        if (!md || !trigger_md) continue;
        n = signal_free_samples(static_cast<std::size_t>(n), *md, *trigger_md);
      }
      if (n < 1) continue;

      int const board_id = digitizer.board_id();
      for (int ch = 0; ch < 8; ++ch) {
        if (!digitizer.channel_present(ch)) continue;
        V172xFragment::adc_type const* samples = digitizer.chDataBegin(ch);
        double sum = 0, sum2 = 0;
        for (std::int64_t i = 0; i < n; ++i) {
          double const s = samples[i];
          sum += s;
          sum2 += s * s;
        }
        double const mean = sum / static_cast<double>(n);
        // Rounding can leave the difference a hair below zero for a flat window.
        double const variance = std::max(sum2 / static_cast<double>(n) - mean * mean, 0.0);
        int const lg = board_id * 8 + ch;
        hist_[0]->Fill(lg, mean);
        shown_means_.low = std::min(shown_means_.low, mean);
        shown_means_.high = std::max(shown_means_.high, mean);
        hist_[1]->Fill(lg, std::sqrt(variance));
      }
      if (fragment.sequenceID() % static_cast<unsigned>(prescale_) == 0) {
        show_means_();
        monitor::repaint_pads(*canvas_, 2);
      }
    }
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::MonitorBaseline)

ART_PLUGIN_DESCRIPTION(
  "the digitizer baselines (mean and spread in a signal-free window) per channel, live",
  art::parameter("board_type", "V1720", "the digitizer board type: instance name of the fragments"),
  art::parameter("random_only", false, "only random triggers"),
  art::parameter("prescale", 50,
                 "repaint for events whose sequence ID is a multiple of it (at "
                 "least 1)"))

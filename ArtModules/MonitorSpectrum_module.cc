// MonitorSpectrum: the total charge of TPC-triggered events, live. Per event it integrates each
// normal channel's samples over a window after the trigger, subtracts an equal window before
// it and sums over the channels (sign reversed, so photoelectron pulses count positive, in ADC
// counts x samples); the trigger board's digital sum goes beside it. tpc_high events, which the
// board prescales, fill separate histograms drawn in red over the others.
//
// Parameters: board_type ["V1720"], prescale [50] (the window is repainted after each event
// that leaves the charge histogram's entry count at a multiple of it; at least 1), start_us,
// stop_us (the charge window, microseconds after the trigger; required), range [empty: -100, 5000,
// 500 bins] (charge binning: low, high[, bins]).
//
// A charge window that does not lie within the record (it starts before the first sample or
// ends after the last) would give a wrong charge: the board's channels are then left out of the
// total. The baseline window is shortened to start at the first sample.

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
#include <TH1F.h>
#include <TLegend.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

  class MonitorSpectrum : public art::EDAnalyzer
  {
  public:
    explicit MonitorSpectrum(fhicl::ParameterSet const& ps);
    ~MonitorSpectrum() override { monitor::forget_if_deleted(canvas_); }

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;

  private:
    float total_charge_(FragmentCollection const& fragments) const;
    void refresh_();

    std::string board_type_;
    std::unique_ptr<TCanvas> canvas_;
    std::unique_ptr<TH1F> charge_;
    std::unique_ptr<TH1F> prescaled_charge_;
    std::unique_ptr<TH1F> trigger_digital_sum_;
    std::unique_ptr<TH1F> prescaled_trigger_digital_sum_;
    // Which line is which class, one legend per pad.
    std::array<std::unique_ptr<TLegend>, 2> legends_;
    std::vector<bool> normals_;
    int prescale_;
    float start_us_;
    float stop_us_;
    std::vector<float> range_;
    art::RunNumber_t current_run_ = 0;
  };

} // namespace zorv

namespace {

  constexpr char const* category = "MonitorSpectrum";

  // Samples from a time after the trigger, truncated toward zero in single precision; kept
  // within a range that converts safely whatever the configuration says.
  std::int64_t samples_after_trigger(std::uint16_t sample_rate_MHz, float time_us)
  {
    float const samples = static_cast<float>(sample_rate_MHz) * time_us;
    if (std::isnan(samples)) return 0;
    return static_cast<std::int64_t>(std::clamp(samples, -1e15f, 1e15f));
  }

  // Sum of the samples in [begin, end), within the record.
  double window_sum(std::uint16_t const* samples, std::int64_t begin, std::int64_t end)
  {
    double sum = 0;
    for (std::int64_t i = begin; i < end; ++i)
      sum += samples[i];
    return sum;
  }

  // Lets the blue histogram's axis reach the red one's highest bin when that is higher.
  void fit_y_range(TH1F& shown, TH1F const& prescaled)
  {
    double const m_p = prescaled.GetBinContent(prescaled.GetMaximumBin());
    double const m = shown.GetBinContent(shown.GetMaximumBin());
    if (m_p > m) shown.SetAxisRange(0, 1.2 * m_p, "Y");
  }

} // namespace

namespace zorv {

  MonitorSpectrum::MonitorSpectrum(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
    , board_type_{ ps.get<std::string>("board_type", "V1720") }
    , prescale_{ monitor::checked_prescale(ps, category, 50) }
    , start_us_{ ps.get<float>("start_us") }
    , stop_us_{ ps.get<float>("stop_us") }
    , range_{ monitor::checked_range(ps, category) }
  {
    if (range_.empty()) range_ = { -100, 5000, 500 };
    if (range_.size() == 2) range_.push_back(500);
  }

  void MonitorSpectrum::beginRun(art::Run const& run)
  {
    if (run.run() == current_run_) return;
    current_run_ = run.run();
    monitor::forget_if_deleted(canvas_);
    for (auto& legend : legends_)
      legend.reset();
    canvas_.reset();
    charge_.reset();
    prescaled_charge_.reset();

    char const* board = board_type_.c_str();
    canvas_ = monitor::make_canvas(Form("Spectrum %s", board));
    monitor::divide(*canvas_, 1, 2);
    canvas_->cd(1);
    int const bins = static_cast<int>(range_[2]);
    charge_ = monitor::book<TH1F>(Form("simple_spectrum_%s", board),
                                  Form("Simple spectrum %s", board), bins, range_[0], range_[1]);
    charge_->SetLineColor(1);
    charge_->Draw("");
    prescaled_charge_ =
      monitor::book<TH1F>(Form("prescaled_simple_spectrum_%s", board),
                          Form("Prescaled simple spectrum %s", board), bins, range_[0], range_[1]);
    prescaled_charge_->SetLineColor(2);
    prescaled_charge_->Draw("same");
    monitor::axis_titles(*charge_, "total charge of the normal channels (ADC counts x samples)",
                         "events");
    monitor::readable_in_rows(*charge_, *canvas_->GetPad(1), 2);
    legends_[0] = monitor::make_legend(0.55, 0.62, 0.78, 0.88);
    legends_[0]->AddEntry(charge_.get(), "tpc, tpc_low", "l");
    legends_[0]->AddEntry(prescaled_charge_.get(), "tpc_high (prescaled)", "l");
    legends_[0]->Draw();

    canvas_->cd(2);
    trigger_digital_sum_ = monitor::book<TH1F>(Form("simple_trigger_digital_sum_%s", board),
                                               Form("Trigger digital sum %s", board), 510, 0, 5100);
    trigger_digital_sum_->SetLineColor(1);
    trigger_digital_sum_->Draw("");
    prescaled_trigger_digital_sum_ =
      monitor::book<TH1F>(Form("prescaled_trigger_digital_sum_%s", board),
                          Form("Prescaled trigger digital sum %s", board), 510, 0, 5100);
    prescaled_trigger_digital_sum_->SetLineColor(2);
    prescaled_trigger_digital_sum_->Draw("same");
    monitor::axis_titles(*trigger_digital_sum_, "trigger digital sum (trigger board counts)",
                         "events");
    monitor::readable_in_rows(*trigger_digital_sum_, *canvas_->GetPad(2), 2);
    legends_[1] = monitor::make_legend(0.55, 0.62, 0.78, 0.88);
    legends_[1]->AddEntry(trigger_digital_sum_.get(), "tpc, tpc_low", "l");
    legends_[1]->AddEntry(prescaled_trigger_digital_sum_.get(), "tpc_high (prescaled)", "l");
    legends_[1]->Draw();

    // Each run takes the flags of its own geometry row.
    normals_ = monitor::normal_channels(category);
  }

  void MonitorSpectrum::analyze(art::Event const& event)
  {
    artdaq::Fragment const* trigger_fragment = single_trigger_fragment(event, category);
    if (!trigger_fragment || !canvas_) return;
    V1495Fragment const trigger{ *trigger_fragment };
    auto const type = trigger.trigger_type();
    if (type != V1495Fragment::tpc && type != V1495Fragment::tpc_low &&
        type != V1495Fragment::tpc_high)
      return;
    bool const prescaled = type == V1495Fragment::tpc_high;

    auto const digital_sum = static_cast<int>(trigger.tpc_digital_sum());
    (prescaled ? prescaled_trigger_digital_sum_ : trigger_digital_sum_)->Fill(digital_sum);

    auto const fragments = digitizer_fragments(event, board_type_);
    if (!fragments.isValid()) return;
    float const total = total_charge_(*fragments);
    (prescaled ? prescaled_charge_ : charge_)->Fill(total);

    if (static_cast<int>(charge_->GetEntries()) % prescale_ == 0) refresh_();
  }

  float MonitorSpectrum::total_charge_(FragmentCollection const& fragments) const
  {
    float total = 0;
    for (auto const& fragment : fragments) {
      auto const* md = monitor::metadata_of<V172xFragment::metadata>(fragment);
      if (!md) continue;
      V172xFragment const board{ fragment };
      auto const n = static_cast<std::int64_t>(board.adc_values_for_channel());
      // Samples before the trigger; a post-trigger share above 100 percent leaves none.
      std::int64_t const pre = (100 - std::int64_t{ md->post_trigger }) * n / 100;
      std::int64_t const start = pre + samples_after_trigger(md->sample_rate_MHz, start_us_);
      std::int64_t const stop = pre + samples_after_trigger(md->sample_rate_MHz, stop_us_);
      if (start < 0 || stop > n) continue;
      std::int64_t const baseline_begin = std::max<std::int64_t>(2 * start - stop, 0);
      int const board_id = board.board_id();
      for (int ch = 0; ch < 8; ++ch) {
        int const lg = board_id * 8 + ch;
        if (lg >= Online::logical_channels || !board.channel_present(ch) || !normals_[lg]) continue;
        std::uint16_t const* samples = board.chDataBegin(ch);
        double const baseline = window_sum(samples, baseline_begin, start);
        double const charge = window_sum(samples, start, stop) - baseline;
        total = static_cast<float>(total - charge);
      }
    }
    return total;
  }

  void MonitorSpectrum::refresh_()
  {
    fit_y_range(*charge_, *prescaled_charge_);
    fit_y_range(*trigger_digital_sum_, *prescaled_trigger_digital_sum_);
    monitor::repaint_pads(*canvas_, 2);
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::MonitorSpectrum)

ART_PLUGIN_DESCRIPTION(
  "the total charge of TPC-triggered events and the trigger's digital sum, live",
  art::parameter("board_type", "V1720", "the digitizer board type: instance name of the fragments"),
  art::parameter("prescale", 50,
                 "repaint after each event that leaves the entries at a multiple "
                 "of it (at least 1)"),
  art::required<float>("start_us", "start of the charge window [us after the trigger]"),
  art::required<float>("stop_us", "end of the charge window [us after the trigger]"),
  art::parameter("range", std::vector<float>{},
                 "charge binning: low, high[, bins] [ADC counts x samples]; empty: -100, 5000, "
                 "500 bins"))

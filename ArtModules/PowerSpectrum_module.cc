// PowerSpectrum: the electronic noise of the digitizers as a power density over frequency, live.
// Per accepted event it takes one logical channel (or the sum of channels 0-37), removes each
// channel's mean, scales ADC counts so that squared transform values are mW/Hz, transforms with
// FFTW's real-to-halfcomplex DFT and keeps a running mean over quiet events, drawn in dBm/Hz
// against frequency in MHz on a logarithmic frequency axis.

#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/MonitorDisplay.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "artdaq-core/Data/Fragment.hh"
#include "fhiclcpp/ParameterSet.h"

#include <TAxis.h>
#include <TCanvas.h>
#include <TGraph.h>
#include <TString.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

  // FFTW's global planner state may only be cleaned up when no plan is left: another instance
  // of this module (one per analysed channel) may still be using its own.
  int live_plans = 0;

  struct FftwFree
  {
    void operator()(double* p) const { fftw_free(p); }
  };
  struct FftwPlanDestroy
  {
    void operator()(fftw_plan p) const
    {
      fftw_destroy_plan(p);
      --live_plans;
    }
  };

  using FftwBuffer = std::unique_ptr<double[], FftwFree>;
  using FftwPlan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, FftwPlanDestroy>;

  FftwBuffer make_buffer(std::size_t n)
  {
    FftwBuffer buffer{ static_cast<double*>(fftw_malloc(n * sizeof(double))) };
    if (!buffer) throw cet::exception("PowerSpectrum") << "cannot allocate " << n << " doubles";
    std::fill_n(buffer.get(), n, 0.0);
    return buffer;
  }

  // The transform length for dw samples: the smallest power of 2, 3, 5 or 7 not below dw,
  // ties going to the earlier base. The exponents come from double-precision logarithms, so
  // that a rounding up (125 = 5^3 gives exponent 4) moves the choice to another base.
  std::size_t next_fftw_size(int dw)
  {
    auto const power = [dw](double base) {
      return std::pow(base, std::ceil(std::log(static_cast<double>(dw)) / std::log(base)));
    };
    double chosen = 2;
    int best = static_cast<int>(power(2) - dw);
    for (double const base : { 3.0, 5.0, 7.0 }) {
      int const d = static_cast<int>(power(base) - dw);
      if (d < best) {
        best = d;
        chosen = base;
      }
    }
    return static_cast<std::size_t>(power(chosen));
  }

  // Below this many coefficients the low-frequency sum of the quiet-event cut is cut short.
  constexpr std::size_t quiet_cut_points = 19;
  constexpr double quiet_cut_mw_per_hz = 1e-6;

} // namespace

namespace zorv {

  class PowerSpectrum : public art::EDAnalyzer
  {
  public:
    explicit PowerSpectrum(fhicl::ParameterSet const& ps);
    ~PowerSpectrum() override;

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;

  private:
    bool set_up_(artdaq::Fragment const& fragment);
    void release_transform_();
    // Power of point k of the halfcomplex output, mW/Hz.
    double power_(std::size_t k) const;

    std::string board_type_;
    std::unique_ptr<TCanvas> canvas_;
    std::unique_ptr<TGraph> graph_;
    int lg_;
    int prescale_;
    std::size_t fft_n_ = 0;
    double fft_fs_ = 0;
    FftwBuffer fft_in_;
    FftwBuffer fft_out_;
    FftwPlan fft_plan_;
    std::vector<double> frequencies_;
    std::vector<double> mean_power_;
    std::size_t mean_power_entries_ = 0;
    int bits_ = 0;
    art::RunNumber_t current_run_ = 0;
  };

  PowerSpectrum::PowerSpectrum(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
    , board_type_{ ps.get<std::string>("board_type", "V1720") }
    , lg_{ ps.get<int>("lg") }
    , prescale_{ monitor::checked_prescale(ps, "PowerSpectrum", 5) }
  {
  }

  // The graph and canvas go first (ROOT objects), then the transform: plan before buffers.
  PowerSpectrum::~PowerSpectrum()
  {
    graph_.reset();
    monitor::forget_if_deleted(canvas_);
    canvas_.reset();
    release_transform_();
  }

  void PowerSpectrum::release_transform_()
  {
    fft_plan_.reset();
    fft_in_.reset();
    fft_out_.reset();
  }

  void PowerSpectrum::beginRun(art::Run const& run)
  {
    if (run.run() == current_run_) return;
    current_run_ = run.run();
    graph_.reset();
    monitor::forget_if_deleted(canvas_);
    canvas_.reset();
    frequencies_.clear();
    canvas_ = monitor::make_canvas(Form("ps%d", lg_));
    canvas_->SetLogx(1);
  }

  // Sets the transform up from the first fragment of the run with usable settings. A fragment
  // whose channels hold fewer than two samples, or whose sampling rate reads 0, sets nothing
  // up: there would be no frequency step, and a zero rate would turn every later value into
  // NaN, which no quiet-event cut removes from the mean.
  bool PowerSpectrum::set_up_(artdaq::Fragment const& fragment)
  {
    auto const& md = *fragment.metadata<V172xFragment::metadata>();
    V172xFragment const overlay{ fragment };
    std::size_t const dw = overlay.adc_values_for_channel();
    if (dw < 2 || md.sample_rate_MHz == 0) return false;

    bits_ = md.sample_bits;
    fft_fs_ = md.sample_rate_MHz * 1000000.0;

    release_transform_();
    if (live_plans == 0) fftw_cleanup();
    fft_n_ = next_fftw_size(static_cast<int>(dw));
    fft_in_ = make_buffer(fft_n_);
    fft_out_ = make_buffer(fft_n_);
    fft_plan_.reset(fftw_plan_r2r_1d(static_cast<int>(fft_n_), fft_in_.get(), fft_out_.get(),
                                     FFTW_R2HC, FFTW_ESTIMATE));
    if (!fft_plan_) throw cet::exception("PowerSpectrum") << "FFTW made no plan for N = " << fft_n_;
    ++live_plans;

    std::ostringstream line;
    line << "DW = " << dw << " N = " << fft_n_ << " FS = " << fft_fs_ << " BITS = " << bits_
         << '\n';
    std::cerr << line.str();

    std::size_t const points = fft_n_ / 2 + 1;
    mean_power_.assign(points, 0.0);
    frequencies_.resize(points);
    double const step = (fft_fs_ / 2.0 / 1000000.0) / static_cast<double>(fft_n_ / 2);
    for (std::size_t k = 0; k < points; ++k)
      frequencies_[k] = static_cast<double>(k) * step;
    mean_power_entries_ = 0;

    graph_.reset();
    graph_ = monitor::book<TGraph>(static_cast<int>(points));
    for (std::size_t k = 0; k < points; ++k)
      graph_->SetPoint(static_cast<int>(k), frequencies_[k], 0.0);
    graph_->GetYaxis()->SetRangeUser(lg_ < 0 ? -130 : -150, lg_ < 0 ? -80 : -100);
    graph_->GetXaxis()->SetTitle("Frequency (MHz)");
    graph_->GetYaxis()->SetTitle("Power density (dBm)");
    return true;
  }

  double PowerSpectrum::power_(std::size_t k) const
  {
    double const re = fft_out_[k];
    if (k == 0 || 2 * k == fft_n_) return re * re;
    double const im = fft_out_[fft_n_ - k];
    return re * re + im * im;
  }

  void PowerSpectrum::analyze(art::Event const& event)
  {
    auto const fragments = digitizer_fragments(event, board_type_);
    if (!fragments.isValid()) return;
    if (!frequencies_.empty()) std::fill_n(fft_in_.get(), fft_n_, 0.0);

    auto const prescale = static_cast<artdaq::Fragment::sequence_id_t>(prescale_);
    for (auto const& fragment : *fragments) {
      if (fragment.sequenceID() % prescale != 0) return;
      if (!fragment.hasMetadata()) continue;
      if (frequencies_.empty() && !set_up_(fragment)) continue;

      V172xFragment const overlay{ fragment };
      std::size_t const dw = overlay.adc_values_for_channel();
      if (dw == 0 || dw > fft_n_) continue;
      double const scale = (2.0 / std::pow(2.0, bits_)) *
                           std::sqrt(1.0 / (static_cast<double>(dw) * fft_fs_ / 2.0 * 0.05));
      for (int ch = 0; ch < 8; ++ch) {
        int const lg = overlay.board_id() * 8 + ch;
        bool const wanted = lg < monitor::logical_channels && (lg_ >= 0 ? lg == lg_ : lg <= 37);
        if (!wanted || !overlay.channel_present(ch)) continue;
        // Exactly the channel's dw samples: the overlay keeps them inside the payload.
        auto const* samples = overlay.chDataBegin(ch);
        double sum = 0;
        for (std::size_t i = 0; i < dw; ++i)
          sum += samples[i];
        double const mean = sum / static_cast<double>(dw);
        for (std::size_t i = 0; i < dw; ++i)
          fft_in_[i] += (samples[i] - mean) * scale;
      }
    }
    if (frequencies_.empty()) return;

    fftw_execute(fft_plan_.get());

    // Quiet-event cut on the lowest coefficients (as many of the first 19 as the transform has).
    std::size_t const points = mean_power_.size();
    double low = 0;
    for (std::size_t k = 1; k <= quiet_cut_points && k < points; ++k)
      low += power_(k);
    if (low > quiet_cut_mw_per_hz) return;

    std::size_t m = mean_power_entries_;
    if (m > points / 10 && m > 1000) m = 0;
    double const weight = static_cast<double>(m);
    for (std::size_t k = 0; k < points; ++k)
      mean_power_[k] = (mean_power_[k] * weight + power_(k)) / (weight + 1);

    if (m % static_cast<std::size_t>(prescale_) == 0) {
      double* y = graph_->GetY();
      for (std::size_t k = 0; k < points; ++k)
        y[k] = 10 * std::log10(mean_power_[k]);
      canvas_->cd(0);
      graph_->Draw("AL");
      monitor::repaint(*canvas_);
    }
    mean_power_entries_ = m + 1;
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::PowerSpectrum)

ART_PLUGIN_DESCRIPTION(
  "the digitizers' noise as a power density over frequency [dBm/Hz] of quiet events, live",
  art::parameter("board_type", "V1720", "the digitizer board type: instance name of the fragments"),
  art::required<int>("lg", "the logical channel to analyse; negative: the sum of channels 0-37"),
  art::parameter("prescale", 5,
                 "use events whose sequence ID is a multiple of it, and the "
                 "repaint interval (at least 1)"))

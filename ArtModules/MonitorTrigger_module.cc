// MonitorTrigger: how often each trigger class fires over the run, and which TPC channels take
// part in TPC triggers, live. One canvas: on top the rate of each class (events per second
// against seconds since the run's first trigger, all classes overlaid), below the channel
// occupancy of tpc, tpc_high and tpc_low triggers.

#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/MonitorDisplay.hh"
#include "Data/V1495Fragment.hh"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "artdaq-core/Data/Fragment.hh"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TAxis.h>
#include <TCanvas.h>
#include <TColor.h>
#include <TH1F.h>
#include <TH1I.h>
#include <TLegend.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

namespace {

  constexpr char const* category = "MonitorTrigger";

  using trigger_types = zorv::V1495Fragment::trigger_types;

  // The displayed classes in the order of creation, each with a line colour of its own that
  // reads well on the white pad: ROOT's black, red and blue where they are dark enough, and the
  // darker shades of green, orange, magenta and cyan (plain yellow, green and cyan are too
  // light on white; tpc_low does not share tpc's black).
  struct Displayed
  {
    trigger_types type;
    Color_t colour;
  };
  constexpr Displayed displayed[] = {
    { zorv::V1495Fragment::tpc, kBlack },         { zorv::V1495Fragment::tpc_high, 2 },
    { zorv::V1495Fragment::tpc_low, kGreen + 2 }, { zorv::V1495Fragment::pulser, 4 },
    { zorv::V1495Fragment::random, kOrange + 7 }, { zorv::V1495Fragment::laser, kMagenta + 1 },
    { zorv::V1495Fragment::external, kCyan + 2 },
  };

  char const* class_name(trigger_types type)
  {
    switch (type) {
      case zorv::V1495Fragment::tpc_high:
        return "tpc_high";
      case zorv::V1495Fragment::laser:
        return "laser";
      case zorv::V1495Fragment::external:
        return "external";
      case zorv::V1495Fragment::pulser:
        return "pulser";
      case zorv::V1495Fragment::random:
        return "random";
      case zorv::V1495Fragment::tpc_low:
        return "tpc_low";
      case zorv::V1495Fragment::tpc:
        return "tpc";
      default:
        return "?";
    }
  }

  constexpr int initial_bins = 20;
  constexpr double initial_span_s = 600;
  // ROOT's former can-rebin status bit, kept on the histograms of a run start.
  constexpr unsigned can_rebin_bit = 2048;
  // Widening stops here (a year of run at 30 s a bin): a corrupted trigger time must not make
  // the display allocate without bound. An event beyond that lands in the overflow.
  constexpr int max_bins = 1 << 20;
  constexpr int refresh_interval = 50;

  std::unique_ptr<TH1F> rate_histogram(int bins, double high)
  {
    auto h = zorv::monitor::book<TH1F>("TriggerRate", "online sample rate", bins, 0.0, high);
    zorv::monitor::axis_titles(*h, "time since the run's first trigger (s)", "rate (Hz)");
    h->SetStats(false);
    h->SetLineWidth(2);
    return h;
  }

} // namespace

namespace zorv {

  class MonitorTrigger : public art::EDAnalyzer
  {
  public:
    explicit MonitorTrigger(fhicl::ParameterSet const& ps);
    ~MonitorTrigger() override;

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;

  private:
    void widen_();
    void draw_legend_();

    std::unique_ptr<TCanvas> canvas_;
    std::map<trigger_types, std::unique_ptr<TH1F>> hists_;
    std::unique_ptr<TH1I> hist_ch_;
    std::unique_ptr<TLegend> legend_;
    time_t start_time_ = 0;
    art::RunNumber_t current_run_ = 0;
  };

  MonitorTrigger::MonitorTrigger(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
  {
  }

  MonitorTrigger::~MonitorTrigger()
  {
    monitor::forget_if_deleted(canvas_);
  }

  void MonitorTrigger::beginRun(art::Run const& run)
  {
    if (run.run() == current_run_) return;
    current_run_ = run.run();
    monitor::forget_if_deleted(canvas_);
    legend_.reset();
    canvas_.reset();
    hist_ch_.reset();
    hists_.clear();

    canvas_ = monitor::make_canvas("TriggerRate");
    monitor::divide(*canvas_, 1, 2);
    canvas_->cd(1);
    for (auto const [type, colour] : displayed) {
      auto h = rate_histogram(initial_bins, initial_span_s);
      h->SetLineColor(colour);
      h->Draw(type == V1495Fragment::tpc ? "" : "SAME");
      h->SetBit(can_rebin_bit);
      hists_[type] = std::move(h);
    }
    draw_legend_();

    canvas_->cd(2);
    hist_ch_ =
      monitor::book<TH1I>("Channels", "Channel Occupancy in Trigger", monitor::logical_channels,
                          -0.5, monitor::logical_channels - 0.5);
    hist_ch_->SetNdivisions(39, "X");
    hist_ch_->SetStats(false);
    monitor::axis_titles(*hist_ch_, "channel", "triggers");
    hist_ch_->Draw("");
    monitor::repaint_marked(*canvas_);
    start_time_ = 0;
  }

  // One entry per class, in pad 1 (above the rates, beside the axis' end).
  void MonitorTrigger::draw_legend_()
  {
    legend_ = monitor::make_legend(0.76, 0.52, 0.89, 0.89);
    for (auto const& [type, colour] : displayed)
      if (auto const it = hists_.find(type); it != hists_.end() && it->second)
        legend_->AddEntry(it->second.get(), class_name(type), "l");
    legend_->Draw();
  }

  // Doubles the span of every rate histogram at the same bin width, keeping contents, errors,
  // colours and the drawing order of ascending trigger type.
  void MonitorTrigger::widen_()
  {
    canvas_->cd(1);
    char const* option = "";
    for (auto& [type, old] : hists_) {
      if (!old) continue;
      int const n = old->GetNbinsX();
      double const upper = old->GetXaxis()->GetBinLowEdge(n + 1);
      auto wide = rate_histogram(2 * n, 2 * upper);
      // Each bin keeps its error with its content: the weight of the refill alone would make
      // the error as large as the content.
      for (int i = 1; i <= n; ++i) {
        wide->Fill(old->GetXaxis()->GetBinCenter(i), old->GetBinContent(i));
        wide->SetBinError(i, old->GetBinError(i));
      }
      wide->SetLineColor(old->GetLineColor());
      wide->Draw(option);
      option = "SAME";
      old = std::move(wide);
    }
    draw_legend_();
  }

  void MonitorTrigger::analyze(art::Event const& event)
  {
    auto const* fragment = single_trigger_fragment(event, category);
    if (!fragment || !fragment->hasMetadata()) return;
    time_t const t = fragment->metadata<V1495Fragment::metadata>()->trigger_time.tv_sec;
    if (start_time_ == 0) {
      start_time_ = t;
      return;
    }

    V1495Fragment const trigger{ *fragment };
    auto const type = trigger.trigger_type();
    auto const found = hists_.find(type);
    if (found == hists_.end()) return;

    double const dt = std::difftime(t, start_time_);
    // Widen until the elapsed time falls before the last bin, so that a jump over several spans
    // lands in a bin and stays there through later widenings (the overflow is not copied).
    auto const& h = found->second;
    while (dt >= h->GetXaxis()->GetBinLowEdge(h->GetNbinsX()) && 2 * h->GetNbinsX() <= max_bins)
      widen_();
    if (dt >= h->GetXaxis()->GetBinLowEdge(h->GetNbinsX()))
      mf::LogError(category) << "elapsed time " << dt << " s since the run's first trigger is "
                             << "beyond the display; counted in the overflow";
    h->Fill(dt, 1.0 / h->GetXaxis()->GetBinWidth(1));

    if (type == V1495Fragment::tpc || type == V1495Fragment::tpc_high ||
        type == V1495Fragment::tpc_low) {
      for (int ch = 0; ch < monitor::logical_channels; ++ch)
        if (trigger.channel_in_trigger(ch)) hist_ch_->Fill(ch);
    }

    if (fragment->sequenceID() % refresh_interval == 0) {
      double m = 0;
      for (auto const& [t_, rate] : hists_)
        if (rate) m = std::max(m, rate->GetBinContent(rate->GetMaximumBin()));
      for (auto const& [t_, rate] : hists_)
        if (rate) rate->SetAxisRange(0, 1.2 * m, "Y");
      monitor::repaint_pads(*canvas_, 2);
    }
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::MonitorTrigger)

ART_PLUGIN_DESCRIPTION("the rate of each trigger class over the run and the channel occupancy of "
                       "TPC triggers, live")

// WFViewer: the raw digitizer waveforms of one event in every prescale-th, live. One graph per
// logical channel, 20 to a window ("wf0<board>", "wf1<board>"), in ADC counts against ns from
// the trigger, normal channels in blue; and a window ("digital sum <board>") with the sums of
// the normal channels of each half (0-19, 20-39), per event or, with sum_sums, over the run.
//
// Parameters: board_type ["V1720"], prescale (required, at least 1: an event is shown when its
// fragments' sequence ID is a multiple of it), digital_sum_only [false] (only the sum window),
// sum_sums [false].
//
// Every channel is shown over the shortest record of the event, so no graph or sum reads past
// a channel's samples; an event whose shortest record is empty shows nothing.

#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/MonitorDisplay.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "fhiclcpp/ParameterSet.h"

#include <TAxis.h>
#include <TCanvas.h>
#include <TGraph.h>
#include <TVirtualPad.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

  class WFViewer : public art::EDAnalyzer
  {
  public:
    explicit WFViewer(fhicl::ParameterSet const& ps);
    ~WFViewer() override
    {
      for (auto& c : canvas_)
        monitor::forget_if_deleted(c);
    }

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;

  private:
    std::string board_type_;
    std::array<std::unique_ptr<TCanvas>, 3> canvas_;
    std::vector<std::unique_ptr<TGraph>> graphs_;
    std::vector<std::unique_ptr<TGraph>> sum_graphs_;
    std::vector<double> x_;
    std::vector<bool> normals_;
    int prescale_;
    bool digital_sum_only_;
    bool sum_sums_;
    art::RunNumber_t current_run_ = 0;
  };

} // namespace zorv

namespace {

  constexpr char const* category = "WFViewer";
  constexpr double ns_per_sample = 4.0;

  // A graph of n points on the time axis x, all at 0.
  std::unique_ptr<TGraph> new_graph(std::vector<double> const& x, char const* title)
  {
    auto graph = zorv::monitor::book<TGraph>(static_cast<int>(x.size()));
    graph->SetTitle(title);
    for (std::size_t i = 0; i < x.size(); ++i)
      graph->SetPoint(static_cast<int>(i), x[i], 0.);
    return graph;
  }

  // Fits the Y axis to the graph's values and draws it over whatever the pad held.
  void draw_fitted(TGraph& graph)
  {
    double const* y = graph.GetY();
    int const n = graph.GetN();
    if (n > 0) {
      auto const [lo, hi] = std::minmax_element(y, y + n);
      graph.GetYaxis()->SetRangeUser(*lo, *hi);
    }
    graph.Draw("AL+");
  }

} // namespace

namespace zorv {

  WFViewer::WFViewer(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
    , board_type_{ ps.get<std::string>("board_type", "V1720") }
    , graphs_(Online::logical_channels)
    , sum_graphs_(2)
    , prescale_{ monitor::checked_prescale(ps, category, ps.get<int>("prescale")) }
    , digital_sum_only_{ ps.get<bool>("digital_sum_only", false) }
    , sum_sums_{ ps.get<bool>("sum_sums", false) }
  {
  }

  void WFViewer::beginRun(art::Run const& run)
  {
    if (run.run() == current_run_) return;
    current_run_ = run.run();
    for (auto& c : canvas_) {
      monitor::forget_if_deleted(c);
      c.reset();
    }
    for (auto& g : graphs_)
      g.reset();
    for (auto& g : sum_graphs_)
      g.reset();

    char const* board = board_type_.c_str();
    if (!digital_sum_only_) {
      for (int i = 0; i < 2; ++i) {
        canvas_[i] = monitor::make_canvas(Form("wf%d%s", i, board));
        monitor::divide(*canvas_[i], 4, 5);
        monitor::repaint_marked(*canvas_[i]);
      }
    }
    canvas_[2] = monitor::make_canvas(Form("digital sum %s", board));
    monitor::divide(*canvas_[2], 1, 2);
    monitor::repaint_marked(*canvas_[2]);

    // Each run takes the flags of its own geometry row.
    normals_ = monitor::normal_channels(category);
  }

  void WFViewer::analyze(art::Event const& event)
  {
    auto const fragments = digitizer_fragments(event, board_type_);
    if (!fragments.isValid() || !canvas_[2]) return;

    std::array<std::vector<double>, 2> y_sum;
    std::size_t record_size = 100000000;
    for (auto const& fragment : *fragments)
      record_size = std::min(record_size, V172xFragment{ fragment }.adc_values_for_channel());

    char const* board = board_type_.c_str();
    for (auto const& fragment : *fragments) {
      if (fragment.sequenceID() % static_cast<unsigned>(prescale_) != 0) return;
      if (record_size == 0) return;
      V172xFragment const digitizer{ fragment };
      int const board_id = digitizer.board_id();

      if (x_.size() != record_size) {
        x_.resize(record_size);
        std::int64_t start = 0;
        if (auto const* md = monitor::metadata_of<V172xFragment::metadata>(fragment)) {
          auto const n = static_cast<std::int64_t>(record_size);
          start = (std::int64_t{ md->post_trigger } * n) / 100 - n;
        }
        for (std::size_t i = 0; i < record_size; ++i)
          x_[i] = static_cast<double>(start + static_cast<std::int64_t>(i)) * ns_per_sample;
      }

      for (int ch = 0; ch < 8; ++ch) {
        int const lg = board_id * 8 + ch;
        if (lg >= Online::logical_channels || !digitizer.channel_present(ch)) continue;
        V172xFragment::adc_type const* samples = digitizer.chDataBegin(ch);
        auto& sum = y_sum[lg / 20];
        if (sum.size() != record_size) sum.resize(record_size, 0.);
        if (normals_[lg])
          for (std::size_t i = 0; i < record_size; ++i)
            sum[i] += samples[i];
        if (digital_sum_only_) continue;

        int const k = lg % 20;
        canvas_[lg / 20]->cd((k % 5) * 4 + k / 5 + 1);
        auto& graph = graphs_[lg];
        if (!graph || static_cast<std::size_t>(graph->GetN()) != record_size) {
          graph = new_graph(x_, Form("Ch %d for %s", lg, board));
          graph->SetLineColor(normals_[lg] ? 4 : 1);
          monitor::axis_titles(*graph, "time from the trigger (ns)", "ADC counts");
          monitor::readable_in_rows(*graph, *gPad, 5);
        }
        double* y = graph->GetY();
        for (std::size_t i = 0; i < record_size; ++i)
          y[i] = samples[i];
        draw_fitted(*graph);
      }
    }

    for (int i = 0; i < 2; ++i) {
      if (y_sum[i].empty()) continue;
      canvas_[2]->cd(i + 1);
      auto& graph = sum_graphs_[i];
      if (!graph || static_cast<std::size_t>(graph->GetN()) != y_sum[i].size()) {
        graph = new_graph(x_, Form("Sum for %s", board));
        monitor::axis_titles(*graph, "time from the trigger (ns)",
                             i == 0 ? "ADC counts, normal channels 0-19"
                                    : "ADC counts, normal channels 20-39");
        monitor::readable_in_rows(*graph, *gPad, 2);
      }
      double* y = graph->GetY();
      for (std::size_t j = 0; j < y_sum[i].size(); ++j)
        y[j] = sum_sums_ ? y[j] + y_sum[i][j] : y_sum[i][j];
      draw_fitted(*graph);
      if (!digital_sum_only_) monitor::repaint(*canvas_[i]);
    }
    monitor::repaint(*canvas_[2]);
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::WFViewer)

ART_PLUGIN_DESCRIPTION(
  "the raw waveforms of every channel and the digital sums of one event in every prescale-th, live",
  art::parameter("board_type", "V1720", "the digitizer board type: instance name of the fragments"),
  art::required<int>("prescale", "show an event when its fragments' sequence ID is a multiple of "
                                 "it (at least 1)"),
  art::parameter("digital_sum_only", false, "only the digital-sum window"),
  art::parameter("sum_sums", false,
                 "the sums accumulate over the run instead of showing the "
                 "current event"))

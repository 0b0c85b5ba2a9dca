// MonitorTDCs: what the two veto TDCs record, live. "TDC status" shows per TDC the number of
// leading-edge hits per event and the channels hit; "TDC WF" shows, for the latest event with
// more than 20 hits, the hit times within the gate, and the distribution of the number of hits
// inside the coincidence window. TDC 1 is the board at geographical address 0, TDC 2 at 1.

#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/MonitorDisplay.hh"
#include "Data/V1190Fragment.hh"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <TCanvas.h>
#include <TH1I.h>
#include <TLegend.h>
#include <TString.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace {

  // Turns the words of the two TDC fragments into live histograms on two canvases. A change of run
  // number discards the old displays and books new ones, except the hit-time histograms, whose
  // axis needs fragment metadata and so waits for the first fragment carrying it. Each event then
  // goes through two passes per TDC: one counts and fills the occupancy, and a second, for busy
  // events, converts hits to times and counts coincidences. Repainting comes last, after both
  // fragments are filled.
  constexpr char const* category = "MonitorTDCs";
  // Sizes the per-TDC arrays and is also the exact number of fragments an event must hold to be
  // shown.
  constexpr int tdcs = 2;
  // Events with more hits than this show their hit times and coincidences.
  constexpr int busy_event_hits = 20;
  constexpr int status_refresh_interval = 50;

  using Word = zorv::V1190Fragment::Word;

  // Tests the word type first, since a fragment also carries words that are not measurements;
  // dropping trailing edges keeps a pulse from counting twice.
  bool leading_edge(Word const& w)
  {
    return w.type() == Word::measurement_w && !w.trailing_edge();
  }

  // Called from the constructor's initialiser list, so a wrong number of values stops the job at
  // configuration rather than at the first busy event.
  std::vector<float> checked_window(fhicl::ParameterSet const& ps)
  {
    // The same default is repeated in the plugin description at the end; change both together.
    auto window = ps.get<std::vector<float>>("coincidence_window", { -21.0f, -19.5f });
    if (window.size() != 2)
      throw cet::exception(category)
        << "coincidence_window must hold exactly two values (lower and upper edge in us), got "
        << window.size();
    return window;
  }

} // namespace

namespace zorv {

  class MonitorTDCs : public art::EDAnalyzer
  {
  public:
    explicit MonitorTDCs(fhicl::ParameterSet const& ps);
    ~MonitorTDCs() override;

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;

  private:
    template<class T>
    using pair_of = std::array<std::unique_ptr<T>, tdcs>;

    void book_waveforms_(V1190Fragment::metadata const& md);

    // Indexed by display, not by TDC: 0 is the status canvas, 1 the waveform canvas. The other
    // pairs are indexed by geographical address.
    pair_of<TCanvas> canvases_;
    pair_of<TH1I> channel_occupancy_;
    pair_of<TH1I> event_size_;
    // Null from the start of a run until metadata arrives; analyze uses that as the sign that
    // booking is still due.
    pair_of<TH1I> wfs_;
    pair_of<TH1I> coincidence_spectra_;
    std::unique_ptr<TLegend> legend_; // which coincidence line is which TDC
    float resolution_us_ = 0;
    float pre_trigger_us_ = 0;
    float gate_us_ = 0;
    std::vector<float> coincidence_window_;
    art::RunNumber_t current_run_ = 0;
  };

  MonitorTDCs::MonitorTDCs(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
    , coincidence_window_{ checked_window(ps) }
  {
  }

  MonitorTDCs::~MonitorTDCs()
  {
    // Runs before the members are destroyed, so each pointer passes through this call before its
    // unique_ptr could delete the canvas.
    for (auto& canvas : canvases_)
      monitor::forget_if_deleted(canvas);
  }

  void MonitorTDCs::beginRun(art::Run const& run)
  {
    // A repeated begin of the same run keeps the histograms filled so far.
    if (run.run() == current_run_) return;
    current_run_ = run.run();
    // The legend's entries point to the coincidence histograms, so it goes before they do.
    legend_.reset();
    for (int i = 0; i < tdcs; ++i) {
      monitor::forget_if_deleted(canvases_[i]);
      canvases_[i].reset();
      event_size_[i].reset();
      channel_occupancy_[i].reset();
      coincidence_spectra_[i].reset();
      wfs_[i].reset();
    }

    canvases_[0] = monitor::make_canvas("TDC status");
    auto& status = *canvases_[0];
    monitor::divide(status, 1, 4);
    for (int i = 0; i < tdcs; ++i) {
      status.cd(1 + i);
      event_size_[i] = monitor::book<TH1I>(Form("veto_tdc%d_size", i + 1),
                                           Form("Event size for VETO TDC %d", i + 1), 50, 0., 50.);
      monitor::axis_titles(*event_size_[i], "leading-edge hits in the event", "events");
      monitor::readable_in_rows(*event_size_[i], *status.GetPad(1 + i), 4);
      event_size_[i]->Draw("");
    }
    // Pads 3 and 4, below the two size plots; bin edges at half-integers centre each bin on a
    // channel number.
    for (int i = 0; i < tdcs; ++i) {
      status.cd(3 + i);
      channel_occupancy_[i] =
        monitor::book<TH1I>(Form("veto_tdc%d_occupancy", i + 1),
                            Form("Channel Occupancy Veto TDC %d", i + 1), 128, -0.5, 127.5);
      monitor::axis_titles(*channel_occupancy_[i], "TDC channel", "hits");
      monitor::readable_in_rows(*channel_occupancy_[i], *status.GetPad(3 + i), 4);
      channel_occupancy_[i]->Draw("");
    }
    monitor::repaint_marked(status);

    canvases_[1] = monitor::make_canvas("TDC WF");
    auto& wf = *canvases_[1];
    monitor::divide(wf, 1, 3);
    wf.cd(3)->SetLogx(1);
    // Bins are 3 hits wide (1500 / 500), so counts 0, 1 and 2 share the first one.
    for (int i = 0; i < tdcs; ++i)
      coincidence_spectra_[i] = monitor::book<TH1I>(
        Form("coincidence_spectra_%d", i + 1),
        Form("Hit count in the coincidence window for TDC %d", i + 1), 500, 0., 1500.);
    // Only the first histogram needs titles: it draws the axes, and the second is overlaid on them
    // with "same".
    monitor::axis_titles(*coincidence_spectra_[0], "hits in the coincidence window", "events");
    monitor::readable_in_rows(*coincidence_spectra_[0], *wf.GetPad(3), 3);
    coincidence_spectra_[0]->Draw("");
    coincidence_spectra_[1]->SetLineColor(2);
    coincidence_spectra_[1]->Draw("same");
    legend_ = monitor::make_legend(0.12, 0.65, 0.3, 0.88);
    legend_->AddEntry(coincidence_spectra_[0].get(), "TDC 1", "l");
    legend_->AddEntry(coincidence_spectra_[1].get(), "TDC 2", "l");
    legend_->Draw();
  }

  // The gate of the first TDC fragment with metadata of the run serves both TDCs.
  void MonitorTDCs::book_waveforms_(V1190Fragment::metadata const& md)
  {
    gate_us_ = static_cast<float>(md.gate_ns * 0.001);
    pre_trigger_us_ = static_cast<float>(md.pre_trigger_ns * 0.001);
    // Picoseconds to microseconds: 100 ps becomes 0.0001 us per count.
    resolution_us_ = static_cast<float>(md.resolution_ps * 1e-6);
    for (int i = 0; i < tdcs; ++i) {
      canvases_[1]->cd(1 + i);
      // The axis starts at the pre-trigger offset: with -25 us and a 30 us gate it runs from -25
      // to 5 us in bins of 0.06 us.
      wfs_[i] = monitor::book<TH1I>(Form("veto_tdc%d_waveform", i + 1),
                                    Form("Waveform for Veto TDC %d", i + 1), 500, pre_trigger_us_,
                                    pre_trigger_us_ + gate_us_);
      monitor::axis_titles(*wfs_[i], "hit time from the trigger (#mus)", "hits");
      monitor::readable_in_rows(*wfs_[i], *canvases_[1]->GetPad(1 + i), 3);
      wfs_[i]->Draw("");
    }
  }

  void MonitorTDCs::analyze(art::Event const& event)
  {
    auto const fragments = tdc_fragments(event);
    // An event with only one TDC fragment is skipped whole, so neither TDC is filled.
    if (!fragments.isValid() || fragments->size() != tdcs) return;

    bool modified = false;
    auto& wf = *canvases_[1];
    for (auto const& fragment : *fragments) {
      V1190Fragment const tdc{ fragment };
      // A fragment without a word has no address to read: nothing to show.
      if (tdc.empty()) continue;
      auto const geo = tdc.front().geo();
      // Keeps the index within the two-element arrays.
      if (geo > 1) continue;
      int const index = geo;

      // Testing the first histogram is enough, as both are booked together.
      if (!wfs_[0] && fragment.hasMetadata())
        book_waveforms_(*fragment.metadata<V1190Fragment::metadata>());

      int count = 0;
      for (auto const* w = tdc.dataBegin(); w != tdc.dataEnd(); ++w)
        if (leading_edge(*w)) {
          channel_occupancy_[index]->Fill(w->channel());
          ++count;
        }
      auto& size = *event_size_[index];
      // The last bin's centre is 49.5, cut to 49; an event with 73 hits is thus filled at 49 and
      // shows in the last bin instead of the overflow.
      int const last = static_cast<int>(size.GetBinCenter(size.GetNbinsX()));
      size.Fill(std::min(count, last));

      // Without booked hit-time histograms the coincidence count is skipped too, because the time
      // conversion is not yet known.
      if (count > busy_event_hits && wfs_[index]) {
        // Leaves only this event's hits; the plot then stands until this TDC's next busy event, so
        // the two pads may show different events.
        wfs_[index]->Reset("");
        int coincident = 0;
        for (auto const* w = tdc.dataBegin(); w != tdc.dataEnd(); ++w) {
          if (!leading_edge(*w)) continue;
          // For example, 45000 counts of 100 ps are 4.5 us; with an offset of -25 us the hit lies
          // at -20.5 us, inside the default window.
          float const v = static_cast<float>(w->measurement()) * resolution_us_ + pre_trigger_us_;
          wfs_[index]->Fill(v);
          // Both edges are exclusive, and the first value must be the lower one for a hit to
          // match.
          if (coincidence_window_[0] < v && v < coincidence_window_[1]) ++coincident;
        }
        wf.GetPad(index + 1)->Modified();
        coincidence_spectra_[index]->Fill(coincident);
        wf.GetPad(3)->Modified();
        modified = true;
      }
    }

    // The pace follows TDC 1's entries alone, one per non-empty fragment, not the event number;
    // zero entries also satisfy the test.
    if (static_cast<long>(event_size_[0]->GetEntries()) % status_refresh_interval == 0)
      monitor::repaint_pads(*canvases_[0], 4);
    if (modified) monitor::repaint_marked(wf);
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::MonitorTDCs)

ART_PLUGIN_DESCRIPTION(
  "what the two veto TDCs record: hits per event, channels hit, hit times and hits in the "
  "coincidence window, live",
  art::parameter("coincidence_window", std::vector<float>{ -21.0f, -19.5f },
                 "the coincidence window, start and end [us from the trigger]"))

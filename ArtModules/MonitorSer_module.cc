// MonitorSer: the single-electron response of the 40 photomultiplier channels. Per event it
// integrates each channel over a charge window after the trigger, subtracts the mean of the two
// baseline windows of the same width on either side, and fills the charge into the channel's
// spectrum (and, when the channel took part in the trigger, into its cut spectrum); it also
// books the trigger occupancy and multiplicity. The spectra are shown live in two 4 x 5
// canvases. At the end of the run (offline, all channels) every spectrum is fitted with the
// model of ArtModules/SerModel.hh, the results are printed, the spectra written to
// Ser<run>.root and the results stored in vantor.ser, whose spe_mean array OnlineWaveform takes
// as its gains.

#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/IntegerPart.hh"
#include "ArtModules/MonitorDisplay.hh"
#include "ArtModules/SerFit.hh"
#include "ArtModules/SerModel.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/PluginDescription.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TCanvas.h>
#include <TF1.h>
#include <TFile.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TVirtualPad.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zorv {

  class MonitorSer : public art::EDAnalyzer
  {
  public:
    explicit MonitorSer(fhicl::ParameterSet const& ps);
    ~MonitorSer() override;

    void beginRun(art::Run const& run) override;
    void analyze(art::Event const& event) override;
    void endRun(art::Run const& run) override;

  private:
    void book_(art::RunNumber_t run);
    void release_all_();
    void fill_board_(artdaq::Fragment const& fragment, V1495Fragment const& trigger, bool& refresh);
    void repaint_();
    void fit_and_store_(art::Run const& run);

    std::string board_type_;
    float start_us_;
    float stop_us_;
    bool laser_only_;
    std::vector<float> range_;
    int single_channel_;
    int prescale_;
    bool offline_;
    // How the spectra are fitted, and the fitted means that may become gains.
    ser_fit::method fit_method_;
    std::array<double, 2> spe_mean_limits_;
    std::array<std::unique_ptr<TCanvas>, 3> canvas_;
    std::array<std::unique_ptr<TH1F>, 40> hists_;
    std::array<std::unique_ptr<TH1F>, 40> cut_hists_;
    std::unique_ptr<TH1F> occupancy_;
    std::unique_ptr<TH1F> multiplicity_;
    std::unique_ptr<TF1> fitfun_;
    art::RunNumber_t current_run_ = 0;
    // Whether this run has already logged a board whose windows do not fit its samples.
    bool window_logged_ = false;
  };

} // namespace zorv

namespace {

  constexpr char const* category = "MonitorSer";
  constexpr char const* table = "vantor.ser";
  constexpr int channels = zorv::monitor::logical_channels;
  constexpr int events_bin = 42; // occupancy bin that counts the events

  // The pad of channel k on canvas k / 20: the 4 x 5 grid filled column by column.
  int channel_pad(int k)
  {
    int const j = k % 20;
    return (j % 5) * 4 + j / 5 + 1;
  }

  // Three significant digits, as printf's %.3g.
  std::string digits(double value)
  {
    std::ostringstream os;
    os.precision(3);
    os << value;
    return os.str();
  }

  // A window boundary in samples: pre + the integer part of rate x time (in single precision).
  // False when it has no integer part an int holds.
  bool window_edge(std::uint32_t pre, std::uint16_t rate_MHz, float time_us, std::int64_t& edge)
  {
    int offset = 0;
    if (!zorv::detail::integer_part(static_cast<float>(rate_MHz) * time_us, offset)) return false;
    edge = static_cast<std::int64_t>(pre) + offset;
    return true;
  }

  double sum_samples(zorv::V172xFragment::adc_type const* samples, std::int64_t from,
                     std::int64_t to)
  {
    double sum = 0;
    for (std::int64_t i = from; i < to; ++i)
      sum += samples[i];
    return sum;
  }

  // The previous entry's gain of a channel, 0 (switched off) when it has none that a gain can
  // be.
  double previous_gain(zorv::db::result const& entry, std::size_t channel)
  {
    if (!entry.check_cell("spe_mean", 0, channel)) return 0;
    try {
      double const gain = entry.get<float>("spe_mean", 0, channel);
      return std::isfinite(gain) && gain > 0 ? gain : 0;
    } catch (std::exception const&) {
      return 0;
    }
  }

} // namespace

namespace zorv {

  MonitorSer::MonitorSer(fhicl::ParameterSet const& ps)
    : art::EDAnalyzer{ ps }
    , board_type_{ ps.get<std::string>("board_type", "V1720") }
    , start_us_{ ps.get<float>("start_us") }
    , stop_us_{ ps.get<float>("stop_us") }
    , laser_only_{ ps.get<bool>("laser_only", false) }
    , range_{ monitor::checked_range(ps, category) }
    , single_channel_{ ps.get<int>("single_channel", -1) }
    , prescale_{ monitor::checked_prescale(ps, category, 100) }
    , offline_{ ps.get<bool>("offline", false) }
    , fit_method_{ ser_fit::method::likelihood }
    , spe_mean_limits_{ 20, 180 }
  {
    // The binned likelihood by default: the least-squares fit with the bins' own errors
    // (fit_method "chi2") pulls the model below the counts of sparse bins, and its chi2/NDF
    // falls below the acceptance rules' 0.6 for fits that are right, whose channels then keep
    // an old gain.
    auto const method = ps.get<std::string>("fit_method", "likelihood");
    if (auto const m = ser_fit::method_named(method))
      fit_method_ = *m;
    else
      throw cet::exception(category)
        << "fit_method must be \"chi2\" or \"likelihood\", got \"" << method << "\"";
    auto const limits = ps.get<std::vector<double>>("spe_mean_limits", { 20, 180 });
    if (limits.size() != 2 || !(limits[0] > 0 && limits[0] < limits[1]) ||
        !std::isfinite(limits[1]))
      throw cet::exception(category)
        << "spe_mean_limits must be two gains, the lower one positive and below the upper one";
    spe_mean_limits_ = { limits[0], limits[1] };
    // The charge window needs a width; the windows' place in the record is checked per board.
    if (!(start_us_ < stop_us_))
      throw cet::exception(category)
        << "start_us (" << start_us_ << ") must be earlier than stop_us (" << stop_us_ << ")";
    if (single_channel_ >= channels)
      throw cet::exception(category) << "single_channel must be a logical channel below "
                                     << channels << " (or -1 for all), got " << single_channel_;
    if (range_.size() > 1 && !(range_[0] < range_[1]))
      throw cet::exception(category) << "range must have its low edge below its high edge";
    if (range_.size() > 2 && !(range_[2] >= 1 && range_[2] < 1e8))
      throw cet::exception(category) << "range's bin count must be at least 1, got " << range_[2];
  }

  void MonitorSer::beginRun(art::Run const& run)
  {
    if (run.run() == current_run_) return;
    book_(run.run());
  }

  MonitorSer::~MonitorSer()
  {
    release_all_();
  }

  void MonitorSer::release_all_()
  {
    // The histograms go before the canvases that show them.
    fitfun_.reset();
    for (auto& h : hists_)
      h.reset();
    for (auto& h : cut_hists_)
      h.reset();
    occupancy_.reset();
    multiplicity_.reset();
    for (auto& c : canvas_) {
      monitor::forget_if_deleted(c);
      c.reset();
    }
  }

  void MonitorSer::book_(art::RunNumber_t run)
  {
    current_run_ = run;
    window_logged_ = false;
    release_all_();

    char const* board = board_type_.c_str();
    bool const single = single_channel_ >= 0;
    if (single) {
      canvas_[0] = monitor::make_canvas(Form("ch%d%s", 0, board));
      monitor::repaint_marked(*canvas_[0]);
    } else {
      for (int i = 0; i < 2; ++i) {
        canvas_[i] = monitor::make_canvas(Form("ch%d%s", i, board));
        monitor::divide(*canvas_[i], 4, 5);
        monitor::repaint_marked(*canvas_[i]);
      }
      // Grid lines along the charge axis: the crew reads the photoelectron peaks' positions.
      for (int k = 0; k < channels; ++k)
        canvas_[k / 20]->GetPad(k % 20 + 1)->SetGridx(1);
      canvas_[2] = monitor::make_canvas(Form("laser occupancy %s", board));
      monitor::divide(*canvas_[2], 1, 2);
      canvas_[2]->cd(1);
      occupancy_ = monitor::book<TH1F>("occupancy", "Channel Occupancy in Laser", 42, -0.5, 41.5);
      monitor::axis_titles(*occupancy_, "channel (last bin: events)", "events");
      monitor::readable_in_rows(*occupancy_, *canvas_[2]->GetPad(1), 2);
      occupancy_->Draw("");
      canvas_[2]->cd(2);
      multiplicity_ =
        monitor::book<TH1F>("multiplicity_", "Majority Multiplicity in Laser", 21, -0.5, 20.5);
      monitor::axis_titles(*multiplicity_, "channels in the trigger (majority)", "events");
      monitor::readable_in_rows(*multiplicity_, *canvas_[2]->GetPad(2), 2);
      multiplicity_->Draw("");
      monitor::repaint_marked(*canvas_[2]);
    }

    double low = -50, high = 50;
    int bins = 200;
    if (!range_.empty()) {
      low = range_[0];
      high = range_[1];
      if (range_.size() > 2) bins = static_cast<int>(range_[2]);
    }
    for (int k = 0; k < channels; ++k) {
      if (single && k != single_channel_) continue;
      if (single)
        canvas_[0]->cd();
      else
        canvas_[k / 20]->cd(channel_pad(k))->SetLogy(1);
      hists_[k] = monitor::book<TH1F>(Form("Ser%d_%s", k, board), Form("Ser %d %s", k, board), bins,
                                      low, high);
      hists_[k]->SetTitle(Form("Title %d", k));
      cut_hists_[k] = monitor::book<TH1F>(Form("CutSer%d_%s", k, board),
                                          Form("Cut Ser %d %s", k, board), bins, low, high);
      if (range_.empty()) {
        // Charges beyond the default +-50 widen the axis instead of piling into the overflow.
        for (auto* h : { hists_[k].get(), cut_hists_[k].get() })
          h->SetCanExtend(TH1::kXaxis);
      }
      monitor::axis_titles(*hists_[k], "charge (ADC counts x samples)", "events");
      if (!single) monitor::readable_in_rows(*hists_[k], *gPad, 5);
      hists_[k]->SetFillColor(3);
      cut_hists_[k]->SetFillColor(2);
      hists_[k]->Draw("");
      cut_hists_[k]->Draw("same");
    }
  }

  void MonitorSer::analyze(art::Event const& event)
  {
    artdaq::Fragment const* const trigger_fragment = single_trigger_fragment(event, category);
    if (!trigger_fragment) return;
    V1495Fragment const trigger{ *trigger_fragment };
    if (laser_only_ && trigger.trigger_type() != V1495Fragment::laser) return;
    // Before the first run start there is nothing to fill.
    if (!canvas_[0]) return;

    if (single_channel_ < 0) {
      for (int ch = 0; ch < channels; ++ch)
        if (trigger.channel_in_trigger(ch)) occupancy_->Fill(ch);
      occupancy_->Fill(41);
      multiplicity_->Fill(trigger.trigger_multiplicity());
    }

    auto const fragments = digitizer_fragments(event, board_type_);
    if (!fragments.isValid()) return;

    bool refresh = false;
    for (auto const& fragment : *fragments)
      fill_board_(fragment, trigger, refresh);
    if (refresh) repaint_();
  }

  void MonitorSer::fill_board_(artdaq::Fragment const& fragment, V1495Fragment const& trigger,
                               bool& refresh)
  {
    // A metadata area too small for the board's settings is no better than none.
    if (!fragment.hasMetadata() ||
        fragment.sizeOfMetadata() * sizeof(artdaq::Fragment::RawDataType) <
          sizeof(V172xFragment::metadata))
      return;
    auto const& md = *fragment.metadata<V172xFragment::metadata>();
    V172xFragment const board{ fragment };

    std::uint32_t const pre =
      (100u - md.post_trigger) * static_cast<std::uint32_t>(md.record_length) / 100u;
    std::int64_t start = 0, stop = 0;
    bool const edges = window_edge(pre, md.sample_rate_MHz, start_us_, start) &&
                       window_edge(pre, md.sample_rate_MHz, stop_us_, stop);
    // The charge window and its two baseline windows must lie inside the channel's samples.
    auto const samples = static_cast<std::int64_t>(board.adc_values_for_channel());
    std::int64_t const width = stop - start;
    bool const inside = edges && width > 0 && 2 * start - stop >= 0 && 2 * stop - start <= samples;

    int const id = board.board_id();
    for (int ch = 0; ch < 8; ++ch) {
      int const lg = id * 8 + ch;
      if (single_channel_ >= 0 && lg != single_channel_) continue;
      if (!board.channel_present(ch) || lg >= channels) continue;
      if (!inside) {
        if (!window_logged_) {
          window_logged_ = true;
          mf::LogError(category) << "board " << id << ": the charge window [" << start << ", "
                                 << stop << ") and its baseline windows do not fit in its "
                                 << samples << " samples per channel (pre-trigger " << pre << ", "
                                 << md.sample_rate_MHz
                                 << " MHz); its channels are skipped (logged once per run)";
        }
        return;
      }
      auto const* s = board.chDataBegin(ch);
      double const before = sum_samples(s, 2 * start - stop, start);
      double const after = sum_samples(s, stop, 2 * stop - start);
      double const baseline = (before + after) / 2;
      double const charge = sum_samples(s, start, stop) - baseline;
      hists_[lg]->Fill(charge);
      if (trigger.channel_in_trigger(lg)) cut_hists_[lg]->Fill(charge);
      if (!refresh) refresh = static_cast<int>(hists_[lg]->GetEntries()) % prescale_ == 0;
    }
  }

  void MonitorSer::repaint_()
  {
    if (single_channel_ >= 0) {
      monitor::repaint(*canvas_[0]);
      return;
    }
    monitor::repaint_pads(*canvas_[0], 20);
    monitor::repaint_pads(*canvas_[1], 20);
    monitor::repaint_pads(*canvas_[2], 2);
  }

  void MonitorSer::endRun(art::Run const& run)
  {
    if (!offline_ || single_channel_ >= 0) return;
    // A run that was never booked has nothing to fit.
    if (!hists_[0]) return;
    try {
      fit_and_store_(run);
    } catch (std::exception const& e) {
      mf::LogError(category) << "exception: " << e.what();
    }
  }

  void MonitorSer::fit_and_store_(art::Run const& run)
  {
    fitfun_ = ser_fit::make_function();

    // The row template first: without a database there is no file, no fit and no row. The
    // entry it comes from holds the gains that channels without a good fit keep.
    art::ServiceHandle<DBInterface> db;
    auto row = db->latest(table, "");
    std::array<double, channels> previous{};
    for (int k = 0; k < channels; ++k)
      previous[k] = previous_gain(row, k);
    row.wipe();
    row.set("version", 0, "MonitorSer");
    row.set("run", 0, static_cast<unsigned int>(run.run()));
    row.set("events", 0, hists_[channels - 1]->GetEntries());
    row.set("bin_width", 0, hists_[0]->GetBinWidth(1));
    // A database made before the gains' flags were kept takes the row without them.
    bool const flags = row.cells().count("gain_flag") && row.cells().count("fit_spe_mean");
    if (row.cells().count("fit_method"))
      row.set("fit_method", 0, ser_fit::method_name(fit_method_));

    std::string const name = "Ser" + std::to_string(run.run()) + ".root";
    std::unique_ptr<TFile> file;
    {
      TDirectory::TContext keep_directory;
      file.reset(TFile::Open(name.c_str(), "recreate", "", 1));
    }
    if (!file || file->IsZombie()) throw cet::exception(category) << "cannot create " << name;

    // Fractions of the events in which each channel took part, and the multiplicity's shape.
    // A run without events keeps its empty histograms rather than dividing by zero.
    double const events = occupancy_->GetBinContent(events_bin);
    if (events > 0) occupancy_->Scale(1 / events);
    occupancy_->SetBinContent(events_bin, 0);
    file->WriteTObject(occupancy_.get());
    double const entries = multiplicity_->GetEntries();
    if (entries > 0) multiplicity_->Scale(1 / entries);
    file->WriteTObject(multiplicity_.get());
    monitor::repaint_pads(*canvas_[2], 2);

    std::cout << "FIT RESULTS: \n"
              << "ch chi2 lambda N sb mspe sspe tau Pexp\n";
    std::vector<std::string> carried;
    for (int k = 0; k < channels; ++k) {
      file->WriteTObject(hists_[k].get());
      file->WriteTObject(cut_hists_[k].get());
      TCanvas& canvas = *canvas_[k / 20];
      canvas.cd(channel_pad(k));
      // Every channel from a fresh function: nothing of the previous channel's fit carries over.
      fitfun_ = ser_fit::make_function();
      auto const fit = ser_fit::fit(*hists_[k], *fitfun_, fit_method_);
      float const chi2_ndf = fit.chi2_ndf;
      // Beside the unfitted spectra, the function fitted to each (none for a spectrum without
      // signal, which is not fitted), under "fit_" and the spectrum's name.
      if (auto const* fitted = hists_[k]->GetFunction("fitfun"))
        file->WriteTObject(fitted, Form("fit_%s", hists_[k]->GetName()));
      auto const fitted_mean = std::stod(digits(fitfun_->GetParameter(3)));
      auto const gain = ser_fit::choose_gain(fit, fitted_mean, previous[k], spe_mean_limits_[0],
                                             spe_mean_limits_[1]);

      std::ostringstream line;
      line << k << " " << chi2_ndf << " ";
      for (int i = 0; i < ser_model::n_parameters; ++i) {
        std::string const text = digits(fitfun_->GetParameter(i));
        line << text << " ";
        row.set(ser_model::parameter_names[i], 0, k, text);
      }
      row.set("chi2", 0, k, chi2_ndf);
      if (flags) {
        row.set("fit_spe_mean", 0, k, digits(fitfun_->GetParameter(3)));
        row.set("gain_flag", 0, k, std::string{ ser_fit::flag_text(gain.source) });
      }
      // The reconstruction's gain: the fit's mean, or the previous gain carried over.
      if (gain.source != ser_fit::gain_source::fitted) {
        std::string const text = digits(gain.gain);
        row.set("spe_mean", 0, k, text);
        line << "carried " << text << " (" << ser_fit::flag_text(gain.source) << ")";
        carried.push_back(std::to_string(k));
      }
      std::cout << line.str() << '\n' << std::flush;

      monitor::repaint_marked(canvas);
      cut_hists_[k]->Draw("same");
      monitor::repaint(*canvas.GetPad(channel_pad(k)));
    }
    if (!carried.empty()) {
      std::cout << "gains carried over from the previous entry for channels";
      for (auto const& k : carried)
        std::cout << " " << k;
      std::cout << '\n' << std::flush;
    }
    if (!flags)
      mf::LogError(category) << "the " << table
                             << " table of this database has no gain_flag and fit_spe_mean "
                                "columns; the row is stored without them (zorvdb create adds "
                                "them)";

    db->insert(row, "MonitorSer");
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::MonitorSer)

ART_PLUGIN_DESCRIPTION(
  "single-photoelectron spectra of the 40 channels, live; with offline, their end-of-run fit, "
  "printed, written to Ser<run>.root and stored in vantor.ser",
  art::parameter("board_type", "V1720", "the digitizer board type: instance name of the fragments"),
  art::required<float>("start_us", "start of the charge window [us after the trigger]"),
  art::required<float>("stop_us", "end of the charge window [us after the trigger]"),
  art::parameter("laser_only", false, "only laser-triggered events"),
  art::parameter("range", std::vector<float>{},
                 "charge binning: low, high[, bins] [ADC counts x samples]; empty: the default"),
  art::parameter("single_channel", -1, "-1: every channel; otherwise the one logical channel"),
  art::parameter("prescale", 100,
                 "repaint a spectrum whenever its entries reach a multiple of it "
                 "(at least 1)"),
  art::parameter("offline", false, "fit the spectra at the end of the run and store the gains"),
  art::parameter("fit_method", "likelihood",
                 "the end-of-run fit: \"likelihood\" (binned) or \"chi2\" (least squares)"),
  art::parameter("spe_mean_limits", std::vector<double>{ 20, 180 },
                 "a fitted gain outside [low, high] is not accepted: the channel keeps its "
                 "previous gain [ADC counts x samples]"))

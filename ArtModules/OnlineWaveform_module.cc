// OnlineWaveform: turns the digitizer fragments of an event into calibrated waveforms. Every
// present channel with a positive gain is converted to photoelectrons per sample (divided by
// the negated single-photoelectron mean of the channel, so that light pulses go positive),
// baseline-subtracted with the mean over a pre-trigger window, and added to the summed
// waveform. All channels are cut to the shortest record of the event. The gains are the
// "spe_mean" array of the conditions table vantor.ser, read at every run start.

#include "ArtModules/CalibrationKernels.hh"
#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/PulseShapeKernels.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "art/Framework/Principal/Handle.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zorv {

  namespace {

    // Half-open range of sample indices.
    struct Window
    {
      int start;
      int end;
    };

    // One channel to convert into wf[lg]: raw / -gain - baseline, where the baseline is the mean
    // of raw / -gain over the window summed in double; the values are added to the sum.
    struct ChannelJob
    {
      V172xFragment::adc_type const* raw;
      detail::AdcDivisor divisor; // -gain
      Window window;
      int lg;
      float baseline;
    };

    // Storage of the waveforms' conversion, kept from event to event: where each channel's
    // values go, their blocks, the values of channels claimed again by a later board, a block of
    // the sum.
    struct CalibrationWork
    {
      std::vector<std::vector<float>*> out;
      std::vector<float const*> values;
      std::vector<std::vector<float>> discarded;
      std::vector<float> block_sum;
    };

  } // namespace

  class OnlineWaveform : public art::EDProducer
  {
  public:
    explicit OnlineWaveform(fhicl::ParameterSet const& ps);
    void beginRun(art::Run& r) override;
    void endRun(art::Run& r) override;
    void produce(art::Event& e) override;

  private:
    // A board with records shorter than the others cuts every channel of the event: logged
    // once per run for each such board, counted, and the counts logged at the end of the run.
    void noteShortBoards(art::Event const& e,
                         art::Handle<std::vector<artdaq::Fragment>> const& fragments,
                         std::size_t length);
    std::map<unsigned, long> short_board_events_;
    // Says, once per run start, which channels' gains the calibration carried over.
    void reportCarriedGains(db::result const& entry) const;

    std::array<float, 40> gains_{};                 // all channels off until the first run start
    std::array<detail::AdcDivisor, 40> divisors_{}; // -gains_, checked for the fast division
    std::string board_type_;
    std::vector<float> baseline_limits_us_;

    // The channels of the event being converted, and scratch storage for their blocks; storage
    // reused from event to event.
    std::vector<ChannelJob> jobs_;
    std::vector<ChannelJob*> in_order_;
    std::vector<float> scratch_;
    CalibrationWork work_;
  };

  namespace {

    // A baseline window given by two times can only be a start and an end.
    std::vector<float> limits_parameter(fhicl::ParameterSet const& ps)
    {
      auto limits = ps.get<std::vector<float>>("baseline_limits_us", {});
      if (limits.size() == 1)
        throw cet::exception("OnlineWaveform")
          << "parameter baseline_limits_us holds one value; the baseline window needs a start "
             "and an end (or none for the default window)";
      return limits;
    }

    // Baseline windows are divided and summed in blocks of eight channels, small enough to stay
    // in the first-level cache between the two passes.
    constexpr std::size_t block = 512;
    constexpr std::size_t lanes = 8;

    // The time axis: a float accumulator from sample_ns x -pre_samples, increased by sample_ns
    // after each sample. With a whole number of ns per sample and every time within 2^24 ns of
    // zero, every step is exact, so time k is simply start + k x sample_ns. Appended straight
    // (else block by block), so that the vector is written once.
    void fill_times(std::vector<float>& times, float sample_ns, int pre_samples, std::size_t length)
    {
      times.clear();
      times.reserve(length);
      float const start = sample_ns * static_cast<float>(-pre_samples);
      double const limit = 16777216.0;
      bool const exact = sample_ns == std::floor(sample_ns) && std::fabs(start) <= limit &&
                         std::fabs(static_cast<double>(start)) +
                             static_cast<double>(length) * static_cast<double>(sample_ns) <=
                           limit;
      if (exact) {
        auto const first = static_cast<std::int32_t>(start);
        auto const step = static_cast<std::int32_t>(sample_ns);
        auto const time = [first, step](std::ptrdiff_t k) {
          return static_cast<float>(first + static_cast<std::int32_t>(k) * step);
        };
        using Times = detail::calibration::Generated<decltype(time)>;
        times.insert(times.end(), Times{ 0, time },
                     Times{ static_cast<std::ptrdiff_t>(length), time });
        return;
      }
      float values[block];
      float t = start;
      for (std::size_t from = 0; from < length; from += block) {
        std::size_t const n = length - from < block ? length - from : block;
        for (std::size_t k = 0; k < n; ++k) {
          values[k] = t;
          t += sample_ns;
        }
        times.insert(times.end(), values, values + n);
      }
    }

    // Baselines of the channels. Where the window's sum may be taken in any order (the
    // quotients' sum is exact), each channel's is taken straight from its raw values; the
    // others go in order, up to eight at a time among consecutive such channels with the same
    // window: each block of their windows is divided into `values`, then summed.
    void compute_baselines(std::vector<ChannelJob>& jobs, std::vector<ChannelJob*>& in_order,
                           float* values)
    {
      in_order.clear();
      for (ChannelJob& job : jobs) {
        Window const w = job.window;
        double sum = 0.;
        if (detail::sum_quotients_any_order(job.raw + w.start, job.divisor,
                                            static_cast<std::size_t>(w.end - w.start), sum))
          job.baseline = static_cast<float>(sum / static_cast<double>(w.end - w.start));
        else
          in_order.push_back(&job);
      }
      for (std::size_t first = 0; first < in_order.size();) {
        Window const w = in_order[first]->window;
        std::size_t count = 1;
        while (count < lanes && first + count < in_order.size() &&
               in_order[first + count]->window.start == w.start &&
               in_order[first + count]->window.end == w.end)
          ++count;
        ChannelJob* const* const group = in_order.data() + first;
        double sums[lanes] = {};
        auto const start = static_cast<std::size_t>(w.start);
        auto const end = static_cast<std::size_t>(w.end);
        for (std::size_t from = start; from < end; from += block) {
          std::size_t const n = end - from < block ? end - from : block;
          for (std::size_t c = 0; c < count; ++c)
            detail::divide(group[c]->raw + from, group[c]->divisor, values + c * block, n);
          // Eight channels side by side, the last one repeated in the lanes left over.
          float const* lane_values[lanes];
          for (std::size_t c = 0; c < lanes; ++c)
            lane_values[c] = values + (c < count ? c : count - 1) * block;
          detail::add_to_sums<lanes>(lane_values, n, sums);
        }
        for (std::size_t c = 0; c < count; ++c)
          group[c]->baseline = static_cast<float>(sums[c] / static_cast<double>(w.end - w.start));
        first += count;
      }
    }

    // The waveforms, appended to their empty vectors straight from the raw values, and the sum,
    // a block of 8192 samples of every channel at a time (long runs of each channel stream
    // fastest; the block's sum just fills the first-level cache): each eight channels' blocks,
    // still in the cache, are added to `block_sum`, in the channels' order from zero, before the
    // next eight are converted; the sum is then appended from it. A channel that two boards claim
    // keeps the later one's values while the sum gets both: the earlier one's go to `discarded`.
    void calibrate_channels(std::vector<ChannelJob> const& jobs, CalibrationWork& work,
                            std::size_t length, Online::Waveforms& W)
    {
      constexpr std::size_t samples = 8192;
      auto& out = work.out;
      auto& values = work.values;
      auto& discarded = work.discarded;
      out.resize(jobs.size());
      values.resize(jobs.size());
      bool kept[Online::logical_channels] = {};
      std::size_t n_discarded = 0;
      for (std::size_t i = jobs.size(); i-- > 0;) {
        int const lg = jobs[i].lg;
        if (kept[lg]) ++n_discarded;
        kept[lg] = true;
      }
      if (discarded.size() < n_discarded) discarded.resize(n_discarded);
      std::fill(std::begin(kept), std::end(kept), false);
      n_discarded = 0;
      for (std::size_t i = jobs.size(); i-- > 0;) {
        int const lg = jobs[i].lg;
        if (kept[lg]) {
          out[i] = &discarded[n_discarded++];
        } else {
          kept[lg] = true;
          out[i] = &W.wf[lg];
          out[i]->clear();
          out[i]->reserve(length);
        }
      }
      auto& block_sum = work.block_sum;
      block_sum.resize(samples);
      W.sum.reserve(length);
      for (std::size_t from = 0; from < length; from += samples) {
        std::size_t const n = length - from < samples ? length - from : samples;
        std::size_t first = 0;
        do { // once at least, so that an event without channels gets a sum of zeros
          std::size_t const count = std::min(lanes, jobs.size() - first);
          for (std::size_t i = first; i < first + count; ++i) {
            ChannelJob const& j = jobs[i];
            bool const keeps = out[i] == &W.wf[j.lg];
            if (!keeps) out[i]->clear();
            detail::calibrate(j.raw + from, j.divisor, j.baseline, n, *out[i]);
            values[i] = out[i]->data() + (keeps ? from : 0);
          }
          detail::add_channels(values.data() + first, count, n, block_sum.data(), first > 0);
          first += count;
        } while (first < jobs.size());
        W.sum.insert(W.sum.end(), block_sum.data(), block_sum.data() + n);
      }
    }

  } // namespace

  OnlineWaveform::OnlineWaveform(fhicl::ParameterSet const& ps)
    : EDProducer{ ps }
    , board_type_{ ps.get<std::string>("board_type", "V1720") }
    , baseline_limits_us_{ limits_parameter(ps) }
  {
    produces<Online::Waveforms>();
    jobs_.reserve(Online::logical_channels);
  }

  void OnlineWaveform::endRun(art::Run& r)
  {
    for (auto const& [board, events] : short_board_events_)
      mf::LogError("OnlineWaveform")
        << "board " << board << " had records shorter than the other boards' in " << events
        << (events == 1 ? " event" : " events") << " of run " << r.run()
        << "; their channels were cut to its length";
    short_board_events_.clear();
  }

  void OnlineWaveform::noteShortBoards(art::Event const& e,
                                       art::Handle<std::vector<artdaq::Fragment>> const& fragments,
                                       std::size_t length)
  {
    std::size_t longest = 0;
    for (auto const& fragment : *fragments)
      longest = std::max(longest, V172xFragment{ fragment }.adc_values_for_channel());
    if (longest == length) return;
    for (auto const& fragment : *fragments) {
      V172xFragment const board{ fragment };
      if (board.adc_values_for_channel() != length) continue;
      auto const id = static_cast<unsigned>(board.board_id());
      if (short_board_events_[id]++ == 0)
        mf::LogError("OnlineWaveform")
          << "board " << id << " has records of " << length << " samples, shorter than the "
          << longest << " of the other boards, in run " << e.run() << " event " << e.event()
          << ": every channel of the event is cut to " << length
          << " samples (reported once per run; the count follows at its end)";
    }
  }

  void OnlineWaveform::beginRun(art::Run&)
  {
    short_board_events_.clear();
    art::ServiceHandle<DBInterface> db;
    auto const entry = db->latest("vantor.ser", "");
    if (entry.cell_elements("spe_mean", 0) != gains_.size())
      throw cet::exception("OnlineWaveform") << "wrong number of elements";
    // Converted in full before any gain is replaced, so a bad element leaves the old gains.
    std::array<float, Online::logical_channels> gains;
    for (std::size_t i = 0; i < gains.size(); ++i)
      gains[i] = entry.get<float>("spe_mean", 0, i);
    gains_ = gains;
    for (std::size_t i = 0; i < gains.size(); ++i)
      divisors_[i] = detail::adc_divisor(-gains_[i]);
    reportCarriedGains(entry);
  }

  void OnlineWaveform::reportCarriedGains(db::result const& entry) const
  {
    // Entries older than the flags, and the seed entry, have none: their gains are taken as
    // they are.
    if (entry.cell_elements("gain_flag", 0) != gains_.size()) return;
    std::ostringstream channels;
    int carried = 0;
    for (std::size_t i = 0; i < gains_.size(); ++i) {
      auto const flag = entry.get<std::string>("gain_flag", 0, i);
      if (flag.empty() || flag == "fitted") continue;
      channels << (carried++ ? ", " : "") << i << " (" << flag << ")";
    }
    if (!carried) return;
    std::string run = "?";
    if (entry.check_cell("run", 0)) run = entry.get<std::string>("run", 0);
    mf::LogError("OnlineWaveform")
      << (carried == 1 ? "channel " : "channels ") << channels.str()
      << (carried == 1 ? " uses" : " use")
      << " a gain carried over from an earlier calibration: the vantor.ser entry of run " << run
      << " has no accepted fit for " << (carried == 1 ? "it" : "them");
  }

  void OnlineWaveform::produce(art::Event& e)
  {
    auto const fragments = digitizer_fragments(e, board_type_);
    if (!fragments.isValid()) return;

    auto W = std::make_unique<Online::Waveforms>();
    // An event without boards still gets defined timing members.
    W->sample_ns = 0.f;
    W->pre_samples = 0;
    W->post_samples = 0;

    jobs_.clear();
    std::size_t length = 100000000;
    for (auto const& fragment : *fragments)
      length = std::min(length, V172xFragment{ fragment }.adc_values_for_channel());
    if (!fragments->empty()) noteShortBoards(e, fragments, length);

    for (std::size_t i = 0; i < fragments->size(); ++i) {
      artdaq::Fragment const& fragment = (*fragments)[i];
      if (!fragment.hasMetadata()) return;
      auto const& md = *fragment.metadata<V172xFragment::metadata>();
      V172xFragment const board{ fragment };

      if (i == 0) {
        // The sampling period is 1000 / rate in whole ns.
        if (md.sample_rate_MHz == 0)
          throw cet::exception("OnlineWaveform")
            << "board " << static_cast<unsigned>(board.board_id())
            << " reports a sampling rate of 0 MHz";
        W->sample_ns = static_cast<float>(1000 / md.sample_rate_MHz);
        W->post_samples =
          static_cast<int>(static_cast<std::uint64_t>(md.post_trigger) * length / 100);
        W->pre_samples = static_cast<int>(length) - W->post_samples;
        W->sum.reserve(length);
        fill_times(W->times_ns, W->sample_ns, W->pre_samples, length);
        if (!baseline_limits_us_.empty()) {
          float const first = baseline_limits_us_[0];
          float const second = baseline_limits_us_[1];
          // A record without samples has no time span for the window to lie in.
          if (!(first < second) || W->times_ns.empty() || first * 1000 < W->times_ns.front() ||
              second * 1000 > W->times_ns.back())
            throw cet::exception("OnlineWaveform")
              << "baseline_limits_us out of range (" << first << "," << second << ")";
        }
      }

      Window window{ 0, 0 };
      if (baseline_limits_us_.empty()) {
        window.end = W->pre_samples - static_cast<int>(md.sample_rate_MHz * 0.5);
      } else {
        float const rate = static_cast<float>(md.sample_rate_MHz);
        float const pre = static_cast<float>(W->pre_samples);
        // Later boards may sample at another rate than the first: their window is checked
        // against the record here, so that it never reaches outside it.
        if (!detail::integer_part(pre + baseline_limits_us_[0] * rate, window.start) ||
            !detail::integer_part(pre + baseline_limits_us_[1] * rate, window.end) ||
            window.start < 0 || window.end < 0 || static_cast<std::size_t>(window.start) > length ||
            static_cast<std::size_t>(window.end) > length)
          throw cet::exception("OnlineWaveform") << "baseline_limits_us outside the gate";
      }

      int const id = board.board_id();
      for (int ch = 0; ch < 8; ++ch) {
        int const lg = id * 8 + ch;
        if (!board.channel_present(ch) || lg >= Online::logical_channels || !(gains_[lg] > 0.f))
          continue;
        // A window without samples would make every value NaN.
        if (length > 0 && window.end <= window.start)
          throw cet::exception("OnlineWaveform")
            << "the baseline window of board " << id << " holds no sample (samples " << window.start
            << " to " << window.end << " of a record of " << length << ")";
        jobs_.push_back({ board.chDataBegin(ch), divisors_[lg], window, lg, 0.f });
      }
    }

    if (!fragments->empty() && length > 0) {
      scratch_.resize(lanes * block);
      compute_baselines(jobs_, in_order_, scratch_.data());
      calibrate_channels(jobs_, work_, length, *W);
    }
    e.put(std::move(W));
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::OnlineWaveform)

ART_PLUGIN_DESCRIPTION(
  "calibrated, baseline-subtracted waveforms of every channel and their sum, in photoelectrons "
  "per sample, from the digitizer fragments and the gains of vantor.ser",
  art::parameter("board_type", "V1720", "the digitizer board type: instance name of the fragments"),
  art::parameter("baseline_limits_us", std::vector<float>{},
                 "the baseline window, start and end in us from the trigger; empty: the "
                 "pre-trigger samples"))

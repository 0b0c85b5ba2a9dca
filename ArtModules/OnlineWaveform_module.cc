// OnlineWaveform: turns the digitizer fragments of an event into calibrated waveforms. Every
// present channel with a positive gain is converted to photoelectrons per sample (divided by
// the negated single-photoelectron mean of the channel, so that light pulses go positive),
// baseline-subtracted with the mean over a pre-trigger window, and added to the summed
// waveform. All channels are cut to the shortest record of the event. The gains are the
// "spe_mean" array of the conditions table vantor.ser, read at every run start.

#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "Data/FragmentLookup.hh"
#include "Data/V172xFragment.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Handle.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

  class OnlineWaveform : public art::EDProducer {
  public:
    explicit OnlineWaveform(fhicl::ParameterSet const& ps);
    void beginRun(art::Run& r) override;
    void produce(art::Event& e) override;

  private:
    std::array<float, 40> gains_{}; // all channels off until the first run start
    std::string board_type_;
    std::vector<float> baseline_limits_us_;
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

    // Half-open range of sample indices.
    struct Window {
      int start;
      int end;
    };

    // Mean of the channel's converted samples over the window, summed in double.
    float baseline_of(V172xFragment::adc_type const* raw, float negated_gain, Window w)
    {
      double sum = 0.;
      for (int k = w.start; k < w.end; ++k)
        sum += static_cast<double>(static_cast<float>(raw[k]) / negated_gain);
      return static_cast<float>(sum / static_cast<double>(w.end - w.start));
    }

    // One channel: out = raw / -gain - baseline; sum += out. One pass over the record, with the
    // same operations in the same precision as conversion, subtraction and summing in turn.
    void convert_channel(V172xFragment::adc_type const* __restrict raw, float negated_gain,
                         float baseline, float* __restrict out, float* __restrict sum,
                         std::size_t length)
    {
      for (std::size_t k = 0; k < length; ++k) {
        float const value = static_cast<float>(raw[k]) / negated_gain - baseline;
        out[k] = value;
        sum[k] += value;
      }
    }

  } // namespace

  OnlineWaveform::OnlineWaveform(fhicl::ParameterSet const& ps)
    : EDProducer{ps}
    , board_type_{ps.get<std::string>("board_type", "V1720")}
    , baseline_limits_us_{limits_parameter(ps)}
  {
    produces<Online::Waveforms>();
  }

  void OnlineWaveform::beginRun(art::Run&)
  {
    art::ServiceHandle<DBInterface> db;
    auto const entry = db->latest("vantor.ser", "");
    if (entry.cell_elements("spe_mean", 0) != gains_.size())
      throw cet::exception("OnlineWaveform") << "wrong number of elements";
    // Converted in full before any gain is replaced, so a bad element leaves the old gains.
    std::array<float, 40> gains;
    for (std::size_t i = 0; i < gains.size(); ++i)
      gains[i] = entry.get<float>("spe_mean", 0, i);
    gains_ = gains;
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

    std::size_t length = 100000000;
    for (auto const& fragment : *fragments)
      length = std::min(length, V172xFragment{fragment}.adc_values_for_channel());

    for (std::size_t i = 0; i < fragments->size(); ++i) {
      artdaq::Fragment const& fragment = (*fragments)[i];
      if (!fragment.hasMetadata()) return;
      auto const& md = *fragment.metadata<V172xFragment::metadata>();
      V172xFragment const board{fragment};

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
        W->sum.assign(length, 0.f);
        W->times_ns.resize(length);
        float t = W->sample_ns * static_cast<float>(-W->pre_samples);
        for (float& time : W->times_ns) {
          time = t;
          t += W->sample_ns;
        }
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

      Window window{0, 0};
      if (baseline_limits_us_.empty()) {
        window.end = W->pre_samples - static_cast<int>(md.sample_rate_MHz * 0.5);
      }
      else {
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
        if (!board.channel_present(ch) || lg > 39 || !(gains_[lg] > 0.f)) continue;
        // A window without samples would make every value NaN.
        if (length > 0 && window.end <= window.start)
          throw cet::exception("OnlineWaveform")
            << "the baseline window of board " << id << " holds no sample (samples "
            << window.start << " to " << window.end << " of a record of " << length << ")";
        V172xFragment::adc_type const* raw = board.chDataBegin(ch);
        float const negated_gain = -gains_[lg];
        float const baseline = length > 0 ? baseline_of(raw, negated_gain, window) : 0.f;
        std::vector<float>& wf = W->wf[lg];
        wf.resize(length);
        convert_channel(raw, negated_gain, baseline, wf.data(), W->sum.data(), length);
      }
    }

    e.put(std::move(W));
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::OnlineWaveform)

// OnlineCluster: finds the light pulses (clusters) of a TPC-triggered event on the summed
// waveform of OnlineWaveform ("waveform") and puts their charges, pulse-shape fractions, timing
// and peaks, together with the trigger's GPS time.
//
// A cluster opens where the running mean of the sum reaches the threshold and grows gate by
// gate until the running mean is below the threshold both at the gate boundary and on average
// over the stairs_ values on either side of it. Clusters never overlap.

#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/PulseShape.hh"
#include "Data/FragmentLookup.hh"
#include "Data/V1495Fragment.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Handle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "canvas/Utilities/InputTag.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace zorv {

  class OnlineCluster : public art::EDProducer
  {
  public:
    explicit OnlineCluster(fhicl::ParameterSet const& ps);
    void beginRun(art::Run&) override {}
    void produce(art::Event& e) override;

  private:
    std::size_t mavg_;
    int stairs_;
    int gwidth_us_;
    float delta_;
    float threshold_;

    // Working storage reused from event to event (no state: rewritten before every use).
    std::vector<float> smoothed_;
    detail::PeakFinderWork peak_work_;
  };

  namespace {

    // Settings that can never give a cluster are refused when the job is configured.
    template<class T>
    T positive_parameter(fhicl::ParameterSet const& ps, char const* name)
    {
      T const value = ps.get<T>(name);
      if (!(value > 0))
        throw cet::exception("OnlineCluster")
          << "parameter " << name << " must be positive, got " << value;
      return value;
    }

    // What a cluster's quantities need to know about the event's waveforms.
    struct EventGeometry
    {
      std::size_t gate;          // gate width g in samples
      std::size_t delay;         // h: delay of the running mean in samples
      int t_sample;              // sampling period in whole ns
      int prompt[detail::n_psd]; // prompt windows of the pulse-shape fractions
    };

    // A channel that has a waveform: its logical number and first sample.
    struct ChannelData
    {
      std::size_t lg;
      float const* data;
    };

    // The charge quantities of every channel with a waveform over one cluster, eight channels
    // at a time (the last group filled up to four or eight with repeats of its last channel).
    void channel_quantities(ChannelData const* channels, std::size_t n_channels,
                            std::size_t c_start, std::size_t c_size, std::size_t length,
                            int const (&prompt)[detail::n_psd], Online::Cluster::PMT* pmts)
    {
      constexpr std::size_t group = 8;
      std::ptrdiff_t const available = static_cast<std::ptrdiff_t>(length - c_start);
      for (std::size_t first = 0; first < n_channels; first += group) {
        std::size_t const count = n_channels - first < group ? n_channels - first : group;
        float const* p[group];
        for (std::size_t c = 0; c < group; ++c)
          p[c] = channels[first + (c < count ? c : count - 1)].data + c_start;
        detail::ChargeQuantities q[group];
        if (count > 4)
          detail::charge_quantities_fast<8>(p, c_size, prompt, available, q);
        else
          detail::charge_quantities_fast<4>(p, c_size, prompt, available, q);
        for (std::size_t c = 0; c < count; ++c) {
          Online::Cluster::PMT& pmt = pmts[channels[first + c].lg];
          pmt.charge = q[c].charge;
          pmt.abs_charge = q[c].abs_charge;
          for (std::size_t n = 0; n < detail::n_psd; ++n)
            pmt.psd[n] = q[c].psd[n];
        }
      }
    }

  } // namespace

  OnlineCluster::OnlineCluster(fhicl::ParameterSet const& ps)
    : EDProducer{ ps }
    , mavg_{ positive_parameter<unsigned long>(ps, "mov_avg") }
    , stairs_{ positive_parameter<int>(ps, "stairs") }
    , gwidth_us_{ positive_parameter<int>(ps, "gwidth_us") }
    , delta_{ ps.get<float>("delta") }
    , threshold_{ ps.get<float>("threshold") }
  {
    produces<Online::Clusters>();
  }

  void OnlineCluster::produce(art::Event& e)
  {
    artdaq::Fragment const* const trigger_fragment = single_trigger_fragment(e, "OnlineCluster");
    if (!trigger_fragment) return;
    V1495Fragment const trigger{ *trigger_fragment };
    if (trigger.trigger_type() != V1495Fragment::tpc) return;

    art::Handle<Online::Waveforms> waveforms;
    if (!e.getByLabel(art::InputTag{ "waveform" }, waveforms)) return;
    Online::Waveforms const& W = *waveforms;
    std::vector<float> const& S = W.sum;

    detail::moving_avg_into(S.cbegin(), S.cend(), mavg_, smoothed_);
    std::vector<float> const& M = smoothed_;

    // A record read from a file is checked before anything is indexed with it.
    if (!(W.sample_ns > 0.f))
      throw cet::exception("OnlineCluster")
        << "waveforms with a sampling period of " << W.sample_ns << " ns";
    ChannelData channels[40];
    std::size_t n_channels = 0;
    for (std::size_t k = 0; k < 40; ++k) {
      if (W.wf[k].empty()) continue;
      if (W.wf[k].size() != S.size())
        throw cet::exception("OnlineCluster")
          << "waveform of channel " << k << " has " << W.wf[k].size()
          << " samples, the summed waveform " << S.size();
      channels[n_channels++] = { k, W.wf[k].data() };
    }

    EventGeometry geo;
    {
      int const gate = detail::integer_part_clamped(static_cast<double>(gwidth_us_) * 1000.0 /
                                                    static_cast<double>(W.sample_ns));
      if (gate < 1)
        throw cet::exception("OnlineCluster")
          << "gate of " << gwidth_us_ << " us is shorter than the sampling period of "
          << W.sample_ns << " ns";
      geo.gate = static_cast<std::size_t>(gate);
    }
    geo.delay = mavg_ / 2;
    geo.t_sample = detail::integer_part_clamped(W.sample_ns);
    for (std::size_t n = 0; n < detail::n_psd; ++n)
      geo.prompt[n] =
        detail::integer_part_clamped((80.f + 5.f * static_cast<float>(n)) / W.sample_ns);

    auto product = std::make_unique<Online::Clusters>();
    product->gps_time = static_cast<double>(trigger.gps_coarse_s()) +
                        static_cast<double>(trigger.gps_fine_20ns()) * 2e-8;

    std::size_t const stairs = static_cast<std::size_t>(stairs_);
    std::size_t const g = geo.gate;
    // The last index from which a gate step still leaves stairs values for the closing test;
    // a smoothed sum too short for that gives no search at all.
    std::size_t const bound = M.size() > g + stairs ? M.size() - g - stairs : 0;
    float const closing_level =
      static_cast<float>(mavg_) * threshold_ / static_cast<float>(stairs_);

    std::size_t i = stairs;
    while (i < bound) {
      if (M[i] < threshold_) {
        ++i;
        continue;
      }
      std::size_t const i0 = i;
      int c_rep = 0;
      while (i < bound) {
        i += g;
        ++c_rep;
        if (M[i] < threshold_) {
          double around = 0.;
          for (std::size_t k = i - stairs; k < i + stairs; ++k)
            around += static_cast<double>(M[k]);
          if (around / 2.0 / static_cast<double>(stairs_) < closing_level) break;
        }
      }
      std::size_t const c_size = static_cast<std::size_t>(c_rep) * g;
      std::size_t const c_start = i0 + geo.delay;
      auto const first = S.cbegin() + static_cast<std::ptrdiff_t>(c_start);

      Online::Cluster& c = product->clusters.emplace_back();
      c.start_time_ns = detail::integer_part_clamped(
        W.sample_ns * static_cast<float>(static_cast<long long>(c_start) - W.pre_samples));
      c.stop_time_ns = detail::integer_part_clamped(static_cast<float>(c.start_time_ns) +
                                                    W.sample_ns * static_cast<float>(c_size));
      auto const sum = detail::sum_quantities(first, c_size, geo.prompt, S.cend(), geo.t_sample);
      c.mean_time_ns = sum.time.mean_ns;
      c.rms_time_ns = sum.time.rms_ns;
      c.cluster_rep = c_rep;
      c.charge = sum.charges.charge;
      c.abs_charge = sum.charges.abs_charge;
      for (std::size_t n = 0; n < detail::n_psd; ++n)
        c.psd[n] = sum.charges.psd[n];

      for (std::size_t k = 0; k < 40; ++k)
        if (W.wf[k].empty()) {
          Online::Cluster::PMT& pmt = c.pmts[k];
          pmt.charge = pmt.abs_charge = -100.f;
          for (float& f : pmt.psd)
            f = -100.f;
        }
      channel_quantities(channels, n_channels, c_start, c_size, S.size(), geo.prompt, c.pmts);

      auto const m_first = M.cbegin() + static_cast<std::ptrdiff_t>(i0);
      detail::peak_finder_into(m_first, m_first + static_cast<std::ptrdiff_t>(c_size), first,
                               first + static_cast<std::ptrdiff_t>(c_size), static_cast<int>(i),
                               stairs, delta_, geo.t_sample, static_cast<int>(geo.delay),
                               peak_work_, c.peaks);
      float const offset_ns =
        static_cast<float>(c.start_time_ns) + W.sample_ns * static_cast<float>(W.pre_samples);
      for (Online::Peak& p : c.peaks)
        p.time_ns = detail::integer_part_clamped(static_cast<float>(p.time_ns) - offset_ns);

      ++i;
    }

    e.put(std::move(product));
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::OnlineCluster)

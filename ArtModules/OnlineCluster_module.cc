// OnlineCluster: finds the light pulses (clusters) of a TPC-triggered event on the summed
// waveform of OnlineWaveform ("waveform") and puts their charges, pulse-shape fractions, timing
// and peaks, together with the trigger's GPS time.
// The cluster search and the per-cluster quantities are in ClusterFinding.hh.

#include "ArtModules/ClusterFinding.hh"
#include "ArtModules/FragmentLookup.hh"
#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "Data/V1495Fragment.hh"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/PluginDescription.h"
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
    std::vector<float> openings_work_;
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

    // The record's running mean, taken as the cluster search goes (below).
    detail::MovingAverage<> record{ S.cbegin(), S.cend(), mavg_, smoothed_ };
    std::vector<float> const& M = smoothed_;

    // A record read from a file is checked before anything is indexed with it.
    if (!(W.sample_ns > 0.f))
      throw cet::exception("OnlineCluster")
        << "waveforms with a sampling period of " << W.sample_ns << " ns";
    detail::ChannelData lanes[Online::logical_channels + 1];
    std::size_t n_lanes = 0;
    for (std::size_t k = 0; k < std::size(W.wf); ++k) {
      if (W.wf[k].empty()) continue;
      if (W.wf[k].size() != S.size())
        throw cet::exception("OnlineCluster")
          << "waveform of channel " << k << " has " << W.wf[k].size()
          << " samples, the summed waveform " << S.size();
      lanes[n_lanes++] = { k, W.wf[k].data() };
    }
    lanes[n_lanes++] = { detail::sum_lane, S.data() };

    detail::EventGeometry geo;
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
    float const closing_level =
      static_cast<float>(mavg_) * threshold_ / static_cast<float>(stairs_);
    // No cluster opens after the last place the window sums allow one (shown for long records
    // with a window that is a power of two; for the others the search reads the running mean
    // to its end).
    std::size_t const openings_end =
      detail::cluster_openings_end(S, mavg_, geo.gate, stairs, threshold_, openings_work_);
    // Each cluster's values are summed gate by gate while the search grows it (they are needed
    // whatever it finds next), with the record's running mean taken beside the sums, ahead of
    // the search; what the search reads beyond that, it takes itself.
    detail::ClusterSearch search{ M, geo.gate, stairs, threshold_, closing_level, openings_end };
    auto const ready = [&](std::size_t i) { record.settle(i); };
    while (search.open(ready)) {
      detail::ClusterFill fill{ W, lanes, n_lanes, geo, search.first() };
      do {
        detail::DeferredSteps beside{ record };
        fill.add_through(static_cast<std::size_t>(search.gates() + 1) * geo.gate, beside);
        record = beside.chain;
      } while (!search.grow(ready));
      fill.finish(search.extent(), M, stairs, delta_, peak_work_, product->clusters.emplace_back());
    }

    e.put(std::move(product));
  }

} // namespace zorv

DEFINE_ART_MODULE(zorv::OnlineCluster)

ART_PLUGIN_DESCRIPTION(
  "light pulses (clusters) on the summed waveform of TPC-triggered events: charge, pulse-shape "
  "fractions, timing, peaks, per-channel charges",
  art::required<unsigned long>("mov_avg", "window of the running mean over the summed waveform, "
                                          "in samples (at least 1)"),
  art::required<int>("stairs", "margin at both ends of the search, half-width of the closing "
                               "test's average and the peak finder's block, in samples"),
  art::required<int>("gwidth_us", "gate width in us: the step by which a cluster grows"),
  art::required<float>("delta", "least drop between a stair's rise and the next one's fall for a "
                                "peak [pe per sample]"),
  art::required<float>("threshold", "threshold on the smoothed summed waveform [pe per sample]"))

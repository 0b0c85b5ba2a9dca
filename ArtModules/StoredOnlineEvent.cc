// The stored forms of the event records and their registration with the event files' I/O.

#include "ArtModules/StoredOnlineEvent.hh"

#include "canvas/Persistency/Common/StoredForm.h"
#include "cetlib_except/exception.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace zorv::Online::stored {

  // Flattening changes only the container of the channel samples: each channel's vector is copied
  // whole, in channel order, so entry i of the stored wf is channel i. The record itself is left
  // untouched.
  Waveforms store(Online::Waveforms const& w)
  {
    // The initializers are matched to members by position, so their order must follow the
    // declaration order in the stored struct.
    Waveforms s{ std::vector<std::vector<float>>(std::begin(w.wf), std::end(w.wf)),
                 w.times_ns,
                 w.sum,
                 w.sample_ns,
                 w.pre_samples,
                 w.post_samples };
    return s;
  }

  Online::Waveforms restore(Waveforms&& s)
  {
    // This must come before the move below: the destination is a fixed array, so extra channels
    // would be written past its end, and missing ones would pass for channels without samples.
    if (s.wf.size() != logical_channels)
      throw cet::exception("FileReadError") << "stored Waveforms hold " << s.wf.size()
                                            << " channels' samples, not " << logical_channels;
    Online::Waveforms w;
    std::move(s.wf.begin(), s.wf.end(), std::begin(w.wf));
    w.times_ns = std::move(s.times_ns);
    w.sum = std::move(s.sum);
    w.sample_ns = s.sample_ns;
    w.pre_samples = s.pre_samples;
    w.post_samples = s.post_samples;
    return w;
  }

  // Splits the nested record into three flat collections. Peaks and PMT entries carry the position
  // of their cluster in s.clusters, which is what restore uses to put them back.
  Clusters store(Online::Clusters const& c)
  {
    Clusters s{};
    s.gps_time = c.gps_time;
    s.clusters.reserve(c.clusters.size());
    s.pmts.reserve(c.clusters.size() * logical_channels);
    int index = 0;
    for (auto const& k : c.clusters) {
      Cluster& out = s.clusters.emplace_back();
      out.start_time_ns = k.start_time_ns;
      out.stop_time_ns = k.stop_time_ns;
      out.cluster_rep = k.cluster_rep;
      out.mean_time_ns = k.mean_time_ns;
      out.rms_time_ns = k.rms_time_ns;
      out.charge = k.charge;
      out.abs_charge = k.abs_charge;
      std::copy(std::begin(k.psd), std::end(k.psd), std::begin(out.psd));
      for (auto const& p : k.peaks)
        s.peaks.push_back({ index, p.time_ns, p.height });
      // Entries go in channel order within each cluster, so with 40 channels, channel 7 of cluster
      // 2 lands at 2 * 40 + 7 = 87.
      for (int ch = 0; ch < logical_channels; ++ch) {
        auto const& pmt = k.pmts[ch];
        PMT& o = s.pmts.emplace_back();
        o.cluster = index;
        o.channel = ch;
        o.charge = pmt.charge;
        o.abs_charge = pmt.abs_charge;
        std::copy(std::begin(pmt.psd), std::end(pmt.psd), std::begin(o.psd));
      }
      ++index;
    }
    return s;
  }

  Online::Clusters restore(Clusters const& s)
  {
    Online::Clusters c{};
    c.gps_time = s.gps_time;
    auto const n = s.clusters.size();
    // All clusters exist before any peak or PMT entry is placed, so those can be assigned by index
    // in whatever order they are stored.
    c.clusters.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto const& k = s.clusters[i];
      auto& out = c.clusters[i];
      out.start_time_ns = k.start_time_ns;
      out.stop_time_ns = k.stop_time_ns;
      out.cluster_rep = k.cluster_rep;
      out.mean_time_ns = k.mean_time_ns;
      out.rms_time_ns = k.rms_time_ns;
      out.charge = k.charge;
      out.abs_charge = k.abs_charge;
      std::copy(std::begin(k.psd), std::end(k.psd), std::begin(out.psd));
    }
    for (auto const& p : s.peaks) {
      // The sign is tested first because a negative index cast to size_t would become a huge
      // number. With no clusters, any peak is rejected.
      if (p.cluster < 0 || static_cast<std::size_t>(p.cluster) >= n)
        throw cet::exception("FileReadError")
          << "stored Clusters: a peak names cluster " << p.cluster << " of " << n;
      c.clusters[p.cluster].peaks.push_back({ p.time_ns, p.height });
    }
    // The right total, indices in range and no duplicate together prove that every channel of
    // every cluster is filled exactly once, so no separate search for missing entries is needed.
    if (s.pmts.size() != n * logical_channels)
      throw cet::exception("FileReadError")
        << "stored Clusters: " << s.pmts.size() << " PMT entries for " << n << " clusters, not "
        << logical_channels << " each";
    std::vector<bool> seen(s.pmts.size(), false);
    for (auto const& p : s.pmts) {
      if (p.cluster < 0 || static_cast<std::size_t>(p.cluster) >= n || p.channel < 0 ||
          p.channel >= logical_channels)
        throw cet::exception("FileReadError")
          << "stored Clusters: a PMT entry names cluster " << p.cluster << " of " << n
          << ", channel " << p.channel;
      auto const at = static_cast<std::size_t>(p.cluster) * logical_channels + p.channel;
      if (seen[at])
        throw cet::exception("FileReadError") << "stored Clusters: cluster " << p.cluster
                                              << " has two PMT entries for channel " << p.channel;
      seen[at] = true;
      auto& pmt = c.clusters[p.cluster].pmts[p.channel];
      pmt.charge = p.charge;
      pmt.abs_charge = p.abs_charge;
      std::copy(std::begin(p.psd), std::end(p.psd), std::begin(pmt.psd));
    }
    return c;
  }

  namespace {
    Online::Waveforms restore_waveforms(Waveforms&& s)
    {
      // A named rvalue reference is an lvalue, so the move is needed to reach the overload that
      // takes the vectors over.
      return restore(std::move(s));
    }
    Waveforms store_waveforms(Online::Waveforms const& w)
    {
      return store(w);
    }
    Online::Clusters restore_clusters(Clusters&& s)
    {
      return restore(s);
    }
    Clusters store_clusters(Online::Clusters const& c)
    {
      return store(c);
    }

    // The wrappers' distinct names let their addresses be taken without choosing among the store
    // and restore overloads. These namespace-scope objects are constructed during static
    // initialization, with no explicit call.
    art::StoredAs<Online::Waveforms, Waveforms> const waveforms{ &store_waveforms,
                                                                 &restore_waveforms };
    art::StoredAs<Online::Clusters, Clusters> const clusters{ &store_clusters, &restore_clusters };
  }

}

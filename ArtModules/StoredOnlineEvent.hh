#ifndef trevan_ArtModules_StoredOnlineEvent_hh
#define trevan_ArtModules_StoredOnlineEvent_hh

// How the event records with fixed-size arrays of collections or of records, and with
// collections inside collections, are laid out in event files: their stored forms, which
// RootOutput writes in their place and RootInput turns back into the records (modules see only
// the records of OnlineEvent.hh). Every member of a stored form is a number, a fixed array of
// numbers, a collection of numbers or a collection of flat records, which uproot reads with its
// default interpretations and TTree::Draw and RDataFrame read right:
//   - Waveforms: wf is a collection of the 40 channels' sample vectors ("obj.wf[3][7]" is
//     channel 3's sample 7);
//   - Clusters: the clusters' own members stay in "obj.clusters", their peaks and their 40 PMT
//     entries are flat collections beside them, each entry naming its cluster (the index in
//     obj.clusters) and, for the PMT entries, its logical channel: "obj.pmts.charge" with
//     "obj.pmts.channel==7" is channel 7 of every cluster.
// The other records are stored as they are.

#include "ArtModules/OnlineEvent.hh"

#include <vector>

namespace zorv {
  namespace Online {
    namespace stored {

      struct Waveforms
      {
        std::vector<std::vector<float>> wf; // logical_channels entries
        std::vector<float> times_ns;
        std::vector<float> sum;
        float sample_ns;
        int pre_samples;
        int post_samples;
      };

      struct Cluster
      {
        int start_time_ns;
        int stop_time_ns;
        int cluster_rep;
        float mean_time_ns;
        float rms_time_ns;
        float charge;
        float abs_charge;
        float psd[psd_windows];
      };

      struct Peak
      {
        int cluster;
        int time_ns;
        float height;
      };

      struct PMT
      {
        int cluster;
        int channel;
        float charge;
        float abs_charge;
        float psd[psd_windows];
      };

      struct Clusters
      {
        double gps_time;
        std::vector<Cluster> clusters;
        std::vector<Peak> peaks; // cluster by cluster, each cluster's in its order
        std::vector<PMT> pmts;   // logical_channels per cluster, cluster by cluster
      };

      Waveforms store(Online::Waveforms const& w);
      // Takes the stored vectors over (the reader's own copy, left empty).
      Online::Waveforms restore(Waveforms&& w);
      Clusters store(Online::Clusters const& c);
      // Throws cet::exception "FileReadError" when the entries do not make whole records (a
      // cluster index or channel out of range, a PMT entry missing or twice).
      Online::Clusters restore(Clusters const& c);

    }
  }
}

#endif

#ifndef trevan_ArtModules_OnlineEvent_hh
#define trevan_ArtModules_OnlineEvent_hh

// The event records that the online reconstruction puts into the event. Plain records:
// public members only, memberwise copy, no class version (the persistence dictionary lists
// every member, so a change here needs the dictionary regenerated).
//
// Channel-indexed arrays have one entry per logical channel (board id x 8 + channel, 0..39);
// pulse-shape arrays one entry per Cluster::psd_types value. Times in ns, charges in
// photoelectrons, GPS time in seconds.

#include <array>
#include <vector>

namespace zorv {
  namespace Online {

    // Logical channels of the read-out: board id x 8 + channel on the board, 0..39.
    inline constexpr int logical_channels = 40;
    // Prompt windows of the pulse-shape fractions, one per Cluster::psd_types value.
    inline constexpr int psd_windows = 9;

    struct RunInfo
    {
      int run_number;
      int event_number;
      int run_time_s;
      int live_time_s;
      int n_events;
    };

    struct Waveforms
    {
      std::vector<float> wf[logical_channels];
      std::vector<float> times_ns;
      std::vector<float> sum;
      float sample_ns;
      int pre_samples;
      int post_samples;
    };

    struct Peak
    {
      int time_ns;
      float height;
    };

    struct Cluster
    {
      enum psd_types
      {
        f80 = 0,
        f85 = 1,
        f90 = 2,
        f95 = 3,
        f100 = 4,
        f105 = 5,
        f110 = 6,
        f115 = 7,
        f120 = 8
      };

      struct PMT
      {
        float charge;
        float abs_charge;
        float psd[psd_windows];
      };

      int start_time_ns;
      int stop_time_ns;
      int cluster_rep;
      float mean_time_ns;
      float rms_time_ns;
      float charge;
      float abs_charge;
      float psd[psd_windows];
      std::vector<Peak> peaks;
      PMT pmts[logical_channels];
    };

    struct Clusters
    {
      double gps_time;
      std::vector<Cluster> clusters;
    };

    struct Position
    {
      float total_charge;
      float normalized_charge[logical_channels];
      float x_col;
      float y_col;
      float x_ls;
      float y_ls;
      float lkl_ls;
      float z;
    };

    struct Positions
    {
      std::vector<Position> positions;
    };

    struct TDCCluster
    {
      int start_time_ns;
      int stop_time_ns;
      float mean_time_ns;
      short n_hits;
      short n_long_hits;
      float long_hits_avg;
      unsigned char multiplicity[8];
    };

    struct TDCClusters
    {
      std::vector<TDCCluster> ls_clusters;
      std::vector<TDCCluster> wc_clusters;
    };

  }
}

#endif

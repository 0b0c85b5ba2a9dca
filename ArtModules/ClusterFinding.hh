#ifndef trevan_ArtModules_ClusterFinding_hh
#define trevan_ArtModules_ClusterFinding_hh

// The two steps of OnlineCluster's per-event work, each usable alone:
// - ClusterSearch (find_cluster_extents for all at once): where the clusters lie on the running
//   mean of the summed waveform;
// - ClusterFill: one cluster's charges, pulse-shape fractions, timing, per-channel charges and
//   peaks from the waveforms and the cluster's extent, begun while the search still grows it.
//
// A cluster opens where the running mean reaches the threshold and grows gate by gate until the
// running mean is below the threshold both at the gate boundary and on average over the `stairs`
// values on either side of it. Clusters never overlap.

#include "ArtModules/IntegerPart.hh"
#include "ArtModules/OnlineEvent.hh"
#include "ArtModules/PulseShape.hh"
#include "ArtModules/PulseShapeKernels.hh"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv::detail {

  // One cluster on the running mean: opened at `first`, closed at `last` (the index of the
  // gate boundary where it closed) after `gates` gates.
  struct ClusterExtent
  {
    std::size_t first;
    std::size_t last;
    int gates;

    std::size_t size(std::size_t gate) const { return static_cast<std::size_t>(gates) * gate; }
  };

  // The first index from i on, below bound, whose value is not below the threshold (a NaN is
  // not), or bound. Most of a record lies below the threshold: sixteen values are tested at a
  // time where the processor has vector compares.
  inline std::size_t next_not_below(float const* M, std::size_t i, std::size_t bound,
                                    float threshold)
  {
#if defined(__x86_64__)
    __m128 const t = _mm_set1_ps(threshold);
    while (i + 16 <= bound) {
      float const* const m = M + i;
      __m128 const below = _mm_and_ps(
        _mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(m), t), _mm_cmplt_ps(_mm_loadu_ps(m + 4), t)),
        _mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(m + 8), t), _mm_cmplt_ps(_mm_loadu_ps(m + 12), t)));
      if (_mm_movemask_ps(below) != 0xF) break;
      i += 16;
    }
#endif
    while (i < bound && M[i] < threshold)
      ++i;
    return i;
  }

  // The last index from which a gate step still leaves stairs values for the closing test, for
  // a running mean of `size` values; 0 for one too short for that, which gives no search.
  inline std::size_t search_bound(std::size_t size, std::size_t gate, std::size_t stairs)
  {
    return size > gate + stairs ? size - gate - stairs : 0;
  }

  // The clusters of running mean M, one at a time and in order: open() finds where the next
  // one opens, grow() takes it a gate further until it closes. closing_level is the mean over
  // 2 x stairs values around a gate boundary below which a cluster closes.
  //
  // A caller that knows that no cluster opens at or after index starts_below may say so: the
  // search for openings then stops there. ready(i) is called before any of M[0, i) is read, and
  // M is read in order, so that M can be taken only as far as the search has read it; a caller
  // can work on an open cluster's first g gates before its g-th grow(), whatever grow() finds.
  class ClusterSearch
  {
  public:
    ClusterSearch(std::vector<float> const& M, std::size_t gate, std::size_t stairs,
                  float threshold, float closing_level, std::size_t starts_below)
      : M_{ M.data() }
      , gate_{ gate }
      , stairs_{ stairs }
      , threshold_{ threshold }
      , closing_level_{ closing_level }
      , bound_{ search_bound(M.size(), gate, stairs) }
      , openings_{ starts_below < bound_ ? starts_below : bound_ }
      , i_{ stairs }
    {
    }

    // Whether another cluster opens; it is then open with no gate.
    template<class Ready>
    bool open(Ready&& ready)
    {
      while (i_ < openings_) {
        std::size_t const to = openings_ - i_ < chunk ? openings_ : i_ + chunk;
        ready(to);
        i_ = next_not_below(M_, i_, to, threshold_);
        if (i_ < to) {
          first_ = i_;
          gates_ = 0;
          return true;
        }
      }
      return false;
    }

    // The open cluster one gate longer; true when it closed there (extent() is then final).
    template<class Ready>
    bool grow(Ready&& ready)
    {
      i_ += gate_;
      ++gates_;
      ready(i_ + stairs_); // the gate boundary and the values around it
      bool closes = i_ >= bound_;
      if (!closes && M_[i_] < threshold_) {
        double around = 0.;
        for (std::size_t k = i_ - stairs_; k < i_ + stairs_; ++k)
          around += static_cast<double>(M_[k]);
        closes = around / 2.0 / static_cast<double>(static_cast<int>(stairs_)) < closing_level_;
      }
      if (closes) {
        last_ = i_;
        ++i_;
      }
      return closes;
    }

    std::size_t first() const { return first_; }
    int gates() const { return gates_; }
    ClusterExtent extent() const { return { first_, last_, gates_ }; }

  private:
    // Values of M made ready at a time while no cluster is open.
    static constexpr std::size_t chunk = 256;

    float const* M_;
    std::size_t gate_;
    std::size_t stairs_;
    float threshold_;
    float closing_level_;
    std::size_t bound_;
    std::size_t openings_;
    std::size_t i_; // where the search stands
    std::size_t first_ = 0;
    std::size_t last_ = 0;
    int gates_ = 0;
  };

  // All clusters of running mean M, in order (see ClusterSearch).
  inline void find_cluster_extents(std::vector<float> const& M, std::size_t gate,
                                   std::size_t stairs, float threshold, float closing_level,
                                   std::vector<ClusterExtent>& out)
  {
    out.clear();
    ClusterSearch search{ M, gate, stairs, threshold, closing_level, M.size() };
    auto const ready = [](std::size_t) {};
    while (search.open(ready)) {
      while (!search.grow(ready)) {
      }
      out.push_back(search.extent());
    }
  }

  // Where the record's clusters can open, without taking its running mean.
  //
  // The running mean is a chain of dependent steps over the whole record, and most of a long
  // record lies after its last cluster. Each running mean differs from the exact mean of its
  // window by the rounding of the steps before it, which is bounded by the values' magnitudes;
  // each window's sum can be taken side by side with the others, approximately and with a
  // bounded rounding too. Where that sum shows the running mean below the threshold even with
  // both roundings against it, no cluster opens. Scanning from the end, the first window that
  // does not show that is the last place a cluster may open; past it the running mean need not
  // be taken at all.
  namespace openings {

    inline constexpr std::size_t long_record = 16384; // samples: see cluster_openings_end
    inline constexpr double u = 0x1p-24;              // unit roundoff of single precision
    inline constexpr double tiny = 0x1p-149; // twice the largest rounding error below normal

    struct Magnitudes
    {
      double abs_sum; // at least the sum of |v| over the record
      float largest;  // the largest |v|
      bool finite;
    };

    using v8sf = float __attribute__((vector_size(32)));
    using v8si = std::int32_t __attribute__((vector_size(32)));

    // Eight values from p (through a reference: a function returning a vector this wide would
    // depend on the instruction set it is compiled for).
    [[gnu::always_inline]] inline void load8(v8sf& x, float const* p)
    {
      std::memcpy(&x, p, sizeof x);
    }

    // Sum and largest of |v| over v[0, n), in 32 lanes. Each lane's sum of at most n / 32 + 16
    // nonnegative values may be below its exact sum by that many roundings, added back (and
    // the absolute roundings below the normal range).
    [[gnu::always_inline]] inline Magnitudes magnitudes_body(float const* v, std::size_t n)
    {
      v8sf sums[4] = {}, most = {};
      std::size_t k = 0;
      for (; k + 32 <= n; k += 32)
        for (int a = 0; a < 4; ++a) {
          v8sf x;
          load8(x, v + k + 8 * a);
          x = reinterpret_cast<v8sf>(reinterpret_cast<v8si>(x) & 0x7fffffff);
          sums[a] += x;
          most = x > most ? x : most; // a NaN is never larger: the sum catches it
        }
      v8sf sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
      for (; k + 8 <= n; k += 8) {
        v8sf x;
        load8(x, v + k);
        x = reinterpret_cast<v8sf>(reinterpret_cast<v8si>(x) & 0x7fffffff);
        sum += x;
        most = x > most ? x : most;
      }
      float tail = 0.f, largest = 0.f;
      for (; k < n; ++k) {
        float const x = std::fabs(v[k]);
        tail += x;
        largest = x > largest ? x : largest;
      }
      double total = static_cast<double>(tail);
      for (int l = 0; l < 8; ++l) {
        total += static_cast<double>(sum[l]);
        largest = most[l] > largest ? most[l] : largest;
      }
      double const steps = static_cast<double>(n / 32 + 16); // additions into each lane's sum
      Magnitudes m;
      m.finite = std::isfinite(total) && std::isfinite(largest);
      m.abs_sum = total / (1.0 - 2.0 * steps * u) + static_cast<double>(n) * tiny;
      m.largest = largest;
      return m;
    }

    // A bound on |window sum as the running mean takes it - exact window sum|, for any of the
    // `steps` steps of the running mean of window m (a power of two) over values of the given
    // magnitudes, whether its quick form or its plain recurrence takes them; < 0 where none is
    // given (too many steps or values too large).
    //
    // Quick form: y_i = (y_{i-1} + e_i) - l_i, each addition rounded to nearest. With T_i the
    // exact window sum and E the largest |y_i - T_i|, each step adds at most
    // 3u (|y_{i-1}| + |e_i| + |l_i|) + 3 tiny, and |y_{i-1}| is at most the window's sum of |v|
    // plus E; over all steps the windows' sums of |v| add up to at most m A (A the sum of |v|),
    // the entering and leaving values to 2A. The first window's sum (in double, divided by m
    // and rounded to single precision) is within 4uA + m tiny. So
    //   E (1 - 3 u steps) <= 4uA + 3u (m + 2) A + (steps (m + 3) + m) tiny,
    // where the plain recurrence's division by m adds m tiny per step at most (it is exact but
    // below the normal range).
    inline double running_sum_error(std::size_t steps, std::size_t m, double abs_sum)
    {
      double const n = static_cast<double>(steps);
      double const md = static_cast<double>(m);
      if (3.0 * u * n > 0.5 || !(abs_sum * (md + 2.0) < 0x1p100)) return -1.0;
      double const e =
        4.0 * u * abs_sum + 3.0 * u * (md + 2.0) * abs_sum + (n * (md + 3.0) + md) * tiny;
      return e / (1.0 - 3.0 * u * n);
    }

    // The window sums of v for windows starting at [begin, end) (each over m values, a power
    // of two), into out[0, end - begin): sums of four, of four of those, ..., and of two where
    // log2(m) is odd; a tree of pairwise additions either way. `work` is scratch storage.
    [[gnu::always_inline]] inline void window_sums_body(float const* v, std::size_t m,
                                                        std::size_t begin, std::size_t end,
                                                        float* out, float* work)
    {
      std::size_t length = end - begin + m - 1; // the values the windows cover
      float const* from = v + begin;
      std::size_t passes = 0;
      for (std::size_t w = 1; w < m; w *= 4)
        ++passes;
      if (passes == 0) {
        std::memcpy(out, from, length * sizeof(float));
        return;
      }
      float* to = passes % 2 == 1 ? out : work; // the last pass lands in out
      for (std::size_t w = 1; w < m;) {
        bool const four = 4 * w <= m;
        std::size_t const next = length - (four ? 3 * w : w);
        std::size_t i = 0;
        if (four) {
          for (; i + 8 <= next; i += 8) {
            v8sf a, b, c, d;
            load8(a, from + i);
            load8(b, from + i + w);
            load8(c, from + i + 2 * w);
            load8(d, from + i + 3 * w);
            v8sf const x = (a + b) + (c + d);
            std::memcpy(to + i, &x, sizeof x);
          }
          for (; i < next; ++i)
            to[i] = (from[i] + from[i + w]) + (from[i + 2 * w] + from[i + 3 * w]);
          w *= 4;
        } else {
          for (; i + 8 <= next; i += 8) {
            v8sf a, b;
            load8(a, from + i);
            load8(b, from + i + w);
            v8sf const x = a + b;
            std::memcpy(to + i, &x, sizeof x);
          }
          for (; i < next; ++i)
            to[i] = from[i] + from[i + w];
          w *= 2;
        }
        length = next;
        from = to;
        to = to == out ? work : out;
      }
    }

    // The last window in [begin, end) whose sum is not below cut, as an index from begin plus
    // one; 0 for none. out and work as for window_sums_body.
    inline std::size_t block_last_not_below(float const* v, std::size_t m, std::size_t begin,
                                            std::size_t end, float cut, float* out, float* work)
    {
      window_sums_body(v, m, begin, end, out, work);
      std::size_t i = end - begin;
      while (i > 0 && out[i - 1] < cut)
        --i;
      return i;
    }

#if defined(__x86_64__)
    [[gnu::target("avx2")]] inline std::size_t block_last_not_below_avx2(float const* v,
                                                                         std::size_t m,
                                                                         std::size_t begin,
                                                                         std::size_t end, float cut,
                                                                         float* out, float* work)
    {
      window_sums_body(v, m, begin, end, out, work);
      std::size_t i = end - begin;
      __m256 const c = _mm256_set1_ps(cut);
      while (i >= 8 &&
             _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(out + i - 8), c, _CMP_LT_OQ)) == 0xFF)
        i -= 8;
      while (i > 0 && out[i - 1] < cut)
        --i;
      return i;
    }
    [[gnu::target("avx2")]] inline Magnitudes magnitudes_avx2(float const* v, std::size_t n)
    {
      return magnitudes_body(v, n);
    }
#endif

    inline Magnitudes magnitudes(float const* v, std::size_t n)
    {
#if defined(__x86_64__)
      if (charges::have_avx2()) return magnitudes_avx2(v, n);
#endif
      return magnitudes_body(v, n);
    }

    // The last index in [lo, hi) whose window sum is not below cut, plus one; lo for none.
    // Windows are summed in blocks from the end, so that the work stops where the search does.
    inline std::size_t last_not_below(float const* v, std::size_t m, std::size_t lo, std::size_t hi,
                                      float cut, std::vector<float>& work)
    {
      constexpr std::size_t block = 1024;
      work.resize(2 * (block + m));
      float* const sums = work.data();
      float* const scratch = work.data() + block + m;
      std::size_t end = hi;
      while (end > lo) {
        std::size_t const begin = end - lo > block ? end - block : lo;
#if defined(__x86_64__)
        std::size_t const found =
          charges::have_avx2() ? block_last_not_below_avx2(v, m, begin, end, cut, sums, scratch)
                               : block_last_not_below(v, m, begin, end, cut, sums, scratch);
#else
        std::size_t const found = block_last_not_below(v, m, begin, end, cut, sums, scratch);
#endif
        if (found > 0) return begin + found;
        end = begin;
      }
      return lo;
    }

  } // namespace openings

  // The index from which no cluster can open on the running mean of window m (a power of two)
  // over S, searched with `stairs`, `gate` and `threshold`: see namespace openings. The search
  // bound itself where nothing can be shown.
  inline std::size_t cluster_openings_end(std::vector<float> const& S, std::size_t m,
                                          std::size_t gate, std::size_t stairs, float threshold,
                                          std::vector<float>& work)
  {
    using namespace openings;
    std::size_t const count = S.size() >= m ? S.size() - m + 1 : 0;
    std::size_t const bound = search_bound(count, gate, stairs);
    if (bound <= stairs || m == 0 || (m & (m - 1)) != 0 || m > (std::size_t{ 1 } << 20))
      return bound;
    // The running mean's steps cost about six times what the window sums and the sum of |v|
    // cost per value; on a short record the part after its last cluster is too short to pay
    // for them.
    if (S.size() < long_record) return bound;
    Magnitudes const mag = magnitudes(S.data(), S.size());
    if (!mag.finite) return bound;
    double const chain = running_sum_error(count, m, mag.abs_sum);
    if (chain < 0) return bound;
    // The window sums here: log2(m) levels of additions, each rounding by at most u times the
    // level's sum of |v|, at most m times the largest |v|.
    double const levels = static_cast<double>(std::bit_width(m) - 1);
    double const approximate =
      2.0 * levels * u * static_cast<double>(m) * static_cast<double>(mag.largest) +
      static_cast<double>(m) * tiny;
    // A running mean below the threshold is a running sum below m x threshold (m a power of
    // two). Twice both bounds, and the cut rounded down to single precision.
    double const cut =
      static_cast<double>(threshold) * static_cast<double>(m) - 2.0 * (chain + approximate);
    float cut_f = static_cast<float>(cut);
    if (static_cast<double>(cut_f) > cut)
      cut_f = std::nextafter(cut_f, -std::numeric_limits<float>::infinity());
    return last_not_below(S.data(), m, stairs, bound, cut_f, work);
  }

  // What a cluster's quantities need to know about the event's waveforms.
  struct EventGeometry
  {
    std::size_t gate;  // gate width g in samples
    std::size_t delay; // h: delay of the running mean in samples
    int t_sample;      // sampling period in whole ns
    int prompt[n_psd]; // prompt windows of the pulse-shape fractions
  };

  // A channel that has a waveform: its logical number and first sample. The summed waveform
  // goes through the same sums as the channels, as one more lane numbered sum_lane.
  struct ChannelData
  {
    std::size_t lg;
    float const* data;
  };
  inline constexpr std::size_t sum_lane = Online::logical_channels;

  // One cluster's quantities from the waveforms W, begun while the search still grows it.
  // `lanes` are the channels with data followed by the summed waveform (lane sum_lane).
  //
  // The lanes go in groups of eight (the last filled up to four or eight with repeats of its
  // last lane). Their sums are limited by the processor's throughput, while the cluster's other
  // quantities are chains of dependent steps, limited by their latency, so each chain is taken
  // beside the sums of a group. While the cluster grows, add_through() sums its values gate by
  // gate in the group with the summed waveform, with the sum's weighted times beside it, and in
  // up to two more groups, with the caller's chain beside them (the record's running mean, which
  // the search needs next). finish() sums the remaining groups once the cluster has closed,
  // with the spread of the times beside one (it needs the sum's absolute charge) and the peak
  // finder's running mean beside the other (it needs the record's running mean over the whole
  // cluster); whatever is left of the chains is taken after.
  class ClusterFill
  {
  public:
    ClusterFill(Online::Waveforms const& W, ChannelData const* lanes, std::size_t n_lanes,
                EventGeometry const& geo, std::size_t first)
      : W_{ W }
      , geo_{ geo }
      , c_start_{ first + geo.delay }
      , groups_{ (n_lanes + group - 1) / group }
      , held_{ groups_ > 2 ? 2 : groups_ - 1 }
      , times_{ W.sum.cbegin() + static_cast<std::ptrdiff_t>(c_start_), W.sum.size() - c_start_,
                geo.t_sample }
    {
      std::ptrdiff_t const available = static_cast<std::ptrdiff_t>(W.sum.size() - c_start_);
      bool const avx2 = charges::kernel_avx2();
      for (std::size_t g = 0; g < groups_; ++g) {
        Group& l = lane_groups_[g];
        l.lanes = lanes + g * group;
        l.count = n_lanes - g * group < group ? n_lanes - g * group : group;
        for (std::size_t c = 0; c < group; ++c)
          l.p[c] = l.lanes[c < l.count ? c : l.count - 1].data + c_start_;
        if (l.count > 4)
          l.eight.emplace(geo.prompt, available, avx2);
        else
          l.four.emplace(geo.prompt, available, avx2);
      }
    }

    // The cluster's first `values` values summed (it has at least as many), with `beside` taking
    // its steps beside the groups that have no chain of the cluster's own, two for every four
    // values: about twice what the search reads per gate, so that it also runs ahead into the
    // stretch after the cluster, where no group is summed beside it.
    template<class Beside>
    void add_through(std::size_t values, Beside& beside)
    {
      std::ptrdiff_t const to = static_cast<std::ptrdiff_t>(values);
      Paced<Beside, 2> half{ beside };
      for (std::size_t g = held_; g < groups_; ++g)
        if (g + 1 == groups_)
          lane_groups_[g].add(to, times_);
        else
          lane_groups_[g].add(to, half);
      beside = half.chain;
    }

    // Fills cluster c from its final extent on running mean M (smoothed with `stairs`, peak
    // separation `delta`).
    void finish(ClusterExtent const& extent, std::vector<float> const& M, std::size_t stairs,
                float delta, PeakFinderWork& peak_work, Online::Cluster& c)
    {
      std::vector<float> const& S = W_.sum;
      std::size_t const c_size = extent.size(geo_.gate);
      std::ptrdiff_t const n = static_cast<std::ptrdiff_t>(c_size);
      auto const first = S.cbegin() + static_cast<std::ptrdiff_t>(c_start_);

      c.start_time_ns = integer_part_clamped(
        W_.sample_ns * static_cast<float>(static_cast<long long>(c_start_) - W_.pre_samples));
      c.stop_time_ns = integer_part_clamped(static_cast<float>(c.start_time_ns) +
                                            W_.sample_ns * static_cast<float>(c_size));
      c.cluster_rep = extent.gates;

      for (std::size_t k = 0; k < std::size(W_.wf); ++k)
        if (W_.wf[k].empty()) {
          Online::Cluster::PMT& pmt = c.pmts[k];
          pmt.charge = pmt.abs_charge = -100.f;
          for (float& f : pmt.psd)
            f = -100.f;
        }

      ChargeQuantities charges{};
      times_.limit(n);
      NoSide none;
      for (std::size_t g = held_; g < groups_; ++g)
        if (g + 1 == groups_)
          lane_groups_[g].finish(n, times_, c.pmts, charges);
        else
          lane_groups_[g].finish(n, none, c.pmts, charges);
      float const weighted = times_.finish();
      SumSpread spread{ first, c_size, geo_.t_sample, charges.abs_charge, weighted };
      auto const m_first = M.cbegin() + static_cast<std::ptrdiff_t>(extent.first);
      MovingAverage<true> peak_mean{ m_first, m_first + n, stairs, peak_work.smoothed };
      if (held_ > 0) lane_groups_[0].finish(n, spread, c.pmts, charges);
      if (held_ > 1) lane_groups_[1].finish(n, peak_mean, c.pmts, charges);
      peak_mean.finish();

      TimeMoments const time = spread.finish();
      c.mean_time_ns = time.mean_ns;
      c.rms_time_ns = time.rms_ns;
      c.charge = charges.charge;
      c.abs_charge = charges.abs_charge;
      for (std::size_t k = 0; k < n_psd; ++k)
        c.psd[k] = charges.psd[k];

      stairize_fast_into(peak_work.smoothed, stairs, peak_work.stairs);
      peaks_of_stairs(first, first + n, static_cast<int>(extent.last), stairs, delta, geo_.t_sample,
                      static_cast<int>(geo_.delay), peak_work.stairs, c.peaks);
      float const offset_ns =
        static_cast<float>(c.start_time_ns) + W_.sample_ns * static_cast<float>(W_.pre_samples);
      for (Online::Peak& p : c.peaks)
        p.time_ns = integer_part_clamped(static_cast<float>(p.time_ns) - offset_ns);
    }

  private:
    static constexpr std::size_t group = 8;

    // `count` lanes, their sums in eight lanes or, for four or fewer, four.
    struct Group
    {
      ChannelData const* lanes;
      std::size_t count;
      float const* p[group];
      std::optional<ChargeSums<8>> eight;
      std::optional<ChargeSums<4>> four;

      template<class Side>
      void add(std::ptrdiff_t to, Side& side)
      {
        if (eight)
          eight->add(p, to, side);
        else
          four->add(p, to, side);
      }

      // The group's quantities over n values: a channel's go to its PMT, the sum's to `sum`.
      template<class Side>
      void finish(std::ptrdiff_t n, Side& side, Online::Cluster::PMT* pmts, ChargeQuantities& sum)
      {
        ChargeQuantities q[group];
        if (eight)
          eight->finish(p, n, q, side);
        else
          four->finish(p, n, q, side);
        for (std::size_t c = 0; c < count; ++c) {
          std::size_t const k = lanes[c].lg;
          if (k == sum_lane) {
            sum = q[c];
            continue;
          }
          Online::Cluster::PMT& pmt = pmts[k];
          pmt.charge = q[c].charge;
          pmt.abs_charge = q[c].abs_charge;
          for (std::size_t w = 0; w < n_psd; ++w)
            pmt.psd[w] = q[c].psd[w];
        }
      }
    };

    Online::Waveforms const& W_;
    EventGeometry const& geo_;
    std::size_t c_start_;
    std::size_t groups_;
    std::size_t held_; // groups summed after the cluster has closed: 0 and 1, as there are
    SumTimes times_;
    Group lane_groups_[(Online::logical_channels + 1 + group - 1) / group];
  };

} // namespace zorv::detail

#endif

/*
 * Reads the configured checks, measures each against live histograms, and keeps the worst state
 * each one reaches during a run. read_checks validates the settings, Evaluator::evaluate derives
 * one value or one per channel, judge compares a value with its limits, and combine folds channels
 * into a single Result. RunStatus::update then latches that Result and reports rises, and
 * format_table prints the outcome. A check is known by its position in the configured vector, so
 * Evaluator and RunStatus have to be given the same checks in the same order. The per-channel
 * histogram tests also depend on earlier calls, because each judges only what arrived since its
 * last completed judgement.
 */
#include "Checks.h"

#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <TArrayD.h>
#include <TArrayF.h>
#include <TArrayI.h>
#include <TError.h>
#include <TH2.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>
#include <utility>

namespace trevan::dataquality {

  namespace {

    constexpr char const* category = "DataQuality";

    struct TestInfo
    {
      Test test;
      char const* name;
    };
    // Read in both directions: read_checks turns a configured name into a Test, and test_name
    // turns a Test back into its name. A test without a row here is refused as unknown in the
    // configuration and prints as "?".
    constexpr TestInfo tests[] = {
      { Test::chi2, "chi2" },
      { Test::kolmogorov, "kolmogorov" },
      { Test::dead, "dead" },
      { Test::noisy, "noisy" },
      { Test::baseline_shift, "baseline_shift" },
      { Test::hot, "hot" },
      { Test::mean, "mean" },
      { Test::entries, "entries" },
      { Test::rate, "rate" },
      { Test::ser_gain, "ser_gain" },
      { Test::live_time, "live_time" },
    };

    // Builds the full path of a setting for error messages: key "warning" of a check called
    // pedestal gives "checks.pedestal.warning".
    std::string setting(CheckConfig const& c, char const* key)
    {
      return "checks." + c.name + "." + key;
    }

    bool finite(double v)
    {
      return std::isfinite(v);
    }

    // ---- per-channel statistics of a histogram whose X axis is the logical channel, on its
    // bin contents (Evaluator::Contents): a judgement copies a histogram's contents once and
    // never clones or walks it through ROOT's per-bin calls.

    bool two_dimensional(TH1 const& h)
    {
      return h.GetDimension() == 2;
    }

    // FindFixBin never extends the axis, so looking a channel up can't change a live histogram. On
    // 40 bins from 0 to 40, channel 5 falls in bin 6. A channel outside the axis yields bin 0 or
    // nx + 1, which are still valid indices into column_entries and column_means.
    int channel_bin(TH1 const& h, int channel)
    {
      return const_cast<TAxis*>(h.GetXaxis())->FindFixBin(channel);
    }

    // ROOT's typed histograms derive from the array class that stores their bins, so the cast
    // finds the storage directly. It returns false for another storage type or an unexpected size
    // and leaves `out` untouched, so the caller can try the next type.
    template<class Array>
    bool copy_array(TH1 const& h, std::vector<double>& out)
    {
      auto const* a = dynamic_cast<Array const*>(&h);
      if (!a || static_cast<std::size_t>(a->GetSize()) != out.size()) return false;
      std::copy(a->GetArray(), a->GetArray() + out.size(), out.begin());
      return true;
    }

  } // namespace

  // A snapshot of all bins, detached from ROOT. evaluate keeps one per check as the state at the
  // last judgement and subtracts it from the current one to get the window to judge.
  struct Evaluator::Contents
  {
    int nx = 0, ny = 0; // bins of X and of Y (0 for a 1-D histogram), without under/overflow
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    // This is ROOT's own global bin numbering, so a block copy of the array and GetBinContent(i)
    // fill the same slots. Bin 0 and bin nx + 1 of a row are its under- and overflow.
    std::vector<double> bins; // bin (bx, by) at bx + (nx + 2) * by

    // The size of `bins` is computed from nx and ny, so both must stay declared before it. A
    // histogram of 40 by 100 bins takes 42 * 102 = 4284 slots; a 1-D one of 40 bins takes 42.
    explicit Contents(TH1 const& h)
      : nx{ h.GetNbinsX() }
      , ny{ two_dimensional(h) ? h.GetNbinsY() : 0 }
      , x0{ h.GetXaxis()->GetXmin() }
      , x1{ h.GetXaxis()->GetXmax() }
      , y0{ ny ? h.GetYaxis()->GetXmin() : 0 }
      , y1{ ny ? h.GetYaxis()->GetXmax() : 0 }
      , bins(static_cast<std::size_t>(nx + 2) * static_cast<std::size_t>(ny ? ny + 2 : 1))
    {
      // A histogram still filling its buffer gives its contents through GetBinContent only.
      bool const buffered = h.GetBufferLength() > 0;
      if (!buffered && (copy_array<TArrayF>(h, bins) || copy_array<TArrayD>(h, bins) ||
                        copy_array<TArrayI>(h, bins)))
        return;
      // The fallback for a buffered histogram and for storage types other than float, double and
      // int.
      for (std::size_t i = 0; i < bins.size(); ++i)
        bins[i] = h.GetBinContent(static_cast<int>(i));
    }

    double at(int bx, int by) const
    {
      return bins[static_cast<std::size_t>(bx) + static_cast<std::size_t>(nx + 2) * by];
    }

    // Tells whether a snapshot can be subtracted from h slot by slot. The edges are compared
    // exactly, since both sides are expected to come from the same booking rather than from a
    // calculation.
    bool binned_as(TH1 const& h) const
    {
      return nx == h.GetNbinsX() && ny == (two_dimensional(h) ? h.GetNbinsY() : 0) &&
             x0 == h.GetXaxis()->GetXmin() && x1 == h.GetXaxis()->GetXmax() &&
             (!ny || (y0 == h.GetYaxis()->GetXmin() && y1 == h.GetYaxis()->GetXmax()));
    }

    // What came in since `before` (same binning).
    void subtract(Contents const& before)
    {
      // Indexes `before` with this object's size, so the caller must have checked binned_as first.
      for (std::size_t i = 0; i < bins.size(); ++i)
        bins[i] -= before.bins[i];
    }

    // Every column's entries (bin bx at bx), under- and overflow included; a 1-D histogram's
    // bin contents. Row by row, in the order the bins lie in memory.
    std::vector<double> column_entries() const
    {
      std::vector<double> sum(static_cast<std::size_t>(nx + 2));
      // A 1-D histogram has the single row by = 0, so the sum is simply its bin contents. For a
      // 2-D one, rows 0 and ny + 1 count too: an entry off the Y axis still shows that the channel
      // is alive.
      for (int by = 0; by <= (ny ? ny + 1 : 0); ++by)
        for (int bx = 0; bx < nx + 2; ++bx)
          sum[static_cast<std::size_t>(bx)] += at(bx, by);
      return sum;
    }

    // Every column's mean Y, from the centres of the Y bins (overflows left out); NaN for a
    // column without entries in them.
    std::vector<double> column_means(std::vector<double> const& centres) const
    {
      // `sum` gathers weight times centre and is divided in place at the end. `centres` must hold
      // one value per Y bin, with bin 1 at index 0, as bin_centres returns them.
      std::vector<double> sum(static_cast<std::size_t>(nx + 2)), weight(sum.size());
      for (int by = 1; by <= ny; ++by) {
        double const centre = centres[static_cast<std::size_t>(by - 1)];
        for (int bx = 0; bx < nx + 2; ++bx) {
          double const w = at(bx, by);
          sum[static_cast<std::size_t>(bx)] += w * centre;
          weight[static_cast<std::size_t>(bx)] += w;
        }
      }
      // The NaN marks a column that has no mean, so that it can't be mistaken for a mean of zero.
      for (std::size_t bx = 0; bx < sum.size(); ++bx)
        sum[bx] = weight[bx] > 0 ? sum[bx] / weight[bx] : std::numeric_limits<double>::quiet_NaN();
      return sum;
    }

    // The median Y of a column of `total` entries, the overflow counted as above every bin (a
    // spread beyond the axis still counts as large).
    double median(int bx, double total, TAxis const& y) const
    {
      // Written as a negation so that a NaN total is turned away as well as zero and negative
      // ones.
      if (!(total > 0)) return std::numeric_limits<double>::quiet_NaN();
      // Accumulation starts with the underflow. If that alone holds half of the entries, the
      // median lies below the axis and the axis minimum stands in for it.
      double acc = at(bx, 0);
      if (acc >= total / 2) return y.GetXmin();
      for (int by = 1; by <= ny; ++by) {
        double const w = at(bx, by);
        // Interpolates inside the bin where the running sum reaches half. With 2 entries in 0..1
        // and 6 in 1..2, half is 4: the first bin leaves acc = 2, the second gives share = (4 - 2)
        // / 6 and a median of about 1.33. Requiring w > 0 avoids dividing by an empty bin.
        if (acc + w >= total / 2 && w > 0) {
          double const share = (total / 2 - acc) / w;
          return y.GetBinLowEdge(by) + share * y.GetBinWidth(by);
        }
        acc += w;
      }
      // Reached when half of the total isn't found within the axis, so the median lies in the
      // overflow; the axis maximum is the largest value that can be given.
      return y.GetXmax();
    }

    // The share of a column's `total` entries in the bins from first_bin on, overflow included.
    double share_from(int bx, double total, int first_bin) const
    {
      if (!(total > 0)) return std::numeric_limits<double>::quiet_NaN();
      double above = 0;
      // Starting at 1 at the lowest keeps the underflow out of the numerator, although `total`
      // includes it. With 10 entries of which 3 lie from first_bin on, the share is 0.3.
      for (int by = std::max(first_bin, 1); by <= ny + 1; ++by)
        above += at(bx, by);
      return above / total;
    }
  };

  namespace {

    std::vector<double> bin_centres(TAxis const& axis)
    {
      std::vector<double> out(static_cast<std::size_t>(axis.GetNbins()));
      for (int b = 1; b <= axis.GetNbins(); ++b)
        out[static_cast<std::size_t>(b - 1)] = axis.GetBinCenter(b);
      return out;
    }

    // The first Y bin whose low edge is at or above y (past the last bin: the overflow).
    int first_bin_from(TAxis const& axis, double y)
    {
      int b = 1;
      while (b <= axis.GetNbins() && axis.GetBinLowEdge(b) < y)
        ++b;
      return b;
    }

    // Takes its argument by value because it sorts it. An even count gives the mean of the two
    // middle values: 1, 2, 4, 9 gives 3. An empty list gives 0, which evaluate treats as too few
    // entries.
    double median(std::vector<double> v)
    {
      if (v.empty()) return 0;
      std::sort(v.begin(), v.end());
      std::size_t const n = v.size();
      return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }

    bool same_binning(TH1 const& a, TH1 const& b)
    {
      auto same_axis = [](TAxis const* x, TAxis const* y) {
        return x->GetNbins() == y->GetNbins() && x->GetXmin() == y->GetXmin() &&
               x->GetXmax() == y->GetXmax();
      };
      return a.GetDimension() == b.GetDimension() && same_axis(a.GetXaxis(), b.GetXaxis()) &&
             (a.GetDimension() < 2 || same_axis(a.GetYaxis(), b.GetYaxis()));
    }

    // Combines per-channel judgements into the check's: the worst channel leads; among equal
    // states the one furthest from its limit.
    Result combine(CheckConfig const& check, std::vector<ChannelResult> channels)
    {
      Result r;
      r.channels = std::move(channels);
      // "Furthest from its limit" depends on the test's direction: the largest value leads where
      // high is bad, the smallest where low is bad. Two dead channels in error at 0.05 and 0.02
      // make the one at 0.02 lead.
      bool const higher = check.higher_is_worse();
      std::vector<int> bad;
      for (auto const& c : r.channels) {
        // Channels without enough data neither lead nor appear in the detail, but they stay in
        // r.channels. If no channel could be judged, r.channel stays negative, which
        // judge_ser_gain relies on.
        if (c.state == State::not_enough_data) continue;
        if (c.state >= State::warning) bad.push_back(c.channel);
        // A negative r.channel means that no channel leads yet, so the first judged one is taken
        // whatever its value. With equal state and value the earlier channel keeps the lead.
        bool const better_lead =
          r.channel < 0 || c.state > r.state ||
          (c.state == r.state && (higher ? c.value > r.value : c.value < r.value));
        if (better_lead) {
          r.state = c.state;
          r.value = c.value;
          r.limit = c.limit;
          r.channel = c.channel;
        }
      }
      if (!bad.empty()) {
        std::ostringstream d;
        d << (bad.size() == 1 ? "channel " : "channels ");
        for (std::size_t i = 0; i < bad.size(); ++i)
          d << (i ? "," : "") << bad[i];
        r.detail = d.str();
      } else if (r.channel >= 0) {
        // A healthy check names the channel it shows, so that nobody takes it for a bad one.
        r.detail = "nearest the limit";
      }
      return r;
    }

    std::string range_text(std::array<double, 2> const& r)
    {
      return format_value(r[0]) + ".." + format_value(r[1]);
    }

  } // namespace

  char const* state_name(State state)
  {
    switch (state) {
      case State::ok:
        return "OK";
      case State::warning:
        return "WARNING";
      case State::error:
        return "ERROR";
      default:
        return "NOT ENOUGH DATA";
    }
  }

  // The inverse of the name lookup in read_checks, over the same table.
  char const* test_name(Test test)
  {
    for (auto const& t : tests)
      if (t.test == test) return t.name;
    return "?";
  }

  // For these tests evaluate gives no judgement unless the reference has the same histogram with
  // the same binning.
  bool CheckConfig::needs_reference() const
  {
    return test == Test::chi2 || test == Test::kolmogorov || test == Test::baseline_shift;
  }
  // These tests accept the `channels` setting and produce one ChannelResult per channel, which
  // combine reduces to one Result.
  bool CheckConfig::per_channel() const
  {
    return test == Test::dead || test == Test::noisy || test == Test::baseline_shift ||
           test == Test::hot || test == Test::ser_gain;
  }
  // These are judged by judge_ser_gain and judge_live_time from numbers passed in, so read_checks
  // asks them for neither a canvas nor a histogram.
  bool CheckConfig::from_database() const
  {
    return test == Test::ser_gain || test == Test::live_time;
  }
  // These tests take [low, high] ranges for `warning` and `error`, where the others take one
  // number each.
  bool CheckConfig::range() const
  {
    return test == Test::mean || test == Test::entries || test == Test::rate;
  }
  // Decides which side of a limit is bad, and which channel leads in combine. The remaining
  // single-limit tests are bad when low: the chi2 and Kolmogorov probabilities, a dead channel's
  // share of the typical entries, and the live fraction.
  bool CheckConfig::higher_is_worse() const
  {
    return test == Test::noisy || test == Test::baseline_shift || test == Test::hot ||
           test == Test::ser_gain;
  }

  // Throws cet::exception at the first bad setting, with its full path in the message, so a vector
  // that is returned holds only complete and consistent checks. Their order follows get_names.
  std::vector<CheckConfig> read_checks(fhicl::ParameterSet const& checks)
  {
    std::vector<CheckConfig> out;
    for (auto const& name : checks.get_names()) {
      if (!checks.is_key_to_table(name))
        throw cet::exception(category)
          << "checks." << name << " must be a table { test: ... canvas: ... histogram: ... }";
      auto const ps = checks.get<fhicl::ParameterSet>(name);
      CheckConfig c;
      c.name = name;
      std::string test;
      if (!ps.get_if_present("test", test))
        throw cet::exception(category) << setting(c, "test") << " is missing";
      auto const it = std::find_if(std::begin(tests), std::end(tests),
                                   [&](auto const& t) { return test == t.name; });
      if (it == std::end(tests)) {
        std::ostringstream known;
        for (auto const& t : tests)
          known << (&t == tests ? "" : ", ") << t.name;
        throw cet::exception(category) << setting(c, "test") << ": unknown test \"" << test
                                       << "\" (known: " << known.str() << ")";
      }
      c.test = it->test;

      // The accepted keys depend on the test, so a misspelt or inapplicable key stops the job
      // instead of being ignored. A live_time check given `min_entries` is refused, for example.
      std::set<std::string> allowed{ "test", "warning", "error" };
      if (!c.from_database()) allowed.insert({ "canvas", "histogram", "min_entries" });
      if (c.per_channel()) allowed.insert("channels");
      if (c.test == Test::hot) allowed.insert("above");
      for (auto const& key : ps.get_names())
        if (!allowed.count(key)) {
          std::ostringstream known;
          for (auto const& k : allowed)
            known << (k == *allowed.begin() ? "" : ", ") << k;
          throw cet::exception(category) << setting(c, key.c_str()) << " is not a setting of a "
                                         << test << " check (it takes " << known.str() << ")";
        }

      if (!c.from_database()) {
        for (auto [key, target] :
             { std::pair{ "canvas", &c.canvas }, std::pair{ "histogram", &c.histogram } })
          if (!ps.get_if_present(key, *target) || target->empty())
            throw cet::exception(category)
              << setting(c, key) << " must name the " << key << " the check looks at";
        c.min_entries = ps.get<double>("min_entries", 0.);
        // The negated comparison also rejects NaN, which would pass a plain test for being below
        // zero.
        if (!(c.min_entries >= 0) || !finite(c.min_entries))
          throw cet::exception(category)
            << setting(c, "min_entries") << " must be a number of entries, not " << c.min_entries;
      }
      if (c.per_channel()) {
        // Both ends are inclusive, and without the setting all 40 channels are judged. The bounds
        // guarantee at least one channel, so evaluate always has a median to take.
        auto const channels = ps.get<std::vector<int>>("channels", { 0, 39 });
        if (channels.size() != 2 || channels[0] < 0 || channels[1] > 39 ||
            channels[0] > channels[1])
          throw cet::exception(category)
            << setting(c, "channels")
            << " must be [first, last] logical channels, 0 to 39, first not above last";
        c.first_channel = channels[0];
        c.last_channel = channels[1];
      }
      // Matters for a 2-D histogram only; on a 1-D one the hot test compares a channel's entries
      // with the typical channel instead.
      if (c.test == Test::hot) c.above = ps.get<double>("above", 0.);

      if (c.range()) {
        for (auto [key, target] :
             { std::pair{ "warning", &c.warning_range }, std::pair{ "error", &c.error_range } }) {
          if (!ps.has_key(key)) continue;
          std::vector<double> v;
          // A value that isn't a list of numbers is turned into an empty list, so it fails the
          // size test below and gets the same message, naming the setting, as a range of the wrong
          // length.
          try {
            v = ps.get<std::vector<double>>(key);
          } catch (std::exception const&) {
            v.clear();
          }
          if (v.size() != 2 || !finite(v[0]) || !finite(v[1]) || v[0] > v[1])
            throw cet::exception(category)
              << setting(c, key) << " must be a range [low, high] with low not above high";
          *target = std::array<double, 2>{ v[0], v[1] };
        }
        if (!c.warning_range && !c.error_range)
          throw cet::exception(category) << setting(c, "warning") << " or " << setting(c, "error")
                                         << ": a " << test << " check needs a range";
        // A value must leave the warning range no later than the error range. Warning 10..20 with
        // error 5..30 is accepted; error 12..30 is refused, because 11 would be an error while
        // still inside the warning range.
        if (c.warning_range && c.error_range &&
            ((*c.error_range)[0] > (*c.warning_range)[0] ||
             (*c.error_range)[1] < (*c.warning_range)[1]))
          throw cet::exception(category)
            << setting(c, "error") << " " << range_text(*c.error_range) << " contradicts "
            << setting(c, "warning") << " " << range_text(*c.warning_range)
            << ": the error range must contain the warning range";
      } else {
        for (auto [key, target] :
             { std::pair{ "warning", &c.warning }, std::pair{ "error", &c.error } }) {
          if (!ps.has_key(key)) continue;
          double v = 0;
          try {
            v = ps.get<double>(key);
          } catch (std::exception const&) {
            throw cet::exception(category) << setting(c, key) << " must be one number";
          }
          if (!finite(v)) throw cet::exception(category) << setting(c, key) << " must be finite";
          *target = v;
        }
        if (!c.warning && !c.error)
          throw cet::exception(category) << setting(c, "warning") << " or " << setting(c, "error")
                                         << ": a " << test << " check needs a limit";
        // Equal limits are allowed; judge tests the error limit first, so the warning then never
        // shows. For a noisy check, warning 3 with error 5 is accepted and error 2 is refused.
        if (c.warning && c.error) {
          bool const contradicts =
            c.higher_is_worse() ? *c.error < *c.warning : *c.error > *c.warning;
          if (contradicts)
            throw cet::exception(category)
              << setting(c, "error") << " " << format_value(*c.error) << " contradicts "
              << setting(c, "warning") << " " << format_value(*c.warning) << ": for a " << test
              << " check the error limit must lie " << (c.higher_is_worse() ? "above" : "below")
              << " the warning limit";
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Errors are tested before warnings, so the worse state wins when both limits are crossed.
  // `limit` receives the text of the limit that was crossed, or for an OK value the one it would
  // cross first. It relies on read_checks having ensured at least one limit.
  State judge(CheckConfig const& c, double value, std::string& limit)
  {
    // A NaN value means that nothing could be measured, as for a column without entries. Without
    // this test it would compare as not crossing any limit and pass as OK.
    if (!finite(value)) {
      limit.clear();
      return State::not_enough_data;
    }
    if (c.range()) {
      // Both ends belong to the range: with 10..20, the value 20 is still OK.
      auto const inside = [&](std::array<double, 2> const& r) {
        return value >= r[0] && value <= r[1];
      };
      if (c.error_range && !inside(*c.error_range)) {
        limit = range_text(*c.error_range);
        return State::error;
      }
      if (c.warning_range && !inside(*c.warning_range)) {
        limit = range_text(*c.warning_range);
        return State::warning;
      }
      limit = range_text(c.warning_range ? *c.warning_range : *c.error_range);
      return State::ok;
    }
    bool const higher = c.higher_is_worse();
    // A value equal to its limit hasn't crossed it. For a dead check with warning 0.5 and error
    // 0.1, 0.3 is a warning shown as "min 0.5", 0.5 is OK and 0.05 is an error.
    auto const crossed = [&](double l) { return higher ? value > l : value < l; };
    auto const text = [&](double l) { return (higher ? "max " : "min ") + format_value(l); };
    if (c.error && crossed(*c.error)) {
      limit = text(*c.error);
      return State::error;
    }
    if (c.warning && crossed(*c.warning)) {
      limit = text(*c.warning);
      return State::warning;
    }
    limit = text(c.warning ? *c.warning : *c.error);
    return State::ok;
  }

  // ---- Evaluator

  Evaluator::Evaluator(std::vector<CheckConfig> const& checks)
    : checks_{ checks }
    , judged_(checks.size())
    , reference_means_(checks.size())
  {
  }
  // Defaulted here, where Contents is a complete type, because moving or destroying judged_ may
  // have to delete one.
  Evaluator::Evaluator(Evaluator&&) noexcept = default;
  Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;
  Evaluator::~Evaluator() = default;

  // Forgets the last judged contents, so the next window holds everything a histogram contains.
  // The reference means must go too: they are keyed by the histogram's address, which a newly
  // loaded reference could reuse.
  void Evaluator::reset()
  {
    for (auto& j : judged_)
      j.reset();
    for (auto& m : reference_means_)
      m = {};
  }

  // Finds the histogram afresh at each call and returns early, with the reason in `detail`, when
  // there is nothing to judge. Only the per-channel tests change the evaluator's state. An index
  // beyond the configured checks throws std::out_of_range.
  Result Evaluator::evaluate(std::size_t i, Source const& live, Source const* reference)
  {
    CheckConfig const& c = checks_.at(i);
    Result r;
    TH1 const* h = live.find(c.canvas, c.histogram);
    if (!h) {
      r.detail = "no histogram " + c.histogram + " in canvas " + c.canvas;
      return r;
    }
    TH1 const* ref = nullptr;
    if (c.needs_reference()) {
      ref = reference ? reference->find(c.canvas, c.histogram) : nullptr;
      if (!ref) {
        r.detail = "no reference";
        return r;
      }
      // Bins are compared by index, and baseline_shift applies the live histogram's Y centres to
      // the reference, so different axes would give meaningless numbers.
      if (!same_binning(*h, *ref)) {
        r.detail = "the reference is binned differently";
        return r;
      }
    }

    switch (c.test) {
      case Test::chi2:
      case Test::kolmogorov: {
        // The entry count includes under- and overflows while the integral covers the axis range
        // only, so a histogram with all its entries off the axis is stopped here as well.
        if (h->GetEntries() < c.min_entries || ref->GetEntries() < c.min_entries ||
            !(h->Integral() > 0) || !(ref->Integral() > 0)) {
          r.detail = "fewer than " + format_value(c.min_entries) + " entries";
          return r;
        }
        // ROOT's notes on sparse bins (Info) would fill the job's log at every judgement.
        int const level = gErrorIgnoreLevel;
        // This level is global to ROOT. It is raised but never lowered, so a stricter setting of
        // the job stays in force, and it is put back right after the test.
        gErrorIgnoreLevel = std::max(level, static_cast<int>(kWarning));
        // Both calls return a probability of agreement, so a low value is the bad one. "UU" tells
        // ROOT that both histograms are unweighted.
        r.value = c.test == Test::chi2 ? h->Chi2Test(ref, "UU") : h->KolmogorovTest(ref);
        gErrorIgnoreLevel = level;
        r.state = judge(c, r.value, r.limit);
        return r;
      }
      case Test::mean:
        // At least one entry is required even with min_entries at 0, because the mean of an empty
        // histogram would be judged as a real 0.
        if (h->GetEntries() < c.min_entries || !(h->GetEntries() > 0)) {
          r.detail = "fewer than " + format_value(std::max(1.0, c.min_entries)) + " entries";
          return r;
        }
        r.value = h->GetMean();
        r.state = judge(c, r.value, r.limit);
        return r;
      case Test::entries:
        // An empty histogram is judged too, as 0 entries, so a range with a low end above 0 flags
        // one that isn't being filled.
        r.value = h->GetEntries();
        r.state = judge(c, r.value, r.limit);
        return r;
      case Test::rate: {
        // The rate monitor's clock: the latest bin any histogram of the canvas with the same
        // binning reached; the bin before it is the latest full one.
        int now = 0;
        for (auto const* other : live.histograms(c.canvas)) {
          if (!same_binning(*h, *other)) continue;
          // Scans down from the last bin and stops at the latest bin found so far, since an
          // earlier one can't move the clock.
          for (int b = other->GetNbinsX(); b > now; --b)
            if (other->GetBinContent(b) != 0) {
              now = b;
              break;
            }
        }
        // Bin 0 is the underflow, so a full bin exists only once the clock has reached bin 2.
        if (now < 2) {
          r.detail = "no full bin yet";
          return r;
        }
        // If the canvas has reached bin 7, bin 6 is judged. A trigger class that has stopped reads
        // 0 there and is judged on it, because the other histograms keep the clock going.
        r.value = h->GetBinContent(now - 1);
        r.state = judge(c, r.value, r.limit);
        return r;
      }
      case Test::dead:
      case Test::noisy:
      case Test::baseline_shift:
      case Test::hot: {
        // These two need the distribution of values in each channel; dead and hot can also work
        // from plain counts per channel.
        bool const needs_2d = c.test == Test::noisy || c.test == Test::baseline_shift;
        if (needs_2d && !two_dimensional(*h)) {
          r.detail = "needs a 2-D histogram of channel and value";
          return r;
        }
        // What came in since the last judgement.
        auto& judged = judged_[i];
        // A histogram booked again with other axes can't be compared with the old snapshot, so the
        // window becomes its whole content.
        if (judged && !judged->binned_as(*h)) judged.reset();
        auto current = std::make_unique<Contents>(*h);
        // The subtraction works on a copy, because `current` has to stay the full content: it
        // becomes the snapshot for the next window.
        Contents window = *current;
        if (judged) window.subtract(*judged);

        std::vector<double> const columns = window.column_entries();
        std::vector<double> entries;
        for (int ch = c.first_channel; ch <= c.last_channel; ++ch)
          entries.push_back(columns[static_cast<std::size_t>(channel_bin(*h, ch))]);
        // The median makes a few bad channels harmless to the yardstick: entries of 100, 100, 0,
        // 100 and 900 give 100, so the dead channel scores 0 and, in a 1-D hot check, the loud one
        // scores 9.
        double const typical = median(entries);
        // Returns before the snapshot is replaced, so a thin window isn't lost but grows until a
        // later call finds enough. It also guarantees typical >= 1 for the divisions below.
        if (typical < std::max(1.0, c.min_entries)) {
          r.detail = "fewer than " + format_value(std::max(1.0, c.min_entries)) +
                     " entries a channel since the last judgement";
          return r;
        }
        TAxis const& y = *h->GetYaxis();
        std::vector<double> means;
        std::vector<double> const* reference_means = nullptr;
        if (c.test == Test::baseline_shift) {
          auto const centres = bin_centres(y);
          means = window.column_means(centres);
          // The reference does not change: its channels' means are worked out once.
          auto& cached = reference_means_[i];
          // Keyed by the reference histogram's address, so a different reference is worked out
          // again. The stored means are indexed from first_channel, like `entries`.
          if (cached.first != ref) {
            Contents const of_ref{ *ref };
            auto const ref_entries = of_ref.column_entries();
            auto const ref_means = of_ref.column_means(centres);
            cached.second.clear();
            for (int ch = c.first_channel; ch <= c.last_channel; ++ch) {
              auto const bx = static_cast<std::size_t>(channel_bin(*ref, ch));
              cached.second.push_back(
                ref_entries[bx] > 0 ? ref_means[bx] : std::numeric_limits<double>::quiet_NaN());
            }
            cached.first = ref;
          }
          reference_means = &cached.second;
        }
        int const above_from = c.test == Test::hot && window.ny ? first_bin_from(y, c.above) : 0;
        std::vector<ChannelResult> channels;
        for (int ch = c.first_channel; ch <= c.last_channel; ++ch) {
          ChannelResult cr;
          cr.channel = ch;
          auto const k = static_cast<std::size_t>(ch - c.first_channel);
          int const bx = channel_bin(*h, ch);
          double const n = entries[k];
          // A dead channel is judged however few entries it has, since that is what the test looks
          // for. The noisy and baseline_shift tests need min_entries in the channel itself, as a
          // median or mean of a few entries says little.
          switch (c.test) {
            case Test::dead:
              cr.value = n / typical;
              break;
            case Test::hot:
              cr.value = window.ny ? window.share_from(bx, n, above_from) : n / typical;
              break;
            case Test::noisy:
              if (n >= std::max(1.0, c.min_entries)) cr.value = window.median(bx, n, y);
              break;
            default: // baseline_shift
              // The mean of the window is compared, not that of the whole run, so a baseline that
              // moves late isn't diluted by earlier data. A channel without a reference mean isn't
              // compared.
              if (n >= std::max(1.0, c.min_entries) && std::isfinite((*reference_means)[k]))
                cr.value = std::fabs(means[static_cast<std::size_t>(bx)] - (*reference_means)[k]);
              break;
          }
          cr.state = judge(c, cr.value, cr.limit);
          channels.push_back(std::move(cr));
        }
        // The next window starts here. This comes only after all channels are judged, so no
        // entries are skipped between judgements.
        judged = std::move(current);
        return combine(c, std::move(channels));
      }
      default:
        r.detail = "judged from the conditions database at the run's end";
        return r;
    }
  }

  // The value is the relative change of a channel's gain in either direction: 1.1 after 1.0 and
  // 0.9 after 1.0 both give 0.1. Both vectors are indexed by logical channel; a channel absent
  // from either, or with a gain that isn't positive, gets no value.
  Result judge_ser_gain(CheckConfig const& c, std::vector<float> const& gains,
                        std::vector<float> const& previous)
  {
    std::vector<ChannelResult> channels;
    for (int ch = c.first_channel; ch <= c.last_channel; ++ch) {
      ChannelResult cr;
      cr.channel = ch;
      auto const at = static_cast<std::size_t>(ch);
      if (at < gains.size() && at < previous.size() && gains[at] > 0 && previous[at] > 0)
        cr.value = std::fabs(gains[at] / previous[at] - 1.0);
      cr.state = judge(c, cr.value, cr.limit);
      channels.push_back(std::move(cr));
    }
    Result r = combine(c, std::move(channels));
    if (r.channel < 0) r.detail = "no gains of this run and the previous one";
    return r;
  }

  // Judges the live fraction of the run, for example 540 s live in 600 s gives 0.9, against
  // minimum limits. A run time of zero, below zero or NaN is turned away before the division.
  Result judge_live_time(CheckConfig const& c, double live_s, double runtime_s)
  {
    Result r;
    if (!(runtime_s > 0) || !finite(live_s)) {
      r.detail = "no run time";
      return r;
    }
    r.value = live_s / runtime_s;
    r.state = judge(c, r.value, r.limit);
    return r;
  }

  // ---- RunStatus

  RunStatus::RunStatus(std::vector<CheckConfig> const& checks)
  {
    entries_.resize(checks.size());
    // Entries point into the caller's vector, so it must outlive this object and must not be
    // resized or reallocated.
    for (std::size_t i = 0; i < checks.size(); ++i)
      entries_[i].check = &checks[i];
  }

  // Clears latched states, channel states and first-seen marks for the new run; only the link to
  // each check's configuration is carried over.
  void RunStatus::start(std::uint32_t run)
  {
    run_ = run;
    for (auto& e : entries_) {
      Entry fresh;
      fresh.check = e.check;
      e = std::move(fresh);
    }
  }

  // States only rise within a run. A channel that goes from OK to warning to error yields two
  // escalations; one that recovers and fails again at the same level yields none. The events count
  // is passed on so that a report tells how far the run was.
  std::vector<Escalation> RunStatus::update(std::size_t i, Result result, std::uint64_t events,
                                            clock::time_point now)
  {
    std::vector<Escalation> out;
    Entry& e = entries_.at(i);
    for (auto const& c : result.channels) {
      State& latched = e.channels[c.channel];
      if (c.state > latched) {
        if (c.state >= State::warning)
          out.push_back({ e.check->name, c.channel, c.state, c.value, c.limit, events });
        latched = c.state;
      }
    }
    if (result.state > e.latched) {
      // A per-channel check's own state follows its channels (each already reported).
      if (result.state >= State::warning && result.channels.empty())
        out.push_back({ e.check->name, -1, result.state, result.value, result.limit, events });
      // Set at the first rise to warning or error and kept when a warning later becomes an error,
      // so it tells when the trouble began.
      if (result.state >= State::warning && !e.first_seen) {
        e.first_seen = now;
        e.first_seen_events = events;
      }
      e.latched = result.state;
      // The value and limit kept are those of the judgement that raised the state; a later one of
      // equal state can only update the list of channels.
      e.worst = result;
    } else if (result.state == e.latched && result.state >= State::warning) {
      // Still as bad: the details name every channel seen bad so far.
      std::set<int> bad;
      // Uses the latched channel states, so channels that were bad in different windows are all
      // listed: 3 bad first and 7 later gives "channels 3,7". The set puts them in ascending
      // order.
      for (auto const& [ch, s] : e.channels)
        if (s >= State::warning) bad.insert(ch);
      if (!bad.empty()) {
        std::ostringstream d;
        d << (bad.size() == 1 ? "channel " : "channels ");
        bool first = true;
        for (int ch : bad) {
          d << (first ? "" : ",") << ch;
          first = false;
        }
        e.worst.detail = d.str();
      }
    }
    // The last result with data is kept apart, so a thin window doesn't blank the value of an OK
    // check. It has to be copied before the next line moves `result` away.
    if (result.state != State::not_enough_data) e.judged = result;
    e.latest = std::move(result);
    return out;
  }

  // Chooses what the table shows: the worst result once a check has been bad, the last one with
  // data while it is OK, and otherwise the latest, whose detail says why there is no judgement.
  Result const& RunStatus::Entry::shown() const
  {
    if (latched >= State::warning) return worst;
    return latched == State::ok ? judged : latest;
  }

  // Counts by latched state, so a check that went on from warning to error counts as an error
  // only.
  int RunStatus::warnings() const
  {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](Entry const& e) {
      return e.latched == State::warning;
    }));
  }
  int RunStatus::errors() const
  {
    return static_cast<int>(std::count_if(
      entries_.begin(), entries_.end(), [](Entry const& e) { return e.latched == State::error; }));
  }

  // Four significant digits, without trailing zeros: 0.123456 becomes "0.1235" and 123456 becomes
  // "1.235e+05". NaN and infinities print as "-".
  std::string format_value(double value)
  {
    if (!std::isfinite(value)) return "-";
    std::ostringstream s;
    s << std::setprecision(4) << value;
    return s.str();
  }

  std::string format_table(RunStatus const& status, std::string const& reference)
  {
    std::ostringstream out;
    out << "DataQuality: run " << status.run() << ", reference "
        << (reference.empty() ? std::string{ "none" } : reference) << "\n";
    // Starts at the length of the heading "Check", so the column never gets narrower than its
    // title.
    std::size_t width = 5;
    for (auto const& e : status.entries())
      width = std::max(width, e.check->name.size());
    // Formats the heading and the data rows alike, so the columns line up. The 15 characters for
    // the state just fit "NOT ENOUGH DATA".
    auto const row = [&](std::string const& check, std::string const& state,
                         std::string const& value, std::string const& limit,
                         std::string const& channel, std::string const& details) {
      out << "  " << std::left << std::setw(static_cast<int>(width)) << check << "  "
          << std::setw(15) << state << "  " << std::setw(10) << value << "  " << std::setw(12)
          << limit << "  " << std::setw(7) << channel << "  " << details << "\n";
    };
    row("Check", "State", "Value", "Limit", "Channel", "Details");
    for (auto const& e : status.entries()) {
      Result const& r = e.shown();
      // Prints the latched state, so a check that has recovered still shows the worst it reached,
      // next to the value and limit from that time.
      row(e.check->name, state_name(e.latched), format_value(r.value),
          r.limit.empty() ? "-" : r.limit, r.channel >= 0 ? std::to_string(r.channel) : "-",
          r.detail.empty() ? "-" : r.detail);
    }
    out << "DataQuality: run " << status.run() << ": " << status.entries().size() << " checks, "
        << status.warnings() << " warnings, " << status.errors() << " errors\n";
    return out.str();
  }

}

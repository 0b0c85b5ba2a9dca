#ifndef trevan_dataquality_Checks_h
#define trevan_dataquality_Checks_h

// Data-quality checks: what they are (read from FHiCL), how they judge a monitor's histograms,
// and the run's latched states. Used by the DataQuality service on the live canvases and by
// dqm-compare on two archives.
//
// A check names a canvas and a histogram in it (as the archive names them, see Archive.h) and a
// test. Its value is judged against a warning and an error limit:
//
//   test            value                                             worse when
//   chi2            chi-square probability against the reference      lower
//   kolmogorov      Kolmogorov probability against the reference      lower
//   dead            a channel's entries / the median of its peers'     lower
//   noisy           median of a channel's Y (baseline spread), ADC    higher
//   baseline_shift  |channel's mean Y - the reference's|, ADC counts  higher
//   hot             2-D: share of a channel's entries with Y above    higher
//                   `above`; 1-D: its content / the peers' median
//   mean            the histogram's mean                              outside the range
//   entries         the histogram's entries                           outside the range
//   rate            content of the latest full bin (a rate monitor)   outside the range
//   ser_gain        |gain / previous vantor.ser gain - 1| per channel higher (at run end)
//   live_time       livetime_v1495 / runtime_daq of vantor.livetime   lower (at run end)
//
// Per-channel tests (dead, noisy, baseline_shift, hot) look at what came in since their last
// judgement (at least min_entries per channel, as the peers' median), so that a channel that
// changes is seen within one check interval however long the run has been going; the others
// look at the whole run so far. Below min_entries a check is NOT ENOUGH DATA.

#include <TH1.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fhicl {
  class ParameterSet;
}

namespace trevan::dataquality {

  enum class State
  {
    not_enough_data,
    ok,
    warning,
    error
  };
  // "NOT ENOUGH DATA", "OK", "WARNING", "ERROR".
  char const* state_name(State state);

  enum class Test
  {
    chi2,
    kolmogorov,
    dead,
    noisy,
    baseline_shift,
    hot,
    mean,
    entries,
    rate,
    ser_gain,
    live_time
  };
  char const* test_name(Test test);

  struct CheckConfig
  {
    std::string name;
    Test test = Test::mean;
    std::string canvas;
    std::string histogram;
    int first_channel = 0; // channels judged, inclusive
    int last_channel = 39;
    double min_entries = 0;
    double above = 0; // hot on a 2-D histogram: the Y value above which an entry counts
    // One-sided tests: the limits (an absent one is never crossed).
    std::optional<double> warning, error;
    // Range tests: the value must lie inside; the error range contains the warning range.
    std::optional<std::array<double, 2>> warning_range, error_range;

    bool needs_reference() const;
    bool per_channel() const;
    // ser_gain and live_time judge database rows at the run's end.
    bool from_database() const;
    bool range() const;
    bool higher_is_worse() const;
  };

  // Reads every check of a table { <name>: { test: ... canvas: ... histogram: ... } ... }.
  // Throws cet::exception (category "DataQuality") naming the setting ("checks.<name>.<key>")
  // for an unknown test or key, a missing canvas or histogram, limits of the wrong form or
  // that contradict each other.
  std::vector<CheckConfig> read_checks(fhicl::ParameterSet const& checks);

  // One channel's judgement.
  struct ChannelResult
  {
    int channel = -1;
    State state = State::not_enough_data;
    double value = std::numeric_limits<double>::quiet_NaN();
    std::string limit;
  };

  // One judgement of a check: the worst channel's value and limit for per-channel tests.
  struct Result
  {
    State state = State::not_enough_data;
    double value = std::numeric_limits<double>::quiet_NaN();
    std::string limit;
    int channel = -1;
    std::vector<ChannelResult> channels; // per-channel tests: every channel judged
    std::string detail;
  };

  // Judges a value against a check's limits; limit becomes the limit crossed, or the one
  // nearest to being crossed ("min 0.2", "max 3", "3.5..6.5").
  State judge(CheckConfig const& check, double value, std::string& limit);

  // Where checks find histograms: the live canvases or an archive.
  class Source
  {
  public:
    virtual ~Source() = default;
    // The histogram (1-D or 2-D) by canvas and name, or null.
    virtual TH1 const* find(std::string const& canvas, std::string const& name) const = 0;
    // Every histogram of a canvas (for the rate test's clock).
    virtual std::vector<TH1 const*> histograms(std::string const& canvas) const = 0;
  };

  // Judges the histogram checks of a run; keeps what the per-channel tests last judged.
  class Evaluator
  {
  public:
    explicit Evaluator(std::vector<CheckConfig> const& checks);
    Evaluator(Evaluator&&) noexcept;
    Evaluator& operator=(Evaluator&&) noexcept;
    ~Evaluator();

    // Judges check i (not a database check) on the live histograms; reference may be null.
    Result evaluate(std::size_t i, Source const& live, Source const* reference);
    // A new run: the per-channel tests start over.
    void reset();

    // Every bin's content of a histogram, under- and overflow included, with its binning.
    struct Contents;

  private:
    std::vector<CheckConfig> checks_;
    // Per check: the bin contents as last judged (per-channel tests), and the reference's
    // per-channel means with the histogram they came from (baseline_shift).
    std::vector<std::unique_ptr<Contents>> judged_;
    std::vector<std::pair<TH1 const*, std::vector<double>>> reference_means_;
  };

  // The database checks, from the rows' values.
  Result judge_ser_gain(CheckConfig const& check, std::vector<float> const& gains,
                        std::vector<float> const& previous);
  Result judge_live_time(CheckConfig const& check, double live_s, double runtime_s);

  // What a check changed to (for the log, the board and the alarm command).
  struct Escalation
  {
    std::string check;
    int channel = -1;
    State state = State::not_enough_data;
    double value = 0;
    std::string limit;
    std::uint64_t events = 0;
  };

  // The run's states, latched: a check stays at the worst state it reached during the run,
  // and so does each channel of a per-channel check.
  class RunStatus
  {
  public:
    using clock = std::chrono::system_clock;

    struct Entry
    {
      CheckConfig const* check = nullptr;
      State latched = State::not_enough_data;
      Result worst;  // the judgement that set the latched state
      Result latest; // the latest judgement
      Result judged; // the latest judgement that had enough data
      std::optional<clock::time_point> first_seen;
      std::uint64_t first_seen_events = 0; // events of the run at the first warning or error
      std::map<int, State> channels;       // latched per channel

      // What the table and the board show: the judgement that set a WARNING or ERROR, else
      // the latest one with enough data, else the latest.
      Result const& shown() const;
    };

    explicit RunStatus(std::vector<CheckConfig> const& checks);
    void start(std::uint32_t run);

    // Takes a judgement of check i; returns the escalations it caused (the check's and its
    // channels' states that rose to WARNING or ERROR).
    std::vector<Escalation> update(std::size_t i, Result result, std::uint64_t events,
                                   clock::time_point now = clock::now());

    std::uint32_t run() const { return run_; }
    std::vector<Entry> const& entries() const { return entries_; }
    int warnings() const;
    int errors() const;

  private:
    std::uint32_t run_ = 0;
    std::vector<Entry> entries_;
  };

  // The run-end table; the last line is "DataQuality: run N: C checks, W warnings, E errors".
  std::string format_table(RunStatus const& status, std::string const& reference);
  // A value as the table and the database show it.
  std::string format_value(double value);

}

#endif

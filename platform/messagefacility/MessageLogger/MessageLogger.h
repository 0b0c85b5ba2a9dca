#ifndef messagefacility_MessageLogger_MessageLogger_h
#define messagefacility_MessageLogger_MessageLogger_h

// Log streams with a severity and a category. Each stream collects what is streamed into it
// and hands one entry to the logger when it goes out of scope. The logger writes it to each of
// its destinations whose threshold and category limits let it through, as
//   %MSG-e Category:  text
// (LogVerbatim entries as their bare text). Without a configuration (StartMessageFacility)
// there is one destination, standard error, that writes every entry from info on.
// Debug entries are made only when a destination's threshold is debug or the environment
// variable MF_DEBUG is set.
//
// Within an event (EventScope), the entries are held and written at the event's end, and an
// entry whose severity and text another category already logged in the same event is written
// once, on the first category's line, with how often and by whom it came:
//   %MSG-e MonitorSpectrum:  2 fragment for V1495  (3 times in this event; also MonitorBaseline,
//   MonitorTrigger)
// so that one damaged event gives one line, not one per module that met it.

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mf {

  enum class Severity
  {
    debug,
    info,
    warning,
    error
  };

  class LogStream
  {
  public:
    LogStream(Severity severity, std::string category, bool verbatim = false);
    LogStream(LogStream const&) = delete;
    LogStream& operator=(LogStream const&) = delete;
    ~LogStream();

    template<class T>
    LogStream& operator<<(T const& value)
    {
      if (enabled_) os_ << value;
      return *this;
    }
    LogStream& operator<<(std::ostream& (*manip)(std::ostream&))
    {
      if (enabled_) os_ << manip;
      return *this;
    }

  private:
    Severity severity_;
    std::string category_;
    bool verbatim_;
    bool enabled_;
    std::ostringstream os_;
  };

  struct LogError : LogStream
  {
    explicit LogError(std::string category)
      : LogStream{ Severity::error, std::move(category) }
    {
    }
  };
  struct LogWarning : LogStream
  {
    explicit LogWarning(std::string category)
      : LogStream{ Severity::warning, std::move(category) }
    {
    }
  };
  struct LogInfo : LogStream
  {
    explicit LogInfo(std::string category)
      : LogStream{ Severity::info, std::move(category) }
    {
    }
  };
  // Info written as its bare text, without the %MSG header (progress lines); not counted in
  // the message summary.
  struct LogVerbatim : LogStream
  {
    explicit LogVerbatim(std::string category)
      : LogStream{ Severity::info, std::move(category), true }
    {
    }
  };
  struct LogDebug : LogStream
  {
    explicit LogDebug(std::string category)
      : LogStream{ Severity::debug, std::move(category) }
    {
    }
  };

  // How often a destination writes the entries of one category. Unset fields take the
  // destination's `default` category's value.
  struct CategoryLimits
  {
    // Entries written; beyond it only the 2L-th, 4L-th, 8L-th ... (a back-off, so that a
    // category that keeps coming is still seen now and then). -1: no limit, 0: none written.
    std::optional<long> limit;
    // Only the 1st entry and the N-th, 2N-th, ... count (for the limit) and are written.
    std::optional<long> reportEvery;
    // The counts start again after this many seconds without an entry of the category (0:
    // never).
    std::optional<double> timespan_s;
  };

  struct Destination
  {
    enum class Kind
    {
      cout,
      cerr,
      file
    };
    std::string name;
    Kind kind = Kind::cerr;
    std::string filename; // file destinations
    bool append = false;  // file destinations: add to the file instead of replacing it
    Severity threshold = Severity::info;
    CategoryLimits defaults;
    std::map<std::string, CategoryLimits> categories;
    bool outputStatistics = false; // the message summary is written here too
    bool statisticsOnly = false;   // the message summary only, no entries
  };

  // Standard error, from info on (from debug on when MF_DEBUG is set): where entries go
  // without a configuration.
  Destination defaultDestination();

  struct Configuration
  {
    std::vector<Destination> destinations; // none: nothing is written
    bool oncePerEvent = true;              // the same text in one event on one line
  };

  // Replaces the destinations and their counts. Throws cet::exception("Configuration") when a
  // file destination cannot be opened (the earlier destinations are kept then).
  void StartMessageFacility(Configuration const& configuration);
  // Closes the file destinations; the default destination (standard error) takes over.
  void EndMessageFacility();

  // Holds the entries logged on this thread while it exists (one event, or one run's start or
  // end) and writes them when it ends, the same severity and text from several categories
  // once, their line saying how often "<where>" (a literal: "in this event"). Entries of other
  // threads are written at once.
  class EventScope
  {
  public:
    explicit EventScope(char const* where = "in this event");
    EventScope(EventScope const&) = delete;
    EventScope& operator=(EventScope const&) = delete;
    ~EventScope();

  private:
    bool holds_ = false;
  };

  // A job that crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) in the middle of an event
  // still writes the entries held for it, to standard error, then hands the signal to the
  // handler that was there before (ROOT's stack trace, or the default). Called by the runtime
  // again after libraries may have put their own handlers in place; calling it twice in a row
  // changes nothing.
  void writeHeldEntriesOnCrash();

  // Tests capture entries instead of reading standard error. The sink receives every entry
  // that would be written; set it back to nullptr to restore the default.
  using LogSink = void (*)(Severity, std::string const& category, std::string const& text);
  void setLogSink(LogSink sink);

  // The logger's clock (for the timespan of categories); tests set their own, nullptr restores
  // the steady clock.
  using Clock = std::chrono::steady_clock::time_point (*)();
  void setClock(Clock clock);

  // How many entries of each severity and category were logged since the program started (or
  // since resetMessageCounts), and how many of them no destination wrote (held back by a
  // threshold, limit, reportEvery or timespan), for the job's closing message summary. Ordered
  // by severity, highest first, then by category.
  struct MessageCount
  {
    Severity severity;
    std::string category;
    long count;
    long suppressed = 0;
  };
  std::vector<MessageCount> messageCounts();
  void resetMessageCounts();
  char const* to_string(Severity severity); // "Error", "Warning", "Info", "Debug"
  // "debug", "info", "warning" or "error" in any case; throws std::invalid_argument otherwise.
  Severity severity_from_name(std::string const& name);

  // The closing table of messageCounts(), empty when nothing was logged.
  std::string messageSummary();
  // Writes `text` to the destinations that ask for statistics (outputStatistics or
  // statisticsOnly), apart from standard error, where the runtime writes it itself.
  void writeStatistics(std::string const& text);

} // namespace mf

#endif

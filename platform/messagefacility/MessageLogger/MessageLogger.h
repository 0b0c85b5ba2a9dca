#ifndef messagefacility_MessageLogger_MessageLogger_h
#define messagefacility_MessageLogger_MessageLogger_h

// Log streams with a severity and a category. Each stream collects what is streamed into it
// and writes one entry to standard error when it goes out of scope:
//   %MSG-e Category:  text
// Debug entries are written only when the environment variable MF_DEBUG is set.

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
    LogStream(Severity severity, std::string category);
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
  struct LogDebug : LogStream
  {
    explicit LogDebug(std::string category)
      : LogStream{ Severity::debug, std::move(category) }
    {
    }
  };

  // Tests capture entries instead of reading standard error. The sink receives every entry
  // that would be written; set it back to nullptr to restore the default.
  using LogSink = void (*)(Severity, std::string const& category, std::string const& text);
  void setLogSink(LogSink sink);

  // How many entries of each severity and category were logged since the program started (or
  // since resetMessageCounts), for the job's closing message summary. Ordered by severity,
  // highest first, then by category.
  struct MessageCount
  {
    Severity severity;
    std::string category;
    long count;
  };
  std::vector<MessageCount> messageCounts();
  void resetMessageCounts();
  char const* to_string(Severity severity); // "Error", "Warning", "Info", "Debug"

} // namespace mf

#endif

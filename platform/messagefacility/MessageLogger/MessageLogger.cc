/*
 * Turns each finished log stream into one counted entry and either hands it to the installed sink
 * or writes it to standard error. The work happens in the LogStream destructor: it raises the
 * tally under counts_mutex_, then delivers the collected text. messageCounts and
 * resetMessageCounts take the same mutex, so a summary can be read while helper threads are
 * logging.
 */
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace mf {

  namespace {
    LogSink sink_ = nullptr;

    // Entries may be logged from helper threads (servers of the live displays) as well.
    std::mutex counts_mutex_;
    // Built on the first call, so an entry logged during static initialisation still finds a map.
    // Callers hold counts_mutex_ while they use the reference.
    std::map<std::pair<Severity, std::string>, long>& counts_()
    {
      static std::map<std::pair<Severity, std::string>, long> counts;
      return counts;
    }

    char severity_letter(Severity s)
    {
      switch (s) {
        case Severity::debug:
          return 'd';
        case Severity::info:
          return 'i';
        case Severity::warning:
          return 'w';
        case Severity::error:
          return 'e';
      }
      return '?';
    }
  }

  void setLogSink(LogSink sink)
  {
    sink_ = sink;
  }

  std::vector<MessageCount> messageCounts()
  {
    std::vector<MessageCount> out;
    std::lock_guard lock{ counts_mutex_ };
    for (auto it = counts_().rbegin(); it != counts_().rend(); ++it)
      out.push_back({ it->first.first, it->first.second, it->second });
    // Highest severity first, categories in alphabetical order within one.
    std::stable_sort(out.begin(), out.end(), [](MessageCount const& a, MessageCount const& b) {
      return a.severity != b.severity ? a.severity > b.severity : a.category < b.category;
    });
    return out;
  }

  void resetMessageCounts()
  {
    std::lock_guard lock{ counts_mutex_ };
    counts_().clear();
  }

  char const* to_string(Severity severity)
  {
    switch (severity) {
      case Severity::debug:
        return "Debug";
      case Severity::info:
        return "Info";
      case Severity::warning:
        return "Warning";
      case Severity::error:
        return "Error";
    }
    return "?";
  }

  // MF_DEBUG is looked up once per stream, at construction; being set is enough, even to an empty
  // value.
  LogStream::LogStream(Severity severity, std::string category)
    : severity_{ severity }
    , category_{ std::move(category) }
    , enabled_{ severity != Severity::debug || std::getenv("MF_DEBUG") != nullptr }
  {
  }

  LogStream::~LogStream()
  {
    // Debug entries that are switched off leave here, before the tally, so they never show up in
    // messageCounts.
    if (!enabled_) return;
    try {
      {
        std::lock_guard lock{ counts_mutex_ };
        ++counts_()[{ severity_, category_ }];
      }
      std::string const text = os_.str();
      if (sink_) {
        sink_(severity_, category_, text);
        return;
      }
      std::string line = "%MSG-";
      line += severity_letter(severity_);
      line += ' ' + category_ + ":  " + text;
      // Text that already ends in a newline gets no second one: "bad\n" and "bad" both give one
      // line.
      if (line.empty() || line.back() != '\n') line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
      // A logger must never throw from a destructor.
    }
  }

} // namespace mf

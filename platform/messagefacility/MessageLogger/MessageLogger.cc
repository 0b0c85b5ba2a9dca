#include "messagefacility/MessageLogger/MessageLogger.h"

#include <cstdlib>
#include <cstdio>

namespace mf {

  namespace {
    LogSink sink_ = nullptr;

    char severity_letter(Severity s)
    {
      switch (s) {
      case Severity::debug: return 'd';
      case Severity::info: return 'i';
      case Severity::warning: return 'w';
      case Severity::error: return 'e';
      }
      return '?';
    }
  }

  void setLogSink(LogSink sink) { sink_ = sink; }

  LogStream::LogStream(Severity severity, std::string category)
    : severity_{severity}
    , category_{std::move(category)}
    , enabled_{severity != Severity::debug || std::getenv("MF_DEBUG") != nullptr}
  {}

  LogStream::~LogStream()
  {
    if (!enabled_) return;
    try {
      std::string const text = os_.str();
      if (sink_) {
        sink_(severity_, category_, text);
        return;
      }
      std::string line = "%MSG-";
      line += severity_letter(severity_);
      line += ' ' + category_ + ":  " + text;
      if (line.empty() || line.back() != '\n') line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    catch (...) {
      // A logger must never throw from a destructor.
    }
  }

} // namespace mf

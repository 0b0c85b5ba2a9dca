#include "messagefacility/MessageLogger/MessageLogger.h"

#include "cetlib_except/exception.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <unistd.h>

namespace mf {

  namespace {
    using steady = std::chrono::steady_clock;

    struct Entry
    {
      Severity severity;
      std::string category;
      std::string text;
      bool verbatim;
    };

    struct CategoryState
    {
      long seen = 0;    // entries since the count (re)started
      long counted = 0; // of them, those that reportEvery let through
      steady::time_point last{};
    };

    struct Output
    {
      Destination config;
      std::unique_ptr<std::ofstream> file;
      bool failed = false; // the file could not be written: its entries go to standard error
      std::map<std::string, CategoryState> states;
    };

    bool debug_from_environment()
    {
      return std::getenv("MF_DEBUG") != nullptr;
    }

    Output default_output()
    {
      Output o;
      o.config = defaultDestination();
      return o;
    }

    // Entries may be logged from helper threads (servers of the live displays) as well, so
    // the destinations and counts are shared under one lock.
    struct Logger
    {
      std::mutex mutex;
      std::vector<Output> outputs;
      std::atomic<bool> once_per_event{ true };
      std::atomic<bool> debug{ false };
      struct Counts
      {
        long count = 0;
        long suppressed = 0;
      };
      std::map<std::pair<Severity, std::string>, Counts> counts;

      Logger()
      {
        outputs.push_back(default_output());
        debug = debug_from_environment();
      }
    };

    // Never destroyed, so that entries logged while the program's statics are destroyed are
    // still written.
    Logger& logger()
    {
      static Logger* const instance = new Logger;
      return *instance;
    }

    LogSink sink_ = nullptr;
    Clock clock_ = nullptr;

    steady::time_point now()
    {
      return clock_ ? clock_() : steady::now();
    }

    // The entries of the event under way on this thread (EventScope); the vector is kept from
    // one event to the next.
    thread_local bool holding_ = false;
    thread_local std::vector<Entry> held_;
    thread_local char const* held_where_ = "";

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

    // The line of an entry; `also` are the categories of the entries with the same text of
    // the same event that it stands for.
    std::string format(Entry const& e, std::vector<std::string> const& also, char const* where)
    {
      std::string line;
      if (!e.verbatim) {
        line = "%MSG-";
        line += severity_letter(e.severity);
        line += ' ' + e.category + ":  ";
      }
      line += e.text;
      if (!also.empty()) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        line += "  (" + std::to_string(also.size() + 1) + " times " + where;
        std::vector<std::string> others;
        for (auto const& c : also)
          if (c != e.category && std::find(others.begin(), others.end(), c) == others.end())
            others.push_back(c);
        for (std::size_t i = 0; i < others.size(); ++i)
          line += (i ? ", " : "; also ") + others[i];
        line += ")";
      }
      if (line.empty() || line.back() != '\n') line += '\n';
      return line;
    }

    CategoryLimits limits_for(Destination const& d, std::string const& category)
    {
      // The runtime's progress lines (ArtReport) are a report rather than messages: they
      // follow their own category's settings only, not the default's.
      CategoryLimits l = category == "ArtReport" ? CategoryLimits{} : d.defaults;
      if (auto it = d.categories.find(category); it != d.categories.end()) {
        if (it->second.limit) l.limit = it->second.limit;
        if (it->second.reportEvery) l.reportEvery = it->second.reportEvery;
        if (it->second.timespan_s) l.timespan_s = it->second.timespan_s;
      }
      return l;
    }

    // Whether the destination writes this entry; counts it for the category's limits.
    bool admit(Output& o, Entry const& e, steady::time_point t)
    {
      if (o.config.statisticsOnly || e.severity < o.config.threshold) return false;
      auto const l = limits_for(o.config, e.category);
      auto& s = o.states[e.category];
      double const span = l.timespan_s.value_or(0.0);
      if (span > 0 && s.seen > 0 && std::chrono::duration<double>(t - s.last).count() >= span)
        s = CategoryState{};
      s.last = t;
      ++s.seen;
      // The runtime spaces its progress lines (ArtReport) by records with this interval
      // itself; they are not thinned a second time.
      long const every = l.reportEvery.value_or(0);
      if (every > 1 && e.category != "ArtReport" && s.seen != 1 && s.seen % every != 0)
        return false;
      ++s.counted;
      long const limit = l.limit.value_or(-1);
      if (limit < 0 || s.counted <= limit) return true;
      if (limit == 0 || s.counted % limit != 0) return false;
      long const k = s.counted / limit; // written again at 2, 4, 8 ... times the limit
      return (k & (k - 1)) == 0;
    }

    void write_stderr(std::string const& text)
    {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }

    void write(Output& o, std::string const& text)
    {
      switch (o.config.kind) {
        case Destination::Kind::cerr:
          write_stderr(text);
          return;
        case Destination::Kind::cout:
          std::cout << text << std::flush;
          return;
        case Destination::Kind::file:
          if (!o.failed) {
            *o.file << text;
            o.file->flush();
            if (*o.file) return;
            o.failed = true;
            write_stderr("MessageLogger: cannot write to \"" + o.config.filename +
                         "\" (destination " + o.config.name + "): " + std::strerror(errno) +
                         "; its entries go to standard error from now on\n");
          }
          write_stderr(text);
          return;
      }
    }

    // Writes one entry (standing for itself and the entries of the categories `also`) to
    // every destination that takes it, and counts them all.
    void dispatch(Entry const& e, std::vector<std::string> const& also = {}, char const* where = "")
    {
      std::string const line = format(e, also, where);
      auto& l = logger();
      std::lock_guard lock{ l.mutex };
      auto const t = now();
      bool written = false;
      for (auto& o : l.outputs)
        if (admit(o, e, t)) {
          write(o, line);
          written = true;
        }
      if (e.verbatim) return;
      for (std::size_t i = 0; i <= also.size(); ++i) {
        auto& n = l.counts[{ e.severity, i == 0 ? e.category : also[i - 1] }];
        ++n.count;
        if (!written) ++n.suppressed;
      }
    }

    // The entries of one event, the same severity and text once, in the order of their first
    // appearance.
    void flush(std::vector<Entry> const& entries)
    {
      struct Group
      {
        std::size_t first;
        std::vector<std::string> also;
      };
      std::vector<Group> groups;
      std::unordered_map<std::string, std::size_t> by_text;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& e = entries[i];
        if (e.verbatim) {
          groups.push_back({ i, {} });
          continue;
        }
        auto const [it, added] =
          by_text.try_emplace(severity_letter(e.severity) + e.text, groups.size());
        if (added)
          groups.push_back({ i, {} });
        else
          groups[it->second].also.push_back(e.category);
      }
      for (auto const& g : groups)
        dispatch(entries[g.first], g.also, held_where_);
    }

    // ---- a crash in the middle of an event

    constexpr int crash_signals[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT };
    struct sigaction previous_[std::size(crash_signals)];

    void say(char const* text, std::size_t bytes)
    {
      while (bytes > 0) {
        auto const n = ::write(2, text, bytes);
        if (n <= 0) return;
        text += n;
        bytes -= static_cast<std::size_t>(n);
      }
    }

    // Only write(2) of what is already in memory: no allocation, no lock.
    volatile std::sig_atomic_t in_crash_ = 0;

    void on_crash(int sig, siginfo_t* info, void* context)
    {
      // A handler that was put in place after this one and calls it again ends here.
      if (in_crash_) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
      }
      in_crash_ = 1;
      if (holding_) {
        holding_ = false; // once, whatever the next handler does
        for (auto const& e : held_) {
          if (!e.verbatim) {
            char const header[] = { '%', 'M', 'S', 'G', '-', severity_letter(e.severity), ' ' };
            say(header, sizeof header);
            say(e.category.data(), e.category.size());
            say(":  ", 3);
          }
          say(e.text.data(), e.text.size());
          if (e.text.empty() || e.text.back() != '\n') say("\n", 1);
        }
      }
      for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
        if (crash_signals[i] != sig) continue;
        auto const& before = previous_[i];
        if (before.sa_flags & SA_SIGINFO) {
          sigaction(sig, &before, nullptr);
          before.sa_sigaction(sig, info, context);
          return;
        }
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
          sigaction(sig, &before, nullptr);
          before.sa_handler(sig);
          return;
        }
      }
      // The default action, with the signal's own status.
      signal(sig, SIG_DFL);
      raise(sig);
    }

  } // namespace

  void writeHeldEntriesOnCrash()
  {
    for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
      struct sigaction current
      {};
      sigaction(crash_signals[i], nullptr, &current);
      if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_crash) continue;
      struct sigaction sa
      {};
      sa.sa_sigaction = &on_crash;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
      sigaction(crash_signals[i], &sa, &previous_[i]);
    }
  }

  Destination defaultDestination()
  {
    Destination d;
    d.name = "console";
    d.kind = Destination::Kind::cerr;
    d.threshold = debug_from_environment() ? Severity::debug : Severity::info;
    return d;
  }

  void setLogSink(LogSink sink)
  {
    sink_ = sink;
  }

  void setClock(Clock clock)
  {
    clock_ = clock;
  }

  void StartMessageFacility(Configuration const& configuration)
  {
    std::vector<Output> outputs;
    bool debug = debug_from_environment();
    for (auto const& d : configuration.destinations) {
      Output o;
      o.config = d;
      if (d.kind == Destination::Kind::file) {
        o.file = std::make_unique<std::ofstream>(
          d.filename, d.append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
        if (!*o.file)
          throw cet::exception("Configuration")
            << "message destination " << d.name << ": cannot open \"" << d.filename
            << "\" for writing: " << std::strerror(errno);
      }
      debug = debug || d.threshold == Severity::debug;
      outputs.push_back(std::move(o));
    }
    auto& l = logger();
    std::lock_guard lock{ l.mutex };
    l.outputs = std::move(outputs);
    l.once_per_event = configuration.oncePerEvent;
    l.debug = debug;
  }

  void EndMessageFacility()
  {
    auto& l = logger();
    std::lock_guard lock{ l.mutex };
    l.outputs.clear();
    l.outputs.push_back(default_output());
    l.once_per_event = true;
    l.debug = debug_from_environment();
  }

  EventScope::EventScope(char const* where)
  {
    // An outer scope may hold this thread's entries already.
    if (holding_ || !logger().once_per_event) return;
    holding_ = true;
    holds_ = true;
    held_where_ = where;
  }

  EventScope::~EventScope()
  {
    if (!holds_) return;
    holding_ = false;
    try {
      flush(held_);
    } catch (...) {
      // A logger must never throw from a destructor.
    }
    held_.clear();
  }

  std::vector<MessageCount> messageCounts()
  {
    std::vector<MessageCount> out;
    auto& l = logger();
    {
      std::lock_guard lock{ l.mutex };
      for (auto const& [key, n] : l.counts)
        out.push_back({ key.first, key.second, n.count, n.suppressed });
    }
    // Highest severity first, categories in alphabetical order within one.
    std::stable_sort(out.begin(), out.end(), [](MessageCount const& a, MessageCount const& b) {
      return a.severity != b.severity ? a.severity > b.severity : a.category < b.category;
    });
    return out;
  }

  void resetMessageCounts()
  {
    auto& l = logger();
    std::lock_guard lock{ l.mutex };
    l.counts.clear();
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

  Severity severity_from_name(std::string const& name)
  {
    std::string lower;
    for (char c : name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto s : { Severity::debug, Severity::info, Severity::warning, Severity::error }) {
      std::string n = to_string(s);
      n[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(n[0])));
      if (lower == n) return s;
    }
    throw std::invalid_argument{ "\"" + name + "\" is no severity (DEBUG, INFO, WARNING, ERROR)" };
  }

  std::string messageSummary()
  {
    auto const counts = messageCounts();
    if (counts.empty()) return {};
    std::ostringstream os;
    os << "\nMessageLogger Summary\n\n"
       << " " << std::left << std::setw(8) << "severity"
       << " " << std::setw(28) << "category" << std::right << " " << std::setw(8) << "count"
       << " " << std::setw(10) << "suppressed"
       << "\n"
       << " " << std::string(8, '-') << " " << std::string(28, '-') << " " << std::string(8, '-')
       << " " << std::string(10, '-') << "\n";
    bool any_suppressed = false;
    for (auto const& c : counts) {
      os << " " << std::left << std::setw(8) << to_string(c.severity) << " " << std::setw(28)
         << c.category << std::right << " " << std::setw(8) << c.count << " " << std::setw(10)
         << c.suppressed << "\n";
      any_suppressed = any_suppressed || c.suppressed > 0;
    }
    if (any_suppressed)
      os << " (suppressed: written by no destination, held back by its threshold or its "
            "category's limit, reportEvery or timespan)\n";
    return os.str();
  }

  void writeStatistics(std::string const& text)
  {
    if (text.empty()) return;
    auto& l = logger();
    std::lock_guard lock{ l.mutex };
    for (auto& o : l.outputs)
      if ((o.config.outputStatistics || o.config.statisticsOnly) &&
          o.config.kind != Destination::Kind::cerr)
        write(o, text);
  }

  LogStream::LogStream(Severity severity, std::string category, bool verbatim)
    : severity_{ severity }
    , category_{ std::move(category) }
    , verbatim_{ verbatim }
    , enabled_{ severity != Severity::debug || logger().debug.load() }
  {
  }

  LogStream::~LogStream()
  {
    if (!enabled_) return;
    try {
      Entry e{ severity_, std::move(category_), os_.str(), verbatim_ };
      if (sink_) {
        if (!e.verbatim) {
          auto& l = logger();
          std::lock_guard lock{ l.mutex };
          ++l.counts[{ e.severity, e.category }].count;
        }
        sink_(e.severity, e.category, e.text);
        return;
      }
      if (holding_) {
        held_.push_back(std::move(e));
        return;
      }
      dispatch(e);
    } catch (...) {
      // A logger must never throw from a destructor.
    }
  }

} // namespace mf

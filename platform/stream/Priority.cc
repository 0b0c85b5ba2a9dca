#include "Priority.h"

#include "cetlib_except/exception.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace trevan::stream {

  namespace {

    int this_tid()
    {
      return static_cast<int>(::syscall(SYS_gettid));
    }

    // Lowers one thread; 0 when done, else the errno.
    int lower(int tid, int increment, int& now)
    {
      errno = 0;
      int const current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (current == -1 && errno != 0) return errno;
      int const target = std::min(19, current + increment);
      now = current;
      if (target <= current) return 0;
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0) return errno;
      now = target;
      return 0;
    }

  }

  void check_nice_increment(int increment, std::string const& what)
  {
    if (increment < 0 || increment > 19)
      throw cet::exception("Configuration")
        << what << " must be 0 to 19 (how much lower than the job's priority; 0 keeps it)";
  }

  NiceResult lower_this_thread(int increment)
  {
    NiceResult r;
    if (increment > 0) {
      if (int const e = lower(this_tid(), increment, r.nice)) r.error = std::strerror(e);
    } else
      r.nice = nice_of_thread();
    return r;
  }

  NiceResult lower_this_process(int increment)
  {
    NiceResult r;
    r.nice = nice_of_thread(static_cast<int>(::getpid()));
    if (increment <= 0) return r;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator{ "/proc/self/task", ec }) {
      int tid = 0;
      try {
        tid = std::stoi(task.path().filename().string());
      } catch (std::exception const&) {
        continue;
      }
      int now = 0;
      // A thread that ended meanwhile is no longer there to lower.
      int const e = lower(tid, increment, now);
      if (e != 0 && e != ESRCH && r.error.empty()) r.error = std::strerror(e);
      if (tid == ::getpid()) r.nice = now;
    }
    if (ec && r.error.empty()) r.error = "cannot list its threads: " + ec.message();
    return r;
  }

  int nice_of_thread(int tid)
  {
    errno = 0;
    int const value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid == 0 ? this_tid() : tid));
    return value == -1 && errno != 0 ? 0 : value;
  }

}

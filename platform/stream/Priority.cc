/*
 * Raises nice values one thread at a time, because on Linux setpriority() given a thread id acts
 * on that thread alone. One entry point does so for the calling thread, the other for each thread
 * listed in /proc/self/task, both through the same helper. A bad increment throws in the separate
 * check, while a failed system call comes back as text.
 */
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
    int lower(int tid, int increment)
    {
      // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure.
      errno = 0;
      int const current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (current == -1 && errno != 0) return errno;
      // From 15, an increment of 10 gives 19, not 25; a thread already at 19 is left alone.
      int const target = std::min(19, current + increment);
      if (target <= current) return 0;
      return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0 ? errno : 0;
    }

  }

  void check_nice_increment(int increment, std::string const& what)
  {
    if (increment < 0 || increment > 19)
      throw cet::exception("Configuration")
        << what << " must be 0 to 19 (how much lower than the job's priority; 0 keeps it)";
  }

  std::string lower_this_thread(int increment)
  {
    int const e = increment > 0 ? lower(this_tid(), increment) : 0;
    return e ? std::strerror(e) : "";
  }

  std::string lower_this_process(int increment)
  {
    if (increment <= 0) return "";
    std::string error;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator{ "/proc/self/task", ec }) {
      int tid = 0;
      try {
        tid = std::stoi(task.path().filename().string());
      } catch (std::exception const&) {
        continue;
      }
      // A thread that ended meanwhile is no longer there to lower.
      int const e = lower(tid, increment);
      // The first error is kept for the caller, and the remaining threads are still tried.
      if (e != 0 && e != ESRCH && error.empty()) error = std::strerror(e);
    }
    if (ec && error.empty()) error = "cannot list its threads: " + ec.message();
    return error;
  }

}

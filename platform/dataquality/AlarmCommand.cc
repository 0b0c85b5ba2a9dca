/*
 * Hands each queued JSON text to a freshly spawned child process and reports how that run ended.
 * raise() puts texts into queue_ and wakes the worker thread, where work_() takes them in arrival
 * order and run_one_() spawns, feeds and reaps one child before the next text is taken. queue_,
 * dropped_ and stopping_ are shared between threads and touched only with mutex_ held, while
 * options_ stays unchanged once the worker has started. The destructor sets stopping_ and joins,
 * and work_() returns only when the queue is empty too.
 */
#include "AlarmCommand.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace trevan::dataquality {

  namespace {

    using clock = std::chrono::steady_clock;

    std::string describe_status(int status)
    {
      if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
      return "ended";
    }

  } // namespace

  AlarmCommand::AlarmCommand(AlarmCommandOptions options, Report report)
    : options_{ std::move(options) }
    , report_{ std::move(report) }
  {
    auto const& exe = options_.executable;
    struct stat st
    {};
    if (exe.empty() || exe.front() != '/')
      throw std::invalid_argument{ "the alarm command must be an absolute path, not \"" + exe +
                                   "\"" };
    if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(exe.c_str(), X_OK) != 0)
      throw std::invalid_argument{ "the alarm command " + exe + " is not an executable file" };
    if (options_.timeout.count() <= 0)
      throw std::invalid_argument{ "the alarm command's timeout must be positive" };
    // A limit of 0 would make raise() drop every alarm, since size() >= 0 always holds, so it
    // counts as 1.
    if (options_.max_queued == 0) options_.max_queued = 1;
    // Started last, once the options are checked and adjusted, because the worker reads them
    // without a lock.
    worker_ = std::thread{ [this] { work_(); } };
  }

  AlarmCommand::~AlarmCommand()
  {
    {
      std::lock_guard lock{ mutex_ };
      // Set under the mutex so that the worker cannot test its wait condition, miss the change and
      // then sleep through the notification.
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  bool AlarmCommand::raise(std::string json)
  {
    {
      std::lock_guard lock{ mutex_ };
      // The alarm being run has already left the queue, so with a limit of 100 up to 101 alarms
      // can be pending at once.
      if (queue_.size() >= options_.max_queued) {
        ++dropped_;
        return false;
      }
      queue_.push_back(std::move(json));
    }
    wake_.notify_one();
    return true;
  }

  std::size_t AlarmCommand::dropped() const
  {
    std::lock_guard lock{ mutex_ };
    return dropped_;
  }

  void AlarmCommand::work_()
  {
    // The job's signals stay with its own threads; a command that closes its input gives a
    // write error here, not a SIGPIPE.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : { SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT })
      sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (;;) {
      std::string json;
      {
        std::unique_lock lock{ mutex_ };
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping, nothing left
        json = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so raise() never waits for a command to finish.
      run_one_(json);
    }
  }

  void AlarmCommand::run_one_(std::string const& json)
  {
    auto const report = [this](std::string const& what) {
      if (report_) report_(what);
    };
    int in[2];
    // With O_CLOEXEC the child keeps only the copy made on its standard input. If it also
    // inherited the write end, it would never see end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0) {
      report(std::string{ "cannot run: " } + std::strerror(errno));
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a timeout also ends what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned process inherits the signal mask of the calling thread, so without this reset the
    // command would start with SIGTERM and the others from work_() blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options_.executable.c_str()));
    for (auto const& a : options_.args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror
    // below.
    int const rc =
      ::posix_spawn(&pid, options_.executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      report(std::string{ "cannot run: " } + std::strerror(rc));
      return;
    }

    // One deadline covers both feeding the command and waiting for it to end.
    auto const deadline = clock::now() + options_.timeout;
    // The alarm on its standard input, without blocking past the deadline (a command that
    // does not read is not waited for).
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::string const line = json + "\n";
    std::size_t written = 0;
    while (written < line.size() && clock::now() < deadline) {
      ssize_t const n = ::write(in[1], line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      // EAGAIN means the pipe is full: poll waits up to 20 ms for room, then the loop checks the
      // deadline again.
      if (n < 0 && errno != EAGAIN && errno != EINTR) break; // it closed its input
      pollfd p{ in[1], POLLOUT, 0 };
      ::poll(&p, 1, 20);
    }
    ::close(in[1]);

    int status = 0;
    for (;;) {
      pid_t const w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        report(describe_status(status));
        return;
      }
      if (w < 0 && errno != EINTR) {
        report("lost track of the command");
        return;
      }
      if (clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // After SIGKILL a blocking wait is short, and it reaps the child so that no zombie is
        // left.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        report("killed after " +
               std::to_string(std::chrono::duration<double>(options_.timeout).count()) + " s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
    }
  }

}

#ifndef trevan_test_common_JobRunner_h
#define trevan_test_common_JobRunner_h

// Runs the real `art` executable on a small configuration in a fresh folder and hands back
// its exit status and what it printed. For end-to-end tests. The folders belong to the test
// that made them (test/common/TestFolders.h): removed when it passes, kept when it fails.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "test/common/TestFolders.h"

namespace trevan::test {

  struct JobResult
  {
    int status = -1;
    std::string out;
    std::string err;
    std::filesystem::path dir;

    bool contains(std::string const& s) const
    {
      return out.find(s) != std::string::npos || err.find(s) != std::string::npos;
    }
  };

  inline std::string slurp(std::filesystem::path const& p)
  {
    std::ifstream in{ p };
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A new empty folder of the running test (see test_folder).
  inline std::filesystem::path fresh_dir(std::string const& stem)
  {
    return test_folder(stem);
  }

  inline std::string art_executable()
  {
    return std::string{ TREVAN_BINARY_DIR } + "/bin/art";
  }

  // Writes `fcl` as job.fcl into dir (a fresh folder when empty) and runs
  // `env <env...> art -c job.fcl <args...>` there.
  inline JobResult run_art(std::string const& fcl, std::vector<std::string> const& args = {},
                           std::vector<std::string> const& env = {}, std::filesystem::path dir = {})
  {
    JobResult r;
    r.dir = dir.empty() ? fresh_dir("trevan-job") : dir;
    {
      std::ofstream{ r.dir / "job.fcl" } << fcl;
    }
    std::string cmd = "cd '" + r.dir.string() + "' && env";
    for (auto const& e : env)
      cmd += " '" + e + "'";
    cmd += " '" + art_executable() + "' -c job.fcl";
    for (auto const& a : args)
      cmd += " '" + a + "'";
    cmd += " > stdout.txt 2> stderr.txt < /dev/null";
    int const raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(r.dir / "stdout.txt");
    r.err = slurp(r.dir / "stderr.txt");
    return r;
  }

  // A job started in the background, for tests that act on it while it runs (signals).
  // A job started by start_art. A job the test lets go of unfinished (an assertion ended the
  // test early, or the test never waited for it) is killed, so that it can never outlive the
  // test and write on until the disk is full.
  struct RunningJob
  {
    pid_t pid = -1;
    std::filesystem::path dir;

    RunningJob() = default;
    RunningJob(RunningJob&& other) noexcept
      : pid{ std::exchange(other.pid, -1) }
      , dir{ std::move(other.dir) }
      , ended_{ other.ended_ }
    {
    }
    RunningJob& operator=(RunningJob&& other) noexcept
    {
      if (this != &other) {
        stop();
        pid = std::exchange(other.pid, -1);
        dir = std::move(other.dir);
        ended_ = other.ended_;
      }
      return *this;
    }
    RunningJob(RunningJob const&) = delete;
    RunningJob& operator=(RunningJob const&) = delete;
    ~RunningJob() { stop(); }

    // Waits until standard error holds `text` (true) or the job has ended or `limit` passed.
    bool wait_for_stderr(std::string const& text,
                         std::chrono::milliseconds limit = std::chrono::seconds{ 20 }) const
    {
      auto const until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        if (slurp(dir / "stderr.txt").find(text) != std::string::npos) return true;
        if (ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
      }
      return false;
    }

    // Waits for the end of the job; its status as run_art gives it (128 + signal when killed).
    JobResult finish() const
    {
      JobResult r;
      r.dir = dir;
      if (!ended_) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        ended_ = true;
      }
      r.status = status_;
      r.out = slurp(dir / "stdout.txt");
      r.err = slurp(dir / "stderr.txt");
      return r;
    }

  private:
    // Whether the job has ended (and is reaped), without waiting.
    bool ended() const
    {
      if (ended_ || pid <= 0) return true;
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == 0) return false;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      ended_ = true;
      return true;
    }

    void stop()
    {
      if (pid <= 0 || ended()) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ended_ = true;
    }

    mutable bool ended_ = false;
    mutable int status_ = -1;
  };

  // As run_art, but returns at once with the job running.
  inline RunningJob start_art(std::string const& fcl, std::vector<std::string> const& args = {},
                              std::vector<std::string> const& env = {})
  {
    RunningJob job;
    job.dir = fresh_dir("trevan-job");
    {
      std::ofstream{ job.dir / "job.fcl" } << fcl;
    }
    std::vector<std::string> argv_text{ art_executable(), "-c", "job.fcl" };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::string const out = (job.dir / "stdout.txt").string(),
                      err = (job.dir / "stderr.txt").string();
    std::string const dir = job.dir.string();
    job.pid = fork();
    if (job.pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      for (auto const& e : env)
        putenv(const_cast<char*>(e.c_str()));
      int const in = open("/dev/null", O_RDONLY);
      int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int const e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      // The job gets the default handling of the signals, whatever the test runner set.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      std::vector<char*> argv;
      for (auto& a : argv_text)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return job;
  }

}

#endif

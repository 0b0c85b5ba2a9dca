#ifndef trevan_test_common_JobRunner_h
#define trevan_test_common_JobRunner_h

// Runs the real `art` executable on a small configuration in a fresh folder and hands back
// its exit status and what it printed. For end-to-end tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace trevan::test {

  struct JobResult {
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
    std::ifstream in{p};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A new empty folder under the system's temporary folder.
  inline std::filesystem::path fresh_dir(std::string const& stem)
  {
    std::string templ = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    char* made = mkdtemp(templ.data());
    return made ? std::filesystem::path{made} : std::filesystem::path{};
  }

  inline std::string art_executable() { return std::string{TREVAN_BINARY_DIR} + "/bin/art"; }

  // Writes `fcl` as job.fcl into dir (a fresh folder when empty) and runs
  // `env <env...> art -c job.fcl <args...>` there.
  inline JobResult run_art(std::string const& fcl, std::vector<std::string> const& args = {},
                           std::vector<std::string> const& env = {}, std::filesystem::path dir = {})
  {
    JobResult r;
    r.dir = dir.empty() ? fresh_dir("trevan-job") : dir;
    {
      std::ofstream{r.dir / "job.fcl"} << fcl;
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

}

#endif

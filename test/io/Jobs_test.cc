// Event files in real jobs of the art executable: a simulated run written with -o, read back
// by RootInput into FileDumperOutput, and input files the job must refuse with one clear line.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

  using trevan::test::run_art;

  std::string const simulate_fcl = R"(
process_name: DAQ
source: { module_type: DAQSimulator maxEvents: 6 }
)";

  std::string const dump_fcl = R"(
process_name: DUMP
outputs: { dump: { module_type: FileDumperOutput } }
physics: { e: [dump] end_paths: [e] }
)";

  std::size_t count(std::string const& text, std::string const& what)
  {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

}

TEST(Jobs, SimulatedRunWrittenWithDashOIsReadBackByTheDumper)
{
  auto const sim = run_art(simulate_fcl, { "-o", "run.root" });
  ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
  auto const file = (sim.dir / "run.root").string();
  ASSERT_TRUE(std::filesystem::exists(file));

  auto const dump = run_art(dump_fcl, { "-s", file, "--nskip", "2" });
  ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
  // Four events after skipping two, each with its four products and the path decisions of
  // the simulating and of the dumping process.
  EXPECT_EQ(count(dump.out, "PRINCIPAL TYPE: Event"), 4u) << dump.out;
  EXPECT_NE(dump.out.find("PRINCIPAL TYPE: Event (run: 1 subRun: 0 event: 3)"), std::string::npos)
    << dump.out;
  for (auto const* row :
       { R"(DAQ\.* \| daq\.* \| V1720\.* \| std::vector<artdaq::Fragment> \| \.*5)",
         R"(DAQ\.* \| daq\.* \| V1495\.* \| std::vector<artdaq::Fragment> \| \.*1)",
         R"(DAQ\.* \| daq\.* \| V1190\.* \| std::vector<artdaq::Fragment> \| \.*2)",
         R"(DAQ\.* \| sim\.* \| \.* \| zorv::sim::Truth\.* \| \.*-)" })
    EXPECT_TRUE(std::regex_search(dump.out, std::regex{ row })) << row << "\n" << dump.out;
  EXPECT_EQ(count(dump.out, "Total products (present, not present): 6 (6, 0)."), 4u) << dump.out;
  // The dumper's reading of the products is the input's time, on its own line.
  std::smatch read;
  ASSERT_TRUE(std::regex_search(dump.err, read,
                                std::regex{ R"(TimeReport +[0-9.]+ +([0-9.]+) input products)" }))
    << dump.err;
  EXPECT_GT(std::stod(read[1]), 0.0) << dump.err;
  EXPECT_TRUE(std::regex_search(
    dump.err, std::regex{ R"(TimeReport +[0-9.]+ +[0-9.]+ source \(RootInput\))" }))
    << dump.err;
  std::filesystem::remove_all(sim.dir);
  std::filesystem::remove_all(dump.dir);
}

TEST(Jobs, BadInputFilesEndTheJobWithOneLineNamingTheFile)
{
  auto const dir = trevan::test::fresh_dir("trevan-badinput");
  std::ofstream{ dir / "junk.root" } << "junk";
  struct Case
  {
    std::string file;
    std::string says;
  };
  for (auto const& c : { Case{ (dir / "missing.root").string(), "does not exist" },
                         Case{ (dir / "junk.root").string(), "is not a ROOT file" } }) {
    auto const job = run_art(dump_fcl, { "-s", c.file });
    EXPECT_NE(job.status, 0);
    std::string const all = job.out + job.err;
    EXPECT_EQ(count(all, c.file), 1u) << all;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    EXPECT_EQ(all.find("Error in <"), std::string::npos) << "ROOT's own messages: " << all;
    std::filesystem::remove_all(job.dir);
  }
  std::filesystem::remove_all(dir);
}

TEST(Jobs, InterruptedOrHungUpJobClosesItsFileAndStoresItsRunRow)
{
  // A closed terminal or SSH session (SIGHUP) ends the job as Ctrl-C does.
  std::string const job_fcl = R"(process_name: DAQ
source: { module_type: DAQSimulator }
services: { DBInterface: { } }
physics: { analyzers: { livetime: { module_type: MonitorLiveTime } } e: [livetime, out] }
outputs: { out: { module_type: RootOutput fileName: "run.root" } }
)";
  for (int sig : { SIGINT, SIGHUP }) {
    std::string const name = sig == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    auto job = trevan::test::start_art(job_fcl);
    ASSERT_TRUE(job.wait_for_stderr("processed 20 events"));
    kill(job.pid, sig);
    auto const sim = job.finish();
    EXPECT_EQ(sim.status, 128 + sig) << sim.err;
    // The file is under its own name, whole, with every event the job processed.
    std::smatch m;
    ASSERT_TRUE(
      std::regex_search(sim.err, m, std::regex{ "stopped by " + name + R"( after (\d+) events)" }))
      << sim.err;
    auto const file = (sim.dir / "run.root").string();
    ASSERT_TRUE(std::filesystem::exists(file));
    for (auto const& f : std::filesystem::directory_iterator(sim.dir))
      EXPECT_NE(f.path().extension(), ".tmp") << f.path();
    auto const dump = run_art(dump_fcl, { "-s", file });
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(count(dump.out, "PRINCIPAL TYPE: Event"), std::stoul(m[1])) << dump.err;
    EXPECT_EQ(dump.err.find("not closed properly"), std::string::npos) << dump.err;
    // The run's live-time row was stored with the events the job counted.
    std::string const rows = (sim.dir / "rows.txt").string();
    std::string const show = "'" + std::string{ TREVAN_BINARY_DIR } + "/bin/zorvdb' --sqlite '" +
                             (sim.dir / "conditions.sqlite").string() +
                             "' show vantor.livetime -n 1 > '" + rows + "' 2>&1";
    ASSERT_EQ(std::system(show.c_str()), 0) << trevan::test::slurp(rows);
    EXPECT_TRUE(std::regex_search(trevan::test::slurp(rows),
                                  std::regex{ "events +" + std::string{ m[1] } + "\n" }))
      << trevan::test::slurp(rows);
    std::filesystem::remove_all(sim.dir);
    std::filesystem::remove_all(dump.dir);
  }
}

TEST(Jobs, ASecondJobNamingTheSameOutputStopsAtStartNamingTheFirst)
{
  auto first = trevan::test::start_art("process_name: DAQ\nsource: { module_type: DAQSimulator }\n",
                                       { "-o", "run.root" });
  ASSERT_TRUE(first.wait_for_stderr("processed 10 events"));
  auto const second =
    run_art("process_name: DAQ\nsource: { module_type: DAQSimulator maxEvents: 3 }\n",
            { "-o", "run.root" }, {}, first.dir);
  kill(first.pid, SIGINT);
  auto const sim = first.finish();
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("\"run.root\" is being written by another job (process " +
                            std::to_string(first.pid) + " on host "),
            std::string::npos)
    << second.err;
  EXPECT_EQ(count(second.out + second.err, "Begin processing"), 0u) << second.err;
  // The first job's file is whole and holds its own events; no lock is left behind.
  std::smatch m;
  ASSERT_TRUE(
    std::regex_search(sim.err, m, std::regex{ R"(stopped by SIGINT after (\d+) events)" }))
    << sim.err;
  auto const dump = run_art(dump_fcl, { "-s", (sim.dir / "run.root").string() });
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(count(dump.out, "PRINCIPAL TYPE: Event"), std::stoul(m[1])) << dump.err;
  EXPECT_FALSE(std::filesystem::exists(sim.dir / "run.root.lock"));
  std::filesystem::remove_all(sim.dir);
  std::filesystem::remove_all(dump.dir);
}

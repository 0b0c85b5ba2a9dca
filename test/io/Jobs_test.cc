// Event files in real jobs of the art executable: a simulated run written with -o, read back
// by RootInput into FileDumperOutput, and input files the job must refuse with one clear line.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

namespace {

  using trevan::test::run_art;

  std::string const simulate_fcl = R"(
process_name: DAQ
source: { module_type: DAQSimulator maxEvents: 6 }
)";

  // Names no source file; the tests supply it with -s.
  std::string const dump_fcl = R"(
process_name: DUMP
outputs: { dump: { module_type: FileDumperOutput } }
physics: { e: [dump] end_paths: [e] }
)";

  // Goes on one character after each hit, so overlapping matches count: "aa" is found twice in
  // "aaa".
  std::size_t count(std::string const& text, std::string const& what)
  {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  // A command's exit status (128 + the signal that ended it) and what it printed.
  std::pair<int, std::string> shell(std::string const& command, std::filesystem::path const& out)
  {
    int const raw = std::system((command + " > '" + out.string() + "' 2>&1").c_str());
    int const status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return { status, trevan::test::slurp(out) };
  }

  std::string const python = "/opt/trevan/venv/bin/python";

  // What the three readers make of an event file: a job of the art executable with RootInput
  // (the dumper), art-provenance, and the Python reader (its events, or its error).
  struct Readings
  {
    trevan::test::JobResult job;
    std::pair<int, std::string> provenance;
    std::pair<int, std::string> reader; // status -1: no Python environment here
  };

  Readings read_with_all(std::filesystem::path const& file, std::string const& source_fcl = {})
  {
    Readings r;
    r.job = source_fcl.empty() ? run_art(dump_fcl, { "-s", file.string() })
                               : run_art(source_fcl + dump_fcl);
    r.provenance =
      shell("'" TREVAN_BINARY_DIR "/bin/art-provenance' --no-config '" + file.string() + "'",
            r.job.dir / "provenance.txt");
    r.reader = { -1, "" };
    if (std::filesystem::exists(python))
      r.reader = shell("PYTHONPATH='" TREVAN_SOURCE_DIR "/python' " + python +
                         " -c 'import sys, trevan_files; "
                         "print(len(trevan_files.open(sys.argv[1]).events()))' '" +
                         file.string() + "'",
                       r.job.dir / "reader.txt");
    std::filesystem::remove_all(r.job.dir);
    return r;
  }

}

TEST(Jobs, SimulatedRunWrittenWithDashOIsReadBackByTheDumper)
{
  auto const sim = run_art(simulate_fcl, { "-o", "run.root" });
  ASSERT_EQ(sim.status, 0) << sim.out << sim.err;
  auto const file = (sim.dir / "run.root").string();
  ASSERT_TRUE(std::filesystem::exists(file));
  // The job has no output module: -o says what it does instead.
  EXPECT_NE(sim.err.find("art: -o run.root: the configuration has no output module; every event "
                         "is written by a RootOutput (outputs.out1) on an end path of its own"),
            std::string::npos)
    << sim.err;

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
    // Both streams are searched together, so the file may be named once in the whole output, not
    // once in each.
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
    ASSERT_TRUE(job.wait_for_stderr("Begin processing the 20th record"));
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
  ASSERT_TRUE(first.wait_for_stderr("Begin processing the 10th record"));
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
  // (Both jobs write into the same folder's stderr.txt: the first job's later progress lines
  // land there too, its first was written before the second job started.)
  EXPECT_EQ(count(second.out + second.err, "Begin processing the 1st record"), 0u) << second.err;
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

// A file being written is, at every moment, a whole ROOT file as of its last save: copies taken
// at random moments and the files of jobs killed at random points all read, with RootInput,
// art-provenance and the Python reader, and hold at least the events of the runs that ended
// (each run's end saves) before the kill.
TEST(Jobs, TheTemporaryFileReadsAtEveryMomentAndAfterAKill)
{
  std::mt19937 random{ 31 };
  std::string const job_fcl = R"(process_name: DAQ
source: { module_type: DAQSimulator numberEventsInRun: 15 record_length: 200 }
physics: { analyzers: { livetime: { module_type: MonitorLiveTime } } e: [livetime, out] }
services: { DBInterface: { } }
outputs: { out: { module_type: RootOutput fileName: "run.root" autosaveSeconds: 0.2 } }
)";
  auto const copies = trevan::test::fresh_dir("trevan-autosave");
  std::vector<std::pair<std::filesystem::path, long>> files; // file, events it must hold
  std::vector<std::filesystem::path> job_dirs;
  for (int job_number = 0; job_number < 3; ++job_number) {
    auto job = trevan::test::start_art(job_fcl);
    job_dirs.push_back(job.dir);
    ASSERT_TRUE(job.wait_for_stderr("Begin processing the 20th record"))
      << trevan::test::slurp(job.dir / "stderr.txt");
    std::filesystem::path temporary;
    for (auto const& f : std::filesystem::directory_iterator(job.dir))
      if (f.path().extension() == ".tmp") temporary = f.path();
    ASSERT_FALSE(temporary.empty());
    // Copies at random moments, then a SIGKILL at a random point.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(
        std::chrono::milliseconds{ std::uniform_int_distribution<int>{ 1, 300 }(random) });
      auto const copy =
        copies / ("job" + std::to_string(job_number) + "-copy" + std::to_string(i) + ".root");
      std::filesystem::copy_file(temporary, copy);
      files.emplace_back(copy, 1);
    }
    std::this_thread::sleep_for(
      std::chrono::milliseconds{ std::uniform_int_distribution<int>{ 1, 300 }(random) });
    kill(job.pid, SIGKILL);
    auto const killed = job.finish();
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    // Every run before the one whose summary was printed last had its end saved.
    long const runs_ended = static_cast<long>(count(killed.out, "missing time: "));
    files.emplace_back(temporary, std::max(1L, 15 * (runs_ended - 1)));
  }
  for (auto const& [file, at_least] : files) {
    SCOPED_TRACE(file.string());
    auto const read = read_with_all(file);
    ASSERT_EQ(read.job.status, 0) << read.job.err;
    EXPECT_GE(static_cast<long>(count(read.job.out, "PRINCIPAL TYPE: Event")), at_least);
    EXPECT_EQ(read.provenance.first, 0) << read.provenance.second;
    EXPECT_NE(read.provenance.second.find("DAQ"), std::string::npos) << read.provenance.second;
    if (read.reader.first >= 0) {
      EXPECT_EQ(read.reader.first, 0) << read.reader.second;
      EXPECT_GE(std::atol(read.reader.second.c_str()), at_least) << read.reader.second;
    }
  }
  for (auto const& d : job_dirs)
    std::filesystem::remove_all(d);
  std::filesystem::remove_all(copies);
}

// Damaged files: RootInput, art-provenance and the Python reader name the file and what is
// wrong, and never crash: fields of the header and of a basket's key (the structure check),
// and seeded single-byte flips anywhere in a compressed and in an uncompressed file without
// its checksum beside it (the records' CRC-32 find what the structure does not); a harmless
// flip reads every event.
TEST(Jobs, DamagedFilesGetOneClearErrorAndNeverACrash)
{
  auto const sim = run_art(R"(process_name: DAQ
source: { module_type: DAQSimulator maxEvents: 4 record_length: 200 }
outputs: { z: { module_type: RootOutput fileName: "run.root" }
           u: { module_type: RootOutput fileName: "raw.root" compressionLevel: 0 } }
physics: { e: [z, u] }
)");
  ASSERT_EQ(sim.status, 0) << sim.err;
  std::string const compressed = trevan::test::slurp(sim.dir / "run.root");
  std::string const uncompressed = trevan::test::slurp(sim.dir / "raw.root");
  ASSERT_GT(compressed.size(), 1000u);
  ASSERT_GT(uncompressed.size(), 4 * compressed.size() / 3);
  auto with = [&](std::size_t at, std::string const& bytes) {
    std::string d = compressed;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string says; // empty: a seeded flip, any clear answer
  };
  std::string const far{ "\x7f\xff\xff\x00", 4 };
  // The first basket's key: its class name is 34 bytes into it, after its sizes and its
  // positions (8 bytes each: the key's version is above 1000).
  auto const basket = compressed.find("\x07TBasket") - 34;
  ASSERT_GT((static_cast<unsigned char>(compressed[basket + 4]) << 8) |
              static_cast<unsigned char>(compressed[basket + 5]),
            1000);
  std::vector<Case> cases{ { "first record", with(8, far), "first record outside the file" },
                           { "free list size", with(20, "\xff\xff\xff\xf0"), "list of free space" },
                           { "name record", with(28, std::string(4, '\0')), "name record" },
                           { "basket's size", with(basket, far), "runs past the end" },
                           { "basket's position", with(basket + 25, "\x01"),
                             "gives another position as its own" } };
  std::mt19937 random{ 31 };
  for (auto const* file : { &compressed, &uncompressed })
    for (int i = 0; i < 14; ++i) {
      std::size_t const at =
        std::uniform_int_distribution<std::size_t>{ 4, file->size() - 1 }(random);
      std::string d = *file;
      d[at] = static_cast<char>(d[at] ^ (1 << std::uniform_int_distribution<int>{ 0, 7 }(random)));
      cases.push_back({ (file == &compressed ? "compressed" : "uncompressed") +
                          std::string{ ", flip at byte " } + std::to_string(at),
                        d, "" });
    }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const file = sim.dir / "damaged.root";
    std::ofstream{ file, std::ios::binary } << c.bytes;
    auto const read = read_with_all(file);
    // Never a crash; a failure names the file; a success reads every event.
    EXPECT_LT(read.job.status, 128) << read.job.err;
    EXPECT_LT(read.provenance.first, 128) << read.provenance.second;
    EXPECT_LT(read.reader.first, 128) << read.reader.second;
    if (read.job.status != 0) {
      EXPECT_NE(read.job.err.find("\"" + file.string() + "\""), std::string::npos) << read.job.err;
    } else {
      EXPECT_EQ(count(read.job.out, "PRINCIPAL TYPE: Event"), 4u);
    }
    if (read.provenance.first != 0) {
      EXPECT_NE(read.provenance.second.find("\"" + file.string() + "\""), std::string::npos)
        << read.provenance.second;
    }
    if (read.reader.first > 0) {
      EXPECT_TRUE(std::regex_search(
        read.reader.second,
        std::regex{ "trevan_files\\.reader\\.(Damaged|Event)FileError: " + file.string() }))
        << read.reader.second;
    } else if (read.reader.first == 0) {
      EXPECT_EQ(read.reader.second, "4\n");
    }
    if (!c.says.empty()) {
      EXPECT_NE(read.job.err.find("\" is damaged: "), std::string::npos) << read.job.err;
      EXPECT_NE(read.job.err.find(c.says), std::string::npos) << read.job.err;
      EXPECT_NE(read.provenance.second.find(c.says), std::string::npos) << read.provenance.second;
      EXPECT_NE(read.reader.second.find(c.says), std::string::npos) << read.reader.second;
    }
  }
  std::filesystem::remove_all(sim.dir);
}

// Every event file has its SHA-256 beside it, in the form sha256sum checks; the readers refuse
// a file whose bytes changed since, naming it, and one whose checksum file is damaged.
TEST(Jobs, EventFilesCarryAChecksumThatTheReadersVerify)
{
  auto const sim = run_art(
    "process_name: DAQ\nsource: { module_type: DAQSimulator maxEvents: 4 record_length: 200 }\n",
    { "-o", "run.root" });
  ASSERT_EQ(sim.status, 0) << sim.err;
  auto const file = sim.dir / "run.root";
  auto const sidecar = sim.dir / "run.root.sha256";
  ASSERT_TRUE(std::filesystem::exists(sidecar));
  auto const checked = shell("cd '" + sim.dir.string() + "' && sha256sum -c run.root.sha256",
                             sim.dir / "sha256sum.txt");
  EXPECT_EQ(checked.first, 0) << checked.second;
  EXPECT_EQ(checked.second, "run.root: OK\n");
  for (auto const& f : std::filesystem::directory_iterator(sim.dir))
    EXPECT_EQ(f.path().string().find(".tmp"), std::string::npos) << f.path();

  auto const good = read_with_all(file);
  EXPECT_EQ(good.job.status, 0) << good.job.err;
  EXPECT_EQ(good.provenance.first, 0) << good.provenance.second;
  if (good.reader.first >= 0) {
    EXPECT_EQ(good.reader.second, "4\n");
  }

  // One byte of the file's middle changed (within a basket), then the checksum file damaged.
  std::string const whole = trevan::test::slurp(file);
  std::string changed = whole;
  changed[changed.size() / 2] ^= 0x10;
  std::ofstream{ file, std::ios::binary } << changed;
  std::string const mismatch = "\"" + file.string() + "\" is damaged: its SHA-256, ";
  auto const bad = read_with_all(file);
  EXPECT_EQ(bad.job.status, 1) << bad.job.err;
  EXPECT_NE(bad.job.err.find("RootInput: " + mismatch), std::string::npos) << bad.job.err;
  EXPECT_NE(bad.job.err.find("records, " + trevan::test::slurp(sidecar).substr(0, 64) +
                             ": its bytes changed after it was written"),
            std::string::npos)
    << bad.job.err;
  EXPECT_EQ(bad.provenance.first, 1);
  EXPECT_NE(bad.provenance.second.find("art-provenance: " + mismatch), std::string::npos)
    << bad.provenance.second;
  if (bad.reader.first >= 0) {
    EXPECT_EQ(bad.reader.first, 1);
    EXPECT_NE(bad.reader.second.find("DamagedFileError: " + file.string() +
                                     " is damaged: its "
                                     "SHA-256, "),
              std::string::npos)
      << bad.reader.second;
  }

  std::ofstream{ file, std::ios::binary } << whole;
  std::ofstream{ sidecar } << "not a checksum\n";
  auto const damaged = read_with_all(file);
  EXPECT_NE(damaged.job.err.find("its checksum file \"run.root.sha256\" is damaged"),
            std::string::npos)
    << damaged.job.err;
  EXPECT_NE(damaged.provenance.second.find("its checksum file \"run.root.sha256\" is damaged"),
            std::string::npos)
    << damaged.provenance.second;
  if (damaged.reader.first >= 0) {
    EXPECT_NE(damaged.reader.second.find("its checksum file \"run.root.sha256\" is damaged"),
              std::string::npos)
      << damaged.reader.second;
  }
  // Told not to verify, RootInput reads the file.
  auto const unverified = read_with_all(file, "source: { module_type: RootInput fileNames: [\"" +
                                                file.string() + "\"] verifyChecksums: false }\n");
  EXPECT_EQ(unverified.job.status, 0) << unverified.job.err;
  EXPECT_EQ(count(unverified.job.out, "PRINCIPAL TYPE: Event"), 4u);
  std::filesystem::remove_all(sim.dir);
}

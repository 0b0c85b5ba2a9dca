// The provenance trees of event files: every record written reads back as it was, files of the
// older layout (without ids, histories, modules or products) read with what they have, and
// files merged by ROOT's hadd keep one history per input, each record once.

#include "io/ProvenanceIO.h"

#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"
#include "test/common/TempDir.h"

#include <TFile.h>
#include <TTree.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

  namespace fs = std::filesystem;

  // The parameter set id and the host are built from the id, so two calls with the same name and
  // id give equal processes. process("RECO", "reco1") and process("RECO", "reco2") differ in
  // processID, parameterSetID and host, while the configuration text, which depends on the name
  // alone, is the same.
  art::ProcessConfiguration process(std::string const& name, std::string const& id)
  {
    art::ProcessConfiguration p;
    p.processName = name;
    p.releaseVersion = "v2.1";
    p.configuration = "process_name: " + name + "\nsource: { }\n";
    p.processID = id;
    p.parameterSetID = "ps-" + id;
    p.host = "node-" + id;
    p.user = "shifter";
    p.startTime = "2027-01-03T01:00:00Z";
    p.rootVersion = "6.40/00";
    p.conditionsBackend = "sqlite";
    p.conditionsDatabase = "SQLite file /data/conditions.sqlite";
    return p;
  }

  // A job RECO (id `reco`) that read one file of the history DAQ -> RAW.
  art::JobProvenance reco_job(std::string const& reco, std::string const& raw_file)
  {
    art::JobProvenance j;
    j.setCurrentProcess(process("RECO", reco));
    j.addHistory({ process("DAQ", "daq"), process("RAW", "raw") });
    // The size does not fit in 32 bits (the limit is about 4.29e9), so a narrower type anywhere
    // between writing and reading would change it.
    j.addInputFile({ "RECO", raw_file, reco, "/data/" + raw_file, 123456789012LL,
                     "0f6a52c4-1e8b-11ef-9a3c-0242ac120002", "sha256:" + std::string(64, 'a') });
    j.noteConditionsRow("vantor.ser", 4, 6001);
    j.noteModule("wave", "OnlineWaveform", "ps-wave");
    j.addModule({ "DAQ", "daq", "source", "DAQSimulator", "ps-sim" });
    j.addProduct({ "DAQ", "daq", "artdaqFragments_daq_V1720_DAQ.", "source", {} });
    // Two parents are given, but only the V1720 product has a record of its own from addProduct.
    // The V1495 one is known by name alone, so the job holds two products, not three.
    j.noteMade({ "zorv::Online::Waveforms", "wave", "", "RECO" }, "wave",
               { { "std::vector<artdaq::Fragment>", "daq", "V1720", "DAQ" },
                 { "std::vector<artdaq::Fragment>", "daq", "V1495", "DAQ" } });
    return j;
  }

  // The ASSERT needs a function that returns void, and it leaves this function only: the calling
  // test runs on after a failure here.
  void write(fs::path const& path, art::JobProvenance const& j)
  {
    TFile f{ path.c_str(), "RECREATE" };
    ASSERT_FALSE(f.IsZombie());
    art::io::write_provenance(f, j);
    f.Close();
  }

  // Returns the provenance exactly as the file gives it, because no current process is set on the
  // result. It uses EXPECT since ASSERT cannot stand in a function that returns a value. The path
  // is passed on as the name that error messages show.
  art::JobProvenance read(fs::path const& path)
  {
    art::JobProvenance j;
    TFile f{ path.c_str(), "READ" };
    EXPECT_FALSE(f.IsZombie()) << path;
    art::io::read_provenance(f, path.string(), j);
    return j;
  }

  // Turns each history into one string of name/id pairs, each followed by a space, so a test can
  // compare order and identity at a glance: "DAQ/daq RAW/raw RECO/reco1 ". The trailing space is
  // part of the expected texts.
  std::vector<std::string> lines(std::vector<std::vector<art::ProcessConfiguration>> const& hs)
  {
    std::vector<std::string> out;
    for (auto const& h : hs) {
      std::string line;
      for (auto const& p : h)
        line += p.processName + "/" + p.processID + " ";
      out.push_back(line);
    }
    return out;
  }

  // Runs the real hadd through the shell. Paths are put in single quotes, so they must not contain
  // one themselves; -f lets it overwrite an existing output. What it prints goes to a .log file
  // beside the output.
  void hadd(fs::path const& out, std::vector<fs::path> const& in)
  {
    std::string cmd = "'" HADD_EXE "' -f '" + out.string() + "'";
    for (auto const& p : in)
      cmd += " '" + p.string() + "'";
    cmd += " > '" + out.string() + ".log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

}

// Compares each kind of record through the getters of the written and the read object, then checks
// a few values against literals, so that a loss on both sides would not pass as equality.
TEST(ProvenanceFiles, EveryRecordReadsBackAsItWasWritten)
{
  auto const dir = trevan::test::make_temp_dir("trevan-provenance");
  auto const written = reco_job("reco1", "raw.root");
  write(dir / "reco.root", written);
  auto const got = read(dir / "reco.root");
  EXPECT_EQ(got.histories(), written.histories());
  EXPECT_EQ(got.history(), written.history());
  EXPECT_EQ(got.inputFiles(), written.inputFiles());
  EXPECT_EQ(got.conditions(), written.conditions());
  EXPECT_EQ(got.modules(), written.modules());
  EXPECT_EQ(got.products(), written.products());
  ASSERT_EQ(got.products().size(), 2u);
  // Parents come back as branch names in the order they were noted: the vector of artdaq::Fragment
  // with label daq, instance V1720 and process DAQ becomes "artdaqFragments_daq_V1720_DAQ.", with
  // the final dot.
  EXPECT_EQ(got.products()[1].parents,
            (std::vector<std::string>{ "artdaqFragments_daq_V1720_DAQ.",
                                       "artdaqFragments_daq_V1495_DAQ." }));
  EXPECT_EQ(got.inputFiles()[0].size, 123456789012LL);
  fs::remove_all(dir);
}

TEST(ProvenanceFiles, MergedByHaddOneHistoryPerInputAndEachRecordOnce)
{
  auto const dir = trevan::test::make_temp_dir("trevan-provenance");
  // Two reconstructions of the same raw file: DAQ and RAW are shared, RECO differs.
  auto const a = reco_job("reco1", "raw.root");
  auto const b = reco_job("reco2", "raw.root");
  write(dir / "a.root", a);
  write(dir / "b.root", b);
  hadd(dir / "ab.root", { dir / "a.root", dir / "b.root" });
  auto const merged = read(dir / "ab.root");
  EXPECT_EQ(lines(merged.histories()), (std::vector<std::string>{ "DAQ/daq RAW/raw RECO/reco1 ",
                                                                  "DAQ/daq RAW/raw RECO/reco2 " }));
  // The two files hold six process entries, three each. DAQ and RAW are equal in both and count
  // once, which leaves DAQ, RAW and the two RECO processes.
  EXPECT_EQ(merged.history().size(), 4u);
  // Both records name the same raw file with the same size and GUID; they stay apart because the
  // reading process differs, reco1 in one and reco2 in the other. The conditions rows are likewise
  // equal in table, id and run and are kept once per RECO.
  EXPECT_EQ(merged.inputFiles().size(), 2u);
  EXPECT_EQ(merged.conditions().size(), 2u);
  // The DAQ's module and product once, each reconstruction's module and product once.
  EXPECT_EQ(merged.modules().size(), 3u);
  EXPECT_EQ(merged.products().size(), 3u);

  // The same file merged with itself (or a copy of it) is one history.
  hadd(dir / "aa.root", { dir / "a.root", dir / "a.root" });
  // The merged file holds the records of a.root twice, so equality with the single original shows
  // that reading drops repeated ones.
  auto const same = read(dir / "aa.root");
  EXPECT_EQ(same.histories(), a.histories());
  EXPECT_EQ(same.inputFiles(), a.inputFiles());
  EXPECT_EQ(same.products(), a.products());

  // A job that reads the merged file writes both histories, each ending with it.
  art::JobProvenance next;
  // The helper read() would not do here: its result has no current process, and COPY has to be set
  // for it to be added at the end of each history.
  next.setCurrentProcess(process("COPY", "copy"));
  {
    TFile f{ (dir / "ab.root").c_str(), "READ" };
    art::io::read_provenance(f, "ab.root", next);
  }
  EXPECT_EQ(lines(next.histories()),
            (std::vector<std::string>{ "DAQ/daq RAW/raw RECO/reco1 COPY/copy ",
                                       "DAQ/daq RAW/raw RECO/reco2 COPY/copy " }));
  fs::remove_all(dir);
}

// Builds the old trees by hand with plain ROOT calls, then checks both the reader and the
// art-provenance program on the same file.
TEST(ProvenanceFiles, OlderFilesReadWithWhatTheyHave)
{
  auto const dir = trevan::test::make_temp_dir("trevan-provenance");
  // The layout of old: three trees of names and texts. Two files of it merged by hadd hold
  // DAQ, RECO, DAQ, RECO (the second RECO configured otherwise).
  auto const path = dir / "old.root";
  {
    // Opening the file makes it ROOT's current directory, so the trees created below attach to it
    // and f.Write() stores them all. The branches point at these local variables; each Fill()
    // takes whatever they hold at that moment.
    TFile f{ path.c_str(), "RECREATE" };
    std::string process, version, configuration, name, table;
    Long64_t id = 0, run = 0;
    TTree history{ "ProcessHistory", "" };
    history.Branch("processName", &process);
    history.Branch("releaseVersion", &version);
    history.Branch("configuration", &configuration);
    int recos = 0;
    for (auto const* row : { "DAQ", "RECO", "DAQ", "RECO" }) {
      process = row;
      version = "v1.0";
      // The counter is touched only for RECO rows, as && stops early for DAQ. The first RECO sees
      // 0 and gets no suffix, the second sees 1 and becomes "process_name: RECO # 2"; both DAQ
      // rows stay identical.
      configuration = "process_name: " + process + (process == "RECO" && recos++ ? " # 2" : "");
      history.Fill();
    }
    TTree inputs{ "InputFiles", "" };
    inputs.Branch("processName", &process);
    inputs.Branch("fileName", &name);
    process = "RECO";
    name = "raw.root";
    inputs.Fill();
    TTree conditions{ "Conditions", "" };
    conditions.Branch("processName", &process);
    conditions.Branch("table", &table);
    conditions.Branch("id", &id);
    conditions.Branch("run", &run);
    table = "vantor.livetime";
    id = 2;
    run = 6001;
    conditions.Fill();
    f.Write();
    f.Close();
  }
  auto const got = read(path);
  auto const histories = got.histories();
  // The rows carry no history number, so the reader has to split DAQ, RECO, DAQ, RECO into two
  // histories of two itself. These size checks are ASSERTs because the lines below index into the
  // result.
  ASSERT_EQ(histories.size(), 2u);
  ASSERT_EQ(histories[0].size(), 2u);
  ASSERT_EQ(histories[1].size(), 2u);
  EXPECT_EQ(histories[0][0], histories[1][0]) << "the same DAQ process";
  // The file has no ids, yet the processes must get distinct ones. The two RECO rows agree in name
  // and version and differ in the configuration text alone.
  EXPECT_NE(histories[0][1].processID, histories[1][1].processID);
  EXPECT_EQ(histories[0][1].configuration, "process_name: RECO");
  EXPECT_TRUE(histories[0][1].host.empty());
  ASSERT_EQ(got.inputFiles().size(), 1u);
  EXPECT_EQ(got.inputFiles()[0].fileName, "raw.root");
  // The old record names just "RECO", which fits two processes here; it is given to the first of
  // them.
  EXPECT_EQ(got.inputFiles()[0].processID, histories[0][1].processID);
  // A size of -1 marks one that was not recorded, which keeps it apart from a real size of 0.
  EXPECT_EQ(got.inputFiles()[0].size, -1);
  ASSERT_EQ(got.conditions().size(), 1u);
  EXPECT_EQ(got.conditions()[0].run, 6001);
  EXPECT_TRUE(got.modules().empty());
  EXPECT_TRUE(got.products().empty());

  // art-provenance shows what there is.
  auto const text = dir / "text.txt";
  ASSERT_EQ(std::system(("'" TREVAN_BINARY_DIR "/bin/art-provenance' '" + path.string() + "' > '" +
                         text.string() + "' 2>&1")
                          .c_str()),
            0);
  std::ifstream in{ text };
  std::string const shown{ std::istreambuf_iterator<char>{ in }, {} };
  // The number in "RECO (2)" is the process's place in the list: DAQ is 1, the first RECO 2, the
  // second 3. It tells apart two processes of the same name.
  for (auto const* expected :
       { "1. DAQ (release v1.0)", "(written before hosts, ids and databases were recorded)",
         "Histories: 2", "RECO (2) read raw.root", "RECO (2) read vantor.livetime id 2 (run 6001)",
         "Products: 0" })
    EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
  fs::remove_all(dir);
}

TEST(ProvenanceFiles, TreesThatAreNotProvenanceAreRefusedClearly)
{
  auto const dir = trevan::test::make_temp_dir("trevan-provenance");
  auto const path = dir / "odd.root";
  {
    TFile f{ path.c_str(), "RECREATE" };
    std::string process = "RECO";
    // The branch has the expected name but holds a double where the reader expects a string.
    double version = 1.5;
    TTree history{ "ProcessHistory", "" };
    history.Branch("processName", &process);
    history.Branch("releaseVersion", &version);
    history.Fill();
    f.Write();
    f.Close();
  }
  // A try block rather than EXPECT_THROW, because the category and the text are checked too: the
  // message must name both the tree and the file. FAIL() returns from the test at once if nothing
  // is thrown.
  try {
    read(path);
    FAIL() << "a release version that is a number must be refused";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "FileReadError");
    EXPECT_NE(e.explain_self().find("the ProcessHistory tree of \"" + path.string() + "\""),
              std::string::npos)
      << e.explain_self();
  }
  fs::remove_all(dir);
}

// The provenance that real jobs of the art executable leave in their files, as art-provenance
// shows it: the data acquisition's process before the simulating job's, each process's host,
// user, ids and conditions database, the input files by path, size and UUID, each product's
// module and parents; files merged by hadd and the jobs that read them keep one history per
// input; and no secret of the database connection anywhere in the file.

#include "canvas/Persistency/Provenance/ParameterSetID.h"
#include "fhiclcpp/ParameterSet.h"
#include "test/common/JobRunner.h"
#include "test/common/PgTestServer.h"

#include <TFile.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace {

  namespace fs = std::filesystem;
  using trevan::test::run_art;
  using trevan::test::slurp;

  // The configuration names only the process RAW. The DAQ process that the tests expect ahead of
  // it comes from the DAQSimulator source.
  std::string const raw_fcl = R"(
process_name: RAW
source: { module_type: DAQSimulator maxEvents: 4 }
physics: { e: [ out ] }
outputs: { out: { module_type: RootOutput fileName: "raw.root" } }
)";

  // Splices the two file names into the FHiCL text by closing and reopening the raw string around
  // them, so `raw.root` ends up between the quotes of fileNames. The output commands apply in
  // order: everything is kept, then products with the label daq are dropped. The raw fragments are
  // therefore not in the output, yet its provenance must still name them as parents.
  std::string reco_fcl(std::string const& input, std::string const& output)
  {
    return R"(
process_name: RECO
source: { module_type: RootInput fileNames: [ ")" +
           input + R"(" ] }
services: { DBInterface: { } }
physics: {
  producers: {
    waveform: { module_type: OnlineWaveform }
    cluster: { module_type: OnlineCluster mov_avg: 32 stairs: 32 gwidth_us: 2 delta: 2 threshold: 0.5 }
  }
  reco: [ waveform, cluster ]
  e: [ out ]
}
outputs: { out: { module_type: RootOutput fileName: ")" +
           output + R"(" outputCommands: [ "keep *", "drop *_daq_*_*" ] } }
)";
  }

  // What art-provenance prints for the file, with its options.
  std::string provenance(fs::path const& file, std::string const& options = "--no-config")
  {
    // The printed text goes to a file next to the input, which the next call for the same file
    // overwrites. Errors are captured in it as well, and the text is returned even when the
    // program fails, so later checks can show it.
    auto const out = file.string() + ".provenance.txt";
    std::string const cmd = "'" TREVAN_BINARY_DIR "/bin/art-provenance' " + options + " '" +
                            file.string() + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(out);
    return slurp(out);
  }

  // Each entry is searched for on its own, so their order is not checked. An entry with line
  // breaks in it pins down neighbouring lines, such as a product and the module that made it.
  void expect_lines(std::string const& text, std::vector<std::string> const& expected)
  {
    for (auto const& e : expected)
      EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\n" << text;
  }

  std::string this_host()
  {
    // The buffer starts as zeros and its last byte is never offered to gethostname, so the name
    // ends in a zero even if it was cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }

  std::string this_user()
  {
    // Looks up the effective user, and gives an empty name when the user database has no entry for
    // it.
    auto const* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
  }

}

TEST(ProvenanceJobs, AReconstructedFileTellsHowEachProductWasMade)
{
  auto const raw = run_art(raw_fcl);
  ASSERT_EQ(raw.status, 0) << raw.err;
  // Passing raw.dir runs this job in the directory of the first one, where the relative name
  // raw.root can be found. The later jobs do the same.
  auto const reco = run_art(reco_fcl("raw.root", "reco.root"), {}, {}, raw.dir);
  ASSERT_EQ(reco.status, 0) << reco.err;
  // Recorded paths are compared as text below, so symbolic links in the directory's path have to
  // be resolved first.
  auto const dir = fs::canonical(raw.dir);

  std::string guid;
  {
    TFile f{ (dir / "raw.root").c_str(), "READ" };
    guid = f.GetUUID().AsString();
  }
  // The id comes from the module's own parameters, not from its label. This text must match the
  // waveform block in reco_fcl: a parameter added there changes the id and has to be added here
  // too.
  auto const wave_id =
    art::parameterSetID(fhicl::ParameterSet::make("module_type: OnlineWaveform"));
  auto const text = provenance(dir / "reco.root");
  // Values that vary by run are taken from the machine and the raw file itself, while the start
  // time is matched only by the first two digits of its year. The checksum file begins with the 64
  // hex digits of the SHA-256, and the rest of it is cut off.
  expect_lines(
    text,
    { "1. DAQ (release ", "2. RAW (release ", "3. RECO (release ",
      "host " + this_host() + ", user " + this_user() + ", started 20", "conditions database: none",
      "conditions database: sqlite, SQLite file " + (dir / "conditions.sqlite").string(),
      "RECO read raw.root\n       path " + (dir / "raw.root").string() + ", " +
        std::to_string(fs::file_size(dir / "raw.root")) + " bytes, GUID " + guid +
        ", checksum sha256:" + slurp(dir / "raw.root.sha256").substr(0, 64) + "\n",
      "RECO read vantor.ser id ",
      "artdaqFragments_daq_V1720_DAQ.\n       made by DAQ module source (DAQSimulator, "
      "parameter set ",
      "zorvOnlineWaveforms_waveform__RECO.\n       made by RECO module waveform (OnlineWaveform, "
      "parameter set " +
        wave_id + ")\n       read artdaqFragments_daq_V1720_DAQ.\n",
      "zorvOnlineClusters_cluster__RECO.\n       made by RECO module cluster (OnlineCluster",
      "artTriggerResults_TriggerResults__RAW.\n       made by RAW module TriggerResults\n" });
  EXPECT_EQ(text.find("Histories:"), std::string::npos) << "one history: no list of them";
  // The cluster's ancestry down to the raw fragments.
  auto const cluster = provenance(dir / "reco.root", "--product cluster");
  // Each generation is indented two spaces more than the last: cluster at 2, waveform at 4,
  // fragments at 6. The fragments appear although reco.root no longer holds them.
  expect_lines(cluster, { "Provenance of cluster:\n  zorvOnlineClusters_cluster__RECO.  made by "
                          "RECO module cluster",
                          "\n    zorvOnlineWaveforms_waveform__RECO.  made by RECO module waveform",
                          "\n      artdaqFragments_daq_V1720_DAQ.  made by DAQ module source" });
  // The configuration with each module's own id, and the whole as JSON.
  expect_lines(provenance(dir / "reco.root", ""),
               { "module waveform (OnlineWaveform), parameter set " + wave_id,
                 "module source (RootInput), parameter set ", "module_type: \"OnlineCluster\"" });
  expect_lines(provenance(dir / "reco.root", "--json"),
               { "\"processName\": \"DAQ\"", "\"fileName\": \"raw.root\"",
                 "\"guid\": \"" + guid + "\"", "\"moduleLabel\": \"waveform\"" });

  // Two reconstructions merged by hadd, and a job that reads the merged file.
  auto const again = run_art(reco_fcl("raw.root", "reco2.root"), {}, {}, raw.dir);
  ASSERT_EQ(again.status, 0) << again.err;
  // The cd lets hadd and its output use plain file names in the jobs' directory.
  std::string const hadd = "cd '" + dir.string() +
                           "' && '" HADD_EXE
                           "' -f merged.root reco.root reco2.root > hadd.txt 2>&1";
  ASSERT_EQ(std::system(hadd.c_str()), 0) << slurp(dir / "hadd.txt");
  auto const merged = provenance(dir / "merged.root");
  // The numbers count distinct processes, not places in a history. The second history therefore
  // goes 1, 2, 4: it shares DAQ and RAW with the first and has its own RECO.
  expect_lines(merged, { "Process history (oldest first): 4 processes", "Histories: 2",
                         "1: DAQ (1) -> RAW (2) -> RECO (3)", "2: DAQ (1) -> RAW (2) -> RECO (4)",
                         "RECO (3) read raw.root", "RECO (4) read raw.root" });
  auto const copy = run_art(R"(
process_name: COPY
source: { module_type: RootInput fileNames: [ "merged.root" ] }
physics: { e: [ out ] }
outputs: { out: { module_type: RootOutput fileName: "copy.root" } }
)",
                            {}, {}, raw.dir);
  ASSERT_EQ(copy.status, 0) << copy.err;
  // COPY is one process that ends both histories, so it has the same number 5 in each.
  expect_lines(provenance(dir / "copy.root"),
               { "Histories: 2", "1: DAQ (1) -> RAW (2) -> RECO (3) -> COPY (5)",
                 "2: DAQ (1) -> RAW (2) -> RECO (4) -> COPY (5)", "COPY read merged.root" });
  fs::remove_all(dir);
}

TEST(ProvenanceJobs, NoSecretOfTheDatabaseConnectionReachesTheFile)
{
  auto& server = trevan::test::pg_test_server::shared();
  // The server is shared, so the test works in a database of its own.
  auto const dbname = server.create_database();
  auto const port = std::to_string(server.port());
  // Both secrets are built at run time from the process id, with 12 hex digits each, so a chance
  // match in the file is very unlikely. They differ, so a failure tells which one got through: the
  // connection's password or the one inside the URL.
  std::string const password = "pw-" + art::sha1Hex(std::to_string(::getpid())).substr(0, 12);
  std::string const in_url = "url-" + art::sha1Hex(password).substr(0, 12);
  // The two secrets enter by different ways. The password is given only in the environment, as
  // PGPASSWORD, while the other one stands in the configuration text, which is recorded in the
  // file.
  auto const job = run_art(R"(
process_name: SECRET
# A connection string of another tool, kept in the configuration.
archive: "postgresql://reader:)" +
                             in_url + R"(@archive.lab/runs"
source: { module_type: DAQSimulator maxEvents: 2 }
services: { DBInterface: { backend: "postgresql" host: "127.0.0.1" port: ")" +
                             port + R"(" user: "postgres" dbname: ")" + dbname +
                             R"(" create: true } }
physics: { producers: { waveform: { module_type: OnlineWaveform } } p: [ waveform ] e: [ out ] }
outputs: { out: { module_type: RootOutput fileName: "secret.root" compressionLevel: 0 } }
)",
                           {}, { "PGPASSWORD=" + password });
  ASSERT_EQ(job.status, 0) << job.err;
  auto const file = job.dir / "secret.root";
  // Uncompressed, so that every text in the file is there byte for byte.
  auto const bytes = slurp(file);
  auto const text = provenance(file, "");
  auto const json = provenance(file, "--json");
  // Two secrets in five texts make ten searches: the raw bytes, the printed text, the JSON and the
  // job's own output and error streams.
  for (auto const& secret : { password, in_url })
    for (auto const* where : { &bytes, &text, &json, &job.out, &job.err })
      EXPECT_EQ(where->find(secret), std::string::npos) << secret;
  // Shows that the database and the URL were recorded at all, so the searches above did not pass
  // for lack of content. The URL keeps its user and host and loses only the password.
  expect_lines(text, { "conditions database: postgresql, PostgreSQL database \"" + dbname +
                         "\" on 127.0.0.1:" + port,
                       "archive: \"postgresql://reader@archive.lab/runs\"",
                       "SECRET read vantor.ser id " });
  // Finding a known text in the raw bytes proves that they can be searched. In a compressed file
  // the secrets could go unnoticed.
  EXPECT_NE(bytes.find("PostgreSQL database \"" + dbname + "\""), std::string::npos);
  fs::remove_all(job.dir);
}

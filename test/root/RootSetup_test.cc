// After build/setup.sh, ROOT's own program reads a job's event file without a "no dictionary"
// warning: the dictionaries are found through their .rootmap files. Without it, ROOT warns.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// Runs one ROOT macro twice over the output file of a two-event job, first bare and then after
// sourcing the setup script, and judges both by what ROOT printed. The bare run has to show the
// warning; only then does its absence from the second run mean anything.
TEST(RootSetup, RootReadsOurFilesWithEveryDictionaryAfterTheSetUp)
{
  auto const job = trevan::test::run_art(R"(process_name: RECO
source: { module_type: DAQSimulator maxEvents: 2 }
services: { DBInterface: {} }
physics: { producers: { waveform: { module_type: OnlineWaveform } } t: [waveform] o: [out] }
outputs: { out: { module_type: RootOutput fileName: "reco.root" } }
)");
  ASSERT_EQ(job.status, 0) << job.err;
  std::ofstream{ job.dir / "read.C" }
    << "void read() { TFile f(\"reco.root\"); auto* t = f.Get<TTree>(\"Events\");\n"
       "  printf(\"entries %lld read %d\\n\", t->GetEntries(), t->GetEntry(1) > 0); }\n";
  auto root = [&](std::string const& setup) {
    // Without LD_LIBRARY_PATH the caller's environment cannot supply the libraries to the bare
    // run. Each call overwrites root.log, so the lambda returns its text at once.
    std::string const cmd = "cd '" + job.dir.string() + "' && env -u LD_LIBRARY_PATH sh -c '" +
                            setup + ROOT_EXE " -l -b -q read.C' > root.log 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return trevan::test::slurp(job.dir / "root.log");
  };
  auto const bare = root("");
  EXPECT_NE(bare.find("no dictionary for class"), std::string::npos) << bare;
  auto const set_up = root(". " SETUP_SH " && ");
  // GetEntry returns the number of bytes read, so "read 1" says that the second event gave data.
  EXPECT_NE(set_up.find("entries 2 read 1\n"), std::string::npos) << set_up;
  EXPECT_EQ(set_up.find("Warning"), std::string::npos) << set_up;
  EXPECT_EQ(set_up.find("Error"), std::string::npos) << set_up;
  // After a failure the directory stays, with read.C and root.log in it.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(job.dir);
}

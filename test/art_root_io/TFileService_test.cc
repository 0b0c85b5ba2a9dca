// The TFileService in real jobs: what an analyzer makes lands in its label's folder of the
// file named by fileName or -T, written at the end of the job (also of a failed one) under a
// temporary name first; a job without a file name, or with one that cannot be created, stops
// at its start with one clear line.

#include "test/common/JobRunner.h"

#include <gtest/gtest.h>

#include <TDirectory.h>
#include <TFile.h>
#include <TGraph.h>
#include <TH1.h>
#include <TKey.h>
#include <TTree.h>

#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using trevan::test::run_art;

namespace {

  // run_art hands each entry to the env command before art's name, so this holds for that one job
  // only. The two literals join into one string, which needs TFS_PLUGIN_DIR to be a string literal
  // too.
  std::vector<std::string> const plugin_env{ "ART_PLUGIN_PATH=" TFS_PLUGIN_DIR };

  std::string job(std::string const& extra = "")
  {
    // Both labels run the same module type and so book the same object names; only the label's
    // folder keeps them apart. extra follows the closed physics table, so its lines stand at the
    // top level and must give full dotted names, such as physics.analyzers.second.throw_at.
    return R"(process_name: T
source: { module_type: EmptyEvent maxEvents: 5 }
physics: {
  analyzers: { first: { module_type: TfsFiller } second: { module_type: TfsFiller } }
  e: [ first, second ]
}
)" + extra;
  }

  std::set<std::string> keys(TDirectory& dir)
  {
    std::set<std::string> names;
    // Reads only the keys, not the objects, so the class name is the one stored in the file.
    // Several cycles of one name and class collapse into one entry of the set.
    for (auto* key : TRangeDynCast<TKey>(dir.GetListOfKeys()))
      names.insert(std::string{ key->GetName() } + " " + key->GetClassName());
    return names;
  }

  // Nothing but the final file: no temporary file is left beside it.
  void expect_only(fs::path const& dir, std::set<std::string> const& wanted)
  {
    std::set<std::string> found;
    // run_art puts job.fcl, stdout.txt and stderr.txt in the same folder, hence the filter by
    // extension.
    for (auto const& entry : fs::directory_iterator{ dir })
      if (entry.path().extension() == ".root" || entry.path().extension() == ".tmp")
        found.insert(entry.path().filename().string());
    EXPECT_EQ(found, wanted);
  }

}

TEST(TFileService, EachModuleFillsItsOwnFolderWrittenAtTheEndOfTheJob)
{
  // -T names the file; the same job with services.TFileService.fileName gives the same file.
  for (auto const& [extra, args] :
       { std::pair{ std::string{}, std::vector<std::string>{ "-T", "hist.root" } },
         { "services.TFileService.fileName: \"hist.root\"\n", {} } }) {
    // No folder is passed, so each round gets a fresh one and the second cannot pass on the first
    // one's hist.root.
    auto r = run_art(job(extra), args, plugin_env);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_only(r.dir, { "hist.root" });
    // The file owns the folders and histograms fetched below: they must not be deleted, nor used
    // once file is gone.
    std::unique_ptr<TFile> file{ TFile::Open((r.dir / "hist.root").c_str()) };
    ASSERT_TRUE(file && !file->IsZombie());
    EXPECT_EQ(keys(*file),
              (std::set<std::string>{ "first TDirectoryFile", "second TDirectoryFile" }));
    for (char const* label : { "first", "second" }) {
      SCOPED_TRACE(label);
      auto* folder = file->GetDirectory(label);
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(std::string{ folder->GetTitle() }, std::string{ label } + " (TfsFiller) folder");
      EXPECT_EQ(keys(*folder), (std::set<std::string>{ "detail TDirectoryFile", "events TH1F",
                                                       "numbers TTree", "trend TGraph" }));
      auto* events = folder->Get<TH1>("events");
      ASSERT_NE(events, nullptr);
      EXPECT_EQ(events->GetEntries(), 5);
      // The events are numbered 1 to 5, so the mean is 15 / 5 = 3; twice holds 2, 4, 6, 8 and 10,
      // with mean 30 / 5 = 6.
      EXPECT_DOUBLE_EQ(events->GetMean(), 3.0);
      // The filler passes "event numbers;event;entries"; ROOT takes the parts after the semicolons
      // as axis titles.
      EXPECT_STREQ(events->GetTitle(), "event numbers");
      auto* twice = folder->Get<TH1>("detail/twice");
      ASSERT_NE(twice, nullptr);
      EXPECT_EQ(twice->GetEntries(), 5);
      EXPECT_DOUBLE_EQ(twice->GetMean(), 6.0);
      EXPECT_STREQ(folder->GetDirectory("detail")->GetTitle(), "the details");
      auto* tree = folder->Get<TTree>("numbers");
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(tree->GetEntries(), 5);
      auto* graph = folder->Get<TGraph>("trend");
      ASSERT_NE(graph, nullptr);
      ASSERT_EQ(graph->GetN(), 5);
      // Index 4 is the fifth point, for event 5; the assertion on GetN keeps the index in range.
      EXPECT_EQ(graph->GetY()[4], 5);
    }
    std::error_code ec;
    // HasFailure covers the whole test so far, so a failure in the first round also keeps the
    // second round's folder. With ec, a failed removal does not throw.
    if (!::testing::Test::HasFailure()) fs::remove_all(r.dir, ec);
  }
}

TEST(TFileService, AFailedJobKeepsWhatWasFilledAndABadFileNameStopsTheStart)
{
  // The second analyzer fails at event 3: the file holds the two events before it.
  auto failed =
    run_art(job("physics.analyzers.second.throw_at: 3\n"), { "-T", "hist.root" }, plugin_env);
  // A crash would give 128 plus the signal number instead, so 1 means art ended by itself.
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("planned failure"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("TFileService: the job stopped early; hist.root holds what the "
                            "modules had filled by then"),
            std::string::npos)
    << failed.err;
  expect_only(failed.dir, { "hist.root" });
  {
    std::unique_ptr<TFile> file{ TFile::Open((failed.dir / "hist.root").c_str()) };
    ASSERT_TRUE(file && !file->IsZombie());
    auto* events = file->Get<TH1>("second/events");
    ASSERT_NE(events, nullptr);
    // TfsFiller throws before it fills anything, so event 3 leaves no entry and events 1 and 2
    // remain. What first holds would depend on whether it saw event 3 before the failure.
    EXPECT_EQ(events->GetEntries(), 2);
  }

  // The defaults let a case name only the fields it needs, in the order declared here. Each case
  // must set message, as an empty one would be found in any output.
  struct Case
  {
    char const* name;
    std::string extra = {};
    std::vector<std::string> args = {};
    std::string message = {};
  };
  for (auto const& c : {
         // Here the service is configured without a name; in the next case only the modules'
         // handles ask for it. The misspelled case also gives a valid fileName, so the unknown
         // name alone must stop the job.
         Case{ .name = "no file name",
               .extra = "services.TFileService: {}\n",
               .message = "art: Configuration: TFileService: no file to write to: set "
                          "services.TFileService.fileName or run art with -T <file>" },
         Case{ .name = "used but not configured", .message = "TFileService: no file to write to" },
         Case{ .name = "folder missing",
               .args = { "-T", "no/such/folder/hist.root" },
               .message = "art: FileOpenError: TFileService: cannot create "
                          "\"no/such/folder/hist.root\"" },
         Case{ .name = "a misspelled parameter",
               .extra = "services.TFileService: { fileNmae: \"h.root\" fileName: \"h.root\" }\n",
               .message = "unknown parameter \"fileNmae\" for service TFileService; known: "
                          "fileName; did you mean \"fileName\"?" },
       }) {
    SCOPED_TRACE(c.name);
    auto r = run_art(job(c.extra), c.args, plugin_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    expect_only(r.dir, {});
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(r.dir, ec);
  }
  std::error_code ec;
  // Removed only now, so that a failure in any of the cases above keeps this folder as well.
  if (!::testing::Test::HasFailure()) fs::remove_all(failed.dir, ec);
}

// Bad input files and unwritable products end in one clear cet::exception that names the file,
// and nothing else on standard error.

#include "test/io/Plugins.h"

#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "test/common/JobRunner.h"

#include <TFile.h>
#include <TH1F.h>
#include <TTree.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

  namespace fs = std::filesystem;
  using trevan::test::fhicl_names;

  // Collects what is written to file descriptor 2 (ROOT writes its messages there) while alive.
  class StderrCapture
  {
  public:
    // The order of steps matters. Flushing first sends text already buffered to the old target,
    // and the duplicate keeps that target reachable for the restore. Opening with "w" empties the
    // file, so a second capture under the same path starts from nothing.
    explicit StderrCapture(fs::path const& file)
      : file_{ file }
    {
      std::fflush(stderr);
      saved_ = dup(2);
      FILE* f = std::fopen(file.c_str(), "w");
      dup2(fileno(f), 2);
      // Descriptor 2 now refers to the opened file by itself, so closing the stream drops only the
      // spare descriptor and the capture goes on.
      std::fclose(f);
    }
    // Restores descriptor 2 and returns the whole text captured. The flush comes before the
    // restore, or text still buffered would go to the real standard error and be missing from the
    // result. Later calls skip the restore and just read the file again, which lets the destructor
    // call it after a test already has.
    std::string finish()
    {
      if (saved_ >= 0) {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
      }
      return trevan::test::slurp(file_);
    }
    // Puts standard error back when a test leaves the scope early, through an exception or a
    // failed ASSERT.
    ~StderrCapture() { finish(); }

  private:
    fs::path file_;
    // The duplicate of the original descriptor 2; -1 means there is nothing left to restore.
    int saved_ = -1;
  };

  // A valid event file with a few events, written by RootOutput.
  void write_events(std::string const& path, int n)
  {
    auto out = trevan::test::make_output("RootOutput", "fileName: \"" + path + "\"");
    for (int i = 1; i <= n; ++i) {
      // Events are numbered from 1 within run 1, subrun 0: n = 2 gives events 1 and 2.
      art::EventPrincipal ep{ art::EventID{ 1, 0, static_cast<art::EventNumber_t>(i) } };
      ep.put(std::make_unique<std::vector<artdaq::Fragment>>(3), "maker", "", "TEST");
      out->doEvent(ep);
    }
    // Needed before the file is read: the output appears under its final name only once the job
    // has ended.
    out->doEndJob();
  }

  // An event file whose product class has no dictionary here: written by a plain ROOT
  // session that declares the class itself.
  void write_foreign_product(fs::path const& dir, std::string const& path)
  {
    // ROOT runs the function named like the macro file, so "foreign.C" and foreign() must keep the
    // same name.
    auto const macro = dir / "foreign.C";
    // The temporary stream closes at the end of this statement, so the macro is complete on disk
    // before the command below starts ROOT.
    std::ofstream{ macro } << R"(
namespace other { struct Thing { int a; float b; }; }
namespace art {
  struct EDProduct { virtual ~EDProduct() {} };
  template <class T> struct Wrapper : EDProduct { bool present = true; T obj; };
}
void foreign(const char* path)
{
  TFile f(path, "RECREATE");
  TTree t("Events", "events");
  struct { ULong64_t time; UInt_t run, subRun, event; } aux{0, 1, 0, 1};
  t.Branch("EventAuxiliary", &aux, "time/l:run/i:subRun/i:event/i");
  auto* w = new art::Wrapper<other::Thing>();
  t.Branch("otherThing_maker__OTHER.", &w);
  t.Fill();
  t.Write();
}
)";
    // The single quotes keep the shell away from the parentheses and double quotes, which ROOT
    // needs to see as a call with a string argument. A separate process keeps the class
    // declaration out of this one, where it must stay unknown. Both output streams go to the log,
    // which is printed if the command fails.
    std::string const cmd = std::string{ ROOT_EXE } + " -b -q -l '" + macro.string() + "(\"" +
                            path + "\")' > " + (dir / "foreign.log").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << trevan::test::slurp(dir / "foreign.log");
  }

  // Gives each test a directory of its own: gtest builds a new fixture object per test, so dir_ is
  // made afresh and removed with all its contents afterwards.
  class Errors : public ::testing::Test
  {
  protected:
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(std::string const& name) const { return (dir_ / name).string(); }
    fs::path dir_ = trevan::test::fresh_dir("trevan-io-errors");
  };

  // One row of the table of bad inputs. The category must match exactly, while the text need only
  // occur somewhere in the message.
  struct BadInput
  {
    char const* what;
    // Gets the directory as well as the target path, because the foreign product case also puts
    // its macro and log there. The missing file case writes nothing.
    std::function<void(fs::path const& dir, std::string const& file)> make; // writes the bad file
    char const* category;
    char const* text;
  };

}

TEST_F(Errors, BadInputFilesGiveOneClearErrorNamingTheFile)
{
  auto write_text = [](std::string const& p, std::string const& content) {
    std::ofstream{ p } << content;
  };
  std::vector<BadInput> const cases{
    { "missing file", [](fs::path const&, std::string const&) {}, "FileOpenError",
      "does not exist" },
    { "directory", [](fs::path const&, std::string const& p) { fs::create_directory(p); },
      "FileOpenError", "is a directory" },
    { "text file", [&](fs::path const&, std::string const& p) { write_text(p, "run 1 event 1\n"); },
      "FileOpenError", "is not a ROOT file" },
    { "empty file", [&](fs::path const&, std::string const& p) { write_text(p, ""); },
      "FileOpenError", "is not a ROOT file" },
    { "ROOT file without events",
      [](fs::path const&, std::string const& p) {
        // The file is declared before the objects written to it, here and in the next case,
        // because they attach to it as ROOT's current directory. Locals are destroyed in reverse
        // order, so they detach before the file closes; otherwise the file would delete objects
        // that live on the stack.
        TFile f{ p.c_str(), "RECREATE" };
        TH1F h{ "h", "", 10, 0, 1 };
        h.Write();
      },
      "FileReadError", "has no Events tree" },
    { "Events tree without EventAuxiliary",
      [](fs::path const&, std::string const& p) {
        TFile f{ p.c_str(), "RECREATE" };
        TTree t{ "Events", "" };
        int x = 0;
        t.Branch("x", &x);
        t.Fill();
        t.Write();
      },
      "FileReadError", "has no EventAuxiliary branch" },
    { "product without dictionary",
      [](fs::path const& dir, std::string const& p) { write_foreign_product(dir, p); },
      "DictionaryNotFound", "otherThing_maker__OTHER. holds art::Wrapper<other::Thing>" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the row's index, so c must stay a reference into cases. The text
    // file, third in the table, becomes bad-2.root. Separate names keep one row's leftovers, such
    // as the directory, out of the next.
    std::string const file =
      path(std::string{ "bad-" } + std::to_string(&c - cases.data()) + ".root");
    // Made before the capture starts, so that messages from writing the file don't count against
    // the reader.
    c.make(dir_, file);
    StderrCapture err{ dir_ / "stderr.txt" };
    try {
      // The source is only constructed, never read: a bad first file has to be reported at this
      // point.
      trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ file }));
      ADD_FAILURE() << "no exception";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), c.category);
      EXPECT_NE(e.explain_self().find(file), std::string::npos) << e.explain_self();
      EXPECT_NE(e.explain_self().find(c.text), std::string::npos) << e.explain_self();
    }
    EXPECT_EQ(err.finish(), "") << "ROOT's own messages on top of the exception";
  }
}

// Files are opened in turn: construction must succeed although the second file is bad, and the two
// good events must be delivered before the third read meets it.
TEST_F(Errors, ABadSecondFileFailsWhenTheSourceReachesIt)
{
  write_events(path("good.root"), 2);
  std::ofstream{ path("bad.root") } << "not ROOT";
  auto source = trevan::test::make_source(
    "RootInput", "fileNames: " + fhicl_names({ path("good.root"), path("bad.root") }));
  ASSERT_TRUE(source->readNext());
  ASSERT_TRUE(source->readNext());
  try {
    source->readNext();
    ADD_FAILURE() << "no exception";
  } catch (cet::exception const& e) {
    EXPECT_NE(e.explain_self().find(path("bad.root")), std::string::npos) << e.explain_self();
  }
}

TEST_F(Errors, TruncatedFileFailsCleanly)
{
  write_events(path("whole.root"), 50);
  auto const size = fs::file_size(path("whole.root"));
  // Three cuts: little more than the start of the file, half of it, and all but the last 16 bytes.
  // The first value is spelled as uintmax_t because the list needs one common type with the file
  // size.
  for (auto keep : { std::uintmax_t{ 64 }, size / 2, size - 16 }) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(size) + " bytes");
    // The cut file of the previous round is still there, so the copy must be allowed to replace
    // it. The source that read it is already gone, being local to the try block.
    fs::copy_file(path("whole.root"), path("cut.root"), fs::copy_options::overwrite_existing);
    fs::resize_file(path("cut.root"), keep);
    // Either the file is refused with the file's name, or what ROOT recovers reads cleanly.
    try {
      auto source =
        trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ path("cut.root") }));
      while (auto ep = source->readNext()) {
        auto const* v = ep->findProduct<std::vector<artdaq::Fragment>>("maker", "");
        // A recovered event may lack the product, but one that has it must hold all three
        // fragments.
        if (v) {
          EXPECT_EQ(v->size(), 3u);
        }
      }
    } catch (cet::exception const& e) {
      EXPECT_NE(e.explain_self().find(path("cut.root")), std::string::npos) << e.explain_self();
    }
  }
}

TEST_F(Errors, OutputRefusesWhatItCannotWrite)
{
  // None of these folders exist, and the output has to notice that when it is constructed, before
  // any event arrives.
  std::string const nowhere = path("no/such/folder/out.root");
  try {
    trevan::test::make_output("RootOutput", "fileName: \"" + nowhere + "\"");
    ADD_FAILURE() << "no exception";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "FileOpenError");
    EXPECT_NE(e.explain_self().find(nowhere), std::string::npos) << e.explain_self();
  }

  // A class local to this function, for which ROOT has no dictionary; the output finds that out
  // only when an event brings it.
  struct NoDictionary
  {
    int x;
  };
  auto out = trevan::test::make_output("RootOutput", "fileName: \"" + path("out.root") + "\"");
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  ep.put(std::make_unique<NoDictionary>(NoDictionary{ 1 }), "maker", "", "TEST");
  try {
    out->doEvent(ep);
    ADD_FAILURE() << "no exception";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "DictionaryNotFound");
    // The message has to give the configured name, although the data goes to a temporary name
    // until the job ends.
    EXPECT_NE(e.explain_self().find(path("out.root")), std::string::npos) << e.explain_self();
    EXPECT_NE(e.explain_self().find("maker"), std::string::npos) << e.explain_self();
  }
  // The file stays usable: what could be written reads back.
  art::EventPrincipal ok{ art::EventID{ 1, 0, 2 } };
  ok.put(std::make_unique<std::vector<artdaq::Fragment>>(3), "maker", "", "TEST");
  out->doEvent(ok);
  out->doEndJob();
  auto source =
    trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ path("out.root") }));
  auto ep2 = source->readNext();
  ASSERT_TRUE(ep2);
  // Event 2 comes first, so the refused event 1 left no entry in front of it.
  EXPECT_EQ(ep2->id().event(), 2u);
}

namespace {

  // Writes an event file whose EventAuxiliary (or RunAuxiliary) branch is made by `branch`;
  // the other tree is as RootOutput writes it.
  void write_with_aux(std::string const& path, bool events,
                      std::function<void(TTree&)> const& branch)
  {
    TFile f{ path.c_str(), "RECREATE" };
    TTree e{ "Events", "" };
    TTree r{ "Runs", "" };
    // Members must follow the order and types of the leaf list, since ROOT finds the values by
    // position in memory and not by member name. With the 8-byte time first, the others sit at
    // offsets 8, 12 and 16 without gaps.
    struct
    {
      ULong64_t time = 0;
      UInt_t run = 1, subRun = 0, event = 1;
    } eaux;
    struct
    {
      ULong64_t begin = 0, end = 0;
      UInt_t run = 1;
    } raux;
    // Only one tree gets the unusual branch. The other stays regular, so a refusal can be traced
    // to the branch under test.
    if (events)
      branch(e);
    else
      e.Branch("EventAuxiliary", &eaux, "time/l:run/i:subRun/i:event/i");
    if (events)
      r.Branch("RunAuxiliary", &raux, "beginTime/l:endTime/l:run/i");
    else
      branch(r);
    for (int i = 0; i < 3; ++i) {
      e.Fill();
      r.Fill();
    }
    e.Write();
    r.Write();
  }

}

TEST_F(Errors, AuxiliaryBranchesOfAnotherLayoutAreRefusedNamingFileAndBranch)
{
  // Kept alive until the files are written: the branches read them.
  static ULong64_t wide[8] = {};
  static Float_t floats[4] = {};
  // The branch is given the address of this pointer, so the pointer itself must outlive the
  // filling, not just the vector.
  static std::vector<unsigned>* object = new std::vector<unsigned>{ 1, 2, 3 };
  struct Layout
  {
    char const* what;
    // Takes the branch name as an argument so that one layout serves both EventAuxiliary and
    // RunAuxiliary.
    std::function<void(TTree&, char const* name)> branch;
  };
  std::vector<Layout> const layouts{
    { "more leaves",
      [](TTree& t, char const* n) {
        // The leaves take 8 + 3 * 4 + 4 * 8 = 52 bytes, within the 64 bytes of wide. The array
        // leaf below, 8 values of 8 bytes, uses all of them.
        t.Branch(n, wide, "time/l:run/i:subRun/i:event/i:extra/l:more/l:and/l:most/l");
      } },
    { "fewer leaves", [](TTree& t, char const* n) { t.Branch(n, wide, "time/l"); } },
    { "other leaf types",
      [](TTree& t, char const* n) { t.Branch(n, floats, "time/F:run/F:subRun/F:event/F"); } },
    { "an array leaf", [](TTree& t, char const* n) { t.Branch(n, wide, "time[8]/l"); } },
    { "an object", [](TTree& t, char const* n) { t.Branch(n, &object); } },
  };
  for (bool events : { true, false }) {
    char const* branch = events ? "EventAuxiliary" : "RunAuxiliary";
    for (auto const& layout : layouts) {
      SCOPED_TRACE(std::string{ branch } + " with " + layout.what);
      std::string const file = path("aux.root");
      write_with_aux(file, events, [&](TTree& t) { layout.branch(t, branch); });
      StderrCapture err{ dir_ / "stderr.txt" };
      try {
        auto source = trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ file }));
        // Reads to the end because the refusal may come at construction or at a later read; either
        // is accepted.
        while (source->readNext()) {
        }
        ADD_FAILURE() << "no exception";
      } catch (cet::exception const& e) {
        EXPECT_EQ(e.category(), "FileReadError");
        EXPECT_NE(e.explain_self().find(file), std::string::npos) << e.explain_self();
        EXPECT_NE(e.explain_self().find(std::string{ "the " } + branch + " branch"),
                  std::string::npos)
          << e.explain_self();
      }
      EXPECT_EQ(err.finish(), "");
    }
  }
}

TEST_F(Errors, TruncationIsNamedAsSuch)
{
  write_events(path("whole.root"), 20);
  auto const size = fs::file_size(path("whole.root"));
  fs::copy_file(path("whole.root"), path("cut.root"));
  // 200 bytes still hold the file's header, which records where the whole file ended. That is how
  // the message can give both the kept and the full size.
  fs::resize_file(path("cut.root"), 200);
  try {
    trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ path("cut.root") }));
    ADD_FAILURE() << "no exception";
  } catch (cet::exception const& e) {
    EXPECT_NE(e.explain_self().find(path("cut.root")), std::string::npos) << e.explain_self();
    EXPECT_NE(e.explain_self().find("is truncated: 200 of its " + std::to_string(size) + " bytes"),
              std::string::npos)
      << e.explain_self();
  }
}

TEST_F(Errors, OutputRefusesInvalidSettingsNamingTheParameter)
{
  struct Setting
  {
    char const* fhicl;
    char const* parameter; // nullptr: accepted
  };
  // ROOT packs compression as 100 times the algorithm plus the level. So 505 is algorithm 5 at
  // level 5 and is accepted, while 610 and 115 come out as levels 10 and 15 and are refused.
  for (auto const& s : std::vector<Setting>{ { "splitLevel: -1", "splitLevel" },
                                             { "splitLevel: 100", "splitLevel" },
                                             { "splitLevel: 0", nullptr },
                                             { "compressionLevel: -5", "compressionLevel" },
                                             { "compressionLevel: 100000", "compressionLevel" },
                                             { "compressionLevel: 610", "compressionLevel" },
                                             { "compressionLevel: 115", "compressionLevel" },
                                             { "compressionLevel: 0", nullptr },
                                             { "compressionLevel: 505", nullptr } }) {
    SCOPED_TRACE(s.fhicl);
    std::string const fhicl = "fileName: \"" + path("out.root") + "\" " + s.fhicl;
    try {
      // The whole life of the output is inside the try block, so an accepted setting must also
      // write an event and close its file without an exception.
      auto out = trevan::test::make_output("RootOutput", fhicl);
      art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
      ep.put(std::make_unique<std::vector<artdaq::Fragment>>(3), "maker", "", "TEST");
      out->doEvent(ep);
      out->doEndJob();
      EXPECT_EQ(s.parameter, nullptr) << "accepted";
    } catch (cet::exception const& e) {
      // Has to be an ASSERT: the search below would otherwise be handed a null pointer when an
      // accepted setting throws.
      ASSERT_NE(s.parameter, nullptr) << e.explain_self();
      EXPECT_EQ(e.category(), "Configuration");
      EXPECT_NE(e.explain_self().find(s.parameter), std::string::npos) << e.explain_self();
    }
  }
}

TEST_F(Errors, OutputIsWrittenUnderATemporaryNameAndAutosaved)
{
  std::string const file = path("out.root");
  // With an interval of 0 the ten events below must all be in the temporary file before the job
  // ends; a longer interval could leave the last ones unsaved.
  auto out =
    trevan::test::make_output("RootOutput", "fileName: \"" + file + "\" autosaveSeconds: 0");
  for (int i = 1; i <= 10; ++i) {
    art::EventPrincipal ep{ art::EventID{ 1, 0, static_cast<art::EventNumber_t>(i) } };
    ep.put(std::make_unique<std::vector<artdaq::Fragment>>(3), "maker", "", "TEST");
    out->doEvent(ep);
  }
  // While the job runs, the name holds no half-written file; the temporary one holds every
  // event written so far, as a killed job would leave it.
  EXPECT_FALSE(fs::exists(file));
  std::vector<fs::path> temporary;
  for (auto const& f : fs::directory_iterator(dir_))
    if (f.path().extension() == ".tmp") temporary.push_back(f.path());
  ASSERT_EQ(temporary.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // temporary name begins with "out.root.".
  EXPECT_EQ(temporary[0].string().rfind(file + ".", 0), 0u) << temporary[0];
  // The copy is taken while the output is still open, so it lacks the normal close, and the
  // running output is left undisturbed.
  fs::copy_file(temporary[0], path("killed.root"));
  {
    // Keeps messages about the unclosed file out of the test's output; the text isn't checked. The
    // inner scope restores standard error before the job is ended.
    StderrCapture err{ dir_ / "stderr.txt" };
    auto source =
      trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ path("killed.root") }));
    int n = 0;
    while (auto ep = source->readNext()) {
      auto const* v = ep->findProduct<std::vector<artdaq::Fragment>>("maker", "");
      ASSERT_TRUE(v);
      EXPECT_EQ(v->size(), 3u);
      ++n;
    }
    EXPECT_EQ(n, 10);
  }
  out->doEndJob();
  EXPECT_TRUE(fs::exists(file));
  // The output object is still alive here, so ending the job must itself remove the temporary
  // name.
  EXPECT_FALSE(fs::exists(temporary[0]));
}

TEST_F(Errors, ASecondOutputOfTheSameFileIsRefusedAndTheFirstKeepsItsEvents)
{
  std::string const file = path("same.root");
  auto first = trevan::test::make_output("RootOutput", "fileName: \"" + file + "\"");
  try {
    // The first output stays open meanwhile. Both belong to this process, which is why the message
    // is expected to give this process's own number.
    trevan::test::make_output("RootOutput", "fileName: \"" + file + "\"");
    ADD_FAILURE() << "a second output of the same file was opened";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "FileOpenError");
    EXPECT_NE(std::string{ e.what() }.find("is being written by another job (process " +
                                           std::to_string(::getpid())),
              std::string::npos)
      << e.what();
  }
  for (int i = 1; i <= 4; ++i) {
    art::EventPrincipal ep{ art::EventID{ 1, 0, static_cast<art::EventNumber_t>(i) } };
    ep.put(std::make_unique<std::vector<artdaq::Fragment>>(3), "maker", "", "TEST");
    first->doEvent(ep);
  }
  first->doEndJob();
  auto source = trevan::test::make_source("RootInput", "fileNames: " + fhicl_names({ file }));
  int n = 0;
  while (auto ep = source->readNext()) {
    EXPECT_EQ(ep->id().run(), 1u);
    ++n;
  }
  EXPECT_EQ(n, 4);
  // Neither a temporary nor a lock file may remain once the job has ended, even though the first
  // output object still exists.
  for (auto const& f : fs::directory_iterator(dir_))
    EXPECT_TRUE(f.path().extension() != ".tmp" && f.path().extension() != ".lock") << f.path();
}

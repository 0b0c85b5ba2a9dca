// The persistence dictionary of the event records and its capability map: the map names
// exactly the selected types, in order, and loads light; a plain ROOT session with only the
// dictionary library loaded reads our event files and draws their branches.

#include "test/io/Plugins.h"

#include "ArtModules/OnlineEvent.hh"
#include "test/common/JobRunner.h"

#include <TClass.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

  // TREVAN_BINARY_DIR is set when the test is built, so the libraries come from the build tree
  // whatever the working directory is.
  std::string lib(std::string const& name)
  {
    return std::string{ TREVAN_BINARY_DIR } + "/lib/" + name;
  }

  // Loads the map library and copies the names its SEAL_CAPABILITIES function reports. If the
  // library or the function is missing, the failure is recorded and the list is empty, so the
  // caller's comparison fails too.
  std::vector<std::string> capabilities()
  {
    void* handle = dlopen(lib("libtrevan_ArtModules_map.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      ADD_FAILURE() << dlerror();
      return {};
    }
    using fn_t = void (*)(char const**&, int&);
    // dlsym yields an untyped pointer; the cast must match the function's real signature, which
    // returns the array and its length through two references.
    auto fn = reinterpret_cast<fn_t>(dlsym(handle, "SEAL_CAPABILITIES"));
    if (!fn) {
      ADD_FAILURE() << "no SEAL_CAPABILITIES";
      return {};
    }
    char const** names = nullptr;
    // Starts at -1 so that a function which sets nothing gives an empty list instead of a read
    // through a null pointer.
    int n = -1;
    fn(names, n);
    return n < 0 || !names ? std::vector<std::string>{}
                           : std::vector<std::string>(names, names + n);
  }

  // Nine pairs, each a type with its vector or its art::Wrapper, and Cluster::PMT alone make
  // nineteen. The order is part of the check, because the whole list is compared as a vector.
  std::vector<std::string> const selected{
    "zorv::Online::TDCCluster",   "std::vector<zorv::Online::TDCCluster>",
    "zorv::Online::Position",     "std::vector<zorv::Online::Position>",
    "zorv::Online::Cluster",      "std::vector<zorv::Online::Cluster>",
    "zorv::Online::Peak",         "std::vector<zorv::Online::Peak>",
    "zorv::Online::TDCClusters",  "art::Wrapper<zorv::Online::TDCClusters>",
    "zorv::Online::Positions",    "art::Wrapper<zorv::Online::Positions>",
    "zorv::Online::Clusters",     "art::Wrapper<zorv::Online::Clusters>",
    "zorv::Online::Waveforms",    "art::Wrapper<zorv::Online::Waveforms>",
    "zorv::Online::RunInfo",      "art::Wrapper<zorv::Online::RunInfo>",
    "zorv::Online::Cluster::PMT",
  };

}

// RTLD_NOLOAD returns a handle only for a library already in the process, so null shows that the
// dictionary was not loaded. This has to run before the next test, which loads it.
TEST(CapabilityMap, ListsExactlyTheNineteenSelectedTypesInOrder)
{
  auto const caps = capabilities();
  std::vector<std::string> expected;
  for (auto const& s : selected)
    expected.push_back("LCGReflex/" + s);
  EXPECT_EQ(caps, expected);
  for (auto const& c : caps)
    EXPECT_NE(c, "LCGReflex/std::vector<zorv::Online::Cluster::PMT>");
  // Consulting the map does not pull the dictionary in.
  EXPECT_EQ(dlopen(lib("libtrevan_ArtModules_dict.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// Ties the two libraries together: each name in `selected` must resolve to a TClass backed by a
// real dictionary, not one ROOT put together without it.
TEST(CapabilityMap, TheDictionaryProvidesEveryTypeTheMapNames)
{
  ASSERT_NE(dlopen(lib("libtrevan_ArtModules_dict.so").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr)
    << dlerror();
  for (auto const& s : selected) {
    TClass* cls = TClass::GetClass(s.c_str());
    ASSERT_TRUE(cls != nullptr) << s;
    EXPECT_TRUE(cls->HasDictionary()) << s;
  }
  EXPECT_EQ(TClass::GetClass("art::Wrapper<zorv::Online::Clusters>")->GetClassVersion(), 10);
  // Records carry no class version of their own.
  EXPECT_LE(TClass::GetClass("zorv::Online::Cluster")->GetClassVersion(), 1);
}

// Writes four events with the output module, then reads them in a separate ROOT process, so that
// nothing linked into this test can help with the reading.
TEST(PlainRoot, OpensOurFileAndDrawsABranchWithOnlyTheDictionaryLoaded)
{
  auto const dir = trevan::test::fresh_dir("trevan-plainroot");
  auto const file = (dir / "reco.root").string();
  double charge_sum = 0;
  {
    auto out = trevan::test::make_output("RootOutput", "fileName: \"" + file + "\"");
    // Event n holds n clusters with charges 10n, 10n+1 and so on: 10, then 20+21, 30 to 32 and 40
    // to 43. That makes 10 rows with the sum 310, and small whole numbers keep the float sums
    // exact.
    for (int event = 1; event <= 4; ++event) {
      art::EventPrincipal ep{ art::EventID{ 1, 0, static_cast<art::EventNumber_t>(event) } };
      zorv::Online::Clusters clusters{};
      clusters.gps_time = 1000 + event;
      for (int i = 0; i < event; ++i) {
        zorv::Online::Cluster c{};
        c.charge = 10.f * event + i;
        charge_sum += c.charge;
        c.peaks.push_back({ i, 1.f });
        clusters.clusters.push_back(c);
      }
      ep.put(std::make_unique<zorv::Online::Clusters>(clusters), "cluster", "", "reco");
      out->doEvent(ep);
    }
    // The job is ended, and `out` leaves its scope, before the other process opens the file.
    out->doEndJob();
  }

  auto const macro = dir / "draw.C";
  // The exit codes 2 and 3 make a failed load or a missing tree visible in the status. GetV1()[3]
  // is the fourth event's time, 1000 + 4, hence "gps 1004.0" below.
  std::ofstream{ macro } << R"(
void draw(const char* dict, const char* file, const char* png)
{
  if (gSystem->Load(dict) < 0) { printf("cannot load %s\n", dict); gSystem->Exit(2); }
  TFile f(file);
  auto* events = f.Get<TTree>("Events");
  if (!events) { printf("no Events tree\n"); gSystem->Exit(3); }
  TCanvas c("c", "", 600, 400);
  events->Draw("zorvOnlineClusters_cluster__reco.obj.clusters.charge");
  Long64_t n = events->GetSelectedRows();
  double sum = 0;
  for (Long64_t i = 0; i < n; ++i) sum += events->GetV1()[i];
  printf("rows %lld sum %.1f\n", n, sum);
  events->Draw("zorvOnlineClusters_cluster__reco.obj.gps_time", "", "goff");
  printf("gps %.1f\n", events->GetV1()[3]);
  c.SaveAs(png);
}
)";
  auto const png = dir / "charge.png";
  auto const log = dir / "root.log";
  // The single quotes keep the shell away from the parentheses and double quotes of the macro
  // call. Standard error goes into the log as well, so the searches for "Error" and "Warning" see
  // ROOT's own messages.
  std::string const cmd = std::string{ ROOT_EXE } + " -b -q -l '" + macro.string() + "(\"" +
                          lib("libtrevan_ArtModules_dict.so") + "\", \"" + file + "\", \"" +
                          png.string() + "\")' > " + log.string() + " 2>&1";
  int const status = std::system(cmd.c_str());
  auto const output = trevan::test::slurp(log);
  EXPECT_EQ(status, 0) << output;
  char expected[64];
  std::snprintf(expected, sizeof expected, "rows 10 sum %.1f", charge_sum);
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_NE(output.find("gps 1004.0"), std::string::npos) << output;
  EXPECT_EQ(output.find("Error"), std::string::npos) << output;
  EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
  // The existence test comes first because file_size throws for a missing file.
  EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 0);
  std::filesystem::remove_all(dir);
}

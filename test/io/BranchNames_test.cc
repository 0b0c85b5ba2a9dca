// Branch names as art forms them, "<friendly type>_<label>_<instance>_<process>.", and back.

#include "io/RootIO.h"

#include "canvas/Utilities/TypeID.h"
#include "cetlib_except/exception.h"

#include <gtest/gtest.h>

// A vector adds "s" to its element's name, once per level, so a vector of vectors of float is
// "floatss". Other templates put their arguments first and their own name last, as in
// "intdoublestdmap". art::Wrapper leaves no trace, so a product and its wrapper share one name.
TEST(BranchNames, FriendlyTypeNamesFollowArtsRules)
{
  struct Case
  {
    char const* type;
    char const* friendly;
  };
  for (auto const& c :
       { Case{ "std::vector<artdaq::Fragment>", "artdaqFragments" },
         Case{ "zorv::Online::Clusters", "zorvOnlineClusters" },
         Case{ "zorv::sim::Truth", "zorvsimTruth" },
         Case{ "std::vector<std::vector<float>>", "floatss" },
         Case{ "std::vector<unsigned int>", "uints" },
         Case{ "std::vector<unsigned long>", "ulongs" },
         Case{ "std::vector<std::string>", "Strings" },
         Case{ "art::Assns<recob::Hit,recob::Track,void>", "recobHitrecobTrackvoidartAssns" },
         Case{ "std::map<int, double>", "intdoublestdmap" },
         Case{ "art::Wrapper<std::vector<artdaq::Fragment>>", "artdaqFragments" } })
    EXPECT_EQ(art::friendlyClassName(c.type), c.friendly) << c.type;
}

TEST(BranchNames, NamesAndParsesBack)
{
  EXPECT_EQ(art::io::branch_name("std::vector<artdaq::Fragment>", "daq", "V1720", "DAQ"),
            "artdaqFragments_daq_V1720_DAQ.");
  // The double underscore is an empty instance name between label and process.
  auto const key = art::io::parse_branch_name("zorvOnlineClusters_cluster__reco.");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->friendly_type, "zorvOnlineClusters");
  EXPECT_EQ(key->label, "cluster");
  EXPECT_EQ(key->instance, "");
  EXPECT_EQ(key->process, "reco");
  // A friendly type may hold '_'; the last three fields are label, instance and process.
  auto const odd = art::io::parse_branch_name("my_type_maker_x_P.");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->friendly_type, "my_type");
  EXPECT_EQ(odd->label, "maker");
  // An instance may be empty, but type, label and process may not, and "a_b_c." has one field too
  // few.
  for (auto const* bad : { "EventAuxiliary", "a_b_c.", "_maker__P.", "T__x_P.", "T_maker_x_.", "" })
    EXPECT_FALSE(art::io::parse_branch_name(bad)) << bad;
}

// Parsing counts fields from the right, so an extra '_' would shift them: "int_my_label__P." would
// come back as type "int_my" with label "label". Forming the name therefore has to throw for '_'
// or '.' in a field, and for an empty label or process.
TEST(BranchNames, RefusesFieldsThatWouldMakeTheNameAmbiguous)
{
  for (auto const& [label, instance, process] :
       { std::tuple{ "my_label", "", "P" }, std::tuple{ "maker", "in_st", "P" },
         std::tuple{ "maker", "", "P_1" }, std::tuple{ "maker", "a.b", "P" },
         std::tuple{ "", "", "P" }, std::tuple{ "maker", "", "" } })
    EXPECT_THROW(art::io::branch_name("int", label, instance, process), cet::exception)
      << label << ":" << instance << ":" << process;
}

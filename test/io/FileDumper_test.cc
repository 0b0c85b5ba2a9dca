// FileDumperOutput lists every product of an event: process, label, instance, type, size.

#include "test/io/Plugins.h"

#include "artdaq-core/Data/Fragment.hh"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {

  // Stands for a product that is not a collection, so its row shows no element count.
  struct Record
  {
    int value;
  };

  // Runs write() on one event and returns what the module printed.
  std::string dump(std::string const& config, art::EventPrincipal const& ep)
  {
    // Built before the redirection, so what is captured comes from doEvent() alone.
    auto out = trevan::test::make_output("FileDumperOutput", config);
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    try {
      // The cast lets callers pass the temporary from make_event(), which is not itself a const
      // object.
      out->doEvent(const_cast<art::EventPrincipal&>(ep));
    } catch (...) {
      // Needed before the exception leaves: captured is destroyed on the way out, and std::cout
      // would keep a pointer to its buffer.
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
    return captured.str();
  }

  // Four products, three present and one not, which is where the expected totals 4 (3, 1) come
  // from.
  art::EventPrincipal make_event()
  {
    art::EventPrincipal ep{ art::EventID{ 3, 0, 17 } };
    ep.put(std::make_unique<std::vector<artdaq::Fragment>>(5), "daq", "V1720", "DAQ");
    ep.put(std::make_unique<std::vector<artdaq::Fragment>>(1), "daq", "V1495", "DAQ");
    ep.put(std::make_unique<Record>(Record{ 1 }), "summary", "", "reco");
    // A product a file marks as not present in this event.
    ep.addDelayed("cluster", "", "reco", "zorv::Online::Clusters",
                  [](std::type_info const&) { return std::unique_ptr<art::EDProduct>{}; });
    return ep;
  }

  // The table row holding all of the given cells in order, or "".
  std::string row_with(std::string const& text, std::vector<std::string> const& cells)
  {
    std::istringstream in{ text };
    for (std::string line; std::getline(in, line);) {
      std::size_t at = 0;
      bool all = true;
      for (auto const& c : cells) {
        // The search starts behind the cell found before, so order counts: in "DAQ | daq", "DAQ"
        // is found at 0 and the search for "daq" starts at 3 and finds it at 6.
        at = line.find(c, at);
        if (at == std::string::npos) {
          all = false;
          break;
        }
        at += c.size();
      }
      if (all) return line;
    }
    return {};
  }

}

TEST(FileDumper, ListsEveryProductWithItsSize)
{
  auto const text = dump("", make_event());
  EXPECT_NE(text.find("PRINCIPAL TYPE: Event (run: 3 subRun: 0 event: 17)"), std::string::npos)
    << text;
  EXPECT_NE(row_with(text, { "PROCESS NAME", "MODULE LABEL", "PRODUCT INSTANCE NAME",
                             "DATA PRODUCT TYPE", "SIZE" }),
            "")
    << text;
  EXPECT_NE(row_with(text, { "DAQ", "daq", "V1720", "std::vector<artdaq::Fragment>", "5" }), "")
    << text;
  EXPECT_NE(row_with(text, { "DAQ", "daq", "V1495", "std::vector<artdaq::Fragment>", "1" }), "")
    << text;
  // Not a collection: no element count.
  EXPECT_NE(row_with(text, { "reco", "summary", "|", "Record", "-" }), "") << text;
  // With no object to look at, the type shown is the name given to addDelayed().
  EXPECT_NE(row_with(text, { "reco", "cluster", "zorv::Online::Clusters", "-" }), "") << text;
  EXPECT_NE(text.find("Total products (present, not present): 4 (3, 1)."), std::string::npos)
    << text;
}

TEST(FileDumper, OptionsSelectFriendlyNamesAndPresentProducts)
{
  auto const text = dump("wantProductFriendlyClassName: true onlyIfPresent: true", make_event());
  EXPECT_NE(row_with(text, { "DAQ", "daq", "V1720", "artdaqFragments", "5" }), "") << text;
  // The absent product loses its row, yet the totals checked next still count it.
  EXPECT_EQ(row_with(text, { "cluster" }), "") << text;
  EXPECT_NE(text.find("Total products (present, not present): 4 (3, 1)."), std::string::npos)
    << text;
}

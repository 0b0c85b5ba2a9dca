#ifndef trevan_test_root_Sample_h
#define trevan_test_root_Sample_h

// A small class with the kinds of members our records have (fixed arrays, vectors of records,
// nested records), for the genreflex dictionary check.

#include <cstdint>
#include <string>
#include <vector>

namespace trevan_test {

  struct Hit
  {
    int channel;
    float charge;
  };

  struct Sample
  {
    std::uint64_t id;
    std::string name;
    float weights[4];
    std::vector<Hit> hits;
    std::vector<double> values[3];
  };

}

#endif

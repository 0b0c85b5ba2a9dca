#ifndef canvas_Persistency_Provenance_IDNumber_h
#define canvas_Persistency_Provenance_IDNumber_h

#include <cstdint>

namespace art {
  using RunNumber_t = std::uint32_t;
  using SubRunNumber_t = std::uint32_t;
  using EventNumber_t = std::uint32_t;
}

#endif

#ifndef trevan_ArtModules_IntegerPart_hh
#define trevan_ArtModules_IntegerPart_hh

// Truncation of a floating-point value toward zero into an int, for the reconstruction modules'
// index and time conversions: it tells when the value has no int integer part (NaN, infinite or
// out of range) instead of converting it with undefined behaviour.

#include <cmath>

namespace zorv::detail {

  // The integer part of x in out; false when x has none that an int holds.
  inline bool integer_part(double x, int& out)
  {
    if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
    out = static_cast<int>(x);
    return true;
  }

  // The integer part of x, limited to the int range (NaN gives 0).
  inline int integer_part_clamped(double x)
  {
    if (std::isnan(x)) return 0;
    if (x <= -2147483648.0) return -2147483647 - 1;
    if (x >= 2147483647.0) return 2147483647;
    return static_cast<int>(x);
  }

} // namespace zorv::detail

#endif

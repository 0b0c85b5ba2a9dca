/*
 * Builds each exception's category text from its error code through a fixed table, while keeping
 * the code itself for callers that branch on it.
 */
#include "fhiclcpp/exception.h"

#include <array>

namespace fhicl {

  std::string const& error_name(error code)
  {
    // Indexed by the enum value, so the order must follow the enumerators: number_is_overflow is 3
    // and gives "Excessive value".
    static std::array<std::string, other + 1> const names{
      "Can't find key", "Can't happen",          "Can't insert key",     "Excessive value",
      "Parse error",    "Type mismatch",         "Protection violation", "Can't open DB",
      "SQL error",      "Unimplemented feature", "Other error"
    };
    static std::string const unknown{ "Unknown error" };
    return (code >= cant_find && code <= other) ? names[code] : unknown;
  }

  exception::exception(error code, std::string const& what)
    : cet::exception{ error_name(code), what }
    , code_{ code }
  {
  }

  exception::exception(error code, std::string const& what, cet::exception const& cause)
    : cet::exception{ error_name(code), what, cause }
    , code_{ code }
  {
  }

} // namespace fhicl

#ifndef fhiclcpp_exception_h
#define fhiclcpp_exception_h

// The configuration layer's exception: a cet::exception whose category is the text of one of
// the error codes below ("Can't find key", "Type mismatch", "Parse error", ...).

#include "cetlib_except/exception.h"

#include <string>

namespace fhicl {

  enum error
  {
    cant_find,
    cant_happen,
    cant_insert,
    number_is_overflow,
    parse_error,
    type_mismatch,
    protection_violation,
    cant_open_db,
    sql_error,
    unimplemented,
    other
  };

  // The category text of an error code.
  std::string const& error_name(error code);

  class exception : public cet::exception
  {
  public:
    explicit exception(error code, std::string const& what = "");
    exception(error code, std::string const& what, cet::exception const& cause);

    error categoryCode() const noexcept { return code_; }

  private:
    error code_;
  };

} // namespace fhicl

#endif

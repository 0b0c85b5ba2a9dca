#ifndef quellarcore_ArtServices_zorvdb_text_h
#define quellarcore_ArtServices_zorvdb_text_h

// Text forms shared by the database back ends. The SQLite back end stores and returns values
// in the text PostgreSQL gives for them, so that callers see the same cells from either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::db::text {

  // PostgreSQL's output of real (float4) and double precision (float8) values: the shortest
  // text that reads back exactly, in positional notation for decimal exponents from -4 up to
  // 5 (real) or 14 (double precision) and in exponent notation otherwise; "NaN", "Infinity",
  // "-Infinity".
  std::string float4(float value);
  std::string float8(double value);

  // PostgreSQL's input rules: surrounding blanks allowed, "inf", "infinity" and "nan" in any
  // case. Nothing for text that is not a number or is out of the type's range.
  std::optional<float> parse_float4(std::string_view text);
  std::optional<double> parse_float8(std::string_view text);
  std::optional<std::int64_t> parse_int8(std::string_view text);

  // One-dimensional array notation "{a,b,"c d",NULL}": the elements as texts (quotes and
  // backslashes removed, NULL as an empty optional). Nothing when the text is not an array.
  using elements_t = std::vector<std::optional<std::string>>;
  std::optional<elements_t> parse_array(std::string_view text);
  // The element texts of a cell, NULL elements as empty texts.
  std::vector<std::string> element_texts(std::string_view array_text);
  // Array notation of elements, quoting the ones that need it.
  std::string format_array(elements_t const& elements);

  // The text of PostgreSQL's to_timestamp(seconds) in UTC: "2026-12-14 12:00:00.123456+00",
  // the fraction without trailing zeros and left out when zero, " BC" for years before 1,
  // "infinity" and "-infinity". Throws std::domain_error for NaN and out-of-range values.
  std::string to_timestamp(double seconds_since_epoch);
  // Whether text has the form to_timestamp gives.
  bool is_timestamp(std::string_view text);

  // "vantor.ser" -> {"vantor", "ser"}; a name without a dot is in schema "public".
  struct table_name
  {
    std::string schema;
    std::string table;
  };
  table_name split_table_name(std::string_view name);
  // A quoted SQL identifier: "name", with embedded double quotes doubled.
  std::string quote_identifier(std::string_view name);

} // namespace zorv::db::text

#endif

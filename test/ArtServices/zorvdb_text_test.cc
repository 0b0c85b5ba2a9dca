// Text forms of the database back ends that the server comparison in DBInterface_test does
// not reach: array notation in all its forms, malformed input, the limits of to_timestamp.

#include "quellarcore/ArtServices/zorvdb_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace text = zorv::db::text;

TEST(zorvdb_text, parses_array_notation)
{
  using E = text::elements_t;
  // Nested braces flatten into one list, and std::nullopt stands for a null element. Unquoted NULL
  // is null in either case, but the quoted form is text: {NULL,null,"NULL",""} gives two nullopts,
  // the text NULL and an empty string.
  struct
  {
    char const* in;
    E out;
  } const cases[]{
    { "{}", {} },
    { " { 1 , 2.5 ,-3 } ", { "1", "2.5", "-3" } },
    { "{a b,\"c,d\",\"e\\\"f\",g\\,h}", { "a b", "c,d", "e\"f", "g,h" } },
    { "{NULL,null,\"NULL\",\"\"}", { std::nullopt, std::nullopt, "NULL", "" } },
    { "{{1,2},{3,4}}", { "1", "2", "3", "4" } },
  };
  for (auto const& c : cases) {
    auto const parsed = text::parse_array(c.in);
    // The fatal form stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(*parsed, c.out) << c.in;
  }
  // Empty input is malformed, unlike {}, which is a valid array of no elements. An empty element
  // must be written as "", so {1,,2} and {,} fail.
  for (char const* bad :
       { "", "1,2", "{1,2", "{1,,2}", "{,}", "{1}x", "{\"a}", "{a\"b}", "{1,2}}" })
    EXPECT_FALSE(text::parse_array(bad)) << bad;
}

TEST(zorvdb_text, formats_arrays_that_read_back)
{
  text::elements_t const elements{ "plain",       "",     "a,b",        "q\"uote",
                                   "back\\slash", "NULL", std::nullopt, "sp ace" };
  auto const notation = text::format_array(elements);
  EXPECT_EQ(notation,
            "{plain,\"\",\"a,b\",\"q\\\"uote\",\"back\\\\slash\",\"NULL\",NULL,\"sp ace\"}");
  EXPECT_EQ(text::parse_array(notation), elements);
  // This form loses the difference between null and an empty string, and malformed input gives an
  // empty list, not a reported failure.
  EXPECT_EQ(text::element_texts("{1,NULL,3}"), (std::vector<std::string>{ "1", "", "3" }));
  EXPECT_TRUE(text::element_texts("not an array").empty());
}

TEST(zorvdb_text, numbers_follow_the_server_rules)
{
  EXPECT_EQ(text::parse_int8(" +42 "), 42);
  // The magnitude here is one more than the highest int64, so reading the digits into a signed
  // value and negating afterwards would overflow.
  EXPECT_EQ(text::parse_int8("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (char const* bad : { "", "4.0", "9223372036854775808", "1e3", "--1", "+-1", "12 3" })
    EXPECT_FALSE(text::parse_int8(bad)) << bad;

  EXPECT_EQ(text::parse_float8(" 1.5 "), 1.5);
  EXPECT_TRUE(std::isinf(*text::parse_float8("-Infinity")));
  EXPECT_TRUE(std::isnan(*text::parse_float4("nan")));
  for (char const* bad : { "", "abc", "1.5x", "1e400", "1e-400", "0x10" })
    EXPECT_FALSE(text::parse_float8(bad)) << bad;
  // Both values fit a double but not a float, so the range check must use the narrower type.
  for (char const* bad : { "1e39", "1e-50" })
    EXPECT_FALSE(text::parse_float4(bad)) << bad;
}

TEST(zorvdb_text, to_timestamp_limits)
{
  EXPECT_EQ(text::to_timestamp(std::numeric_limits<double>::infinity()), "infinity");
  EXPECT_EQ(text::to_timestamp(-std::numeric_limits<double>::infinity()), "-infinity");
  EXPECT_THROW(text::to_timestamp(std::nan("")), std::domain_error);
  // The lower limit is inclusive, and half a second earlier throws. The upper limit below is
  // exclusive.
  EXPECT_EQ(text::to_timestamp(-210866803200.0), "4714-11-24 00:00:00+00 BC");
  EXPECT_THROW(text::to_timestamp(-210866803200.5), std::domain_error);
  // Microseconds this far out are beyond a double; the server rounds the same way.
  EXPECT_EQ(text::to_timestamp(9224318015999.0), "294276-12-31 23:59:58.999552+00");
  EXPECT_THROW(text::to_timestamp(9224318016000.0), std::domain_error);

  for (char const* good :
       { "2026-12-14 12:00:00+00", "2026-12-14 12:00:00.5+00", "0001-12-31 23:59:59+00 BC",
         "294276-12-31 23:59:59.999999+00", "infinity" })
    EXPECT_TRUE(text::is_timestamp(good)) << good;
  // A full date, a time and the +00 offset are required; a fraction, if present, has one to six
  // digits.
  for (char const* bad :
       { "", "2026-12-14", "2026-12-14 12:00:00", "2026-12-14 12:00:00+01", "26-12-14 12:00:00+00",
         "2026-12-14 12:00:00.+00", "2026-12-14 12:00:00.1234567+00", "x026-12-14 12:00:00+00" })
    EXPECT_FALSE(text::is_timestamp(bad)) << bad;
}

TEST(zorvdb_text, names)
{
  // The dot is not treated as a separator here: the whole name becomes one identifier, and an
  // embedded quote is doubled.
  EXPECT_EQ(text::quote_identifier("vantor.ser"), "\"vantor.ser\"");
  EXPECT_EQ(text::quote_identifier("a\"b"), "\"a\"\"b\"");
  auto const n = text::split_table_name("vantor.ser");
  EXPECT_EQ(n.schema, "vantor");
  EXPECT_EQ(n.table, "ser");
  EXPECT_EQ(text::split_table_name("plain").schema, "public");
}

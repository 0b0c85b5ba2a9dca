// The result table: reading and writing cells, and the exact texts of its errors.

#include "ArtServices/zorvdb_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using zorv::db::result;

namespace {

  // A table "t" with columns a (scalar "1.5", then ""), b (array {1,x,3}), c (no cells).
  result sample(std::string const& table = "t")
  {
    // Rows count from 0, so "a" ends up with rows 0 and 1, "b" with row 0 alone, and "c" exists
    // without rows. Several expected messages below depend on exactly these counts: (a,2) and
    // (b,0,3) are each the first position past the end.
    result r{ "select * from t", table };
    r.add_cell("a", "1.5");
    r.add_cell("a", "");
    // An array cell is given twice, as its whole text and as the list of its elements; the middle
    // element is not a number, so that reading it as float fails.
    r.add_cell("b", "{1,x,3}", { "1", "x", "3" });
    r.add_column("c");
    return r;
  }

  // A value whose conversion to text always fails.
  struct unprintable
  {};
  // Setting failbit without writing anything makes a stream-based conversion report failure, which
  // lets the tests reach the error paths of set without depending on a particular value.
  std::ostream& operator<<(std::ostream& os, unprintable)
  {
    os.setstate(std::ios::failbit);
    return os;
  }

  // This is the what() text of boost::bad_lexical_cast, repeated word for word because the
  // messages are compared in full.
  std::string const cast_error =
    "bad lexical cast: source type value could not be interpreted as target";

  struct error_case
  {
    char const* what;
    // The table is passed by non-const reference because the set cases modify it.
    std::function<void(result&)> call;
    char const* category;
    std::string message; // without the table suffix
    std::string suffix;  // " in table t" when the table is named
  };

  // Runs the call and returns the full text of the exception. The category is written only when a
  // cet::exception arrives; an exception of another type passes through and fails the test.
  std::string message_of(std::function<void(result&)> const& call, result& r, std::string& category)
  {
    try {
      call(r);
    } catch (cet::exception const& e) {
      category = e.category();
      return e.explain_self();
    }
    // This matches no expected message, so a call that wrongly succeeds shows up as a readable
    // mismatch.
    return "(nothing thrown)";
  }

} // namespace

TEST(zorvdb_result, error_texts)
{
  std::vector<error_case> const cases{
    { "get, missing column", [](result& r) { r.get<float>("z", 0); }, "dbi::get", "no cell (z,0)",
      "" },
    { "get, missing row", [](result& r) { r.get<float>("a", 2); }, "dbi::get", "no cell (a,2)",
      "" },
    { "get, empty text", [](result& r) { r.get<float>("a", 1); }, "dbi::get", "bad cast in (a,1)",
      ": " + cast_error },
    { "get int of a fraction", [](result& r) { r.get<int>("a", 0); }, "dbi::get",
      "bad cast in (a,0)", ": " + cast_error },
    { "get element, missing", [](result& r) { r.get<float>("b", 0, 3); }, "dbi::get",
      "no cell (b,0,3)", "" },
    { "get element, column without cells", [](result& r) { r.get<float>("c", 0, 0); }, "dbi::get",
      "no cell (c,0,0)", "" },
    { "get element, bad text", [](result& r) { r.get<float>("b", 0, 1); }, "dbi::get",
      "bad cast in (b,0,1)", ": " + cast_error },
    { "get by index, beyond the columns", [](result& r) { r.get<std::string>(3, 0); }, "dbi::get",
      "no cell (3,0)", "" },
    { "get by index, missing row", [](result& r) { r.get<std::string>(2, 0); }, "dbi::get",
      "no cell (2,0)", "" },
    { "get by index, bad cast", [](result& r) { r.get<double>(1, 0); }, "dbi::get",
      "bad cast in (1,0)", ": " + cast_error },
    { "set, missing column", [](result& r) { r.set("z", 0, 1); }, "dbi::set",
      "column \"z\" does not exist", "" },
    { "set element, missing column", [](result& r) { r.set("z", 0, 1, 2.f); }, "dbi::set",
      "column z does not exist", "" },
    { "set, bad cast", [](result& r) { r.set("c", 4, unprintable{}); }, "dbi::set",
      "bad cast to string setting (c,4)", ": " + cast_error },
    { "set element, bad cast", [](result& r) { r.set("c", 1, 7, unprintable{}); }, "dbi::set",
      "bad cast to string setting (c,1,7)", ": " + cast_error },
  };
  for (std::string const table : { "t", "" })
    for (auto const& c : cases) {
      // Each case gets a fresh table, since a failing set can still leave its column longer, as
      // with row 4 of "c".
      auto r = sample(table);
      std::string category;
      auto const message = message_of(c.call, r, category);
      // The table suffix stands before the conversion error's text.
      std::string const expected =
        c.message + (table.empty() ? "" : " in table " + table) + c.suffix;
      // For "get, empty text" and table "t", the full message is "bad cast in (a,1) in table t: "
      // followed by the cast error; with an empty name, " in table t" drops out.
      EXPECT_EQ(category, c.category) << c.what;
      EXPECT_EQ(message, expected) << c.what << ", table \"" << table << "\"";
    }
}

TEST(zorvdb_result, reads_cells_by_name_index_and_element)
{
  auto r = sample();
  EXPECT_FLOAT_EQ(r.get<float>("a", 0), 1.5f);
  EXPECT_FLOAT_EQ(r.get<float>("b", 0, 2), 3.f);
  EXPECT_EQ(r.get<std::string>(0, 0), "1.5");
  EXPECT_EQ(r.get<std::string>(0, 1), "");

  // Columns are kept in byte order of their names, whatever order they came in.
  result ba;
  ba.add_cell("b", "from b");
  ba.add_cell("a", "from a");
  EXPECT_EQ(ba.get<std::string>(0, 0), "from a");

  // The database's texts of infinities and NaN read as such.
  result special;
  special.add_cell("x", "{Infinity,-Infinity,NaN}", { "Infinity", "-Infinity", "NaN" });
  EXPECT_TRUE(std::isinf(special.get<float>("x", 0, 0)));
  EXPECT_LT(special.get<float>("x", 0, 1), 0.f);
  EXPECT_TRUE(std::isnan(special.get<float>("x", 0, 2)));
}

TEST(zorvdb_result, checks_never_throw)
{
  auto const r = sample();
  struct
  {
    std::string column;
    std::size_t row;
    std::size_t elements;
  } const cases[]{ { "a", 0, 0 }, { "b", 0, 3 }, { "b", 1, 0 }, { "c", 0, 0 }, { "z", 0, 0 } };
  // A count of 0 covers a scalar cell, a missing row, a column without cells and an unknown column
  // alike. Element 0 therefore exists exactly when the count is above 0, and the scalar (a,0) has
  // no element 0 although the cell itself is there.
  for (auto const& c : cases) {
    EXPECT_EQ(r.cell_elements(c.column, c.row), c.elements) << c.column << "," << c.row;
    EXPECT_EQ(r.check_cell(c.column, c.row, 0), c.elements > 0) << c.column << "," << c.row;
  }
  EXPECT_EQ(r.cell_elements("b", 0), 3u); // a character literal as column name
  // Row 1 of "a" holds empty text but still counts as a cell.
  EXPECT_TRUE(r.check_cell("a", 1));
  EXPECT_FALSE(r.check_cell("a", 2));
  EXPECT_TRUE(r.check_cell(1, 0));
  EXPECT_FALSE(r.check_cell(2, 0)); // column c has no cells
  EXPECT_FALSE(r.check_cell(3, 0));
}

TEST(zorvdb_result, wipe_keeps_columns_and_table)
{
  auto r = sample();
  r.wipe();
  EXPECT_EQ(r.table_name(), "t");
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{ "a", "b", "c" }));
  EXPECT_EQ(r.rows(), 0u);
  EXPECT_FALSE(r.check_cell("a", 0));
}

TEST(zorvdb_result, set_builds_cells)
{
  result r{ "", "t" };
  r.add_column("s");
  r.add_column("v");

  // Setting row 3 of an empty column grows it to four rows, with rows 0 to 2 filled by empty
  // cells.
  r.set("s", 3, 42u);
  ASSERT_EQ(r.cells().at("s").size(), 4u);
  for (std::size_t row = 0; row < 3; ++row)
    EXPECT_EQ(r.cells().at("s")[row].first, "") << row;
  EXPECT_EQ(r.get<int>("s", 3), 42);

  r.set("s", 0, "MonitorSer");
  r.set("s", 1, std::string{ "text" });
  r.set("s", 2, -7L);
  EXPECT_EQ(r.get<std::string>("s", 0), "MonitorSer");
  EXPECT_EQ(r.get<std::string>("s", 1), "text");
  EXPECT_EQ(r.get<long>("s", 2), -7L);
  r.set("s", 2, 0.1);
  EXPECT_EQ(r.get<double>("s", 2), 0.1); // written with enough digits to read back exactly

  // Setting element 2 of a new cell creates elements 0 and 1 as empty texts, and the cell's text
  // is rebuilt from all three, giving "{,,v}".
  r.set("v", 0, 2, std::string{ "v" });
  EXPECT_EQ(r.cells().at("v")[0].first, "{,,v}");
  EXPECT_EQ(r.cell_elements("v", 0), 3u);
  r.set("v", 0, 0, 1.5f);
  EXPECT_EQ(r.cells().at("v")[0].first, "{1.5,,v}");
  // Row 1 is added with a single element; the whole number 2.f is written without a decimal point.
  r.set("v", 1, 0, 2.f);
  EXPECT_EQ(r.cells().at("v")[1].first, "{2}");

  // A scalar set replaces an array cell whole.
  r.set("v", 0, 9);
  EXPECT_EQ(r.cells().at("v")[0].first, "9");
  EXPECT_EQ(r.cell_elements("v", 0), 0u);
}

TEST(zorvdb_result, failed_set_keeps_growth_and_old_text)
{
  result r{ "", "t" };
  r.add_column("c");
  r.set("c", 0, 0, 1);
  // The column grows to three rows before the conversion fails, and the new row 2 stays behind
  // with empty text.
  EXPECT_THROW(r.set("c", 2, unprintable{}), cet::exception);
  ASSERT_EQ(r.cells().at("c").size(), 3u);
  EXPECT_EQ(r.cells().at("c")[2].first, "");

  // The element list grows from one to four before the failure, while the cell's text is rebuilt
  // only after a successful conversion. After a failed set the two can disagree: four elements
  // beside the text "{1}".
  EXPECT_THROW(r.set("c", 0, 3, unprintable{}), cet::exception);
  EXPECT_EQ(r.cell_elements("c", 0), 4u);       // grown, element texts empty
  EXPECT_EQ(r.cells().at("c")[0].first, "{1}"); // text not rebuilt
}

TEST(zorvdb_result, copies_are_independent)
{
  auto const r = sample();
  auto copy = r;
  // Writing to the copy must leave the source's cell at "1.5", so cells cannot be shared between
  // copies.
  copy.set("a", 0, 7);
  EXPECT_EQ(r.get<std::string>("a", 0), "1.5");
  EXPECT_EQ(copy.get<int>("a", 0), 7);
  EXPECT_EQ(copy.query(), "select * from t");
}

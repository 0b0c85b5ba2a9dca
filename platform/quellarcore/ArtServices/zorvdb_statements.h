#ifndef quellarcore_ArtServices_zorvdb_statements_h
#define quellarcore_ArtServices_zorvdb_statements_h

// The statements and checks the database back ends share. The back ends differ only in how a
// statement names a table and marks its bound values (a dialect); the texts of the statements,
// the columns an operation needs and the checks of a row to insert are kept here once.

#include "ArtServices/zorvdb_result.h"
#include "quellarcore/ArtServices/zorvdb_backends.h"

#include "cetlib_except/exception.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zorv::db {

  struct sql_dialect
  {
    // The table ("schema.table") as a statement names it.
    std::string (*table)(std::string const& name);
    // The n-th bound value (counted from 1) of a condition or limit.
    std::string (*parameter)(std::size_t n);
    // The n-th bound value of an insert's value list.
    std::string (*insert_parameter)(std::size_t n);
    // What follows an insert's value list.
    char const* insert_tail;
  };

  // Schema and table quoted apart, "$n" values, inserts return the stored row.
  extern sql_dialect const postgresql_dialect;
  // The whole name quoted as one table, "?n" values ("?" in inserts).
  extern sql_dialect const sqlite_dialect;

  namespace sql_text {

    // The newest entry of a table whose "run" compares (`comparison`, "<=" or "=") with bound
    // value 1, and whose "version" equals bound value 2 when `with_version`.
    std::string select_entry(sql_dialect const& d, std::string const& table, char const* comparison,
                             bool with_version);
    // The newest entries of a table, as many as bound value 1.
    std::string recent(sql_dialect const& d, std::string const& table);
    // One row of the named columns (unquoted), one bound value each in their order.
    std::string insert(sql_dialect const& d, std::string const& table,
                       std::vector<std::string> const& columns);
    // The row of a table whose "id" is bound value 1.
    std::string select_id(sql_dialect const& d, std::string const& table);

  } // namespace sql_text

  // The columns every entry look-up needs ("run", "id", and "version" when asked for one);
  // throws `category` naming the table and the database (`where`) for the first one missing.
  template<class Column>
  void require_entry_columns(char const* category, std::vector<Column> const& columns,
                             std::string const& table, bool with_version, std::string const& where)
  {
    require_column(category, columns, table, "run", where);
    require_column(category, columns, table, "id", where);
    if (with_version) require_column(category, columns, table, "version", where);
  }

  // "dbi::insert": cannot insert the row of `label` into its table of `where`, because `why`.
  cet::exception insert_error(result const& row, std::string const& label, std::string const& where,
                              std::string const& why);

  // Throws insert_error when `row` holds more than the one row an insert takes.
  void require_single_row(result const& row, std::string const& label, std::string const& where);

  // What an insert writes: the column names and the values to bind, in the row's column order.
  template<class Value>
  struct insert_cells
  {
    std::vector<std::string> columns;
    std::vector<Value> values;
  };

  // The cells of row 0 that an insert writes: every column with a cell except "id", which the
  // database assigns. Each must be a column of the table (`columns`, whose elements have a
  // `name`); `convert(column, text)` makes its text into the value the back end binds, and a
  // std::invalid_argument from it names the column. Throws insert_error for a column the table
  // lacks, a value refused, or a row without cells.
  template<class Column, class Convert>
  auto insert_cells_of(result const& row, std::string const& label, std::string const& where,
                       std::vector<Column> const& columns, Convert&& convert)
  {
    using value_type =
      std::decay_t<decltype(convert(std::declval<Column const&>(), std::string{}))>;
    insert_cells<value_type> out;
    for (auto const& [name, cells] : row.cells()) {
      if (cells.empty() || name == "id") continue;
      auto const* column = find_column(columns, name);
      if (!column) throw insert_error(row, label, where, "column \"" + name + "\" does not exist");
      try {
        out.values.push_back(convert(*column, cells[0].first));
      } catch (std::invalid_argument const& e) {
        throw insert_error(row, label, where, "column \"" + name + "\": " + e.what());
      }
      out.columns.push_back(name);
    }
    if (out.values.empty()) throw insert_error(row, label, where, "row 0 is empty");
    return out;
  }

} // namespace zorv::db

#endif

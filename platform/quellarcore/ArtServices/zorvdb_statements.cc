/*
 * Builds the SQL text and the insert errors for the database back ends. The statements are written
 * once, and a sql_dialect supplies what differs: how a table is named, how parameters are marked
 * and what ends an insert. Identifiers are quoted and values appear only as parameter marks, so
 * the caller has to bind them in the matching order.
 */
#include "quellarcore/ArtServices/zorvdb_statements.h"
#include "quellarcore/ArtServices/zorvdb_text.h"

namespace zorv::db {

  namespace {

    // Quotes schema and table apart, so that PostgreSQL sees two names.
    std::string schema_and_table(std::string const& name)
    {
      auto const parts = text::split_table_name(name);
      return text::quote_identifier(parts.schema) + "." + text::quote_identifier(parts.table);
    }

    // Quotes the whole name as one identifier: in SQLite "vantor.ser" is a single table name with
    // a dot in it.
    std::string one_name(std::string const& name)
    {
      return text::quote_identifier(name);
    }

    std::string dollar(std::size_t n)
    {
      return "$" + std::to_string(n);
    }

    std::string numbered_question(std::size_t n)
    {
      return "?" + std::to_string(n);
    }

    // Plain marks are numbered by their place, so the first column binds to 1.
    std::string question(std::size_t)
    {
      return "?";
    }

    // The id breaks ties between entries of one run.
    constexpr char const* newest_first = " order by \"run\" desc, \"id\" desc limit ";

  } // namespace

  sql_dialect const postgresql_dialect{ schema_and_table, dollar, dollar, " returning *" };
  // The empty insert tail returns no row, which is why the SQLite back end reads it back with
  // select_id.
  sql_dialect const sqlite_dialect{ one_name, numbered_question, question, "" };

  namespace sql_text {

    std::string select_entry(sql_dialect const& d, std::string const& table, char const* comparison,
                             bool with_version)
    {
      return "select * from " + d.table(table) + " where \"run\" " + comparison + " " +
             d.parameter(1) + (with_version ? " and \"version\" = " + d.parameter(2) : "") +
             newest_first + "1";
    }

    std::string recent(sql_dialect const& d, std::string const& table)
    {
      return "select * from " + d.table(table) + newest_first + d.parameter(1);
    }

    std::string insert(sql_dialect const& d, std::string const& table,
                       std::vector<std::string> const& columns)
    {
      std::string names, values;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + text::quote_identifier(columns[i]);
        values += (i ? ", " : "") + d.insert_parameter(i + 1);
      }
      return "insert into " + d.table(table) + " (" + names + ") values (" + values + ")" +
             d.insert_tail;
    }

    std::string select_id(sql_dialect const& d, std::string const& table)
    {
      return "select * from " + d.table(table) + " where \"id\" = " + d.parameter(1);
    }

  } // namespace sql_text

  cet::exception insert_error(result const& row, std::string const& label, std::string const& where,
                              std::string const& why)
  {
    return cet::exception("dbi::insert") << "cannot insert the row of " << label << " into table "
                                         << row.table_name() << " of " << where << ": " << why;
  }

  void require_single_row(result const& row, std::string const& label, std::string const& where)
  {
    // An empty result passes this test; only more than one row is refused.
    if (row.rows() > 1)
      throw insert_error(row, label, where,
                         "the result holds " + std::to_string(row.rows()) +
                           " rows, insert takes one");
  }

} // namespace zorv::db

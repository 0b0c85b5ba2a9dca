#ifndef ArtServices_zorvdb_interface_h
#define ArtServices_zorvdb_interface_h

// zorv::db::interface: access to the conditions database for the modules.
//
// Tables are named "schema.table" ("vantor.ser", "vantor.livetime", "calib.pmt_geometry").
// Every table has the columns "id" (assigned by the database in insertion order), "version"
// and "run". An entry applies to its run and to the runs after it, until a newer entry.
//
// Every operation returns a result by value. Failures are thrown as cet::exception with the
// categories "dbi::connect" (the database cannot be reached or opened), "dbi::latest",
// "dbi::run", "dbi::insert" and "dbi::query" (the operation failed). Exception texts name the
// database (file, or host and database name), never a password.

#include "ArtServices/zorvdb_result.h"
#include "cetlib_except/exception.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace zorv::db {

  // One database back end (an SQLite file, a PostgreSQL server). Implementations connect on
  // first use and stay connected.
  class connection
  {
  public:
    virtual ~connection() = default;

    // The newest entry whose run is at or below `run` (among equal runs the later insert),
    // restricted to entries whose "version" equals `version` unless it is empty. The result
    // carries every column of the table and the table name, also when no entry applies.
    virtual result latest(int run, std::string const& table, std::string const& version) = 0;
    // The newest entry of exactly that run, likewise.
    virtual result run(int run, std::string const& table, std::string const& version) = 0;
    // Stores row 0 of `row` in the row's table in one transaction: the row is written whole or
    // not at all. Columns without a cell in row 0 take their defaults; "id" is always assigned
    // by the database. Returns the stored row as read back. `label` names the writer.
    virtual result insert(result const& row, std::string const& label) = 0;
    // Runs one SQL statement and returns its rows as text. Unless `allow_write` is true the
    // statement runs read-only and one that would change the database fails.
    virtual result query(std::string const& sql, bool allow_write) = 0;
    // Up to `count` newest entries of a table, newest first (by run, then insertion).
    virtual result recent(std::string const& table, std::size_t count) = 0;
    // Creates the schemas and tables that are missing and the seed rows of tables that are
    // empty. Safe to repeat.
    virtual void create_schema() = 0;
    // "SQLite file <path>" or "PostgreSQL database <name> on <host>:<port>", for messages.
    virtual std::string describe() const = 0;
  };

  class interface
  {
  public:
    interface() = default;
    explicit interface(std::unique_ptr<connection> backend)
      : connection_{ std::move(backend) }
    {
    }
    virtual ~interface() = default;
    interface(interface const&) = delete;
    interface& operator=(interface const&) = delete;

    // The entry that applies to the current run.
    result latest(std::string const& table, std::string const& version)
    {
      return latest(current_run_, table, version);
    }
    result latest(int run, std::string const& table, std::string const& version)
    {
      return backend("dbi::latest").latest(run, table, version);
    }
    // The entry recorded for exactly the current run.
    result current(std::string const& table, std::string const& version)
    {
      return run(current_run_, table, version);
    }
    result run(int run, std::string const& table, std::string const& version)
    {
      return backend("dbi::run").run(run, table, version);
    }
    result insert(result const& row, std::string const& label)
    {
      return backend("dbi::insert").insert(row, label);
    }
    // `allow_write` false runs the statement read-only.
    result query(std::string const& sql, bool allow_write)
    {
      return backend("dbi::query").query(sql, allow_write);
    }

    int current_run() const noexcept { return current_run_; }
    void set_current_run(int run) noexcept { current_run_ = run; }

  protected:
    connection& backend(char const* category)
    {
      if (!connection_) throw cet::exception(category) << "no conditions database configured";
      return *connection_;
    }

    int current_run_ = 0;
    std::unique_ptr<connection> connection_;
  };

} // namespace zorv::db

#endif

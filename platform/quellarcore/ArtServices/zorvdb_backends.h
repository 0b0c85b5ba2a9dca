#ifndef quellarcore_ArtServices_zorvdb_backends_h
#define quellarcore_ArtServices_zorvdb_backends_h

// The conditions database's back ends: an SQLite file and a PostgreSQL server through libpq.
// Both connect on first use, so that a job that never reads the database never touches it.

#include "ArtServices/zorvdb_interface.h"

#include "cetlib_except/exception.h"

#include <memory>
#include <string>
#include <vector>

namespace fhicl {
  class ParameterSet;
}

namespace zorv::db {

  struct sqlite_settings
  {
    std::string file = "conditions.sqlite";
    // Create the file, with its tables and seed rows, when it does not exist.
    bool create = true;
  };

  // Connection parameters left empty are taken from libpq's environment (PGHOST, PGPORT,
  // PGDATABASE, PGUSER, PGSSLMODE) and defaults. There is deliberately no password here:
  // libpq reads it from PGPASSWORD or the password file (~/.pgpass, PGPASSFILE).
  struct postgresql_settings
  {
    std::string host;
    std::string port;
    std::string dbname;
    std::string user;
    std::string sslmode;
    int connect_timeout_s = 10;
    // How often a connection that broke is tried again before an operation fails (1 to 10).
    int reconnect_tries = 5;
    // The longest wait for the answer to one statement.
    int statement_timeout_s = 60;
    // Create the schemas, tables and seed rows that are missing on first connection.
    bool create = false;
  };

  std::unique_ptr<connection> open_sqlite(sqlite_settings const& settings);
  std::unique_ptr<connection> open_postgresql(postgresql_settings const& settings);

  // The back end a parameter set asks for. The keys sit directly in the set
  // (services.DBInterface), none is required:
  //   backend: "sqlite" (the default) or "postgresql"
  //   with "sqlite":     file (default "conditions.sqlite", relative to the working
  //                      directory), create (default true)
  //   with "postgresql": host, port, dbname, user, sslmode (default: libpq's environment),
  //                      connect_timeout_s (default 10), statement_timeout_s (default 60,
  //                      1 to 86400), reconnect_tries (default 5, 1 to 10), create (default
  //                      false)
  // e.g. services.DBInterface: { backend: "postgresql" host: "db.lab" dbname: "conditions" }.
  // Any other key is refused (a "service_type" key is ignored), a "password" key with a hint
  // where passwords go. Throws cet::exception "dbi::config" for a bad setting.
  std::unique_ptr<connection> open_connection(fhicl::ParameterSet const& ps);

  // Column look-ups shared by the back ends; Column has a `name`.
  template<class Column>
  Column const* find_column(std::vector<Column> const& columns, std::string const& name)
  {
    for (auto const& c : columns)
      if (c.name == name) return &c;
    return nullptr;
  }

  // Throws `category` naming the table and the database (`where`) when the column is missing.
  template<class Column>
  void require_column(char const* category, std::vector<Column> const& columns,
                      std::string const& table, std::string const& name, std::string const& where)
  {
    if (!find_column(columns, name))
      throw cet::exception(category)
        << "table " << table << " of " << where << " has no column \"" << name << "\"";
  }

  // The schema and seed rows, as kept in db/.
  namespace schema {
    extern char const* const postgresql_sql;
    extern char const* const sqlite_sql;
    extern char const* const seed_sql;
  }

} // namespace zorv::db

#endif
